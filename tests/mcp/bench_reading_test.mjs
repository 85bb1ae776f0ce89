// The bench's live reading in the viewer's real window, read through get_bench and get_bench_track with
// the official MCP client. The fixture (the first argument) writes its reconstructions into a fresh
// directory and opens them; "keys" has patch frames but no photographs beside it, so every reading of
// its tracks fails on the first photograph, without a version or a row.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { text, tools, launchInTemp, closeInTemp, sleep } from './viewer_client.mjs';

const fixturePath = process.argv[2];
let fixture, client, dir;
const { call, json } = tools(() => client);

before(async () => {
  ({ fixture, client, dir } = await launchInTemp(fixturePath, 'bench-reading-', ['2000'], 'orvane-bench-reading-test', 4));
});

after(() => closeInTemp({ fixture, client, dir }));

test('a put track is read by the frame loop on its own, and the failure stays on it without a version', async () => {
  const from = (await json('get_history', { reconstruction_label: 'keys' })).cursor;
  const put = await json('create_bench_track', { reconstruction_label: 'keys', point: 12 });
  const label = put.report.match(/ as (\S+) \(/)[1];
  const cursor = (await json('get_history', { reconstruction_label: 'keys' })).cursor;
  const { revision } = await json('get_action_log', { limit: 1 });
  const until = Date.now() + 120000;
  let item;
  for (;;) {
    const listing = await json('get_bench', { reconstruction_label: 'keys' });
    item = listing.items.find((i) => i.item === label);
    if (item.evaluation.state !== 'evaluating') break;
    assert.ok(Date.now() < until, 'the reading never ended');
    await sleep(50);
  }
  assert.equal(item.evaluation.state, 'failed');
  assert.match(item.evaluation.reason, new RegExp(`^Cannot evaluate ${label}: Cannot read .+\\.$`));
  assert.equal(item.evaluation.running, false);
  assert.equal((await json('get_history', { reconstruction_label: 'keys' })).cursor, cursor);
  const rows = (await json('get_action_log', { since_revision: revision })).entries.filter(
    (e) => !/^get_/.test(e.text),
  );
  assert.deepEqual(rows, [], 'a reading writes no row');

  // The track reads the same state, with its rows in the reply's key order.
  const reply = await call('get_bench_track', { reconstruction_label: 'keys' });
  assert.ok(!reply.isError, text(reply));
  const track = JSON.parse(text(reply));
  assert.deepEqual(Object.keys(track), [
    'counts', 'evaluation', 'focused', 'item', 'kind', 'observations', 'origin', 'reconstruction_label',
    'selected_observations', 'stage', 'stage_data', 'thresholds',
  ]);
  assert.equal(track.item, label);
  assert.equal(track.focused, true);
  assert.deepEqual(track.evaluation, item.evaluation);
  assert.equal(track.origin.point, 12);
  assert.equal(`v${track.origin.version}`, from, 'the version the point was put on from');
  assert.equal(track.observations.length, track.counts.observations);
  assert.ok(track.observations.length > 1);
  for (const [i, row] of track.observations.entries()) {
    assert.equal(row.observation, i);
    assert.deepEqual(row.provenance, { kind: 'origin' });
    assert.equal(row.pinned, true);
  }
  assert.deepEqual(Object.keys(track.stage_data), [
    'at_infinity', 'bitmap_fused', 'color', 'condition_number', 'direction', 'normal_confidence', 'patch_resolution',
    'placement', 'position',
  ]);
});
