"""A textured plane seen face on by cameras side by side: each photograph is the first one shifted by a known
number of pixels, so every view of a patch on the plane looks the same and a fit has a known answer. The
texture is a sum of sinusoids, evaluated exactly at any sub-pixel shift."""

import functools

import numpy as np

from orvane import _orvane
from test_reconstruction import recon_dict

geo = _orvane.geometry
rec = _orvane.reconstruction

WIDTH, HEIGHT, FOCAL = 320, 240, 250.0
DEPTH = 5.0
BASELINE = 0.2
# Each image's seeds sit this far from the projections, so that a fit has to move them apart.
SEED_OFFSETS = ((0.8, -0.6), (-0.5, 0.7), (0.3, 0.9))


def camera():
    return geo.CameraIntrinsics("PINHOLE", WIDTH, HEIGHT, {"focal_length_x": FOCAL, "focal_length_y": FOCAL,
                                                            "principal_point_x": WIDTH / 2,
                                                            "principal_point_y": HEIGHT / 2})


def texture(u, v, seed=3, waves=24):
    rng = np.random.default_rng(seed)
    out = np.zeros(np.broadcast(u, v).shape)
    for _ in range(waves):
        k = rng.uniform(2 * np.pi / 24, 2 * np.pi / 6)
        a = rng.uniform(0, 2 * np.pi)
        out += np.sin(k * (np.cos(a) * u + np.sin(a) * v) + rng.uniform(0, 2 * np.pi))
    return 128 + 100 * out / np.sqrt(waves / 2) / 2.5


def project(point, image):
    return np.array(camera().ray_to_pixel([point[0] - BASELINE * image, point[1], point[2]]))


@functools.cache
def photographs(n=3):
    """Image i is what camera i sees of the plane z = -DEPTH (every camera looks along -Z)."""
    # Where one plane point lands in image i, less where it lands in image 0: the same for every point.
    shift = project((0.0, 0.0, -DEPTH), 1) - project((0.0, 0.0, -DEPTH), 0)
    v, u = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float64) + 0.5
    out = []
    for i in range(n):
        grey = texture(u - i * shift[0], v - i * shift[1])
        out.append(np.ascontiguousarray(np.clip(np.rint(grey), 0, 255).astype(np.uint8)))
    return tuple(out)


def images():
    return list(photographs())


def scene_dict(half_extent=0.25, at_infinity=()):
    """The test reconstruction moved onto the plane, its keypoints seeded SEED_OFFSETS px from the
    projections, embedded, with a square patch frame per point; the points in `at_infinity` become bearings
    straight down the cameras' axis."""
    d = recon_dict(offset=(0.0, 0.0))
    d["cameras"] = [camera()]
    positions = d["positions_xyzw"].copy()
    positions[:, :2] *= 0.5
    positions[:, 2] = -DEPTH
    for p in at_infinity:
        positions[p] = (0.0, 0.0, -1.0, 0.0)
    d["positions_xyzw"] = positions
    keypoints = np.zeros_like(d["keypoints_xy"])
    for row, (p, i) in enumerate(zip(d["point_indexes"], d["image_indexes"])):
        x = positions[p, :3] if positions[p, 3] else positions[p, :3] * 1e9
        keypoints[row] = project(x, i) + SEED_OFFSETS[i]
    d["keypoints_xy"] = keypoints
    n = len(positions)
    d["metadata"]["feature_source"] = "embedded_patches"
    del d["feature_indexes"]
    d["image_file_hashes"] = [bytes([7 + i] * 16) for i in range(len(d["image_names"]))]
    d["patch_u_halfvec_xyz"] = np.tile(np.array([half_extent, 0, 0], np.float32), (n, 1))
    d["patch_v_halfvec_xyz"] = np.tile(np.array([0, half_extent, 0], np.float32), (n, 1))
    return d


def reconstruction(**kw):
    return rec.ZuvoReconstruction.from_data("/nowhere", scene_dict(**kw))


def edited(**kw):
    return rec.EditedReconstruction(reconstruction(**kw))


def point(p):
    return scene_dict()["positions_xyzw"][p, :3]
