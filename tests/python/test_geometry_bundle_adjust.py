import os
import subprocess
import sys
import threading

import numpy as np
import pytest

from orvane import _orvane

g = _orvane.geometry
CI = g.CameraIntrinsics


def simple(f=1000.0):
    return CI("SIMPLE_PINHOLE", 1000, 800, {"focal_length": f, "principal_point_x": 500.0,
                                            "principal_point_y": 400.0})


def pinhole():
    return CI("PINHOLE", 1000, 800, {"focal_length_x": 1000.0, "focal_length_y": 1000.0,
                                     "principal_point_x": 500.0, "principal_point_y": 400.0})


def fisheye(coeffs=2, theta_max=1.5):
    p = {"focal_length": 400.0, "principal_point_x": 320.0, "principal_point_y": 240.0,
         "bspline_theta_max": theta_max, "bspline_coeff_count": coeffs}
    p.update({f"bspline_c{i}": 0.0 for i in range(coeffs)})
    return CI("ORVANE_FISHEYE", 640, 480, p)


def quat_y(a):
    return np.array([np.cos(a / 2), 0.0, np.sin(a / 2), 0.0])


def rot_y(a):
    c, s = np.cos(a), np.sin(a)
    return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])


def scene(n_pt=300, n_img=6, seed=3):
    """Six views on an arc round a cloud at the origin, with exact pixels through focal 1000."""
    rng = np.random.default_rng(seed)
    quats, trans = [], []
    for i in range(n_img):
        a = 0.15 * (i - 2.5)
        r = rot_y(a)
        centre = np.array([8 * np.sin(-a), 0.1 * i, 8 * np.cos(a)])
        quats.append(quat_y(a))
        trans.append(-r @ centre)
    pts = rng.uniform(-2, 2, (n_pt, 3))
    uv, oi, op = [], [], []
    for p in range(n_pt):
        for i in range(n_img):
            xc = rot_y(0.15 * (i - 2.5)) @ pts[p] + trans[i]
            uv.append([500.0 + 1000.0 * xc[0] / -xc[2], 400.0 - 1000.0 * xc[1] / -xc[2]])
            oi.append(i)
            op.append(p)
    return dict(quats=np.array(quats), trans=np.array(trans), points=pts, uv=np.array(uv),
                obs_image=np.array(oi, np.uint32), obs_point=np.array(op, np.uint32),
                image_camera=np.zeros(n_img, np.uint32))


def run(s, cams=None, **kw):
    return g.bundle_adjust([simple()] if cams is None else cams, s["image_camera"], s["quats"], s["trans"], s["points"], s["uv"],
                           s["obs_image"], s["obs_point"], **kw)


def reprojection(out, s, f=1000.0):
    err = []
    for k in range(len(s["uv"])):
        w, x, y, z = out["quaternions_wxyz"][s["obs_image"][k]]
        r = np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                      [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                      [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])
        xc = r @ out["points"][s["obs_point"][k]] + out["translations"][s["obs_image"][k]]
        px = np.array([500.0 + f * xc[0] / -xc[2], 400.0 - f * xc[1] / -xc[2]])
        err.append(np.hypot(*(px - s["uv"][k])))
    return np.array(err)


def test_perturbed_points_return_and_the_result_dict():
    s = scene()
    rng = np.random.default_rng(1)
    s["points"] = s["points"] + rng.uniform(-0.05, 0.05, s["points"].shape)
    before = s["points"].copy()
    cam = simple()
    out = run(s, cams=[cam])
    assert list(out) == ["cameras", "quaternions_wxyz", "translations", "points", "residual_norms",
                         "point_at_infinity", "free_point_decision"]
    assert np.all(out["residual_norms"] < 1e-6)
    np.testing.assert_allclose(out["residual_norms"], reprojection(out, s), atol=1e-9)
    assert np.array_equal(s["points"], before)  # the inputs are not written
    assert out["cameras"][0] is not cam and out["cameras"][0] == cam
    d = out["free_point_decision"]
    assert list(d) == ["sigma_px", "observation_count", "outlier_count", "decided", "converged", "to_finite",
                       "to_direction", "unscored"]
    assert d["decided"] is True and d["to_direction"] == 0
    assert out["point_at_infinity"].dtype == np.bool_ and not out["point_at_infinity"].any()


def test_focal_release():
    s = scene()
    s["points"] = s["points"] + np.random.default_rng(2).uniform(-0.01, 0.01, s["points"].shape)
    out = run(s, cams=[simple(900.0)], opt_f=True)
    assert abs(out["cameras"][0].parameters["focal_length"] - 1000.0) < 1e-4
    out = run(s, cams=[simple(900.0)])
    assert out["cameras"][0].parameters["focal_length"] == 900.0


def test_equivalent_inputs_are_bit_exact_and_held_points_stay():
    s = scene(80)
    s["points"] = s["points"] + np.random.default_rng(4).uniform(-0.03, 0.03, s["points"].shape)
    base = run(s)
    zeros = np.zeros(80, bool)
    same = run(s, point_at_infinity=zeros, held=zeros, protected=np.zeros(len(s["uv"]), bool))
    for k in ("points", "quaternions_wxyz", "translations", "residual_norms"):
        assert np.array_equal(base[k], same[k])
    fortran = dict(s, points=np.asfortranarray(s["points"]))
    assert np.array_equal(run(s)["points"], run(fortran)["points"])
    held = zeros.copy()
    held[[3, 7]] = True
    out = run(s, held=held)
    assert np.array_equal(out["points"][[3, 7]], s["points"][[3, 7]])
    out = run(s, free_points_cross=False)
    assert out["free_point_decision"] is None


def test_ranged_direction_and_identity_quaternion():
    s = scene(40)
    s["quats"][0] = [2.0, 0.0, 0.0, 0.0]
    dist = np.full(40, np.nan)
    dist[5] = np.inf
    out = run(s, distance=dist, distance_from=[99] * 40)
    assert out["point_at_infinity"][5] and not out["point_at_infinity"][4]
    np.testing.assert_allclose(np.linalg.norm(out["points"][5]), 1.0)


def test_another_thread_runs_during_the_call():
    s = scene()
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)

    t = threading.Thread(target=tick)
    t.start()
    while not ticks:
        pass
    before = len(ticks)
    run(s, max_iters=5)
    during = len(ticks) - before
    stop.set()
    t.join()
    assert during > 0


def noisy_scene():
    """The arc scene with its points and poses moved and its pixels noisy, so that the solve has work."""
    s = scene(600)
    rng = np.random.default_rng(6)
    s["points"] = s["points"] + rng.uniform(-0.05, 0.05, s["points"].shape)
    s["trans"] = s["trans"] + rng.uniform(-0.02, 0.02, s["trans"].shape)
    s["uv"] = s["uv"] + rng.normal(scale=0.5, size=s["uv"].shape)
    return s


ANSWER_KEYS = ("quaternions_wxyz", "translations", "points", "residual_norms")


def answer_hex(out):
    return "".join(np.ascontiguousarray(out[k]).tobytes().hex() for k in ANSWER_KEYS) + \
        np.float64(out["cameras"][0].parameters["focal_length"]).tobytes().hex()


def test_same_bits_on_one_thread_on_all_and_from_two_threads_at_once(tmp_path):
    s = noisy_scene()
    # The pool is sized once per process from its CPU mask, so the one-thread run gets a process of its own.
    np.savez(tmp_path / "s.npz", **s)
    script = (
        "import os, sys\n"
        "if sys.argv[1] == 'one': os.sched_setaffinity(0, {0})\n"
        "import numpy as np\n"
        "sys.path.insert(0, sys.argv[3])\n"
        "import test_geometry_bundle_adjust as t\n"
        "s = dict(np.load(sys.argv[2]))\n"
        "sys.stdout.write(t.answer_hex(t.run(s, cams=[t.simple(990.0)], opt_f=True)))\n")
    here = os.path.dirname(os.path.abspath(__file__))
    outs = [subprocess.run([sys.executable, "-c", script, which, str(tmp_path / "s.npz"), here],
                           capture_output=True, text=True, check=True).stdout for which in ("one", "all")]
    assert outs[0] == outs[1] and outs[0]
    # Two calls at once share the pool and still give the lone call's bits, while a third thread runs.
    results, ticks, stop = [None, None], [], threading.Event()

    def call(i):
        results[i] = answer_hex(run(s, cams=[simple(990.0)], opt_f=True))

    def tick():
        while not stop.is_set():
            ticks.append(1)

    ticker = threading.Thread(target=tick)
    ticker.start()
    workers = [threading.Thread(target=call, args=(i,)) for i in range(2)]
    before = len(ticks)
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    during = len(ticks) - before
    stop.set()
    ticker.join()
    assert results == [outs[0], outs[0]]
    assert during > 0


def refusal(s, cams=None, **kw):
    with pytest.raises(ValueError) as e:
        run(s, cams=cams, **kw)
    return str(e.value)


def test_refusals_in_check_order():
    s = scene(10, 5)
    n_pt = 10
    cases = [
        (dict(quats=s["quats"][:, :3]), {}, "quaternions_wxyz must have shape (n_img, 4)"),
        (dict(points=s["points"][:, :2]), {}, "translations and points must have shape (n, 3)"),
        (dict(trans=s["trans"][:4]), {}, "quaternions_wxyz and translations must share n_img"),
        (dict(uv=s["uv"][:, :1]), {}, "uv must have shape (n_obs, 2)"),
        (dict(obs_point=s["obs_point"][:-1]), {}, "obs_image, obs_point, and uv must share the same length"),
        ({}, dict(schedule=[]), "schedule must have at least one (trim_px, loss_scale) round"),
        (dict(image_camera=np.zeros(6, np.uint32)), {}, "image_camera must have shape (n_img,): 6 given for 5 images"),
        (dict(image_camera=np.array([0, 0, 1, 0, 0], np.uint32)), {}, "image_camera index 1 out of range (1 cameras)"),
        ({}, dict(point_at_infinity=np.zeros(3, bool)), "point_at_infinity must have shape (n_pt,)"),
        ({}, dict(held=np.zeros(3, bool)), "held must have shape (n_pt,)"),
        ({}, dict(distance=np.zeros(3)), "distance must have shape (n_pt,)"),
        ({}, dict(protected=np.zeros(3, bool)), "protected must have shape (n_obs,)"),
        ({}, dict(distance_from=[0] * 3), "distance_from must have one entry per point: 3 given for 10 points"),
        (dict(obs_point=np.where(s["obs_point"] == 9, 10, s["obs_point"]).astype(np.uint32)), {},
         "obs_point index 10 out of range (10 points)"),
    ]
    for arrays, kw, text in cases:
        t = dict(s, **arrays)
        assert refusal(t, **kw) == text, text
    for bad in (0.0, -1.0, np.inf, np.nan):
        assert refusal(s, protected_loss_scale=bad) == "protected_loss_scale must be positive and finite"
    run(s, protected_loss_scale=5e-324, max_iters=0)
    assert refusal(s, cams=[]) == "cameras must hold at least one CameraIntrinsics"
    # A bad distance_from is reported before the observation indexes.
    t = dict(s, obs_image=np.where(s["obs_image"] == 4, 5, s["obs_image"]).astype(np.uint32))
    assert refusal(t, distance_from=[1.5] * n_pt) == (
        "distance_from[0] must be an image index or a sequence of image indices, got float")
    assert refusal(t) == "obs_image index 5 out of range (5 images)"


@pytest.mark.parametrize("cams,kw,text", [
    ([simple()], dict(opt_k1=True, opt_bspline=True),
     "opt_k1 and opt_bspline are mutually exclusive (no camera model carries both a radial coefficient and a "
     "spline)"),
    ([simple(), pinhole()], dict(opt_f=True),
     "opt_f requires every camera to be SIMPLE_PINHOLE, EQUIDISTANT_FISHEYE, SIMPLE_RADIAL_FISHEYE, ORVANE_FISHEYE "
     "or ORVANE_PINHOLE; camera 1 is PINHOLE"),
    ([simple()], dict(opt_f=True, opt_k1=True),
     "opt_k1 requires every camera to be SIMPLE_RADIAL_FISHEYE; camera 0 is SIMPLE_PINHOLE"),
    ([pinhole()], dict(opt_f=True, opt_k1=True),
     "opt_f requires every camera to be SIMPLE_PINHOLE, EQUIDISTANT_FISHEYE, SIMPLE_RADIAL_FISHEYE, ORVANE_FISHEYE "
     "or ORVANE_PINHOLE; camera 0 is PINHOLE"),
    ([simple()], dict(opt_bspline=True),
     "opt_bspline requires every camera to be ORVANE_FISHEYE or ORVANE_PINHOLE; camera 0 is SIMPLE_PINHOLE"),
    ([fisheye(), fisheye(coeffs=0)], dict(opt_bspline=True),
     "opt_bspline requires a defined spline (at least two coefficients on a positive bspline_theta_max / "
     "bspline_rho_max); camera 1's is not"),
])
def test_release_refusals(cams, kw, text):
    s = scene(10, 5)
    assert refusal(s, cams=cams, **kw) == text


NOT_A_DISTANCE = ("distance[0] = {} is not a distance; a ranged point needs a strictly positive one, +inf for a "
                  "direction, or NaN to be left free")


@pytest.mark.parametrize("held,dist,refs,text", [
    (None, [0.0], None, NOT_A_DISTANCE.format("0")),
    (None, [-1.0], None, NOT_A_DISTANCE.format("-1")),
    (None, [-0.0], None, NOT_A_DISTANCE.format("-0")),
    (None, [-np.inf], None, NOT_A_DISTANCE.format("-inf")),
    (None, [2.0], None, "distance[0] = 2 is finite and needs a distance_from: a distance is measured from a camera "
                        "centre, not from the world frame"),
    ([True], [5.0], None, "point 0 is both held and ranged; a held point owns its whole coordinate, so there is no "
                          "direction left for a distance to constrain"),
    (None, [1.0], [7], "distance_from[0] names image 7, past the 7 images"),
    (None, [1.0], [4294967297], "distance_from[0] names image 4294967297, past the 7 images"),
    (None, [1.0], [[2, 9]], "distance_from[0] names image 9, past the 7 images"),
    (None, [1.0], [[0, -1]], "distance_from[0] mixes a negative index into a set of images; a set is averaged, so "
                             "every member has to be a real image"),
    (None, [1.0], ["3"], "distance_from[0] must be an image index or a sequence of image indices, got str"),
    (None, [1.0], [{}], "distance_from[0] must be an image index or a sequence of image indices, got dict"),
    (None, [1.0], [[0.5]], "distance_from[0] must be an image index or a sequence of image indices, got list"),
    (None, [1.0], [2 ** 70], "distance_from[0] must be an image index or a sequence of image indices, got int"),
])
def test_constraint_refusals(held, dist, refs, text):
    s = scene(1, 7)
    kw = {"distance": np.array(dist)}
    if held is not None:
        kw["held"] = np.array(held)
    if refs is not None:
        kw["distance_from"] = refs
    assert refusal(s, **kw) == text


def test_accepted_references():
    s = scene(5, 7)
    dist = np.array([np.nan, np.inf, np.nan, 2.0, 3.0])
    out = run(s, distance=dist, distance_from=[3, -1, [], [0, 2], (1,)], max_iters=3)
    assert out["point_at_infinity"][1]
    # An ignored reference past the images passes for NaN and +inf distances.
    run(s, distance=np.array([np.nan, np.inf, np.nan, np.nan, np.nan]), distance_from=[7, 4294967297, 7, 7, 7],
        max_iters=0)


def test_argument_extraction_refusals():
    s = scene(10, 5)
    with pytest.raises(TypeError):
        run(dict(s, uv=s["uv"].astype(np.float32)))
    with pytest.raises(TypeError):
        run(dict(s, obs_image=s["obs_image"].astype(np.int64)))
    with pytest.raises(TypeError):
        run(s, schedule=[[50.0, 5.0]])
    with pytest.raises(ValueError, match="expected tuple of length 2, but got tuple of length 3"):
        run(s, schedule=[(50.0, 5.0, 1.0)])
    with pytest.raises(TypeError):
        g.bundle_adjust("abc", *([None] * 7))
    assert g.bundle_adjust.__text_signature__.startswith("(cameras, image_camera, quaternions_wxyz")
    assert "schedule=..., max_iters=60, min_track=2, min_obs=12)" in g.bundle_adjust.__text_signature__
