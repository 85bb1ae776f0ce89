"""orvane.geometry pose estimators: results on synthetic scenes, determinism, and the refusal sentences."""

import os
import subprocess
import sys

import numpy as np
import pytest
from lock_probe import releases_the_lock

from orvane import _orvane

g = _orvane.geometry
CI = g.CameraIntrinsics


def pinhole(f=1000.0):
    return CI("PINHOLE", 1280, 960, {"focal_length_x": f, "focal_length_y": f, "principal_point_x": 640.0,
                                     "principal_point_y": 480.0})


def rotation(axis, angle):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * k @ k


def quat_of(r):
    return g.RotQuaternion.from_rotation_matrix(r).to_wxyz_array()


def scene(n=200, outliers=0.3, seed=0):
    """World points, the world-to-camera pose, unit bearings (outliers random) and the true mask."""
    rng = np.random.default_rng(seed)
    r = rotation([0.3, 1.0, -0.2], 0.4)
    t = np.array([0.2, -0.1, 0.5])
    cam = np.column_stack([rng.uniform(-2, 2, n), rng.uniform(-2, 2, n), rng.uniform(-9, -4, n)])
    world = (cam - t) @ r  # R^T (c - t), row-wise
    bearings = cam / np.linalg.norm(cam, axis=1, keepdims=True)
    k = int(outliers * n)
    noise = rng.normal(size=(k, 3))
    bearings[:k] = noise / np.linalg.norm(noise, axis=1, keepdims=True)
    truth = np.ones(n, bool)
    truth[:k] = False
    return world, r, t, bearings, truth


def test_absolute_pose_recovers_pose_and_mask_and_repeats():
    world, r, t, bearings, truth = scene()
    est = g.estimate_absolute_pose(bearings, world, max_angular_error=np.arctan(4 / 1000))
    assert list(est) == ["quaternion_wxyz", "translation", "inliers", "iterations"]
    q = est["quaternion_wxyz"]
    got = g.RotQuaternion(*q).to_rotation_matrix()
    assert np.abs(got - r).max() < 1e-6 and np.abs(est["translation"] - t).max() < 1e-6
    assert est["inliers"].dtype == bool and np.array_equal(est["inliers"], truth)
    again = g.estimate_absolute_pose(bearings, world, max_angular_error=np.arctan(4 / 1000))
    assert np.array_equal(again["quaternion_wxyz"], q) and again["iterations"] == est["iterations"]
    sols = g.p3p_solve(bearings[-3:], world[-3:])
    assert any(np.abs(s[1] - t).max() < 1e-7 for s in sols)
    assert g.p3p_solve(bearings[-3:], np.array([[0.0, 0, 0], [1, 1, 1], [2, 2, 2]])) == []


def test_absolute_pose_from_pixels_uses_the_mean_focal():
    world, r, t, _, _ = scene(outliers=0.0)
    cam = CI("PINHOLE", 1280, 960, {"focal_length_x": 900.0, "focal_length_y": 1100.0, "principal_point_x": 640.0,
                                    "principal_point_y": 480.0})
    cpts = world @ r.T + t
    uv = np.array([cam.ray_to_pixel(p) for p in cpts])
    est = g.estimate_absolute_pose(uv, world, camera=cam)
    assert est["inliers"].all() and np.abs(est["translation"] - t).max() < 1e-6


@pytest.mark.parametrize("call, text", [
    (lambda: g.p3p_solve(np.zeros((4, 3)), np.zeros((3, 3))), "p3p_solve requires bearings (3, 3) and points3d (3, 3)"),
    (lambda: g.p3p_solve(np.zeros((3, 3)), np.zeros((3, 2))), "p3p_solve requires bearings (3, 3) and points3d (3, 3)"),
    (lambda: g.estimate_absolute_pose(np.zeros((5, 4)), np.zeros((5, 2))), "points3d must have shape (N, 3), got (N, 2)"),
    (lambda: g.estimate_absolute_pose(np.zeros((5, 4)), np.zeros((5, 3))),
     "points2d_or_bearings must be (N, 2) pixels or (N, 3) bearings, got (N, 4)"),
    (lambda: g.estimate_absolute_pose(np.zeros((5, 2)), np.zeros((5, 3)), max_angular_error=0.1),
     "(N, 2) pixel input requires a camera to convert pixels to bearings"),
    (lambda: g.estimate_absolute_pose(np.zeros((5, 3)), np.zeros((5, 3))),
     "(N, 3) bearing input needs max_angular_error or a camera to derive the angular threshold"),
    (lambda: g.estimate_absolute_pose(np.ones((10, 3)), np.zeros((9, 3)), max_angular_error=0.1),
     "correspondence count mismatch: 10 observations vs 9 points"),
    (lambda: g.refine_absolute_pose(pinhole(), np.zeros((3, 3)), np.zeros((3, 2)), [1, 0, 0, 0], [0, 0, 0]),
     "uv must have shape (N, 2)"),
    (lambda: g.refine_absolute_pose(pinhole(), np.zeros((3, 2)), np.zeros((4, 3)), [1, 0, 0, 0], [0, 0, 0]),
     "uv and points must have the same length"),
    (lambda: g.refine_absolute_pose(pinhole(), np.zeros((3, 2)), np.zeros((3, 3)), [1, 0, 0, 0], [0, 0, 0],
                                    keep_fraction=1.5), "keep_fraction must lie in [0, 1], got 1.5"),
    (lambda: g.resect_translation(pinhole(), [1, 0, 0, 0], np.zeros((3, 2)), np.zeros((3, 3))),
     "points must have shape (N, 3)"),
    (lambda: g.resect_translation(pinhole(), [1, 0, 0, 0], np.zeros((3, 3)), np.zeros((4, 2))),
     "points and uv must have the same length"),
    (lambda: g.estimate_fundamental(np.zeros((10, 3)), np.zeros((9, 2))), "points1 must have shape (N, 2), got (N, 3)"),
    (lambda: g.estimate_homography(np.zeros((10, 2)), np.zeros((9, 2))), "correspondence count mismatch: 10 vs 9"),
    (lambda: g.focal_from_fundamental(np.zeros((3, 4)), (0, 0), (0, 0)), "f_matrix must have shape (3, 3)"),
    (lambda: g.fit_ray_rotation(np.zeros((5, 2)), np.zeros((5, 3)), max_angle_rad=0.1),
     "rays1 must have shape (N, 3), got (N, 2)"),
    (lambda: g.fit_ray_rotation(np.ones((5, 3)), np.array([[1e200, 0, 0]] * 5), max_angle_rad=0.1),
     "rays2 holds a zero or non-finite ray"),
    (lambda: g.fit_ray_rotation(np.ones((5, 3)), np.array([[1e-200, 0, 0]] * 5), max_angle_rad=0.1),
     "rays2 holds a zero or non-finite ray"),
    (lambda: g.estimate_essential_rays(np.ones((5, 3)), np.ones((4, 3)), max_angle_rad=0.1),
     "correspondence count mismatch: 5 vs 4"),
    (lambda: g.estimate_essential_rays(np.ones((5, 3)), np.ones((5, 3)), max_angle_rad=0.1, side="Both"),
     "side must be one of 'both', 'one', 'two'; got \"Both\""),
])
def test_refusal_sentences_in_check_order(call, text):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == text


def test_argument_extraction_refusals():
    with pytest.raises(TypeError):
        g.estimate_absolute_pose(np.zeros((5, 3)), np.zeros((5, 3)), None)  # camera is keyword-only
    with pytest.raises(TypeError):
        g.estimate_fundamental(np.zeros((8, 2), np.float32), np.zeros((8, 2)))
    with pytest.raises(ValueError, match=r"expected a sequence of length 4 \(got 3\)"):
        g.refine_absolute_pose(pinhole(), np.zeros((3, 2)), np.zeros((3, 3)), [1, 0, 0], [0, 0, 0])
    with pytest.raises(TypeError):
        g.fit_ray_rotation(np.ones((5, 3)), np.ones((5, 3)))  # max_angle_rad is required


def two_views(n=300, outliers=0.2, f=800.0, seed=1):
    rng = np.random.default_rng(seed)
    r = rotation([0.3, 1.0, 0.1], 0.25)
    t = np.array([-1.0, 0.15, 0.2])
    x = np.column_stack([rng.uniform(-3, 3, n), rng.uniform(-2, 2, n), rng.uniform(-12, -5, n)])

    def project(c):
        return np.column_stack([640 + f * c[:, 0] / -c[:, 2], 480 - f * c[:, 1] / -c[:, 2]])

    p1, p2 = project(x), project(x @ r.T + t)
    k = int(outliers * n)
    p2[:k] = rng.uniform(0, 960, (k, 2))
    return p1, p2, k


def test_fundamental_and_focal():
    p1, p2, k = two_views()
    est = g.estimate_fundamental(p1, p2)
    f = est["f_matrix"]
    assert abs(np.linalg.norm(f) - 1) < 1e-12 and np.linalg.svd(f, compute_uv=False)[2] < 1e-12
    assert est["inliers"][k:].all()
    assert abs(g.focal_from_fundamental(f, (640, 480), [640, 480]) - 800) < 1e-6
    assert g.focal_from_fundamental(np.zeros((3, 3)), (0, 0), (0, 0)) is None
    assert g.estimate_fundamental(p1[:6], p2[:6]) is None
    assert g.estimate_fundamental(p1, p2, max_iterations=0) is None
    # A transposed view is read in logical order.
    ft = np.ascontiguousarray(f.T).T
    assert g.focal_from_fundamental(ft, (640, 480), (640, 480)) == g.focal_from_fundamental(f, (640, 480), (640, 480))


def test_homography_recovers_the_matrix_through_outliers():
    rng = np.random.default_rng(3)
    h = np.array([[1.1, 0.05, 12.0], [-0.03, 0.95, -7.0], [2e-4, -1e-4, 1.0]])
    a = rng.uniform(0, 900, (130, 2))
    hb = np.column_stack([a, np.ones(130)]) @ h.T
    b = hb[:, :2] / hb[:, 2:]
    b[:30] = rng.uniform(0, 900, (30, 2))
    est = g.estimate_homography(a, b)
    got = est["h_matrix"] * np.sign(est["h_matrix"][2, 2])
    assert np.abs(got - h / np.linalg.norm(h)).max() < 1e-9
    assert list(est) == ["h_matrix", "inliers", "iterations"]


def point_layouts(p):
    """The same (N, 2) float64 points as a C-ordered, Fortran-ordered, strided, misaligned and read-only array."""
    doubled = np.zeros((2 * len(p), 2))
    doubled[::2] = p
    raw = np.zeros(p.size * 8 + 1, np.uint8)
    misaligned = np.ndarray(p.shape, np.float64, buffer=raw, offset=1)
    misaligned[...] = p
    frozen = p.copy()
    frozen.flags.writeable = False
    layouts = [np.ascontiguousarray(p), np.asfortranarray(p), doubled[::2], misaligned, frozen]
    assert not layouts[1].flags.c_contiguous and not layouts[2].flags.c_contiguous
    assert not misaligned.flags.aligned
    return layouts


@pytest.mark.parametrize("estimate, key", [(g.estimate_homography, "h_matrix"),
                                           (g.estimate_fundamental, "f_matrix")])
def test_two_view_estimates_read_every_layout_alike(estimate, key):
    p1, p2, _ = two_views(n=150, outliers=0.3, seed=5)
    want = estimate(p1, p2, max_error_px=1.0, seed=7)
    for a, b in zip(point_layouts(p1), point_layouts(p2)):
        got = estimate(a, b, max_error_px=1.0, seed=7)
        assert got[key].tobytes() == want[key].tobytes()
        assert got["inliers"].tobytes() == want["inliers"].tobytes() and got["iterations"] == want["iterations"]
    estimate(p1, p1, seed=7)  # one array as both lists: two read borrows of one buffer


def test_ray_rotation_and_essential_matrix():
    rng = np.random.default_rng(4)
    r = rotation([1, 2, 3], 0.7)
    a = rng.normal(size=(100, 3))
    b = a @ r.T * 3.0  # scaled rows are normalised on reading
    fit = g.fit_ray_rotation(a, b, max_angle_rad=1e-3)
    assert np.abs(fit["rotation"] - r).max() < 1e-9 and fit["inliers"].all()
    x = np.column_stack([rng.uniform(-3, 3, 80), rng.uniform(-3, 3, 80), rng.uniform(-10, -3, 80)])
    x2 = x @ r.T + [0.8, -0.1, 0.3]
    e = g.estimate_essential_rays(x, x2, max_angle_rad=1e-3, side="two")
    assert list(e) == ["e_matrix", "inliers", "essentialness", "residuals_rad", "rms_rad"]
    assert e["essentialness"] < 1e-6 and e["inliers"].all()
    assert g.estimate_essential_rays(x[:11], x2[:11], max_angle_rad=1e-3) is None
    assert g.estimate_essential_rays(x, x2, max_angle_rad=0.0) is None
    one = g.fit_ray_rotation(a, b, max_angle_rad=1e-3, samples=0)
    assert np.array_equal(one["rotation"], g.fit_ray_rotation(a, b, max_angle_rad=1e-3, samples=1)["rotation"])


def test_resection_and_refinement():
    cam = pinhole()
    world, r, t, _, _ = scene(n=100, outliers=0.0, seed=5)
    q = quat_of(r)
    uv = np.array([cam.ray_to_pixel(p) for p in world @ r.T + t])
    res = g.resect_translation(cam, 2 * q, world, uv)
    assert list(res) == ["translation", "inliers", "residual_norms"]
    assert np.abs(res["translation"] - t).max() < 1e-9 and res["inliers"].all()
    assert g.resect_translation(cam, q, world[:9], uv[:9]) is None
    assert g.resect_translation(cam, q, np.zeros((0, 3)), np.zeros((0, 2)), min_inliers=0) is None
    noisy = uv.copy()
    noisy[:30] += 50.0
    start = quat_of(rotation([0, 1, 0], 0.02) @ r)
    out = g.refine_absolute_pose(cam, noisy, world, start, t + [0.05, -0.03, 0.04])
    assert list(out) == ["quaternion_wxyz", "translation", "inlier_fraction"]
    assert abs(out["inlier_fraction"] - 0.7) < 1e-12 and np.abs(out["translation"] - t).max() < 1e-8
    ident = g.refine_absolute_pose(cam, np.zeros((0, 2)), np.zeros((0, 3)), [2, 0, 0, 0], [1, 2, 3], trim_rounds=0)
    assert np.array_equal(ident["quaternion_wxyz"], [1, 0, 0, 0]) and ident["inlier_fraction"] == 0.0


def test_no_simd_switch_gives_identical_results():
    script = (
        "import numpy as np, sys\n"
        "from orvane import _orvane as o\n"
        "rng = np.random.default_rng(9)\n"
        "a = rng.uniform(0, 900, (97, 2)); h = np.array([[1.1, .05, 12], [-.03, .95, -7], [2e-4, -1e-4, 1]])\n"
        "hb = np.column_stack([a, np.ones(97)]) @ h.T; b = hb[:, :2] / hb[:, 2:] + rng.normal(0, .5, (97, 2))\n"
        "x = rng.normal(size=(97, 3)); y = x + rng.normal(0, .01, (97, 3))\n"
        "e = o.geometry.estimate_essential_rays(x, y, max_angle_rad=0.05, min_inliers=8)\n"
        "r = o.geometry.fit_ray_rotation(x, y, max_angle_rad=0.05, min_inliers=8)\n"
        "hh = o.geometry.estimate_homography(a, b)\n"
        "sys.stdout.write(repr((hh['h_matrix'].tobytes(), hh['iterations'], r['rotation'].tobytes(),\n"
        "  r['residuals_rad'].tobytes(), None if e is None else e['residuals_rad'].tobytes())))\n")
    env = dict(os.environ)
    base = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, check=True).stdout
    env["ORVANE_FOCAL_VOTE_NO_SIMD"] = ""
    plain = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, check=True).stdout
    assert base == plain


def test_another_thread_runs_during_an_estimate():
    p1, p2, _ = two_views(n=2000, outliers=0.6)
    assert releases_the_lock(lambda: g.estimate_fundamental(p1, p2, confidence=1.0, max_iterations=2000))
