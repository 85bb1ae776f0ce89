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
    present = [name for name in ORDER if name in sp.__all__]
    assert sp.__all__ == present
    assert {"KdTree2d", "KdTree3d", "kdf_file_summary", "verify_kdf", "verify_sift_sources",
            "radius_for_feature_count"} <= set(present)
    for name in present:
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
    (lambda: sp.KdTree2d([[0.0, 0.0]]), AttributeError, None),
    (lambda: sp.KdTree2d(np.zeros(4)), TypeError, None),
    (lambda: sp.KdTree2d(), TypeError, None),
])
def test_construction_refusals(make, exc, message):
    with pytest.raises(exc) as info:
        make()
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
        assert str(info.value) == os.strerror(2)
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
