// Drives the index-file tools through the viewer's MCP endpoint with the official MCP client. The fixture
// (the first argument) writes two captures with photographs and .sift files into a fresh directory and
// opens them in a real window under a private X display beside the never-saved demo scene: "small",
// whose build lands at once, and "big", whose build outlasts the 200 ms wait.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { tools, launchInTemp, closeInTemp, sleep } from './viewer_client.mjs';

const fixturePath = process.argv[2];
let fixture, client, dir;
const { json, refusal, idle } = tools(() => client);

async function indexFiles(label) {
  const scene = await json('get_scene');
  const node = scene.scene.find((n) => n.label === label);
  assert.ok(node, `no node ${label}`);
  return node.index_files;
}
const SAVE = (label) => `Save ${label} first: the index files are written beside the .zuvo file.`;

before(async () => {
  ({ fixture, client, dir } = await launchInTemp(fixturePath, 'index-files-', [], 'orvane-index-files-test', 3));
});

after(() => closeInTemp({ fixture, client, dir }));

test('a never-saved node has no index paths and nothing to build or open', async () => {
  const files = await indexFiles('demo');
  assert.deepEqual(files, {
    cluster_patches: { clusters: null, images: null, members: null, path: null, stale_reason: null, state: 'none' },
    sift_index: { descriptors: null, images: null, path: null, stale_reason: null, state: 'none' },
  });
  assert.equal(await refusal('build_index_files', { reconstruction_label: 'demo' }), SAVE('demo'));
  assert.equal(await refusal('open_index_files', { reconstruction_label: 'demo' }), SAVE('demo'));
  assert.equal(await refusal('close_index_files', { reconstruction_label: 'demo' }), 'No index file is open beside demo.');
});

test('a quick build answers with the version reply, and a close stays none', async () => {
  const kdf = path.join(dir, 'small', 'small-sift-index.kdf');
  const matches = path.join(dir, 'small', 'small-cluster-patches.matches');
  const before = await indexFiles('small');
  assert.equal(before.sift_index.path, kdf);
  assert.equal(before.cluster_patches.path, matches);
  assert.equal(before.sift_index.state, 'none');

  const built = await json('build_index_files', { reconstruction_label: 'small' });
  assert.equal(built.reconstruction_label, 'small');
  if (built.running) {
    // Two images of sixteen features land well inside the 200 ms wait on an idle machine; a loaded one
    // may answer running instead, which is the same build reported later.
    assert.equal(built.operation, 'Build index files');
    await idle();
  } else {
    assert.equal(built.changed, true);
    assert.ok(built.report.startsWith(`Built the index files of small: the SIFT index ${kdf} with 32 descriptors of 2 images, and the cluster patches ${matches} with `), built.report);
  }
  const after = await indexFiles('small');
  assert.equal(after.sift_index.state, 'current');
  assert.equal(after.sift_index.descriptors, 32);
  assert.equal(after.sift_index.images, 2);
  assert.equal(after.cluster_patches.state, 'current');
  assert.equal(after.cluster_patches.images, 2);
  assert.deepEqual(Object.keys(after), ['cluster_patches', 'sift_index']);
  assert.deepEqual(Object.keys(after.cluster_patches), ['clusters', 'images', 'members', 'path', 'stale_reason', 'state']);

  const closed = await json('close_index_files', { reconstruction_label: 'small' });
  assert.equal(closed.reconstruction_label, 'small');
  assert.equal(closed.index_files.sift_index.state, 'none');
  assert.equal(closed.index_files.sift_index.path, kdf);
  assert.equal(closed.index_files.cluster_patches.state, 'none');
  // The Scene tree keeps refreshing; the files stay closed until asked for.
  await sleep(300);
  const later = await indexFiles('small');
  assert.equal(later.sift_index.state, 'none');
  assert.equal(later.cluster_patches.state, 'none');

  const opened = await json('open_index_files', { reconstruction_label: 'small' });
  assert.equal(opened.index_files.sift_index.state, 'current');
  assert.equal(opened.index_files.cluster_patches.state, 'current');
});

test('a build past 200 ms answers running, then lands; an index of other images is stale', async () => {
  const started = await json('build_index_files', { reconstruction_label: 'big' });
  assert.equal(started.running, true);
  assert.equal(started.operation, 'Build index files');
  assert.equal(started.reconstruction_label, 'big');
  assert.equal(typeof started.operation_id, 'number');
  assert.equal(await refusal('build_index_files', { reconstruction_label: 'big' }), 'big is busy: Build index files is still running.');
  await idle();
  const big = await indexFiles('big');
  assert.equal(big.sift_index.state, 'current');
  assert.equal(big.sift_index.descriptors, 48000);
  assert.equal(big.cluster_patches.state, 'current');

  const foreign = path.join(dir, 'big', 'big-sift-index.kdf');
  const opened = await json('open_index_files', { reconstruction_label: 'small', sift_index_path: foreign });
  const sift = opened.index_files.sift_index;
  assert.equal(sift.state, 'stale');
  assert.equal(sift.path, foreign);
  assert.equal(sift.stale_reason, `${foreign} indexes 24 images and this reconstruction has 2.`);
  assert.equal(sift.images, 24);
  // The default cluster-patch file beside small is opened again, and no longer fits that index.
  assert.equal(opened.index_files.cluster_patches.state, 'stale');
  assert.ok(opened.index_files.cluster_patches.stale_reason.includes(' was made from a SIFT index other than '));
});
