// The bench tools of the viewer's real window (the fixture program given as the first argument, which
// starts its own X display), driven with the official MCP client. The fixture's demo reconstruction
// keeps its patches in .sift files, so its bench is view-only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, text, tools } from './viewer_client.mjs';

const fixturePath = process.argv[2];
let fixture, client;
const { json, refusal } = tools(() => client);

async function revision() {
  return (await json('get_action_log', { limit: 1 })).revision;
}
async function rowsSince(since) {
  return (await json('get_action_log', { since_revision: since })).entries.filter(
    (e) => !e.text.startsWith('get_action_log since'),
  );
}

before(async () => {
  ({ fixture, client } = await launch(fixturePath, [], 'orvane-bench-test'));
});

after(async () => {
  await client?.close();
  fixture?.kill();
});

const VIEW_ONLY =
  'Bench editing needs embedded patches, and demo keeps its patches in .sift files (sift_files), so its bench is ' +
  "view-only. Convert it with Convert to Embedded Patches (the reconstruction's menu in the Scene panel, or " +
  'convert_to_embedded_patches), then put the point on the bench again.';

test('a .sift-file bench refuses every patch and verdict tool with the view-only sentence, nothing focused', async () => {
  const calls = [
    ['translate_bench_patch', { by: [0, 0, 0.25] }],
    ['translate_bench_patch', { pixel: [10, 10], camera_image: 0 }],
    ['resize_bench_patch', { half_length: 0.2 }],
    ['resize_bench_patch', { edge: '+u', pixel: [10, 10], observation: 0 }],
    ['tilt_bench_patch', { normal: [0, 0, 1] }],
    ['spin_bench_patch', { degrees: 90 }],
    ['spin_bench_shape', { observation: 0, degrees: 90 }],
    ['resize_bench_shape', { observation: 0, edge: '-v', pixel: [5, 5] }],
    ['shape_bench_observation', { observation: 0, shape: [[2, 0], [0, 1]] }],
    ['sight_bench_observation', { observation: 0, pixel: [5, 5] }],
    ['set_bench_track_verdict', { verdict: 'pin', observations: 'all' }],
    ['apply_bench_track_thresholds', { min_zncc: 0.5 }],
    ['add_bench_track_observation', { camera_image: 0, pixel: [5, 5] }],
  ];
  for (const [name, args] of calls) {
    const since = await revision();
    assert.equal(await refusal(name, { reconstruction_label: 'demo', ...args }), VIEW_ONLY, name);
    assert.equal(await refusal(name, { reconstruction_label: 'demo', track: 'A', ...args }), VIEW_ONLY, name);
    // Each refusal is one failed row and nothing else.
    const rows = await rowsSince(since);
    assert.deepEqual(
      rows.map((e) => [e.failed, e.text]),
      [
        [true, `${name} failed: ${VIEW_ONLY}`],
        [true, `${name} failed: ${VIEW_ONLY}`],
      ],
      name,
    );
  }
  // A selection is not an edit: it asks for the focused item instead.
  assert.equal(
    await refusal('select_bench_observations', { reconstruction_label: 'demo', observations: [3, 1, 3] }),
    "No item on demo's bench is focused. Name one with track, focus one with focus_bench_item, or put one on " +
      'with create_bench_track or create_bench_cluster.',
  );
  assert.equal(
    await refusal('select_bench_observations', { reconstruction_label: 'demo', track: 'A', observations: [1] }),
    'Nothing on the bench is called A.',
  );
});

test('focus tools answer with sorted keys and refuse an unknown item', async () => {
  const since = await revision();
  const none = await json('unfocus_bench_item');
  assert.deepEqual(none, { changed: false, item: null, reconstruction_label: null });
  assert.deepEqual(Object.keys(none), ['changed', 'item', 'reconstruction_label']);
  assert.equal(
    await refusal('focus_bench_item', { reconstruction_label: 'demo', item: 'nope' }),
    'Nothing on the bench is called nope.',
  );
  assert.match(
    await refusal('focus_bench_item', { reconstruction_label: 'gone', item: 'nope' }),
    /^No loaded reconstruction is labelled "gone" — loaded: "demo"\.$/,
  );
  const texts = (await rowsSince(since)).map((e) => e.text);
  assert.ok(texts.includes('Stopped editing: no effect, no item is being edited'), texts.join('\n'));
});

test('set_image_detail_view looks for a bench observation on the bench and says why it finds none', async () => {
  const look = (args) => refusal('set_image_detail_view', { reconstruction_label: 'demo', ...args });
  assert.equal(
    await look({ bench_observation: 0 }),
    "No item on demo's bench is focused. Name one with track, focus one with focus_bench_item, or put one on " +
      'with create_bench_track or create_bench_cluster.',
  );
  assert.equal(await look({ bench_observation: 0, track: 'A' }), 'Nothing on the bench is called A; nothing is on it.');
});

test('get_bench lists an empty bench with sorted keys, and get_bench_track refuses without an item', async () => {
  const { call } = tools(() => client);
  const listed = await call('get_bench', { reconstruction_label: 'demo' });
  assert.ok(!listed.isError, text(listed));
  const body = JSON.parse(text(listed));
  assert.deepEqual(Object.keys(body), ['focused_item', 'index_files', 'items', 'reconstruction_label']);
  assert.equal(body.focused_item, null);
  assert.deepEqual(body.items, []);
  assert.deepEqual(Object.keys(body.index_files), ['cluster_patches', 'sift_index']);
  assert.equal(body.index_files.sift_index.state, 'none');
  assert.match(await refusal('get_bench', { reconstruction_label: 'nowhere' }), /^No loaded reconstruction is labelled "nowhere"/);
  assert.equal(
    await refusal('get_bench_track', { reconstruction_label: 'demo' }),
    "No item on demo's bench is focused. Name one with track, focus one with focus_bench_item, or put one on " +
      'with create_bench_track or create_bench_cluster.',
  );
  assert.equal(
    await refusal('get_bench_track', { reconstruction_label: 'demo', track: 'A' }),
    'Nothing on the bench is called A; nothing is on it.',
  );
});
