// Drives the viewer's editing tools through its MCP endpoint with the official MCP client. The fixture
// (the first argument) writes its reconstructions into a fresh directory, opens them in a real window
// under a private X display: "keys" and "other" (eight cameras, keypoints inline), "demo" (.sift
// feature indexes) and "big" (400,000 points, for operations that outlast the 200 ms wait).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { text, tools, launchInTemp, closeInTemp } from './viewer_client.mjs';

const fixturePath = process.argv[2];
const BIG_POINTS = 400000;
let fixture, client, dir;
const { json, refusal, idle } = tools(() => client);

async function history(label) {
  return json('get_history', { reconstruction_label: label });
}
async function rowsSince(since) {
  return (await json('get_action_log', { since_revision: since })).entries;
}
function keysOf(o) {
  return Object.keys(o).sort();
}
const VERSION_KEYS = ['cursor', 'dirty', 'label', 'reconstruction_label', 'serial'];
const EDIT_KEYS = ['changed', 'cursor', 'dirty', 'label', 'reconstruction_label', 'report', 'serial'];

before(async () => {
  ({ fixture, client, dir } = await launchInTemp(fixturePath, 'edit-tools-', [String(BIG_POINTS)], 'orvane-edit-test', 4));
});

after(() => closeInTemp({ fixture, client, dir }));

test('version replies, history, undo, redo and jumps', async () => {
  const start = await history('keys');
  assert.deepEqual(keysOf(start), ['can_redo', 'can_undo', 'cursor', 'dirty', 'disk_serial', 'path', 'reconstruction_label', 'versions']);
  assert.equal(start.path, path.join(dir, 'keys.zuvo'));
  assert.equal(start.disk_serial, start.cursor);
  assert.equal(start.dirty, false);
  assert.equal(start.can_undo, false);
  assert.equal(start.versions.length, 1);
  assert.deepEqual(keysOf(start.versions[0]), ['at', 'held', 'is_cursor', 'is_on_disk', 'label', 'serial']);
  assert.equal(start.versions[0].is_on_disk, true);
  assert.match(start.versions[0].at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$/);
  const first = start.cursor;
  assert.match(first, /^v\d+$/);

  const deleted = await json('delete_point', { reconstruction_label: 'keys', point: 3 });
  assert.deepEqual(keysOf(deleted), EDIT_KEYS);
  assert.equal(deleted.changed, true);
  assert.equal(deleted.cursor, deleted.serial);
  assert.equal(deleted.dirty, true);
  assert.equal(deleted.label, 'Deleted point 3 in keys');
  assert.equal(deleted.report, `Deleted point 3 in keys (${first} → ${deleted.cursor})`);

  // A transform-only version is no change of content: "changed", but not dirty against the file.
  const moved = await json('set_reconstruction_transform', {
    reconstruction_label: 'other',
    transform: { rotation_wxyz: [2, 0, 0, 0], translation: [1, 0, 0], scale: 2 },
  });
  assert.equal(moved.changed, true);
  assert.equal(moved.dirty, false);
  assert.match(moved.report, /^Set transform of other: /);

  const back = await json('undo', { reconstruction_label: 'keys' });
  assert.deepEqual(keysOf(back), VERSION_KEYS);
  assert.equal(back.cursor, first);
  assert.equal(back.serial, first);
  assert.equal(back.label, start.versions[0].label);
  assert.equal(back.dirty, false);
  assert.equal(await refusal('undo', { reconstruction_label: 'keys' }), 'Nothing to undo in keys.');
  const again = await json('redo', { reconstruction_label: 'keys' });
  assert.deepEqual(keysOf(again), VERSION_KEYS);
  assert.equal(again.cursor, deleted.cursor);
  assert.equal(await refusal('redo', { reconstruction_label: 'keys' }), 'Nothing to redo in keys.');

  // Only the exact text form names a version.
  const digits = first.slice(1);
  for (const wrong of [digits, `V${digits}`, ` ${first}`]) {
    assert.equal(
      await refusal('jump_to_version', { reconstruction_label: 'keys', serial: wrong }),
      `${JSON.stringify(wrong)} is not a version of keys; get_history lists its versions, spelled as "v12".`,
    );
  }
  assert.equal(
    await refusal('jump_to_version', { reconstruction_label: 'keys', serial: deleted.cursor }),
    `${deleted.cursor} is already what keys shows.`,
  );
  const jumped = await json('jump_to_version', { reconstruction_label: 'keys', serial: first });
  assert.deepEqual(keysOf(jumped), VERSION_KEYS);
  assert.equal(jumped.cursor, first);
  const listed = await history('keys');
  assert.deepEqual(listed.versions.map((v) => [v.serial, v.is_cursor, v.is_on_disk, v.held]), [
    [first, true, true, true],
    [deleted.cursor, false, false, true],
  ]);
  assert.equal(listed.can_redo, true);
  assert.equal(listed.can_undo, false);
  assert.match(await refusal('get_history', { reconstruction_label: 'nope' }), /^No loaded reconstruction is labelled "nope" — loaded: /);
});

test('point, camera-image, camera-model and transform edits', async () => {
  const scene = await json('get_scene');
  const other = scene.scene.find((r) => r.label === 'other');
  const foreign = `pt3d_${other.content_hash}_2`;
  const before = (await history('keys')).cursor;
  assert.equal(await refusal('delete_point', { reconstruction_label: 'keys', point: foreign }), 'That point id belongs to other, not to keys.');
  assert.equal((await history('keys')).cursor, before);

  const re = await json('retriangulate_point', { reconstruction_label: 'keys', point: 4 });
  assert.deepEqual(keysOf(re), EDIT_KEYS);
  assert.match(re.report, /^Retriangulated point 4 in keys/);

  const gone = await json('delete_camera_image', { reconstruction_label: 'demo', camera_image: 'image_002.jpg' });
  assert.equal(gone.changed, true);
  assert.equal((await json('get_camera_image', { reconstruction_label: 'demo', camera_image: 2 })).name, 'image_003.jpg');
  assert.equal(
    await refusal('delete_camera_image', { reconstruction_label: 'demo', camera_image: 99 }),
    'demo has 7 camera images — index 99 is out of range.',
  );

  // The rotation is normalised by its largest component first, so a tiny quaternion keeps its direction.
  for (const q of [[2, 0, 0, 0], [0, 0, 0, 1e-300]]) {
    const m = await json('move_camera_image', {
      reconstruction_label: 'keys',
      camera_image: 1,
      world_from_camera: { quaternion_wxyz: q, translation: [0.5, 0.25, 0] },
    });
    assert.equal(m.changed, true, JSON.stringify(q));
    const image = await json('get_camera_image', { reconstruction_label: 'keys', camera_image: 1 });
    const norm = Math.hypot(...image.quaternion_wxyz);
    assert.ok(Math.abs(norm - 1) < 1e-12, `${norm}`);
    // The translation is the camera centre, as get_camera_image reports it.
    image.center.forEach((c, i) => assert.ok(Math.abs(c - [0.5, 0.25, 0][i]) < 1e-9, JSON.stringify(image.center)));
    const lead = q[0] === 2 ? 0 : 3;
    assert.ok(Math.abs(Math.abs(image.quaternion_wxyz[lead]) - 1) < 1e-12, JSON.stringify(image.quaternion_wxyz));
  }
  // A zero quaternion is refused with the call's arguments, before the tool runs.
  await assert.rejects(
    client.callTool({
      name: 'move_camera_image',
      arguments: { reconstruction_label: 'keys', camera_image: 1, world_from_camera: { quaternion_wxyz: [0, 0, 0, 0], translation: [0, 0, 0] } },
    }),
    (e) => e.code === -32602 && e.message.endsWith('move_camera_image.world_from_camera needs a quaternion_wxyz with some length to normalise.'),
  );
  assert.equal(
    await refusal('resect_camera_image', { reconstruction_label: 'keys', camera_image: 'images/shot_0.jpg' }),
    "Resect shot_0.jpg in keys refused: Resect Image reads this reconstruction's cluster patches file, and none is open. Build Index Files (the Index Files row in the Scene tree) makes it.",
  );

  const switched = await json('switch_camera_model', {
    reconstruction_label: 'keys',
    camera_intrinsics_index: 0,
    camera_model: 'SIMPLE_RADIAL',
  });
  assert.deepEqual(keysOf(switched), [...EDIT_KEYS, 'fit'].sort());
  assert.equal(switched.changed, true);
  assert.deepEqual(keysOf(switched.fit), [
    'camera_intrinsics_index', 'camera_model_after', 'camera_model_before', 'max_px', 'median_error_after_px',
    'median_error_before_px', 'monotone_constraint', 'observations', 'rms_px', 'spline_domain_deg', 'theta_fit_deg',
    'theta_fit_source',
  ]);
  assert.equal(switched.fit.camera_model_before, 'PINHOLE');
  assert.equal(switched.fit.camera_model_after, 'SIMPLE_RADIAL');
  assert.equal(switched.fit.spline_domain_deg, null);
  assert.equal(switched.fit.observations > 0, true);
  assert.deepEqual(keysOf(switched.fit.monotone_constraint), ['active', 'active_angles', 'range_deg']);
  assert.equal(
    await refusal('switch_camera_model', { reconstruction_label: 'keys', camera_intrinsics_index: 5 }),
    'Switch camera model of keys refused: camera 5 does not exist; the reconstruction has 1 camera(s)',
  );

  assert.equal(await refusal('bake_reconstruction_transform', { reconstruction_label: 'demo' }), 'Cannot bake the transform of demo: it is already in its own frame.');
  const set = await json('set_reconstruction_transform', {
    reconstruction_label: 'demo',
    transform: { rotation_wxyz: [0, 0, 0, 1], translation: [0, 0, 2], scale: 1.5 },
  });
  assert.equal(set.changed, true);
  const baked = await json('bake_reconstruction_transform', { reconstruction_label: 'demo' });
  assert.equal(baked.changed, true);
  assert.equal((await json('get_scene')).scene.find((r) => r.label === 'demo').transformed, false);
  assert.match(
    await refusal('set_reconstruction_transform_from_patch', { reconstruction_label: 'keys', mode: 'set_to_origin' }),
    /^Cannot reframe keys on the focused item's patch: /,
  );
});

test('saving, with the argument refusals and the save-as refusal', async () => {
  const otherFile = path.join(dir, 'other.zuvo');
  const otherBytes = fs.readFileSync(otherFile);
  const workspaceOnly = 'A workspace path only means something for a file written elsewhere; pass path with workspace_path.';
  assert.equal(await refusal('save_reconstruction', { reconstruction_label: 'keys', workspace_path: '.' }), workspaceOnly);
  assert.equal(await refusal('save_reconstruction', { reconstruction_label: 'keys', workspace_path: '.', minimal: true }), workspaceOnly);
  assert.equal(
    await refusal('save_reconstruction', { reconstruction_label: 'keys', minimal: true }),
    'A minimal copy is written to a path of its own; pass path with minimal: true.',
  );
  assert.equal(
    await refusal('save_reconstruction', { reconstruction_label: 'keys', path: otherFile }),
    'keys cannot replace the file other came from; choose another path.',
  );
  assert.equal(
    await refusal('save_reconstruction', { reconstruction_label: 'keys', path: otherFile, minimal: true }),
    'A minimal copy of keys cannot replace the file other came from; choose another path.',
  );
  assert.ok(fs.readFileSync(otherFile).equals(otherBytes), 'the other node\'s file was written over');

  const dirty = await history('keys');
  assert.equal(dirty.dirty, true);
  const copy = path.join(dir, 'copy.zuvo');
  const minimal = await json('save_reconstruction', { reconstruction_label: 'keys', path: copy, minimal: true });
  assert.deepEqual(minimal, { minimal: true, path: copy, reconstruction_label: 'keys', serial: dirty.cursor });
  assert.ok(fs.existsSync(copy));
  assert.equal((await history('keys')).dirty, true);

  const saved = await json('save_reconstruction', { reconstruction_label: 'keys' });
  assert.deepEqual(keysOf(saved), ['path', 'reconstruction_label', 'serial']);
  assert.equal(saved.path, path.join(dir, 'keys.zuvo'));
  const after = await history('keys');
  assert.equal(after.dirty, false);
  assert.equal(after.disk_serial, saved.serial);
  assert.ok(after.versions.find((v) => v.serial === saved.serial).is_on_disk);

  // A save-as re-points the node: its label becomes the new file's name.
  const moved = path.join(dir, 'moved.zuvo');
  const as = await json('save_reconstruction', { reconstruction_label: 'other', path: moved });
  assert.deepEqual(as, { path: moved, reconstruction_label: 'moved', serial: (await history('moved')).cursor });
  assert.match(await refusal('get_history', { reconstruction_label: 'other' }), /^No loaded reconstruction is labelled "other"/);
  assert.ok(fs.existsSync(moved));
});

// A background edit answers with its version when it ends within 200 ms, else that it is running.
function assertBackgroundAnswer(answer, operation, label, report) {
  if (answer.running) {
    assert.deepEqual(keysOf(answer), ['operation', 'operation_id', 'reconstruction_label', 'running']);
    assert.equal(answer.operation, operation);
    assert.equal(answer.reconstruction_label, label);
  } else {
    assert.deepEqual(keysOf(answer), EDIT_KEYS);
    assert.equal(answer.changed, true);
    assert.match(answer.report, report);
  }
}

test('background edits: the cameras-table refusals, starts answered late, and their refusals', async () => {
  assert.equal(
    await refusal('bundle_adjust', { reconstruction_label: 'keys', cameras: [{ camera_intrinsics_index: 5 }] }),
    'bundle_adjust names camera_intrinsics_index 5 in cameras, and keys has 1 camera(s).',
  );
  assert.equal(
    await refusal('bundle_adjust', {
      reconstruction_label: 'keys',
      cameras: [{ camera_intrinsics_index: 0, release_focal: true }, { camera_intrinsics_index: 0, release_focal: true }],
    }),
    'bundle_adjust names camera_intrinsics_index 0 twice in cameras.',
  );
  assert.equal(
    await refusal('bundle_adjust', { reconstruction_label: 'demo' }),
    "Bundle adjust of demo refused: This reconstruction's observations are .sift feature indexes with no inline keypoints, and the adjustment needs a pixel per observation.",
  );
  assert.equal(
    await refusal('convert_to_embedded_patches', { reconstruction_label: 'keys' }),
    'Convert to embedded patches of keys refused: keys is already an embedded_patches reconstruction.',
  );
  assert.equal(
    await refusal('add_camera_image_to_tracks', { reconstruction_label: 'keys', camera_image: 99 }),
    'keys has 8 camera images — index 99 is out of range.',
  );
  assert.equal((await json('get_background_task')).running ?? false, false);

  const adjusted = await json('bundle_adjust', {
    reconstruction_label: 'keys',
    cameras: [{ camera_intrinsics_index: 0, release_distortion: false }],
  });
  assertBackgroundAnswer(adjusted, 'Bundle adjust', 'keys', /^Bundle adjusted keys: 8 images, \d+ points/);
  await idle();
  // Patches of one size cover none of each other: the prune ends with no effect and pushes nothing.
  const before = (await history('keys')).cursor;
  const pruned = await json('prune_covered_observations', { reconstruction_label: 'keys', ratio: 1.5 });
  if (!pruned.running) {
    assert.deepEqual(keysOf(pruned), EDIT_KEYS);
    assert.equal(pruned.changed, false);
    assert.equal(pruned.cursor, before);
    assert.equal(pruned.report, 'Pruned covered observations in keys: no effect, no observation is covered by a finer one');
  }
  await idle();
  assert.equal((await history('keys')).cursor, before);
  assert.equal(
    await refusal('add_camera_image_to_tracks', { reconstruction_label: 'keys', camera_image: 'images/shot_0.jpg' }),
    "Add shot_0.jpg to tracks in keys refused: This image's photograph is not where the reconstruction says it is, and the image's pixels are what a point is looked for in.",
  );
  const re = await json('retriangulate_all_points', { reconstruction_label: 'keys' });
  assertBackgroundAnswer(re, 'Retriangulate all points', 'keys', /^Retriangulated keys: /);
  await idle();

  // 400,000 points take longer than 200 ms: the call answers that the operation runs, and its outcome
  // reaches the Action Log and the background task later.
  const since = (await json('get_action_log', { limit: 1 })).revision;
  const t0 = Date.now();
  const running = await json('retriangulate_all_points', { reconstruction_label: 'big' });
  assert.ok(Date.now() - t0 >= 200, 'answered before 200 ms had passed');
  assert.deepEqual(keysOf(running), ['operation', 'operation_id', 'reconstruction_label', 'running']);
  assert.equal(running.running, true);
  assert.equal(running.operation, 'Retriangulate all points');
  assert.equal(running.reconstruction_label, 'big');
  assert.ok(Number.isInteger(running.operation_id));
  const done = await idle();
  assert.equal(done.operation_id, running.operation_id);
  assert.equal(done.failed, false);
  const rows = await rowsSince(since);
  assert.ok(rows.some((r) => r.actor === 'mcp' && /^Retriangulated big: /.test(r.text)), JSON.stringify(rows.map((r) => r.text)));
});

test('cancelling the running operation, a busy start refused, and the idle sentence', async () => {
  assert.equal(await refusal('cancel_background_task'), 'Nothing is running in the background.');
  // Bundle adjusting 400,000 points runs for seconds, and it asks at every iteration whether to stop.
  const running = await json('bundle_adjust', { reconstruction_label: 'big' });
  assert.equal(running.running, true, JSON.stringify(running));
  assert.equal(running.operation, 'Bundle adjust');
  assert.equal(await refusal('retriangulate_all_points', { reconstruction_label: 'keys' }), 'Bundle adjust is still running on big.');
  assert.equal((await json('get_background_task')).operation_id, running.operation_id);

  const cancelling = await json('cancel_background_task');
  assert.deepEqual(cancelling, { cancelling: 'Bundle adjust', operation_id: running.operation_id, reconstruction_label: 'big' });
  // Asked again, the same answer while it still runs; it may have stopped already.
  const twice = await client.callTool({ name: 'cancel_background_task', arguments: {} });
  if (twice.isError) assert.equal(text(twice), 'Nothing is running in the background.');
  else assert.deepEqual(JSON.parse(text(twice)), cancelling);

  const done = await idle();
  assert.equal(done.operation_id, running.operation_id);
  assert.deepEqual([done.cancelled, done.failed], [true, false], 'a cancel is no failure');
  assert.equal(await refusal('cancel_background_task'), 'Nothing is running in the background.');
  const h = await history('big');
  assert.equal(h.versions.length, 2, 'the cancelled adjustment pushed a version');
});
