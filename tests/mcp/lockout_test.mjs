// The owner is never locked out of a real window's endpoint by another process of the same user: while
// long heads, churned unfinished requests or declared bodies past the limit come from an attacker
// process, a fresh 1 KiB call on its own connection and a kept-alive session of the official client are
// each answered, every time, whole; afterwards the open, edited reconstruction is as it was and the
// viewer's resident memory is back near idle. The fixture (the first argument) is mcp_edit_fixture.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { tools, launchInTemp, closeInTemp, sleep } from './viewer_client.mjs';
import { DECLARED, freshCall, openFileLimit, spread } from './attacks.mjs';

const fixturePath = process.argv[2];
const attacker = path.join(path.dirname(fileURLToPath(import.meta.url)), 'attacks.mjs');
let fixture, client, dir, port, edited, scene, fileDigest, idleKb;
const { json } = tools(() => client);

// Half the 10 s head deadline: an owner's call that waited for room, or for its own head deadline,
// passes it; one served as it should be never comes near it on a loaded machine (the 1 s figure is
// measured by bench/mcp_endpoint_bench.mjs).
const PROMPT_MS = 5000;
// How long each attack is kept up: past the moment heads fill the request memory or connections fill
// the cap, which is well within a second.
const ATTACK_SECONDS = 6;
// An attack of `count` connections needs that many open files and more, in the attacker and in the
// viewer, which raise their soft limits as far as the hard one (Node does so on its own); where the hard
// limit is lower, the attack cannot be made here.
const FILES = openFileLimit();
const tooFewFiles = (count) => FILES < count + 64 && `needs ${count + 64} open files; the hard limit is ${FILES}`;

function digest(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

function residentKb() {
  return Number(/^VmRSS:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${fixture.pid}/status`, 'utf8'))[1]);
}

before(async () => {
  let url;
  ({ fixture, client, dir, url } = await launchInTemp(fixturePath, 'lockout-', ['1000'], 'orvane-lockout-test', 4));
  port = Number(new URL(url).port);
  const deleted = await json('delete_point', { reconstruction_label: 'keys', point: 3 });
  assert.equal(deleted.dirty, true);
  edited = await json('get_history', { reconstruction_label: 'keys' });
  fileDigest = digest(path.join(dir, 'keys.zuvo'));
  for (let i = 0; i < 20; ++i) scene = await json('get_scene');
  // Idle is where the window's own memory has settled: on a loaded machine its first frames can still be
  // growing it a few seconds after the first replies.
  idleKb = residentKb();
  for (const began = Date.now(); Date.now() - began < 20000;) {
    await sleep(1000);
    const now = residentKb();
    const settled = Math.abs(now - idleKb) < 1024;
    idleKb = now;
    if (settled) break;
  }
});

after(() => closeInTemp({ fixture, client, dir }));

// Starts the attacker process; resolves once its connections are open, with the promise of its report.
async function startAttack(kind, count, seconds = ATTACK_SECONDS) {
  const child = spawn(process.execPath, [attacker, kind, String(port), String(count), String(seconds)],
                      { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const out = [];
  const ended = new Promise((resolve) => child.on('close', (code) => resolve({ code, out })));
  await new Promise((resolve, reject) => {
    lines.on('line', (line) => {
      out.push(line);
      if (line === 'ready') resolve();
    });
    child.on('close', (code) => reject(new Error(`the attacker ended with ${code} before it was ready: ${out}`)));
  });
  return {
    report: ended.then(({ code, out: all }) => {
      assert.equal(code, 0, all.join('\n'));
      return JSON.parse(all.at(-1));
    }),
  };
}

// While the attack lasts: fresh owner calls one after another (of 1 KiB and of 64 KiB), and the
// kept-alive session's calls beside them. Every one must be answered whole, in time.
async function ownerThroughout({ report }) {
  let attacking = true;
  const done = report.then((r) => {
    attacking = false;
    return r;
  });
  const fresh = [], session = [];
  const freshLoop = (async () => {
    // A 1 KiB body, then a whole request of 64 KiB, in turn.
    for (let k = 0; attacking; ++k) {
      const r = await freshCall(port, PROMPT_MS * 2, k % 2 === 1);
      fresh.push(r);
      await sleep(100);
    }
  })();
  const sessionLoop = (async () => {
    while (attacking) {
      const began = Date.now();
      const r = await json('get_scene').then((scene) => ({ scene }), (e) => ({ why: e.message }));
      session.push({ ...r, ms: Date.now() - began });
      await sleep(50);
    }
  })();
  const stats = await done;
  await Promise.all([freshLoop, sessionLoop]);
  for (const r of fresh) {
    assert.equal(r.status, 200, `a fresh owner call: ${r.why}`);
    assert.equal(JSON.parse(r.body).result.structuredContent.scene.length, 4);
    assert.ok(r.ms < PROMPT_MS, `a fresh owner call took ${r.ms} ms`);
  }
  for (const r of session) {
    assert.ok(r.scene, `a call of the kept-alive session: ${r.why}`);
    assert.equal(r.scene.scene.length, 4);
    assert.ok(r.ms < PROMPT_MS, `a call of the kept-alive session took ${r.ms} ms`);
  }
  assert.ok(fresh.length >= 3 && session.length >= 3, `${fresh.length} fresh and ${session.length} session calls`);
  const f = spread(fresh.map((r) => r.ms)), s = spread(session.map((r) => r.ms));
  console.log(`# ${stats.kind} x${stats.count}: ${stats.opened} opened, statuses ${JSON.stringify(stats.statuses)}; ` +
              `fresh ${f.calls} calls, slowest ${f.slowest} ms; session ${s.calls} calls, slowest ${s.slowest} ms`);
  return stats;
}

// The edit is untouched, and the memory the attack took is given back (polled; 30 s is a bound, not a wait).
async function afterwards() {
  assert.deepEqual(await json('get_history', { reconstruction_label: 'keys' }), edited);
  // Each reconstruction's counts and dirty flag.
  assert.deepEqual((await json('get_scene')).scene, scene.scene);
  assert.equal(digest(path.join(dir, 'keys.zuvo')), fileDigest);
  const ended = Date.now();
  while (residentKb() - idleKb >= 16384) {
    assert.ok(Date.now() - ended < 30000, `resident memory still +${residentKb() - idleKb} kB 30 s after`);
    await sleep(250);
  }
  console.log(`# resident memory +${residentKb() - idleKb} kB of idle, ${Date.now() - ended} ms after`);
}

// The viewer holds the attack's connections beside its own files.
function viewerHolds(count) {
  assert.ok(openFileLimit(fixture.pid) >= count + 64, `the viewer may open only ${openFileLimit(fixture.pid)} files`);
}

for (const count of [600, 1024]) {
  test(`${count} long heads that never end do not starve a small call`, { skip: tooFewFiles(count) }, async () => {
    viewerHolds(count);
    const stats = await ownerThroughout(await startAttack('long-heads', count));
    assert.ok(stats.opened >= count);
    await afterwards();
  });
}

test('1,024 unfinished requests, each opened again as it is let go, do not take the owner\'s place',
     { skip: tooFewFiles(1024) }, async () => {
  viewerHolds(1024);
  const stats = await ownerThroughout(await startAttack('churn', 1024));
  // The cap was reached and connections were let go for new ones, each told why.
  assert.ok(stats.opened > 1024, `${stats.opened} opened`);
  assert.ok((stats.statuses[503] ?? 0) > 0, JSON.stringify(stats.statuses));
  await afterwards();
});

test('a declared body past the limit is refused with 413 at once, whatever its size', async () => {
  const sentence = 'Payload Too Large: a request body may hold at most 4194304 bytes.';
  for (const length of [...DECLARED, '123456789012345678901234567890']) {
    const began = Date.now();
    const reply = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () =>
        s.write(`POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\n` +
                `Content-Length: ${length}\r\n\r\n`));
      let got = '';
      s.setEncoding('latin1');
      s.on('data', (d) => (got += d));
      s.on('error', () => {});
      s.on('close', () => resolve(got));
    });
    assert.match(reply, /^HTTP\/1\.1 413 Payload Too Large\r\n/, `${length}: ${reply.slice(0, 120)}`);
    assert.ok(reply.endsWith(`\r\n\r\n${sentence}`), reply);
    assert.ok(Date.now() - began < PROMPT_MS, `${length}: ${Date.now() - began} ms`);
  }
  // And while 64 clients declare them one after another, the owner is answered.
  const stats = await ownerThroughout(await startAttack('declared', 64));
  assert.deepEqual(Object.keys(stats.statuses), ['413']);
  assert.ok(stats.slowest_ms < PROMPT_MS, `a declared body waited ${stats.slowest_ms} ms for its 413`);
  await afterwards();
});

// How long the owner's session is watched under a slow attack here; the bench keeps it up for 60 s.
const SLOW_SECONDS = 20;
// Longer than the pace's grace, and shorter than an idle connection is kept by Node's fetch.
const HELD_UP_MS = 3000;

// The owner's kept-alive session calls every 100 ms, an undo or a redo of its edit at every tenth call,
// while requests arrive slower than any client sends them. Each call must be answered, none refused.
async function ownerSession({ report }) {
  let attacking = true;
  const done = report.then((r) => {
    attacking = false;
    return r;
  });
  const calls = [];
  for (let k = 0; attacking; ++k) {
    const edit = k % 10 === 5 ? (calls.filter((c) => c.edit).length % 2 ? 'redo' : 'undo') : null;
    const began = Date.now();
    const r = await client.callTool({ name: edit ?? 'get_scene', arguments: edit ? { reconstruction_label: 'keys' } : {} })
      .then((result) => ({ result }), (e) => ({ why: e.message }));
    calls.push({ ...r, edit, ms: Date.now() - began });
    await sleep(100);
    // Once, the owner's process is held up between two calls, as a loaded machine may hold it: the
    // connection idle meanwhile keeps its place, and the next call goes out on it unwarned.
    if (k === 20) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, HELD_UP_MS);
  }
  // The edits come in pairs, so the history ends where the owner left it.
  if (calls.filter((c) => c.edit).length % 2) {
    calls.push({ result: await client.callTool({ name: 'redo', arguments: { reconstruction_label: 'keys' } }), edit: 'redo', ms: 0 });
  }
  const stats = await done;
  for (const c of calls) {
    assert.ok(c.result, `a call of the owner's session: ${c.why}`);
    assert.ok(!c.result.isError, `${c.edit ?? 'get_scene'}: ${JSON.stringify(c.result.content)}`);
    assert.ok(c.ms < PROMPT_MS, `a call of the owner's session took ${c.ms} ms`);
  }
  assert.ok(calls.length >= 20, `${calls.length} calls`);
  const s = spread(calls.map((c) => c.ms));
  console.log(`# ${stats.kind} x${stats.count}: ${stats.opened} opened, statuses ${JSON.stringify(stats.statuses)}; ` +
              `session ${s.calls} calls (${calls.filter((c) => c.edit).length} edits), ` +
              `${calls.filter((c) => c.ms < 1000).length} within 1 s, p99 ${s.p99} ms, slowest ${s.slowest} ms`);
  return stats;
}

for (const [kind, what] of [['slow-bodies', 'bodies arriving a byte a second'],
                            ['mid-heads', 'unfinished heads opened anew 50 a second']]) {
  test(`1,024 ${what} do not take the owner's session's place`, { skip: tooFewFiles(1200) }, async () => {
    viewerHolds(1100);
    const stats = await ownerSession(await startAttack(kind, 1024, SLOW_SECONDS));
    // The cap was reached, and the slow ones were let go for the new ones, each told why.
    assert.ok(stats.opened > 1024, `${stats.opened} opened`);
    assert.ok((stats.statuses[503] ?? 0) > 0, JSON.stringify(stats.statuses));
    await afterwards();
  });
}
