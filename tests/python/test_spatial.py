"""orvane.spatial: k-d trees against brute force, the radius helper and the `.kdf` file functions."""

import os
import subprocess

import numpy as np
import pytest

import orvane.spatial as sp
from lock_probe import releases_the_lock

NONE = 4294967295
ORDER = [
    "KdTree2d", "KdTree3d", "KdForest", "LazyKdForest", "write_kdf", "read_kdf", "kdf_file_summary",
    "verify_kdf", "verify_sift_sources", "radius_for_feature_count",
]
TREES = [(sp.KdTree2d, 2), (sp.KdTree3d, 3)]
DTYPES = [np.float32, np.float64]


def test_names_come_in_order_and_classes_belong_to_the_submodule():
    assert sp.__all__ == ORDER
    for name in ORDER:
        obj = getattr(sp, name)
        if isinstance(obj, type):
            assert obj.__module__ == "orvane.spatial"


# ---- k-d trees ----

def cloud(d, dtype, n=300, seed=0):
    """Random points on a coarse grid, so that many coincide, plus exact copies of a few."""
    rng = np.random.default_rng(seed)
    pts = rng.integers(0, 12, size=(n, d)).astype(dtype) * dtype(0.25)
    pts[-10:] = pts[:10]
    return pts


def dist2(points, queries):
    diff = queries[:, None, :].astype(np.float64) - points[None, :, :].astype(np.float64)
    return (diff * diff).sum(axis=2)


def check_knn_rows(rows, d2, k, radius2=np.inf, exclude=None):
    """Each row: k slots, valid entries nearest first and never farther than any left-out point."""
    for i, row in enumerate(rows):
        valid = row[row != NONE]
        assert np.all(row[len(valid):] == NONE)
        cand = d2[i].copy()
        if exclude is not None:
            cand[exclude[i]] = np.inf
        allowed = np.flatnonzero(cand <= radius2)
        assert len(valid) == min(k, len(allowed))
        assert len(set(valid.tolist())) == len(valid)
        dv = cand[valid]
        # Single-precision trees rank by their own rounding, so near-ties may swap.
        assert np.all(np.diff(dv) >= -1e-5)
        if len(valid):
            rest = np.setdiff1d(allowed, valid)
            assert np.all(cand[rest] >= dv[-1] - 1e-5)
        if exclude is not None:
            assert exclude[i] not in valid.tolist()


@pytest.mark.parametrize("cls,d", TREES)
@pytest.mark.parametrize("dtype", DTYPES)
def test_queries_agree_with_brute_force(cls, d, dtype):
    pts = cloud(d, dtype)
    tree = cls(pts)
    assert tree.len == len(pts)
    assert tree.dtype == np.dtype(dtype).name
    q = cloud(d, dtype, n=40, seed=1) + dtype(0.1)
    d2 = dist2(pts, q)

    nearest = tree.nearest(q)
    assert nearest.dtype == np.uint32 and nearest.shape == (40,)
    assert np.allclose(d2[np.arange(40), nearest], d2.min(axis=1))

    for k in (1, 5, 17):
        rows = tree.nearest_k(q, k)
        assert rows.dtype == np.uint32 and rows.shape == (40, k)
        check_knn_rows(rows, d2, k)

    radius = 0.6
    offsets, indices = tree.within_radius(q, radius)
    assert offsets.dtype == np.uint32 and indices.dtype == np.uint32
    assert offsets.shape == (41,) and offsets[0] == 0 and offsets[-1] == len(indices)
    for i in range(40):
        got = sorted(indices[offsets[i]:offsets[i + 1]].tolist())
        assert got == np.flatnonzero(d2[i] <= np.float64(dtype(radius)) ** 2 + 1e-9).tolist()

    rows = tree.nearest_k_within_radius(q, 4, radius)
    assert rows.shape == (40, 4)
    check_knn_rows(rows, d2, 4, radius2=np.float64(dtype(radius)) ** 2 + 1e-9)

    self_rows = tree.self_nearest_k(3)
    assert self_rows.shape == (len(pts), 3)
    check_knn_rows(self_rows, dist2(pts, pts), 3, exclude=np.arange(len(pts)))

    nnd = tree.nearest_neighbor_distances()
    assert nnd.dtype == dtype and nnd.shape == (len(pts),)
    self_d2 = dist2(pts, pts)
    np.fill_diagonal(self_d2, np.inf)
    assert np.allclose(nnd, np.sqrt(self_d2.min(axis=1)), atol=1e-6)


@pytest.mark.parametrize("cls,d", TREES)
def test_duplicates_are_listed_first_and_never_the_point_itself(cls, d):
    pts = np.zeros((4, d))
    pts[3, 0] = 5.0
    rows = cls(pts).self_nearest_k(3)
    for i in range(3):
        assert sorted(rows[i, :2].tolist()) == sorted({0, 1, 2} - {i})
        assert rows[i, 2] == 3
    assert rows[3].tolist()[2] == NONE or 3 not in rows[3].tolist()
    assert cls(pts).self_nearest_k().shape == (4, 1)


@pytest.mark.parametrize("cls,d", TREES)
def test_small_and_empty_trees(cls, d):
    one = cls(np.zeros((1, d), np.float32))
    assert one.nearest_neighbor_distances().tolist() == [np.inf]
    assert one.self_nearest_k(2).tolist() == [[NONE, NONE]]
    assert one.nearest_k(np.ones((2, d), np.float32), 3).tolist() == [[0, NONE, NONE]] * 2

    empty = cls(np.zeros((0, d)))
    assert empty.len == 0
    assert empty.nearest(np.zeros((2, d))).tolist() == [NONE, NONE]
    assert empty.nearest_neighbor_distances().shape == (0,)
    offsets, indices = empty.within_radius(np.zeros((2, d)), 1.0)
    assert offsets.tolist() == [0, 0, 0] and indices.shape == (0,)

    tree = cls(np.arange(3 * d, dtype=np.float64).reshape(3, d))
    nan_row = np.full((1, d), np.nan)
    assert tree.nearest(nan_row).tolist() == [NONE]
    assert tree.nearest_k(np.zeros((3, d)), 0).shape == (3, 0)
    assert tree.self_nearest_k(0).shape == (3, 0)
    assert tree.nearest_k_within_radius(np.zeros((3, d)), 0, 1.0).shape == (3, 0)
    offsets, indices = tree.within_radius(np.zeros((0, d)), 1.0)
    assert offsets.tolist() == [0] and indices.shape == (0,)
    q = np.zeros((1, d))
    a = tree.within_radius(q, -4.0)
    b = tree.within_radius(q, 4.0)
    assert a[0].tolist() == b[0].tolist() and sorted(a[1].tolist()) == sorted(b[1].tolist())
    assert tree.nearest_k_within_radius(q, 3, -4.0).tolist() == tree.nearest_k_within_radius(q, 3, 4.0).tolist()


@pytest.mark.parametrize("cls,d", TREES)
def test_memory_layout_does_not_change_results(cls, d):
    base = np.asfortranarray(cloud(d, np.float64, n=200, seed=3))
    assert not base.flags.c_contiguous
    q_f = np.asfortranarray(cloud(d, np.float64, n=30, seed=4))
    a, b = cls(base), cls(np.ascontiguousarray(base))
    q_c = np.ascontiguousarray(q_f)
    assert a.nearest_k(q_f, 6).tolist() == b.nearest_k(q_c, 6).tolist()
    assert a.self_nearest_k(4).tolist() == b.self_nearest_k(4).tolist()
    assert a.nearest_k_within_radius(q_f[::2], 3, 0.7).tolist() == b.nearest_k_within_radius(q_c[::2], 3, 0.7).tolist()


def test_the_tree_keeps_its_own_copy_of_the_points():
    pts = np.array([[0.0, 0.0], [10.0, 10.0]])
    tree = sp.KdTree2d(pts)
    pts[0] = [100.0, 100.0]
    assert tree.nearest(np.array([[0.5, 0.5]])).tolist() == [0]


@pytest.mark.parametrize("make,exc,message", [
    (lambda: sp.KdTree2d(np.zeros((4, 3))), ValueError, "expected (N, 2) array, got (N, 3)"),
    (lambda: sp.KdTree3d(np.zeros((4, 2), np.float32)), ValueError, "expected (N, 3) array, got (N, 2)"),
    (lambda: sp.KdTree2d(np.zeros((4, 2), np.int64)), TypeError, "expected float32 or float64 array, got int64"),
    (lambda: sp.KdTree3d(np.zeros((4, 3), np.float16)), TypeError, "expected float32 or float64 array, got float16"),
    # The dtype is read before any conversion, so a list fails at that lookup.
    (lambda: sp.KdTree2d([[0.0, 0.0]]), AttributeError, "'list' object has no attribute 'dtype'"),
    (lambda: sp.KdTree3d(((0.0, 0.0, 0.0),)), AttributeError, "'tuple' object has no attribute 'dtype'"),
    (lambda: sp.KdTree2d(np.zeros(4)), TypeError, None),
    (lambda: sp.KdTree2d(), TypeError, None),
])
def test_construction_refusals(make, exc, message):
    with pytest.raises(exc) as info:
        make()
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("cls,d", TREES)
def test_query_refusals(cls, d):
    tree = cls(np.zeros((3, d), np.float32))
    wrong = d + 1
    with pytest.raises(ValueError) as info:
        tree.nearest(np.zeros((2, wrong), np.float32))
    assert str(info.value) == f"expected (M, {d}) array, got (M, {wrong})"
    for call in (lambda: tree.nearest(np.zeros((2, d))),
                 lambda: tree.nearest_k(np.zeros((2, d)), 1),
                 lambda: tree.within_radius(np.zeros(d, np.float32), 1.0),
                 lambda: tree.nearest_k([[0.0] * d], 1)):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(OverflowError):
        tree.nearest_k(np.zeros((2, d), np.float32), -1)
    with pytest.raises(TypeError):
        tree.within_radius(np.zeros((2, d), np.float32), "far")
    # The scalar arguments are converted before the query rows are looked at.
    with pytest.raises(OverflowError):
        tree.nearest_k(np.zeros((2, wrong)), -1)
    with pytest.raises(MemoryError):
        tree.nearest_k(np.zeros((2, d), np.float32), 2**63)
    with pytest.raises(MemoryError):
        tree.self_nearest_k(2**62)


HUGE = 2**31


@pytest.mark.parametrize("cls,d", TREES)
def test_a_k_far_past_the_points_is_refused_before_anything_is_allocated(cls, d):
    tree = cls(np.zeros((3, d), np.float32))
    q = np.zeros((2, d), np.float32)
    for call, rows, points in [(lambda: tree.nearest_k(q, HUGE), 2, "3 points"),
                               (lambda: tree.nearest_k_within_radius(q, HUGE, 1.0), 2, "3 points"),
                               (lambda: tree.self_nearest_k(HUGE), 3, "2 other points")]:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == (f"k = {HUGE} is more than the {points} can fill: "
                                   f"a {rows} x {HUGE} result would be nearly all empty")
    # A k past the points whose padding stays small is an ordinary query.
    assert tree.nearest_k(q, 1000).shape == (2, 1000) and (tree.nearest_k(q, 1000)[:, 3:] == NONE).all()
    assert tree.self_nearest_k(1000).shape == (3, 1000)


def seen_releasing(call, tries=5):
    """A release is only seen when this thread gets to run inside it, which a loaded machine may delay."""
    return any(releases_the_lock(call) for _ in range(tries))


def test_only_the_2d_radius_limited_search_releases_the_lock():
    rng = np.random.default_rng(5)
    t2, t3 = sp.KdTree2d(rng.random((20000, 2))), sp.KdTree3d(rng.random((20000, 3)))
    q2, q3 = rng.random((100000, 2)), rng.random((100000, 3))
    assert seen_releasing(lambda: t2.nearest_k_within_radius(q2, 8, 0.05))
    assert not releases_the_lock(lambda: t3.nearest_k_within_radius(q3, 8, 0.05))
    assert not releases_the_lock(lambda: t2.nearest_k(q2, 8))


def test_text_signatures():
    for cls, sentence in [(sp.KdTree2d, "A 2D KD-tree for spatial point queries."),
                          (sp.KdTree3d, "A 3D KD-tree for spatial point queries.")]:
        assert cls.__text_signature__ == "(positions)"
        assert cls.__doc__.startswith(sentence)
    for name, sig in [("nearest", "(query_points)"), ("nearest_k", "(query_points, k)"),
                      ("within_radius", "(query_points, radius)"), ("self_nearest_k", "(k=1)"),
                      ("nearest_k_within_radius", "(query_points, k, radius)"),
                      ("nearest_neighbor_distances", "()")]:
        for cls, _ in TREES:
            assert getattr(cls, name).__text_signature__ == "($self" + (", " + sig[1:] if sig != "()" else ")")
    with pytest.raises(AttributeError):
        sp.KdTree2d(np.zeros((1, 2))).len = 3


# ---- radius for a feature count ----

@pytest.mark.parametrize("args,expected", [
    ((4000, 3000, 10000, 50), 138.19766235351562),
    ((4000, 3000, 0, 50), 0.0),
    ((4000, 3000, 10000, 0), 0.0),
    ((1, 1, 1, 1), float(np.float32(np.sqrt(1 / np.pi)))),
])
def test_radius_for_feature_count(args, expected):
    assert sp.radius_for_feature_count(*args) == expected
    assert float(np.float32(expected)) == expected


def test_radius_for_feature_count_arguments():
    assert sp.radius_for_feature_count(image_width=4000, image_height=3000, keypoint_count=10000,
                                       target=50) == 138.19766235351562
    with pytest.raises(OverflowError):
        sp.radius_for_feature_count(-1, 3000, 10, 5)
    with pytest.raises(OverflowError):
        sp.radius_for_feature_count(2**32, 3000, 10, 5)
    with pytest.raises(TypeError):
        sp.radius_for_feature_count(4000.0, 3000, 10, 5)
    with pytest.raises(TypeError):
        sp.radius_for_feature_count(4000, 3000, 10)


# ---- .kdf files ----

TOOLS_DIR = os.environ.get("ORVANE_TOOLS_DIR")


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    tool = os.path.join(TOOLS_DIR or "", "write_sample_kdf")
    if not TOOLS_DIR or not os.path.isfile(tool):
        pytest.skip("the sample writer is not built (ORVANE_TOOLS_DIR)")
    out = tmp_path_factory.mktemp("kdf")
    subprocess.run([tool, str(out)], check=True)
    return out


def test_verify_kdf_counts(samples):
    result = sp.verify_kdf(samples / "corpus.kdf")
    assert list(result) == ["features", "trees", "chunks", "descriptor_blocks", "geometry_blocks", "origin_blocks"]
    assert result["features"] == 1000 and result["trees"] == 2
    assert all(type(v) is int for v in result.values())
    assert sp.verify_kdf(str(samples / "small.kdf"))["features"] == 3


def test_summary_keys_and_values(samples):
    s = sp.kdf_file_summary(samples / "corpus.kdf")
    assert list(s) == [
        "feature_count", "dimension", "scalar_type", "tree_count", "descriptor_block_rows", "target_chunk_bytes",
        "chunks_per_tree", "nodes_per_tree", "has_sources", "has_feature_geometry", "file_bytes",
        "payload_compressed_bytes", "payload_decoded_bytes", "sections",
    ]
    assert (s["feature_count"], s["dimension"], s["scalar_type"], s["tree_count"]) == (1000, 128, "uint8", 2)
    assert len(s["chunks_per_tree"]) == 2 and len(s["nodes_per_tree"]) == 2
    assert s["has_sources"] is False
    assert s["file_bytes"] == os.path.getsize(samples / "corpus.kdf")
    assert s["file_bytes"] > s["payload_compressed_bytes"]
    assert s["sections"] and all(list(e) == ["section", "entries", "compressed_bytes", "decoded_bytes"]
                                 for e in s["sections"])
    assert sum(e["compressed_bytes"] for e in s["sections"]) == s["payload_compressed_bytes"]
    assert sp.kdf_file_summary(samples / "small.kdf")["has_sources"] is True
    with pytest.raises(MemoryError) as info:
        sp.kdf_file_summary(samples / "corpus.kdf", max_metadata_bytes=1)
    assert str(info.value).startswith("resource limit exceeded: ")
    with pytest.raises(TypeError):
        sp.kdf_file_summary(samples / "corpus.kdf", 1)


def test_missing_and_damaged_files(samples, tmp_path):
    missing = tmp_path / "missing.kdf"
    for call in (sp.verify_kdf, sp.verify_sift_sources, sp.kdf_file_summary):
        with pytest.raises(FileNotFoundError) as info:
            call(missing)
        assert str(info.value) == f"{missing}: {os.strerror(2)}"
    with pytest.raises(IsADirectoryError):
        sp.verify_kdf(tmp_path)

    damaged = tmp_path / "damaged.kdf"
    data = bytearray((samples / "corpus.kdf").read_bytes())
    data[len(data) // 3] ^= 0xFF
    damaged.write_bytes(bytes(data))
    with pytest.raises(OSError) as info:
        sp.verify_kdf(damaged)
    assert type(info.value) is OSError

    junk = tmp_path / "junk.kdf"
    junk.write_bytes(b"not a zip archive at all")
    with pytest.raises(OSError) as info:
        sp.kdf_file_summary(junk)
    assert type(info.value) is OSError


def test_verify_sift_sources_refusals(samples, tmp_path):
    with pytest.raises(OSError) as info:
        sp.verify_sift_sources(samples / "corpus.kdf")
    assert type(info.value) is OSError
    assert str(info.value) == "invalid KDF format: forest has no SIFT sources"

    # The sample's provenance records the workspace "ws" beside the file and image "cam0/img_0.jpg".
    copy = tmp_path / "small.kdf"
    copy.write_bytes((samples / "small.kdf").read_bytes())
    with pytest.raises(FileNotFoundError) as info:
        sp.verify_sift_sources(copy)
    assert str(info.value) == f"SIFT source is missing: {tmp_path}"
    (tmp_path / "ws").mkdir()
    with pytest.raises(FileNotFoundError) as info:
        sp.verify_sift_sources(copy)
    assert str(info.value) == f"SIFT source is missing: {tmp_path / 'ws' / 'cam0' / 'features' / 'img_0.jpg.sift'}"


def test_file_functions_release_the_lock(samples):
    assert seen_releasing(lambda: sp.verify_kdf(samples / "corpus.kdf"))


# ---- in-memory KD-forests ----

def descriptors(n, d=128, seed=0):
    return np.random.default_rng(seed).integers(0, 256, size=(n, d), dtype=np.uint8)


def brute_force_sq(corpus, queries):
    c, q = corpus.astype(np.int64), queries.astype(np.int64)
    return ((q[:, None, :] - c[None, :, :]) ** 2).sum(axis=2)


def test_forest_query_equals_brute_force():
    corpus, queries = descriptors(2000, seed=1), descriptors(40, seed=2)
    forest = sp.KdForest(corpus, preset="accurate")
    assert (forest.len, forest.dim, forest.num_trees, forest.max_leaf_checks) == (2000, 128, 8, 512)
    assert forest.dtype == "uint8" and forest.is_empty is False
    idx, dist = forest.query(queries, k=3, max_leaf_checks=100000)
    assert idx.shape == dist.shape == (40, 3) and idx.dtype == np.uint32 and dist.dtype == np.float32
    d2 = brute_force_sq(corpus, queries)
    expected = np.sort(d2, axis=1)[:, :3]
    np.testing.assert_array_equal(np.round(dist.astype(np.float64) ** 2), expected)
    np.testing.assert_array_equal(d2[np.arange(40)[:, None], idx], expected)
    # Self queries find themselves at distance 0.
    i0, d0 = forest.query(corpus[:10], k=1, max_leaf_checks=100000)
    assert list(i0[:, 0]) == list(range(10)) and not d0.any()


def test_forest_query_edges():
    corpus = descriptors(5, d=16)
    forest = sp.KdForest(corpus, preset="fast", seed=3)
    idx, dist = forest.query(corpus, k=8)
    assert idx.shape == (5, 8)
    assert (idx[:, 5:] == NONE).all() and np.isinf(dist[:, 5:]).all()
    assert sorted(idx[0, :5]) == list(range(5))
    assert (np.diff(dist[:, :5], axis=1) >= 0).all()
    # Every reported distance is the root of the integer squared distance.
    np.testing.assert_array_equal(dist[:, :5], np.sort(np.sqrt(brute_force_sq(corpus, corpus)), axis=1).astype(np.float32))
    idx, dist = forest.query(corpus, k=0)
    assert idx.shape == dist.shape == (5, 0)
    # A cut-off keeps only the point itself.
    idx, dist = forest.query(corpus, k=3, max_dist=0.0)
    assert list(idx[:, 0]) == list(range(5)) and (idx[:, 1:] == NONE).all() and np.isinf(dist[:, 1:]).all()
    # Layout does not change the answer.
    fortran = np.asfortranarray(corpus)
    strided = np.repeat(corpus, 2, axis=1)[:, ::2]
    for q in (fortran, strided):
        np.testing.assert_array_equal(forest.query(q, k=2)[0], forest.query(corpus, k=2)[0])
    empty = sp.KdForest(np.zeros((0, 128), np.uint8))
    assert (empty.len, empty.is_empty, empty.dim) == (0, True, 128)
    idx, dist = empty.query(descriptors(2), k=2)
    assert (idx == NONE).all() and np.isinf(dist).all()


@pytest.mark.parametrize("kwargs,trees,budget", [
    ({}, 4, 128),
    ({"preset": "fast"}, 4, 32),
    ({"preset": "accurate"}, 8, 512),
    ({"preset": "fast", "num_trees": 8}, 8, 32),
    ({"max_leaf_checks": 0}, 4, 0),
    ({"preset": None, "num_trees": 2, "leaf_size": 1, "seed": 2**64 - 1}, 2, 128),
])
def test_forest_presets(kwargs, trees, budget):
    forest = sp.KdForest(descriptors(50, d=8), **kwargs)
    assert (forest.num_trees, forest.max_leaf_checks) == (trees, budget)


@pytest.mark.parametrize("args,kwargs,exc,message", [
    ((np.zeros((4, 8), np.float32),), {}, TypeError, "descriptors must be a uint8 array, got float32"),
    ((np.zeros(8, np.uint8),), {}, TypeError, "descriptors must be a uint8 array, got uint8"),
    (([[1, 2]],), {}, TypeError, "descriptors must be a uint8 array, got ?"),
    ((np.zeros((4, 0), np.uint8),), {"preset": "nope"}, ValueError, "descriptors must have a positive width"),
    ((np.zeros((4, 8), np.uint8),), {"preset": "FAST"}, ValueError,
     "unknown preset \"FAST\"; expected 'balanced', 'fast', or 'accurate'"),
    ((np.zeros((4, 8), np.uint8),), {"preset": 'a"b\\', "num_trees": 2, "max_leaf_checks": 2}, ValueError,
     "unknown preset \"a\\\"b\\\\\"; expected 'balanced', 'fast', or 'accurate'"),
    ((np.zeros((4, 8), np.uint8),), {"num_trees": 0}, ValueError, "num_trees and leaf_size must be positive"),
    ((np.zeros((4, 8), np.uint8),), {"leaf_size": 0}, ValueError, "num_trees and leaf_size must be positive"),
    ((np.zeros((4, 0), np.uint8),), {"num_trees": -1}, OverflowError, None),
    ((np.zeros((4, 8), np.uint8),), {"preset": 3}, TypeError, None),
])
def test_forest_construction_refusals(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        sp.KdForest(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message


def test_forest_query_and_layout_refusals():
    forest = sp.KdForest(descriptors(30), preset="fast")
    with pytest.raises(ValueError, match="^query width 64 does not match forest dim 128$"):
        forest.query(descriptors(5, d=64))
    with pytest.raises(TypeError, match="^query descriptors must be a uint8 array, got float64$"):
        forest.query(np.zeros((2, 128)))
    with pytest.raises(TypeError):
        forest.query(descriptors(2), k=None)
    with pytest.raises(MemoryError):
        forest.query(descriptors(2), k=2**62)
    with pytest.raises(ValueError) as info:
        forest.query(descriptors(2), k=2**31)
    assert str(info.value) == ("k = 2147483648 is more than the 30 indexed descriptors can fill: "
                               "a 2 x 2147483648 result would be nearly all empty")
    with pytest.raises(IndexError, match="^tree 4 out of range; the forest has 4$"):
        forest.leaf_layout(4)


def test_forest_cut_off_is_squared_so_its_sign_does_not_matter():
    # Squared distances 0, 1, 2, 4 and 9 from the zero query.
    corpus = np.array([[0, 0, 0, 0], [1, 0, 0, 0], [1, 1, 0, 0], [2, 0, 0, 0], [3, 0, 0, 0]], np.uint8)
    forest = sp.KdForest(corpus, leaf_size=2)
    q = np.zeros((1, 4), np.uint8)
    idx, dist = forest.query(q, k=5, max_dist=1.5)  # cap 3: 2.25 rounded up
    assert sorted(idx[0, :3]) == [0, 1, 2] and (idx[0, 3:] == NONE).all()
    for cut in (-1.5, -2.0, 2.0, -np.inf):
        np.testing.assert_array_equal(forest.query(q, k=5, max_dist=cut)[0],
                                      forest.query(q, k=5, max_dist=abs(cut))[0])
    # A cut-off that is not a number keeps exact duplicates only.
    idx, dist = forest.query(q, k=5, max_dist=float("nan"))
    assert idx[0].tolist() == [0] + [NONE] * 4 and dist[0, 0] == 0.0 and np.isinf(dist[0, 1:]).all()


def test_leaf_layout_partitions_every_tree():
    forest = sp.KdForest(descriptors(500, d=16), num_trees=3, leaf_size=8)
    for t in range(3):
        ids, starts = forest.leaf_layout(t)
        assert ids.dtype == starts.dtype == np.uint32
        assert sorted(ids) == list(range(500))
        assert starts[0] == 0 and (np.diff(starts.astype(np.int64)) > 0).all() and starts[-1] < 500
        sizes = np.diff(np.append(starts.astype(np.int64), 500))
        assert sizes.max() <= 8


def test_forest_build_and_query_release_the_lock():
    corpus = descriptors(60000, d=64, seed=4)
    assert seen_releasing(lambda: sp.KdForest(corpus, preset="accurate"))
    forest = sp.KdForest(corpus[:5000], preset="fast")
    queries = descriptors(30000, d=64, seed=5)
    assert seen_releasing(lambda: forest.query(queries, k=4, max_leaf_checks=256))


# ---- writing, reading and opening .kdf files ----

def sources_for(n, images=2):
    return {
        "workspace": {
            "absolute_path": "/data/ws", "relative_path": "ws",
            "contents": {"feature_tool": "sift", "feature_type": "sift", "feature_prefix_dir": "features",
                         "feature_options": "{\"peak\": 0.01}"},
        },
        "image_names": [f"img_{i}.jpg" for i in range(images)],
        "feature_tool_hashes": [bytes([i]) * 16 for i in range(images)],
        "sift_content_hashes": [bytes([100 + i] * 16) for i in range(images)],
        "image_indexes": [i % images for i in range(n)],
        "image_feature_indexes": [i // images for i in range(n)],
        "positions": np.arange(2 * n, dtype=np.float32).reshape(n, 2),
        "affine_shapes": np.arange(4 * n, dtype=np.float32).reshape(n, 2, 2) + 0.5,
    }


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    out = tmp_path_factory.mktemp("written")
    corpus = descriptors(300, d=128, seed=7)
    forest = sp.KdForest(corpus, preset="fast", seed=1)
    plain, with_sources = out / "plain.kdf", out / "sources.kdf"
    sp.write_kdf(forest, plain)
    sp.write_kdf(forest, str(with_sources), sources=sources_for(300), descriptor_block_bytes=256)
    return forest, corpus, plain, with_sources


def test_write_then_read_keeps_the_forest(written):
    forest, corpus, plain, with_sources = written
    assert sp.verify_kdf(plain)["features"] == 300
    for path in (plain, with_sources):
        back = sp.read_kdf(path)
        assert isinstance(back, sp.KdForest)
        assert (back.len, back.dim, back.num_trees, back.max_leaf_checks) == (300, 128, 4, 32)
        for t in range(forest.num_trees):
            for a, b in zip(back.leaf_layout(t), forest.leaf_layout(t)):
                np.testing.assert_array_equal(a, b)
        for a, b in zip(back.query(corpus[:20], k=4), forest.query(corpus[:20], k=4)):
            np.testing.assert_array_equal(a, b)
    assert sp.kdf_file_summary(with_sources)["has_sources"] is True
    assert sp.read_kdf(plain, cache_bytes=1 << 20, max_chunk_bytes=1 << 24).len == 300


def test_lazy_forest_matches_the_in_memory_one(written):
    forest, corpus, plain, _ = written
    lazy = sp.LazyKdForest(plain, query_workers=2)
    assert (lazy.len, lazy.dim, lazy.dtype, lazy.is_empty) == (300, 128, "uint8", False)
    assert lazy.path == plain and type(lazy.path).__name__.endswith("Path")
    queries = descriptors(25, d=128, seed=8)
    for k, budget in [(1, 32), (3, 128), (5, 1000)]:
        for a, b in zip(lazy.query(queries, k=k, max_leaf_checks=budget),
                        forest.query(queries, k=k, max_leaf_checks=budget)):
            np.testing.assert_array_equal(a, b)
    idx, dist, stats = lazy.query_with_stats(np.asfortranarray(queries), 3)
    np.testing.assert_array_equal(idx, lazy.query(queries, 3)[0])
    assert list(stats) == ["checks", "pushes", "pops"] and stats["checks"] > 0
    idx, dist, stats = lazy.query_with_stats(queries, k=0)
    assert idx.shape == (25, 0) and stats == {"checks": 0, "pushes": 0, "pops": 0}
    idx, dist = lazy.query(np.zeros((0, 128), np.uint8), k=2)
    assert idx.shape == dist.shape == (0, 2)
    idx, dist = lazy.query(corpus[:4], k=3, max_dist=0.0)
    assert list(idx[:, 0]) == [0, 1, 2, 3] and (idx[:, 1:] == NONE).all() and np.isinf(dist[:, 1:]).all()


def test_lazy_forest_query_refusals(written):
    lazy = sp.LazyKdForest(written[2])
    cases = [
        ((np.zeros((2, 128), np.float32),), {}, TypeError, "query descriptors must be a uint8 array, got float32"),
        ((np.zeros((4, 129), np.uint8),), {}, ValueError, "query width 129 does not match file dim 128"),
        ((np.zeros((4, 128), np.uint8),), {"max_dist": -1.0}, ValueError,
         "invalid query: max_dist must be nonnegative and not NaN"),
        ((np.zeros((4, 128), np.uint8),), {"k": None}, TypeError, None),
        ((np.zeros((4, 128), np.uint8),), {"max_leaf_checks": None}, TypeError, None),
        ((np.zeros((4, 128), np.uint8),), {"k": 2**31}, ValueError,
         "k = 2147483648 is more than the 300 indexed descriptors can fill: "
         "a 4 x 2147483648 result would be nearly all empty"),
    ]
    for args, kwargs, exc, message in cases:
        for call in (lazy.query, lazy.query_with_stats):
            with pytest.raises(exc) as info:
                call(*args, **kwargs)
            if message is not None:
                assert str(info.value) == message


def test_lazy_forest_open_refusals(written, tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        sp.LazyKdForest(tmp_path / "missing.kdf")
    assert str(info.value) == f"{tmp_path / 'missing.kdf'}: {os.strerror(2)}"
    for kwargs, message in [({"cache_bytes": 0}, "resource limit exceeded: all byte limits must be positive"),
                            ({"max_chunk_bytes": 0}, "resource limit exceeded: all byte limits must be positive"),
                            ({"query_workers": 0}, "resource limit exceeded: query_workers must be positive")]:
        with pytest.raises(MemoryError) as info:
            sp.LazyKdForest(written[2], **kwargs)
        assert str(info.value) == message
    with pytest.raises(TypeError):
        sp.LazyKdForest(written[2], 1)
    with pytest.raises(OverflowError):
        sp.LazyKdForest(written[2], cache_bytes=-1)


def test_lazy_forest_repr_escapes_the_path(written, tmp_path):
    odd = tmp_path / 'a"b.kdf'
    odd.write_bytes(written[2].read_bytes())
    lazy = sp.LazyKdForest(str(odd))
    assert repr(lazy) == 'LazyKdForest(path="' + str(odd).replace('"', '\\"') + '", len=300, dim=128)'


def test_provenance_reads(written):
    _, _, plain, with_sources = written
    bare = sp.LazyKdForest(plain)
    assert bare.image_table() is None
    assert bare.resolve_origins([0, 1]) is None
    assert bare.resolve_feature_geometry([0]) is None
    lazy = sp.LazyKdForest(with_sources)
    table = lazy.image_table()
    src = sources_for(300)
    assert list(table) == ["names", "feature_tool_hashes", "sift_content_hashes"]
    assert table["names"] == src["image_names"]
    assert table["feature_tool_hashes"] == src["feature_tool_hashes"]
    assert table["sift_content_hashes"] == src["sift_content_hashes"]
    images, features = lazy.resolve_origins([7, 7, 3])
    assert images.dtype == np.uint32 and list(images) == [1, 1, 1] and list(features) == [3, 3, 1]
    geometry = lazy.resolve_feature_geometry(np.array([5, 0], np.uint32))
    assert geometry.shape == (2, 3, 2) and geometry.dtype == np.float32
    np.testing.assert_array_equal(geometry[0], [[10, 11], [20.5, 21.5], [22.5, 23.5]])
    assert lazy.resolve_feature_geometry([]).shape == (0, 3, 2)
    with pytest.raises(ValueError, match="^invalid query: feature ID 300 is out of range$"):
        lazy.resolve_origins([300])
    with pytest.raises(TypeError):
        lazy.resolve_origins("12")


def test_io_stats_and_reset(written):
    lazy = sp.LazyKdForest(written[2])
    stats = lazy.io_stats()
    assert list(stats) == ["read_calls", "compressed_bytes", "decoded_bytes", "cache_hits", "cache_misses",
                           "evictions", "duplicate_load_waits", "resident_bytes", "peak_resident_bytes",
                           "in_flight_bytes", "peak_in_flight_bytes", "address_map_bytes"]
    lazy.query(descriptors(20, d=128), k=2)
    lazy.query(descriptors(20, d=128), k=2)
    before = lazy.io_stats()
    assert before["decoded_bytes"] > 0 and before["cache_hits"] > 0 and before["resident_bytes"] > 0
    assert lazy.reset_io_stats() is None
    after = lazy.io_stats()
    counters = list(after)[:7]
    assert all(after[c] == 0 for c in counters)
    assert after["resident_bytes"] == before["resident_bytes"] == after["peak_resident_bytes"]
    assert after["peak_in_flight_bytes"] == after["in_flight_bytes"]


def test_lazy_query_releases_the_lock(tmp_path):
    corpus = descriptors(20000, d=64, seed=9)
    path = tmp_path / "big.kdf"
    sp.write_kdf(sp.KdForest(corpus, preset="fast"), path)
    lazy = sp.LazyKdForest(path)
    queries = descriptors(20000, d=64, seed=10)
    assert seen_releasing(lambda: lazy.query(queries, k=4, max_leaf_checks=256))


def test_write_kdf_never_touches_an_existing_path(written, tmp_path):
    forest = written[0]
    existing = tmp_path / "taken.kdf"
    existing.write_bytes(b"")
    directory = tmp_path / "dir.kdf"
    directory.mkdir()
    for path in (existing, directory):
        with pytest.raises(FileExistsError) as info:
            sp.write_kdf(forest, path)
        assert str(info.value) == f"{path} already exists"
    assert existing.read_bytes() == b"" and directory.is_dir()


def sources_with(**changes):
    s = sources_for(300)
    for key, value in changes.items():
        if key in ("contents",):
            s["workspace"].pop("contents")
        elif key in s["workspace"]["contents"]:
            s["workspace"]["contents"][key] = value
        else:
            s[key] = value
    return s


@pytest.mark.parametrize("sources,exc,message", [
    ([], KeyError, 'sources is missing "workspace"'),
    (sources_with(contents=None), KeyError, 'sources is missing "contents"'),
    (sources_with(feature_tool_hashes="x" * 16), TypeError, "feature_tool_hashes must be a sequence of bytes"),
    (sources_with(feature_tool_hashes=["x" * 16]), TypeError, "feature_tool_hashes must be a sequence of bytes"),
    (sources_with(sift_content_hashes=[bytes(16), bytes(15)]), ValueError,
     "sift_content_hashes entries must be exactly 16 bytes, got 15"),
    (sources_with(image_indexes=[0, 0, 0], image_feature_indexes=[0, 1]), ValueError,
     "image_indexes has 3 entries but image_feature_indexes has 2"),
    (sources_with(image_indexes=[0, 0, 0], image_feature_indexes=[0, 1, 2],
                  positions=np.zeros((3, 3), np.float32)), ValueError,
     "positions must be (N, 2) and affine_shapes (N, 2, 2) for N=3"),
    (sources_with(positions=np.zeros((300, 2))), TypeError, None),
    (sources_with(feature_options={"a": 1}), TypeError,
     "sources['workspace']['contents']['feature_options'] must be a JSON string"),
    (sources_with(feature_options="{not json"), ValueError, "feature_options: "),
    (sources_with(image_names="img"), TypeError, None),
])
def test_write_kdf_source_refusals(written, tmp_path, sources, exc, message):
    path = tmp_path / "out.kdf"
    with pytest.raises(exc) as info:
        sp.write_kdf(written[0], path, sources=sources)
    if message is not None:
        text = info.value.args[0] if exc is KeyError else str(info.value)
        assert text.startswith(message) if message.endswith(": ") else text == message
    assert not path.exists()


def test_write_kdf_refusals_leave_no_file(written, tmp_path):
    forest = written[0]
    path = tmp_path / "out.kdf"
    with pytest.raises(ValueError, match="^descriptor_block_bytes must be positive$"):
        sp.write_kdf(forest, path, descriptor_block_bytes=0, sources=[])
    with pytest.raises(OverflowError):
        sp.write_kdf(forest, path, descriptor_block_bytes=-1)
    with pytest.raises(OSError) as info:
        sp.write_kdf(forest, path, sources=sources_for(299))
    assert type(info.value) is OSError
    with pytest.raises(TypeError):
        sp.write_kdf(forest, path, descriptor_order="0123")
    with pytest.raises(TypeError):
        sp.write_kdf(np.zeros((3, 3), np.uint8), path)
    with pytest.raises(OSError):
        sp.write_kdf(forest, path, descriptor_order=[0] * 300)
    assert not path.exists() and not list(tmp_path.iterdir())
    order = np.arange(300, dtype=np.uint32)[::-1].copy()
    sp.write_kdf(forest, path, descriptor_order=order, compression_level=1, chunk_bytes=4096, origin_block_rows=64)
    lazy = sp.LazyKdForest(path)
    np.testing.assert_array_equal(lazy.query(written[1][:5], k=1)[0][:, 0], np.arange(5))


def test_read_kdf_refusals(written, tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        sp.read_kdf(tmp_path / "missing.kdf")
    assert str(info.value) == f"{tmp_path / 'missing.kdf'}: {os.strerror(2)}"
    with pytest.raises(MemoryError) as info:
        sp.read_kdf(written[2], cache_bytes=0)
    assert str(info.value) == "resource limit exceeded: all byte limits must be positive"
