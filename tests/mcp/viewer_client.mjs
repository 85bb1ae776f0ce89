// What every window test shares: the viewer started through its fixture program (which starts its own X
// display), the official MCP client connected to the endpoint it prints, and the reply readers.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

function endpointLine(fixture, lines) {
  return new Promise((resolve, reject) => {
    const take = (line) => {
      const m = /^VyO Explorer MCP endpoint: (http:\/\/127\.0\.0\.1:\d+\/mcp)$/.exec(line);
      if (!m) return;
      lines.off('line', take);
      resolve(m[1]);
    };
    lines.on('line', take);
    fixture.on('exit', (code) => reject(new Error(`the viewer ended with ${code}`)));
  });
}

// Starts the fixture with `args` and connects a client named `name` to its endpoint; `stdout` collects
// every line the viewer writes on standard output.
export async function launch(fixturePath, args, name) {
  const fixture = spawn(fixturePath, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: fixture.stdout });
  const stdout = [];
  lines.on('line', (line) => stdout.push(line));
  const url = await endpointLine(fixture, lines);
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  return { fixture, client, url, stdout };
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Starts a fixture that writes its reconstructions into a fresh temporary folder (its first argument,
// before `args`) and opens them; resolves once `nodes` reconstructions are open and nothing runs.
export async function launchInTemp(fixturePath, prefix, args, name, nodes) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const { fixture, client, url, stdout } = await launch(fixturePath, [dir, ...args], name);
  const { json } = tools(() => client);
  const until = Date.now() + 120000;
  for (;;) {
    const scene = await json('get_scene');
    if (scene.scene.length === nodes && scene.background_task === null) break;
    assert.ok(Date.now() < until, 'the files never opened');
    await sleep(100);
  }
  return { fixture, client, dir, url, stdout };
}

// Ends what launchInTemp started, whichever parts of it came up.
export async function closeInTemp({ fixture, client, dir }) {
  await client?.close();
  fixture?.kill();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
}

export function text(result) {
  return result.content.map((c) => c.text ?? '').join('');
}

// Tool calls on the client `current()` gives: the raw result, a reply's JSON, or a refusal's text.
export function tools(current) {
  const call = (name, args = {}) => current().callTool({ name, arguments: args });
  async function json(name, args = {}) {
    const r = await call(name, args);
    assert.ok(!r.isError, `${name}: ${text(r)}`);
    return JSON.parse(text(r));
  }
  async function refusal(name, args = {}) {
    const r = await call(name, args);
    assert.equal(r.isError, true, `${name} was expected to be refused: ${text(r)}`);
    return text(r);
  }
  // Polls until nothing runs in the background; generous, since the machine may be loaded.
  async function idle() {
    const until = Date.now() + 120000;
    for (;;) {
      const task = await json('get_background_task');
      if (!task.running) return task;
      assert.ok(Date.now() < until, 'the background operation never finished');
      await sleep(50);
    }
  }
  return { call, json, refusal, idle };
}
