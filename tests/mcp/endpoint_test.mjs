// Drives the viewer's MCP endpoint (the fixture program given as the first argument) with the
// official MCP client and with raw HTTP requests.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import readline from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const fixturePath = process.argv[2];
let fixture, lines, url, port, client;

// The next line the fixture prints, past the viewer's own log lines.
function nextLine() {
  return new Promise((resolve) => {
    const take = (line) => {
      if (line.startsWith('[')) return;
      lines.off('line', take);
      resolve(line);
    };
    lines.on('line', take);
  });
}

function raw(method, path, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('error', reject);
    if (body !== undefined) req.end(body);
    else req.end();
  });
}

async function rpcError(promise) {
  try {
    await promise;
  } catch (e) {
    return { code: e.code, message: String(e.message) };
  }
  assert.fail('the call was expected to fail');
}

const TIMEOUT = 'The viewer did not answer within 10 seconds. ';
const TAKEN = ' The call is already being carried out, so its effects may still appear.';
const WITHDRAWN = ' The call was withdrawn and will not run.';

before(async () => {
  fixture = spawn(fixturePath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  lines = readline.createInterface({ input: fixture.stdout });
  const first = await nextLine();
  const m = /^VyO Explorer MCP endpoint: (http:\/\/127\.0\.0\.1:(\d+)\/mcp)$/.exec(first);
  assert.ok(m, first);
  url = m[1];
  port = Number(m[2]);
  assert.notEqual(port, 0);
  client = new Client({ name: 'orvane-endpoint-test', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
});

after(async () => {
  await client?.close();
  fixture?.kill();
});

test('initialize gives the server information', () => {
  const info = client.getServerVersion();
  assert.equal(info.name, 'vyo-explorer');
  assert.equal(info.version, '0.3.0');
  assert.equal(info.title, 'VyO Explorer');
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  const instructions = client.getInstructions();
  assert.equal(Buffer.byteLength(instructions, 'utf8'), 508);
  assert.ok(instructions.includes('This is a state surface, not a data one'));
});

test('tools/list gives 86 tools in catalogue order with their hints', async () => {
  const { tools, nextCursor } = await client.listTools({ cursor: 'ignored' });
  assert.equal(nextCursor, undefined);
  assert.equal(tools.length, 86);
  assert.equal(tools[0].name, 'get_scene');
  assert.equal(tools[13].name, 'open_reconstruction');
  const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
  assert.deepEqual(byName.get_scene.annotations, { readOnlyHint: true, openWorldHint: false });
  assert.deepEqual(byName.save_reconstruction.annotations,
                   { readOnlyHint: false, destructiveHint: true, openWorldHint: false });
  assert.deepEqual(byName.click.annotations, { readOnlyHint: false, destructiveHint: true, openWorldHint: false });
  assert.deepEqual(byName.select_point.annotations,
                   { readOnlyHint: false, destructiveHint: false, openWorldHint: false });
  // The bench group changes state only, the index builder included, though it writes its index files.
  for (const name of ['build_index_files', 'open_index_files', 'create_bench_track', 'commit_bench_track']) {
    assert.deepEqual(byName[name].annotations, { readOnlyHint: false, destructiveHint: false, openWorldHint: false }, name);
  }
  for (const t of tools) {
    assert.equal(t.annotations.openWorldHint, false);
    assert.equal('idempotentHint' in t.annotations, false);
    assert.equal(t.inputSchema.type, 'object');
  }
});

test('a JSON answer: the text block is the compact structured content', async () => {
  const r = await client.callTool({ name: 'get_scene' });
  assert.equal(r.isError, false);
  assert.deepEqual(r.structuredContent, { reconstructions: [], selected: null });
  assert.equal(r.content.length, 1);
  assert.equal(r.content[0].text, JSON.stringify(r.structuredContent));
});

test('an image answer: caption, then a PNG of the size the caption gives', async () => {
  const r = await client.callTool({ name: 'screenshot', arguments: { widgets: true } });
  assert.equal(r.isError, false);
  assert.equal(r.content.length, 3);
  const m = /^(\d+)×(\d+) px\. /.exec(r.content[0].text);
  assert.ok(m, r.content[0].text);
  assert.equal(r.content[1].type, 'image');
  assert.equal(r.content[1].mimeType, 'image/png');
  const png = Buffer.from(r.content[1].data, 'base64');
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  assert.equal(png.readUInt32BE(16), Number(m[1]));
  assert.equal(png.readUInt32BE(20), Number(m[2]));
  assert.equal(r.content[2].text, '{"widgets":[]}');
  assert.equal(r.structuredContent, undefined);
});

test('a refusal is a result with the error flag', async () => {
  const r = await client.callTool({ name: 'select_point', arguments: { point: 9 } });
  assert.equal(r.isError, true);
  assert.deepEqual(r.content, [{ type: 'text', text: 'No point 9 in r.' }]);
});

test('bad tool names and arguments are invalid params', async () => {
  for (const call of [{ name: 'get_scenes' }, { name: 'get_scene', arguments: { labell: 'x' } },
                      { name: 'move_camera_image', arguments: { reconstruction_label: 'r', camera_image: 0,
                        world_from_camera: { quaternion_wxyz: [0, 0, 0, 0], translation: [1, 2, 3] } } }]) {
    const e = await rpcError(client.callTool(call));
    assert.equal(e.code, -32602, e.message);
  }
});

test('a dropped reply', async () => {
  const e = await rpcError(client.callTool({ name: 'clear_selection' }));
  assert.equal(e.code, -32603);
  assert.ok(e.message.endsWith('The viewer dropped the request without answering.'), e.message);
});

test('timeouts: taken, withdrawn, and with a running task', async () => {
  // The fixture's window takes hide_panel and works on it past the (shortened) wait; a call queued
  // behind it is withdrawn.
  const [slow, queued] = await Promise.all([
    rpcError(client.callTool({ name: 'hide_panel', arguments: { panel_name: 'scene' } })),
    new Promise((r) => setTimeout(r, 100)).then(() => rpcError(client.callTool({ name: 'get_scene' }))),
  ]);
  const idle = TIMEOUT + 'It may be showing a modal dialog, or be mid-drag.';
  assert.equal(slow.code, -32603);
  assert.ok(slow.message.endsWith(idle + TAKEN), slow.message);
  assert.equal(queued.code, -32603);
  assert.ok(queued.message.endsWith(idle + WITHDRAWN), queued.message);
  await new Promise((r) => setTimeout(r, 700));

  await client.callTool({ name: 'cancel_background_task' });
  const busy = await rpcError(client.callTool({ name: 'hide_panel', arguments: { panel_name: 'scene' } }));
  assert.ok(busy.message.endsWith(TIMEOUT + 'Track search is running in the background on court; ' +
                                  'get_background_task says how far along it has got.' + TAKEN), busy.message);
  await new Promise((r) => setTimeout(r, 700));
  await client.callTool({ name: 'get_background_task' });
});

test('raw requests', async () => {
  const ping = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' });
  const json = { 'Content-Type': 'application/json' };
  assert.equal((await raw('GET', '/mcp')).status, 405);
  assert.equal((await raw('DELETE', '/mcp')).status, 405);
  assert.equal((await raw('POST', '/elsewhere', { headers: json, body: ping })).status, 404);
  assert.equal((await raw('POST', '/mcp', { headers: { ...json, Host: `evil.example:${port}` }, body: ping })).status, 403);
  assert.equal((await raw('POST', '/mcp', { headers: { ...json, Origin: 'http://evil.example' }, body: ping })).status, 403);
  assert.equal((await raw('POST', '/mcp', { headers: { ...json, Origin: `http://127.0.0.1:${port + 1}` }, body: ping })).status, 403);
  const ok = await raw('POST', '/mcp', { headers: { ...json, Origin: `http://localhost:${port}` }, body: ping });
  assert.equal(ok.status, 200);
  assert.match(ok.headers['content-type'], /^application\/json/);
  const big = await raw('POST', '/mcp', { headers: json, body: Buffer.alloc(5 * 1024 * 1024, 0x20) }).catch(() => ({ status: 'reset' }));
  assert.ok(big.status === 413 || big.status === 'reset', String(big.status));
  const batch = await raw('POST', '/mcp', { headers: json, body: `[${ping}]` });
  assert.equal(JSON.parse(batch.body).error.code, -32600);
  assert.equal('data' in JSON.parse(batch.body).error, false);
  const unknown = await raw('POST', '/mcp', { headers: json, body: JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'prompts/list' }) });
  assert.deepEqual(JSON.parse(unknown.body), { jsonrpc: '2.0', id: 2, error: { code: -32601, message: 'Method not found' } });
});

test('a client run as another user is refused', { skip: process.getuid() !== 0 && 'needs to switch user' }, async () => {
  const script = `
    const req = require('http').request({ host: '127.0.0.1', port: ${port}, method: 'POST', path: '/mcp',
      headers: { 'Content-Type': 'application/json' } }, (res) => { console.log(res.statusCode); res.resume(); });
    req.on('error', (e) => console.log('error ' + e.message));
    req.end('{"jsonrpc":"2.0","id":1,"method":"ping"}');`;
  const child = spawn(process.execPath, ['-e', script], { uid: 65534, gid: 65534, stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  await new Promise((r) => child.on('close', r));
  assert.equal(out.trim(), '403');
});

test('after the window loop has ended, calls are told the viewer has shut down', async () => {
  fixture.stdin.write('close\n');
  assert.equal(await nextLine(), 'closed');
  const started = Date.now();
  const e = await rpcError(client.callTool({ name: 'get_scene' }));
  assert.equal(e.code, -32603);
  assert.ok(e.message.endsWith('The viewer has shut down.'), e.message);
  // At once: well inside the 10 s that a queued call would wait, by a bound no load reaches.
  assert.ok(Date.now() - started < 5000);
});
