"""orvane.geometry.verify_poses and repair_poses: a turned camera on a pure-rotation rig, repairs that
stand or leave the input untouched, and the bindings' refusal sentences."""

import numpy as np
import pytest
from lock_probe import releases_the_lock

import orvane.geometry as g
from argument_notes import noted

F, CX, CY = 800.0, 500.0, 400.0
CAMERA = g.CameraIntrinsics("SIMPLE_PINHOLE", 1000, 800,
                            {"focal_length": F, "principal_point_x": CX, "principal_point_y": CY})
U32 = np.uint32


def rotation(axis, angle):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * k @ k


def quaternion(r):
    w = np.sqrt(max(1.0 + np.trace(r), 1e-300)) / 2
    return np.array([w, (r[2, 1] - r[1, 2]) / (4 * w), (r[0, 2] - r[2, 0]) / (4 * w), (r[1, 0] - r[0, 1]) / (4 * w)])


def matrix_of(q):
    w, x, y, z = np.asarray(q) / np.linalg.norm(q)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


def angle_deg(a, b):
    return np.degrees(np.arccos(np.clip((np.trace(a.T @ b) - 1) / 2, -1, 1)))


def make_rig(n_cameras=4, n_points=80, seed=3):
    """Cameras sharing one centre (canonical: looking along -Z, image y down), so every pair is related
    by a homography; every camera sees every point, projected here independently."""
    rng = np.random.default_rng(seed)
    centre = np.array([0.3, -0.2, 0.5])
    points = np.column_stack([rng.uniform(-3, 3, n_points), rng.uniform(-2.5, 2.5, n_points),
                              rng.uniform(-12, -8, n_points)])
    rs = [rotation(rng.normal(size=3), rng.uniform(-0.08, 0.08)) for _ in range(n_cameras)]
    ts = [-r @ centre for r in rs]
    pixels = []
    for r, t in zip(rs, ts):
        c = points @ r.T + t
        pixels.append(np.column_stack([CX + F * c[:, 0] / -c[:, 2], CY - F * c[:, 1] / -c[:, 2]]))
    pixels = np.stack(pixels, axis=1).reshape(-1, 2)
    pi, pj = np.triu_indices(n_cameras, 1)
    return dict(clusters=np.repeat(np.arange(n_points, dtype=U32), n_cameras),
                images=np.tile(np.arange(n_cameras, dtype=U32), n_points), pixels=pixels, points=points,
                q=np.array([quaternion(r) for r in rs]), t=np.array(ts), posed=np.arange(n_cameras, dtype=U32),
                pair_i=pi.astype(U32), pair_j=pj.astype(U32), pair_count=np.full(pi.size, 80, U32),
                pair_mag=(pj - pi).astype(float), r=rs)


def args(rig):
    return [rig["clusters"], rig["images"], rig["pixels"], CAMERA, rig["points"], rig["q"], rig["t"], rig["posed"],
            rig["pair_i"], rig["pair_j"], rig["pair_count"], rig["pair_mag"]]


def turned(rig, camera, degrees):
    rig = dict(rig, q=rig["q"].copy())
    rig["q"][camera] = quaternion(rotation([0.3, 1.0, -0.2], np.radians(degrees)) @ rig["r"][camera])
    return rig


VERIFY_KEYS = ["resect_flags", "resect_inlier_fractions", "rotation_flags", "rotation_scores_deg", "flagged"]
REPAIR_KEYS = VERIFY_KEYS + ["quaternions_wxyz", "translations", "repaired", "inlier_before", "inlier_after"]


def test_a_camera_turned_by_five_degrees_scores_about_five_and_is_flagged():
    out = g.verify_poses(*args(turned(make_rig(), 2, 5.0)))
    assert list(out) == VERIFY_KEYS
    assert out["rotation_scores_deg"][2] == pytest.approx(5.0, abs=0.2)
    assert out["flagged"].tolist() == [False, False, True, False]
    assert out["rotation_flags"].tolist() == [False, False, True, False]
    assert not out["resect_flags"].any()
    assert out["flagged"].dtype == bool and out["rotation_scores_deg"].dtype == np.float64


def test_a_flagged_camera_is_repaired_and_the_others_keep_their_bits():
    rig = turned(make_rig(), 1, 20.0)
    rig["t"] = rig["t"].copy()
    rig["t"][1] += [0.4, 0.0, -0.3]
    out = g.repair_poses(*args(rig))
    assert list(out) == REPAIR_KEYS
    assert out["repaired"].tolist() == [False, True, False, False]
    assert out["inlier_before"][1] < 0.1 and out["inlier_after"][1] > 0.99
    assert angle_deg(matrix_of(out["quaternions_wxyz"][1]), rig["r"][1]) < 0.01
    keep = [0, 2, 3]
    assert np.isnan(out["inlier_before"][keep]).all() and np.isnan(out["inlier_after"][keep]).all()
    assert out["quaternions_wxyz"][keep].tobytes() == rig["q"][keep].tobytes()
    assert out["translations"][keep].tobytes() == rig["t"][keep].tobytes()
    verified = g.verify_poses(*args(rig))
    for key in VERIFY_KEYS:
        assert out[key].tobytes() == verified[key].tobytes()
    again = g.repair_poses(*args(rig))
    for key in REPAIR_KEYS:
        assert out[key].tobytes() == again[key].tobytes()


def test_a_rejected_repair_keeps_the_input_bits():
    rig = turned(make_rig(), 1, 20.0)
    rig["q"][1] *= 2.5  # not of unit length
    out = g.repair_poses(*args(rig), inlier_floor=1.5)
    assert out["flagged"][1] and not out["repaired"][1]
    assert np.isfinite(out["inlier_before"][1]) and np.isfinite(out["inlier_after"][1])
    assert out["quaternions_wxyz"].tobytes() == rig["q"].tobytes()
    assert out["translations"].tobytes() == rig["t"].tobytes()


def test_no_registered_poses_give_empty_columns():
    rig = make_rig()
    rig.update(q=np.zeros((0, 4)), t=np.zeros((0, 3)), posed=np.zeros(0, U32))
    out = g.repair_poses(*args(rig))
    assert out["quaternions_wxyz"].shape == (0, 0) and out["translations"].shape == (0, 0)
    for key in VERIFY_KEYS + ["repaired", "inlier_before", "inlier_after"]:
        assert out[key].shape == (0,)


def test_the_lock_is_released_around_the_core():
    rig = turned(make_rig(n_cameras=12, n_points=4000), 2, 5.0)
    assert releases_the_lock(lambda: [g.repair_poses(*args(rig)) for _ in range(3)])


E = np.zeros(0, U32)
OBS = dict(clusters=np.array([0, 1, 9], U32), images=np.array([0, 1, 2], U32), pixels=np.zeros((3, 2)),
           points=np.zeros((10, 3)), q=np.tile([1.0, 0, 0, 0], (2, 1)), t=np.zeros((2, 3)),
           posed=np.array([0, 1], U32), pair_i=E, pair_j=E, pair_count=E, pair_mag=np.zeros(0))


@pytest.mark.parametrize("change, message", [
    (dict(images=np.array([0, 1], U32)), "cluster_indexes, image_indexes, and positions_xy must share n_obs"),
    (dict(pixels=np.zeros((3, 3))), "positions_xy must have shape (n, 2), got (n, 3)"),
    (dict(clusters=np.array([3, 3, 2], U32)), "cluster_indexes must be nondecreasing"),
    (dict(points=np.zeros((10, 4))), "points must have shape (n, 3), got (n, 4)"),
    (dict(points=np.zeros((9, 3))), "cluster index 9 out of range for 9 points"),
    (dict(q=np.zeros((2, 3)), posed=np.array([0, 1, 2], U32)),
     "quaternions_wxyz must have shape (n, 4), got (n, 3)"),
    (dict(t=np.zeros((2, 4)), posed=np.array([0, 1, 2], U32)), "translations must have shape (n, 3), got (n, 4)"),
    (dict(posed=np.array([0, 1, 2], U32)), "quaternions_wxyz, translations, and posed_indexes must share n_posed"),
    (dict(pair_i=np.array([3], U32), pair_j=np.array([3], U32), pair_count=np.array([1], U32),
          pair_mag=np.zeros(1)),
     "pair (3, 3) is diagonal or repeated \u2014 pairs must be distinct unordered image pairs"),
    (dict(pair_i=np.array([2, 5], U32), pair_j=np.array([5, 2], U32), pair_count=np.array([1, 1], U32),
          pair_mag=np.zeros(2)),
     "pair (2, 5) is diagonal or repeated \u2014 pairs must be distinct unordered image pairs"),
    (dict(pair_i=np.array([0, 1], U32), pair_j=np.array([1, 2], U32), pair_count=np.array([1], U32),
          pair_mag=np.zeros(2)),
     "pair arrays must share one length: i (2), j (2), shared (1), mean_magnitude (2), mean_vector (absent)"),
    (dict(pair_i=np.array([0], U32), pair_j=np.array([1 << 24], U32), pair_count=np.array([1], U32),
          pair_mag=np.zeros(1)),
     "image ids must be below 16777216; got 16777216"),
    (dict(images=np.array([0, 1, 0xFFFFFFFF], U32)), "image ids must be below 16777216; got 4294967295"),
])
@pytest.mark.parametrize("function", [g.verify_poses, g.repair_poses])
def test_refusals_raise_value_error_with_the_exact_sentence(function, change, message):
    rig = dict(OBS, **change)
    with pytest.raises(ValueError) as info:
        function(*args(rig))
    assert str(info.value) == message


def test_a_pair_beyond_every_observation_grows_the_neighbourhood():
    rig = dict(OBS, pair_i=np.array([40], U32), pair_j=np.array([7], U32), pair_count=np.array([90], U32),
               pair_mag=np.ones(1))
    out = g.verify_poses(*args(rig), min_shared=0)
    assert out["flagged"].tolist() == [True, True]
    assert np.isnan(out["rotation_scores_deg"]).all()


@pytest.mark.parametrize("position, bad, name", [
    (11, np.zeros(0, np.float32), "pair_mean_magnitude"),
    (10, np.zeros(0, np.int64), "pair_count"),
    (3, "camera", "camera"),
])
def test_arguments_are_not_converted(position, bad, name):
    a = args(OBS)
    a[position] = bad
    with pytest.raises(TypeError) as info:
        g.verify_poses(*a)
    assert getattr(info.value, "__notes__", []) == [noted(name)]


def test_options_are_keyword_only_and_range_checked():
    with pytest.raises(TypeError):
        g.verify_poses(*args(OBS), 8)
    with pytest.raises(OverflowError):
        g.verify_poses(*args(OBS), min_shared=1 << 32)
    with pytest.raises(OverflowError):
        g.repair_poses(*args(OBS), min_obs=-1)
    assert g.verify_poses(*args(OBS), min_shared=0)["flagged"].shape == (2,)
