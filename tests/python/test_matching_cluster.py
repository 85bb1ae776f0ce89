"""orvane.matching cluster functions: background-floor clusters (in memory and over a .kdf) against a
NumPy reference over brute-force neighbours, pair matches, argument refusals and timing lines."""

import inspect
import os
import subprocess
import sys

import numpy as np
import pytest

import orvane.matching as M
import orvane.spatial as sp
from lock_probe import releases_the_lock

U32 = np.uint32


def planted_corpus(images=5, tracks=40, clutter=30, seed=0):
    """`tracks` base descriptors seen in every image with small noise, plus random clutter rows."""
    rng = np.random.default_rng(seed)
    base = rng.integers(0, 256, (tracks, 128))
    rows, starts = [], [0]
    for _ in range(images):
        seen = np.clip(base + rng.integers(-6, 7, base.shape), 0, 255)
        rows += [seen, rng.integers(0, 256, (clutter, 128))]
        starts.append(starts[-1] + tracks + clutter)
    return np.concatenate(rows).astype(np.uint8), np.array(starts, U32)


def brute_force_table(corpus, k):
    x = corpus.astype(np.int64)
    d2 = (x * x).sum(1)[:, None] + (x * x).sum(1)[None, :] - 2 * x @ x.T
    order = np.argsort(d2, axis=1, kind="stable")[:, :k]
    dists = np.take_along_axis(d2, order, axis=1)
    # Ties at the table's edge would make the exact table ambiguous.
    edge = np.take_along_axis(d2, np.argsort(d2, axis=1, kind="stable")[:, k:k + 1], axis=1)
    assert np.all(edge[:, 0] > dists[:, -1])
    return order, dists.astype(np.float32)


def reference_clusters(ids, dists, starts, d, alpha, min_size):
    """The clustering rules written out plainly, over an exact neighbour table."""
    n = ids.shape[0]
    img = np.searchsorted(starts, np.arange(n), side="right") - 1
    alpha = np.float32(alpha)
    links = []
    for r in range(n):
        threshold = np.sqrt(dists[r, d]) * alpha
        row = []
        for j in range(d + 1):
            nb = int(ids[r, j])
            if nb == r or img[nb] == img[r]:
                continue
            e = np.sqrt(dists[r, j])
            if threshold >= e:
                row.append((nb, e))
        links.append(row)
    order = sorted(range(n), key=lambda r: (-len(links[r]), r))
    visited = np.zeros(n, bool)
    cs, mi, mf = [0], [], []
    for s in order:
        if visited[s]:
            continue
        best = {img[s]: (0.0, s)}
        for nb, e in links[s]:
            if visited[nb]:
                continue
            if img[nb] not in best or (e, nb) < best[img[nb]]:
                best[img[nb]] = (e, nb)
        if len(best) < min_size:
            visited[s] = True
            continue
        for g in sorted(best):
            row = best[g][1]
            visited[row] = True
            mi.append(g)
            mf.append(row - starts[g])
        cs.append(len(mi))
    return [np.array(v, U32) for v in (cs, mi, mf)]


@pytest.fixture(scope="module")
def corpus():
    return planted_corpus(seed=1)  # a seed without distance ties at the tables' edges


def exact(corpus):
    return dict(num_trees=2, max_leaf_checks=len(corpus))


@pytest.mark.parametrize("d,alpha,min_size", [(6, 0.8, 2), (8, 0.6, 3), (5, 0.9, 1)])
def test_in_memory_clusters_equal_the_reference(corpus, d, alpha, min_size):
    descs, starts = corpus
    ids, dists = brute_force_table(descs, d + 1)
    expect = reference_clusters(ids, dists, starts, d, alpha, min_size)
    got = M.background_floor_clusters(descs, starts, d=d, alpha=alpha, min_size=min_size, **exact(descs))
    assert len(got) == 3
    for a, b in zip(got, expect):
        assert a.dtype == np.uint32 and a.ndim == 1 and a.flags.writeable
        np.testing.assert_array_equal(a, b)
    if (d, min_size) == (6, 2):
        assert len(got[0]) - 1 >= 35  # the planted tracks come back


def test_kdf_entry_equals_the_in_memory_one(corpus, tmp_path):
    descs, starts = corpus
    forest = sp.KdForest(descs, num_trees=2)
    path = tmp_path / "corpus.kdf"
    sp.write_kdf(forest, path)
    memory = M.background_floor_clusters(descs, starts, d=6, **exact(descs))
    for kwargs in [dict(), dict(query_workers=3, cache_bytes=1 << 20)]:
        got = M.background_floor_clusters_kdf(path, starts, 6, 0.8, 2, len(descs), **kwargs)
        for a, b in zip(got, memory):
            np.testing.assert_array_equal(a, b)
    got = M.background_floor_clusters_kdf(str(path), starts, d=6, max_leaf_checks=len(descs))
    np.testing.assert_array_equal(got[1], memory[1])
    # A chunk cap smaller than the file's pieces (also the compressed cap) is a reader limit.
    with pytest.raises(MemoryError):
        M.background_floor_clusters_kdf(path, starts, max_chunk_bytes=16)
    with pytest.raises(FileNotFoundError) as info:
        M.background_floor_clusters_kdf(tmp_path / "missing.kdf", starts)
    assert str(info.value).startswith(f"{tmp_path / 'missing.kdf'}: ")
    with pytest.raises(ValueError, match=r"^image_starts must be non-decreasing, start at 0, and end at N \(350\)$"):
        M.background_floor_clusters_kdf(path, np.array([0, 10], U32))


def test_strided_corpus_and_presets(corpus):
    descs, starts = corpus
    wide = np.zeros((2 * len(descs), 128), np.uint8)
    wide[::2] = descs
    a = M.background_floor_clusters(wide[::2], starts, d=6, preset="fast", seed=3)
    b = M.background_floor_clusters(np.ascontiguousarray(descs), starts, d=6, preset="fast", seed=3)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)
    M.background_floor_clusters(descs, starts, max_leaf_checks=0)  # a zero budget is accepted
    for kwargs, text in [(dict(preset="Fast"), "unknown preset \"Fast\"; expected 'balanced', 'fast', or 'accurate'"),
                         (dict(num_trees=0), "num_trees and leaf_size must be positive"),
                         (dict(leaf_size=0), "num_trees and leaf_size must be positive")]:
        with pytest.raises(ValueError) as info:
            M.background_floor_clusters(descs, starts, **kwargs)
        assert str(info.value) == text


def test_bit_identical_on_one_and_all_threads(corpus, tmp_path):
    # The pool is sized once per process from its CPU mask, so the one-thread run gets a process of its own.
    descs, starts = corpus
    np.save(tmp_path / "d.npy", descs)
    np.save(tmp_path / "s.npy", starts)
    script = (
        "import os, sys\n"
        "if sys.argv[1] == 'one': os.sched_setaffinity(0, {0})\n"
        "import numpy as np, orvane.matching as M\n"
        "d = np.load(sys.argv[2]); s = np.load(sys.argv[3])\n"
        "c = M.background_floor_clusters(d, s, d=6, preset='fast')\n"
        "p = M.clusters_to_pair_matches(*c, d, s)\n"
        "sys.stdout.write(''.join(a.tobytes().hex() for a in (*c, *p)))\n")
    env = {k: v for k, v in os.environ.items() if k != "ORVANE_CLUSTER_TIMING"}
    outs = [subprocess.run([sys.executable, "-c", script, which, str(tmp_path / "d.npy"), str(tmp_path / "s.npy")],
                           env=env, capture_output=True, text=True, check=True).stdout
            for which in ("one", "all")]
    assert outs[0] == outs[1] and outs[0]


def test_clustering_refusals():
    descs = np.zeros((5, 128), np.uint8)
    starts = np.array([0, 5], U32)
    cases = [
        ((descs, starts), dict(d=0), ValueError, "d (background rank) must be at least 1"),
        (("not an array", None), dict(d=0), ValueError, "d (background rank) must be at least 1"),
        ((descs, [0, 5]), {}, TypeError, "image_starts must be a 1-D uint32 array, got ?"),
        ((descs, np.array([0, 5], np.int64)), {}, TypeError, "image_starts must be a 1-D uint32 array, got int64"),
        ((descs, np.array([[0, 5]], U32)), {}, TypeError, "image_starts must be a 1-D uint32 array, got uint32"),
        ((descs.astype(np.float32), starts), {}, TypeError, "descriptors must be a uint8 array, got float32"),
        ((np.zeros(128, np.uint8), starts), {}, TypeError, "descriptors must be a uint8 array, got uint8"),
        ((np.zeros((5, 64), np.uint8), starts), {}, ValueError, "descriptors must be (N, 128); got width 64"),
        ((descs, starts), {}, ValueError, "corpus has 5 descriptors; need more than d (10) for the floor"),
        ((descs[:0], np.array([3], U32)), {}, ValueError, "descriptor corpus is empty"),
        ((descs, np.array([0, 3, 2, 5], U32)), dict(d=2), ValueError,
         "image_starts must be non-decreasing, start at 0, and end at N (5)"),
        ((descs, starts), dict(d="3"), TypeError, "argument 'd': "),
        ((descs, starts), dict(alpha="x"), TypeError, "argument 'alpha': "),
        ((descs, starts), dict(preset=3), TypeError, "argument 'preset': "),
        ((descs, starts), dict(min_size=None), TypeError, "argument 'min_size': "),
        ((descs, starts), dict(d=-1), OverflowError, ""),
    ]
    for args, kwargs, exc, text in cases:
        with pytest.raises(exc) as info:
            M.background_floor_clusters(*args, **kwargs)
        if text.endswith(": "):
            assert str(info.value).startswith(text)
        elif text:
            assert str(info.value) == text
    with pytest.raises(ValueError, match=r"^d \(background rank\) must be at least 1$"):
        M.background_floor_clusters_kdf("missing.kdf", None, d=0)
    with pytest.raises(TypeError, match=r"^argument 'path': "):
        M.background_floor_clusters_kdf(3.5, starts)
    with pytest.raises(TypeError, match=r"^image_starts must be a 1-D uint32 array, got \?$"):
        M.background_floor_clusters_kdf("x.kdf", [0, 5])


def test_worked_pair_matches():
    descs = np.zeros((4, 128), np.uint8)
    descs[1, :2] = descs[3, :2] = 10
    descs[2, :2] = (3, 4)
    got = M.clusters_to_pair_matches(np.array([0, 2, 4], U32), np.array([0, 1, 0, 2], U32),
                                     np.array([0, 0, 1, 0], U32), descs, np.array([0, 2, 3, 4], U32))
    pairs, counts, features, dists = got
    assert (pairs.dtype, counts.dtype, features.dtype, dists.dtype) == (U32, U32, U32, np.float32)
    np.testing.assert_array_equal(pairs, [[0, 1], [0, 2]])
    np.testing.assert_array_equal(counts, [1, 1])
    np.testing.assert_array_equal(features, [[0, 0], [1, 0]])
    np.testing.assert_array_equal(dists, np.array([5.0, 0.0], np.float32))
    empty = M.clusters_to_pair_matches(np.array([0], U32), np.array([], U32), np.array([], U32), descs,
                                       np.array([0, 4], U32))
    assert [a.shape for a in empty] == [(0, 2), (0,), (0, 2), (0,)]
    far = np.zeros((2, 128), np.uint8)
    far[1] = 255
    _, _, _, d = M.clusters_to_pair_matches(np.array([0, 2], U32), np.array([0, 1], U32), np.array([0, 0], U32), far,
                                            np.array([0, 1, 2], U32))
    assert d[0] == np.float32(np.sqrt(8323200.0)) == np.float32(2884.9956)


def test_pair_matches_of_clusters_equal_a_recount(corpus):
    descs, starts = corpus
    cs, mi, mf = M.background_floor_clusters(descs, starts, d=6, preset="fast")
    pairs, counts, features, dists = M.clusters_to_pair_matches(cs, mi, mf, descs[::1], starts)
    expect = []
    for c in range(len(cs) - 1):
        members = list(range(cs[c], cs[c + 1]))
        for i, a in enumerate(members):
            for b in members[i + 1:]:
                ra, rb = starts[mi[a]] + mf[a], starts[mi[b]] + mf[b]
                diff = descs[ra].astype(np.int64) - descs[rb].astype(np.int64)
                expect.append((mi[a], mi[b], mf[a], mf[b], np.float32(np.sqrt(float((diff * diff).sum())))))
    expect.sort(key=lambda r: r[:4])
    flat_pairs = np.repeat(pairs, counts, axis=0)
    np.testing.assert_array_equal(flat_pairs, [r[:2] for r in expect])
    np.testing.assert_array_equal(features, [r[2:4] for r in expect])
    np.testing.assert_array_equal(dists, np.array([r[4] for r in expect], np.float32))
    assert len(np.unique(pairs, axis=0)) == len(pairs) and np.all(counts >= 1)


def test_pair_match_refusals():
    descs = np.zeros((4, 128), np.uint8)
    ok = dict(cluster_starts=np.array([0, 2], U32), member_images=np.array([0, 1], U32),
              member_features=np.array([0, 0], U32), descriptors=descs, image_starts=np.array([0, 2, 3, 4], U32))
    cases = [
        (dict(member_features=np.array([0], U32)), "member_images (2) and member_features (1) must have the same length"),
        (dict(cluster_starts=np.array([], U32)), "cluster_starts must be non-decreasing, start at 0, and end at M (2)"),
        (dict(cluster_starts=np.array([0, 3], U32)), "cluster_starts must be non-decreasing, start at 0, and end at M (2)"),
        (dict(cluster_starts=np.array([1, 2], U32)), "cluster_starts must be non-decreasing, start at 0, and end at M (2)"),
        (dict(image_starts=np.array([0, 2, 3], U32)), "image_starts must be non-decreasing, start at 0, and end at N (4)"),
        (dict(image_starts=np.array([4], U32)), "image_starts must be non-decreasing, start at 0, and end at N (4)"),
        (dict(member_features=np.array([0, 1], U32)), "cluster member 1 (image 1, feature 1) is out of range"),
        (dict(member_images=np.array([3, 1], U32)), "cluster member 0 (image 3, feature 0) is out of range"),
        (dict(member_images=np.array([2, 2], U32), member_features=np.array([0, 4294967295], U32)),
         "cluster member 1 (image 2, feature 4294967295) is out of range"),
    ]
    for change, text in cases:
        with pytest.raises(ValueError) as info:
            M.clusters_to_pair_matches(**{**ok, **change})
        assert str(info.value) == text
    with pytest.raises(TypeError, match=r"^member_features must be a 1-D uint32 array, got int32$"):
        M.clusters_to_pair_matches(**{**ok, "member_features": np.array([0, 0], np.int32)})
    with pytest.raises(TypeError, match=r"^descriptors must be a uint8 array, got \?$"):
        M.clusters_to_pair_matches(**{**ok, "descriptors": [[0] * 128]})
    # Read-only and subclassed arrays are taken as they are.
    ro = np.array([0, 2], U32)
    ro.flags.writeable = False
    M.clusters_to_pair_matches(**{**ok, "cluster_starts": ro, "member_images": np.array([0, 1], U32).view(Sub)})


class Sub(np.ndarray):
    pass


def test_text_signatures_and_lock():
    assert str(inspect.signature(M.background_floor_clusters)) == (
        "(descriptors, image_starts, d=10, alpha=0.8, min_size=2, preset=None, num_trees=None, leaf_size=None, "
        "max_leaf_checks=None, seed=None)")
    assert str(inspect.signature(M.background_floor_clusters_kdf)) == (
        "(path, image_starts, d=10, alpha=0.8, min_size=2, max_leaf_checks=128, cache_bytes=None, "
        "max_chunk_bytes=None, query_workers=None)")
    assert str(inspect.signature(M.clusters_to_pair_matches)) == (
        "(cluster_starts, member_images, member_features, descriptors, image_starts)")
    descs, starts = planted_corpus(images=8, tracks=1500, clutter=500, seed=2)
    assert releases_the_lock(lambda: M.background_floor_clusters(descs, starts, d=6, preset="fast"))


TIMING_SCRIPT = """
import numpy as np, orvane.matching as M
rng = np.random.default_rng(0)
d = rng.integers(0, 256, (60, 128), dtype=np.uint8)
s = np.array([0, 20, 40, 60], np.uint32)
c = M.background_floor_clusters(d, s, d=3, preset='fast')
M.clusters_to_pair_matches(*c, d, s)
"""


@pytest.mark.parametrize("switch", [None, "", "1"])
def test_timing_lines_only_with_the_switch(switch):
    env = {k: v for k, v in os.environ.items() if k not in ("ORVANE_CLUSTER_TIMING", "ORVANE_KDFOREST_STATS")}
    if switch is not None:
        env["ORVANE_CLUSTER_TIMING"] = switch
        env["ORVANE_KDFOREST_STATS"] = switch
    out = subprocess.run([sys.executable, "-c", TIMING_SCRIPT], env=env, capture_output=True, text=True, check=True)
    lines = out.stderr.splitlines()
    if switch is None:
        assert lines == []
        return
    patterns = [
        r"KDFOREST_STATS: 60 queries, k=4, L_max=32, T=4 \| avg checks \d+\.\d, avg pushes \d+\.\d, avg pops \d+\.\d",
        r"CLUSTER_TIMING build=\d+\.\dms query=\d+\.\dms",
        r"CLUSTER_TIMING floor radius_ms=\d+\.\d seed_ms=\d+\.\d n=60 clusters=\d+",
        r"CLUSTER_TIMING pairs total_ms=\d+\.\d pairs=\d+ matches=\d+",
    ]
    import re
    assert len(lines) == 4
    for line, pattern in zip(lines, patterns):
        assert re.fullmatch(pattern, line), line
