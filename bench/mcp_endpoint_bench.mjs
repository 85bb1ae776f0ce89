// Times, with the official MCP client, a tools/call that the headless window answers at once and a
// tools/list, beside a plain POST echo of the same bytes on the same server. Then the endpoint under
// local load from another process: get_scene's median and 99th percentile over 1,000 calls alone,
// while 256 idle and 100 busy connections are open, and beside 1,024 held idle connections (goal:
// within 1.5x), and the endpoint's peak resident memory while 10 clients each send a 1 GB chunked body
// and while 1,024 clients each send a 4 MiB body at once (goal: within 64 MiB of idle).
// Then the owner's get_scene (slowest and 99th percentile) beside each attack of tests/mcp/attacks.mjs.
// Then the owner's session calling every 100 ms beside requests that arrive too slowly (a body a byte a
// second on each of 1,024 connections, or 1,024 unfinished heads opened anew): goal every call answered
// within 1 s.
// Usage: node bench/mcp_endpoint_bench.mjs <build>/tests/tools/mcp_endpoint_fixture [rounds] [attack seconds]
//        [slow attack seconds, 60]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import readline from 'node:readline';
import { createRequire } from 'node:module';
import path from 'node:path';
import { monitorEventLoopDelay } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';

// The client is installed under tests/mcp.
const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../tests/mcp/package.json'));
const { Client } = await import(require.resolve('@modelcontextprotocol/sdk/client/index.js'));
const { StreamableHTTPClientTransport } = await import(
  require.resolve('@modelcontextprotocol/sdk/client/streamableHttp.js'));

// The load, run in its own process: `--load <port> <idle> <busy>`. Idle connections send nothing;
// busy ones post pings back to back on one kept-alive connection each. It prints "ready" once all are
// open and runs until killed.
if (process.argv[2] === '--load') {
  const [port, idle, busy] = process.argv.slice(3).map(Number);
  const ping = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' });
  const request = `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\n` +
                  `Content-Length: ${ping.length}\r\n\r\n${ping}`;
  const open = () => new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => resolve(s));
    s.on('error', () => {});
  });
  const held = [];
  for (let i = 0; i < idle; ++i) held.push(await open());
  for (let i = 0; i < busy; ++i) {
    const s = await open();
    let got = '';
    s.setEncoding('latin1');
    s.on('data', (d) => {
      got += d;
      // One answer is a head and a body that ends the JSON; then the next request.
      while (got.includes('\r\n\r\n') && got.endsWith('}')) {
        got = '';
        s.write(request);
      }
    });
    s.write(request);
    held.push(s);
  }
  // Idle ones are let go at the head deadline: open them again, so that the count holds.
  setInterval(async () => {
    for (let i = 0; i < idle; ++i) {
      if (held[i].destroyed || held[i].readyState !== 'open') held[i] = await open();
    }
  }, 200);
  console.log('ready');
  await new Promise(() => {});
}

const fixturePath = process.argv[2];
const rounds = Number(process.argv[3] ?? 400);
const attackSeconds = Number(process.argv[4] ?? 15);
const slowSeconds = Number(process.argv[5] ?? 60);
const fixture = spawn(fixturePath, ['--echo'], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = readline.createInterface({ input: fixture.stdout });
const url = await new Promise((resolve) => {
  lines.on('line', (line) => {
    const m = /^VyO Explorer MCP endpoint: (\S+)$/.exec(line);
    if (m) resolve(m[1]);
  });
});
const echoUrl = url.replace(/\/mcp$/, '/echo');

// Thousands of calls on one client leave the library's abort listeners past Node's warning mark.
process.removeAllListeners('warning');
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

// get_scene alone, then under load from another process.
async function latencies(n) {
  for (let i = 0; i < 50; ++i) await client.callTool({ name: 'get_scene', arguments: {} });
  const times = [];
  for (let i = 0; i < n; ++i) {
    const t = process.hrtime.bigint();
    await client.callTool({ name: 'get_scene', arguments: {} });
    times.push(Number(process.hrtime.bigint() - t) / 1e3);
  }
  times.sort((a, b) => a - b);
  return { median: times[Math.floor(n / 2)], p99: times[Math.floor(n * 0.99)] };
}
const port = Number(new URL(url).port);
const alone = await latencies(1000);
const load = spawn(process.execPath, [fileURLToPath(import.meta.url), '--load', String(port), '256', '100'],
                   { stdio: ['ignore', 'pipe', 'inherit'] });
await new Promise((resolve) => readline.createInterface({ input: load.stdout }).on('line', (l) => l === 'ready' && resolve()));
console.error("beside 256 idle and 100 busy");
const loaded = await latencies(1000);
load.kill();
await new Promise((r) => setTimeout(r, 500));
// 1,024 idle connections held, and opened again as the endpoint lets them go to make room.
const idleLoad = spawn(process.execPath, [fileURLToPath(import.meta.url), '--load', String(port), '1024', '0'],
                       { stdio: ['ignore', 'pipe', 'inherit'] });
await new Promise((resolve) => readline.createInterface({ input: idleLoad.stdout }).on('line', (l) => l === 'ready' && resolve()));
console.error("beside 1024 idle");
const besideIdle = await latencies(1000);
idleLoad.kill();
console.log('\nget_scene over 1000 calls          median      p99');
console.log(`alone                            ${alone.median.toFixed(0).padStart(7)} us ${alone.p99.toFixed(0).padStart(7)} us`);
console.log(`256 idle + 100 busy connections  ${loaded.median.toFixed(0).padStart(7)} us ${loaded.p99.toFixed(0).padStart(7)} us`);
console.log(`ratio (goal 1.5x or less)        ${(loaded.median / alone.median).toFixed(2).padStart(7)}x   ${(loaded.p99 / alone.p99).toFixed(2).padStart(7)}x`);
console.log(`1024 idle connections held       ${besideIdle.median.toFixed(0).padStart(7)} us ${besideIdle.p99.toFixed(0).padStart(7)} us`);
console.log(`ratio (goal 1.5x or less)        ${(besideIdle.median / alone.median).toFixed(2).padStart(7)}x   ${(besideIdle.p99 / alone.p99).toFixed(2).padStart(7)}x`);

// Resident memory: idle, then the peak while 10 clients each send a 1 GB chunked body.
const status = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync(`/proc/${fixture.pid}/status`, 'utf8'))[1]);
await new Promise((r) => setTimeout(r, 2000));
const idleRss = status('VmRSS');
fs.writeFileSync(`/proc/${fixture.pid}/clear_refs`, '5');  // resets the peak to the present size
const chunk = Buffer.from(`100000\r\n${' '.repeat(0x100000)}\r\n`);
const big = () => new Promise((resolve) => {
  const s = net.connect(port, '127.0.0.1', async () => {
    s.write(`POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nTransfer-Encoding: chunked\r\n\r\n`);
    for (let i = 0; i < 1000 && !s.destroyed; ++i) {
      if (!s.write(chunk)) {
        await new Promise((r) => {
          const done = () => { s.off('drain', done); s.off('close', done); r(); };
          s.on('drain', done);
          s.on('close', done);
        });
      }
    }
    s.end();
  });
  // The answer is read past: a socket that reads nothing never sees the server close it.
  s.resume();
  s.on('error', () => {});
  s.on('close', resolve);
});
const tb = Date.now();
await Promise.all(Array.from({ length: 10 }, big));
const peak = status('VmHWM');
console.log(`\nresident memory: idle ${(idleRss / 1024).toFixed(1)} MiB, peak under 10 x 1 GB chunked bodies ` +
            `${(peak / 1024).toFixed(1)} MiB, +${((peak - idleRss) / 1024).toFixed(1)} MiB (goal 64 MiB or less), ` +
            `${Date.now() - tb} ms`);

// 1,024 clients each sending a 4 MiB body at once; the owner's get_scene is timed meanwhile.
await new Promise((r) => setTimeout(r, 2000));
const idleBefore = status('VmRSS');
fs.writeFileSync(`/proc/${fixture.pid}/clear_refs`, '5');
const padded = `{"jsonrpc":"2.0","id":9,"method":"ping","params":{"pad":"${'x'.repeat(4194304 - 64)}"}}`;
const bodyRequest = Buffer.from(`POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\n` +
                                `Content-Length: ${padded.length}\r\n\r\n${padded}`, 'latin1');
const bodyClient = () => new Promise((resolve) => {
  const s = net.connect(port, '127.0.0.1', () => s.write(bodyRequest));
  let got = '';
  s.setEncoding('latin1');
  s.on('data', (d) => {
    got += d;
    if (got.includes('\r\n\r\n') && got.endsWith('}')) s.destroy();
  });
  s.on('error', () => {});
  s.on('close', () => resolve(Number(/^HTTP\/1\.1 (\d{3})/.exec(got)?.[1] ?? 0)));
});
const lag = monitorEventLoopDelay({ resolution: 10 });
lag.enable();
const ta = Date.now();
const attack = Promise.all(Array.from({ length: 1024 }, bodyClient));
const ownerTimes = [];
let attacking = true;
attack.then(() => { attacking = false; });
while (attacking) {
  const t = process.hrtime.bigint();
  await client.callTool({ name: 'get_scene', arguments: {} });
  ownerTimes.push(Number(process.hrtime.bigint() - t) / 1e3);
}
const statuses = await attack;
const attackMs = Date.now() - ta;
lag.disable();
const attackPeak = status('VmHWM');
await new Promise((r) => setTimeout(r, 30000));
const after = status('VmRSS');
ownerTimes.sort((a, b) => a - b);
const answered = statuses.filter((s) => s === 200).length;
console.log(`\nresident memory: idle ${(idleBefore / 1024).toFixed(1)} MiB, peak under 1024 x 4 MiB bodies at once ` +
            `${(attackPeak / 1024).toFixed(1)} MiB, +${((attackPeak - idleBefore) / 1024).toFixed(1)} MiB (goal 64 MiB or less); ` +
            `30 s after +${((after - idleBefore) / 1024).toFixed(1)} MiB; ${answered} of 1024 answered 200 in ${attackMs} ms; ` +
            `owner's get_scene meanwhile (this process sending the bodies too, whose own event loop stalled up to ` +
            `${(lag.max / 1e6).toFixed(0)} ms): ${ownerTimes.length} calls, p99 ` +
            `${(ownerTimes[Math.floor(ownerTimes.length * 0.99)] / 1e3).toFixed(0)} ms, slowest ${(ownerTimes.at(-1) / 1e3).toFixed(0)} ms`);

// The owner beside attacks from another process (tests/mcp/attacks.mjs), each kept up for
// `attackSeconds`: get_scene by the kept-alive client back to back, and a fresh 1 KiB get_scene on a
// connection of its own every 100 ms. Goal: every call answered, the slowest within 1 s.
const attacks = path.join(here, '../tests/mcp/attacks.mjs');
const { freshCall, spread } = await import(attacks);
// Starts an attack in a process of its own and waits until it is ready: its output lines, the promise of
// its end, and whether it is still going.
async function startAttack(kind, count, seconds) {
  const child = spawn(process.execPath, [attacks, kind, String(port), String(count), String(seconds)],
                      { stdio: ['pipe', 'pipe', 'inherit'] });
  const attack = { out: [], attacking: true };
  attack.ended = new Promise((resolve) => child.on('close', resolve));
  await new Promise((resolve) => readline.createInterface({ input: child.stdout }).on('line', (l) => {
    attack.out.push(l);
    if (l === 'ready') resolve();
  }));
  attack.ended.then(() => { attack.attacking = false; });
  return attack;
}
async function beside(kind, count) {
  const attack = await startAttack(kind, count, attackSeconds);
  const { out, ended } = attack;
  const session = [], fresh = [];
  let failed = 0;
  const sessionLoop = (async () => {
    while (attack.attacking) {
      const t = process.hrtime.bigint();
      try {
        await client.callTool({ name: 'get_scene', arguments: {} });
        session.push(Number(process.hrtime.bigint() - t) / 1e6);
      } catch {
        ++failed;
      }
    }
  })();
  const freshLoop = (async () => {
    while (attack.attacking) {
      const r = await freshCall(port, 20000);
      if (r.status === 200) fresh.push(r.ms);
      else ++failed;
      await new Promise((r) => setTimeout(r, 100));
    }
  })();
  await Promise.all([sessionLoop, freshLoop, ended]);
  const stats = JSON.parse(out.at(-1));
  const a = spread(session), b = spread(fresh);
  console.log(`${`${kind} x${count}`.padEnd(17)} ${String(a.calls).padStart(6)} ${a.p99.toFixed(1).padStart(8)} ` +
              `${a.slowest.toFixed(1).padStart(8)}   ${String(b.calls).padStart(6)} ${String(b.p99).padStart(6)} ` +
              `${String(b.slowest).padStart(6)}   ${String(failed).padStart(6)}   ${stats.opened} opened, ` +
              `${JSON.stringify(stats.statuses)}`);
}
await new Promise((r) => setTimeout(r, 2000));
console.log(`\nthe owner beside attacks of ${attackSeconds} s      session get_scene (ms)   fresh 1 KiB call (ms)   not`);
console.log('attack              calls      p99  slowest    calls    p99 slowest answered  attacker');
for (const [kind, count] of [['long-heads', 600], ['long-heads', 1024], ['churn', 1024], ['declared', 64],
                             ['bodies', 1024]]) {
  await beside(kind, count);
  await new Promise((r) => setTimeout(r, 2000));
}

// The owner's session, one get_scene every 100 ms, beside requests arriving slower than any client sends.
async function sessionBeside(kind) {
  const attack = await startAttack(kind, 1024, slowSeconds);
  const { out, ended } = attack;
  const times = [];
  let refused = 0;
  while (attack.attacking) {
    const t = process.hrtime.bigint();
    try {
      const r = await client.callTool({ name: 'get_scene', arguments: {} });
      if (r.isError) ++refused;
      else times.push(Number(process.hrtime.bigint() - t) / 1e6);
    } catch {
      ++refused;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  await ended;
  const stats = JSON.parse(out.at(-1));
  const a = spread(times);
  console.log(`${kind.padEnd(12)} ${String(a.calls + refused).padStart(6)} ${String(times.filter((ms) => ms < 1000).length).padStart(9)} ` +
              `${a.p99.toFixed(1).padStart(8)} ${a.slowest.toFixed(1).padStart(8)} ${String(refused).padStart(8)}   ` +
              `${stats.opened} opened, ${JSON.stringify(stats.statuses)}`);
}
console.log(`\nthe owner's session every 100 ms for ${slowSeconds} s beside 1,024 slow requests (ms)`);
console.log('attack        calls  within 1s      p99  slowest  refused   attacker');
for (const kind of ['slow-bodies', 'mid-heads']) {
  await sessionBeside(kind);
  await new Promise((r) => setTimeout(r, 2000));
}

await client.close();
fixture.kill();
