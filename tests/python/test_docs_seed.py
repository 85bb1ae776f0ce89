"""The example script's two-view pieces against independent answers: the in-front test of two rays against
the toolkit's triangulation, a plane's pose from its candidates against the rendered one, and the fitting
threads' order and early stop."""

import pathlib
import sys
import threading

import numpy as np
import pytest

from orvane import _orvane as orvane

geometry, analysis = orvane.geometry, orvane.analysis
EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "docs" / "examples"


@pytest.fixture(scope="module")
def reconstruct():
    sys.path.insert(0, str(EXAMPLES))
    try:
        sys.modules.pop("reconstruct", None)
        import reconstruct
    finally:
        sys.path.remove(str(EXAMPLES))
    return reconstruct


def unit(v):
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


def rotation(rng, angle):
    axis = unit(rng.normal(size=3))
    return np.asarray(geometry.RotQuaternion.from_axis_angle(axis, angle).to_rotation_matrix())


@pytest.mark.parametrize("baseline, spread", [(1.0, 1.0), (0.05, 0.02), (1.0, 3.0)],
                         ids=["wide", "far plane", "rays every way"])
def test_two_rays_ahead_as_the_triangulation_tells_it(reconstruct, baseline, spread):
    """Both signs of the translation, against triangulate_batch's flag for each: near and far points, rays
    that diverge, points behind either camera."""
    rng = np.random.default_rng(7)
    n = 2000
    r = rotation(rng, 0.1)
    t = unit(rng.normal(size=3)) * baseline
    centre = -r.T @ t
    points = rng.normal(size=(n, 3)) * spread + [0.0, 0.0, -3.0]
    rays1 = unit(points + rng.normal(scale=1e-3, size=(n, 3)))
    rays2 = unit((points - centre) @ r.T)                # camera 2's rays: R · (X - c)
    flip = rng.integers(0, 5, n)                         # a fifth turned round on each side: points behind
    rays1[flip == 0] *= -1
    rays2[flip == 1] *= -1
    offsets = np.arange(0, 2 * n + 1, 2, dtype=np.int64)
    for sign in (1.0, -1.0):
        dirs = np.empty((2 * n, 3))
        dirs[0::2], dirs[1::2] = rays1, rays2 @ r
        centres = np.zeros((2 * n, 3))
        centres[1::2] = -r.T @ (sign * t)
        told = analysis.triangulate_batch(dirs, centres, offsets)["in_front_of_all_cameras"]
        ahead, behind = reconstruct.in_front_of_both(r, sign * t, rays1, rays2, opposite=True)
        # The rendered sign keeps a mix of points ahead and behind; the mirrored one puts none ahead of both,
        # and what it calls behind is what the rendered sign calls ahead.
        if sign > 0:
            assert 0.2 * n < told.sum() < 0.8 * n, told.sum()
        else:
            assert told.sum() == 0 and 0.2 * n < behind.sum() < 0.8 * n, (told.sum(), behind.sum())
        np.testing.assert_array_equal(ahead, told)
        np.testing.assert_array_equal(reconstruct.in_front_of_both(r, -sign * t, rays1, rays2), behind)


def test_a_plane_seen_from_afar_is_posed_from_its_homography(reconstruct):
    """Points on one plane 40 units away, seen with a baseline of 2 units: of the essential matrix's and the
    homography's candidates, the pose kept is the rendered one, with every point ahead."""
    rng = np.random.default_rng(3)
    n, focal = 600, 500.0
    points = np.column_stack([rng.uniform(-15, 15, n), rng.uniform(-11, 11, n), np.full(n, -40.0)])
    r = rotation(rng, 0.03)
    centre = np.array([2.0, 0.3, 0.1])
    t = -r @ centre
    noise = 0.2 / focal
    rays1 = unit(points + rng.normal(scale=40 * noise, size=(n, 3)))
    rays2 = unit((points - centre) @ r.T + rng.normal(scale=40 * noise, size=(n, 3)))
    bound = 1.0 / focal
    essential = geometry.estimate_essential_rays(rays1, rays2, max_angle_rad=bound)
    pixels = [focal * x[:, :2] / -x[:, 2:] for x in (rays1, rays2)]
    homography = geometry.estimate_homography(*pixels, max_error_px=2.0)
    count, r_kept, t_kept, fits = reconstruct.plane_pose(rays1, rays2, essential, homography, bound)
    turn = np.degrees(np.arccos(np.clip((np.trace(r_kept @ r.T) - 1) / 2, -1.0, 1.0)))
    assert turn < 0.05, turn
    assert np.degrees(np.arccos(np.clip(t_kept @ unit(t), -1.0, 1.0))) < 2.0
    assert count >= 0.95 * n and fits.sum() >= count


def test_the_fits_come_in_order_and_an_early_stop_leaves_the_rest_undone(reconstruct):
    done, lock = [], threading.Lock()

    def fit(item):
        with lock:
            done.append(item)
        return item * item

    items = list(range(200))
    assert list(reconstruct.in_order_ahead(fit, items)) == [(k, k * k) for k in items]
    done.clear()
    for item, value in reconstruct.in_order_ahead(fit, items):
        if item == 5:
            break
    # At most a few items past the last one read: the threads' look-ahead.
    assert set(range(6)) <= set(done) and len(done) <= 6 + 8, sorted(done)
    assert list(reconstruct.in_order_ahead(fit, [])) == []
