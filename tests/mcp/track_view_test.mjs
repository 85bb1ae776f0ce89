// The Track View panel in the viewer's real window, read back through its widget listing with the
// official MCP client. The fixture (the first argument) writes "keys", "other", "demo" and "big" into a
// fresh directory and opens them; "big" is large enough for a bundle adjustment that keeps it busy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { tools, launchInTemp, closeInTemp } from './viewer_client.mjs';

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

test('with no reconstruction open the panel says so and nothing else', async () => {
  for (const label of ['keys', 'other', 'demo', 'big']) await json('close_reconstruction', { reconstruction_label: label });
  // Beside the dock's own tabs and buttons, the panel draws the one label.
  const widgets = await panel();
  assert.deepEqual(names(widgets.filter((w) => w.role === 'label')), ['No reconstruction loaded']);
  assert.ok(!names(widgets).includes('Edit'));
});
