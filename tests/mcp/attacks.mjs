// Attacks on the endpoint from another process of the same user, for the lock-out tests and the bench,
// and the owner's probes that time its calls meanwhile. Run as a process of its own:
//   node attacks.mjs <kind> <port> <count> <seconds>
// it prints "ready" once its first connections are open, keeps the attack up for <seconds> (or until its
// standard input closes), then prints one line of JSON saying what it did, and ends. Only 127.0.0.1.
//   long-heads: <count> clients each send a 65,000-byte head that never ends; one closed is opened again.
//   churn:      <count> clients each hold an unfinished request (half a head, or a head and part of its
//               body); one let go is opened again at once.
//   declared:   <count> clients in turn declare a body of 5 MiB, 28 MiB or 2^40 bytes and send none of it.
//   bodies:     <count> clients each send one 4 MiB body at once.
//   slow-bodies: <count> clients each have one ping answered and then send a body one byte a second; 2 new
//               ones a second, and one closed is opened again.
//   mid-heads:  <count> clients each send part of a head and no more; 50 new ones a second, and one closed
//               is opened again.
import net from 'node:net';
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';

export const DECLARED = [5 * 1024 * 1024, 28 * 1024 * 1024, 2 ** 40];
const HEAD_BYTES = 65000;

// The soft limit on open files of this process: a client of `count` connections needs that many and more.
export function openFileLimit(pid = 'self') {
  const line = fs.readFileSync(`/proc/${pid}/limits`, 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
  const soft = line.split(/\s{2,}/)[1];
  return soft === 'unlimited' ? Infinity : Number(soft);
}

const statusOf = (reply) => Number(/^HTTP\/1\.1 (\d{3}) /.exec(reply)?.[1] ?? 0);

async function attack(kind, port, count, seconds) {
  if (openFileLimit() < count + 64) {
    throw new Error(`${count} connections need more open files than this process may have (${openFileLimit()})`);
  }
  const host = `Host: 127.0.0.1:${port}\r\n`;
  const stats = { kind, count, opened: 0, failed: 0, statuses: {}, slowest_ms: 0 };
  let running = true;
  const live = new Set();
  const note = (reply) => {
    const s = statusOf(reply);
    stats.statuses[s] = (stats.statuses[s] ?? 0) + 1;
  };

  // One connection that writes `bytes` once open; `again` says whether one closed is opened again.
  const hold = (bytes, again, onReply) => new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    let got = '';
    const began = Date.now();
    live.add(s);
    s.setEncoding('latin1');
    s.on('connect', () => {
      ++stats.opened;
      s.write(bytes);
      resolve();
    });
    s.on('data', (d) => {
      got += d;
      if (onReply && got.includes('\r\n\r\n')) {
        stats.slowest_ms = Math.max(stats.slowest_ms, Date.now() - began);
        onReply(got);
        got = '';
        s.destroy();
      }
    });
    s.on('error', () => ++stats.failed);
    s.on('close', () => {
      live.delete(s);
      if (got) note(got);
      resolve();
      if (running && again) setImmediate(again);
    });
  });

  const requests = [];
  const stopping = [];
  if (kind === 'long-heads') {
    const start = `POST /mcp HTTP/1.1\r\n${host}X-Pad: `;
    const head = start + 'a'.repeat(HEAD_BYTES - start.length - 2) + '\r\n';
    const one = () => hold(head, one);
    for (let i = 0; i < count; ++i) requests.push(one());
  } else if (kind === 'churn') {
    const halfHead = `POST /mcp HTTP/1.1\r\n${host}`;
    const partBody = `POST /mcp HTTP/1.1\r\n${host}Content-Type: application/json\r\nContent-Length: 1024\r\n\r\n{"jsonrpc":`;
    const one = (i) => () => hold(i % 2 ? halfHead : partBody, one(i));
    for (let i = 0; i < count; ++i) requests.push(one(i)());
  } else if (kind === 'declared') {
    let k = 0;
    const one = () => hold(`POST /mcp HTTP/1.1\r\n${host}Content-Type: application/json\r\n` +
                           `Content-Length: ${DECLARED[k++ % DECLARED.length]}\r\n\r\n`, one, note);
    for (let i = 0; i < count; ++i) requests.push(one());
  } else if (kind === 'bodies') {
    const body = `{"jsonrpc":"2.0","id":9,"method":"ping","params":{"pad":"${'x'.repeat(4194304 - 64)}"}}`;
    const bytes = Buffer.from(`POST /mcp HTTP/1.1\r\n${host}Content-Type: application/json\r\n` +
                              `Content-Length: ${body.length}\r\n\r\n${body}`, 'latin1');
    let left = count;
    const done = new Promise((resolve) => {
      for (let i = 0; i < count; ++i) {
        requests.push(hold(bytes, null, (reply) => {
          note(reply);
          if (--left === 0) resolve();
        }));
      }
    });
    done.then(() => { running = false; });
  } else if (kind === 'slow-bodies' || kind === 'mid-heads') {
    // slow-bodies: each client has one ping answered, then sends a body one byte a second, 2 new a second.
    // mid-heads: each client sends part of a head and no more, 50 new a second.
    const slow = kind === 'slow-bodies';
    const ping = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' });
    const first = `POST /mcp HTTP/1.1\r\n${host}Content-Type: application/json\r\nContent-Length: ${ping.length}\r\n\r\n${ping}`;
    const bodyHead = `POST /mcp HTTP/1.1\r\n${host}Content-Type: application/json\r\nContent-Length: 1024\r\n\r\n`;
    const dribbling = new Set();
    const one = () => new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      let got = '';
      live.add(s);
      s.setEncoding('latin1');
      s.on('connect', () => {
        ++stats.opened;
        s.write(slow ? first : `POST /mcp HTTP/1.1\r\n${host}`);
        if (!slow) resolve();
      });
      s.on('data', (d) => {
        got += d;
        if (slow && !dribbling.has(s) && got.includes('\r\n\r\n') && got.endsWith('}')) {
          note(got);
          got = '';
          dribbling.add(s);
          s.write(bodyHead);
          resolve();
        }
      });
      s.on('error', () => ++stats.failed);
      s.on('close', () => {
        live.delete(s);
        dribbling.delete(s);
        if (got) note(got);
        resolve();
        if (running) setImmediate(one);
      });
    });
    const ticks = [setInterval(() => { for (const s of dribbling) s.write('x'); }, 1000)];
    const perSecond = slow ? 2 : 50;
    // The new ones begin once the first are open.
    requests.push((async () => {
      for (let i = 0; i < count; i += 64) await Promise.all(Array.from({ length: Math.min(64, count - i) }, one));
      ticks.push(setInterval(() => { if (running) one(); }, 1000 / perSecond));
    })());
    stopping.push(() => ticks.forEach(clearInterval));
  } else {
    throw new Error(`no attack ${kind}`);
  }
  await Promise.all(requests);
  console.log('ready');
  const end = Date.now() + seconds * 1000;
  let parentGone = false;
  process.stdin.on('end', () => { parentGone = true; });
  process.stdin.resume();
  while (running && Date.now() < end && !parentGone) await new Promise((r) => setTimeout(r, 50));
  running = false;
  stopping.forEach((stop) => stop());
  for (const s of live) s.destroy();
  console.log(JSON.stringify(stats));
  process.exit(0);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [kind, port, count, seconds] = process.argv.slice(2);
  await attack(kind, Number(port), Number(count), Number(seconds));
}

// --- the owner's side, in the calling process ---------------------------------------------------------------

// A get_scene call whose body is 1 KiB, or (`whole`) whose whole request is 64 KiB: the JSON padded with
// blanks.
export function ownerRequest(port, whole = false) {
  const call = JSON.stringify({ jsonrpc: '2.0', id: 7, method: 'tools/call', params: { name: 'get_scene', arguments: {} } });
  const head = (length) => `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\n` +
                           `Content-Length: ${length}\r\nConnection: close\r\n\r\n`;
  const length = whole ? 65536 - head(65536).length : 1024;
  return head(length) + call + ' '.repeat(length - call.length);
}

// The owner's call (ownerRequest) on a fresh connection: its status, its whole body (by Content-Length) and the
// milliseconds from the connect to the last byte; status 0 and the reason when it was not answered whole
// within `ms`.
export function freshCall(port, ms, whole = false) {
  return new Promise((resolve) => {
    const began = Date.now();
    const s = net.connect(port, '127.0.0.1', () => s.write(ownerRequest(port, whole)));
    let got = Buffer.alloc(0);
    let settled = false;
    const finish = (status, body, why) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      s.destroy();
      resolve({ status, body, why, ms: Date.now() - began });
    };
    const timer = setTimeout(() => finish(0, '', `no whole answer within ${ms} ms`), ms);
    s.on('data', (d) => {
      got = Buffer.concat([got, d]);
      const text = got.toString('latin1');
      const end = text.indexOf('\r\n\r\n');
      if (end < 0) return;
      const length = Number(/\r\nContent-Length: (\d+)\r\n/i.exec(text.slice(0, end + 2))?.[1] ?? -1);
      const body = got.subarray(end + 4);
      if (length >= 0 && body.length >= length) finish(statusOf(text), body.subarray(0, length).toString('utf8'));
    });
    s.on('error', (e) => finish(0, '', e.message));
    s.on('close', () => finish(0, '', `closed after ${got.length} bytes: ${got.toString('latin1').slice(0, 120)}`));
  });
}

// The slowest and the 99th percentile of a list of milliseconds.
export function spread(times) {
  const sorted = [...times].sort((a, b) => a - b);
  return { calls: sorted.length, p99: sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.99))] ?? 0,
           slowest: sorted.at(-1) ?? 0 };
}
