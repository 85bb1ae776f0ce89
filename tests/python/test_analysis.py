"""orvane.analysis: batch triangulation, point-or-bearing tests, epipolar curves and keypoint reach."""

import math

import numpy as np
import pytest

from lock_probe import releases_the_lock
from orvane import _orvane
from argument_notes import noted

an = _orvane.analysis
geo = _orvane.geometry

NAMES = [
    "apply_se3_to_camera_poses_py", "compute_narrow_track_mask", "estimate_alignment_rs", "ransac_alignment_rs",
    "find_point_correspondences_py", "merge_points_and_tracks_py", "filter_tracks_by_point_mask_py",
    "triangulate_batch",
    "bearing_score_batch", "fit_point_and_bearing_batch", "observed_rays",
    "DEFAULT_DEPTH_LIKELIHOOD_RATIO_THRESHOLD", "DEFAULT_SOFT_L1_SCALE", "DEFAULT_POINT_FIT_MAX_ITERATIONS",
    "REPROJECTION_NOISE_OUTLIER_GATE", "DEFAULT_MIN_DEPTH_FRACTION",
    "epipolar_curves",
    "build_covisibility_pairs_py", "build_frustum_intersection_pairs_py",
    "keypoint_pairs_within_reach",
    "build_observation_adjacency",
    "ObservationCoverage",
    "estimate_adjacency_surfel_normals",
]


def notes(info):
    return getattr(info.value, "__notes__", [])


def pinhole(width=640, height=480):
    return geo.CameraIntrinsics("PINHOLE", width, height, {"focal_length_x": 500.0, "focal_length_y": 500.0,
                                                           "principal_point_x": width / 2, "principal_point_y": height / 2})


def quat_about_y(angle):
    return np.array([math.cos(angle / 2), 0.0, math.sin(angle / 2), 0.0])


def rotation_matrix(q):
    w, x, y, z = np.asarray(q, float) / np.linalg.norm(q)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


# --- registration --------------------------------------------------------------------------------------

def test_the_names_are_listed_in_registration_order():
    # The cluster analyses come after these (see test_analysis_clusters.py), other analyses in between.
    assert [n for n in an.__all__ if n in NAMES] == NAMES
    for name in NAMES:
        assert hasattr(an, name)
    assert not hasattr(an, "epipolar_curves_py")


def test_the_constants():
    assert type(an.DEFAULT_POINT_FIT_MAX_ITERATIONS) is int and an.DEFAULT_POINT_FIT_MAX_ITERATIONS == 20
    floats = {"DEFAULT_DEPTH_LIKELIHOOD_RATIO_THRESHOLD": 25.0, "DEFAULT_SOFT_L1_SCALE": 3.0,
              "REPROJECTION_NOISE_OUTLIER_GATE": 30.0, "DEFAULT_MIN_DEPTH_FRACTION": 0.01}
    for name, value in floats.items():
        assert type(getattr(an, name)) is float and getattr(an, name) == value


# --- triangulate_batch ---------------------------------------------------------------------------------

def oracle(dirs, centers, offsets):
    """The least-squares point of each track through NumPy's symmetric eigen solver."""
    points, eigs, conds, fronts = [], [], [], []
    for t in range(len(offsets) - 1):
        d, c = dirs[offsets[t]:offsets[t + 1]], centers[offsets[t]:offsets[t + 1]]
        a, b = np.zeros((3, 3)), np.zeros(3)
        for di, ci in zip(d, c):
            p = np.eye(3) - np.outer(di, di)
            a += p
            b += p @ ci
        lam, vec = np.linalg.eigh(a)
        lam_c = np.maximum(lam, 0.0)
        x = np.zeros(3)
        for k in range(3):
            if lam_c[k] > 1e-12 * lam_c[2]:
                x += (vec[:, k] @ b) / lam_c[k] * vec[:, k]
        assert np.allclose(np.linalg.eigvalsh(a), lam)
        points.append(x)
        eigs.append(lam_c)
        conds.append(math.inf if lam_c[0] == 0 else lam_c[2] / lam_c[0])
        fronts.append(len(d) > 0 and all(di @ (x - ci) > 0 for di, ci in zip(d, c)))
    return np.array(points), np.array(eigs), np.array(conds), np.array(fronts, bool)


def random_rays(rng, n_tracks, per_track=4, far=False):
    dirs, centers, offsets = [], [], [0]
    for _ in range(n_tracks):
        x = rng.uniform([-2, -2, -9], [2, 2, -4]) * (1e6 if far else 1.0)
        for _ in range(per_track):
            c = rng.uniform(-1, 1, 3)
            d = x - c + rng.normal(0, 0.01, 3)
            dirs.append(d / np.linalg.norm(d))
            centers.append(c)
        offsets.append(len(dirs))
    return np.array(dirs), np.array(centers), np.array(offsets, np.int64)


def test_triangulate_batch_matches_an_eigen_oracle():
    dirs, centers, offsets = random_rays(np.random.default_rng(5), 25)
    # One empty track and one single ray track among them.
    offsets = np.concatenate([offsets[:3], [offsets[2], offsets[2] + 1], offsets[3:]]).astype(np.int64)
    out = an.triangulate_batch(dirs, centers, offsets)
    assert list(out) == ["points", "eigenvalues", "condition_number", "in_front_of_all_cameras"]
    points, eigs, conds, fronts = oracle(dirs, centers, offsets)
    assert out["points"].shape == (len(offsets) - 1, 3) and out["points"].flags.c_contiguous
    np.testing.assert_allclose(out["points"], points, rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(out["eigenvalues"], eigs, rtol=1e-9, atol=1e-12)
    # Where the smallest eigenvalue is rounding noise about 0, only "huge or infinite" is meaningful.
    solid = eigs[:, 0] > 1e-9 * np.maximum(eigs[:, 2], 1e-300)
    np.testing.assert_allclose(out["condition_number"][solid], conds[solid], rtol=1e-6)
    assert (out["condition_number"][~solid] > 1e8).all() and (~solid).sum() == 2
    assert out["in_front_of_all_cameras"].dtype == np.bool_
    assert (out["in_front_of_all_cameras"] == fronts).all()


def test_two_crossing_rays_meet_at_their_point():
    x = np.array([0.5, -0.25, -4.0])
    centers = np.array([[0.0, 0, 0], [1.0, 0, 0]])
    dirs = (x - centers) / np.linalg.norm(x - centers, axis=1)[:, None]
    out = an.triangulate_batch(dirs, centers, np.array([0, 2], np.int64))
    np.testing.assert_allclose(out["points"][0], x, atol=1e-12)
    assert math.isfinite(out["condition_number"][0]) and out["in_front_of_all_cameras"][0]


def test_triangulate_batch_track_layouts():
    dirs, centers, _ = random_rays(np.random.default_rng(1), 7, per_track=1)
    for offsets in ([], [0]):
        out = an.triangulate_batch(dirs, centers, np.array(offsets, np.int64))
        assert out["points"].shape == (0, 0) and out["eigenvalues"].shape == (0, 0)
        assert out["condition_number"].shape == (0,) and out["in_front_of_all_cameras"].shape == (0,)
    empty = an.triangulate_batch(dirs, centers, np.array([0, 0], np.int64))
    assert empty["points"].tolist() == [[0, 0, 0]] and empty["eigenvalues"].tolist() == [[0, 0, 0]]
    assert empty["condition_number"][0] == math.inf and not empty["in_front_of_all_cameras"][0]
    middle = an.triangulate_batch(dirs, centers, np.array([2, 5], np.int64))
    alone = an.triangulate_batch(dirs[2:5], centers[2:5], np.array([0, 3], np.int64))
    assert middle["points"].tolist() == alone["points"].tolist()
    # A transposed view reads the same as its contiguous copy.
    view = np.ascontiguousarray(dirs.T).T
    assert not view.flags.c_contiguous
    same = an.triangulate_batch(view, centers, np.array([0, 7], np.int64))
    assert same["points"].tolist() == an.triangulate_batch(dirs, centers, np.array([0, 7], np.int64))["points"].tolist()


RAYS7 = np.tile([[0.0, 0.0, -1.0]], (7, 1))


@pytest.mark.parametrize("dirs, centers, offsets, message", [
    (RAYS7[:5], RAYS7[:4], [0], "dirs and centers must have the same length"),
    (RAYS7[:5, :2], RAYS7[:5], [0], r"dirs must have shape \(N, 3\), got \(N, 2\)"),
    (RAYS7[:5], RAYS7[:5, :1], [0], r"centers must have shape \(N, 3\), got \(N, 1\)"),
    (RAYS7, RAYS7, [0, 3, 2], "offsets must be non-decreasing, got 2 after 3 at index 2"),
    (RAYS7, RAYS7, [-1, 2], "offsets must be non-negative, got -1 at index 0"),
    (RAYS7, RAYS7, [0, 8], r"offsets\[-1\] = 8 exceeds the number of rays 7"),
    (RAYS7, RAYS7, [3, -2, 9], "offsets must be non-negative, got -2 at index 1"),
    (RAYS7[:5, :2], RAYS7[:4], [-1], "dirs and centers must have the same length"),
])
def test_triangulate_batch_refusals(dirs, centers, offsets, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        an.triangulate_batch(dirs, centers, np.array(offsets, np.int64))


@pytest.mark.parametrize("args, param", [
    ((RAYS7.astype(np.float32), RAYS7, np.array([0], np.int64)), "dirs"),
    ((RAYS7, RAYS7.tolist(), np.array([0], np.int64)), "centers"),
    ((RAYS7, RAYS7, np.array([0], np.int32)), "offsets"),
    ((RAYS7, RAYS7, np.array([[0]], np.int64)), "offsets"),
])
def test_triangulate_batch_conversion_errors_name_the_argument(args, param):
    with pytest.raises(TypeError) as info:
        an.triangulate_batch(*args)
    assert notes(info) == [noted(param)]


# --- point-or-bearing ----------------------------------------------------------------------------------

def track_rays(points, per_track=4, sigma=0.5):
    """Rays of identity-rotation cameras on a 2 m baseline towards each point, through observed_rays."""
    cam = pinhole()
    centres = np.column_stack([np.linspace(-1, 1, per_track), np.zeros(per_track), np.zeros(per_track)])
    cs = np.tile(centres, (len(points), 1))
    rel = np.repeat(np.asarray(points, float), per_track, axis=0) - cs
    pixels = cam.ray_to_pixel_batch(rel)
    quats = np.tile([1.0, 0, 0, 0], (len(pixels), 1))
    rays = an.observed_rays(cam, quats, pixels, sigma)
    offsets = np.arange(0, len(pixels) + 1, per_track, dtype=np.int64)
    return rays, cs, offsets, rel / np.linalg.norm(rel, axis=1)[:, None]


def test_observed_rays_point_back_at_what_was_seen():
    rays, _, _, truth = track_rays([np.array([0.3, -0.2, -5.0]), np.array([-1.0, 0.5, -8.0])])
    assert list(rays) == ["valid", "dirs", "weights"]
    assert rays["valid"].all() and rays["weights"].shape == (8, 2, 3)
    np.testing.assert_allclose(rays["dirs"], truth, atol=1e-9)
    # A weight row is orthogonal to its own ray: moving along the ray moves no pixel.
    assert np.abs(np.einsum("nij,nj->ni", rays["weights"], rays["dirs"])).max() < 1e-9


def test_scores_and_fits_tell_a_near_point_from_a_far_one():
    rays, centres, offsets, _ = track_rays([np.array([0.2, 0.1, -5.0]), np.array([0.2, 0.1, -1e7])])
    scores = an.bearing_score_batch(rays["dirs"], centres, offsets, rays["weights"])
    assert list(scores) == ["scored", "bearing", "bearing_cost", "depth_score", "midpoint_bound",
                            "bearing_in_front_of_all_cameras", "num_views", "is_finite"]
    assert scores["scored"].tolist() == [True, True] and scores["num_views"].tolist() == [4, 4]
    assert scores["num_views"].dtype == np.int64
    assert scores["is_finite"].tolist() == [True, False]
    # The threshold moves the verdict only.
    lenient = an.bearing_score_batch(rays["dirs"], centres, offsets, rays["weights"], threshold=0.0)
    assert lenient["is_finite"].tolist() == [True, True]
    np.testing.assert_array_equal(lenient["bearing_cost"], scores["bearing_cost"])

    fits = an.fit_point_and_bearing_batch(rays["dirs"], centres, offsets, rays["weights"])
    assert list(fits) == ["fitted", "bearing", "bearing_cost", "anchor", "direction", "inverse_depth", "point",
                          "point_cost", "depth_likelihood_ratio", "in_front_of_all_cameras", "num_views"]
    assert fits["fitted"].all()
    np.testing.assert_allclose(fits["point"][0], [0.2, 0.1, -5.0], atol=1e-6)
    assert fits["depth_likelihood_ratio"][0] > 25 > fits["depth_likelihood_ratio"][1]
    plain = an.fit_point_and_bearing_batch(rays["dirs"], centres, offsets, rays["weights"], soft_l1_scale=None)
    np.testing.assert_allclose(plain["point"][0], [0.2, 0.1, -5.0], atol=1e-6)


def test_unscored_and_unfitted_tracks_hold_nan_false_and_zero():
    rays, centres, _, _ = track_rays([np.array([0.2, 0.1, -5.0])], per_track=6)
    offsets = np.array([2, 2, 5], np.int64)  # an empty track, then rays 2 to 4
    scores = an.bearing_score_batch(rays["dirs"], centres, offsets, rays["weights"])
    assert scores["scored"].tolist() == [False, True] and scores["num_views"].tolist() == [0, 3]
    assert np.isnan(scores["bearing"][0]).all() and np.isnan(scores["depth_score"][0])
    assert not scores["bearing_in_front_of_all_cameras"][0] and not scores["is_finite"][0]
    fits = an.fit_point_and_bearing_batch(rays["dirs"], centres, offsets, rays["weights"])
    assert fits["fitted"].tolist() == [False, True] and fits["num_views"].tolist() == [0, 3]
    for key in ("bearing", "anchor", "direction", "point"):
        assert np.isnan(fits[key][0]).all()
    assert not fits["in_front_of_all_cameras"][0]


def test_no_tracks_give_empty_columns():
    rays, centres, _, _ = track_rays([np.array([0.2, 0.1, -5.0])])
    empty = np.array([], np.int64)
    scores = an.bearing_score_batch(rays["dirs"], centres, empty, rays["weights"])
    fits = an.fit_point_and_bearing_batch(rays["dirs"], centres, empty, rays["weights"])
    for d in (scores, fits):
        for key, value in d.items():
            assert value.shape == ((0, 3) if key in ("bearing", "anchor", "direction", "point") else (0,)), key


def test_a_zero_quaternion_gives_an_invalid_row():
    cam = pinhole()
    rays = an.observed_rays(cam, np.array([[1.0, 0, 0, 0], [0.0, 0, 0, 0]]), np.array([[320.0, 240], [320, 240]]), 1.0)
    assert rays["valid"].tolist() == [True, False]
    assert np.isnan(rays["dirs"][1]).all() and np.isnan(rays["weights"][1]).all()
    np.testing.assert_allclose(rays["dirs"][0], [0, 0, -1], atol=1e-12)


def batch(t=6, m_offsets=(0, 3, 6)):
    rays, centres, _, _ = track_rays([np.array([0.2, 0.1, -5.0]), np.array([0.0, 0.0, -6.0])], per_track=3)
    return [rays["dirs"][:t], centres[:t], np.array(m_offsets, np.int64), rays["weights"][:t]]


def with_(args, i, value):
    out = list(args)
    out[i] = value
    return out


CAM = pinhole()
PIX = np.tile([320.0, 240.0], (5, 1))
Q5 = np.tile([1.0, 0, 0, 0], (5, 1))
B = batch()
R3 = np.zeros((3, 3))
R2 = np.zeros((2, 3))
SCORE, FIT, RAYS = an.bearing_score_batch, an.fit_point_and_bearing_batch, an.observed_rays

EDGE_CASES = [
    # (call, exception, message)
    (lambda: SCORE(*B, threshold=-0.0), None, None),
    (lambda: SCORE(*B, threshold=0), None, None),
    (lambda: SCORE(*B, threshold=5e-324), None, None),
    (lambda: SCORE(*B, threshold=math.nan), ValueError, "threshold must be finite and not negative, got NaN"),
    (lambda: SCORE(*B, threshold=-1.5), ValueError, "threshold must be finite and not negative, got -1.5"),
    (lambda: SCORE(*B, threshold=math.inf), ValueError, "threshold must be finite and not negative, got inf"),
    (lambda: SCORE(*B, threshold=-1e20), ValueError,
     "threshold must be finite and not negative, got -100000000000000000000"),
    (lambda: SCORE(*with_(B, 2, np.array([0, 3, 2], np.int64))), ValueError,
     "offsets must be non-decreasing, got 2 after 3 at index 2"),
    (lambda: SCORE(*with_(B, 2, np.array([0, 7], np.int64))), ValueError,
     r"offsets\[-1\] = 7 exceeds the number of rays 6"),
    (lambda: SCORE(*with_(B, 3, np.zeros((6, 3, 2)))), ValueError,
     r"weights must have shape \(6, 2, 3\), one 2x3 weight per ray, got \(6, 3, 2\)"),
    (lambda: SCORE(*with_(with_(B, 1, B[1][:5]), 3, np.zeros((6, 3, 2)))), ValueError,
     "dirs and centers must have the same length"),
    (lambda: SCORE(*with_(with_(B, 0, B[0][:, :2]), 2, np.array([-1], np.int64))), ValueError,
     r"dirs must have shape \(N, 3\), got \(N, 2\)"),
    (lambda: FIT(*B, soft_l1_scale=0), ValueError, "soft_l1_scale must be finite and positive, or None, got 0"),
    (lambda: FIT(*B, soft_l1_scale=-2.5), ValueError, "soft_l1_scale must be finite and positive, or None, got -2.5"),
    (lambda: FIT(*with_(B, 2, np.array([0, 2, 4, 6], np.int64)), starts=np.zeros((4, 3))), ValueError,
     r"starts must have one row per track \(3\), got 4"),
    (lambda: FIT(*with_(B, 2, np.array([0, 2, 4, 6], np.int64)), starts=np.zeros((3, 2))), ValueError,
     r"starts must have shape \(N, 3\), got \(N, 2\)"),
    (lambda: FIT(*B, anchors=R3), ValueError, r"anchors must have one row per track \(2\), got 3"),
    (lambda: FIT(*B, starts=R3, soft_l1_scale=0), ValueError, r"starts must have one row per track \(2\), got 3"),
    (lambda: FIT(*B, starts=R2, anchors=np.full((2, 3), np.nan), soft_l1_scale=None, max_iterations=0), None, None),
    (lambda: FIT(*B, max_iterations=None), TypeError, None),
    (lambda: FIT(*B, max_iterations=-1), OverflowError, None),
    (lambda: SCORE(*B, threshold=None), TypeError, None),
    (lambda: RAYS(CAM, Q5[:, :3], PIX[:, :1], 0), ValueError, "sigma_px must be finite and positive, got 0"),
    (lambda: RAYS(CAM, Q5, PIX, 1e-6), None, None),
    (lambda: RAYS(CAM, Q5, PIX, 1e20), None, None),
    (lambda: RAYS(CAM, Q5, PIX, -1e-7), ValueError, "sigma_px must be finite and positive, got -1e-7"),
    (lambda: RAYS(CAM, Q5, PIX, math.inf), ValueError, "sigma_px must be finite and positive, got inf"),
    (lambda: RAYS(CAM, Q5, PIX[:, :1], 1.0), ValueError, r"pixels must have shape \(N, 2\)"),
    (lambda: RAYS(CAM, Q5[:4], PIX, 1.0), ValueError, r"cam_from_world_wxyz must have shape \(5, 4\), got \(4, 4\)"),
    (lambda: RAYS(CAM, Q5[:, :3], PIX, 1.0), ValueError, r"cam_from_world_wxyz must have shape \(5, 4\), got \(5, 3\)"),
    (lambda: RAYS("camera", Q5, PIX, 1.0), TypeError, "'str' object is not an instance of 'CameraIntrinsics'"),
]


@pytest.mark.parametrize("call, error, message", EDGE_CASES)
def test_point_or_bearing_edge_cases(call, error, message):
    if error is None:
        call()
        return
    with pytest.raises(error, match=None if message is None else f"^{message}$"):
        call()


def test_point_or_bearing_conversion_notes():
    with pytest.raises(TypeError) as info:
        an.bearing_score_batch(*with_(B, 3, B[3].reshape(6, 6)))
    assert notes(info) == [noted("weights")]
    with pytest.raises(TypeError) as info:
        an.fit_point_and_bearing_batch(*B, anchors=[[0, 0, 0]] * 2)
    assert notes(info) == [noted("anchors")]


# --- epipolar_curves -----------------------------------------------------------------------------------

def projection(cam, q, t):
    """The 3x4 projection matrix of a pinhole camera, its intrinsics read back through ray_to_pixel."""
    o = np.array(cam.ray_to_pixel([0.0, 0.0, -1.0]))
    ex = np.array(cam.ray_to_pixel([1.0, 0.0, -1.0])) - o
    ey = np.array(cam.ray_to_pixel([0.0, 1.0, -1.0])) - o
    # (x/-z, y/-z, 1) is (x, y, -z) up to scale.
    k = np.array([[ex[0], ey[0], o[0]], [ex[1], ey[1], o[1]], [0, 0, 1]]) @ np.diag([1.0, 1.0, -1.0])
    return k @ np.column_stack([rotation_matrix(q), t])


def fundamental(p1, p2):
    centre = np.linalg.svd(p1)[2][-1]
    e2 = p2 @ centre
    cross = np.array([[0, -e2[2], e2[1]], [e2[2], 0, -e2[0]], [-e2[1], e2[0], 0]])
    return cross @ p2 @ np.linalg.pinv(p1)


def stereo():
    cam1, cam2 = pinhole(), pinhole(800, 600)
    q1, t1 = quat_about_y(0.0), np.zeros(3)
    q2, t2 = quat_about_y(0.15), np.array([-1.0, 0.1, 0.2])
    return cam1, q1, t1, cam2, q2, t2


def test_curve_vertices_lie_on_the_epipolar_line_inside_image_two():
    cam1, q1, t1, cam2, q2, t2 = stereo()
    rng = np.random.default_rng(2)
    points = np.column_stack([rng.uniform(0, 640, 40), rng.uniform(0, 480, 40)])
    curves = an.epipolar_curves(points, np.full(40, 5.0), cam1, q1, t1, cam2, q2, t2)
    assert isinstance(curves, list) and len(curves) == 40
    f = fundamental(projection(cam1, q1, t1), projection(cam2, q2, t2))
    seen = 0
    for p, curve in zip(points, curves):
        assert curve.dtype == np.float64 and curve.ndim == 2 and curve.shape[1] == 2 and curve.flags.c_contiguous
        line = f @ np.array([p[0], p[1], 1.0])
        for x, y in curve:
            assert 0 <= x < 800 and 0 <= y < 600
            assert abs(line @ [x, y, 1.0]) / math.hypot(line[0], line[1]) < 1e-6
        seen += len(curve)
    assert seen > 40
    # The quaternion's scale does not matter.
    scaled = an.epipolar_curves(points, np.full(40, 5.0), cam1, 2 * q1, t1, cam2, q2, t2, max_vertices=256)
    assert all(a.tolist() == b.tolist() for a, b in zip(curves, scaled))


def test_equal_centres_give_empty_curves():
    cam1, q1, _, cam2, q2, _ = stereo()
    t = np.array([0.5, 0.0, 0.0])
    # Both poses place the centre at -R^T t of their own rotation: same centre when t2 = R2 R1^T t1.
    t2 = rotation_matrix(q2) @ rotation_matrix(q1).T @ t
    curves = an.epipolar_curves(np.array([[320.0, 240], [10, 10], [600, 400]]), np.ones(3), cam1, q1, t, cam2, q2, t2)
    assert [c.shape for c in curves] == [(0, 2)] * 3
    assert an.epipolar_curves(np.zeros((0, 2)), np.zeros(0), cam1, q1, t, cam2, q2, t2) == []


def test_a_curve_outside_image_two_is_empty_and_leaves_the_others_alone():
    cam1, q1, t1, cam2, _, _ = stereo()
    # Camera 2 beside camera 1 looking the other way: nothing in front of camera 1 is in image 2.
    q_back, t_side = np.array([0.0, 0, 1, 0]), np.array([0.5, 0, 0])
    curves = an.epipolar_curves(np.array([[320.0, 240]]), np.ones(1), cam1, q1, t1, cam2, q_back, t_side)
    assert curves[0].shape == (0, 2)


@pytest.mark.parametrize("change, error, message, note", [
    ({"points1": np.zeros((5, 3))}, ValueError, r"points1 must have shape \(N, 2\)", None),
    ({"anchor_depths": np.ones(4)}, ValueError, "anchor_depths length 4 does not match points1 length 5", None),
    ({"q1_wxyz": [1.0, 0, 0]}, ValueError, r"expected a sequence of length 4 \(got 3\)", "q1_wxyz"),
    ({"t2": [1.0, 0]}, ValueError, r"expected a sequence of length 3 \(got 2\)", "t2"),
    ({"q2_wxyz": [1.0, 0, "x", 0]}, TypeError, None, "q2_wxyz"),
    ({"max_vertices": -1}, OverflowError, None, "max_vertices"),
    ({"cam2": "camera"}, TypeError, "'str' object is not an instance of 'CameraIntrinsics'", "cam2"),
    ({"points1": np.zeros((5, 2), np.float32)}, TypeError, None, "points1"),
    ({"anchor_depths": np.ones((5, 1))}, TypeError, None, "anchor_depths"),
])
def test_epipolar_refusals(change, error, message, note):
    cam1, q1, t1, cam2, q2, t2 = stereo()
    kwargs = dict(points1=np.zeros((5, 2)), anchor_depths=np.ones(5), cam1=cam1, q1_wxyz=q1, t1=t1, cam2=cam2,
                  q2_wxyz=q2, t2=t2)
    kwargs.update(change)
    with pytest.raises(error, match=None if message is None else f"^{message}$") as info:
        an.epipolar_curves(**kwargs)
    assert notes(info) == ([] if note is None else [noted(note)])


def test_epipolar_options_are_keyword_only():
    cam1, q1, t1, cam2, q2, t2 = stereo()
    with pytest.raises(TypeError):
        an.epipolar_curves(np.zeros((1, 2)), np.ones(1), cam1, q1, t1, cam2, q2, t2, 0.5)


# --- keypoint_pairs_within_reach -----------------------------------------------------------------------

def reach_oracle(image, xy, reach):
    i_out, j_out, d_out = [], [], []
    for img in sorted(set(image.tolist())):
        rows = [r for r in range(len(image)) if image[r] == img]
        by_x = sorted(rows, key=lambda r: (xy[r, 0], r))
        for i in rows:
            if not math.isfinite(reach[i]):
                continue
            for j in by_x:
                d = math.hypot(*(xy[j] - xy[i]))
                if j != i and d <= reach[i]:
                    i_out.append(i)
                    j_out.append(j)
                    d_out.append(d)
    return i_out, j_out, d_out


def test_keypoint_pairs_match_a_quadratic_oracle_in_order():
    rng = np.random.default_rng(11)
    n = 300
    image = rng.integers(0, 4, n).astype(np.int64)
    xy = rng.uniform(0, 100, (n, 2))
    reach = rng.uniform(0, 12, n)
    reach[::37] = np.nan
    reach[5] = np.inf
    i, j, d = an.keypoint_pairs_within_reach(image, xy, reach)
    assert (i.dtype, j.dtype, d.dtype) == (np.int64, np.int64, np.float64)
    oi, oj, od = reach_oracle(image, xy, reach)
    assert len(oi) > 200
    assert i.tolist() == oi and j.tolist() == oj
    np.testing.assert_allclose(d, od, rtol=1e-15)
    # Strided inputs read in logical order.
    wide = np.zeros((n, 4))
    wide[:, ::2] = xy
    i2, j2, _ = an.keypoint_pairs_within_reach(image[::-1].copy()[::-1], wide[:, ::2], reach)
    assert i2.tolist() == oi and j2.tolist() == oj


def pairs(image, xy, reach):
    i, j, d = an.keypoint_pairs_within_reach(np.array(image, np.int64), np.array(xy, float).reshape(-1, 2),
                                             np.array(reach, float))
    return list(zip(i.tolist(), j.tolist(), d.tolist()))


@pytest.mark.parametrize("image, xy, reach, expected", [
    ([], [], [], []),
    ([0], [[1, 1]], [10], []),
    ([0, 0], [[0, 0], [3, 0]], [5, 2], [(0, 1, 3.0)]),
    ([0, 0], [[0, 0], [3, 0]], [3, 3], [(0, 1, 3.0), (1, 0, 3.0)]),
    ([0, 1], [[0, 0], [0, 0]], [5, 5], []),
    ([2, 2, 2], [[0, 0], [1, 0], [2, 0]], [math.nan, 1, math.inf], [(1, 0, 1.0), (1, 2, 1.0)]),
])
def test_keypoint_reach_cases(image, xy, reach, expected):
    assert pairs(image, xy, reach) == expected


@pytest.mark.parametrize("image, xy, reach, error, message", [
    (np.zeros(5, np.int64), np.zeros((5, 2)), np.array([1, 1, 1, 1, -1.0]), ValueError,
     "row 4 states a negative reach -1"),
    (np.zeros(2, np.int64), np.zeros((2, 2)), np.array([1, -0.5]), ValueError, "row 1 states a negative reach -0.5"),
    (np.zeros(5, np.int64), np.zeros((5, 3)), np.ones(5), ValueError, r"xy_px must have shape \(5, 2\), got \[5, 3\]"),
    (np.zeros(5, np.int64), np.zeros((4, 2)), np.ones(5), ValueError, r"xy_px must have shape \(5, 2\), got \[4, 2\]"),
    (np.zeros(5, np.int64), np.zeros((5, 2)), np.ones(4), ValueError, "image_of_row states 5 rows and reach_px 4"),
])
def test_keypoint_reach_refusals(image, xy, reach, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        an.keypoint_pairs_within_reach(image, xy, reach)


def test_keypoint_reach_conversion_note():
    with pytest.raises(TypeError) as info:
        an.keypoint_pairs_within_reach(np.zeros(2, np.int32), np.zeros((2, 2)), np.ones(2))
    assert notes(info) == [noted("image_of_row")]


# --- the interpreter lock ------------------------------------------------------------------------------

def reach_call(rng):
    n = 100_000
    image, xy = rng.integers(0, 8, n).astype(np.int64), rng.uniform(0, 2000, (n, 2))
    return lambda: an.keypoint_pairs_within_reach(image, xy, np.full(n, 4.0))


def curves_call(rng):
    cam1, q1, t1, cam2, q2, t2 = stereo()
    points = np.column_stack([rng.uniform(0, 640, 20_000), rng.uniform(0, 480, 20_000)])
    return lambda: an.epipolar_curves(points, np.full(len(points), 5.0), cam1, q1, t1, cam2, q2, t2)


def ray_batch(rng, tracks):
    rays, centres, offsets, _ = track_rays(np.column_stack([rng.uniform(-1, 1, (tracks, 2)), np.full(tracks, -5.0)]),
                                           per_track=3)
    return rays["dirs"], centres, offsets, rays["weights"]


@pytest.mark.parametrize("make_call", [
    reach_call,
    curves_call,
    lambda rng: (lambda args: lambda: an.bearing_score_batch(*args))(ray_batch(rng, 20_000)),
    lambda rng: (lambda args: lambda: an.fit_point_and_bearing_batch(*args))(ray_batch(rng, 5_000)),
], ids=["keypoint_pairs_within_reach", "epipolar_curves", "bearing_score_batch", "fit_point_and_bearing_batch"])
def test_long_calls_let_other_threads_run(make_call):
    assert releases_the_lock(make_call(np.random.default_rng(4)))


def test_triangulate_batch_keeps_the_lock():
    rng = np.random.default_rng(6)
    dirs = rng.normal(size=(40_000, 3))
    dirs /= np.linalg.norm(dirs, axis=1)[:, None]
    centers, offsets = rng.uniform(-1, 1, (40_000, 3)), np.arange(0, 40_001, 2, dtype=np.int64)
    assert not releases_the_lock(lambda: an.triangulate_batch(dirs, centers, offsets))
