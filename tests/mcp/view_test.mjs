// set_view against the viewer's real window through the official MCP client (the fixture program given
// as the first argument starts its own X display and loads the demo reconstruction).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, tools } from './viewer_client.mjs';

const fixturePath = process.argv[2];
let fixture, client;
const { json, refusal } = tools(() => client);

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}
async function view() {
  return (await json('get_scene')).view;
}
async function rowsSince(since) {
  return (await json('get_action_log', { since_revision: since })).entries
    .map((e) => e.text)
    .filter((t) => !t.startsWith('get_'));
}
async function revision() {
  return (await json('get_action_log', { limit: 1 })).revision;
}
function near(a, b, what, tolerance = 1e-9) {
  assert.equal(a.length, b.length, what);
  a.forEach((x, i) => assert.ok(Math.abs(x - b[i]) <= tolerance, `${what}: ${a} against ${b}`));
}

// The camera values a call sets; the near plane eases on its own from frame to frame.
function sameView(a, b, what) {
  near(a.position, b.position, `${what}: position`);
  near(a.orientation_wxyz, b.orientation_wxyz, `${what}: orientation`);
  near(a.world_up, b.world_up, `${what}: world up`);
  near([a.target_distance, a.fov_short_axis_deg], [b.target_distance, b.fov_short_axis_deg], `${what}: distance and fov`);
  assert.deepEqual(a.looking_through, b.looking_through, `${what}: looking through`);
}

before(async () => {
  ({ fixture, client } = await launch(fixturePath, [], 'orvane-view-test'));
  // The viewport has been laid out once the first frame drew it.
  for (let i = 0; i < 200 && (await view()).derived.viewport_px[0] === 0; ++i) await sleep(50);
});

after(async () => {
  await client?.close();
  fixture?.kill();
});

test('refusals leave the view, a placement moves it, and a view read puts it back', async () => {
  const start = await view();
  const since = await revision();
  assert.equal(
    await refusal('set_view', { fov_short_axis_deg: 200 }),
    'fov_short_axis_deg must be between 5 and 160 degrees \u2014 got 200.',
  );
  assert.equal(
    await refusal('set_view', { position: [0, 0, 0], target: [0, 0, 0] }),
    'position and target are the same point \u2014 the view has no direction.',
  );
  assert.equal(
    await refusal('set_view', { position: [9, 9, 9], fov_short_axis_deg: 300 }),
    'fov_short_axis_deg must be between 5 and 160 degrees \u2014 got 300.',
  );
  sameView(await view(), start, 'after the refusals');

  const placed = (await json('set_view', { position: [3, -4, 2], target: [0, 0, 0] })).view;
  sameView(await view(), placed, 'placed');
  near(placed.position, [3, -4, 2], 'position');
  near(placed.derived.target, [0, 0, 0], 'target');
  assert.ok(Math.abs(placed.target_distance - Math.sqrt(29)) < 1e-12);

  const restored = (
    await json('set_view', {
      position: start.position,
      orientation_wxyz: start.orientation_wxyz,
      target_distance: start.target_distance,
      world_up: start.world_up,
    })
  ).view;
  near(restored.position, start.position, 'position');
  near(restored.orientation_wxyz, start.orientation_wxyz, 'orientation');
  near(restored.world_up, start.world_up, 'world up');
  assert.equal(restored.target_distance, start.target_distance);
  assert.equal(restored.fov_short_axis_deg, start.fov_short_axis_deg);
  assert.equal(restored.looking_through, null);
  assert.deepEqual(await rowsSince(since), [
    'set_view failed: fov_short_axis_deg must be between 5 and 160 degrees \u2014 got 200.',
    'set_view failed: position and target are the same point \u2014 the view has no direction.',
    'set_view failed: fov_short_axis_deg must be between 5 and 160 degrees \u2014 got 300.',
    'Camera placed',
    'Camera restored',
  ]);
});

test('the forms through the endpoint: look through, field of view, fit, and an eased move', async () => {
  const through = (await json('set_view', { look_through: { camera_image: 2 } })).view;
  assert.equal(through.looking_through.camera_image_index, 2);
  assert.equal(through.looking_through.reconstruction_label, 'demo');
  const fov = (await json('set_view', { fov_short_axis_deg: 5 })).view;
  assert.equal(fov.fov_short_axis_deg, 5);
  assert.deepEqual(fov.looking_through, through.looking_through);
  assert.equal((await json('set_view', { exit_camera_view: true })).view.looking_through, null);
  await json('set_view', { fov_short_axis_deg: 45 });
  const framed = (await json('set_view', { fit: null })).view;
  assert.equal(framed.looking_through, null);

  // The eased move answers with where it ends and gets there on the frames that follow.
  const end = (await json('set_view', { target_distance: framed.target_distance * 2, animate: true })).view;
  near(end.derived.target, framed.derived.target, 'the dolly keeps the target');
  let now = await view();
  for (let i = 0; i < 200 && Math.abs(now.target_distance - end.target_distance) > 1e-9; ++i) {
    await sleep(25);
    now = await view();
  }
  // (Maintain Z-up may still be levelling the view about its target after the look-through.)
  assert.equal(now.target_distance, end.target_distance);
  near(now.derived.target, end.derived.target, 'target after the ease', 1e-6);
});
