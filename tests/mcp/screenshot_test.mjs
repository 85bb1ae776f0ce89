// Screenshots and widget listings of the viewer's real window (the fixture program given as the first
// argument starts its own X display), through its MCP endpoint with the official MCP client.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { decodePng, launch, text, tools } from './viewer_client.mjs';

const fixturePath = process.argv[2];
let fixture, client;
const { call, json } = tools(() => client);

async function shot(args = {}) {
  const r = await call('screenshot', args);
  assert.ok(!r.isError, `screenshot: ${text(r)}`);
  const image = r.content.find((c) => c.type === 'image');
  assert.equal(image.mimeType, 'image/png');
  const texts = r.content.filter((c) => c.type === 'text').map((c) => c.text);
  return { png: Buffer.from(image.data, 'base64'), texts };
}

// The mean absolute difference of two pictures over a rectangle [x, y, w, h].
function difference(a, b, [x, y, w, h]) {
  let sum = 0;
  for (let r = y; r < y + h; r++) {
    for (let c = x; c < x + w; c++) {
      for (let k = 0; k < 3; k++) sum += Math.abs(a.pixels[(r * a.width + c) * 4 + k] - b.pixels[(r * b.width + c) * 4 + k]);
    }
  }
  return sum / (w * h * 3);
}

before(async () => {
  ({ fixture, client } = await launch(fixturePath, [], 'orvane-screenshot-test'));
});

after(async () => {
  await client?.close();
  fixture?.kill();
});

test('a window screenshot is the window as drawn, with its caption and listing of the same frame', async () => {
  const { png, texts } = await shot({ widgets: true });
  const picture = decodePng(png);
  const caption = texts.find((t) => / px\. The window, /.test(t));
  assert.match(caption, /^(\d+)×(\d+) px\. The window, \1×\2\. In the 3D viewport: 1 drawn \(demo\), 1000 points, 8 camera images\.$/);
  const [, w, h] = /^(\d+)×(\d+)/.exec(caption);
  assert.deepEqual([picture.width, picture.height], [Number(w), Number(h)]);
  const listing = JSON.parse(texts.find((t) => t.startsWith('{')));
  assert.deepEqual(listing.target, { panel_name: null, size_px: [picture.width, picture.height] });
  const file = listing.widgets.find((x) => x.name === 'File');
  assert.equal(file.role, 'menu_item');
  assert.match(file.widget, /^[0-9a-f]{16}$/);
  // The menu bar's entry is drawn where the listing says: light text on the dark bar.
  let bright = 0;
  const [fx, fy, fw, fh] = file.rect_px;
  for (let y = fy; y < fy + fh; y++) for (let x = fx; x < fx + fw; x++) bright += picture.pixels[(y * picture.width + x) * 4] > 180;
  assert.ok(bright > 10, `the File entry's text shows (${bright} bright pixels)`);
  const tabs = listing.widgets.filter((x) => x.role === 'tab').map((x) => x.panel_name).sort();
  assert.ok(tabs.includes('viewer_3d') && tabs.includes('scene'), `dock tabs listed: ${tabs}`);
});

test('a change applied before a screenshot shows in its picture and listing', async () => {
  const before = decodePng((await shot()).png);
  const listed = await json('get_widgets');
  const tab = listed.widgets.find((x) => x.panel_name === 'track_view');
  assert.ok(tab, 'the Track View tab is listed');
  // Both calls go out together; the hide is applied first, and the picture is taken after it.
  const [hidden, after] = await Promise.all([json('hide_panel', { panel_name: 'track_view' }), call('screenshot', { widgets: true })]);
  assert.ok(!after.isError, text(after));
  const picture = decodePng(Buffer.from(after.content.find((c) => c.type === 'image').data, 'base64'));
  const listing = JSON.parse(after.content.filter((c) => c.type === 'text').map((c) => c.text).find((t) => t.startsWith('{')));
  assert.equal(listing.widgets.find((x) => x.panel_name === 'track_view'), undefined);
  assert.ok(difference(before, picture, tab.rect_px) > 5, 'the tab is gone from the picture');
  await json('show_panel', { panel_name: 'track_view' });
  void hidden;
});

test('screenshots of one frame share its picture', async () => {
  let same = false;
  for (let attempt = 0; attempt < 3 && !same; attempt++) {
    const [a, b] = await Promise.all([shot(), shot()]);
    same = a.png.equals(b.png);
  }
  assert.ok(same, 'two screenshots answered from one frame are byte for byte the same');
});

test('panels, crops and max_dimension', async () => {
  const layout = await json('get_widgets', { panel_name: 'scene' });
  const [w, h] = layout.target.size_px;
  const panel = await shot({ panel_name: 'scene' });
  const picture = decodePng(panel.png);
  assert.deepEqual([picture.width, picture.height], [w, h]);
  assert.equal(panel.texts[panel.texts.length - 1].endsWith(`The Scene panel, ${w}×${h}.`), true, panel.texts.join('|'));

  const cropped = decodePng((await shot({ panel_name: 'scene', crop_px: [0, 0, w, h] })).png);
  assert.deepEqual([cropped.width, cropped.height], [w, h]);
  const wide = await call('screenshot', { panel_name: 'scene', crop_px: [0, 0, w + 1, h] });
  assert.equal(wide.isError, true);
  assert.equal(
    text(wide),
    `crop_px [0, 0, ${w + 1}, ${h}] reaches outside the target. The Scene panel's body is ${w}×${h} pixels, so a crop has to fit inside [0, 0, ${w}, ${h}].`,
  );
  const wideList = await call('get_widgets', { crop_px: [0, 0, 100000, 1] });
  assert.equal(wideList.isError, true);
  assert.match(text(wideList), /^crop_px \[0, 0, 100000, 1\] reaches outside the target\. The window is \d+×\d+ pixels/);

  const small = await shot({ max_dimension: 64 });
  const scaled = decodePng(small.png);
  assert.equal(Math.max(scaled.width, scaled.height), 64);
  const caption = small.texts.find((t) => / px\. The window, /.test(t));
  assert.match(caption, / Scaled by 0\.\d{4} from \d+×\d+ for max_dimension; every _px rectangle is in the unscaled pixels\.$/);
});

test('the 3D render target without its HUD', async () => {
  const r = await shot({ panel_name: 'viewer_3d', hud: false });
  const picture = decodePng(r.png);
  assert.ok(picture.width > 0 && picture.height > 0);
  assert.match(r.texts.join('|'), /The 3D Viewer panel without its HUD, \d+×\d+\. In the 3D viewport:/);
});
