// What every window test shares: the viewer started through its fixture program (which starts its own X
// display), the official MCP client connected to the endpoint it prints, and the reply readers.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import zlib from 'node:zlib';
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

// The viewers' logs are passed on only when a test failed, after the test report: passed on as they
// come, they would bury the failing assertion under thousands of lines.
const LOG_TAIL = 400;
const logs = [];
process.on('exit', (code) => {
  if (code === 0) return;
  for (const { program, lines, dropped } of logs) {
    process.stderr.write(`# the log of ${program}${dropped ? `, its last ${lines.length} lines` : ''}:\n`);
    for (const line of lines) process.stderr.write(`${line}\n`);
  }
});

// Starts the fixture with `args` and connects a client named `name` to its endpoint; `stdout` collects
// every line the viewer writes on standard output and `stderr` every line of its log.
export async function launch(fixturePath, args, name) {
  const fixture = spawn(fixturePath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = readline.createInterface({ input: fixture.stdout });
  const stdout = [];
  lines.on('line', (line) => stdout.push(line));
  const stderr = [];
  const log = { program: path.basename(fixturePath), lines: [], dropped: 0 };
  logs.push(log);
  readline.createInterface({ input: fixture.stderr }).on('line', (line) => {
    stderr.push(line);
    log.lines.push(line);
    if (log.lines.length > LOG_TAIL) {
      log.lines.shift();
      ++log.dropped;
    }
  });
  const url = await endpointLine(fixture, lines);
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  return { fixture, client, url, stdout, stderr };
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

// Just enough PNG reading for 8-bit RGBA pictures: the chunks, inflate, and the five row filters.
export function decodePng(png) {
  assert.deepEqual([...png.subarray(0, 8)], [137, 80, 78, 71, 13, 10, 26, 10]);
  let at = 8, width = 0, height = 0;
  const idat = [];
  while (at < png.length) {
    const len = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const data = png.subarray(at + 8, at + 8 + len);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      assert.equal(data[8], 8);
      assert.equal(data[9], 6);
    }
    if (type === 'IDAT') idat.push(data);
    at += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * 4;
  const out = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const f = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= 4 ? out[y * stride + x - 4] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= 4 && y > 0 ? out[(y - 1) * stride + x - 4] : 0;
      let p = 0;
      if (f === 1) p = a;
      else if (f === 2) p = b;
      else if (f === 3) p = (a + b) >> 1;
      else if (f === 4) {
        const q = a + b - c, pa = Math.abs(q - a), pb = Math.abs(q - b), pc = Math.abs(q - c);
        p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[y * stride + x] = (v + p) & 255;
    }
  }
  return { width, height, pixels: out };
}
