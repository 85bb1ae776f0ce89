// Drives the viewer's real window (the fixture program given as the first argument, which starts its
// own X display) through its MCP endpoint with the official MCP client.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, text, tools } from './viewer_client.mjs';

const fixturePath = process.argv[2];
// A panel's content is clipped inside its window padding.
const PADDING = 8;
let fixture, client;
const { call, json, refusal } = tools(() => client);

// The caption of a screenshot that was answered.
async function caption(args = {}) {
  const r = await call('screenshot', args);
  assert.ok(!r.isError, `screenshot: ${text(r)}`);
  return r.content.find((c) => c.type === 'text').text;
}
async function revision() {
  return (await json('get_action_log', { limit: 1 })).revision;
}
async function rowsSince(since) {
  return (await json('get_action_log', { since_revision: since })).entries.filter(
    (e) => !e.text.startsWith('get_action_log since'),
  );
}
function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

before(async () => {
  ({ fixture, client } = await launch(fixturePath, [], 'orvane-window-test'));
});

after(async () => {
  await client?.close();
  fixture?.kill();
});

test('scene names are resolved on the window thread, each refusal one sentence', async () => {
  const images = await json('list_camera_images');
  assert.equal(images.reconstruction_label, 'demo');
  const rows = [
    ['list_camera_images', { reconstruction_label: 'nope' }, /^No loaded reconstruction is labelled "nope" — loaded: "demo"\.$/],
    ['list_camera_images', { reconstruction_label: 'Demo' }, /^No loaded reconstruction is labelled "Demo" — loaded: "demo"\.$/],
    ['get_history', { reconstruction_label: 'demo ' }, /^No loaded reconstruction is labelled "demo " — loaded: "demo"\.$/],
    ['get_camera_image', { camera_image: 100000 }, /^demo has \d+ camera images — index 100000 is out of range\.$/],
    [
      'get_camera_image',
      { camera_image: 'IMG_0042.jpg' },
      /^demo has no camera image named "IMG_0042\.jpg" — names are \.zuvo relative paths, as in "images\/IMG_0042\.jpg"; list_camera_images reports them\.$/,
    ],
    ['get_camera_intrinsics', { camera_intrinsics_index: 999 }, /^demo has \d+ camera intrinsics records — index 999 is out of range\.$/],
    ['get_point', { point: 999999999 }, /^demo has no point 999999999 — that index names no live point\.$/],
  ];
  for (const [tool, args, want] of rows) {
    assert.match(await refusal(tool, args), want, tool);
  }
});

test('reads leave their query texts, and each refusal one failed row', async () => {
  const since = await revision();
  await json('get_scene');
  await json('list_camera_images', { offset: 1, limit: 2 });
  await json('get_camera_image', { camera_image: 0 });
  await json('get_camera_intrinsics', { reconstruction_label: 'demo', camera_intrinsics_index: 0 });
  await json('get_history', { reconstruction_label: 'demo' });
  await json('get_window_layout');
  await json('get_timing_detail');
  await refusal('get_point', { point: 999999999 });
  await refusal('undo', { reconstruction_label: 'nope' });
  const rows = await rowsSince(since);
  assert.deepEqual(
    rows.map((r) => [r.actor, r.failed, r.text]),
    [
      ['mcp', false, 'get_scene'],
      ['mcp', false, 'list_camera_images demo 1..3'],
      ['mcp', false, 'get_camera_image demo #0'],
      ['mcp', false, 'get_camera_intrinsics demo #0'],
      ['mcp', false, 'get_history demo'],
      ['mcp', false, 'get_window_layout'],
      ['mcp', false, 'get_timing_detail'],
      ['mcp', true, rows[7].text],
      ['mcp', true, 'undo failed: No loaded reconstruction is labelled "nope" — loaded: "demo".'],
    ],
  );
  assert.match(rows[7].text, /^get_point failed: demo has no point 999999999 — that index names no live point\.$/);
  assert.equal(rows[7].kind, 'query');
});

test('polls within a second coalesce; screenshots each leave a row with their size', async () => {
  const layout = await json('get_window_layout');
  const [w, h] = layout.window.inner_size;
  const since = await revision();
  await json('get_background_task');
  await json('get_background_task');
  const first = await caption();
  await caption({ max_dimension: 100 });
  const rows = await rowsSince(since);
  const s = 100 / Math.max(w, h);
  const small = `${Math.max(1, Math.round(w * s))}×${Math.max(1, Math.round(h * s))}`;
  assert.deepEqual(
    rows.map((r) => r.text),
    ['get_background_task', `screenshot window ${w}×${h}`, `screenshot window ${small}`],
  );
  assert.match(
    first,
    new RegExp(`The window, ${w}×${h}\\. In the 3D viewport: 1 drawn \\(demo\\), \\d+ points, \\d+ camera images\\.$`),
  );
});

test('the layout document goes back unchanged, and a stock reset is logged', async () => {
  await json('hide_panel', { panel_name: 'edit_history' });
  const first = await json('get_window_layout');
  assert.deepEqual(first.panels.edit_history, { active: false, open: false });
  assert.equal(Object.keys(first.panels)[0], 'action_log');
  assert.equal(first.window.state, 'normal');
  let since = await revision();
  const again = await json('set_window_layout', first.window_layout);
  assert.deepEqual(again.panels, first.panels);
  assert.deepEqual(again.window_layout.layout, first.window_layout.layout);
  assert.ok((await rowsSince(since)).some((r) => r.text === 'Set layout'));

  since = await revision();
  const stock = await json('set_window_layout', { layout: 'default' });
  assert.deepEqual(stock.panels.edit_history.open, true);
  assert.ok((await rowsSince(since)).some((r) => r.text === 'Reset layout'));

  assert.match(
    await refusal('set_window_layout', { layout: { main: { tabs: ['scene'], active: 'viewer_3d' } } }),
    /^layout/,
  );
});

test('a minimized window refuses pictures, listings and input, and nothing else', async () => {
  await json('set_window_layout', { window: { state: 'minimized' } });
  for (let i = 0; i < 50 && (await json('get_window_layout')).window.state !== 'minimized'; ++i) await sleep(100);
  assert.equal((await json('get_window_layout')).window.state, 'minimized');
  const tail = ' Send set_window_layout { "window": { "state": "normal" } } first.';
  assert.equal(await refusal('screenshot'), 'The window is minimized, so nothing is being rendered to photograph.' + tail);
  assert.equal(await refusal('get_widgets'), 'The window is minimized, so nothing is being laid out to list.' + tail);
  assert.equal(
    await refusal('type_text', { text: 'x' }),
    'The window is minimized, so nothing is laid out to point at or type into.' + tail,
  );
  await json('get_scene');
  await json('set_window_layout', { window: { state: 'normal' } });
  for (let i = 0; i < 50 && (await json('get_window_layout')).window.state !== 'normal'; ++i) await sleep(100);
  assert.equal((await json('get_window_layout')).window.state, 'normal');
});

test('panels behind a tab or closed are refused, and captions name what is photographed', async () => {
  const arranged = await json('set_window_layout', {
    layout: { main: { tabs: ['track_view', 'image_detail'], active: 'track_view' }, windows: [] },
  });
  assert.deepEqual(arranged.panels.image_detail, { active: false, open: true });
  assert.deepEqual(arranged.panels.scene, { active: false, open: false });
  await json('get_scene'); // one more frame lays the panels out
  const send = (wire) => ` Send show_panel { "panel_name": "${wire}" } first.`;
  assert.equal(
    await refusal('screenshot', { panel_name: 'image_detail' }),
    'The Image Detail panel is behind Track View in its node, so a picture of it would be a picture of Track View.' +
      send('image_detail'),
  );
  assert.equal(
    await refusal('get_widgets', { panel_name: 'image_detail' }),
    'The Image Detail panel is behind Track View in its node, so a listing of it would be a listing of Track View.' +
      send('image_detail'),
  );
  assert.equal(
    await refusal('hover', { panel_name: 'scene', at_px: [1, 1] }),
    'The Scene panel is closed, so there is nothing of it to point at.' + send('scene'),
  );
  assert.match(
    await caption({ panel_name: 'track_view' }),
    /px\. The Track View panel, [1-9]\d*×[1-9]\d*\.$/,
  );
  assert.match(
    await caption({ panel_name: 'track_view', crop_px: [0, 0, 5, 5] }),
    /^5×5 px\. The Track View panel, \d+×\d+, cropped to \[0, 0, 5, 5\]\.$/,
  );
  const shown = await json('show_panel', { panel_name: 'image_detail' });
  assert.deepEqual(shown.panels.image_detail, { active: true, open: true });
  assert.deepEqual(shown.panels.track_view, { active: false, open: true });
  await json('set_window_layout', { layout: 'default' });
  await json('get_scene');
  assert.match(
    await caption({ panel_name: 'viewer_3d', hud: false }),
    /px\. The 3D Viewer panel without its HUD, \d+×\d+\. In the 3D viewport: 1 drawn \(demo\), \d+ points, \d+ camera images\.$/,
  );
});

test('a background operation refused by the model answers at once with its sentence', async () => {
  const refused =
    "Retriangulate all points of demo refused: This reconstruction's observations are .sift feature indexes with no inline keypoints, and retriangulation needs a pixel per observation.";
  const before = await revision();
  assert.equal(await refusal('retriangulate_all_points', { reconstruction_label: 'demo' }), refused);
  // The model wrote its own failed row; the dispatcher adds none.
  assert.deepEqual((await rowsSince(before)).map((r) => [r.failed, r.text]), [[true, refused]]);
  const since = await revision();
  await refusal('retriangulate_all_points', { reconstruction_label: 'nope' });
  const rows = await rowsSince(since);
  assert.deepEqual(
    rows.map((r) => r.text),
    ['retriangulate_all_points failed: No loaded reconstruction is labelled "nope" — loaded: "demo".'],
  );
});

test('the action log is polled by revision, capped by limit and filtered by actor', async () => {
  const start = await revision();
  await json('get_scene');
  await json('get_window_layout');
  const polled = await json('get_action_log', { since_revision: start, actors: ['mcp'] });
  assert.ok(polled.entries.length >= 2);
  assert.ok(polled.entries.every((e) => e.actor === 'mcp' && e.revision > start));
  assert.ok(polled.oldest_revision <= start);
  const one = await json('get_action_log', { since_revision: start, limit: 1, actors: ['mcp'] });
  assert.equal(one.entries.length, 1);
  assert.equal(one.truncated, true);
  assert.equal(one.entries[0].revision, polled.entries[0].revision);
  assert.ok(polled.entries.some((e) => e.kind === 'query' && e.tool === 'get_scene'));
  const none = await json('get_action_log', { since_revision: 0, limit: 0 });
  assert.deepEqual(none.entries, []);
  assert.equal(none.truncated, true);
  const after = await json('get_action_log', { since_revision: none.revision + 1000 });
  assert.deepEqual(after.entries, []);
  assert.equal(after.truncated, false);
  const detailed = await json('get_action_log', { since_revision: start, limit: 1, detail: true });
  assert.ok(Array.isArray(detailed.entries[0].detail));
  assert.match(detailed.entries[0].at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$/);
});

test('intrinsics name their images and refuse an index beyond the table', async () => {
  const lens = await json('get_camera_intrinsics', { reconstruction_label: 'demo', camera_intrinsics_index: 0 });
  assert.equal(lens.reconstruction_label, 'demo');
  assert.equal(lens.camera_intrinsics_index, 0);
  assert.ok(lens.camera_image_indices.length > 0);
  assert.equal(typeof lens.camera_model, 'string');
  assert.ok(Object.keys(lens.parameters).length > 0);
  assert.match(
    await refusal('get_camera_intrinsics', { reconstruction_label: 'demo', camera_intrinsics_index: 1000000 }),
    /^demo has \d+ camera intrinsics records — index 1000000 is out of range\.$/,
  );
});

test('the background task reports its slot', async () => {
  const task = await json('get_background_task');
  assert.equal(task.running, false);
  if (!task.finished) assert.deepEqual(task, { finished: false, running: false });
  else assert.ok(Array.isArray(task.phases) && task.phases.length <= 129);
});

test('a camera image carries its pose, lens and an ordered error summary', async () => {
  const image = await json('get_camera_image', { reconstruction_label: 'demo', camera_image: 0 });
  assert.equal(image.reconstruction_label, 'demo');
  assert.equal(image.index, 0);
  assert.equal(image.center.length, 3);
  assert.equal(image.quaternion_wxyz.length, 4);
  assert.deepEqual(Object.keys(image.camera_intrinsics).sort(), ['camera_model', 'height', 'width']);
  if (image.reproj_error !== null) {
    assert.ok(image.reproj_error.median <= image.reproj_error.p95);
  }
  const byName = await json('get_camera_image', { reconstruction_label: 'demo', camera_image: image.name });
  assert.deepEqual(byName, image);
});

test('camera-image pages echo their offset and never wrap', async () => {
  const all = await json('list_camera_images', { reconstruction_label: 'demo', limit: 1000 });
  assert.ok(all.camera_images.length <= 500);
  assert.equal(all.offset, 0);
  const huge = Number.MAX_SAFE_INTEGER;
  const far = await json('list_camera_images', { reconstruction_label: 'demo', offset: huge, limit: 10 });
  assert.deepEqual(far.camera_images, []);
  assert.equal(far.offset, huge);
  assert.equal(far.total, all.total);
  const second = await json('list_camera_images', { reconstruction_label: 'demo', offset: 1, limit: 1 });
  assert.deepEqual(second.camera_images, all.camera_images.slice(1, 2));
});

test("at their stock widths Camera Intrinsics keeps Copy and Refit spline… inside and shortens its labels, and no Scene tree label runs off", async () => {
  await json('set_window_layout', { layout: 'default' });
  await json('select_camera_image', { camera_image: 0 });
  await json('show_panel', { panel_name: 'camera_intrinsics' });
  const listed = await json('get_widgets', { panel_name: 'camera_intrinsics' });
  const [w] = listed.target.size_px;
  const named = (name) => listed.widgets.find((x) => x.name === name);
  const copy = named('Copy'), refit = named('Refit spline…');
  for (const [name, b] of [['Copy', copy], ['Refit spline…', refit]]) {
    assert.ok(b, `${name} is drawn: ${listed.widgets.map((x) => x.name).join(', ')}`);
    assert.ok(b.rect_px[0] >= 0 && b.rect_px[0] + b.rect_px[2] <= w, `${name} ${b.rect_px} lies inside the ${w}-px panel`);
  }
  // Right to left: Copy at the edge, the refit button before it, every label before both.
  assert.ok(refit.rect_px[0] + refit.rect_px[2] <= copy.rect_px[0], `${refit.rect_px} ends before ${copy.rect_px}`);
  // Inside the panel's padding and its scroll bar.
  assert.ok(w - (copy.rect_px[0] + copy.rect_px[2]) < 40, `Copy ${copy.rect_px} sits at the right edge of ${w} px`);
  const row = listed.widgets.filter((x) => x.role === 'label' && Math.abs(x.rect_px[1] - refit.rect_px[1]) < refit.rect_px[3]);
  assert.ok(row.length > 0 && row[0].name.startsWith('demo'), row.map((x) => x.name).join(' | '));
  for (const label of row) assert.ok(label.rect_px[0] + label.rect_px[2] <= refit.rect_px[0], `${label.name} ends before the buttons`);
  assert.ok(row.some((x) => x.name.includes('…')), `the labels overflow ${w} px and one is shortened: ${row.map((x) => x.name).join(' | ')}`);
  // The Scene tree at its stock width: no label runs past the panel's edge.
  const tree = await json('get_widgets', { panel_name: 'scene' });
  const [sw] = tree.target.size_px;
  const over = tree.widgets.filter((x) => x.role === 'label' && x.rect_px[0] + x.rect_px[2] > sw - PADDING + 0.5);
  assert.deepEqual(over.map((x) => `${x.name} ${x.rect_px}`), [], `labels past the ${sw}-px Scene panel`);
});
