// What every window test shares: the viewer started through its fixture program (which starts its own X
// display), the official MCP client connected to the endpoint it prints, and the reply readers.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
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

// Starts the fixture with `args` and connects a client named `name` to its endpoint.
export async function launch(fixturePath, args, name) {
  const fixture = spawn(fixturePath, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await endpointLine(fixture, readline.createInterface({ input: fixture.stdout }));
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  return { fixture, client };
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
  return { call, json, refusal };
}
