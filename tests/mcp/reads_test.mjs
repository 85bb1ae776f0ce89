// The point, viewer-state and Image Detail display tools through the official MCP client, against the
// viewer's real window (the fixture program given as the first argument starts its own X display and
// loads the demo reconstruction, whose .sift files do not exist; the second writes a small saved file).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, text, tools } from './viewer_client.mjs';

const fixturePath = process.argv[2];
// Writes original.zuvo, with its workspace, into the folder it is given.
const savesPath = process.argv[3];
let fixture, client;
const { json, refusal } = tools(() => client);

// A call the argument reader refuses: the protocol's invalid-params error, carrying the sentence.
async function invalidParams(name, args) {
  try {
    await client.callTool({ name, arguments: args });
  } catch (e) {
    assert.equal(e.code, -32602, String(e.message));
    return String(e.message).replace(/^MCP error -32602: /, '');
  }
  assert.fail(`${name} was expected to be refused`);
}
async function revision() {
  return (await json('get_action_log', { limit: 1 })).revision;
}
// The rows written since `since`, without the polls' own query rows.
async function rowsSince(since) {
  return (await json('get_action_log', { since_revision: since })).entries
    .map((e) => e.text)
    .filter((t) => !t.startsWith('get_action_log since'));
}
function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}
async function waitIdle() {
  for (let i = 0; i < 600 && (await json('get_background_task')).running; ++i) await sleep(50);
}
// The late answer of an open. A loaded machine may answer with the running reply first; then the open
// is waited for, its node closed, and the open asked again.
async function opened(path) {
  for (let attempt = 0; attempt < 5; ++attempt) {
    const answer = await json('open_reconstruction', { path });
    if (answer.running !== true) return answer;
    await waitIdle();
    const scene = (await json('get_scene')).scene;
    await json('close_reconstruction', { reconstruction_label: scene[scene.length - 1].label });
  }
  assert.fail(`the open of ${path} never answered within its wait`);
}
function demoDoc(scene) {
  return scene.scene.find((r) => r.label === 'demo');
}

before(async () => {
  ({ fixture, client } = await launch(fixturePath, [], 'orvane-reads-test'));
});

after(async () => {
  await client?.close();
  fixture?.kill();
});

test('a point whose .sift file is missing reports its pixels and their errors as null', async () => {
  const point = await json('get_point', { point: 0 });
  assert.deepEqual(Object.keys(point), [
    'at_infinity', 'color', 'error', 'id', 'index', 'normal_confidence', 'placement', 'position',
    'reconstruction_label', 'track',
  ]);
  assert.equal(point.reconstruction_label, 'demo');
  assert.match(point.id, /^pt3d_[0-9a-f]{8}_0$/);
  assert.ok(point.track.length > 0);
  for (const row of point.track) {
    assert.deepEqual(Object.keys(row), ['camera_image_index', 'name', 'reproj_error', 'xy']);
    assert.equal(row.xy, null);
    assert.equal(row.reproj_error, null);
  }
  // The id names the same point.
  assert.deepEqual(await json('get_point', { point: point.id }), point);
});

test('a tint off the palette refuses the whole call; a known one in any case applies', async () => {
  const since = await revision();
  assert.equal(
    await refusal('set_reconstruction_display', { reconstruction_label: 'demo', visible: false, tint: 'Teal' }),
    '"Teal" is not a tint — the palette is "Orange", "Sky Blue", "Bluish Green", "Yellow", "Blue", "Vermillion", ' +
      '"Reddish Purple", or null for the reconstruction\'s own colors.',
  );
  assert.equal(demoDoc(await json('get_scene')).display.visible, true);
  const doc = await json('set_reconstruction_display', {
    reconstruction_label: 'demo', show_points: false, tint: 'bluish GREEN',
  });
  assert.equal(doc.display.tint, 'Bluish Green');
  assert.equal(doc.display.show_points, false);
  const again = await json('set_reconstruction_display', { reconstruction_label: 'demo', show_points: true, tint: null });
  assert.equal(again.display.tint, null);
  const rows = await rowsSince(since);
  assert.deepEqual(rows.filter((t) => !t.startsWith('get_scene')), [
    'set_reconstruction_display failed: "Teal" is not a tint — the palette is "Orange", "Sky Blue", "Bluish Green", ' +
      '"Yellow", "Blue", "Vermillion", "Reddish Purple", or null for the reconstruction\'s own colors.',
    'Points of demo hidden',
    'Tint of demo: Bluish Green',
    'Points of demo shown',
    'Tint of demo: None',
  ]);
});

test('every ladder and display refusal, and a refused call applies nothing', async () => {
  const T = 'set_image_detail_display';
  const rows = [
    [{}, `${T} was given nothing to change.`],
    [{ intrinsics: {} }, `${T} was given nothing to change.`],
    [{ overlay_mode: 'FEATURES' },
      `${T} does not know the overlay mode "FEATURES" — the modes are none, features, reproj_error, track_length, ` +
      'max_track_angle, depth_reliability, condition_number.'],
    [{ max_features: 0, tracked_only: false },
      `${T} wants max_features to be 1 or more — "show no features" is overlay_mode "none".`],
    [{ feature_size_px: { min: 5, max: 2 } },
      `${T}.feature_size_px was given min 5 above max 2, which selects no feature at all.`],
    [{ feature_size_px: { min: 2 } }, `${T}.feature_size_px needs max.`],
    [{ intrinsics: { distortion_scale: 4 } },
      `${T}.intrinsics does not offer the distortion scale 4 — the ladder is 1, 2, 3, 5, 10, 20, 50, or null for auto.`],
    [{ intrinsics: { grid_cols: 10 } },
      `${T}.intrinsics does not offer the grid density 10 — the ladder is 8, 12, 16, 24, 32.`],
  ];
  const before = await json('get_image_detail_display');
  for (const [args, sentence] of rows) assert.equal(await invalidParams(T, args), sentence, JSON.stringify(args));
  assert.deepEqual(await json('get_image_detail_display'), before);

  const set = await json(T, { intrinsics: { distortion_scale: 5.0, grid_cols: 24 }, max_features: null });
  assert.equal(set.image_detail_display.intrinsics.distortion_scale, 5);
  assert.equal(set.image_detail_display.intrinsics.grid_cols, 24);
  assert.equal(set.image_detail_display.max_features, null);
  const timing = await json('set_timing_detail', { enabled: true });
  assert.deepEqual(timing, { timing_detail: { enabled: true } });
  assert.deepEqual(await json('get_timing_detail'), timing);
  await json('set_timing_detail', { enabled: false });
});

test('selection tools reply with the selection; clearing all writes one row', async () => {
  await json('select_point', { point: 1 });
  const image = await json('select_camera_image', { camera_image: 0 });
  assert.equal(image.selection.reconstruction_label, 'demo');
  const since = await revision();
  const cleared = await json('clear_selection', { scope: 'all' });
  assert.equal(cleared.selection.reconstruction_label, 'demo');
  assert.deepEqual(await rowsSince(since), ['Cleared selection']);
  const nothing = await revision();
  await json('clear_selection', {});
  assert.deepEqual(await rowsSince(nothing), []);
});

test('a solo asked twice writes one row; ending it twice writes one', async () => {
  const since = await revision();
  const on = await json('set_solo', { reconstruction_label: 'demo' });
  assert.equal(on.solo, 'demo');
  assert.equal(on.scene.length, 1);
  await json('set_solo', { reconstruction_label: 'demo' });
  const off = await json('set_solo', { reconstruction_label: null });
  assert.equal(off.solo, null);
  await json('set_solo', {});
  assert.deepEqual(await rowsSince(since), ['Soloed demo', 'Ended the solo']);
});

test('one file opened under two spellings is already open the second time', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'orvane-reads-'));
  try {
    execFileSync(savesPath, [dir]);
    const file = join(dir, 'original.zuvo');
    const first = await opened(file);
    assert.equal(first.already_open, false);
    assert.equal(first.label, 'original');
    assert.equal(first.path, file);
    const second = await opened(`${dir}//./original.zuvo/`.replace(/\/$/, ''));
    assert.equal(second.already_open, true);
    assert.equal(second.label, 'original (2)');
    // A leading "./" is a different path: relative, and no file from here.
    assert.match(await refusal('open_reconstruction', { path: './nowhere/original.zuvo' }), /nowhere/);
    const since = await revision();
    const closed = await json('close_reconstruction', { reconstruction_label: 'original (2)' });
    assert.deepEqual(closed, { closed: ['original (2)'] });
    // A node with unsaved changes is named as such, in the reply and in its row.
    await json('delete_point', { reconstruction_label: 'original', point: 0 });
    const dirty = await json('close_reconstruction', { reconstruction_label: 'original' });
    assert.deepEqual(dirty, { closed: ['original'], discarded_changes: ['original'] });
    const rows = (await rowsSince(since)).filter((t) => t.startsWith('Closed'));
    assert.deepEqual(rows, ['Closed original (2)', 'Closed original, discarding its unsaved changes']);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('closes name what they closed, and an empty scene closes nothing', async () => {
  assert.match(await refusal('close_reconstruction', { reconstruction_label: 'nope' }),
    /^No loaded reconstruction is labelled "nope" — loaded: "demo"\.$/);
  const since = await revision();
  assert.deepEqual(await json('close_reconstruction', { all: true }), { closed: ['demo'] });
  assert.deepEqual(await json('close_reconstruction', { all: true }), { closed: [] });
  assert.deepEqual(await rowsSince(since), ['Closed all (1)']);
  assert.deepEqual((await json('get_scene')).scene, []);
});
