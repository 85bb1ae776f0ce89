"""orvane.analysis: alignment and pose transforms, point correspondences, merges and track filters, the
narrow-track mask, image-pair graphs, the observation adjacency graph, coverage grids and surfel normals."""

import math

import numpy as np
import pytest

from lock_probe import releases_the_lock
from orvane import _orvane
from test_reconstruction import recon_dict
from test_reconstruction_noise import scene, write_sifts
from argument_notes import noted

an = _orvane.analysis
geo = _orvane.geometry
ZR = _orvane.reconstruction.ZuvoReconstruction

U32 = np.uint32


def notes(info):
    return getattr(info.value, "__notes__", [])


def u32(*values):
    return np.array(values, U32)


def fortran(a):
    return np.asfortranarray(a)


def strided(a):
    """The same values in a view that is not contiguous."""
    wide = np.repeat(a, 2, axis=0)
    return wide[::2]


def quat_about(axis, angle):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    return np.concatenate([[math.cos(angle / 2)], math.sin(angle / 2) * axis])


def rotation_matrix(q):
    w, x, y, z = np.asarray(q, float) / np.linalg.norm(q)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


def similarity(rng, n=50, scale=2.5):
    q = quat_about([1.0, 2.0, 3.0], 0.7)
    t = np.array([1.0, -2.0, 0.5])
    src = rng.normal(size=(n, 3))
    dst = scale * src @ rotation_matrix(q).T + t
    return src, dst, q, t, scale


# --- 35.101: alignment and pose transforms ---------------------------------------------------------------

def test_estimate_alignment_recovers_a_similarity():
    src, dst, q, t, s = similarity(np.random.default_rng(1))
    T = an.estimate_alignment_rs(src, dst)
    assert isinstance(T, geo.Se3Transform)
    assert abs(T.scale - s) < 1e-9
    np.testing.assert_allclose(T.translation, t, atol=1e-9)
    np.testing.assert_allclose(T.apply_to_points(src), dst, atol=1e-9)
    rigid = an.estimate_alignment_rs(src, dst, estimate_scale=False)
    assert rigid.scale == 1.0
    for keep in (0.1, 0.5, 1.0):
        same = an.estimate_alignment_rs(src, dst, rounds=1, keep_fraction=keep)
        assert same.scale == T.scale and np.array_equal(same.translation, T.translation)
    # Fortran order and strided views read the same values.
    F = an.estimate_alignment_rs(fortran(src), strided(dst))
    assert F.scale == T.scale and np.array_equal(F.translation, T.translation)


def test_estimate_alignment_trimming_drops_outliers():
    src, dst, q, t, s = similarity(np.random.default_rng(2), n=40)
    dst[:4] += 50.0
    plain = an.estimate_alignment_rs(src, dst)
    trimmed = an.estimate_alignment_rs(src, dst, rounds=3, keep_fraction=0.8)
    assert abs(trimmed.scale - s) < 1e-9 and abs(plain.scale - s) > 1e-3


@pytest.mark.parametrize("src, dst, message", [
    (np.zeros((0, 3)), np.zeros((0, 3)), "Need at least 1 point"),
    (np.zeros((4, 3)), np.zeros((3, 3)), "Point slice length does not match n_points * 3"),
    (np.zeros((4, 2)), np.zeros((4, 2)), "source_points must have shape (N, 3)"),
    (np.zeros((4, 3)), np.zeros((4, 4)), "target_points must have shape (N, 3)"),
    (np.array([[0.0, 0, 0], [1, 0, 0], [0, np.nan, 0]]), np.eye(3), "source point 2 is not finite"),
    (np.eye(3), np.array([[0.0, 0, 0], [np.inf, 0, 0], [0, 1, 0]]), "target point 1 is not finite"),
])
def test_estimate_alignment_refusals(src, dst, message):
    with pytest.raises(ValueError) as info:
        an.estimate_alignment_rs(src, dst)
    assert str(info.value) == message


def test_estimate_alignment_conversions():
    with pytest.raises(TypeError) as info:
        an.estimate_alignment_rs(np.zeros((3, 3), np.float32), np.zeros((3, 3)))
    assert notes(info) == [noted("source_points")]
    with pytest.raises(TypeError) as info:
        an.estimate_alignment_rs(np.zeros((3, 3)), np.zeros((3, 3)), estimate_scale=1)
    assert notes(info) == ["while processing 'estimate_scale'"]


def test_ransac_finds_the_moved_rows():
    src, dst, *_ = similarity(np.random.default_rng(3), n=30)
    dst[[4, 11, 20]] += 10.0
    mask = an.ransac_alignment_rs(src, dst)
    assert mask.dtype == np.bool_ and mask.shape == (30,)
    assert np.flatnonzero(~mask).tolist() == [4, 11, 20]
    assert np.array_equal(an.ransac_alignment_rs(src, dst, seed=7), an.ransac_alignment_rs(src, dst, seed=7))
    assert np.array_equal(an.ransac_alignment_rs(fortran(src), strided(dst)), mask)


def test_ransac_without_consensus_is_all_false():
    src, dst, *_ = similarity(np.random.default_rng(4), n=10)
    # The mend: no hypothesis with an inlier leaves every row outside (not every row inside).
    assert not an.ransac_alignment_rs(src, dst, max_iterations=0).any()
    assert an.ransac_alignment_rs(np.zeros((0, 3)), np.zeros((0, 3)), max_iterations=0).shape == (0,)
    assert not an.ransac_alignment_rs(src, dst, min_sample_size=0).any()
    assert not an.ransac_alignment_rs(src, dst, threshold=0.0).any()
    assert not an.ransac_alignment_rs(src, dst, threshold=float("nan")).any()


@pytest.mark.parametrize("kwargs, message", [
    (dict(min_sample_size=11), "min_sample_size 11 exceeds the 10 correspondences"),
    (dict(target=np.zeros((9, 3))), "target_points must have shape (N, 3) matching source_points"),
    (dict(source=np.zeros((10, 4))), "source_points must have shape (N, 3)"),
])
def test_ransac_refusals(kwargs, message):
    src, dst, *_ = similarity(np.random.default_rng(5), n=10)
    src = kwargs.pop("source", src)
    dst = kwargs.pop("target", dst)
    with pytest.raises(ValueError) as info:
        an.ransac_alignment_rs(src, dst, **kwargs)
    assert str(info.value) == message
    with pytest.raises(OverflowError) as info:
        an.ransac_alignment_rs(src, dst, seed=-1)
    assert notes(info) == [noted("seed")]


def test_apply_se3_to_camera_poses():
    rng = np.random.default_rng(6)
    q = np.array([quat_about(rng.normal(size=3), a) for a in (0.3, 1.2, 2.5)])
    t = rng.normal(size=(3, 3))
    r = quat_about([0.0, 1.0, 1.0], 0.9)
    shift, s = np.array([0.5, -1.0, 2.0]), 1.7
    q_out, t_out = an.apply_se3_to_camera_poses_py(r, shift, s, q, t)
    R = rotation_matrix(r)
    X = rng.normal(size=3)
    for k in range(3):
        cam_before = rotation_matrix(q[k]) @ X + t[k]
        cam_after = rotation_matrix(q_out[k]) @ (s * R @ X + shift) + t_out[k]
        np.testing.assert_allclose(cam_after, s * cam_before, atol=1e-12)
    q2, t2 = an.apply_se3_to_camera_poses_py(fortran(r), shift, s, fortran(q), strided(t))
    assert np.array_equal(q2, q_out) and np.array_equal(t2, t_out)

    # A rotation of length 2, no shift and scale 1 normalise the poses and keep the translations.
    q_n, t_n = an.apply_se3_to_camera_poses_py(np.array([2.0, 0, 0, 0]), np.zeros(3), 1.0, 3.0 * q, t)
    np.testing.assert_allclose(q_n, q, atol=1e-15)
    np.testing.assert_allclose(t_n, t, rtol=1e-15, atol=1e-15)
    q_e, t_e = an.apply_se3_to_camera_poses_py(r, shift, s, np.zeros((0, 4)), np.zeros((0, 3)))
    assert q_e.shape == (0, 0) and t_e.shape == (0, 0)


@pytest.mark.parametrize("rotation, translation, q, t, message", [
    (np.zeros(3), np.zeros(2), np.zeros((1, 4)), np.zeros((1, 3)), "rotation must have 4 elements"),
    (np.zeros(4), np.zeros(2), np.zeros((1, 4)), np.zeros((1, 3)), "translation must have 3 elements"),
    (np.zeros(4), np.zeros(3), np.zeros((1, 3)), np.zeros((1, 3)), "quaternions_wxyz must have shape (N, 4)"),
    (np.zeros(4), np.zeros(3), np.zeros((2, 4)), np.zeros((1, 3)),
     "translations_xyz must have shape (N, 3) matching quaternions_wxyz"),
])
def test_apply_se3_refusals(rotation, translation, q, t, message):
    with pytest.raises(ValueError) as info:
        an.apply_se3_to_camera_poses_py(rotation, translation, 1.0, q, t)
    assert str(info.value) == message


def test_apply_se3_takes_arrays_only():
    with pytest.raises(TypeError) as info:
        an.apply_se3_to_camera_poses_py([1.0, 0, 0, 0], np.zeros(3), 1.0, np.zeros((1, 4)), np.zeros((1, 3)))
    assert notes(info) == [noted("rotation_wxyz")]


# --- 35.102: correspondences, merges, track filters, the narrow mask --------------------------------------

def test_find_point_correspondences():
    # Source point 3 and target point 12 observe feature 7 of the shared photograph (source 0, target 2).
    src = (u32(0, 0, 1), u32(7, 8, 7), u32(3, 4, 5))
    dst = (u32(2, 2, 0), u32(7, 9, 7), u32(12, 13, 14))
    s_ids, t_ids = an.find_point_correspondences_py(*src, *dst, u32(0), u32(2))
    assert s_ids.dtype == U32 and (s_ids.tolist(), t_ids.tolist()) == ([3], [12])
    e_s, e_t = an.find_point_correspondences_py(*src, *dst, u32(), u32())
    assert e_s.dtype == U32 and e_s.size == 0 and e_t.size == 0
    # Only the first three of five pairs are read: (1 ↔ 0) is the fifth.
    s_ids, t_ids = an.find_point_correspondences_py(*src, *dst, u32(0, 5, 6), u32(2, 5, 6, 7, 8))
    assert s_ids.tolist() == [3]
    s_ids, t_ids = an.find_point_correspondences_py(*src, *dst, u32(0, 1), u32(2, 0))
    assert (s_ids.tolist(), t_ids.tolist()) == ([3, 5], [12, 14])


def test_find_point_correspondences_with_reused_features():
    images = np.zeros(6, U32)
    features = np.arange(6, dtype=U32)
    src_points = np.arange(6, dtype=U32)
    dst_points = np.arange(6, dtype=U32)[::-1].copy()
    s_ids, t_ids = an.find_point_correspondences_py(images, features, src_points, images, features, dst_points,
                                                    u32(0), u32(0))
    assert s_ids.tolist() == list(range(6)) and t_ids.tolist() == list(range(5, -1, -1))
    f_ids = an.find_point_correspondences_py(strided(images), features, src_points, images, features,
                                             strided(dst_points), u32(0), u32(0))
    assert f_ids[0].tolist() == s_ids.tolist() and f_ids[1].tolist() == t_ids.tolist()


def test_find_point_correspondences_refusals():
    with pytest.raises(ValueError) as info:
        an.find_point_correspondences_py(u32(0, 1), u32(0), u32(0, 1), u32(), u32(), u32(), u32(), u32())
    assert str(info.value) == ("source_track_image_indexes has 2 entries and source_track_feature_indexes has 1; "
                               "the track columns must have one length")
    with pytest.raises(TypeError) as info:
        an.find_point_correspondences_py(u32(), u32(), u32(), u32(), u32(), np.zeros(0, np.int64), u32(), u32())
    assert notes(info) == [noted("target_track_point_indexes")]


def test_filter_tracks_by_point_mask():
    mask = np.array([True, False, True])
    images, features, points = u32(10, 11, 12, 13, 14), u32(20, 21, 22, 23, 24), u32(0, 1, 2, 2, 5)
    i, f, p = an.filter_tracks_by_point_mask_py(mask, images, features, points)
    assert (i.tolist(), f.tolist(), p.tolist()) == ([10, 12, 13], [20, 22, 23], [0, 1, 1])
    assert i.dtype == U32 and p.dtype == U32
    i2, f2, p2 = an.filter_tracks_by_point_mask_py(strided(mask), strided(images), features, fortran(points))
    assert (i2.tolist(), p2.tolist()) == (i.tolist(), p.tolist())
    out = an.filter_tracks_by_point_mask_py(np.zeros(3, bool), images, features, points)
    assert [a.size for a in out] == [0, 0, 0]
    with pytest.raises(ValueError) as info:
        an.filter_tracks_by_point_mask_py(mask, images, features, u32(0))
    assert str(info.value) == ("track_image_indexes has 5 entries and track_point_indexes has 1; "
                               "the track columns must have one length")


def narrow_inputs():
    # Cameras at (1, 0, 0) and (-1, 0, 0) (identity rotation: centre = -t) see a point at the origin; a third
    # point is seen by one camera only.
    q = np.tile([1.0, 0, 0, 0], (2, 1))
    t = np.array([[-1.0, 0, 0], [1.0, 0, 0]])
    x = np.array([[0.0, 0, 0], [5.0, 5, 5]])
    return q, t, x, u32(0, 0, 1), u32(0, 1, 0)


def test_compute_narrow_track_mask():
    q, t, x, tp, ti = narrow_inputs()
    assert an.compute_narrow_track_mask(q, t, x, tp, ti, math.pi).tolist() == [True, False]
    assert an.compute_narrow_track_mask(q, t, x, tp, ti, math.nextafter(math.pi, 4)).tolist() == [False, False]
    assert an.compute_narrow_track_mask(q, t, x, tp, ti, float("nan")).tolist() == [False, False]
    assert an.compute_narrow_track_mask(fortran(q), strided(t), x, tp, ti, 1.0).tolist() == [True, False]
    # Every point from one camera: all false. Rows past P are skipped, the longer column read to the shorter.
    assert an.compute_narrow_track_mask(q, t, x, u32(0, 1, 7), u32(0, 1, 0, 1), 0.0).tolist() == [False, False]


@pytest.mark.parametrize("change, message", [
    (dict(q=np.zeros((2, 3))), "quaternions_wxyz must have shape (I, 4)"),
    (dict(t=np.zeros((3, 3))), "translations must have shape (I, 3) matching quaternions_wxyz"),
    (dict(x=np.zeros((2, 2))), "positions must have shape (P, 3)"),
    (dict(ti=u32(0, 2, 0)), "track_image_indexes contains 2, out of range for 2 images"),
])
def test_compute_narrow_track_mask_refusals(change, message):
    q, t, x, tp, ti = narrow_inputs()
    args = dict(q=q, t=t, x=x, tp=tp, ti=ti) | change
    with pytest.raises(ValueError) as info:
        an.compute_narrow_track_mask(args["q"], args["t"], args["x"], args["tp"], args["ti"], 0.1)
    assert str(info.value) == message


def test_narrow_mask_ignores_image_indexes_of_rows_it_skips():
    q, t, x, _, _ = narrow_inputs()
    # Row 2 names point 9 (past P): its image is never read.
    assert an.compute_narrow_track_mask(q, t, x, u32(0, 0, 9), u32(0, 1, 99), 0.1).tolist() == [True, False]


@pytest.fixture
def two_reconstructions():
    d = recon_dict()
    return ZR.from_data("/nowhere", d), d


def full_mapping(n_images=3, reconstructions=2):
    return {f"img_{i}": [(r, i) for r in range(reconstructions)] for i in range(n_images)}


def test_merge_two_copies(two_reconstructions):
    r, d = two_reconstructions
    out = an.merge_points_and_tracks_py([r, r], [[(0, 0), (1, 0)]], full_mapping())
    assert list(out) == ["positions", "colors", "errors", "image_indexes", "feature_indexes", "point_indexes"]
    # Every point of one copy claims the observations of the same point of the other: five points.
    assert out["positions"].shape == (5, 3) and out["colors"].dtype == np.uint8
    np.testing.assert_allclose(out["positions"], r.positions_xyzw[:, :3])
    assert np.array_equal(out["colors"], r.colors)
    assert out["errors"].dtype == np.float32
    m = r.observation_count
    assert out["point_indexes"].size == m and np.all(np.diff(out["point_indexes"].astype(int)) >= 0)
    assert out["image_indexes"].dtype == U32 and out["feature_indexes"].dtype == U32


def test_merge_first_listing_wins(two_reconstructions):
    r, _ = two_reconstructions
    # Image 0 of reconstruction 0 is listed under two names; the first (new index 0) wins.
    mapping = {"a": [(0, 0)], "b": [(0, 0), (0, 1)], "c": [(0, 2)]}
    out = an.merge_points_and_tracks_py([r], [], mapping)
    kept = r.track_image_indexes
    assert sorted(set(out["image_indexes"].tolist())) == [0, 1, 2]
    assert (out["image_indexes"] == 0).sum() == (kept == 0).sum()
    assert (out["image_indexes"] == 1).sum() == (kept == 1).sum()


def test_merge_empty_inputs(two_reconstructions):
    r, _ = two_reconstructions
    out = an.merge_points_and_tracks_py([], [], {})
    assert out["positions"].shape == (0, 0) and out["colors"].shape == (0, 0)
    assert all(out[k].size == 0 for k in out)
    out = an.merge_points_and_tracks_py([r], [], {})
    assert out["positions"].shape == (5, 3) and out["point_indexes"].size == 0


@pytest.mark.parametrize("reconstructions, groups, mapping, error, message, note", [
    ((), [], {}, TypeError, "'tuple' object is not an instance of 'list'", "reconstructions"),
    ([], (), {}, TypeError, "'tuple' object is not an instance of 'list'", "correspondence_groups"),
    ([], [], [], TypeError, None, "image_mapping"),
    ([0], [], {}, TypeError, "'int' object is not an instance of 'ZuvoReconstruction'", None),
    ("r", [((0, 0),)], {}, TypeError, "'tuple' object is not an instance of 'list'", None),
    ("r", [[[0, 5]]], {}, TypeError, "'list' object is not an instance of 'tuple'", None),
    ("r", [[(0,)]], {}, IndexError, None, None),
    ("r", [], {"a": ((0, 0),)}, TypeError, "'tuple' object is not an instance of 'list'", None),
    ("r", [[(0, -1)]], {}, OverflowError, None, None),
    ("r", [[]], {}, ValueError, "correspondence group 0 is empty; a group names the points that are one point of "
                                "the scene", None),
    ("r", [[(0, 1)], [(3, 0)]], {}, ValueError, "correspondence group 1 names reconstruction 3, past the 1 "
                                                "reconstructions", None),
    ("r", [[(0, 9)]], {}, ValueError, "correspondence group 0 names point 9 of reconstruction 0, which has 5 points",
     None),
    ("r", [], {"a": [(2, 0)]}, ValueError, "image_mapping lists reconstruction 2, past the 1 reconstructions", None),
])
def test_merge_refusals(two_reconstructions, reconstructions, groups, mapping, error, message, note):
    r, _ = two_reconstructions
    if reconstructions == "r":
        reconstructions = [r]
    with pytest.raises(error) as info:
        an.merge_points_and_tracks_py(reconstructions, groups, mapping)
    if message is not None:
        assert str(info.value) == message
    # Only the three arguments themselves are noted; what is inside them raises unchanged.
    assert notes(info) == ([f"while processing '{note}'"] if note else [])


def test_merge_refuses_points_at_infinity():
    d = scene(n_points=4, n_images=3, camera_of_image=(0, 0, 0), n_cameras=1, infinity=(2,))
    r = ZR.from_data("/nowhere", d)
    with pytest.raises(ValueError) as info:
        an.merge_points_and_tracks_py([r], [[(0, 2)]], full_mapping(reconstructions=1))
    assert str(info.value) == ("point 2 of reconstruction 0 is at infinity; the merge averages positions and has no "
                               "place for a direction")


def test_merge_refuses_embedded_patches(tmp_path, two_reconstructions):
    d = scene(n_points=6, n_images=3, camera_of_image=(0, 1, 0), n_cameras=2)
    write_sifts(tmp_path, d)
    patches = ZR.from_data(str(tmp_path), d).to_embedded_patches(extent="fixed")
    r, _ = two_reconstructions
    with pytest.raises(ValueError) as info:
        an.merge_points_and_tracks_py([r, patches], [], {})
    assert str(info.value) == ("merge_points_and_tracks is not supported for embedded_patches reconstructions "
                               "(reconstruction 1 is embedded_patches)")


# --- 35.103: image-pair graphs -------------------------------------------------------------------------

def test_covisibility_pairs():
    q = np.array([[1.0, 0, 0, 0], quat_about([0, 1, 0], math.radians(60))])
    points, images = u32(0, 0, 1, 1, 2, 2), u32(0, 1, 0, 1, 1, 0)
    assert an.build_covisibility_pairs_py(q, points, images) == [(0, 1, 3)]
    assert an.build_covisibility_pairs_py(q, points, images, angle_threshold_deg=45.0) == []
    assert an.build_covisibility_pairs_py(fortran(q), strided(points), images) == [(0, 1, 3)]
    assert an.build_covisibility_pairs_py(q, u32(), u32()) == []
    assert an.build_covisibility_pairs_py(q, u32(0, 1), u32(0, 1)) == []
    # A point listing image 0 twice counts it once.
    assert an.build_covisibility_pairs_py(q, u32(0, 0, 0), u32(0, 0, 1)) == [(0, 1, 1)]
    # Perpendicular directions do not pass the default 90 degrees.
    q90 = np.array([[1.0, 0, 0, 0], [0.5, 0.5, 0.5, 0.5]])
    assert an.build_covisibility_pairs_py(q90, points, images) == []


def test_covisibility_ties_come_in_pair_order():
    q = np.tile([1.0, 0, 0, 0], (4, 1))
    points = u32(0, 0, 1, 1, 2, 2)
    images = u32(2, 3, 0, 1, 0, 2)
    assert an.build_covisibility_pairs_py(q, points, images) == [(0, 1, 1), (0, 2, 1), (2, 3, 1)]


@pytest.mark.parametrize("q, points, images, message", [
    (np.zeros((2, 3)), u32(), u32(), "quaternions_wxyz must have shape (I, 4)"),
    (np.zeros((2, 4)), u32(0), u32(), "track_point_indexes has 1 entries and track_image_indexes has 0"),
    (np.zeros((2, 4)), u32(0, 0), u32(0, 2), "track_image_indexes contains 2, out of range for 2 images"),
])
def test_covisibility_refusals(q, points, images, message):
    with pytest.raises(ValueError) as info:
        an.build_covisibility_pairs_py(q, points, images)
    assert str(info.value) == message


def frustum_inputs(n=3, spacing=0.2):
    q = np.tile([1.0, 0, 0, 0], (n, 1))
    t = np.column_stack([-np.arange(n) * spacing, np.zeros(n), np.zeros(n)])
    f = np.full(n, 500.0)
    cx, cy = np.full(n, 320.0), np.full(n, 240.0)
    w, h = np.full(n, 640, U32), np.full(n, 480, U32)
    counts = np.tile(np.arange(1, 11, dtype=U32), (n, 1))
    return dict(quaternions_wxyz=q, translations=t, fx=f, fy=f.copy(), cx=cx, cy=cy, widths=w, heights=h,
                histogram_counts=counts, histogram_min_z=np.full(n, 2.0), histogram_max_z=np.full(n, 8.0))


def test_frustum_pairs():
    kw = frustum_inputs()
    pairs = an.build_frustum_intersection_pairs_py(**kw)
    assert [(i, j) for i, j, _ in pairs] == [(0, 1), (1, 2), (0, 2)]
    assert all(type(v) is float and v > 0 for *_, v in pairs)
    assert an.build_frustum_intersection_pairs_py(**kw) == pairs
    assert an.build_frustum_intersection_pairs_py(**kw, seed=5) != pairs
    layouts = dict(kw, quaternions_wxyz=fortran(kw["quaternions_wxyz"]), translations=strided(kw["translations"]),
                   histogram_counts=fortran(kw["histogram_counts"]))
    assert an.build_frustum_intersection_pairs_py(**layouts) == pairs


def test_frustum_pair_cases():
    kw = frustum_inputs()
    no_depth = dict(kw, histogram_min_z=np.array([np.nan, 2.0, 2.0]))
    assert all(0 not in (i, j) for i, j, _ in an.build_frustum_intersection_pairs_py(**no_depth))
    empty = frustum_inputs(0)
    assert an.build_frustum_intersection_pairs_py(**empty) == []
    # An all-zero row spans the image's whole depth range, as a single bin does.
    zero = dict(kw, histogram_counts=np.zeros((3, 10), U32))
    single = dict(kw, histogram_counts=np.ones((3, 1), U32))
    assert an.build_frustum_intersection_pairs_py(**zero) == an.build_frustum_intersection_pairs_py(**single)
    # Opposite viewing directions.
    opposite = dict(kw, quaternions_wxyz=np.array([[1.0, 0, 0, 0], [0.0, 0, 1, 0], [0.0, 0, 1, 0]]))
    assert all((i, j) not in [(0, 1), (0, 2)] for i, j, _ in an.build_frustum_intersection_pairs_py(**opposite))


def test_frustum_pairs_take_canonical_poses():
    # Camera 0 at the origin and camera 1 at x = 3 both look at (0, 0, -5); camera 2 at x = -3 looks away,
    # at (-6, 0, -5). Along -Z, 0 and 1 share far more volume than 0 and 2; the same poses flipped to +Z put
    # every frustum behind its camera, and the order turns round.
    def look_at(centre, target):
        back = (centre - target) / np.linalg.norm(centre - target)
        right = np.cross([0.0, 1, 0], back)
        right /= np.linalg.norm(right)
        r = np.array([right, np.cross(back, right), back])
        return geo.RotQuaternion.from_rotation_matrix(r).to_wxyz_array(), -r @ centre

    poses = [look_at(np.array(c, float), np.array(t, float))
             for c, t in (([0, 0, 0], [0, 0, -5]), ([3, 0, 0], [0, 0, -5]), ([-3, 0, 0], [-6, 0, -5]))]
    kw = dict(frustum_inputs(), quaternions_wxyz=np.array([q for q, _ in poses]),
              translations=np.array([t for _, t in poses]), histogram_min_z=np.full(3, 4.0),
              histogram_max_z=np.full(3, 6.0), num_samples=2000)
    volume = {(i, j): v for i, j, v in an.build_frustum_intersection_pairs_py(**kw)}
    assert volume[(0, 1)] > 4 * volume.get((0, 2), 0.0)
    q, t = geo.flip_camera_poses_s(kw["quaternions_wxyz"], kw["translations"])
    flipped = {(i, j): v for i, j, v in an.build_frustum_intersection_pairs_py(**dict(kw, quaternions_wxyz=q,
                                                                                        translations=t))}
    assert flipped.get((0, 1), 0.0) < flipped[(0, 2)]


@pytest.mark.parametrize("key, value, message", [
    ("quaternions_wxyz", np.zeros((3, 3)), "quaternions_wxyz must have shape (I, 4)"),
    ("translations", np.zeros((3, 2)), "translations must have shape (I, 3)"),
    ("translations", np.zeros((2, 3)), "translations has 2 entries, but quaternions_wxyz has 3 images"),
    ("fx", np.zeros(2), "fx has 2 entries, but quaternions_wxyz has 3 images"),
    ("heights", np.zeros(4, U32), "heights has 4 entries, but quaternions_wxyz has 3 images"),
    ("histogram_counts", np.zeros((2, 10), U32), "histogram_counts has 2 entries, but quaternions_wxyz has 3 images"),
    ("histogram_max_z", np.zeros(1), "histogram_max_z has 1 entries, but quaternions_wxyz has 3 images"),
])
def test_frustum_refusals(key, value, message):
    with pytest.raises(ValueError) as info:
        an.build_frustum_intersection_pairs_py(**dict(frustum_inputs(), **{key: value}))
    assert str(info.value) == message


def test_the_first_group_keeps_the_lock(two_reconstructions):
    rng = np.random.default_rng(8)
    src, dst, *_ = similarity(rng, n=20000)
    r, _ = two_reconstructions
    kw = frustum_inputs(40, 0.01)
    calls = [
        lambda: an.ransac_alignment_rs(src, dst, max_iterations=300),
        lambda: an.estimate_alignment_rs(src, dst, rounds=20, keep_fraction=0.9),
        lambda: an.build_frustum_intersection_pairs_py(**kw, num_samples=2000),
        lambda: an.merge_points_and_tracks_py([r] * 2000, [], {}),
    ]
    for call in calls:
        assert not releases_the_lock(call)


# --- 35.211: observation adjacency --------------------------------------------------------------------

def adjacency_inputs():
    """Two points 3 px apart in two images (radius 2: 1.5 pair radii), a third far away in image 0."""
    xy = np.array([[100.0, 100], [103, 100], [200, 200], [100, 50], [103, 50]])
    tp = u32(0, 1, 2, 0, 1)
    ti = u32(0, 0, 0, 1, 1)
    radii = np.full(3, 2.0, np.float32)
    inf = np.zeros(3, bool)
    x = np.array([[0.0, 0, 10], [0.1, 0, 10], [3, 3, 10]])
    q = np.tile([1.0, 0, 0, 0], (2, 1))
    t = np.array([[0.0, 0, 0], [-0.5, 0, 0]])
    return [xy, tp, ti, radii, inf, x, q, t]


KEYS = ["offsets", "neighbours", "separation_med", "separation_min", "separation_max", "shared_images",
        "annulus_hits", "range_mismatch"]


def test_adjacency_pair():
    g = an.build_observation_adjacency(*adjacency_inputs(), b_max=2.0)
    assert list(g) == KEYS
    assert g["offsets"].dtype == U32 and g["separation_med"].dtype == np.float32
    assert g["offsets"].tolist() == [0, 1, 2, 2] and g["neighbours"].tolist() == [1, 0]
    np.testing.assert_allclose(g["separation_med"], [1.5, 1.5])
    assert g["shared_images"].tolist() == [2, 2] and g["annulus_hits"].tolist() == [2, 2]
    assert an.build_observation_adjacency(*adjacency_inputs(), b_max=1.4)["neighbours"].size == 0
    # a_lo 0 admits what a_lo 1 does and more; above the separation nothing.
    assert an.build_observation_adjacency(*adjacency_inputs(), b_max=2.0, a_lo=0.0)["neighbours"].size == 2
    assert an.build_observation_adjacency(*adjacency_inputs(), b_max=2.0, a_lo=1.6)["neighbours"].size == 0
    assert an.build_observation_adjacency(*adjacency_inputs(), b_max=math.inf, range_tol=math.inf)["neighbours"].size == 2
    assert an.build_observation_adjacency(*adjacency_inputs(), b_max=0.0, a_lo=0.0)["neighbours"].size == 0
    assert an.build_observation_adjacency(*adjacency_inputs(), b_max=2.0, min_shared_images=3)["neighbours"].size == 0


def test_adjacency_layouts_and_centres():
    args = adjacency_inputs()
    want = an.build_observation_adjacency(*args, b_max=2.0)
    other = [fortran(args[0]), strided(args[1]), args[2], strided(args[3]), args[4], fortran(args[5]),
             2.0 * args[6], strided(args[7])]
    got = an.build_observation_adjacency(*other, b_max=2.0)
    for k in KEYS:
        assert np.array_equal(got[k], want[k]), k


def test_adjacency_without_observations():
    args = adjacency_inputs()
    args[0], args[1], args[2] = np.zeros((0, 2)), u32(), u32()
    g = an.build_observation_adjacency(*args, b_max=2.0)
    assert g["offsets"].tolist() == [0, 0, 0, 0] and all(g[k].size == 0 for k in KEYS[1:])


def adjacency_with(index, value):
    args = adjacency_inputs()
    args[index] = value
    return args


@pytest.mark.parametrize("args, kw, message", [
    (adjacency_with(0, np.zeros((5, 3))), {}, "keypoints_xy must have shape (N, 2)"),
    (adjacency_with(5, np.zeros((3, 2))), {}, "positions must have shape (P, 3)"),
    (adjacency_with(6, np.zeros((2, 3))), {}, "quaternions_wxyz must have shape (I, 4)"),
    (adjacency_with(7, np.zeros((2, 4))), {}, "translations must have shape (I, 3) matching quaternions_wxyz"),
    (adjacency_with(7, np.zeros((3, 3))), {}, "translations must have shape (I, 3) matching quaternions_wxyz"),
    (adjacency_with(1, u32(0)), {}, "track_point_indexes has 1 entries but keypoints_xy has 5"),
    (adjacency_with(2, u32(0)), {}, "track_image_indexes has 1 entries but keypoints_xy has 5"),
    (adjacency_with(4, np.zeros(2, bool)), {}, "point_is_at_infinity has 2 entries but radii_px has 3"),
    (adjacency_with(5, np.zeros((4, 3))), {}, "positions has 4 entries but radii_px has 3"),
    (adjacency_inputs(), dict(b_max=1.0, a_lo=2.0), "expected 0 <= a_lo <= b_max, got a_lo=2, b_max=1"),
    (adjacency_inputs(), dict(b_max=1.0, a_lo=-0.5), "expected 0 <= a_lo <= b_max, got a_lo=-0.5, b_max=1"),
    (adjacency_inputs(), dict(b_max=math.nan), "expected 0 <= a_lo <= b_max, got a_lo=1, b_max=NaN"),
    (adjacency_with(1, u32(0, 1, 3, 0, 1)), {}, "track_point_indexes contains 3, out of range for 3 entries"),
    (adjacency_with(2, u32(0, 0, 2, 1, 1)), {}, "track_image_indexes contains 2, out of range for 2 entries"),
])
def test_adjacency_refusals(args, kw, message):
    kw = kw or dict(b_max=2.0)
    with pytest.raises(ValueError) as info:
        an.build_observation_adjacency(*args, **kw)
    assert str(info.value) == message


def test_adjacency_index_scan_with_no_points():
    args = adjacency_inputs()
    args[3], args[4], args[5] = np.zeros(0, np.float32), np.zeros(0, bool), np.zeros((0, 3))
    with pytest.raises(ValueError) as info:
        an.build_observation_adjacency(*args, b_max=2.0)
    assert str(info.value) == "track_point_indexes contains 0, out of range for 0 entries"


def test_adjacency_conversions():
    with pytest.raises(TypeError) as info:
        an.build_observation_adjacency(*adjacency_with(3, np.zeros(3)), b_max=2.0)
    assert notes(info) == [noted("radii_px")]
    with pytest.raises(TypeError) as info:
        an.build_observation_adjacency(*adjacency_with(2, np.zeros(5, np.int64)), b_max=2.0)
    assert notes(info) == [noted("track_image_indexes")]
    with pytest.raises(TypeError):
        an.build_observation_adjacency(*adjacency_inputs())
    with pytest.raises(TypeError):
        an.build_observation_adjacency(*adjacency_inputs(), 2.0)
    with pytest.raises(OverflowError) as info:
        an.build_observation_adjacency(*adjacency_inputs(), b_max=2.0, min_shared_images=-1)
    assert notes(info) == [noted("min_shared_images")]


def plane_grid(side, spacing_px=3.0, n_images=3):
    """Points on a plane z = 10 in a side x side grid, seen by n_images cameras shifted along x; each point's
    keypoint in each image is its grid position (plus the image's shift), radius 2 px."""
    gx, gy = np.meshgrid(np.arange(side), np.arange(side))
    p = side * side
    x = np.column_stack([gx.ravel() * 0.01, gy.ravel() * 0.01, np.full(p, 10.0)])
    xy = np.column_stack([gx.ravel() * spacing_px, gy.ravel() * spacing_px])
    rows_xy = np.concatenate([xy + [5.0 * i, 0.0] for i in range(n_images)])
    tp = np.tile(np.arange(p, dtype=U32), n_images)
    ti = np.repeat(np.arange(n_images, dtype=U32), p)
    q = np.tile([1.0, 0, 0, 0], (n_images, 1))
    t = np.column_stack([-0.1 * np.arange(n_images), np.zeros(n_images), np.zeros(n_images)])
    return [rows_xy, tp, ti, np.full(p, 2.0, np.float32), np.zeros(p, bool), x, q, t]


def test_adjacency_releases_the_lock():
    args = plane_grid(150)
    assert releases_the_lock(lambda: an.build_observation_adjacency(*args, b_max=2.5))


# --- 35.106: ObservationCoverage -----------------------------------------------------------------------

def coverage(xy=((6.0, 6.0),), radii=(2.0,), sizes=((10, 10),), images=None, **kw):
    xy = np.array(xy, float).reshape(len(xy), -1) if len(xy) else np.zeros((0, 2))
    images = u32(*([0] * len(xy))) if images is None else images
    sizes = np.array(sizes, U32).reshape(len(sizes), -1)
    return an.ObservationCoverage(sizes, images, xy, np.array(radii, np.float32), **kw)


def test_coverage_grid_and_counts():
    c = coverage()
    assert c.cell_px == 4 and c.image_count == 1 and repr(c) == "ObservationCoverage(images=1, cell_px=4)"
    g = c.grid(0)
    assert g.dtype == np.uint8 and g.shape == (3, 3)
    assert g.tolist() == [[0, 0, 0], [0, 1, 0], [0, 0, 0]]
    got = c.counts_at(u32(0, 0, 0, 0, 0), np.array([[6.0, 6], [11.9, 6], [12.0, 6], [-0.0, 6], [np.nan, 6]]))
    assert got.dtype == np.uint8 and got.tolist() == [1, 0, 0, 0, 0]
    for r in (0.0, -1.0, np.nan):
        assert coverage(radii=(r,)).grid(0).sum() == 0
    assert coverage(xy=[(6.0, 6.0)] * 300, radii=[2.0] * 300).grid(0)[1, 1] == 255
    assert coverage(sizes=((0, 10),)).grid(0).shape == (3, 0)
    assert coverage(cell_px=1).cell_px == 1
    assert abs(c.image_covered_fraction(0) - 1 / 9) < 1e-7 and type(c.image_covered_fraction(0)) is float
    assert coverage(sizes=((0, 0),)).image_covered_fraction(0) == 0.0
    twelve = coverage(xy=np.zeros((0, 2)), radii=(), sizes=[(8, 8)] * 12)
    assert repr(twelve) == "ObservationCoverage(images=12, cell_px=4)"


def test_coverage_fractions_and_sectors():
    c = coverage()
    frac = c.covered_fraction(u32(0, 0, 0), np.array([[6.0, 6], [6.0, 6], [np.inf, 6]]),
                              np.array([1.0, 100.0, 5.0], np.float32))
    assert frac.dtype == np.float32
    np.testing.assert_allclose(frac, [1.0, 1 / 9, 0.0], rtol=1e-6)
    # Uncovered neighbours of the covered centre cell lie in every direction.
    s = c.uncovered_sectors(u32(0, 0), np.array([[6.0, 6], [6.0, 6]]), np.array([4.0, 1.0], np.float32), 4)
    assert s.dtype == np.uint32 and s.tolist() == [15, 0]
    # A lone empty cell to the right, below, left and above the query point sets bits 0, 1, 2 and 3.
    empty = coverage(xy=np.zeros((0, 2)), radii=(), sizes=((12, 12),))
    right = empty.uncovered_sectors(u32(0), np.array([[2.0, 6.0]]), np.array([4.0], np.float32), 4)
    assert right[0] & 1
    # The cell 24 px right of and 4 px above the query point lies at -9.5 degrees: the last of 32 sectors.
    wide = coverage(xy=np.zeros((0, 2)), radii=(), sizes=((64, 64),))
    got = wide.uncovered_sectors(u32(0), np.array([[2.0, 34.0]]), np.array([25.0], np.float32), 32)
    assert got[0] >> 31 & 1


def test_coverage_single_direction_sectors():
    # Cover everything but one cell beside the query cell's centre, then ask with n_sectors = 4.
    for (k, j), bit in [((2, 1), 0), ((1, 2), 1), ((0, 1), 2), ((1, 0), 3)]:
        centres = [((a + 0.5) * 4, (b + 0.5) * 4) for a in range(3) for b in range(3) if (a, b) != (k, j)]
        c = coverage(xy=centres, radii=[1.0] * len(centres), sizes=((12, 12),))
        got = c.uncovered_sectors(u32(0), np.array([[6.0, 6.0]]), np.array([4.5], np.float32), 4)
        assert got.tolist() == [1 << bit], (k, j)


def test_coverage_layouts():
    rng = np.random.default_rng(9)
    xy = rng.uniform(0, 40, (50, 2))
    radii = rng.uniform(1, 6, 50).astype(np.float32)
    images = rng.integers(0, 2, 50).astype(U32)
    sizes = np.array([[40, 40], [30, 20]], U32)
    a = an.ObservationCoverage(sizes, images, xy, radii)
    b = an.ObservationCoverage(fortran(sizes), strided(images), fortran(xy), strided(radii))
    for i in range(2):
        assert np.array_equal(a.grid(i), b.grid(i))
    q = rng.uniform(0, 40, (20, 2))
    qi = rng.integers(0, 2, 20).astype(U32)
    r = rng.uniform(1, 8, 20).astype(np.float32)
    assert np.array_equal(a.counts_at(qi, q), a.counts_at(strided(qi), fortran(q)))
    assert np.array_equal(a.covered_fraction(qi, q, r), a.covered_fraction(qi, fortran(q), strided(r)))
    assert np.array_equal(a.uncovered_sectors(qi, q, r, 8), a.uncovered_sectors(strided(qi), q, strided(r), 8))


@pytest.mark.parametrize("kw, message", [
    (dict(cell_px=0), "cell_px must be positive"),
    (dict(sizes=((10, 10, 1),)), "image_sizes must have shape (I, 2)"),
    (dict(xy=np.zeros((1, 3))), "keypoints_xy must have shape (N, 2)"),
    (dict(images=u32(0, 0)), "track_image_indexes has 2 entries but keypoints_xy has 1"),
    (dict(radii=(1.0, 2.0)), "radii_px has 2 entries but keypoints_xy has 1"),
    (dict(xy=((1.0, 1.0), (2.0, 2.0)), radii=(1.0, 1.0), images=u32(0, 5), sizes=[(8, 8)] * 3),
     "track_image_indexes contains 5, out of range for 3 images"),
])
def test_coverage_constructor_refusals(kw, message):
    with pytest.raises(ValueError) as info:
        coverage(**kw)
    assert str(info.value) == message


def test_coverage_query_refusals():
    c = coverage(sizes=[(8, 8)] * 3, xy=np.zeros((0, 2)), radii=())
    one = np.ones(1, np.float32)
    cases = [
        (lambda: c.counts_at(u32(0), np.zeros((1, 3))), "xy must have shape (M, 2)"),
        (lambda: c.counts_at(u32(0, 0, 0), np.zeros((2, 2))), "image_indexes has 3 entries but xy has 2"),
        (lambda: c.counts_at(u32(3), np.zeros((1, 2))), "image_indexes contains 3, out of range for 3 images"),
        (lambda: c.covered_fraction(u32(0), np.zeros((1, 2)), np.ones(2, np.float32)),
         "radius_px has 2 entries but xy has 1"),
        (lambda: c.covered_fraction(u32(4), np.zeros((1, 2)), np.ones(2, np.float32)),
         "image_indexes contains 4, out of range for 3 images"),
        (lambda: c.uncovered_sectors(u32(9), np.zeros((1, 3)), one, 0), "n_sectors must be between 1 and 32, got 0"),
        (lambda: c.uncovered_sectors(u32(9), np.zeros((1, 3)), one, 33), "n_sectors must be between 1 and 32, got 33"),
        (lambda: c.uncovered_sectors(u32(0), np.zeros((1, 2)), np.ones(3, np.float32), 4),
         "radius_px has 3 entries but xy has 1"),
        (lambda: c.grid(3), "image_index 3 is out of range for 3 images"),
        (lambda: c.image_covered_fraction(3), "image_index 3 is out of range for 3 images"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    with pytest.raises(OverflowError):
        c.grid(-1)
    with pytest.raises(OverflowError) as info:
        coverage(cell_px=-1)
    assert notes(info) == [noted("cell_px")]
    with pytest.raises(TypeError) as info:
        c.counts_at(np.zeros(1, np.int64), np.zeros((1, 2)))
    assert notes(info) == [noted("image_indexes")]


def test_coverage_refuses_absurd_grids():
    with pytest.raises(ValueError) as info:
        an.ObservationCoverage(np.full((40, 2), 4294967295, U32), u32(), np.zeros((0, 2)), np.zeros(0, np.float32),
                               cell_px=1)
    assert str(info.value).startswith("the coverage grids would take ")


def test_coverage_releases_the_lock():
    rng = np.random.default_rng(10)
    n = 3000
    xy = rng.uniform(0, 2000, (n, 2))
    sizes = np.array([[2000, 2000]], U32)
    images = np.zeros(n, U32)
    radii = np.full(n, 40.0, np.float32)
    assert releases_the_lock(lambda: an.ObservationCoverage(sizes, images, xy, radii, cell_px=1))
    c = an.ObservationCoverage(sizes, images, xy, radii, cell_px=1)
    m = 4000
    q = rng.uniform(0, 2000, (m, 2))
    qi = np.zeros(m, U32)
    r = np.full(m, 40.0, np.float32)
    assert releases_the_lock(lambda: c.covered_fraction(qi, q, r))
    assert releases_the_lock(lambda: c.uncovered_sectors(qi, q, r, 16))
    big = rng.uniform(0, 2000, (3_000_000, 2))
    big_i = np.zeros(len(big), U32)
    assert releases_the_lock(lambda: c.counts_at(big_i, big))


# --- 35.107: adjacency surfel normals ------------------------------------------------------------------

def star(n=12, tilt=0.0, view=(0.0, 0.0, 1.0)):
    """Point 0 at the origin with n coplanar neighbours on a ring in the z = 0 plane."""
    angles = np.arange(n) * 2 * math.pi / n
    ring = np.column_stack([np.cos(angles), np.sin(angles), np.full(n, tilt)])
    positions = np.vstack([[0.0, 0, 0], ring])
    offsets = np.array([0, n] + [n] * n, U32)
    neighbours = np.arange(1, n + 1, dtype=U32)
    views = np.tile(view, (n + 1, 1))
    selected = np.zeros(n + 1, bool)
    selected[0] = True
    return positions, offsets, neighbours, views, selected


NORMAL_KEYS = ["normals", "n_eff", "anisotropy", "sectors", "sigma_deg", "resid_deg", "n_support", "determined"]


def test_surfel_normals_of_a_flat_star():
    out = an.estimate_adjacency_surfel_normals(*star())
    assert list(out) == NORMAL_KEYS
    np.testing.assert_allclose(out["normals"][0], [0, 0, 1], atol=1e-12)
    assert out["determined"].tolist() == [True] + [False] * 12
    assert np.isnan(out["normals"][1:]).all() and np.isnan(out["n_eff"][1:]).all()
    assert out["n_support"][0] == 12
    down = an.estimate_adjacency_surfel_normals(*star(view=(0.0, 0.0, -1.0)))
    np.testing.assert_allclose(down["normals"][0], [0, 0, -1], atol=1e-12)
    defaults = dict(irls_iters=3, tukey_c=4.685, sigma_floor_deg=2.0, n_sectors=8, det_n_eff=4.0, det_sectors=3,
                    det_aniso=0.1)
    explicit = an.estimate_adjacency_surfel_normals(*star(), **defaults)
    for k in NORMAL_KEYS:
        assert np.array_equal(explicit[k], out[k], equal_nan=k != "determined"), k
    p, o, nb, v, s = star()
    layouts = an.estimate_adjacency_surfel_normals(fortran(p), strided(o), nb, fortran(v), strided(s))
    for k in NORMAL_KEYS:
        assert np.array_equal(layouts[k], out[k], equal_nan=k != "determined"), k


def test_surfel_normals_extras_and_unfitted_points():
    p, o, nb, v, s = star(n=1)
    lone = an.estimate_adjacency_surfel_normals(p, o, nb, v, s)
    assert np.isnan(lone["normals"][0]).all() and not lone["determined"][0]
    ring = np.array([[0.0, 1, 0], [-1, 0, 0], [0, -1, 0], [0.7, 0.7, 0], [-0.7, 0.7, 0]])
    with_extras = an.estimate_adjacency_surfel_normals(p, o, nb, v, s, extras={0: ring, 1: np.zeros((0, 3))})
    np.testing.assert_allclose(with_extras["normals"][0], [0, 0, 1], atol=1e-12)
    assert with_extras["n_support"][0] == 6
    empty = an.estimate_adjacency_surfel_normals(*star(), extras={})
    plain = an.estimate_adjacency_surfel_normals(*star(), extras=None)
    for k in NORMAL_KEYS:
        assert np.array_equal(empty[k], plain[k], equal_nan=k != "determined"), k
    zero = an.estimate_adjacency_surfel_normals(np.zeros((0, 3)), u32(7, 1), u32(9), np.zeros((0, 3)),
                                                np.zeros(0, bool))
    assert zero["normals"].shape == (0, 3) and all(zero[k].size == 0 for k in NORMAL_KEYS)


def surfel_with(index, value):
    args = list(star(n=3))
    args[index] = value
    return args


@pytest.mark.parametrize("args, kw, message", [
    (surfel_with(0, np.zeros((4, 2))), {}, "positions must have shape (P, 3)"),
    (surfel_with(3, np.zeros((3, 3))), {}, "view_dirs must have shape (P, 3) matching positions"),
    (surfel_with(2 + 2, np.zeros(3, bool)), {}, "selected has 3 entries but positions has 4"),
    (surfel_with(1, u32(0, 1, 2, 3)), {}, "offsets has 4 entries but positions has 4; expected 5"),
    (surfel_with(1, u32(0, 2, 1, 3, 3)), {}, "offsets must be non-decreasing"),
    (surfel_with(1, u32(0, 1, 2, 3, 4)), {}, "offsets ends at 4 but neighbours has 3 entries"),
    (surfel_with(2, u32(1, 2, 4)), {}, "neighbours contains 4, out of range for 4 points"),
    (star(n=3), dict(extras={2: np.zeros((1, 2))}), "extras[2] must have shape (k, 3)"),
    (star(n=3), dict(extras={-1: np.zeros((1, 3))}), "extras keys must be non-negative point indices"),
    (star(n=3), dict(extras={"a": np.zeros((1, 3))}), "extras keys must be non-negative point indices"),
    (star(n=3), dict(extras={9: np.zeros((1, 3))}), "extras contains point 9, out of range for 4 points"),
    (star(n=3), dict(extras={1: [[0.0, 0.0, 1.0]]}), "extras[1] must be a (k, 3) float64 array of neighbour positions"),
    (star(n=3), dict(extras={1: np.zeros((1, 3), np.float32)}),
     "extras[1] must be a (k, 3) float64 array of neighbour positions"),
])
def test_surfel_refusals(args, kw, message):
    with pytest.raises(ValueError) as info:
        an.estimate_adjacency_surfel_normals(*args, **kw)
    assert str(info.value) == message


def test_surfel_conversions():
    with pytest.raises(TypeError) as info:
        an.estimate_adjacency_surfel_normals(*star(), extras=[])
    assert notes(info) == ["while processing 'extras'"]
    with pytest.raises(TypeError):
        an.estimate_adjacency_surfel_normals(*star(), None)
    with pytest.raises(OverflowError) as info:
        an.estimate_adjacency_surfel_normals(*star(), n_sectors=-1)
    assert notes(info) == [noted("n_sectors")]
    # n_sectors 0 switches the sector count off: no point has sectors to meet det_sectors.
    out = an.estimate_adjacency_surfel_normals(*star(), n_sectors=0)
    assert out["sectors"][0] == 0 and not out["determined"][0]


def test_surfel_normals_release_the_lock():
    args = plane_grid(150)
    g = an.build_observation_adjacency(*args, b_max=2.5)
    p = len(args[5])
    views = np.tile([0.0, 0.0, -1.0], (p, 1))
    call = lambda: an.estimate_adjacency_surfel_normals(args[5], g["offsets"], g["neighbours"], views,
                                                        np.ones(p, bool), irls_iters=10)
    assert releases_the_lock(call)
    out = call()
    fitted = out["determined"]
    assert fitted.mean() > 0.9
    np.testing.assert_allclose(np.abs(out["normals"][fitted][:, 2]), 1.0, atol=1e-9)
