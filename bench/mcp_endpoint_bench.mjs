// Times, with the official MCP client, a tools/call that the headless window answers at once and a
// tools/list, beside a plain POST echo of the same bytes on the same server.
// Usage: node bench/mcp_endpoint_bench.mjs <build>/tests/tools/mcp_endpoint_fixture [rounds]
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// The client is installed under tests/mcp.
const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../tests/mcp/package.json'));
const { Client } = await import(require.resolve('@modelcontextprotocol/sdk/client/index.js'));
const { StreamableHTTPClientTransport } = await import(
  require.resolve('@modelcontextprotocol/sdk/client/streamableHttp.js'));

const fixturePath = process.argv[2];
const rounds = Number(process.argv[3] ?? 400);
const fixture = spawn(fixturePath, ['--echo'], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = readline.createInterface({ input: fixture.stdout });
const url = await new Promise((resolve) => {
  lines.on('line', (line) => {
    const m = /^VyO Explorer MCP endpoint: (\S+)$/.exec(line);
    if (m) resolve(m[1]);
  });
});
const echoUrl = url.replace(/\/mcp$/, '/echo');

const client = new Client({ name: 'orvane-endpoint-bench', version: '1.0.0' });
await client.connect(new StreamableHTTPClientTransport(new URL(url)));

let id = 1000;
const body = (method, params) => JSON.stringify({ jsonrpc: '2.0', id: id++, method, params });
const headers = { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };
async function echo(bytes) {
  const res = await fetch(echoUrl, { method: 'POST', headers, body: bytes });
  await res.json();
}

async function post(bytes) {
  const res = await fetch(url, { method: 'POST', headers, body: bytes });
  await res.json();
}

async function median(fn) {
  for (let i = 0; i < 20; ++i) await fn();
  const times = [];
  for (let i = 0; i < rounds; ++i) {
    const t = process.hrtime.bigint();
    await fn();
    times.push(Number(process.hrtime.bigint() - t) / 1e3);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

const callBytes = body('tools/call', { name: 'get_scene', arguments: {} });
const listBytes = body('tools/list', {});
const call = await median(() => client.callTool({ name: 'get_scene', arguments: {} }));
const callEcho = await median(() => echo(callBytes));
const list = await median(() => client.listTools());
const listResult = JSON.stringify({ jsonrpc: '2.0', id: 1, result: await client.listTools() });
const listEcho = await median(() => echo(listBytes));
const listEchoOut = await median(() => echo(listResult));
const rawCall = await median(() => post(callBytes));
const rawList = await median(() => post(listBytes));

const row = (name, us, base) => console.log(`${name.padEnd(34)} ${us.toFixed(0).padStart(7)} us  ${(us / base).toFixed(2)}x echo`);
console.log(`median of ${rounds} rounds`);
row('echo of the tools/call bytes', callEcho, callEcho);
row('tools/call answered at once', call, callEcho);
row('echo of the tools/list bytes', listEcho, listEcho);
row('tools/list', list, listEcho);
row('echo of the tools/list answer', listEchoOut, listEchoOut);
row('tools/list against that echo', list, listEchoOut);
// The same requests without the client library: what the endpoint itself costs.
row('tools/call by plain POST', rawCall, callEcho);
row('tools/list by plain POST', rawList, listEchoOut);

await client.close();
fixture.kill();
