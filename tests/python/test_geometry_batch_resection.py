"""orvane.geometry.resect_images_batch: poses of a synthetic scene, per-image determinism and the
binding's refusal sentences."""

import numpy as np
import pytest
from lock_probe import releases_the_lock

import orvane.geometry as g
from argument_notes import noted

F, CX, CY = 800.0, 500.0, 400.0
CAMERA = g.CameraIntrinsics("SIMPLE_PINHOLE", 1000, 800,
                            {"focal_length": F, "principal_point_x": CX, "principal_point_y": CY})


def rotation(axis, angle):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * k @ k


def project(r, t, x):
    """Canonical pinhole (camera looks along -Z, image y down), computed here independently."""
    c = x @ r.T + t
    return np.column_stack([CX + F * c[:, 0] / -c[:, 2], CY - F * c[:, 1] / -c[:, 2]])


def make_scene(n_cameras=5, n_points=300, seed=0, outliers=0.1):
    rng = np.random.default_rng(seed)
    points = rng.uniform(-2, 2, size=(n_points, 3))
    rs, ts = [], []
    for _ in range(n_cameras):
        r = rotation(rng.normal(size=3), rng.uniform(-0.15, 0.15))
        centre = np.array([rng.uniform(-1.5, 1.5), rng.uniform(-1.5, 1.5), rng.uniform(7, 9)])
        rs.append(r)
        ts.append(-r @ centre)
    pixels = np.stack([project(r, t, points) for r, t in zip(rs, ts)], axis=1)  # (points, cameras, 2)
    pixels += rng.normal(scale=0.5, size=pixels.shape)
    bad = rng.uniform(size=pixels.shape[:2]) < outliers
    pixels[bad] = rng.uniform([0, 0], [1000, 800], size=(bad.sum(), 2))
    clusters = np.repeat(np.arange(n_points, dtype=np.uint32), n_cameras)
    images = np.tile(np.arange(n_cameras, dtype=np.uint32), n_points)
    return dict(clusters=clusters, images=images, pixels=pixels.reshape(-1, 2), points=points, r=rs, t=ts)


SCENE = make_scene()


def call(image_list, scene=SCENE, **kw):
    return g.resect_images_batch(scene["clusters"], scene["images"], scene["pixels"], CAMERA, scene["points"],
                                 np.asarray(image_list, dtype=np.uint32), **kw)


def matrix_of(q):
    w, x, y, z = q
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


def test_a_noisy_scene_with_outliers_is_resected_within_tight_pose_error():
    out = call([0, 1, 2, 3, 4])
    assert list(out) == ["quaternions_wxyz", "translations", "inlier_fractions", "accepted"]
    assert out["accepted"].dtype == bool and out["accepted"].all()
    assert np.all((out["inlier_fractions"] > 0.85) & (out["inlier_fractions"] < 0.95))
    for j in range(5):
        r = matrix_of(out["quaternions_wxyz"][j])
        angle = np.degrees(np.arccos(np.clip((np.trace(r.T @ SCENE["r"][j]) - 1) / 2, -1, 1)))
        assert angle < 0.05
        centre, truth = -r.T @ out["translations"][j], -SCENE["r"][j].T @ SCENE["t"][j]
        assert np.linalg.norm(centre - truth) < 0.01


def test_rows_follow_the_list_and_match_the_one_image_call():
    batch = call([4, 2, 4], seed=17)
    four, two = call([4], seed=17), call([2], seed=17)
    for key, column in batch.items():
        assert column[0].tobytes() == column[2].tobytes() == four[key][0].tobytes()
        assert column[1].tobytes() == two[key][0].tobytes()


def test_a_strided_layout_gives_the_same_rows():
    scene = dict(SCENE, pixels=np.asfortranarray(SCENE["pixels"]),
                 points=np.repeat(SCENE["points"], 2, axis=0)[::2])
    a, b = call([0, 3], seed=5), call([0, 3], scene=scene, seed=5)
    assert all(a[k].tobytes() == b[k].tobytes() for k in a)


def test_skipped_images_carry_no_estimate_even_with_a_zero_gate():
    out = call([1, 99], accept_gate=0.0)
    assert out["accepted"].tolist() == [True, False]
    assert out["quaternions_wxyz"][1].tolist() == [1, 0, 0, 0]
    assert out["translations"][1].tolist() == [0, 0, 0] and out["inlier_fractions"][1] == 0.0
    # A rejected estimate keeps its pose and fraction.
    strict = call([1], accept_gate=1.0)
    assert not strict["accepted"][0] and strict["inlier_fractions"][0] == out["inlier_fractions"][0]


def test_nan_rows_are_invalid_and_registered_poses_feed_the_fallback():
    scene = make_scene(n_cameras=3, n_points=5, seed=3, outliers=0.0)
    scene["pixels"] = np.stack([project(r, t, scene["points"]) for r, t in zip(scene["r"], scene["t"])],
                               axis=1).reshape(-1, 2)
    scene["points"] = np.vstack([scene["points"], np.full((1, 3), np.nan)])
    q = np.array([g.RotQuaternion.from_rotation_matrix(scene["r"][2]).to_wxyz_array()])
    # Image 0 registered with image 2's true pose: it shares clusters with image 2, so it is an init.
    posed = dict(posed_quaternions_wxyz=q, posed_translations=scene["t"][2][None, :],
                 posed_indexes=np.array([0], dtype=np.uint32))
    assert not call([2], scene=scene, min_obs=0)["accepted"][0]  # five points: no P3P and no init
    out = call([2], scene=scene, min_obs=0, **posed)
    assert out["accepted"][0] and out["inlier_fractions"][0] == 1.0
    # An image is never its own init: it shares no cluster with itself.
    itself = dict(posed, posed_indexes=np.array([2], dtype=np.uint32))
    assert not call([2], scene=scene, min_obs=0, **itself)["accepted"][0]
    none = dict(posed_quaternions_wxyz=None, posed_translations=None, posed_indexes=None)
    assert call([2], scene=scene, min_obs=0, **none)["inlier_fractions"][0] == 0.0


def test_an_empty_list_gives_empty_results():
    out = call([])
    assert out["quaternions_wxyz"].shape == (0, 0) and out["translations"].shape == (0, 0)
    assert out["inlier_fractions"].shape == (0,) and out["accepted"].shape == (0,)


def test_the_lock_is_released_around_the_core():
    assert releases_the_lock(lambda: call(list(range(5)) * 10))


U32 = np.uint32
OBS = dict(clusters=np.array([0, 1, 9], U32), images=np.array([0, 1, 2], U32), pixels=np.zeros((3, 2)))
Q2, T2, I2 = np.tile([1.0, 0, 0, 0], (2, 1)), np.zeros((2, 3)), np.array([0, 1], U32)


@pytest.mark.parametrize("change, message", [
    (dict(images=np.array([0, 1], U32), pixels=np.zeros((3, 3))),
     "cluster_indexes, image_indexes, and positions_xy must share n_obs"),
    (dict(pixels=np.zeros((3, 3))), "positions_xy must have shape (n, 2), got (n, 3)"),
    (dict(clusters=np.array([3, 3, 2], U32)), "cluster_indexes must be nondecreasing"),
    (dict(points=np.zeros((10, 4))), "points must have shape (n, 3), got (n, 4)"),
    (dict(points=np.zeros((9, 3))), "cluster index 9 out of range for 9 points"),
    (dict(posed_quaternions_wxyz=np.zeros((2, 3)), posed_translations=np.zeros((2, 2))),
     "posed_quaternions_wxyz, posed_translations, and posed_indexes must be given together"),
    (dict(posed_indexes=I2), "posed_quaternions_wxyz, posed_translations, and posed_indexes must be given together"),
    (dict(posed_quaternions_wxyz=np.zeros((2, 3)), posed_translations=T2, posed_indexes=I2),
     "posed_quaternions_wxyz must have shape (n, 4), got (n, 3)"),
    (dict(posed_quaternions_wxyz=Q2, posed_translations=np.zeros((2, 4)), posed_indexes=I2),
     "posed_translations must have shape (n, 3), got (n, 4)"),
    (dict(posed_quaternions_wxyz=Q2, posed_translations=T2, posed_indexes=np.array([0, 1, 2], U32)),
     "posed_quaternions_wxyz, posed_translations, and posed_indexes must share n_posed"),
])
def test_refusals_raise_value_error_with_the_exact_sentence(change, message):
    args = dict(OBS, points=np.zeros((10, 3)))
    args.update(change)
    kw = {k: args.pop(k) for k in list(args) if k.startswith("posed_")}
    with pytest.raises(ValueError) as info:
        g.resect_images_batch(args["clusters"], args["images"], args["pixels"], CAMERA, args["points"],
                              np.array([0], U32), **kw)
    assert str(info.value) == message


def test_ten_points_rows_pass_and_no_observations_accept_any_points():
    out = g.resect_images_batch(OBS["clusters"], OBS["images"], OBS["pixels"], CAMERA, np.zeros((10, 3)),
                                np.array([0], U32))
    assert out["accepted"].tolist() == [False]
    empty = np.zeros(0, U32)
    out = g.resect_images_batch(empty, empty, np.zeros((0, 2)), CAMERA, np.zeros((0, 3)), np.array([3], U32))
    assert out["quaternions_wxyz"].tolist() == [[1, 0, 0, 0]]


@pytest.mark.parametrize("position, bad, name", [
    (2, np.zeros((3, 2), np.float32), "positions_xy"),
    (5, np.array([0], np.int64), "image_list"),
    (3, "camera", "camera"),
])
def test_arguments_are_not_converted(position, bad, name):
    args = [OBS["clusters"], OBS["images"], OBS["pixels"], CAMERA, np.zeros((10, 3)), np.array([0], U32)]
    args[position] = bad
    with pytest.raises(TypeError) as info:
        g.resect_images_batch(*args)
    assert getattr(info.value, "__notes__", []) == [noted(name)]


def test_options_are_keyword_only_and_unsigned():
    args = [OBS["clusters"], OBS["images"], OBS["pixels"], CAMERA, np.zeros((10, 3)), np.array([0], U32)]
    with pytest.raises(TypeError):
        g.resect_images_batch(*args, None)
    with pytest.raises(OverflowError):
        g.resect_images_batch(*args, min_obs=-1)
