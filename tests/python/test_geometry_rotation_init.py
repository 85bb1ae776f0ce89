"""orvane.geometry.rotation_init: a panning capture with far and near structure, the result's layout,
the seed's unit baseline and the binding's refusals."""

import numpy as np
import pytest
from lock_probe import releases_the_lock

import orvane.geometry as g
from argument_notes import noted

U32 = np.uint32
W, H, F = 1600, 1200, 1000.0


def rotation(axis, angle):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * k @ k


def make_capture(n_images=16, n_points=1100, seed=3):
    """A camera panning on a short track (canonical frame, looking along -Z); two thirds of the points
    are 10^4 away (no parallax), the rest 4 to 9 units."""
    rng = np.random.default_rng(seed)
    rs = [rotation([1, 0, 0], 0.03 * np.sin(k)) @ rotation([0, 1, 0], 0.08 * k) for k in range(n_images)]
    cs = [np.array([0.25 * k, 0.05 * np.cos(k), 0.02 * k]) for k in range(n_images)]
    clusters, images, pixels = [], [], []
    c = 0
    for p in range(n_points):
        az, el = rng.uniform(-0.8, 0.08 * n_images + 0.8), rng.uniform(-0.45, 0.45)
        d = 1e4 if p % 3 else rng.uniform(4, 9)
        x = d * np.array([-np.sin(az) * np.cos(el), np.sin(el), -np.cos(az) * np.cos(el)])
        seen = False
        for i in range(n_images):
            q = rs[i] @ (x - cs[i])
            if q[2] >= -0.1:
                continue
            uv = np.array([W / 2 + F * q[0] / -q[2], H / 2 - F * q[1] / -q[2]]) + rng.uniform(-0.3, 0.3, 2)
            if uv.min() < 0 or uv[0] >= W or uv[1] >= H:
                continue
            clusters.append(c)
            images.append(i)
            pixels.append(uv)
            seen = True
        c += seen
    return np.array(clusters, U32), np.array(images, U32), np.array(pixels), rs


CLUSTERS, IMAGES, PIXELS, TRUTH = make_capture()


@pytest.fixture(scope="module")
def result():
    return g.rotation_init(CLUSTERS, IMAGES, PIXELS, W, H, F)


def quat_matrix(q):
    w, x, y, z = q / np.linalg.norm(q)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


def centres(r):
    return np.array([-quat_matrix(q).T @ t for q, t in zip(r["quaternions_wxyz"], r["translations"])])


def has_unit_pair(r):
    c = centres(r)
    d = np.linalg.norm(c[:, None] - c[None], axis=2)
    return bool(np.any(np.abs(d[np.triu_indices(len(c), 1)] - 1.0) < 1e-12))


def test_layout_and_accuracy(result):
    r = result
    assert list(r) == ["image_indexes", "quaternions_wxyz", "translations", "points", "point_at_infinity",
                       "inlier_fractions"]
    n = len(r["image_indexes"])
    assert 3 <= n <= 14
    assert r["image_indexes"].dtype == U32 and np.all(np.diff(r["image_indexes"].astype(int)) > 0)
    assert r["quaternions_wxyz"].shape == (n, 4) and r["translations"].shape == (n, 3)
    assert r["points"].shape == (CLUSTERS[-1] + 1, 3) and r["point_at_infinity"].dtype == bool
    assert r["inlier_fractions"].shape == (n,)
    assert np.all((r["inlier_fractions"] >= 0) & (r["inlier_fractions"] <= 1))
    assert has_unit_pair(r)
    # Relative rotations within half a degree of the truth; the world orientation is free.
    r0 = quat_matrix(r["quaternions_wxyz"][0])
    g0 = TRUTH[r["image_indexes"][0]]
    for q, i in zip(r["quaternions_wxyz"][1:], r["image_indexes"][1:]):
        e = (quat_matrix(q) @ r0.T) @ (TRUTH[i] @ g0.T).T
        assert np.degrees(np.arccos(np.clip((np.trace(e) - 1) / 2, -1, 1))) < 0.5
    dirs = r["points"][r["point_at_infinity"]]
    dirs = dirs[np.isfinite(dirs[:, 0])]
    assert len(dirs) and np.allclose(np.linalg.norm(dirs, axis=1), 1.0)


def test_max_images_two_keeps_the_seed_pair():
    r = g.rotation_init(CLUSTERS, IMAGES, PIXELS, W, H, F, max_images=2)
    assert len(r["image_indexes"]) == 2 and has_unit_pair(r)


def test_strided_positions_give_the_same_result(result):
    fortran = np.asfortranarray(PIXELS)
    sliced = np.repeat(PIXELS, 2, axis=0)[::2]
    for p in (fortran, sliced):
        r = g.rotation_init(CLUSTERS, IMAGES, p, W, H, F)
        for key in result:
            np.testing.assert_array_equal(r[key], result[key])


@pytest.mark.parametrize("kwargs", [dict(f0=0.0), dict(f0=-1.0), dict(f0=float("nan")), dict(max_images=1),
                                    dict(min_images=17)])
def test_no_reconstruction_is_none(kwargs):
    args = dict(f0=F)
    args.update(kwargs)
    f0 = args.pop("f0")
    assert g.rotation_init(CLUSTERS, IMAGES, PIXELS, W, H, f0, **args) is None


def test_empty_input_is_none():
    e = np.zeros(0, U32)
    assert g.rotation_init(e, e, np.zeros((0, 2)), W, H, F) is None


def test_ids_beyond_the_table_bound_are_none():
    c = np.append(CLUSTERS, CLUSTERS[-1])
    i = np.append(IMAGES, U32(4_000_000_000))
    p = np.vstack([PIXELS, [[10.0, 10.0]]])
    assert g.rotation_init(c, i, p, W, H, F) is None


@pytest.mark.parametrize("clusters, images, positions, message", [
    ([0, 0, 1], [0, 1, 0], np.zeros((3, 3)), "positions_xy must have shape (n_obs, 2)"),
    ([0, 0, 1], [0, 1], np.zeros((4, 3)), "positions_xy must have shape (n_obs, 2)"),
    ([0, 0, 1], [0, 1], np.zeros((3, 2)), "cluster_indexes, image_indexes, and positions_xy must share n_obs"),
    ([3, 3, 2], [0, 1, 0], np.zeros((3, 2)), "cluster_indexes must be nondecreasing"),
])
def test_refusal_sentences(clusters, images, positions, message):
    with pytest.raises(ValueError) as info:
        g.rotation_init(np.array(clusters, U32), np.array(images, U32), positions, W, H, F)
    assert str(info.value) == message


def test_nondecreasing_with_ties_passes():
    assert g.rotation_init(np.array([2, 3, 3], U32), np.array([0, 1, 0], U32), np.zeros((3, 2)), W, H, F) is None


@pytest.mark.parametrize("position, bad, name", [
    (0, np.zeros(3, np.int64), "cluster_indexes"),
    (2, np.zeros((3, 2), np.float32), "positions_xy"),
])
def test_arrays_are_not_converted(position, bad, name):
    args = [np.zeros(3, U32), np.zeros(3, U32), np.zeros((3, 2)), W, H, F]
    args[position] = bad
    with pytest.raises(TypeError) as info:
        g.rotation_init(*args)
    assert getattr(info.value, "__notes__", []) == [noted(name)]


def test_options_are_keyword_only():
    with pytest.raises(TypeError):
        g.rotation_init(CLUSTERS, IMAGES, PIXELS, W, H, F, 0)
    with pytest.raises(OverflowError):
        g.rotation_init(CLUSTERS, IMAGES, PIXELS, W, H, F, min_images=-1)


def test_releases_the_lock():
    assert releases_the_lock(lambda: g.rotation_init(CLUSTERS, IMAGES, PIXELS, W, H, F, max_images=2))
