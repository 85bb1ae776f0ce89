// The focused bench track's figure in the 3D viewer of the real window, driven with the official MCP
// client through the synthetic input tools. Those press and release a button in one place, so they
// cannot drag a handle; what they can do is click on the figure and open its context menu. The fixture
// (the first argument) writes "keys" (eight cameras over 150 points with small patch frames facing the
// cameras, keypoints inline, so its bench can be edited), "other", "demo" and "big" and opens them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { tools, launchInTemp, closeInTemp, sleep } from './viewer_client.mjs';

const fixturePath = process.argv[2];
let fixture, client, dir;
const { json } = tools(() => client);

async function revision() {
  return (await json('get_action_log', { limit: 1 })).revision;
}
// The rows written since `since`, without the reads of the test itself.
async function rowsSince(since) {
  return (await json('get_action_log', { since_revision: since })).entries
    .filter((e) => e.kind !== 'query')
    .map((e) => e.text);
}
async function cursor() {
  return (await json('get_history', { reconstruction_label: 'keys' })).cursor;
}
async function selectedPoint() {
  return (await json('get_scene')).selection.point;
}

const PATCH_ENTRIES = ['Set to Origin', 'Align Normal to Z', 'Translate to Origin', 'Translate to XY Plane'];

let item, centre, mid;

before(async () => {
  ({ fixture, client, dir } = await launchInTemp(fixturePath, 'bench-viewport-', ['2000'], 'orvane-bench-viewport-test', 4));
  await json('select_reconstruction', { reconstruction_label: 'keys' });
  item = (await json('create_bench_track', { reconstruction_label: 'keys', point: 12 })).item;
  const placement = (await json('get_bench_track', { reconstruction_label: 'keys' })).stage_data.placement;
  centre = placement.center;
  // The eye ten half extents from the patch, 17° off its normal so that the arrow's tip stands clear of
  // the centre, looking at the centre: the figure's centre is drawn in the middle of the panel.
  const off = [0.3, 0.2, 1];
  const length = Math.hypot(...off);
  const reach = 10 * placement.half_extent[0];
  await json('set_view', { position: centre.map((c, k) => c + (reach * off[k]) / length), target: centre });
  const size = (await json('get_widgets', { panel_name: 'viewer_3d' })).target.size_px;
  mid = [Math.floor(size[0] / 2), Math.floor(size[1] / 2)];
});

after(() => closeInTemp({ fixture, client, dir }));

test('a click on the figure centre is not a drag: nothing is recorded or picked; without the figure it picks', async () => {
  await json('clear_selection');
  const since = await revision();
  const before = await cursor();
  const clicked = await json('click', { panel_name: 'viewer_3d', at_px: mid });
  assert.deepEqual(clicked.at_px, mid);
  // A few more frames for a pick, had the click left one.
  await json('hover', { panel_name: 'viewer_3d', at_px: mid });
  await sleep(200);
  await json('hover', { panel_name: 'viewer_3d', at_px: mid });
  assert.equal(await cursor(), before, 'no version');
  assert.equal(await selectedPoint(), null, 'the handles took the press');
  // The click and the two hovers, and nothing else.
  const rows = await rowsSince(since);
  assert.equal(rows.length, 3, rows.join('\n'));
  assert.match(rows[0], new RegExp(`^click viewer_3d ${mid[0]},${mid[1]}( on ".*")?$`));
  for (const row of rows.slice(1)) assert.match(row, new RegExp(`^hover viewer_3d ${mid[0]},${mid[1]}( on ".*")?$`));

  // With nothing focused there is no figure, and the same pixel picks the point drawn there.
  await json('unfocus_bench_item');
  try {
    await json('click', { panel_name: 'viewer_3d', at_px: mid });
    const until = Date.now() + 60000;
    while ((await selectedPoint()) === null) {
      assert.ok(Date.now() < until, 'the click never picked a point');
      await sleep(50);
    }
    assert.equal(await cursor(), before);
  } finally {
    await json('focus_bench_item', { reconstruction_label: 'keys', item });
    await json('clear_selection');
  }
});

test("a secondary click on the figure opens the patch menu; Translate to Origin records one version", async () => {
  await json('clear_selection');
  const before = await cursor();
  const opened = await json('click', { panel_name: 'viewer_3d', at_px: mid, mouse_button: 'right' });
  assert.equal(opened.menus.length, 1, JSON.stringify(opened.menus));
  const menu = opened.menus[0];
  assert.equal(menu.kind, 'context_menu');
  assert.deepEqual(
    menu.widgets.map((w) => [w.name, w.role, w.enabled]),
    PATCH_ENTRIES.map((name) => [name, 'button', true]),
  );
  assert.equal(await selectedPoint(), null, 'the patch menu does not pick the point under it');
  assert.equal(await cursor(), before, 'opening the menu records nothing');

  const since = await revision();
  const entry = menu.widgets.find((w) => w.name === 'Translate to Origin');
  await json('click', { widget: entry.widget });
  assert.deepEqual((await json('get_widgets', { panel_name: 'viewer_3d' })).menus, [], 'the menu closed');
  const after = await cursor();
  assert.notEqual(after, before);
  const rows = await rowsSince(since);
  assert.equal(rows.length, 2, rows.join('\n'));
  assert.match(rows[0], /^click window \d+,\d+ on "Translate to Origin"$/);
  assert.equal(rows[1], `Translated keys's patch ${item} to the origin (${before} \u2192 ${after})`);
  // The node is now drawn moved by minus the patch's centre, turned by nothing.
  const node = (await json('get_scene')).scene.find((n) => n.label === 'keys');
  assert.deepEqual(node.transform.rotation_wxyz, [1, 0, 0, 0]);
  assert.equal(node.transform.scale, 1);
  node.transform.translation.forEach((t, k) => assert.ok(Math.abs(t + centre[k]) < 1e-9, `${t} against ${centre[k]}`));
});
