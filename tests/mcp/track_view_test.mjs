// The Track View panel in the viewer's real window, read back through its widget listing with the
// official MCP client. The fixture (the first argument) writes "keys", "other", "demo" and "big" into a
// fresh directory and opens them; "big" is large enough for a bundle adjustment that keeps it busy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { tools, launchInTemp, closeInTemp, sleep } from './viewer_client.mjs';

const fixturePath = process.argv[2];
let fixture, client, dir;
const { json, idle } = tools(() => client);

// The panel's widgets of one frame, by name.
async function panel() {
  const listing = await json('get_widgets', { panel_name: 'track_view' });
  return listing.widgets;
}
const names = (widgets) => widgets.map((w) => w.name);
const PUT = "Put the selected point's track on the bench and edit it";

before(async () => {
  ({ fixture, client, dir } = await launchInTemp(fixturePath, 'track-view-', ['200000'], 'orvane-track-view-test', 4));
  await json('show_panel', { panel_name: 'track_view' });
});

after(() => closeInTemp({ fixture, client, dir }));

test('an empty bench names the cluster entry; then the most recent item is offered', async () => {
  await json('select_reconstruction', { reconstruction_label: 'keys' });
  await json('clear_selection');
  const empty = await panel();
  const hint =
    'To work on a track from a pixel: right-click it in the Image Detail panel and choose "Start cluster on the ' +
    'bench here".';
  for (const name of ['Edit', 'No point selected', 'Go to Point...', hint]) {
    assert.ok(names(empty).includes(name), `${name} in ${JSON.stringify(names(empty))}`);
  }
  const edit = empty.find((w) => w.name === 'Edit');
  assert.equal(edit.role, 'check_box');
  assert.equal(edit.enabled, false, 'nothing to edit');

  // Items put on the bench are recent ones: the hint offers the last of them before counting the bench.
  let last;
  for (const point of [3, 4, 5]) last = (await json('create_bench_track', { reconstruction_label: 'keys', point })).item;
  await json('unfocus_bench_item');
  await json('clear_selection');
  const three = await panel();
  assert.ok(
    names(three).includes(
      `Tick Edit to edit ${last} again, click a recent item beside it, or double-click an item in the Scene tree's ` +
        'Bench groups.',
    ),
    JSON.stringify(names(three)),
  );
  const again = three.find((w) => w.name === 'Edit');
  assert.deepEqual([again.enabled, again.toggled], [true, false]);
});

test('a focused item is ticked, and a busy node disables Edit only for a point off the bench', async () => {
  const onBig = (await json('create_bench_track', { reconstruction_label: 'big', point: 12 })).item;
  let widgets = await panel();
  assert.equal(widgets.find((w) => w.name === 'Edit').toggled, true);
  assert.ok(!names(widgets).includes('No point selected'));
  await json('unfocus_bench_item');
  const running = await json('bundle_adjust', { reconstruction_label: 'big' });
  assert.equal(running.running, true, JSON.stringify(running));
  try {
    for (const [point, enabled] of [[12, true], [13, false]]) {
      await json('select_point', { point });
      widgets = await panel();
      const edit = widgets.find((w) => w.name === 'Edit');
      assert.equal(edit.enabled, enabled, `point ${point} (${onBig} is point 12)`);
      assert.equal(edit.toggled, false);
    }
  } finally {
    await json('cancel_background_task');
    await idle();
  }
});

const byName = (widgets, name) => widgets.find((w) => w.name === name);
const centre = (w) => [w.rect_px[0] + w.rect_px[2] / 2, w.rect_px[1] + w.rect_px[3] / 2];

test('the toolbar: Lock flips without a version, and Rename submits on Enter only', async () => {
  const item = (await json('create_bench_track', { reconstruction_label: 'keys', point: 20 })).item;
  const cursor = (await json('get_history', { reconstruction_label: 'keys' })).cursor;
  let widgets = await panel();
  assert.equal(byName(widgets, 'Lock').toggled, true);
  await json('click', { widget: byName(widgets, 'Lock').widget });
  widgets = await panel();
  assert.equal(byName(widgets, 'Lock').toggled, false);
  await json('click', { widget: byName(widgets, 'Lock').widget });
  assert.equal(byName(await panel(), 'Lock').toggled, true);
  assert.equal((await json('get_history', { reconstruction_label: 'keys' })).cursor, cursor, 'Lock makes no version');

  // Rename sits in the second row, after Lock.
  widgets = await panel();
  const rename = byName(widgets, 'Rename');
  assert.equal(rename.rect_px[1], byName(widgets, 'Lock').rect_px[1]);
  await json('click', { widget: rename.widget });
  widgets = await panel();
  const field = widgets.find((w) => w.role === 'text_input');
  assert.ok(field, JSON.stringify(names(widgets)));
  assert.ok(byName(widgets, 'Set') && byName(widgets, 'Cancel') && !byName(widgets, 'Rename'));
  await json('click', { widget: field.widget });
  await json('press_key', { key: 'End' });
  for (let i = 0; i < item.length; ++i) await json('press_key', { key: 'Backspace' });
  await json('type_text', { text: 'north corner', widget: field.widget });
  // A click elsewhere ends the typing but keeps the edit open.
  const away = byName(widgets, 'geometry search min relative ZNCC (%)');
  await json('click', { at_px: centre(away) });
  widgets = await panel();
  assert.ok(widgets.find((w) => w.role === 'text_input'), 'the edit stays open');
  const items = async () => (await json('get_bench', { reconstruction_label: 'keys' })).items.map((i) => i.item);
  assert.ok((await items()).includes(item), 'nothing renamed yet');
  await json('click', { widget: widgets.find((w) => w.role === 'text_input').widget });
  await json('press_key', { key: 'Enter' });
  const labels = await items();
  assert.ok(labels.includes('north corner'), JSON.stringify(labels));
  assert.ok(!labels.includes(item));
  widgets = await panel();
  assert.ok(byName(widgets, 'Rename') && !widgets.find((w) => w.role === 'text_input'));
  assert.ok(byName(widgets, 'north corner'), 'the header shows the new label');
});

test('a recent chip edits its item again, on its own reconstruction', async () => {
  const there = (await json('create_bench_track', { reconstruction_label: 'keys', point: 21 })).item;
  await json('create_bench_track', { reconstruction_label: 'other', point: 7 });
  const widgets = await panel();
  const edit = byName(widgets, 'Edit');
  // The chips stand on the Edit box's line; the newest item not focused comes first.
  const chips = widgets.filter((w) => w.role === 'list_item' && w.rect_px[1] === edit.rect_px[1] && w.rect_px[0] > edit.rect_px[0]);
  assert.ok(chips.length >= 1, JSON.stringify(names(widgets)));
  assert.ok(chips.length <= 8);
  assert.equal(chips[0].rect_px[0], edit.rect_px[0] + edit.rect_px[2] + 8);
  await json('click', { widget: chips[0].widget });
  const bench = await json('get_bench', { reconstruction_label: 'keys' });
  assert.equal(bench.focused_item, there);
  assert.equal(byName(await panel(), 'Edit').toggled, true);
  assert.ok(byName(await panel(), there), 'the header shows the chip item');
});

test('a sift_files node keeps Discard and Rename, and refuses the steps that edit the track', async () => {
  await json('create_bench_track', { reconstruction_label: 'demo', point: 4 });
  const widgets = await panel();
  for (const name of ['Fit', 'Fit Normal', 'Finite Diff Normal', 'Grid Plane Normal', 'Duplicate', 'Commit', 'Split off 0 rows']) {
    assert.equal(byName(widgets, name)?.enabled, false, name);
  }
  for (const name of ['Discard', 'Rename', 'Lock']) assert.equal(byName(widgets, name)?.enabled, true, name);
});

test('while the node is busy the first row and Rename are refused, and Lock is not', async () => {
  await json('create_bench_track', { reconstruction_label: 'big', point: 30 });
  const running = await json('bundle_adjust', { reconstruction_label: 'big' });
  assert.equal(running.running, true, JSON.stringify(running));
  try {
    const widgets = await panel();
    for (const name of ['Fit', 'Fit Normal', 'Duplicate', 'Commit', 'Discard', 'Rename', 'Split off 0 rows']) {
      assert.equal(byName(widgets, name)?.enabled, false, name);
    }
    assert.equal(byName(widgets, 'Lock').enabled, true);
  } finally {
    await json('cancel_background_task');
    await idle();
  }
});

// The image index of every row, top to bottom: the rows' "Img" cells are labels of digits alone.
// One listing's rows: the verdicts and the image numbers they are compared with must come from one frame.
function rowImagesOf(widgets) {
  return widgets
    .filter((w) => w.role === 'label' && /^\d+$/.test(w.name))
    .sort((a, b) => a.rect_px[1] - b.rect_px[1])
    .map((w) => Number(w.name));
}
async function rowImages() {
  return rowImagesOf(await panel());
}
const sortedUp = (xs) => [...xs].sort((a, b) => a - b);

test('a heading click sorts the rows, and unread rows keep the image order in either direction', async () => {
  // The panels under Track View make room for more of its rows.
  for (const panel_name of ['image_browser', 'action_log', 'edit_history']) await json('hide_panel', { panel_name });
  await json('create_bench_track', { reconstruction_label: 'keys', point: 7 });
  // "keys" has no photographs beside it: its reading fails, so no row has a reading to sort by.
  const until = Date.now() + 120000;
  while ((await json('get_bench_track', { reconstruction_label: 'keys' })).evaluation.state === 'evaluating') {
    assert.ok(Date.now() < until, 'the reading never ended');
    await sleep(50);
  }
  // The listing holds the rows in view: a run of the track's images from one end of the order.
  const all = sortedUp((await json('get_bench_track', { reconstruction_label: 'keys' })).observations.map((o) => o.camera_image));
  const expectRun = async (increasing, why) => {
    const shown = await rowImages();
    assert.ok(shown.length > 1, JSON.stringify(shown));
    const whole = increasing ? all : [...all].reverse();
    assert.deepEqual(shown, whole.slice(0, shown.length), why);
  };
  await expectRun(true, 'by image at first');
  const heading = async (name) => {
    const w = (await panel()).find((x) => x.name === name);
    assert.ok(w, `${name} is listed`);
    assert.equal(w.role, 'button');
    return w;
  };
  for (const name of ['Sort by ZNCC', 'Sort by missed thresholds']) await heading(name);
  // The heading pin says what a click would do to the track's pins.
  const pinned = (await json('get_bench_track', { reconstruction_label: 'keys' })).observations.some((o) => o.pinned);
  await heading(pinned ? 'Unpin all' : 'Pin all');

  await json('click', { widget: (await heading('Sort by image')).widget });
  await expectRun(false, 'a click on the current column reverses it');
  await json('click', { widget: (await heading('Sort by image')).widget });
  await expectRun(true, 'and a second one back');
  // Keep sorts the rows that fail most bars first, but a row nothing has measured has no key: the order stays
  // by image.
  await json('click', { widget: (await heading('Sort by missed thresholds')).widget });
  await expectRun(true, 'unread rows by image');
  await json('click', { widget: (await heading('Sort by image')).widget });
  await expectRun(true, 'a first click on Img sorts increasing');
});

test('the keep switch pins the other verdict, and its menu unpins it again', async () => {
  const track = async () => json('get_bench_track', { reconstruction_label: 'keys' });
  const before = await track();
  const first = (await panel())
    .filter((w) => w.name === 'Keep')
    .sort((a, b) => a.rect_px[1] - b.rect_px[1])[0];
  assert.ok(first, 'a keep switch is listed');
  assert.equal(first.role, 'check_box');
  const top = (await rowImages())[0];
  const row = before.observations.findIndex((o) => o.camera_image === top);
  const was = before.observations[row];
  assert.equal(first.toggled, was.verdict === 'in');

  await json('click', { widget: first.widget });
  const after = (await track()).observations[row];
  assert.deepEqual([after.verdict, after.pinned], [was.verdict === 'in' ? 'out' : 'in', true]);
  const keep = (await panel()).find((w) => w.widget === first.widget);
  assert.equal(keep.toggled, after.verdict === 'in');

  const opened = await json('click', { widget: first.widget, mouse_button: 'right' });
  const entries = opened.menus.flatMap((m) => m.widgets);
  assert.deepEqual(entries.map((w) => w.name), ['Unpin, let the thresholds decide']);
  assert.equal(entries[0].enabled, true);
  await json('click', { widget: entries[0].widget });
  assert.equal((await track()).observations[row].pinned, false);
});

test("a row's menu offers unpinning, the index build while no SIFT index is open, and the geometry search", async () => {
  const cell = (await panel()).find((w) => w.role === 'label' && /^\d+$/.test(w.name));
  const opened = await json('click', { widget: cell.widget, mouse_button: 'right' });
  const entries = opened.menus.flatMap((m) => m.widgets).filter((w) => w.role === 'menu_item');
  const names = entries.map((w) => w.name);
  assert.equal(names[0], 'Unpin, let the thresholds decide');
  assert.equal(entries[0].enabled, false, 'nothing is pinned');
  assert.ok(['Build Index Files', 'Rebuild Index Files'].includes(names[1]), JSON.stringify(names));
  assert.equal(names[2], 'Find matches by geometry');
  await json('press_key', { key: 'Escape' });
});

test('a point off the bench is viewed read-only: verdicts instead of switches, and no From column', async () => {
  await json('unfocus_bench_item');
  await json('select_reconstruction', { reconstruction_label: 'keys' });
  await json('select_point', { point: 30 });
  const widgets = await panel();
  const list = names(widgets);
  for (const gone of ['Keep', 'Pin', 'Pin all', 'Unpin all', 'From']) assert.ok(!list.includes(gone), `${gone} in ${JSON.stringify(list)}`);
  assert.ok(list.includes('Sort by missed thresholds'));
  const images = rowImagesOf(widgets);
  assert.ok(images.length > 1, JSON.stringify(images));
  // Nothing has read the point's photographs (keys has none): every verdict is "-".
  const verdicts = widgets.filter((w) => w.role === 'label' && w.name === '-');
  assert.equal(verdicts.length, images.length);
});

test('with no reconstruction open the panel says so and nothing else', async () => {
  for (const label of ['keys', 'other', 'demo', 'big']) await json('close_reconstruction', { reconstruction_label: label });
  // Beside the dock's own tabs and buttons, the panel draws the one label.
  const widgets = await panel();
  assert.deepEqual(names(widgets.filter((w) => w.role === 'label')), ['No reconstruction loaded']);
  assert.ok(!names(widgets).includes('Edit'));
});
