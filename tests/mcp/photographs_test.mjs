// A reconstruction as docs/examples/reconstruct.py writes it, opened in the viewer's real window (the fixture
// program given as the first argument starts its own X display, the second is the build's Python folder):
// the photographs reach Image Detail with no other step, a missing one says which file it tried and why and
// shows once the file is back, the world stands Z-up; and a reconstruction saved into an empty folder opens
// again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, sleep, text, tools } from './viewer_client.mjs';

const [fixturePath, pythonDir] = process.argv.slice(2);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
let fixture, client, dir, out, log;
const { call, json } = tools(() => client);

// Ten rendered views and their reconstruction, through the example script as a person runs it.
function reconstruct(folder) {
  const env = { ...process.env, PYTHONPATH: [pythonDir, path.join(root, 'tests', 'python')].join(path.delimiter) };
  const photos = path.join(folder, 'photos');
  fs.mkdirSync(photos);
  execFileSync('/usr/bin/python3', ['-c', `
import rendered_scene
from orvane import _orvane as o
w, h, f = rendered_scene.WIDTH, rendered_scene.HEIGHT, rendered_scene.FOCAL
camera = o.geometry.CameraIntrinsics("PINHOLE", w, h, {"focal_length_x": f, "focal_length_y": f,
                                     "principal_point_x": w / 2, "principal_point_y": h / 2})
rendered_scene.render_to(${JSON.stringify(photos)}, camera)
`], { env, stdio: 'inherit' });
  const result = path.join(folder, 'out');
  execFileSync('/usr/bin/python3', [path.join(root, 'docs', 'examples', 'reconstruct.py'), photos, result, '--focal', '420'],
    { env, stdio: ['ignore', 'ignore', 'inherit'] });
  // The same scene with its keypoints embedded, beside it so that it finds the same photographs.
  execFileSync('/usr/bin/python3', ['-c', `
from orvane import _orvane as o
o.reconstruction.ZuvoReconstruction.load(${JSON.stringify(path.join(result, 'scene.zuvo'))}).to_embedded_patches().save(
    ${JSON.stringify(path.join(result, 'embedded.zuvo'))})
`], { env, stdio: 'inherit' });
  return result;
}

// Polls `probe` (each call runs at least one frame of the window) until it gives a value.
async function until(what, probe) {
  const deadline = Date.now() + 60000;
  for (;;) {
    const v = await probe();
    if (v !== undefined) return v;
    assert.ok(Date.now() < deadline, `never: ${what}`);
    await sleep(50);
  }
}

async function detailLabels() {
  return (await json('get_widgets', { panel_name: 'image_detail' })).widgets.filter((w) => w.role === 'label').map((w) => w.name);
}

// The image whose photograph Image Detail drew last, if any.
async function drawnImage() {
  const r = await call('get_image_detail_view');
  if (r.isError) return undefined;
  return JSON.parse(text(r)).image_detail_view?.camera_image_name;
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-photographs-'));
  out = reconstruct(dir);
  ({ fixture, client, stderr: log } = await launch(fixturePath, [path.join(out, 'scene.zuvo')], 'orvane-photographs-test'));
  await until('the reconstruction opened', async () => {
    const scene = await json('get_scene');
    return scene.scene.length === 1 && scene.background_task === null ? true : undefined;
  });
  await json('show_panel', { panel_name: 'image_detail' });
});

after(async () => {
  await client?.close();
  fixture?.kill();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('the example\'s output shows its photographs in Image Detail with no other step', async () => {
  for (const name of ['view_00.png', 'view_07.png']) {
    await json('select_camera_image', { camera_image: name });
    assert.equal(await until(`${name} drawn`, async () => ((await drawnImage()) === name ? name : undefined)), name);
  }
});

test('a missing photograph names the file tried and why, and shows once the file is back', async () => {
  const photo = path.join(out, 'view_04.png');
  fs.rmSync(photo, { force: true });
  try {
    await json('select_camera_image', { camera_image: 'view_04.png' });
    const labels = await until('the failure shown', async () => {
      const l = await detailLabels();
      return l.includes('Failed to load image') ? l : undefined;
    });
    const reason = labels[labels.indexOf('Failed to load image') + 1];
    assert.ok(reason?.includes(photo), `the second line names ${photo}: ${reason}`);
    assert.match(reason, /No such file or directory/);
    assert.notEqual(await drawnImage(), 'view_04.png');
  } finally {
    fs.copyFileSync(path.join(dir, 'photos', 'view_04.png'), photo);
  }
  // Nothing but frames: the viewer notices the file by itself.
  assert.equal(await until('the photograph drawn', async () => ((await drawnImage()) === 'view_04.png' ? true : undefined)), true);
  assert.ok(!(await detailLabels()).includes('Failed to load image'));
});

test('set_image_detail_view looks at a point where its track saw it, and refuses a photograph that did not', async () => {
  const images = (await json('list_camera_images', { limit: 50 })).camera_images.map((i) => i.index);
  // A point seen in some photographs and not in others.
  let point, track;
  for (let index = 0; index < 400 && point === undefined; index += 7) {
    const p = await json('get_point', { point: index });
    if (p.track.length >= 2 && p.track.length < images.length) ({ index: point, track } = p);
  }
  assert.ok(point !== undefined, 'no point seen in only some photographs');
  const seen = track.find((o) => o.xy !== null);
  const view = await json('set_image_detail_view', { camera_image: seen.camera_image_index, point, zoom: 4 });
  const [x0, y0, x1, y1] = (view.image_detail_view ?? view).visible_rect_px;
  const [x, y] = seen.xy;
  assert.ok(x0 <= x && x <= x1 && y0 <= y && y <= y1, `${seen.xy} outside [${x0}, ${y0}, ${x1}, ${y1}]`);
  const [w] = (view.image_detail_view ?? view).image_size_px;
  assert.ok(x1 - x0 < w / 2, `zoom 4 shows ${x1 - x0} of ${w} px`);
  const unseen = images.find((i) => !track.some((o) => o.camera_image_index === i));
  const name = (await json('get_camera_image', { camera_image: unseen })).name;
  const r = await call('set_image_detail_view', { camera_image: unseen, point });
  assert.equal(r.isError, true);
  assert.equal(text(r), `${name} has no observation of point ${point} -- there is nothing of it to look at in that ` +
    'photograph. get_point lists the camera images its track holds.');
});

test('the world of the example\'s output stands with its cameras\' up along +Z', async () => {
  const { camera_images: images } = await json('list_camera_images', { limit: 50 });
  assert.equal(images.length, 10);
  let up = [0, 0, 0];
  for (const { index } of images) {
    const image = await json('get_camera_image', { camera_image: index });
    const [w, x, y, z] = image.quaternion_wxyz;
    // Camera +Y in the world: the second row of the world-to-camera rotation.
    const cam = [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)];
    up = up.map((v, k) => v + cam[k] / images.length);
  }
  assert.ok(up[2] > 0.95, `mean camera up ${up.map((v) => v.toFixed(3))}`);
});

test('a reconstruction saved into an empty folder opens again', async () => {
  const empty = path.join(dir, 'empty');
  fs.mkdirSync(empty);
  // The demo comes from no workspace at all: a second viewer holds it.
  const demo = await launch(fixturePath, [], 'orvane-photographs-demo');
  try {
    const saved = path.join(empty, 'demo.zuvo');
    const c = demo.client;
    const r = await c.callTool({ name: 'save_reconstruction', arguments: { reconstruction_label: 'demo', path: saved } });
    assert.ok(!r.isError, text(r));
    const opened = await c.callTool({ name: 'open_reconstruction', arguments: { path: saved } });
    assert.ok(!opened.isError, text(opened));
    const scene = await until('the saved file opened', async () => {
      const s = JSON.parse(text(await c.callTool({ name: 'get_scene', arguments: {} })));
      return s.background_task === null && s.scene.length === 2 ? s : undefined;
    });
    assert.deepEqual(scene.scene.map((n) => n.label).sort(), ['demo', 'demo (2)']);
    const log = JSON.parse(text(await c.callTool({ name: 'get_action_log', arguments: { limit: 5 } })));
    assert.ok(!log.entries.some((e) => e.failed), JSON.stringify(log.entries));
  } finally {
    await demo.client.close();
    demo.fixture.kill();
  }
});

// The log line of Image Detail's feature list that matches `pattern` and came after line `from`.
async function loadedLine(from, pattern) {
  return until(`a log line like ${pattern}`, async () => {
    await json('get_image_detail_display');
    const line = log.slice(from).find((l) => pattern.test(l));
    return line && pattern.exec(line);
  });
}

test('Image Detail takes its features from the source each reconstruction names', async () => {
  // Last, as it opens a second reconstruction. The example's output names its .sift files, and also keeps each observation's keypoint: the files give
  // every feature of the image, tracked or not. The embedded copy of it gives its tracked features only.
  const tracked = {};
  for (const [file, embedded] of [['scene.zuvo', false], ['embedded.zuvo', true]]) {
    if (embedded) {
      await json('open_reconstruction', { path: path.join(out, file) });
      await until('the embedded copy opened', async () => {
        const scene = await json('get_scene');
        return scene.scene.length === 2 && scene.background_task === null ? true : undefined;
      });
      await json('select_reconstruction', { reconstruction_label: 'embedded' });
    }
    const word = embedded ? 'embedded ' : '';
    await json('set_image_detail_display', { overlay_mode: 'none', max_features: null, tracked_only: false });
    let from = log.length;
    await json('select_camera_image', { camera_image: 'view_03.png' });
    const none = await loadedLine(from, new RegExp(`Loaded (\\d+) ${word}tracked features for image 3$`));
    from = log.length;
    await json('set_image_detail_display', { overlay_mode: 'features' });
    const all = await loadedLine(from, embedded ? /Loaded (\d+) embedded features for image 3 \(mode: Features\)$/
                                                : /Loaded (\d+) features \((\d+) tracked\) for image 3 \(mode: Features\)$/);
    tracked[file] = Number(none[1]);
    assert.ok(tracked[file] > 0, none[0]);
    if (embedded) {
      assert.equal(Number(all[1]), tracked[file], 'every embedded feature is tracked');
    } else {
      assert.equal(Number(all[2]), tracked[file], all[0]);
      assert.ok(Number(all[1]) > Number(all[2]), `the .sift list holds untracked features too: ${all[0]}`);
    }
  }
  assert.equal(tracked['embedded.zuvo'], tracked['scene.zuvo'], 'both sources track the same features');
  await json('set_image_detail_display', { overlay_mode: 'none' });
  await json('select_reconstruction', { reconstruction_label: 'scene' });
});
