// Create track at pixel and find nearby tracks through the viewer's MCP endpoint with the official MCP
// client. The fixture (the first argument) writes its reconstructions at run time and opens them in a real
// window under a private X display: "keys" (eight cameras, embedded patches, textured photographs on disk,
// saved, no index files), "other" (the same scene, its last image's pose holding a NaN), "demo" (.sift
// feature indexes) and "big".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { text, tools, launchInTemp, closeInTemp, sleep } from './viewer_client.mjs';

const fixturePath = process.argv[2];
let fixture, client, dir;
const { call, json, refusal, idle } = tools(() => client);

async function history(label) {
  return json('get_history', { reconstruction_label: label });
}
// The late answer of a pixel job: its own reply, or, when it outlived the wait, the finished task.
async function settled(name, args) {
  const r = await call(name, args);
  if (!r.isError && JSON.parse(text(r)).running) {
    const done = await idle();
    return { late: true, failed: done.failed, text: done.text };
  }
  return { late: false, failed: !!r.isError, text: text(r), reply: r.isError ? null : JSON.parse(text(r)) };
}

before(async () => {
  ({ fixture, client, dir } = await launchInTemp(fixturePath, 'pixel-jobs-', ['100', 'photos'], 'orvane-pixel-jobs-test', 4));
});

after(() => closeInTemp({ fixture, client, dir }));

const KEYS_TOP = [
  'changed', 'cursor', 'dirty', 'duplicates', 'far_field', 'group_label', 'label', 'layers',
  'reconstruction_label', 'report', 'serial', 'sources', 'stopped_after', 'tracks',
];
const UNPOSED = 'This image is not posed, so there is no ray through the pixel to build a track along.';
const SIFT_FEATURES =
  "Creating a track commits it, and committing needs an embedded_patches reconstruction; this one's observations " +
  'are .sift features. Convert it to embedded patches first.';

test('a pixel off the photograph is refused with the pixel as given, and x just below the width is taken', async () => {
  const cases = [
    ['find_nearby_tracks', [640, 10], 'Cannot find nearby tracks at (640.0, 10.0)'],
    ['find_nearby_tracks', [12.25, -0.5], 'Cannot find nearby tracks at (12.2, -0.5)'],
    ['create_track_at_pixel', [640, 479], 'Cannot create a track at (640.0, 479.0)'],
    ['create_track_at_pixel', [3, 480], 'Cannot create a track at (3.0, 480.0)'],
  ];
  for (const [tool, pixel, head] of cases) {
    const r = await refusal(tool, { reconstruction_label: 'keys', camera_image: 0, pixel, commit: undefined });
    assert.equal(r, `${head}: that is not on the 640x480 photograph images/shot_0.png.`, tool);
  }
  const log = await json('get_action_log', { limit: 10 });
  const row = log.entries.find((e) => e.text.startsWith('Cannot create a track at (3.0, 480.0)'));
  assert.ok(row, 'the refusal is in the Action Log');
  assert.equal(row.failed, true);
  const taken = await settled('find_nearby_tracks', {
    reconstruction_label: 'keys', camera_image: 0, pixel: [639.9, 10], commit: false,
  });
  assert.doesNotMatch(taken.text, /not on the/);
});

test('an image whose pose holds a NaN is not posed, for both jobs and without commit', async () => {
  for (const [tool, commit] of [['create_track_at_pixel', undefined], ['find_nearby_tracks', true], ['find_nearby_tracks', false]]) {
    assert.equal(await refusal(tool, { reconstruction_label: 'other', camera_image: 7, pixel: [10, 10], commit }), UNPOSED, tool);
  }
  // Its neighbour is posed: the same call goes past the pose.
  assert.notEqual(
    await text(await call('find_nearby_tracks', { reconstruction_label: 'other', camera_image: 6, pixel: [10, 10], commit: false })),
    UNPOSED,
  );
  await idle();
});

test('.sift-feature observations refuse only a job that commits', async () => {
  assert.equal(await refusal('create_track_at_pixel', { reconstruction_label: 'demo', camera_image: 0, pixel: [5, 5] }), SIFT_FEATURES);
  assert.equal(await refusal('find_nearby_tracks', { reconstruction_label: 'demo', camera_image: 0, pixel: [5, 5] }), SIFT_FEATURES);
  assert.equal((await json('get_background_task')).running, false, 'no task started');
  const r = await call('find_nearby_tracks', { reconstruction_label: 'demo', camera_image: 0, pixel: [5, 5], commit: false });
  assert.notEqual(text(r), SIFT_FEATURES);
  await idle();
});

test('found existing points land as one version; found again, the bench holds them already', async () => {
  const args = { reconstruction_label: 'keys', camera_image: 0, pixel: [300, 200], commit: false };
  const before = await history('keys');
  const first = await settled('find_nearby_tracks', args);
  assert.equal(first.failed, false, first.text);
  const after = await history('keys');
  assert.equal(after.versions.length, before.versions.length + 1, 'one version for the whole find');
  if (!first.late) {
    const r = first.reply;
    assert.deepEqual(Object.keys(r), KEYS_TOP);
    assert.equal(r.changed, true);
    assert.equal(r.group_label, 'shot_0@300,200');
    assert.equal(r.label, `Found ${r.tracks.length} nearby tracks at shot_0@300,200`);
    assert.ok(r.tracks.length >= 2);
    for (const t of r.tracks) {
      assert.equal(t.existing, true);
      assert.equal(t.committed, false);
      assert.equal(t.item, t.label);
      assert.equal(t.source, 'points');
      assert.ok(!('error' in t));
      assert.match(t.label, new RegExp(`^shot_0@300,200 1[a-z] pt ${t.point.index}$`));
    }
    assert.match(
      r.report,
      new RegExp(`^Found ${r.tracks.length} nearby tracks in 1 layer at \\(300\\.0, 200\\.0\\) in images/shot_0\\.png.*: ` +
        `${r.tracks.length} existing points put on the bench; editing shot_0@300,200 1a pt \\d+ \\(v\\d+ → ${r.serial}\\)$`),
    );
  }
  const again = await settled('find_nearby_tracks', args);
  assert.equal(again.failed, false, again.text);
  assert.match(again.text, /; no effect, the bench holds them already/);
  assert.equal((await history('keys')).versions.length, after.versions.length, 'no version');
  if (!again.late) {
    assert.equal(again.reply.changed, false);
    assert.ok(again.reply.tracks.every((t) => t.existing && t.item === t.label));
  }
});

test('a cascade that every member refuses names each refusal and the index files it lacked', async () => {
  const before = await history('keys');
  // At the photograph's corner too few points lie near for a transfer, and the plane is seen by too few views.
  const r = await settled('create_track_at_pixel', { reconstruction_label: 'keys', camera_image: 0, pixel: [1, 1] });
  assert.equal(r.failed, true);
  const note =
    '. No SIFT index is open, so the constellation member had nothing to read. No cluster patches file is open, so ' +
    'the clusters member had nothing to read. Build Index Files (the Index Files row in the Scene tree) makes both.';
  assert.match(r.text, /^Cannot create a track at \(1\.0, 1\.0\) in images\/shot_0\.png: every member refused; the last, /);
  const [row, ...lines] = r.text.split('\n');
  assert.ok(row.endsWith(note), row);
  if (!r.late) {
    assert.equal(lines[0], "Each member's refusal, in the order tried:");
    assert.deepEqual(
      lines.slice(1).map((l) => l.split(' refused at ')[0]),
      ['- clusters', '- transfer', '- sweep', '- constellation'],
    );
  }
  assert.equal((await history('keys')).versions.length, before.versions.length, 'nothing pushed');
});

test('a created track takes two versions: one undo leaves it on the bench, a second takes it off', async () => {
  const args = { reconstruction_label: 'keys', camera_image: 0, pixel: [300, 200] };
  const before = await history('keys');
  const r = await settled('create_track_at_pixel', args);
  assert.equal(r.failed, false, r.text);
  const after = await history('keys');
  assert.equal(after.versions.length, before.versions.length + 2);
  const [put, committed] = after.versions.slice(-2);
  assert.match(put.label, /^Created shot_0@300,200 at \(300\.0, 200\.0\) in images\/shot_0\.png with the (clusters|transfer|sweep|constellation) member$/);
  assert.match(committed.label, /^Committed /);
  if (!r.late) {
    const reply = r.reply;
    assert.deepEqual(Object.keys(reply), [...Object.keys(reply)].sort());
    assert.equal(reply.changed, true);
    assert.equal(reply.item, 'shot_0@300,200');
    assert.equal(put.label, `Created shot_0@300,200 at (300.0, 200.0) in images/shot_0.png with the ${reply.member} member`);
    assert.equal(reply.serial, committed.serial);
    assert.equal(typeof reply.point.index, 'number');
    assert.equal(reply.point.replaced, null);
    assert.ok(reply.report.startsWith(put.label), reply.report);
  }
  // The same pixel again mints the same label, which the bench now holds.
  const again = await settled('create_track_at_pixel', args);
  assert.equal(again.failed, false, again.text);
  if (!again.late) assert.equal(again.reply.item, 'shot_0@300,200 (2)');
  await json('undo', { reconstruction_label: 'keys' });
  await json('undo', { reconstruction_label: 'keys' });
  await json('undo', { reconstruction_label: 'keys' });
  assert.equal((await history('keys')).cursor, put.serial);
  await json('focus_bench_item', { reconstruction_label: 'keys', item: 'shot_0@300,200' });
  await json('undo', { reconstruction_label: 'keys' });
  assert.equal(
    await refusal('focus_bench_item', { reconstruction_label: 'keys', item: 'shot_0@300,200' }),
    'Nothing on the bench is called shot_0@300,200.',
  );
});

// Image Detail drawn on image 0 of `label`: the middle of its body, on the photograph once it is shown.
async function imageDetailOn(label) {
  await json('show_panel', { panel_name: 'image_detail' });
  await json('select_camera_image', { reconstruction_label: label, camera_image: 0 });
  const until = Date.now() + 60000;
  for (;;) {
    const view = await json('get_image_detail_view');
    if (view.image_detail_view?.camera_image === 0 && view.image_detail_view?.reconstruction_label === label) break;
    assert.ok(Date.now() < until, `Image Detail never showed image 0 of ${label}: ${JSON.stringify(view)}`);
    await sleep(50);
  }
  const size = (await json('get_widgets', { panel_name: 'image_detail' })).target.size_px;
  return [Math.floor(size[0] / 2), Math.floor(size[1] / 2)];
}

test("Image Detail's pixel entries are enabled where they work, and a Ctrl+Shift click starts only the real job", async () => {
  // The menu on the photograph of a posed image with embedded patches: both pixel entries enabled.
  const mid = await imageDetailOn('keys');
  const opened = await json('click', { panel_name: 'image_detail', at_px: mid, mouse_button: 'right' });
  assert.equal(opened.menus.length, 1, JSON.stringify(opened.menus));
  for (const name of ['Create Track Here', 'Find Nearby Tracks']) {
    const entry = opened.menus[0].widgets.find((w) => w.name === name);
    assert.ok(entry, `${name} is in the menu`);
    assert.equal(entry.enabled, true, `${name} ${JSON.stringify(entry)}`);
  }
  // A click beside the photograph (the panel is wider than the fitted photograph) closes it.
  await json('click', { panel_name: 'image_detail', at_px: [2, mid[1]] });
  assert.deepEqual((await json('get_widgets', { panel_name: 'image_detail' })).menus, [], 'the menu closed');
  // The gesture starts the job, whose own row is the only one it leaves besides the click's.
  const since = (await json('get_action_log', { limit: 1 })).revision;
  await json('click', { panel_name: 'image_detail', at_px: mid, modifiers: ['control', 'shift'] });
  await idle();
  const rows = (await json('get_action_log', { since_revision: since })).entries.filter((e) => e.kind !== 'query' && e.kind !== 'input' && !/^click /.test(e.text));
  assert.deepEqual(rows.filter((e) => e.failed && !/^Cannot create a track at /.test(e.text)).map((e) => e.text), []);
  assert.ok(rows.some((e) => /^(Created shot_0@\d+,\d+ at |Cannot create a track at )/.test(e.text)), rows.map((e) => e.text).join('\n'));
});
