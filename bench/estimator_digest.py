"""A digest of the robust estimators' answers, to show that a speed change keeps every bit: homographies,
fundamental matrices, absolute poses, pose refinement (pinhole, distorted and fisheye cameras), batch
resection (with and without registered poses, invalid points, a repeated image) and a small growth. Run it
before and after a change, and under several CPU masks (the pool sizes itself from the mask):

    PYTHONPATH=build/python taskset -c 8 /usr/bin/python3 bench/estimator_digest.py
    PYTHONPATH=build/python taskset -c 8-13 /usr/bin/python3 bench/estimator_digest.py

Prints one line per group and the digest over all of them; --verbose prints one line per case.
"""

import argparse
import hashlib
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import registration_bench as rb  # noqa: E402  the registration scene

from orvane import _orvane  # noqa: E402

g = _orvane.geometry
F = 1000.0


def pinhole(w=1280, h=960):
    return g.CameraIntrinsics("PINHOLE", w, h, {"focal_length_x": F, "focal_length_y": F * 1.01,
                                                "principal_point_x": w / 2, "principal_point_y": h / 2})


def opencv():
    return g.CameraIntrinsics("OPENCV", 1280, 960, {
        "focal_length_x": F, "focal_length_y": F, "principal_point_x": 641.0, "principal_point_y": 479.0,
        "radial_distortion_k1": -0.08, "radial_distortion_k2": 0.01, "tangential_distortion_p1": 1e-4,
        "tangential_distortion_p2": -2e-4})


def fisheye():
    return g.CameraIntrinsics("OPENCV_FISHEYE", 1280, 960, {
        "focal_length_x": 600.0, "focal_length_y": 600.0, "principal_point_x": 640.0, "principal_point_y": 480.0,
        "radial_distortion_k1": 0.02, "radial_distortion_k2": -0.01, "radial_distortion_k3": 0.0,
        "radial_distortion_k4": 0.0})


def feed(h, value):
    """Adds a result (dicts, arrays, numbers, None) to the hash in a fixed order."""
    if value is None:
        h.update(b"None")
    elif isinstance(value, dict):
        for k in value:
            h.update(k.encode())
            feed(h, value[k])
    elif isinstance(value, (list, tuple)):
        for v in value:
            feed(h, v)
    elif isinstance(value, np.ndarray):
        h.update(str(value.dtype).encode() + str(value.shape).encode())
        h.update(np.ascontiguousarray(value).tobytes())
    elif isinstance(value, (bool, int, float, np.floating, np.integer, np.bool_)):
        h.update(np.asarray(value).tobytes() + type(value).__name__.encode())
    else:
        raise TypeError(type(value))


def rotation(axis, angle):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * k @ k


def homography_cases():
    rng = np.random.default_rng(11)
    for n, share, err, lo in ((2000, 0.3, 2.0, True), (2000, 0.6, 2.0, True), (300, 0.1, 3.0, True),
                              (300, 0.5, 1.0, False), (60, 0.2, 3.0, True), (8, 0.0, 3.0, True),
                              (4, 0.0, 3.0, True), (5000, 0.3, 2.0, True)):
        h = np.array([[1.1, 0.05, 12.0], [-0.03, 0.95, -7.0], [2e-4, -1e-4, 1.0]]) + rng.normal(0, 1e-3, (3, 3))
        a = rng.uniform(0, 1000, (n, 2))
        hb = np.column_stack([a, np.ones(n)]) @ h.T
        b = hb[:, :2] / hb[:, 2:] + rng.normal(0, 0.5, (n, 2))
        k = int(share * n)
        b[:k] = rng.uniform(0, 1000, (k, 2))
        for seed in (0, 5):
            yield (f"H n={n} out={share} seed={seed}",
                   g.estimate_homography(a, b, max_error_px=err, max_iterations=10000, seed=seed,
                                         local_optimization=lo))
    a = rng.uniform(0, 10, (40, 2))  # collinear-ish, a degenerate case
    a[:, 1] = 2 * a[:, 0] + rng.normal(0, 1e-9, 40)
    yield "H degenerate", g.estimate_homography(a, a + 1.0)


def project(cam):
    return np.column_stack([640 + F * cam[:, 0] / -cam[:, 2], 480 - F * cam[:, 1] / -cam[:, 2]])


def fundamental_cases():
    rng = np.random.default_rng(12)
    for n, share in ((2000, 0.3), (500, 0.6), (40, 0.1)):
        r = rotation([0.3, 1.0, 0.1], 0.2)
        t = np.array([-1.0, 0.15, 0.2])
        x = np.column_stack([rng.uniform(-3, 3, n), rng.uniform(-2, 2, n), rng.uniform(-12, -5, n)])
        p1 = project(x) + rng.normal(0, 0.5, (n, 2))
        p2 = project(x @ r.T + t) + rng.normal(0, 0.5, (n, 2))
        k = int(share * n)
        p2[:k] = rng.uniform(0, 960, (k, 2))
        for seed in (0, 3):
            yield f"F n={n} out={share} seed={seed}", g.estimate_fundamental(p1, p2, max_error_px=1.5, seed=seed)


def pose_scene(rng, n, share, camera):
    r = rotation(rng.normal(size=3), rng.uniform(0.1, 0.8))
    t = rng.normal(0, 0.3, 3)
    cam = np.column_stack([rng.uniform(-2, 2, n), rng.uniform(-1.5, 1.5, n), rng.uniform(-9, -4, n)])
    world = (cam - t) @ r
    uv = np.array([camera.ray_to_pixel(c) for c in cam], dtype=float) + rng.normal(0, 0.5, (n, 2))
    k = int(share * n)
    uv[:k] = rng.uniform([0, 0], [1280, 960], (k, 2))
    return r, t, world, uv


def pose_cases():
    rng = np.random.default_rng(13)
    for name, camera in (("pinhole", pinhole()), ("opencv", opencv()), ("fisheye", fisheye())):
        for n, share in ((2000, 0.3), (300, 0.6), (30, 0.1), (12, 0.0)):
            r, t, world, uv = pose_scene(rng, n, share, camera)
            est = g.estimate_absolute_pose(uv, world, camera=camera, max_error_px=2.0, seed=n)
            yield f"P {name} n={n} out={share}", est
            q0 = g.RotQuaternion.from_rotation_matrix(rotation([1, 0, 0], 0.05) @ r).to_wxyz_array()
            start = (est["quaternion_wxyz"], est["translation"]) if est else (q0, t + 0.05)
            m = est["inliers"] if est else np.ones(n, bool)
            yield (f"R {name} n={n} inliers", g.refine_absolute_pose(camera, uv[m], world[m], *start))
            yield (f"R {name} n={n} all, off start",
                   g.refine_absolute_pose(camera, uv, world, q0, t + 0.05, keep_fraction=0.7, trim_rounds=3))


def batch_cases(scene):
    camera = g.CameraIntrinsics("PINHOLE", rb.W, rb.H, {"focal_length_x": F, "focal_length_y": F,
                                                        "principal_point_x": rb.CX, "principal_point_y": rb.CY})
    n = len(scene["rotations"])
    images = np.arange(n, dtype=np.uint32)
    yield "B plain", g.resect_images_batch(scene["clusters"], scene["images"], scene["pixels"], camera,
                                           scene["points"], images, seed=7)
    # Fewer images than threads: their RANSAC blocks are shared across the pool.
    yield "B three", g.resect_images_batch(scene["clusters"], scene["images"], scene["pixels"], camera,
                                           scene["points"], np.array([5, 7, 11], dtype=np.uint32), seed=7)
    rng = np.random.default_rng(14)
    points = scene["points"].copy()
    points[rng.random(len(points)) < 0.2] = np.nan
    # Image 3 keeps seven valid points, too few for the P3P path, so that the fallback decides; image 4 sees
    # only outliers.
    seen3 = scene["clusters"][scene["images"] == 3]
    points[seen3[7:]] = np.nan
    points[seen3[:7]] = scene["points"][seen3[:7]]
    pixels = scene["pixels"].copy()
    bad = scene["images"] == 4
    pixels[bad] = rng.uniform([0, 0], [rb.W, rb.H], (int(bad.sum()), 2))
    posed = np.array([0, 1, 2, 5], dtype=np.uint32)
    q = np.array([g.RotQuaternion.from_rotation_matrix(scene["rotations"][k]).to_wxyz_array() for k in posed])
    t = np.ascontiguousarray(scene["translations"][posed] + 0.01)
    listed = np.array([3, 4, 6, 6, 0, n + 2, 9, 1], dtype=np.uint32)
    yield "B fallback", g.resect_images_batch(scene["clusters"], scene["images"], pixels, camera, points, listed,
                                              posed_quaternions_wxyz=q, posed_translations=t, posed_indexes=posed,
                                              min_obs=6, accept_gate=0.5, seed=3)


def growth_cases(scene):
    camera = g.CameraIntrinsics("PINHOLE", rb.W, rb.H, {"focal_length_x": F, "focal_length_y": F,
                                                        "principal_point_x": rb.CX, "principal_point_y": rb.CY})
    q = np.array([g.RotQuaternion.from_rotation_matrix(r).to_wxyz_array() for r in scene["rotations"][:2]])
    t = np.ascontiguousarray(scene["translations"][:2], dtype=np.float64)
    grown = g.grow_reconstruction(scene["clusters"], scene["images"], scene["pixels"], camera, q, t,
                                  np.array([0, 1], dtype=np.uint32))
    yield "G grow", {k: v for k, v in grown.items() if isinstance(v, (np.ndarray, int, float, bool))}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--verbose", action="store_true")
    p.add_argument("--no-growth", action="store_true")
    args = p.parse_args()
    scene = rb.make_scene(24, 4000, 0.5, 0.1, seed=1)
    groups = [("homography", homography_cases()), ("fundamental", fundamental_cases()), ("pose", pose_cases()),
              ("batch", batch_cases(scene))]
    if not args.no_growth:
        groups.append(("growth", growth_cases(scene)))
    total = hashlib.sha256()
    for group, cases in groups:
        h = hashlib.sha256()
        for name, value in cases:
            one = hashlib.sha256()
            feed(one, value)
            if args.verbose:
                print(f"  {name:<40} {one.hexdigest()[:16]}")
            h.update(one.digest())
        print(f"{group:<12} {h.hexdigest()[:16]}")
        total.update(h.digest())
    print(f"all          {total.hexdigest()[:16]} (CPUs in mask: {len(os.sched_getaffinity(0))})")


if __name__ == "__main__":
    sys.exit(main())
