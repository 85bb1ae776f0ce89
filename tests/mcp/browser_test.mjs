// The Image Browser's keys in the viewer's real window (the fixture program given as the first argument,
// with the demo's eight images), pressed through the official MCP client and read back from the log.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, tools } from './viewer_client.mjs';

const fixturePath = process.argv[2];
let fixture, client;
const { json } = tools(() => client);

async function revision() {
  return (await json('get_action_log', { limit: 1 })).revision;
}
async function animationRows(since) {
  return (await json('get_action_log', { since_revision: since })).entries
    .map((e) => e.text)
    .filter((t) => t.startsWith('Animation'));
}

before(async () => {
  ({ fixture, client } = await launch(fixturePath, [], 'orvane-browser-test'));
  await json('show_panel', { panel_name: 'image_browser' });
});

after(async () => {
  await client?.close();
  fixture?.kill();
});

test('[ halves the rate down to 1 fps, one row a key', async () => {
  const since = await revision();
  for (let i = 0; i < 5; ++i) await json('press_key', { key: 'OpenBracket' });
  // Each key's own input row comes between, so the repeat at 1 fps is a row of its own.
  assert.deepEqual(await animationRows(since), [
    'Animation rate 5 fps',
    'Animation rate 2.5 fps',
    'Animation rate 1.25 fps',
    'Animation rate 1 fps',
    'Animation rate 1 fps',
  ]);
});

test('Space with nothing selected plays from the first image, and again pauses', async () => {
  // At 1 fps (the test before) the first step comes a second after Space, long after the selection is read.
  await json('clear_selection');
  const since = await revision();
  await json('press_key', { key: 'Space' });
  const scene = await json('get_scene');
  assert.equal(scene.selection.camera_image.index, 0);
  assert.deepEqual((await animationRows(since))[0], 'Animation playing at 1 fps');
  await json('press_key', { key: 'Space' });
  assert.match((await animationRows(since)).at(-1), /^Animation paused at image_\d+\.jpg$/);
});

test('with a text field holding the keyboard the keys are not the browser\'s', async () => {
  await json('press_key', { key: 'G', modifiers: ['control'] });
  const opened = await json('get_widgets');
  assert.equal(opened.dialogs[0]?.title, 'Go to Point');
  assert.ok(opened.dialogs[0].widgets.some((w) => w.role === 'text_input'));
  const since = await revision();
  await json('press_key', { key: 'Space' });
  await json('press_key', { key: 'OpenBracket' });
  assert.deepEqual(await animationRows(since), []);
  await json('press_key', { key: 'Escape' });
});
