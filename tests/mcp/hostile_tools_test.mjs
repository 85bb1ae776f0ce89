// The viewer's tools against careless and hostile calls, through the official MCP client and, for what a
// client would never send, raw HTTP. The fixture (the first argument) writes "keys", "other", "demo" and
// "big" into a fresh directory and opens them in a real window under a private X display.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { text, tools, launchInTemp, closeInTemp, sleep } from './viewer_client.mjs';

const fixturePath = process.argv[2];
let viewer;
const { call, json, refusal, idle } = tools(() => viewer.client);

before(async () => {
  viewer = await launchInTemp(fixturePath, 'hostile-tools-', ['200000'], 'orvane-hostile-tools-test', 4);
});

after(() => closeInTemp(viewer ?? {}));

// A JSON-RPC error the call was answered with, as { code, message }.
async function rpcError(name, args) {
  try {
    const r = await call(name, args);
    assert.fail(`${name} was answered with a result: ${text(r)}`);
  } catch (e) {
    if (e instanceof assert.AssertionError) throw e;
    return { code: e.code, message: e.message };
  }
}

// One POST of a raw body to the endpoint; the parsed JSON-RPC answer.
async function post(body) {
  const r = await fetch(viewer.url, {
    method: 'POST',
    headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream' },
    body,
  });
  return JSON.parse(await r.text());
}

// What a refused save must leave alone: the node's history and its file.
async function snapshot(label) {
  const h = await json('get_history', { reconstruction_label: label });
  return { cursor: h.cursor, dirty: h.dirty, versions: h.versions.map((v) => v.serial), path: h.path };
}

test('a save refuses targets it must not write, and leaves the edited node as it was', async () => {
  const { dir } = viewer;
  await json('delete_point', { reconstruction_label: 'keys', point: 7 });
  const before = await snapshot('keys');
  assert.equal(before.dirty, true);

  const fifo = path.join(dir, 'pipe.zuvo');
  execFileSync('mkfifo', [fifo]);
  const folder = path.join(dir, 'a-folder.zuvo');
  fs.mkdirSync(folder);
  const missing = path.join(dir, 'no-such-folder', 'deeper', 'x.zuvo');
  const plain = path.join(dir, 'plain-file');
  fs.writeFileSync(plain, 'not a folder');
  const underFile = path.join(plain, 'x.zuvo');
  const cases = [
    [fifo, `Cannot write ${fifo}: it is a named pipe, not a regular file.`],
    ['/dev/full', 'Cannot write /dev/full: it is a device, not a regular file.'],
    [folder, `Cannot write ${folder}: it is a folder, not a regular file.`],
    [missing, `Cannot write ${missing}: the folder ${path.dirname(missing)} does not exist.`],
    [underFile, `Cannot write ${underFile}: ${plain} is not a folder.`],
  ];
  for (const [target, sentence] of cases) {
    for (const minimal of [false, true]) {
      const args = { reconstruction_label: 'keys', path: target, ...(minimal ? { minimal } : {}) };
      assert.equal(await refusal('save_reconstruction', args), sentence, JSON.stringify(args));
      assert.deepEqual(await snapshot('keys'), before, `after ${JSON.stringify(args)}`);
    }
  }
  assert.ok(fs.statSync(fifo).isFIFO(), 'the pipe is still a pipe');
  assert.ok(fs.statSync(folder).isDirectory());
  assert.ok(!fs.existsSync(path.join(dir, 'no-such-folder')), 'no folder was made');
  assert.ok(fs.statSync('/dev/full').isCharacterDevice());

  // A NUL would have the system write the part before it; the call is refused before the window sees it.
  const cut = path.join(dir, 'cut.zuvo');
  for (const [tool, args, name] of [
    ['save_reconstruction', { reconstruction_label: 'keys', path: `${cut}\0junk` }, 'path'],
    ['save_reconstruction', { reconstruction_label: 'keys', path: `${cut}\0junk`, minimal: true }, 'path'],
    ['save_reconstruction', { reconstruction_label: 'keys', path: path.join(dir, 'w.zuvo'), workspace_path: 'ws\0' }, 'workspace_path'],
    ['open_reconstruction', { path: `${cut}\0junk` }, 'path'],
    ['open_index_files', { reconstruction_label: 'keys', sift_index_path: 'a\0.kdf' }, 'sift_index_path'],
    ['open_index_files', { reconstruction_label: 'keys', cluster_patches_path: '\0' }, 'cluster_patches_path'],
  ]) {
    const shown = JSON.stringify(args[name]).replaceAll('\\u0000', '\\0');
    const e = await rpcError(tool, args);
    assert.equal(e.code, -32602);
    assert.ok(
      e.message.endsWith(`${tool} wants ${name} to be a path — ${shown} contains a NUL character, which no path can hold.`),
      e.message,
    );
  }
  assert.ok(!fs.existsSync(cut), 'nothing was written under the part before the NUL');
  assert.deepEqual(await snapshot('keys'), before);
  assert.equal((await json('get_scene')).scene.length, 4);

  // A good target still saves.
  const good = path.join(dir, 'good.zuvo');
  await json('save_reconstruction', { reconstruction_label: 'keys', path: good, minimal: true });
  assert.ok(fs.statSync(good).isFile());
});

test('a refusal quotes at most 120 characters of a value, in the reply and in the log', async () => {
  const huge = 'x'.repeat(1 << 20);
  const start = (await json('get_action_log', { limit: 0 })).revision;
  const head = `"${'x'.repeat(120)}"… (${huge.length} characters)`;
  // Refused by the window, so logged too.
  assert.equal(
    await refusal('get_history', { reconstruction_label: huge }),
    `No loaded reconstruction is labelled ${head} — loaded: "keys", "other", "demo", "big".`,
  );
  assert.equal(
    await refusal('jump_to_version', { reconstruction_label: 'keys', serial: huge }),
    `${head} is not a version of keys; get_history lists its versions, spelled as "v12".`,
  );
  const open = await refusal('open_reconstruction', { path: huge });
  assert.ok(open.startsWith(`Failed to load ${'x'.repeat(120)}… (${huge.length} characters): `) && open.length < 400, open.slice(0, 300));
  const log = await json('get_action_log', { since_revision: start });
  assert.ok(JSON.stringify(log).length < 4000, `the log reply is ${JSON.stringify(log).length} bytes`);
  // Refused by the parser.
  for (const [tool, args, tail] of [
    ['get_scene', { [huge]: 1 }, `get_scene has no argument ${head} — it takes none.`],
    ['get_point', { point: huge }, `${head} is not a point index or ID. Expected 12345 or pt3d_a1b2c3d4_12345.`],
    ['press_key', { key: huge }, `press_key does not know the key ${head}.`],
    ['set_bench_track_verdict', { verdict: huge }, `set_bench_track_verdict does not know the verdict ${head} — it is one of in, out, pin and unpin.`],
    ['resize_bench_patch', { reconstruction_label: 'keys', half_length: 1, moved_edge: huge }, `resize_bench_patch ${head} is not an edge; use +u, -u, +v or -v`],
  ]) {
    const e = await rpcError(tool, args);
    assert.equal(e.code, -32602, tool);
    assert.ok(e.message.length < 2000, `${tool}: ${e.message.length} characters`);
    assert.ok(e.message.includes(tail), `${tool}: ${e.message.slice(0, 400)}`);
  }
});

test('a whole-number argument refused as a number is told the kind it sent, in the reader\'s own sentence', async () => {
  for (const [tool, args, sentence] of [
    ['list_camera_images', { offset: -1 }, 'list_camera_images wants offset to be a whole number, zero or more — got a number.'],
    ['list_camera_images', { limit: 2.5 }, 'list_camera_images wants limit to be a whole number, zero or more — got a number.'],
    ['list_camera_images', { offset: 1e20 }, 'list_camera_images wants offset to be a whole number, zero or more — got a number.'],
    ['get_camera_image', { camera_image: -3 }, 'get_camera_image wants camera_image to be an image index or an image name — got a number.'],
    ['get_point', { point: 0.5 }, 'get_point wants point to be a point index or a point id — got a number.'],
    ['create_bench_cluster', { reconstruction_label: 'keys', camera_image: 0, feature: 4294967296 },
      'create_bench_cluster wants feature to be a feature index — got a number.'],
  ]) {
    const e = await rpcError(tool, args);
    assert.equal(e.code, -32602);
    assert.ok(e.message.endsWith(`: ${sentence}`) || e.message === sentence, `${e.message}\n  wanted ${sentence}`);
  }
});

test('what no client sends: a number past a double, and arguments that are no object', async () => {
  const body = (params) => JSON.stringify({ jsonrpc: '2.0', id: 7, method: 'tools/call', params }).replace('"@@"', '1e309');
  const cases = [
    [body({ name: 'list_camera_images', arguments: { offset: '@@' } }), /^Parse error in argument offset of list_camera_images: number out of range at line 1 column \d+ \(a number must lie between -1\.7976931348623157e308 and 1\.7976931348623157e308\)\.$/],
    [body({ name: 'set_view', arguments: { look_at: [0, '@@', 0] } }), /^Parse error in argument look_at\[1\] of set_view: number out of range /],
    [body({ arguments: { target: { zoom: '@@' } }, name: 'set_view' }), /^Parse error in argument target\.zoom: number out of range /],
    [body({ name: 'get_scene', extra: '@@' }), /^Parse error: number out of range at line 1 column \d+ \(a number must lie/],
    ['{"jsonrpc":"2.0","id":1,', /^Parse error: EOF while parsing a value at line 1 column 24\.$/],
  ];
  for (const [raw, pattern] of cases) {
    const answer = await post(raw);
    assert.equal(answer.error.code, -32700, raw);
    assert.match(answer.error.message, pattern, raw);
  }
  for (const [args, kind] of [[[1, 2], 'an array'], ['x', 'a string'], [3, 'a number']]) {
    const answer = await post(JSON.stringify({ jsonrpc: '2.0', id: 8, method: 'tools/call', params: { name: 'get_scene', arguments: args } }));
    assert.deepEqual(answer.error, { code: -32602, message: `Invalid params: arguments must be an object of named values — got ${kind}.` });
  }
});

test('a cancelled adjustment reads as cancelled, not failed, and its phases carry processor time', async () => {
  const running = await json('bundle_adjust', { reconstruction_label: 'big' });
  assert.equal(running.running, true, JSON.stringify(running));
  const since = (await json('get_action_log', { limit: 0 })).revision;
  await json('cancel_background_task');
  const task = await idle();
  assert.equal(task.finished, true);
  assert.equal(task.cancelled, true, JSON.stringify(task));
  assert.equal(task.failed, false, JSON.stringify(task));
  assert.equal(task.text, 'Bundle adjust of big cancelled');
  const rows = (await json('get_action_log', { since_revision: since, detail: true })).entries;
  const row = rows.find((e) => e.text === task.text);
  assert.ok(row, JSON.stringify(rows));
  assert.equal(row.failed, false);

  const phases = [...task.phases, ...row.detail].filter((r) => r.kind === 'phase');
  assert.ok(phases.length > 0);
  for (const p of phases) assert.equal(typeof p.cpu_ms, 'number', JSON.stringify(p));
});

test('standard output holds the endpoint line and nothing else', async () => {
  // The files opened and were logged; every log line went elsewhere.
  assert.ok((await json('get_action_log', {})).entries.some((e) => e.text.startsWith('Opened ')));
  assert.deepEqual(viewer.stdout, [`VyO Explorer MCP endpoint: ${viewer.url}`]);
});

// Polls a panel's widget listing until `ready` holds for it.
async function widgetsUntil(panel, ready) {
  const until = Date.now() + 60000;
  for (;;) {
    const { widgets } = await json('get_widgets', { panel_name: panel });
    if (ready(widgets)) return widgets;
    assert.ok(Date.now() < until, `${panel}: ${JSON.stringify(widgets.map((w) => w.name))}`);
    await sleep(50);
  }
}

test('the widget listing shows the texts Image Detail centres and the viewport body that senses drags', async () => {
  await json('show_panel', { panel_name: 'image_detail' });
  await json('clear_selection');
  const none = await widgetsUntil('image_detail', (ws) => ws.some((w) => w.name === 'No image selected'));
  assert.equal(none.find((w) => w.name === 'No image selected').role, 'label');

  // keys names photographs that are not on disk.
  await json('select_camera_image', { reconstruction_label: 'keys', camera_image: 0 });
  const failed = await widgetsUntil('image_detail', (ws) => ws.some((w) => w.name?.startsWith('Failed to load image')));
  assert.equal(failed.find((w) => w.name?.startsWith('Failed to load image')).role, 'label');

  await json('show_panel', { panel_name: 'viewer_3d' });
  // The body: the area that fills the panel.
  const area = (w) => w.rect_px[2] * w.rect_px[3];
  const body = (await widgetsUntil('viewer_3d', (ws) => ws.some((w) => w.role === 'list_item')))
    .filter((w) => w.role === 'list_item')
    .reduce((a, b) => (area(b) > area(a) ? b : a));
  assert.equal(body.sense, 'click_and_drag', JSON.stringify(body));
});

test('get_point carries the evaluation of the point Track View views', async () => {
  await json('show_panel', { panel_name: 'track_view' });
  await json('unfocus_bench_item').catch(() => {});
  await json('select_reconstruction', { reconstruction_label: 'keys' });
  await json('select_point', { point: 11 });
  await widgetsUntil('track_view', (ws) => ws.some((w) => w.name === 'Edit'));
  const viewed = await json('get_point', { point: 11 });
  assert.ok(viewed.evaluation, JSON.stringify(Object.keys(viewed)));
  const e = viewed.evaluation;
  assert.deepEqual(Object.keys(e).sort(), ['item', 'observations', 'reason', 'running', 'state', 'thresholds']);
  assert.equal(e.item, viewed.id);
  assert.ok(['current', 'evaluating', 'refused', 'failed'].includes(e.state), e.state);
  assert.equal(e.observations.length, viewed.track.length);
  for (const row of e.observations) assert.ok([undefined, null, 'in', 'out'].includes(row.verdict_by_bars), JSON.stringify(row));
  assert.equal(typeof e.thresholds, 'object');
  assert.equal('evaluation' in (await json('get_point', { point: 12 })), false, 'only the viewed point');
});
