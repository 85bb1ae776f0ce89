// A camera no computation can use, through the viewer's MCP endpoint with the official MCP client: the
// fixture (the first argument) gives "other" a focal length of -1, which the file takes. Retriangulating
// its points, one or all, adjusting it, moving a camera image, pruning and switching the camera model refuse
// with the camera rule's sentence, the one the module gives, and land no version; "keys" beside it is
// still edited as before.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { tools, launchInTemp, closeInTemp } from './viewer_client.mjs';

const fixturePath = process.argv[2];
let fixture, client, dir;
const { json, refusal, idle } = tools(() => client);
const RULE = 'camera 0 (PINHOLE) has focal_length_x = -1; a focal length must be a finite number greater than 0';

before(async () => {
  ({ fixture, client, dir } = await launchInTemp(fixturePath, 'unusable-camera-', ['200', 'bent'], 'orvane-unusable-camera-test', 4));
});

after(() => closeInTemp({ fixture, client, dir }));

async function versions(label) {
  const h = await json('get_history', { reconstruction_label: label });
  return { cursor: h.cursor, serials: h.versions.map((v) => v.serial), dirty: h.dirty };
}

async function pointAt(label, point) {
  const node = (await json('get_scene')).scene.find((r) => r.label === label);
  return json('get_point', { point: `pt3d_${node.content_hash}_${point}` });
}

test('editing through a camera of focal -1 is refused and lands nothing', async () => {
  const before = await versions('other');
  const point = await pointAt('other', 4);
  const cases = [
    ['retriangulate_point', { reconstruction_label: 'other', point: 4 }, `Cannot retriangulate point 4: ${RULE}`],
    ['retriangulate_all_points', { reconstruction_label: 'other' }, `Retriangulate all points of other refused: ${RULE}`],
    ['bundle_adjust', { reconstruction_label: 'other' }, `Bundle adjust of other refused: ${RULE}`],
    [
      'move_camera_image',
      { reconstruction_label: 'other', camera_image: 1, world_from_camera: { quaternion_wxyz: [1, 0, 0, 0], translation: [0.5, 0.25, 0] } },
      `Cannot move shot_1.jpg (other): ${RULE}`,
    ],
    ['prune_covered_observations', { reconstruction_label: 'other' }, `Prune covered observations in other refused: ${RULE}`],
    [
      'switch_camera_model',
      { reconstruction_label: 'other', camera_intrinsics_index: 0, camera_model: 'OPENCV' },
      `Switch camera model of other refused: ${RULE}`,
    ],
  ];
  for (const [tool, args, sentence] of cases) {
    assert.equal(await refusal(tool, args), sentence, tool);
    await idle();
    assert.deepEqual(await versions('other'), before, tool);
    assert.deepEqual(await pointAt('other', 4), point, tool);
  }
  const rows = (await json('get_action_log', { limit: 40 })).entries.map((r) => r.text);
  for (const [, , sentence] of cases) assert.ok(rows.includes(sentence), JSON.stringify(rows));

  // The same tools still edit a reconstruction whose camera is usable.
  const keys = await versions('keys');
  const one = await json('retriangulate_point', { reconstruction_label: 'keys', point: 4 });
  assert.match(one.report, /^Retriangulated point 4 in keys/);
  assert.notEqual((await versions('keys')).cursor, keys.cursor);
});
