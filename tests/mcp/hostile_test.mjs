// The endpoint of a real window under local attack: raw sockets for what no client sends (huge chunked
// bodies, idle and trickling connections, pipelining, doubled or empty guard headers, floods of headers)
// and the official MCP client as the owner, whose calls must keep being answered. After every attack the
// open, edited reconstruction is as it was. The fixture (the first argument) is mcp_edit_fixture.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { tools, launchInTemp, closeInTemp, sleep } from './viewer_client.mjs';
import { openFileLimit } from './attacks.mjs';

const fixturePath = process.argv[2];
let fixture, client, dir, port, edited, fileDigest;
const { json } = tools(() => client);

// Generous: the machine may be loaded. What is asserted is that the call is answered at all.
const OWNER_DEADLINE_MS = 20000;
// A fresh client's answer comes well before the 10 s head deadline that would otherwise end its wait:
// half of it, a bound no load reaches (the 1 s figure is the bench's).
const PROMPT_MS = 5000;
const LET_GO = 'Service Unavailable: the endpoint let this connection go to make room for a newer one.';
const PING = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' });

function withDeadline(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// The owner's call, through the official client, answered while the attack goes on.
async function ownerAnswered() {
  const scene = await withDeadline(json('get_scene'), OWNER_DEADLINE_MS, 'get_scene');
  assert.equal(scene.scene.length, 4);
}

async function unchanged() {
  assert.deepEqual(await json('get_history', { reconstruction_label: 'keys' }), edited);
  assert.equal(digest(path.join(dir, 'keys.zuvo')), fileDigest);
}

function digest(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

// A raw connection: what it received, and whether the server has closed it.
function connect() {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    const conn = { socket, received: '', closed: false };
    socket.setEncoding('latin1');
    socket.on('data', (d) => (conn.received += d));
    socket.on('close', () => (conn.closed = true));
    socket.on('error', () => {});
    socket.once('connect', () => resolve(conn));
    socket.once('error', reject);
  });
}

// Resolves once `conn` has received something that `done` accepts (or it closed).
async function until(conn, done, ms = OWNER_DEADLINE_MS) {
  const end = Date.now() + ms;
  while (!done(conn.received) && !conn.closed) {
    assert.ok(Date.now() < end, `nothing came; so far: ${conn.received.slice(0, 200)}`);
    await sleep(10);
  }
  return conn.received;
}

const statusOf = (reply) => Number(/^HTTP\/1\.1 (\d{3}) /.exec(reply)?.[1]);
const bodyOf = (reply) => reply.slice(reply.indexOf('\r\n\r\n') + 4);
const head = (extra = '') =>
  `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\n${extra}`;

// One whole exchange on a fresh connection: the raw bytes in, the first answer out.
async function exchange(bytes) {
  const conn = await connect();
  conn.socket.write(bytes);
  const reply = await until(conn, (r) => r.includes('\r\n\r\n'));
  conn.socket.destroy();
  return reply;
}

before(async () => {
  let url;
  ({ fixture, client, dir, url } = await launchInTemp(fixturePath, 'hostile-', ['1000'], 'orvane-hostile-test', 4));
  port = Number(new URL(url).port);
  // Unsaved work that no attack may touch.
  const deleted = await json('delete_point', { reconstruction_label: 'keys', point: 3 });
  assert.equal(deleted.dirty, true);
  edited = await json('get_history', { reconstruction_label: 'keys' });
  fileDigest = digest(path.join(dir, 'keys.zuvo'));
});

after(() => closeInTemp({ fixture, client, dir }));

test('a chunked body past the limit is refused with 413 as soon as it passes it', async () => {
  const conn = await connect();
  conn.socket.write(head('Transfer-Encoding: chunked\r\n\r\n'));
  const chunk = `10000\r\n${' '.repeat(0x10000)}\r\n`;
  // 5 MiB, past the 4 MiB limit, and the body never ends: only the limit can answer it.
  for (let i = 0; i < 80 && !conn.closed && !conn.received; ++i) {
    if (!conn.socket.write(chunk)) await new Promise((r) => conn.socket.once('drain', r));
  }
  const reply = await until(conn, (r) => r.includes('\r\n\r\n'));
  assert.equal(statusOf(reply), 413, reply.slice(0, 200));
  assert.ok(/\r\nConnection: close\r\n/.test(reply));
  assert.equal(bodyOf(reply), 'Payload Too Large: a request body may hold at most 4194304 bytes.');
  conn.socket.destroy();
  // The same limit, by Content-Length, before any of the body is sent.
  const declared = await exchange(head('Content-Length: 4194305\r\n\r\n'));
  assert.equal(statusOf(declared), 413);
  // A chunked body within the limit is served.
  const small = await exchange(head('Transfer-Encoding: chunked\r\n\r\n') +
                               `${PING.length.toString(16)}\r\n${PING}\r\n0\r\n\r\n`);
  assert.equal(statusOf(small), 200, small);
  assert.deepEqual(JSON.parse(bodyOf(small)), { id: 1, jsonrpc: '2.0', result: {} });
  await ownerAnswered();
  await unchanged();
});

test('another user is refused from its socket before its body is read',
     { skip: process.getuid() !== 0 && 'needs to switch user' }, async () => {
  // Headers and 4 MiB of a chunked body that never ends: it is told why, and none of it is read.
  const script = `
    const s = require('net').connect(${port}, '127.0.0.1', () => {
      s.write('POST /mcp HTTP/1.1\\r\\nHost: 127.0.0.1:${port}\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n');
      for (let i = 0; i < 64; ++i) s.write('10000\\r\\n' + ' '.repeat(0x10000) + '\\r\\n');
    });
    let got = '';
    s.setEncoding('latin1');
    s.on('data', (d) => { got += d; if (got.includes('\\r\\n\\r\\n')) { console.log(got.split('\\r\\n')[0]); process.exit(0); } });
    s.on('error', (e) => { console.log('error ' + e.message); process.exit(0); });
    setTimeout(() => { console.log('no answer'); process.exit(0); }, ${OWNER_DEADLINE_MS});`;
  const child = spawn(process.execPath, ['-e', script], { uid: 65534, gid: 65534, stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  await new Promise((r) => child.on('close', r));
  assert.equal(out.trim(), 'HTTP/1.1 403 Forbidden');
  await ownerAnswered();
  await unchanged();
});

test('idle and trickling connections do not hold the owner, and are let go at the head deadline', async () => {
  const idle = await Promise.all(Array.from({ length: 128 }, connect));
  // Heads that never end, one byte at a time.
  const trickling = await Promise.all(Array.from({ length: 128 }, connect));
  for (const c of trickling) c.socket.write('POST /mcp HTTP/1.1\r\n');
  const trickle = setInterval(() => {
    for (const c of trickling) if (!c.closed) c.socket.write('X');
  }, 500);
  try {
    await ownerAnswered();
    const started = Date.now();
    await ownerAnswered();
    // Told why, once the head deadline has passed; the silent ones are just closed.
    const told = await until(trickling[0], (r) => r.includes('\r\n\r\n'), 30000);
    assert.equal(statusOf(told), 408, told);
    assert.equal(bodyOf(told), "Request Timeout: a request's head must arrive within 10 seconds.");
    assert.ok(Date.now() - started < 30000);
    await until(idle[0], () => false, 30000);
    assert.equal(idle[0].received, '');
  } finally {
    clearInterval(trickle);
    for (const c of [...idle, ...trickling]) c.socket.destroy();
  }
  await unchanged();
});

test('500 slow clients at once are all answered, and the owner with them', async () => {
  // Each sends half its head, pauses for two seconds, then the rest: none may hold up the others.
  const request = head(`Content-Length: ${PING.length}\r\n\r\n`) + PING;
  const slow = async () => {
    const conn = await connect();
    conn.socket.write(request.slice(0, 20));
    await sleep(2000);
    conn.socket.write(request.slice(20));
    const reply = await until(conn, (r) => r.includes('\r\n\r\n') && r.endsWith('}'), 60000);
    conn.socket.destroy();
    return reply;
  };
  const replies = Array.from({ length: 500 }, slow);
  await sleep(500);
  await ownerAnswered();
  const all = await withDeadline(Promise.all(replies), 60000, 'the 500 clients');
  for (const r of all) assert.equal(statusOf(r), 200);
  await unchanged();
});

// What the viewer process holds resident, in kB.
function residentKb(key = 'VmRSS') {
  return Number(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync(`/proc/${fixture.pid}/status`, 'utf8'))[1]);
}

// A ping on a fresh connection, timed from the connect to the whole answer.
async function timedPing() {
  const started = Date.now();
  const reply = await exchange(head(`Content-Length: ${PING.length}\r\n\r\n`) + PING);
  return { reply, ms: Date.now() - started };
}

// 1,024 connections need that many open files and more, here and in the viewer, which raise their soft
// limits as far as the hard one; where it is lower, they cannot be held.
const FILES = openFileLimit();

test('1,024 held idle connections: every new client is answered',
     { skip: FILES < 1024 + 64 && `needs ${1024 + 64} open files; the hard limit is ${FILES}` }, async () => {
  const held = [];
  try {
    for (let i = 0; i < 1024; ++i) held.push(await connect());
    await sleep(200);
    // None of them is refused: the cap makes room instead, from the oldest, which the owner's own
    // kept-alive connection may already have taken a place from; each let go is told why.
    const told = held.filter((c) => c.received !== '');
    assert.ok(told.length <= 2 && told.every((c) => held.indexOf(c) < 2), `${told.length} let go`);
    for (const c of told) assert.equal(bodyOf(c.received), LET_GO);
    for (let k = 0; k < 20; ++k) {
      const { reply, ms } = await timedPing();
      assert.equal(statusOf(reply), 200, reply.slice(0, 200));
      assert.ok(ms < PROMPT_MS, `probe ${k} took ${ms} ms`);
    }
    // The ones idle longest made the room, each told why.
    await until(held[0], () => false, PROMPT_MS);
    assert.ok(held[0].closed);
    assert.equal(bodyOf(held[0].received), LET_GO);
    assert.ok(!held[1023].closed);
    // And the same while they are opened again as they close.
    const reopen = setInterval(async () => {
      for (let i = 0; i < held.length; ++i) if (held[i].closed) held[i] = await connect().catch(() => held[i]);
    }, 20);
    try {
      for (let k = 0; k < 5; ++k) await withDeadline(ownerAnswered(), PROMPT_MS, 'the owner beside reopened connections');
    } finally {
      clearInterval(reopen);
    }
  } finally {
    for (const c of held) c.socket.destroy();
  }
  await sleep(200);
  await ownerAnswered();
  await unchanged();
});

test('64 bodies of 4 MiB at once stay within the request memory, and it is given back', async () => {
  const pad = 4194304 - 64;
  const body = `{"jsonrpc":"2.0","id":9,"method":"ping","params":{"pad":"${'x'.repeat(pad)}"}}`;
  assert.ok(body.length <= 4194304);
  const request = Buffer.from(head(`Content-Length: ${body.length}\r\n\r\n`) + body, 'latin1');
  await sleep(1500);
  const idle = residentKb();
  fs.writeFileSync(`/proc/${fixture.pid}/clear_refs`, '5');  // the peak from here on
  const send = async () => {
    const conn = await connect();
    conn.socket.write(request);
    const reply = await until(conn, (r) => r.includes('\r\n\r\n') && r.endsWith('}'), 60000);
    conn.socket.destroy();
    return statusOf(reply);
  };
  const all = Promise.all(Array.from({ length: 64 }, send));
  // A new client is answered while they are read.
  const { reply, ms } = await timedPing();
  assert.equal(statusOf(reply), 200);
  assert.ok(ms < PROMPT_MS, `the probe took ${ms} ms`);
  assert.deepEqual(new Set(await all), new Set([200]));
  const peak = residentKb('VmHWM');
  // Held all at once they would be 256 MiB.
  assert.ok(peak - idle < 65536, `peak +${peak - idle} kB`);
  // Given back within about a second; 30 s is a bound that load does not reach, not a wait.
  for (const until = Date.now() + 30000; residentKb() - idle >= 65536 && Date.now() < until;) await sleep(250);
  assert.ok(residentKb() - idle < 65536, `+${residentKb() - idle} kB after`);
  await ownerAnswered();
  await unchanged();
});

test('blank lines before a request count against the head limit', async () => {
  const sentence = 'Request Header Fields Too Large: a request head may hold at most 100 header lines in 65536 bytes.';
  const before = residentKb();
  const conn = await connect();
  const blanks = '\r\n'.repeat(1 << 16);
  // 16 MiB of them, then a request: refused once they pass the limit, the rest never buffered.
  for (let i = 0; i < 128 && !conn.closed && !conn.received; ++i) {
    if (!conn.socket.write(blanks)) await new Promise((r) => { conn.socket.once('drain', r); conn.socket.once('close', r); });
  }
  const { reply: probe, ms } = await timedPing();
  assert.equal(statusOf(probe), 200);
  assert.ok(ms < PROMPT_MS, `the probe took ${ms} ms`);
  conn.socket.write(head(`Content-Length: ${PING.length}\r\n\r\n`) + PING);
  const reply = await until(conn, (r) => r.includes('\r\n\r\n') && r.endsWith('.'));
  assert.equal(statusOf(reply), 431, reply.slice(0, 200));
  assert.equal(bodyOf(reply), sentence);
  conn.socket.destroy();
  // A few before a request are read past.
  const few = await exchange('\r\n\n\r\n' + head(`Content-Length: ${PING.length}\r\n\r\n`) + PING);
  assert.equal(statusOf(few), 200);
  assert.ok(residentKb() - before < 16384, `+${residentKb() - before} kB`);
  await ownerAnswered();
  await unchanged();
});

test('a batch, a call without a name and many unknown argument names are told what was expected', async () => {
  const post = async (message) => JSON.parse(bodyOf(await exchange(
    head(`Content-Length: ${Buffer.byteLength(message)}\r\n\r\n`) + message)));
  const batch = await post(JSON.stringify([{ jsonrpc: '2.0', id: 1, method: 'ping' }]));
  assert.deepEqual(batch.error,
                   { code: -32600, message: 'Invalid Request: batches are not supported: send one request per message.' });
  const nameless = await post(JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { arguments: {} } }));
  assert.deepEqual(nameless.error, { code: -32602, message: 'Invalid params: tools/call needs "name", the tool to call.' });
  const many = Object.fromEntries(Array.from({ length: 20000 }, (_, i) => [`k${String(i).padStart(5, '0')}`, 0]));
  const error = await client.callTool({ name: 'get_scene', arguments: many }).then(() => null, (e) => e);
  assert.equal(error?.code, -32602);
  const names = Array.from({ length: 12 }, (_, i) => `"k${String(i).padStart(5, '0')}"`).join(', ');
  assert.ok(error.message.endsWith(`get_scene has no argument ${names}… (20000 names) — it takes none.`), error.message);
  assert.ok(error.message.length < 300, `${error.message.length} characters`);
  await unchanged();
});

test('pipelined requests are answered in order on the one connection', async () => {
  const conn = await connect();
  const call = (id, method) => {
    const body = JSON.stringify({ jsonrpc: '2.0', id, method });
    return head(`Content-Length: ${body.length}\r\n\r\n`) + body;
  };
  const scene = JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'get_scene' } });
  // The second waits on the window; the ones behind it wait for it.
  conn.socket.write(call(1, 'ping') + head(`Content-Length: ${scene.length}\r\n\r\n`) + scene + call(3, 'ping') +
                    call(4, 'tools/list'));
  const ids = [];
  const reply = await until(conn, (r) => {
    ids.length = 0;
    for (const m of r.matchAll(/\r\n\r\n\{"id":(\d+),/g)) ids.push(Number(m[1]));
    return ids.length === 4;
  });
  assert.deepEqual(ids, [1, 2, 3, 4]);
  assert.equal([...reply.matchAll(/HTTP\/1\.1 200 OK\r\n/g)].length, 4);
  conn.socket.destroy();
  await unchanged();
});

test('doubled Host, and an Origin empty, "null" or doubled, are refused like a foreign one', async () => {
  const ours = `http://127.0.0.1:${port}`;
  const cases = [
    { what: 'a foreign Host second', headers: [`Host: 127.0.0.1:${port}`, 'Host: evil.example'], status: 403,
      body: 'Forbidden: Host not allowed' },
    { what: 'a foreign Host first', headers: ['Host: evil.example', `Host: 127.0.0.1:${port}`], status: 403,
      body: 'Forbidden: Host not allowed' },
    { what: 'no Host', headers: [], status: 403, body: 'Forbidden: Host not allowed' },
    { what: 'an empty Origin', headers: [`Host: 127.0.0.1:${port}`, 'Origin: '], status: 403,
      body: 'Forbidden: Origin not allowed' },
    { what: 'Origin null', headers: [`Host: 127.0.0.1:${port}`, 'Origin: null'], status: 403,
      body: 'Forbidden: Origin not allowed' },
    { what: 'two Origins', headers: [`Host: 127.0.0.1:${port}`, `Origin: ${ours}`, 'Origin: http://evil.example'],
      status: 403, body: 'Forbidden: Origin not allowed' },
    { what: 'our Origin', headers: [`Host: localhost:${port}`, `Origin: ${ours}`], status: 200 },
  ];
  for (const c of cases) {
    const reply = await exchange(`POST /mcp HTTP/1.1\r\n${c.headers.map((h) => h + '\r\n').join('')}` +
                                 `Content-Length: ${PING.length}\r\n\r\n${PING}`);
    assert.equal(statusOf(reply), c.status, `${c.what}: ${reply.slice(0, 120)}`);
    if (c.body) assert.equal(bodyOf(reply), c.body, c.what);
  }
  await ownerAnswered();
  await unchanged();
});

test('too many request headers are refused with a sentence naming the limit', async () => {
  const sentence = 'Request Header Fields Too Large: a request head may hold at most 100 header lines in 65536 bytes.';
  const flood = (n, width = 8) => Array.from({ length: n }, (_, i) => `X-${i}: ${'v'.repeat(width)}\r\n`).join('');
  const cases = [
    { what: '10^5 headers', bytes: head(flood(100000)), status: 431 },
    { what: '101 headers', bytes: head(flood(99)) + '\r\n', status: 431 },
    { what: '100 headers', bytes: head(flood(97)) + `Content-Length: ${PING.length}\r\n\r\n${PING}`, status: 200 },
    { what: 'a 70 kB header', bytes: head(flood(1, 70000)) + '\r\n', status: 431 },
  ];
  for (const c of cases) {
    const reply = await exchange(c.bytes);
    assert.equal(statusOf(reply), c.status, `${c.what}: ${reply.slice(0, 120)}`);
    if (c.status === 431) assert.equal(bodyOf(reply), sentence, c.what);
  }
  await ownerAnswered();
  await unchanged();
});
