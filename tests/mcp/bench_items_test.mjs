// The bench's whole-item tools and the judging tools on an item, in the viewer's real window, driven
// with the official MCP client. The fixture (the first argument) writes its reconstructions into a
// fresh directory and opens them: "keys" (eight cameras over 150 points with patch frames, keypoints
// inline), "other", "demo" (.sift feature indexes, so a view-only bench) and "big" (for a long task).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { tools, launchInTemp, closeInTemp } from './viewer_client.mjs';

const fixturePath = process.argv[2];
let fixture, client, dir;
const { json, refusal, idle } = tools(() => client);

async function revision() {
  return (await json('get_action_log', { limit: 1 })).revision;
}
// The rows written since `since`, without the log reads themselves.
async function rowsSince(since) {
  return (await json('get_action_log', { since_revision: since })).entries.filter(
    (e) => !e.text.startsWith('get_action_log since'),
  );
}
async function serial(label) {
  return (await json('get_history', { reconstruction_label: label })).cursor;
}
// "(vA → vB)" of the step that took `label` from `before` to its current version.
async function step(label, before) {
  return `(${before} \u2192 ${await serial(label)})`;
}
async function put(point, extra = {}) {
  return json('create_bench_track', { reconstruction_label: 'keys', point, ...extra });
}

before(async () => {
  ({ fixture, client, dir } = await launchInTemp(fixturePath, 'bench-items-', ['200000'], 'orvane-bench-items-test', 4));
});

after(() => closeInTemp({ fixture, client, dir }));

const VIEW_ONLY =
  'Bench editing needs embedded patches, and demo keeps its patches in .sift files (sift_files), so its bench is ' +
  "view-only. Convert it with Convert to Embedded Patches (the reconstruction's menu in the Scene panel, or " +
  'convert_to_embedded_patches), then put the point on the bench again.';

let id12;

test('a point goes on the bench once; putting it again only focuses its item', async () => {
  const before = await serial('keys');
  const first = await put(12);
  id12 = first.item;
  assert.match(id12, /^pt3d_[0-9a-f]{8}_12$/);
  assert.equal(first.changed, true);
  assert.equal(first.report, `Put point 12 on the bench as ${id12} ${await step('keys', before)}`);
  assert.deepEqual(Object.keys(first), [
    'changed', 'cursor', 'dirty', 'item', 'label', 'reconstruction_label', 'report', 'serial',
  ]);
  await json('unfocus_bench_item');
  const again = await put(12);
  assert.equal(again.changed, false);
  assert.equal(again.item, id12);
  assert.equal(again.serial, first.serial, 'no version was pushed');
  assert.equal(
    again.report,
    `Put point 12 on the bench: no effect, it is on the bench already as ${id12}, now the focused item`,
  );
  // The same label given again is the same put.
  assert.equal((await put(12, { label: id12 })).changed, false);
});

test('another label for a point on the bench is refused naming both, even while a task runs', async () => {
  const sentence =
    `Point 12 is on the bench already as ${id12}, so it cannot go on as B; rename ${id12} to call it B.`;
  assert.equal(await refusal('create_bench_track', { reconstruction_label: 'keys', point: 12, label: 'B' }), sentence);
  // A long task on the node: the label refusal and the focusing put do not wait for it, a new put does.
  const onBig = (await json('create_bench_track', { reconstruction_label: 'big', point: 12 })).item;
  const running = await json('bundle_adjust', { reconstruction_label: 'big' });
  assert.equal(running.running, true, JSON.stringify(running));
  assert.equal(
    await refusal('create_bench_track', { reconstruction_label: 'big', point: 12, label: 'B' }),
    `Point 12 is on the bench already as ${onBig}, so it cannot go on as B; rename ${onBig} to call it B.`,
  );
  const focused = await json('create_bench_track', { reconstruction_label: 'big', point: 12 });
  assert.equal(focused.changed, false);
  assert.equal(focused.item, onBig);
  assert.equal(
    await refusal('create_bench_track', { reconstruction_label: 'big', point: 13 }),
    'big is busy: Bundle adjust is still running.',
  );
  await json('cancel_background_task');
  await idle();
});

test('rename, duplicate and split name the labels they made', async () => {
  let before = await serial('keys');
  const renamed = await json('rename_bench_item', { reconstruction_label: 'keys', item: id12, label: 'A' });
  assert.equal(renamed.item, 'A');
  assert.equal(renamed.report, `Renamed ${id12} to A on the bench ${await step('keys', before)}`);
  const same = await json('rename_bench_item', { reconstruction_label: 'keys', item: 'A', label: 'A' });
  assert.equal(same.changed, false);
  assert.equal(same.report, 'Renamed A on the bench: no effect, it is called A already');
  assert.equal(
    await refusal('rename_bench_item', { reconstruction_label: 'keys', item: 'Z', label: 'Y' }),
    'Nothing on the bench is called Z.',
  );

  const copies = [];
  for (const label of ['A copy', 'A copy (2)']) {
    before = await serial('keys');
    const copy = await json('duplicate_bench_item', { reconstruction_label: 'keys', item: 'A' });
    assert.deepEqual([copy.item, copy.copy_of, copy.changed], [label, 'A', true]);
    assert.equal(copy.report, `Duplicated A as ${label} ${await step('keys', before)}`);
    copies.push(copy);
  }
  assert.deepEqual(Object.keys(copies[0]), [
    'changed', 'copy_of', 'cursor', 'dirty', 'item', 'label', 'reconstruction_label', 'report', 'serial',
  ]);
  // The copy is focused, so an unnamed duplicate copies the copy.
  const ofCopy = await json('duplicate_bench_item', { reconstruction_label: 'keys' });
  assert.deepEqual([ofCopy.item, ofCopy.copy_of], ['A copy (2) copy', 'A copy (2)']);
  await json('discard_bench_item', { reconstruction_label: 'keys', item: 'A copy (2) copy' });

  before = await serial('keys');
  const split = await json('split_bench_track', { reconstruction_label: 'keys', track: 'A', observations: [0, 2] });
  assert.deepEqual([split.item, split.split_from], ['A-split', 'A']);
  assert.equal(split.report, `Split 2 observations off A as A-split ${await step('keys', before)}`);
  assert.match(
    await refusal('split_bench_track', { reconstruction_label: 'keys', track: 'A', observations: [] }),
    /^Cannot split that track: /,
  );
});

test('a commit writes the point once; the second is no effect', async () => {
  const before = await serial('keys');
  const first = await json('commit_bench_track', { reconstruction_label: 'keys', track: 'A' });
  assert.equal(first.changed, true);
  assert.equal(first.item, 'A');
  assert.equal(first.point.replaced, 12);
  assert.deepEqual(Object.keys(first.point), ['id', 'index', 'replaced']);
  // The point that took 12's place keeps its id.
  assert.equal(first.point.id, id12);
  assert.equal(
    first.report,
    `Committed track: 6 observations in keys, replacing point 12 ${await step('keys', before)}`,
  );
  const second = await json('commit_bench_track', { reconstruction_label: 'keys', track: 'A' });
  assert.equal(second.changed, false);
  assert.equal(second.serial, first.serial);
  assert.equal(second.report, `Committed A: no effect, point ${first.point.index} already holds this track`);
  assert.deepEqual(second.point, { id: first.point.id, index: first.point.index, replaced: null });

  // A copy has no origin: it appends a point, and is then seated on it.
  const copy = await json('commit_bench_track', { reconstruction_label: 'keys', track: 'A copy' });
  assert.equal(copy.changed, true);
  assert.equal(copy.point.replaced, null);
  const copyAgain = await json('commit_bench_track', { reconstruction_label: 'keys', track: 'A copy' });
  assert.equal(copyAgain.changed, false);
  assert.equal(copyAgain.point.index, copy.point.index);
  // A cluster-stage split cannot be committed.
  assert.match(
    await refusal('commit_bench_track', { reconstruction_label: 'keys', track: 'A-split' }),
    /^Cannot commit A-split: /,
  );
});

test('a .sift-file bench takes points, renames and discards, but refuses duplicate, split and commit', async () => {
  const put3 = await json('create_bench_track', { reconstruction_label: 'demo', point: 3 });
  assert.equal(put3.changed, true);
  const renamed = await json('rename_bench_item', { reconstruction_label: 'demo', item: put3.item, label: 'D' });
  assert.equal(renamed.item, 'D');
  await json('unfocus_bench_item');
  for (const [name, args] of [
    ['duplicate_bench_item', {}],
    ['duplicate_bench_item', { item: 'D' }],
    ['split_bench_track', { observations: [0] }],
    ['split_bench_track', { track: 'D', observations: [0] }],
    ['commit_bench_track', {}],
    ['commit_bench_track', { track: 'D' }],
  ]) {
    assert.equal(await refusal(name, { reconstruction_label: 'demo', ...args }), VIEW_ONLY, `${name} ${JSON.stringify(args)}`);
  }
  const discarded = await json('discard_bench_item', { reconstruction_label: 'demo', item: 'D' });
  assert.equal(discarded.item, 'D');
  assert.match(discarded.report, /^Discarded D from the bench \(v\d+ → v\d+\)$/);
});

test('verdicts, thresholds and the selection of an item write their sentences', async () => {
  const put20 = await json('create_bench_track', { reconstruction_label: 'other', point: 20, label: 'A' });
  assert.equal(put20.item, 'A');
  const shot = (i) => `images/shot_${i}.jpg`;
  // Every observation of a put point is in and pinned.
  const table = [
    [{ verdict: 'pin', observations: [0, 1, 2] }, false, 'Left the verdicts pinned in A: no effect, every one of them is pinned already'],
    [{ verdict: 'out', observation: 2 }, true, `Turned ${shot(2)} out of A`],
    [{ verdict: 'out', observation: 2 }, false, `Left ${shot(2)} out in A: no effect, it is out and pinned already`],
    [{ verdict: 'in', observation: 2 }, true, `Turned ${shot(2)} in to A`],
    [{ verdict: 'unpin', observations: [0] }, true, `Handed ${shot(0)} back to the thresholds in A: in`],
    [{ verdict: 'unpin', observations: [0] }, false, `Left ${shot(0)} to the thresholds in A: no effect, it is not pinned`],
    [{ verdict: 'in', observation: 0 }, true, `Pinned ${shot(0)} (in) in A`],
  ];
  for (const [args, changed, sentence] of table) {
    const before = await serial('other');
    const r = await json('set_bench_track_verdict', { reconstruction_label: 'other', track: 'A', ...args });
    const what = JSON.stringify(args);
    assert.equal(r.changed, changed, what);
    assert.equal(r.report, changed ? `${sentence} ${await step('other', before)}` : sentence, what);
  }
  const bars = (extra) => json('apply_bench_track_thresholds', { reconstruction_label: 'other', track: 'A', ...extra });
  const same = await bars({ min_zncc: 0.7 });
  assert.equal(same.changed, false);
  assert.equal(same.report, 'Applied the thresholds to A: no effect, every verdict is already the one they propose');
  const before = await serial('other');
  const lower = await bars({ min_zncc: 0.5 });
  assert.equal(lower.report, `Applied the thresholds to A: 0 in, 0 out, 8 pinned, 0 unmeasured ${await step('other', before)}`);
  assert.equal(lower.thresholds.min_zncc, 0.5);

  // The selection sorts and drops repeats; the same selection again writes nothing.
  let since = await revision();
  const picked = await json('select_bench_observations', { reconstruction_label: 'other', track: 'A', observations: [3, 1, 3] });
  assert.deepEqual(picked.selected_observations, [1, 3]);
  assert.deepEqual(
    (await rowsSince(since)).filter((e) => e.kind === 'selection').map((e) => e.text),
    ['Selected observations 1, 3 of A'],
  );
  since = await revision();
  await json('select_bench_observations', { reconstruction_label: 'other', track: 'A', observations: [3, 1, 3] });
  assert.deepEqual((await rowsSince(since)).filter((e) => e.kind === 'selection'), []);
});

test('Ctrl+D in the window duplicates the focused item', async () => {
  await json('focus_bench_item', { reconstruction_label: 'other', item: 'A' });
  const before = await serial('other');
  const since = await revision();
  await json('press_key', { key: 'D', modifiers: ['control'] });
  const texts = (await rowsSince(since)).map((e) => e.text);
  assert.ok(texts.includes(`Duplicated A as A copy ${await step('other', before)}`), texts.join('\n'));
});

// The Scene tree's bench group of `node`: its "Bench Points (n)" header, listed after the node's own row.
async function benchHeader(node) {
  const widgets = (await json('get_widgets', { panel_name: 'scene' })).widgets;
  const at = widgets.findIndex((w) => w.name === node);
  assert.ok(at >= 0, `${node} is listed`);
  const next = widgets.findIndex((w, i) => i > at && w.name !== node && ['keys', 'other', 'demo', 'big'].includes(w.name));
  return widgets.slice(at, next < 0 ? undefined : next).find((w) => w.name.startsWith('Bench Points ('));
}
async function clearFromTree(node) {
  const header = await benchHeader(node);
  assert.ok(header, `${node} shows its bench group`);
  // The click's reply lists the context menu it opened.
  const opened = await json('click', { widget: header.widget, mouse_button: 'right' });
  const button = opened.menus.flatMap((m) => m.widgets).find((w) => w.name === 'Clear the Bench');
  assert.ok(button, 'the header menu offers Clear the Bench');
  await json('click', { widget: button.widget });
}

test('Clear the Bench in the tree writes one row naming the count, and the group goes', async () => {
  await json('show_panel', { panel_name: 'scene' });
  // What the tests before left on this bench goes first.
  if (await benchHeader('other')) await clearFromTree('other');
  assert.equal(await benchHeader('other'), undefined);
  for (const [points, noun] of [[[20], '1 item'], [[21, 22, 23], '3 items']]) {
    for (const point of points) await json('create_bench_track', { reconstruction_label: 'other', point });
    assert.equal((await benchHeader('other'))?.name, `Bench Points (${points.length})`);
    const before = await serial('other');
    const since = await revision();
    await clearFromTree('other');
    const rows = (await rowsSince(since)).filter((e) => e.kind === 'bench');
    assert.deepEqual(rows.map((e) => e.text), [`Cleared the bench of ${noun} ${await step('other', before)}`]);
    assert.equal(await benchHeader('other'), undefined, 'an empty bench shows no group');
  }
});
