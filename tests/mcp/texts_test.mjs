// What the viewer's real window (the fixture program given as the first argument, with the demo loaded)
// tells a person where it has nothing to show or points elsewhere: the pose block names a document the
// project ships, and an Image Browser box without a picture says so.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { decodePng, launch, tools } from './viewer_client.mjs';

const fixturePath = process.argv[2];
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
let fixture, client;
const { call, json } = tools(() => client);

before(async () => {
  ({ fixture, client } = await launch(fixturePath, [], 'orvane-texts-test'));
});

after(async () => {
  await client?.close();
  fixture?.kill();
});

test('the pose block names a document the project ships', async () => {
  await json('select_camera_image', { camera_image: 0 });
  // The panel alone in a tall window, so that the pose block below the projection plot is drawn.
  await json('set_window_layout', {
    window: { inner_size: [1280, 1000] },
    layout: { main: { active: 'camera_intrinsics', tabs: ['camera_intrinsics'] }, windows: [] },
  });
  const names = (await json('get_widgets', { panel_name: 'camera_intrinsics' })).widgets.map((w) => w.name ?? '');
  const note = names.find((n) => n.startsWith('world-to-camera, canonical .zuvo frame'));
  assert.ok(note, names.slice(-8).join(' | '));
  const doc = /docs\/[\w.]+\.md/.exec(note)?.[0];
  assert.ok(doc && fs.existsSync(path.join(root, doc)), `${note} names no shipped document`);
  await json('set_window_layout', { window: { inner_size: [1280, 720] }, layout: 'default' });
});

test('an Image Browser box without a picture says so', async () => {
  await json('clear_selection');
  await json('show_panel', { panel_name: 'image_browser' });
  const r = await call('screenshot', { panel_name: 'image_browser' });
  assert.ok(!r.isError);
  const { width, height, pixels } = decodePng(Buffer.from(r.content.find((c) => c.type === 'image').data, 'base64'));
  const at = (x, y) => [pixels[(y * width + x) * 4], pixels[(y * width + x) * 4 + 1], pixels[(y * width + x) * 4 + 2]];
  // The first box: the first run of its dark grey along the row through the middle of the strip's boxes.
  let row = -1;
  for (let y = 0; y < height && row < 0; y++) if (at(Math.floor(width / 8), y).every((v) => v === 40)) row = y;
  assert.ok(row >= 0, 'no dark box in the strip');
  let x0 = 0;
  while (!at(x0, row).every((v) => v === 40)) x0++;
  let x1 = x0;
  while (x1 < width && !at(x1, row).some((v) => v !== 40 && v < 100)) x1++;
  let y0 = row, y1 = row;
  while (y0 > 0 && at(x0 + 2, y0 - 1).every((v) => v === 40)) y0--;
  while (y1 < height - 1 && at(x0 + 2, y1 + 1).every((v) => v === 40)) y1++;
  let lit = 0;
  for (let y = y0 + 2; y < y1 - 2; y++) for (let x = x0 + 2; x < x1 - 2; x++) if (at(x, y)[0] > 100) lit++;
  assert.ok(lit > 20, `the box [${x0}, ${y0}]-[${x1}, ${y1}] holds no text (${lit} bright pixels)`);
});
