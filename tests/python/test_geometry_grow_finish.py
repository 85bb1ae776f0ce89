"""orvane.geometry.grow_reconstruction past 120 posed images: every returned pose agrees with the points and the
focal the finishing adjustment leaves, and an anchor adjustment whose selection holds one image adjusts all."""

import functools

import numpy as np
import pytest

import rendered_scene
from orvane import _orvane
from test_geometry_grow_reconstruction import CX, CY, F, KEYS, U32, centres_of, look_at_origin, make_scene, \
    quaternion_of

g = _orvane.geometry
OFF = 770.0   # the starting focal, 3.75 % short of the true 800 px
WIDTH, HEIGHT = 1000, 800


def camera(focal=OFF):
    return g.CameraIntrinsics("SIMPLE_PINHOLE", WIDTH, HEIGHT,
                              {"focal_length": focal, "principal_point_x": CX, "principal_point_y": CY})


def seeds_of(n):
    """Two cameras about 9 degrees apart in the middle of the arc."""
    return np.array([n // 2 - n // 16, n // 2 + n // 16], U32)


def grow(scene, n, focal=OFF, **kw):
    s = seeds_of(n)
    return g.grow_reconstruction(scene["clusters"], scene["images"], scene["pixels"], camera(focal),
                                 scene["q"][s], scene["t"][s], s, **kw)


def centre_error(out, truth):
    """Median camera-centre error after the similarity that best maps the centres onto the truth (Umeyama), as a
    fraction of the arc's chord."""
    est = centres_of(out)
    me, mt = est.mean(0), truth.mean(0)
    u, s, vt = np.linalg.svd((truth - mt).T @ (est - me))
    d = np.diag([1, 1, np.sign(np.linalg.det(u @ vt))])
    scale = np.trace(np.diag(s) @ d) / ((est - me) ** 2).sum()
    mapped = scale * (est - me) @ (u @ d @ vt).T + mt
    return np.median(np.linalg.norm(mapped - truth, axis=1)) / np.linalg.norm(truth[-1] - truth[0])


def relative_rotation_errors(quaternions, truth, images):
    """Degrees, for every pair of `images`: the angle between the estimated and the true relative rotation."""
    return rendered_scene.relative_rotation_errors(rendered_scene.rotation_matrices(quaternions[images]),
                                                   rendered_scene.rotation_matrices(truth[images]))


@functools.cache
def dense(n):
    scene = make_scene(n_cameras=n, n_points=250, seed=1)
    # A window bounds growth's own adjustments (the finish adjusts every camera anyway), to keep the test short.
    out = grow(scene, n, ba_window=8)
    return out["focal"], centre_error(out, scene["centres"]), bool(out["posed"].all())


@pytest.mark.parametrize("n", [121, 125, 200])
def test_past_120_cameras_of_a_dense_scene_the_focal_and_centres_come_out_as_at_120(n):
    # Every camera shares every cluster with every other: the covisibility-spread selection is one image.
    focal_120, error_120, all_120 = dense(120)
    assert all_120 and abs(focal_120 - F) < 1.0 and error_120 < 0.005
    focal, error, every = dense(n)
    assert every
    assert abs(focal - focal_120) < 1.0, (focal, focal_120)
    assert error < 1.5 * error_120, (error, error_120)


def make_sparse_scene(n_cameras, n_points=2000, seed=0):
    """Cameras on a 150-degree arc of radius 7 around a column of points (radius 2.2 to 2.8, facing out); a point
    is seen where it faces the camera within 30 degrees and lands in the image, and one sighting in ten is
    lost: each camera shares points with its neighbours on the arc only. 0.5 px noise, 3 % outliers."""
    rng = np.random.default_rng(seed)
    azimuth = np.radians(rng.uniform(-105, 105, n_points))
    radius = rng.uniform(1.0, 3.0, n_points)
    points = np.column_stack([radius * np.sin(azimuth), rng.uniform(-1.5, 1.5, n_points), radius * np.cos(azimuth)])
    normals = np.column_stack([np.sin(azimuth), np.zeros(n_points), np.cos(azimuth)])
    angles = np.radians(np.linspace(-75, 75, n_cameras))
    centres = np.column_stack([7 * np.sin(angles), rng.uniform(-0.3, 0.3, n_cameras), 7 * np.cos(angles)])
    rs = np.array([look_at_origin(c) for c in centres])
    ts = np.array([-r @ c for r, c in zip(rs, centres)])
    clusters, images, pixels = [], [], []
    for i, (r, t, c) in enumerate(zip(rs, ts, centres)):
        cam = points @ r.T + t
        xy = np.column_stack([CX + F * cam[:, 0] / -cam[:, 2], CY - F * cam[:, 1] / -cam[:, 2]])
        towards = (c - points) / np.linalg.norm(c - points, axis=1)[:, None]
        seen = ((normals * towards).sum(1) > np.cos(np.radians(40))) & (cam[:, 2] < 0) \
            & (xy[:, 0] > 0) & (xy[:, 0] < WIDTH) & (xy[:, 1] > 0) & (xy[:, 1] < HEIGHT) \
            & (rng.uniform(size=n_points) > 0.1)
        p = np.flatnonzero(seen)
        clusters.append(p)
        images.append(np.full(len(p), i))
        pixels.append(xy[p])
    clusters, images, pixels = (np.concatenate(v) for v in (clusters, images, pixels))
    order = np.argsort(clusters, kind="stable")
    clusters, images, pixels = clusters[order].astype(U32), images[order].astype(U32), pixels[order]
    pixels = pixels + rng.normal(scale=0.5, size=pixels.shape)
    bad = rng.uniform(size=len(pixels)) < 0.03
    pixels[bad] = rng.uniform([0, 0], [WIDTH, HEIGHT], size=(bad.sum(), 2))
    return dict(clusters=clusters, images=images, pixels=pixels, centres=centres,
                q=np.array([quaternion_of(r) for r in rs]), t=ts)


def thinned(scene, n, target=120):
    """The images the covisibility-spread selection keeps."""
    starts = np.concatenate([[0], np.cumsum(np.bincount(scene["clusters"]))]).astype(U32)
    return _orvane.matching.ClusterCovisibility.from_arrays(starts, scene["images"], n).thin_to(target)


def test_past_120_views_of_a_sparse_capture_the_images_left_out_of_the_selection_agree_with_it():
    n = 130
    scene = make_sparse_scene(n)
    kept = thinned(scene, n)
    assert 2 <= len(kept) < n - 10, len(kept)
    out = grow(scene, n, ba_window=8)
    assert out["posed"].all()
    assert abs(out["focal"] - F) < 2.0, out["focal"]
    every = relative_rotation_errors(out["quaternions_wxyz"], scene["q"], np.arange(n))
    among_kept = relative_rotation_errors(out["quaternions_wxyz"], scene["q"], kept)
    for q in (50, 90):
        assert np.percentile(every, q) < 2 * np.percentile(among_kept, q), (q, np.percentile(every, q),
                                                                           np.percentile(among_kept, q))
    # The images outside the selection reproject as well as those in it.
    norms = out["residual_norms"]
    outside = ~np.isin(scene["images"], kept)
    assert np.median(norms[outside]) < 1.25 * np.median(norms[~outside])


def test_an_anchor_adjustment_whose_selection_is_one_image_adjusts_every_posed_camera():
    # Dense covisibility thins to a single image; with anchor_every=1 every adjustment past the window is an
    # anchor, so growth must be the one that adjusts every posed camera each time, bit for bit.
    scene = make_scene(n_cameras=24, n_points=300, seed=2)
    assert len(thinned(scene, 24, 24)) == 1
    full = grow(scene, 24, focal=F)
    anchored = grow(scene, 24, focal=F, ba_window=3, anchor_every=1)
    windowed = grow(scene, 24, focal=F, ba_window=3)
    for key in KEYS:
        assert np.array_equal(np.asarray(full[key]), np.asarray(anchored[key]), equal_nan=True), key
    assert not np.array_equal(full["translations"], windowed["translations"])
