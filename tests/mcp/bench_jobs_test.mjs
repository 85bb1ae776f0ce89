// The bench's job and search tools through the viewer's MCP endpoint with the official MCP client. The
// fixture (the first argument) writes its reconstructions into a fresh directory and opens them in a real
// window under a private X display: "keys" (eight cameras, embedded patches, no photographs on disk),
// "demo" (.sift feature indexes, a view-only bench) and "big" (many points, to hold the background slot).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { text, tools, launchInTemp, closeInTemp } from './viewer_client.mjs';

const fixturePath = process.argv[2];
const BIG_POINTS = 400000;
let fixture, client, dir;
const { call, json, refusal, idle } = tools(() => client);

async function revision() {
  return (await json('get_action_log', { limit: 1 })).revision;
}
async function rowsSince(since) {
  return (await json('get_action_log', { since_revision: since })).entries.filter(
    (e) => !e.text.startsWith('get_action_log since') && !e.text.startsWith('get_background_task'),
  );
}
async function cursor(label) {
  return (await json('get_history', { reconstruction_label: label })).cursor;
}
function keysOf(o) {
  return Object.keys(o);
}

const NO_INDEX =
  'No SIFT index is open. Build the index files from the Index Files row in the Scene tree, or from this menu.';
const VIEW_ONLY =
  'Bench editing needs embedded patches, and demo keeps its patches in .sift files (sift_files), so its bench is ' +
  "view-only. Convert it with Convert to Embedded Patches (the reconstruction's menu in the Scene panel, or " +
  'convert_to_embedded_patches), then put the point on the bench again.';

before(async () => {
  ({ fixture, client, dir } = await launchInTemp(fixturePath, 'bench-jobs-', [String(BIG_POINTS)], 'orvane-bench-jobs-test', 4));
});

after(() => closeInTemp({ fixture, client, dir }));

let item;

test('a cluster started from a pixel is one version, focused, named after the image', async () => {
  const before = await cursor('keys');
  const started = await json('create_bench_cluster', { reconstruction_label: 'keys', camera_image: 2, pixel: [100, 80] });
  item = started.item;
  assert.equal(item, 'shot_2@100,80');
  assert.deepEqual(keysOf(started), [...keysOf(started)].sort(), 'keys in byte order');
  assert.equal(started.changed, true);
  assert.equal(started.clamped, false);
  assert.equal(started.clamped_from, null);
  assert.deepEqual(started.pixel, [100, 80]);
  assert.equal(started.report, `Started ${item} on the bench (${before} → ${started.cursor})`);
  const clamped = await json('create_bench_cluster', {
    reconstruction_label: 'keys', camera_image: 2, pixel: [-5, 80], label: 'edge', radius_px: 10,
  });
  assert.equal(clamped.item, 'edge');
  assert.equal(clamped.clamped, true);
  assert.deepEqual(clamped.clamped_from, [-5, 80]);
  assert.match(clamped.report, /^Started edge on the bench, clamped to the photograph from \(-5\.0, 80\.0\) to \(/);
  assert.equal(await refusal('create_bench_cluster', { reconstruction_label: 'demo', camera_image: 0, pixel: [1, 1] }), VIEW_ONLY);
});

test('the stage a track has answers unchanged at once, with no task', async () => {
  const since = await revision();
  const at = await cursor('keys');
  const same = await json('set_bench_track_stage', { reconstruction_label: 'keys', track: item, stage: 'cluster' });
  assert.equal(same.changed, false);
  assert.equal(same.cursor, at);
  assert.equal(same.report, `Set ${item} to the cluster stage: no effect, it is at that stage already`);
  assert.equal((await json('get_background_task')).running ?? false, false);
  const rows = await rowsSince(since);
  assert.ok(rows.every((e) => !e.failed), JSON.stringify(rows));
});

test('a job runs in the background and its failure is the deferred answer', async () => {
  // The track stage needs two observations in.
  assert.match(
    await refusal('set_bench_track_stage', { reconstruction_label: 'keys', track: item, stage: 'track' }),
    new RegExp(`^Cannot set the stage of ${item}: 1 observations are in`),
  );
  await json('add_bench_track_observation', { reconstruction_label: 'keys', track: item, camera_image: 5, pixel: [120, 90] });
  await json('set_bench_track_verdict', { reconstruction_label: 'keys', track: item, observation: 1, verdict: 'in' });
  // No photograph of keys is on disk, so the stage job fails once it reads them.
  const at = await cursor('keys');
  const r = await call('set_bench_track_stage', { reconstruction_label: 'keys', track: item, stage: 'track' });
  if (!r.isError && JSON.parse(text(r)).running) {
    const running = JSON.parse(text(r));
    assert.deepEqual(keysOf(running), ['operation', 'operation_id', 'reconstruction_label', 'running']);
    assert.equal(running.operation, 'Set track stage');
    assert.equal(running.reconstruction_label, 'keys');
    const done = await idle();
    assert.equal(done.failed, true, JSON.stringify(done));
    assert.equal(done.operation_id, running.operation_id);
    assert.match(done.text, new RegExp(`^Cannot set the stage of ${item}: Cannot read `));
  } else {
    assert.equal(r.isError, true, text(r));
    assert.match(text(r), new RegExp(`^Cannot set the stage of ${item}: Cannot read `));
  }
  assert.equal(await cursor('keys'), at, 'a failed job pushes nothing');
});

test('refusals come first: view-only, the item, the preconditions, no index', async () => {
  for (const [name, args] of [
    ['fit_bench_track', {}],
    ['fit_bench_track_normal', { method: 'photometric' }],
    ['set_bench_track_stage', { stage: 'track' }],
    ['search_bench_track_descriptors', { observation: 0 }],
    ['search_bench_track_geometry', { observation: 0 }],
  ]) {
    assert.equal(await refusal(name, { reconstruction_label: 'demo', track: 'A', ...args }), VIEW_ONLY, name);
    // No SIFT index is refused before the item is looked up.
    const missing = name === 'search_bench_track_descriptors' ? NO_INDEX : 'Nothing on the bench is called nope.';
    assert.equal(await refusal(name, { reconstruction_label: 'keys', track: 'nope', ...args }), missing, name);
  }
  const since = await revision();
  assert.equal(
    await refusal('search_bench_track_geometry', { reconstruction_label: 'keys', track: item, observation: 0 }),
    'Geometry search is available only at the track stage.',
  );
  // The viewer's own refusal row is the only one.
  assert.deepEqual(
    (await rowsSince(since)).map((e) => [e.failed, e.text]),
    [[true, 'Geometry search is available only at the track stage.']],
  );
  assert.equal(
    await refusal('search_bench_track_geometry', { reconstruction_label: 'keys', track: item, observation: 2 }),
    `${item} has no observation 2.`,
  );
  assert.match(await refusal('fit_bench_track', { reconstruction_label: 'keys', track: item }), new RegExp(`^Cannot fit ${item}: `));
  assert.match(
    await refusal('fit_bench_track_normal', { reconstruction_label: 'keys', track: item, method: 'grid_plane', pieces: 3 }),
    new RegExp(`^Cannot take the grid-plane normal of ${item}: `),
  );
});

test('while another node works, a start meets the busy sentence and the same stage still answers', async () => {
  // A bundle adjustment of 400,000 points outlasts the calls below by far; it is cancelled after them.
  const running = await json('bundle_adjust', { reconstruction_label: 'big' });
  assert.equal(running.running, true, JSON.stringify(running));
  assert.equal(
    await refusal('set_bench_track_stage', { reconstruction_label: 'keys', track: item, stage: 'track' }),
    'Bundle adjust is still running on big.',
  );
  const same = await json('set_bench_track_stage', { reconstruction_label: 'keys', track: item, stage: 'cluster' });
  assert.equal(same.changed, false);
  await json('cancel_background_task');
  await idle();
});
