// Synthetic input into the viewer's real window (the fixture program given as the first argument starts
// its own X display), through its MCP endpoint with the official MCP client.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, text, tools } from './viewer_client.mjs';

const fixturePath = process.argv[2];
let fixture, client;
const { call, json, refusal } = tools(() => client);

async function revision() {
  return (await json('get_action_log', { limit: 1 })).revision;
}
async function inputRows(since) {
  return (await json('get_action_log', { since_revision: since })).entries.filter((e) => e.kind === 'input' || /^(click|hover|press_key|type_text)/.test(e.text)).map((e) => e.text);
}
async function widget(name) {
  const listed = await json('get_widgets');
  const found = listed.widgets.find((w) => w.name === name);
  assert.ok(found, `${name} is listed`);
  return found;
}

before(async () => {
  ({ fixture, client } = await launch(fixturePath, [], 'orvane-input-test'));
});

after(async () => {
  await client?.close();
  fixture?.kill();
});

test('a click on a check box toggles it, with its row and hit', async () => {
  const points = await widget('Points');
  const since = await revision();
  const reply = await json('click', { widget: points.widget });
  // Aimed at the centre of the box as the click's own frame laid it out.
  const [x, y, w, h] = (await widget('Points')).rect_px;
  assert.ok(Math.abs(reply.at_px[0] - (x + w / 2)) <= 0.5 && Math.abs(reply.at_px[1] - (y + h / 2)) <= 0.5, `${reply.at_px} is the centre of ${[x, y, w, h]}`);
  assert.deepEqual(reply.hit, { name: 'Points', panel_name: 'viewer_3d', role: 'check_box', widget: points.widget });
  assert.deepEqual(reply.dialogs, []);
  assert.deepEqual(reply.menus, []);
  assert.equal((await widget('Points')).toggled, !points.toggled);
  assert.deepEqual(await inputRows(since), [`click window ${reply.at_px[0]},${reply.at_px[1]} on "Points"`]);
  await json('click', { widget: points.widget });
  assert.equal((await widget('Points')).toggled, points.toggled);
});

test('a click on File opens its menu, and a widget under it cannot be clicked', async () => {
  const file = await widget('File');
  const opened = await json('click', { widget: file.widget });
  assert.equal(opened.menus.length, 1);
  const menu = opened.menus[0];
  assert.equal(menu.kind, 'menu');
  assert.deepEqual(menu.owner, { name: 'File', widget: file.widget });
  const open = menu.widgets.find((w) => w.name === 'Open...');
  assert.deepEqual(open.path, ['File', 'Open...']);
  // The Scene tab lies under the open menu.
  const listed = await json('get_widgets');
  const scene = listed.widgets.find((w) => w.panel_name === 'scene');
  const since = await revision();
  const covered = await refusal('click', { widget: scene.widget });
  assert.equal(
    covered,
    `Widget ${scene.widget} ("Scene" in the window) is covered at its centre by "Open..." in the File menu, so a person could not press it there either. Close what is over it first.`,
  );
  assert.deepEqual(await inputRows(since), [`click failed: ${covered}`]);
  const caption = (await call('screenshot')).content.map((c) => c.text ?? '').join('|');
  assert.match(caption, /The File menu is open\./);
  // A click on an empty spot closes it.
  const [w, h] = listed.target.size_px;
  const away = await json('click', { at_px: [w - 5, h - 5] });
  assert.deepEqual(away.menus, []);
  assert.equal(away.hit, null);
});

test('two clicks on File open and close its menu, as a person\'s do, and a third opens it again', async () => {
  const file = await widget('File');
  const opened = await json('click', { widget: file.widget });
  assert.deepEqual(opened.menus.map((m) => m.owner), [{ name: 'File', widget: file.widget }]);
  // The title stays where it is while its menu is open, and takes the second click.
  const closed = await json('click', { widget: file.widget });
  assert.equal(closed.hit?.widget, file.widget);
  assert.deepEqual(closed.menus, []);
  const again = await json('click', { widget: file.widget });
  assert.deepEqual(again.menus.map((m) => m.owner), [{ name: 'File', widget: file.widget }]);
  assert.deepEqual((await json('press_key', { key: 'Escape' })).menus, []);
});

test('hover names what the pointer lands on', async () => {
  const file = await widget('File');
  const since = await revision();
  const reply = await json('hover', { widget: file.widget });
  assert.deepEqual(reply.hit, { name: 'File', panel_name: null, role: 'menu_item', widget: file.widget });
  assert.deepEqual(await inputRows(since), [`hover window ${reply.at_px[0]},${reply.at_px[1]} on "File"`]);
  const inPanel = await json('hover', { panel_name: 'scene', at_px: [0, 0] });
  assert.deepEqual(inPanel.at_px, [0, 0]);
});

test('press_key and type_text reach where a key goes, with their rows', async () => {
  const since = await revision();
  const undo = await json('press_key', { key: 'Z', modifiers: ['control'] });
  assert.deepEqual(undo.dialogs, []);
  assert.ok('focused' in undo);
  const over = await json('press_key', { key: 'I', panel_name: 'scene' });
  assert.ok('focused' in over);
  const rows = await inputRows(since);
  assert.equal(rows[0], 'press_key Ctrl+Z');
  assert.match(rows[1], /^press_key I over scene \d+(\.5)?,\d+(\.5)?$/);
  // The check box clicked earlier holds the focus, and it takes no text.
  const points = await widget('Points');
  await json('click', { widget: points.widget });
  const typed = await refusal('type_text', { text: 'abc' });
  assert.equal(
    typed,
    'The widget with keyboard focus is "Points" in the 3D Viewer panel, which is not a text input, so the text would be dropped. Name the text input with widget, or click it first.',
  );
  assert.equal(
    await refusal('type_text', { text: 'abc', widget: points.widget }),
    `type_text types into a text input, and widget ${points.widget} is "Points" in the 3D Viewer panel, a check box.`,
  );
  await json('click', { widget: points.widget });
});

test('each refusal of aimed input', async () => {
  const listed = await json('get_widgets');
  const [w, h] = listed.target.size_px;
  assert.equal(
    await refusal('click', { at_px: [w, 5] }),
    `at_px [${w}, 5] is outside the target. The window is ${w}×${h} pixels, so a point has to be at least 0 and less than ${w} across and ${h} down.`,
  );
  assert.equal(
    await refusal('hover', { widget: '00000000000000ab' }),
    'No widget 00000000000000ab is drawn in the window, and no listing has reported one. get_widgets lists what is drawn.',
  );
  // A tab listed once, then closed: its name is remembered.
  const tab = listed.widgets.find((x) => x.panel_name === 'edit_history');
  await json('hide_panel', { panel_name: 'edit_history' });
  assert.equal(
    await refusal('click', { widget: tab.widget }),
    `No widget ${tab.widget} is drawn in the window. It was named "Edit History" when it was listed, and nothing named "Edit History" is drawn now.`,
  );
  await json('show_panel', { panel_name: 'edit_history' });
});

test('typed text reaches the focused field of a dialog, counted and never written', async () => {
  const opened = await json('press_key', { key: 'G', modifiers: ['command'] });
  const dialog = opened.dialogs.find((d) => d.title === 'Go to Point');
  assert.ok(dialog, `Go to Point is open: ${JSON.stringify(opened.dialogs)}`);
  const field = dialog.widgets.find((w) => w.role === 'text_input');
  assert.ok(field, 'the dialog has its text field');
  const since = await revision();
  const typed = await json('type_text', { text: '12' });
  assert.equal(typed.focused.widget, field.widget);
  assert.equal(typed.focused.value, '12');
  const clicked = await json('type_text', { text: '3', widget: field.widget });
  assert.equal(clicked.focused.value.endsWith('3'), true, clicked.focused.value);
  const rows = await inputRows(since);
  assert.deepEqual(rows.filter((r) => r.startsWith('type_text')), [
    'type_text 2 characters into the text input in Go to Point',
    'type_text 1 character into the text input in Go to Point',
  ]);
  assert.ok(rows.every((r) => !r.includes('12')), rows.join('|'));
  const closed = await json('press_key', { key: 'Escape' });
  assert.deepEqual(closed.dialogs, []);
});
