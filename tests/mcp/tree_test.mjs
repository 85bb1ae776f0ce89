// The Scene tree and the Edit History panel in the viewer's real window (the fixture program given as the
// first argument starts its own X display and loads the demo reconstruction), read with get_widgets and
// pressed with the input tools through the official MCP client.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, tools } from './viewer_client.mjs';

const fixturePath = process.argv[2];
let fixture, client;
const { json } = tools(() => client);

async function revision() {
  return (await json('get_action_log', { limit: 1 })).revision;
}
// The rows written since `since`, without the polls' own query rows.
async function rowsSince(since) {
  return (await json('get_action_log', { since_revision: since })).entries
    .filter((e) => !/^(get_|click |hover )/.test(e.text))
    .map((e) => e.text);
}
async function listed(panel) {
  return (await json('get_widgets', { panel_name: panel })).widgets.filter((w) => w.role !== 'tab' && w.name !== 'Close all');
}
// The endpoint's call count moves on with every call, so its row is left out of the comparisons.
async function sceneTree() {
  return (await listed('scene')).filter((w) => !/^\u00b7 \d+ calls?$/.test(w.name));
}
// The toggle listed just before the label `name` in the tree.
function toggleBefore(widgets, name) {
  const at = widgets.findIndex((w) => w.name === name);
  assert.ok(at > 0, `${name} is listed`);
  for (let i = at - 1; i >= 0; --i) if (widgets[i].role === 'check_box') return widgets[i];
  assert.fail(`no toggle before ${name}`);
}
async function clickRow(widget) {
  const reply = await json('click', { widget: widget.widget });
  assert.equal(reply.hit?.widget, widget.widget, `the click landed on ${widget.name}`);
  return reply;
}

before(async () => {
  ({ fixture, client } = await launch(fixturePath, [], 'orvane-tree-test'));
  await json('show_panel', { panel_name: 'scene' });
});

after(async () => {
  await client?.close();
  fixture?.kill();
});

test('every row of the tree has an id of its own, the same in every frame', async () => {
  const first = await sceneTree();
  const ids = first.map((w) => w.widget);
  assert.ok(ids.length >= 10, `${ids.length} widgets listed`);
  assert.equal(new Set(ids).size, ids.length, 'no two widgets share an id');
  assert.ok(ids.every((id) => /^[0-9a-f]{16}$/.test(id) && id !== '0000000000000000'));
  // Another frame (a screenshot forces one) lists the same widgets under the same ids.
  await client.callTool({ name: 'screenshot', arguments: { max_dimension: 64 } });
  const second = await sceneTree();
  assert.deepEqual(second.map((w) => [w.widget, w.name, w.rect_px]), first.map((w) => [w.widget, w.name, w.rect_px]));
  // Opening a group adds rows and keeps every id that was there.
  const images = toggleBefore(first, 'Camera Images (8)');
  const arrow = first[first.findIndex((w) => w.widget === images.widget) - 1];
  assert.equal(arrow.name, 'expand');
  await clickRow(arrow);
  const opened = await sceneTree();
  const openedIds = new Set(opened.map((w) => w.widget));
  assert.equal(openedIds.size, opened.length);
  assert.ok(opened.length > first.length, 'the camera images group lists its images');
  for (const w of first) if (w.widget !== arrow.widget) assert.ok(openedIds.has(w.widget), `${w.name} keeps its id`);
  assert.equal(opened.find((w) => w.widget === arrow.widget).name, 'collapse');
  await clickRow(opened.find((w) => w.widget === arrow.widget));
});

test('the toggles write their rows and their state', async () => {
  const tree = await sceneTree();
  const eye = tree.find((w) => w.name === '\u{1F441}');
  const mouse = tree.find((w) => w.name === '\u{1F5B1}');
  const solo = tree.find((w) => w.name === 'S');
  const images = toggleBefore(tree, 'Camera Images (8)');
  assert.deepEqual([eye.toggled, mouse.toggled, solo.toggled, images.toggled], [true, true, false, true]);
  const since = await revision();
  for (const w of [eye, mouse, images, solo]) await clickRow(w);
  const after = await sceneTree();
  const state = (w) => after.find((x) => x.widget === w.widget).toggled;
  assert.deepEqual([state(eye), state(mouse), state(images), state(solo)], [false, false, false, true]);
  const demo = (await json('get_scene')).scene.find((r) => r.label === 'demo');
  assert.equal(demo.display.visible, false);
  assert.equal(demo.display.interactive, false);
  assert.equal(demo.display.show_camera_images, false);
  for (const w of [eye, mouse, images, solo]) await clickRow(w);
  assert.deepEqual(await rowsSince(since), [
    'demo hidden',
    'demo made non-interactive',
    'Camera images of demo hidden',
    'Soloed demo',
    'demo shown',
    'demo made interactive',
    'Camera images of demo shown',
    'Ended the solo',
  ]);
  const back = await sceneTree();
  assert.deepEqual(back.map((w) => [w.widget, w.toggled]), tree.map((w) => [w.widget, w.toggled]));
});

test('Edit History marks the cursor and the saved version, and a click jumps', async () => {
  await json('delete_point', { reconstruction_label: 'demo', point: 3 });
  await json('show_panel', { panel_name: 'edit_history' });
  const rows = async () => {
    const cells = (await listed('edit_history')).filter((w) => w.role === 'list_item');
    assert.equal(cells.length % 4, 0);
    const out = [];
    for (let i = 0; i < cells.length; i += 4) out.push(cells.slice(i, i + 4));
    return out;
  };
  const before = await rows();
  assert.deepEqual(before.map((r) => [r[0].name, r[1].name, r[2].name, r[0].enabled]), [
    ['\u25cf', 'v0', 'Opened demo', true],
    ['\u25b6', 'v1', 'Deleted point 3 in demo', false],
  ]);
  assert.match(before[1][3].name, /^\d+ B$|^\d+(\.\d+)? KiB$/);
  const since = await revision();
  await clickRow(before[0][2]);
  const history = await json('get_history', { reconstruction_label: 'demo' });
  assert.equal(history.cursor, 'v0');
  assert.equal(history.can_redo, true);
  const afterJump = await rows();
  assert.deepEqual(afterJump.map((r) => [r[0].name ?? '', r[1].name, r[0].enabled]), [
    ['\u25b6\u25cf', 'v0', false],
    ['', 'v1', true],
  ]);
  const jumped = await rowsSince(since);
  assert.equal(jumped.length, 1);
  assert.match(jumped[0], /v0/);
  // And forward again from the other row.
  await clickRow(afterJump[1][1]);
  assert.equal((await json('get_history', { reconstruction_label: 'demo' })).cursor, 'v1');
});

test('select_camera_intrinsics selects the lens the Camera Intrinsics panel then shows, and names a missing one', async () => {
  await json('clear_selection');
  const since = await revision();
  const { selection } = await json('select_camera_intrinsics', { camera_intrinsics_index: 0 });
  assert.deepEqual(selection.camera_intrinsics, { camera_intrinsics_index: 0, reconstruction_label: 'demo' });
  assert.equal(selection.camera_image, null);
  assert.equal((await json('get_scene')).selection.camera_intrinsics.camera_intrinsics_index, 0);
  assert.ok((await rowsSince(since)).length >= 1, 'the selection is logged');
  await json('show_panel', { panel_name: 'camera_intrinsics' });
  const names = (await listed('camera_intrinsics')).map((w) => w.name);
  assert.ok(names.some((n) => n.startsWith('demo \u00b7 Camera #0')), names.slice(0, 6).join(' | '));
  const { refusal } = tools(() => client);
  assert.equal(await refusal('select_camera_intrinsics', { camera_intrinsics_index: 5 }),
    'demo has 1 camera intrinsics records \u2014 index 5 is out of range.');
  assert.equal((await json('get_scene')).selection.camera_intrinsics.camera_intrinsics_index, 0, 'a refusal keeps the selection');
  await json('show_panel', { panel_name: 'scene' });
});

test('a crop lists only the widgets that overlap it, those scrolled out of view included', async () => {
  await json('set_window_layout', { window: { inner_size: [800, 600] }, layout: 'default' });
  await json('show_panel', { panel_name: 'scene' });
  // Every group open, so that the tree runs on below the panel's view.
  for (let k = 0; k < 4; ++k) {
    const arrow = (await sceneTree()).find((w) => w.name === 'expand');
    if (!arrow) break;
    await clickRow(arrow);
  }
  assert.ok(!(await sceneTree()).some((w) => w.name === 'expand'), 'every group is open');
  const crop = [60, 100, 2, 2];
  const overlaps = ([x, y, w, h]) => x < crop[0] + crop[2] && x + w > crop[0] && y < crop[1] + crop[3] && y + h > crop[1];
  const cropped = await json('get_widgets', { crop_px: crop });
  for (const w of cropped.widgets) assert.ok(overlaps(w.rect_px), `${w.name} at ${w.rect_px} lies outside the crop`);
  const whole = await json('get_widgets');
  assert.deepEqual(
    cropped.widgets.map((w) => w.widget),
    whole.widgets.filter((w) => overlaps(w.rect_px)).map((w) => w.widget),
  );
  assert.ok(cropped.widgets.length > 0, 'something is drawn under the crop');
  for (let k = 0; k < 4; ++k) {
    const arrow = (await sceneTree()).find((w) => w.name === 'collapse');
    if (!arrow) break;
    await clickRow(arrow);
  }
  await json('set_window_layout', { window: { inner_size: [1280, 720] }, layout: 'default' });
});
