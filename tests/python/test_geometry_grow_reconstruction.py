"""orvane.geometry.grow_reconstruction: growth of a synthetic scene from a seed pair, the result's
layout and the binding's refusal sentences."""

import os
import subprocess
import sys
import threading

import numpy as np
import pytest
from lock_probe import releases_the_lock

import orvane.geometry as g
from argument_notes import noted

F, CX, CY = 800.0, 500.0, 400.0
CAMERA = g.CameraIntrinsics("SIMPLE_PINHOLE", 1000, 800,
                            {"focal_length": F, "principal_point_x": CX, "principal_point_y": CY})
U32 = np.uint32
KEYS = ["quaternions_wxyz", "translations", "posed", "points", "point_at_infinity", "focal", "residual_norms"]


def project(r, t, x):
    """Canonical pinhole (camera looks along -Z, image y down), computed here independently."""
    c = x @ r.T + t
    return np.column_stack([CX + F * c[:, 0] / -c[:, 2], CY - F * c[:, 1] / -c[:, 2]])


def look_at_origin(centre):
    """World-to-camera rotation of a camera at `centre` looking at the origin along its -Z axis."""
    back = centre / np.linalg.norm(centre)
    right = np.cross([0.0, 1.0, 0.0], back)
    right /= np.linalg.norm(right)
    return np.array([right, np.cross(back, right), back])


def quaternion_of(r):
    w = np.sqrt(max(0.0, 1 + np.trace(r))) / 2
    return np.array([w, (r[2, 1] - r[1, 2]) / (4 * w), (r[0, 2] - r[2, 0]) / (4 * w), (r[1, 0] - r[0, 1]) / (4 * w)])


def make_scene(n_cameras=8, n_points=400, seed=0):
    """Cameras on a 70-degree arc of radius 6 looking at a box of points; 0.5 px noise, 5 % outliers."""
    rng = np.random.default_rng(seed)
    points = rng.uniform(-2, 2, size=(n_points, 3))
    angles = np.radians(np.linspace(-35, 35, n_cameras))
    centres = np.column_stack([6 * np.sin(angles), rng.uniform(-0.3, 0.3, n_cameras), 6 * np.cos(angles)])
    rs = [look_at_origin(c) for c in centres]
    ts = [-r @ c for r, c in zip(rs, centres)]
    pixels = np.stack([project(r, t, points) for r, t in zip(rs, ts)], axis=1)
    pixels += rng.normal(scale=0.5, size=pixels.shape)
    bad = rng.uniform(size=pixels.shape[:2]) < 0.05
    pixels[bad] = rng.uniform([0, 0], [1000, 800], size=(bad.sum(), 2))
    clusters = np.repeat(np.arange(n_points, dtype=U32), n_cameras)
    images = np.tile(np.arange(n_cameras, dtype=U32), n_points)
    return dict(clusters=clusters, images=images, pixels=pixels.reshape(-1, 2), centres=centres,
                q=np.array([quaternion_of(r) for r in rs]), t=np.array(ts))


SCENE = make_scene()
SEEDS = np.array([3, 4], U32)


def grow(scene=SCENE, seeds=SEEDS, pixels=None, **kw):
    return g.grow_reconstruction(scene["clusters"], scene["images"], scene["pixels"] if pixels is None else pixels,
                                 CAMERA, scene["q"][seeds], scene["t"][seeds], seeds, **kw)


def centres_of(out):
    def matrix(q):
        w, x, y, z = q
        return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                         [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                         [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])
    return np.array([-matrix(q).T @ t for q, t in zip(out["quaternions_wxyz"], out["translations"])])


def test_every_camera_is_grown_from_the_seed_pair():
    out = grow()
    assert list(out) == KEYS
    assert out["posed"].all() and out["posed"].dtype == bool
    assert out["quaternions_wxyz"].shape == (8, 4) and out["translations"].shape == (8, 3)
    assert out["points"].shape == (400, 3) and out["point_at_infinity"].shape == (400,)
    assert isinstance(out["focal"], float) and abs(out["focal"] - F) < 0.01 * F
    assert np.allclose(np.linalg.norm(out["quaternions_wxyz"], axis=1), 1.0)
    # Centres agree with the truth up to a similarity; fit it on the centres (Umeyama).
    est, truth = centres_of(out), SCENE["centres"]
    me, mt = est.mean(0), truth.mean(0)
    u, s, vt = np.linalg.svd((truth - mt).T @ (est - me))
    d = np.diag([1, 1, np.sign(np.linalg.det(u @ vt))])
    r = u @ d @ vt
    scale = np.trace(np.diag(s) @ d) / ((est - me) ** 2).sum()
    mapped = scale * (est - me) @ r.T + mt
    assert np.abs(mapped - truth).max() < 0.01 * np.linalg.norm(truth[-1] - truth[0])
    norms = out["residual_norms"]
    assert norms.shape == (SCENE["clusters"].size,) and np.median(norms) < 1.0
    # Deterministic for a given seed; a strided copy of the positions reads the same.
    again = grow(pixels=np.asfortranarray(SCENE["pixels"]))
    for key in KEYS:
        assert np.array_equal(np.asarray(out[key]), np.asarray(again[key]), equal_nan=True), key


def test_the_lock_is_released_around_the_core():
    assert releases_the_lock(lambda: grow())


def answer_hex(out):
    return "".join(np.ascontiguousarray(np.asarray(out[k], dtype=np.float64)).tobytes().hex() for k in KEYS)


def test_same_bits_on_one_thread_on_all_and_from_two_threads_at_once():
    # The pool is sized once per process from its CPU mask, so the one-thread run gets a process of its own.
    script = (
        "import os, sys\n"
        "if sys.argv[1] == 'one': os.sched_setaffinity(0, {0})\n"
        "sys.path.insert(0, sys.argv[2])\n"
        "import test_geometry_grow_reconstruction as t\n"
        "sys.stdout.write(t.answer_hex(t.grow()))\n")
    here = os.path.dirname(os.path.abspath(__file__))
    outs = [subprocess.run([sys.executable, "-c", script, which, here], capture_output=True, text=True,
                           check=True).stdout for which in ("one", "all")]
    assert outs[0] == outs[1] and outs[0]
    # Two growths at once share the pool and still give the lone growth's bits, while a third thread runs.
    results, ticks, stop = [None, None], [], threading.Event()

    def call(i):
        results[i] = answer_hex(grow())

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


def test_degenerate_inputs_give_the_seed_state_and_empty_shapes():
    empty_u, empty_p = np.zeros(0, U32), np.zeros((0, 2))
    out = g.grow_reconstruction(empty_u, empty_u, empty_p, CAMERA, np.zeros((0, 4)), np.zeros((0, 3)), empty_u)
    assert [np.shape(out[k]) for k in KEYS] == [(0, 0), (0, 0), (0,), (0, 0), (0,), (), (0,)]
    assert out["focal"] == F
    seeded = g.grow_reconstruction(empty_u, empty_u, empty_p, CAMERA, np.array([[2.0, 0, 0, 0]]),
                                   np.array([[1.0, 2, 3]]), np.array([2], U32))
    assert seeded["posed"].tolist() == [False, False, True]
    assert seeded["quaternions_wxyz"].tolist() == [[1, 0, 0, 0], [1, 0, 0, 0], [1, 0, 0, 0]]
    assert seeded["translations"].tolist() == [[0, 0, 0], [0, 0, 0], [1, 2, 3]]
    assert seeded["points"].shape == (0, 0)
    # Cluster ids 2, 3, 3: four rows, the first two never observed.
    gaps = g.grow_reconstruction(np.array([2, 3, 3], U32), np.zeros(3, U32), np.zeros((3, 2)), CAMERA,
                                 np.zeros((0, 4)), np.zeros((0, 3)), empty_u)
    assert gaps["points"].shape == (4, 3) and np.isnan(gaps["points"]).all()
    assert np.isinf(gaps["residual_norms"]).all()


OBS = dict(clusters=np.array([0, 1, 1], U32), images=np.array([0, 1, 2], U32), pixels=np.zeros((3, 2)),
           q=np.tile([1.0, 0, 0, 0], (2, 1)), t=np.zeros((2, 3)), posed=np.array([0, 1], U32))


@pytest.mark.parametrize("change, message", [
    (dict(clusters=np.zeros(5, U32), images=np.zeros(4, U32), pixels=np.zeros((5, 3))),
     "cluster_indexes, image_indexes, and positions_xy must share n_obs"),
    (dict(pixels=np.zeros((3, 3))), "positions_xy must have shape (n, 2), got (n, 3)"),
    (dict(clusters=np.array([3, 3, 2], U32)), "cluster_indexes must be nondecreasing"),
    (dict(q=np.zeros((0, 3))), "quaternions_wxyz must have shape (n, 4), got (n, 3)"),
    (dict(t=np.zeros((2, 4))), "translations must have shape (n, 3), got (n, 4)"),
    (dict(t=np.zeros((3, 3))), "quaternions_wxyz, translations, and posed_indexes must share n_seed"),
    (dict(q=np.array([[1.0, 0, 0, 0], [0, 0, 0, 0]])), "seed pose 1 must be finite with a quaternion of nonzero norm"),
    (dict(q=np.array([[np.nan, 0, 0, 0], [1, 0, 0, 0]])), "seed pose 0 must be finite with a quaternion of nonzero norm"),
    (dict(t=np.array([[0.0, 0, 0], [0, np.inf, 0]])), "seed pose 1 must be finite with a quaternion of nonzero norm"),
    (dict(images=np.array([0, 1, 1 << 24], U32)), "image ids must be below 16777216; got 16777216"),
    (dict(posed=np.array([0, 0xFFFFFFFF], U32)), "image ids must be below 16777216; got 4294967295"),
    (dict(clusters=np.array([0, 1, 1 << 26], U32)), "cluster ids must be below 67108864; got 67108864"),
    (dict(clusters=np.array([0, 1, 0xFFFFFFFF], U32)), "cluster ids must be below 67108864; got 4294967295"),
])
def test_refusals_raise_value_error_with_the_exact_sentence(change, message):
    args = dict(OBS)
    args.update(change)
    with pytest.raises(ValueError) as info:
        g.grow_reconstruction(args["clusters"], args["images"], args["pixels"], CAMERA, args["q"], args["t"],
                              args["posed"])
    assert str(info.value) == message


def test_sparse_ids_below_the_bounds_size_the_result():
    out = g.grow_reconstruction(np.array([0, 9], U32), np.array([0, 4999], U32), np.zeros((2, 2)),
                                CAMERA, np.zeros((0, 4)), np.zeros((0, 3)), np.zeros(0, U32))
    assert out["posed"].shape == (5000,) and out["points"].shape == (10, 3)


@pytest.mark.parametrize("position, bad, name", [
    (2, np.zeros((3, 2), np.float32), "positions_xy"),
    (6, np.array([0, 1], np.int64), "posed_indexes"),
    (3, "camera", "camera"),
])
def test_arguments_are_not_converted(position, bad, name):
    args = [OBS["clusters"], OBS["images"], OBS["pixels"], CAMERA, OBS["q"], OBS["t"], OBS["posed"]]
    args[position] = bad
    with pytest.raises(TypeError) as info:
        g.grow_reconstruction(*args)
    assert getattr(info.value, "__notes__", []) == [noted(name)]


def test_options_are_keyword_only_and_unsigned():
    args = [OBS["clusters"], OBS["images"], OBS["pixels"], CAMERA, OBS["q"], OBS["t"], OBS["posed"]]
    with pytest.raises(TypeError):
        g.grow_reconstruction(*args, 0)
    with pytest.raises(OverflowError):
        g.grow_reconstruction(*args, min_obs=-1)
    out = g.grow_reconstruction(*args, ba_window=2, anchor_every=1, ba_cluster_cap=1, min_obs=0,
                                accept_gate=0.0, seed=2**64 - 1, free_points_cross=False)
    assert out["posed"].tolist() == [True, True, False]
