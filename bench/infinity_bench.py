#!/usr/bin/python3
"""Discovering points at infinity: ZuvoReconstruction.find_points_at_infinity on a synthetic sift_files scene
(40 images x 8,000 untracked keypoints) beside SciPy's cKDTree.query_ball_point on the same world directions
and chord plus NumPy integer descriptor distances over its pairs (the neighbour pass alone), on one core and on
all cores; and point_or_bearing_scores rows per second.

    PYTHONPATH=build/python /usr/bin/python3 bench/infinity_bench.py [--repeats N]

The scene: 40 cameras on a 2 m baseline looking about the same way (yaw up to 10 degrees), 2,000 distant
"stars" seen by every image with 0.3 px noise and descriptors perturbed by a few levels, and 6,000 clutter
keypoints per image with random descriptors. Our result is checked identical on one core and all. The anchor
(python3-scipy) is installed here on first use; nothing else needs it.
"""

import argparse
import hashlib
import json
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

IMAGES, STARS, CLUTTER = 40, 2000, 6000
F, CX, CY, W, H = 500.0, 320.0, 240.0, 640, 480
EPS_DEG = 0.25
TRACKED = 300  # finite points with inline keypoints, for the measured noise


def ensure_scipy():
    try:
        import scipy.spatial  # noqa: F401
        return
    except ImportError:
        pass
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for _ in range(30):  # another user of apt may hold its lock
        if subprocess.run(["apt-get", "install", "-y", "-q", "python3-scipy"], env=env).returncode == 0:
            return
        time.sleep(10)
    sys.exit("could not install python3-scipy")


def yaw(angle):
    c, s = math.cos(angle), math.sin(angle)
    return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])


def quaternion(R):
    w = math.sqrt(max(0.0, 1.0 + R[0, 0] + R[1, 1] + R[2, 2])) / 2
    return [w, (R[2, 1] - R[1, 2]) / (4 * w), (R[0, 2] - R[2, 0]) / (4 * w), (R[1, 0] - R[0, 1]) / (4 * w)]


def to_pixels(cam_points):
    z = -cam_points[:, 2]
    return np.column_stack([CX + F * cam_points[:, 0] / z, CY - F * cam_points[:, 1] / z])


def build_scene(ws):
    """Writes the images' .sift files into ws and returns the data dict, with the world directions and
    descriptors of the untracked keypoints in gathering order (image by image, file order)."""
    from orvane import _orvane
    io, geo = _orvane.io, _orvane.geometry
    rng = np.random.default_rng(7)
    Rs = [yaw(a) for a in np.radians(rng.uniform(-10, 10, IMAGES))]
    centres = np.column_stack([np.linspace(-1, 1, IMAGES), rng.uniform(-0.2, 0.2, IMAGES), np.zeros(IMAGES)])
    ts = np.array([-R @ c for R, c in zip(Rs, centres)])
    # Stars inside every view: within 18 degrees of -Z.
    star_dirs = np.column_stack([rng.uniform(-0.33, 0.33, STARS), rng.uniform(-0.3, 0.3, STARS), -np.ones(STARS)])
    star_dirs /= np.linalg.norm(star_dirs, axis=1)[:, None]
    star_desc = rng.integers(20, 236, (STARS, 128))
    tracked = np.column_stack([rng.uniform(-1, 1, TRACKED), rng.uniform(-1, 1, TRACKED), rng.uniform(-9, -5, TRACKED)])
    point_idx, image_idx, keypoints = [], [], []
    for p in range(TRACKED):
        for i in range(IMAGES):
            point_idx.append(p)
            image_idx.append(i)
            keypoints.append(to_pixels((Rs[i] @ tracked[p] + ts[i])[None])[0] + rng.normal(0, 0.5, 2))
    keypoints = np.array(keypoints, np.float32)
    feature_idx = np.zeros(len(point_idx), np.uint32)
    dirs, descs = [], []
    for i in range(IMAGES):
        rows = [k for k in range(len(point_idx)) if image_idx[k] == i]
        feature_idx[rows] = np.arange(len(rows))
        tracked_px = keypoints[rows]
        sp = to_pixels((Rs[i] @ star_dirs.T).T) + rng.normal(0, 0.3, (STARS, 2))
        sd = np.clip(star_desc + rng.integers(-3, 4, (STARS, 128)), 0, 255)
        cp = rng.uniform([0, 0], [W, H], (CLUTTER, 2))
        cd = rng.integers(0, 256, (CLUTTER, 128))
        px = np.concatenate([sp, cp]).astype(np.float32)
        desc = np.concatenate([sd, cd]).astype(np.uint8)
        positions = np.concatenate([tracked_px, px])
        descriptors = np.concatenate([rng.integers(0, 256, (len(rows), 128), dtype=np.uint8), desc])
        n = len(positions)
        io.write_sift(os.path.join(ws, f"img_{i:02d}.jpg.sift"), {
            "feature_tool_metadata": {"feature_tool": "t", "feature_type": "sift", "feature_options": {}},
            "metadata": {"version": 1, "image_name": f"img_{i:02d}.jpg", "image_file_xxh128": f"{i:02x}" * 16,
                         "image_file_size": 1, "image_width": W, "image_height": H, "feature_count": n},
            "positions_xy": positions, "affine_shapes": np.tile(np.eye(2, dtype=np.float32) * 3, (n, 1, 1)),
            "descriptors": descriptors, "thumbnail_y_x_rgb": np.zeros((128, 128, 3), np.uint8)})
        rays = np.column_stack([(px[:, 0] - CX) / F, -(px[:, 1] - CY) / F, -np.ones(len(px))])
        world = rays @ Rs[i]  # R^T applied to each row
        dirs.append(world / np.linalg.norm(world, axis=1)[:, None])
        descs.append(desc)
    cam = geo.CameraIntrinsics("PINHOLE", W, H, {"focal_length_x": F, "focal_length_y": F,
                                                 "principal_point_x": CX, "principal_point_y": CY})
    m = len(point_idx)
    d = {
        "metadata": {"version": 11, "operation": "bench", "tool": "bench", "tool_version": "1", "tool_options": {},
                     "workspace": {"absolute_path": "", "relative_path": "",
                                   "contents": {"feature_tool": "t", "feature_type": "sift", "feature_options": {},
                                                "feature_prefix_dir": ""}},
                     "image_count": IMAGES, "point_count": TRACKED, "observation_count": m, "camera_count": 1,
                     "feature_source": "sift_files"},
        "cameras": [cam], "image_names": [f"img_{i:02d}.jpg" for i in range(IMAGES)],
        "feature_tool_hashes": [bytes([i]) * 16 for i in range(IMAGES)],
        "sift_content_hashes": [bytes([i + 1]) * 16 for i in range(IMAGES)],
        "camera_indexes": np.zeros(IMAGES, np.uint32),
        "quaternions_wxyz": np.array([quaternion(R) for R in Rs]), "translations_xyz": ts,
        "positions_xyzw": np.column_stack([tracked, np.ones(TRACKED)]),
        "colors_rgb": np.zeros((TRACKED, 3), np.uint8), "reprojection_errors": np.zeros(TRACKED, np.float32),
        "image_indexes": np.array(image_idx, np.uint32), "feature_indexes": feature_idx,
        "keypoints_xy": keypoints, "point_indexes": np.array(point_idx, np.uint32),
        "observation_counts": np.full(TRACKED, IMAGES, np.uint32),
    }
    return d, np.concatenate(dirs), np.concatenate(descs)


def best_of(repeats, call):
    best, out = math.inf, None
    for _ in range(repeats):
        t = time.perf_counter()
        out = call()
        best = min(best, time.perf_counter() - t)
    return best, out


def neighbour_pass(dirs, descs, workers):
    """SciPy's ball query at the chord of EPS_DEG, then integer squared distances over every returned pair
    (in chunks, so that memory stays bounded). Returns the pair count."""
    from scipy.spatial import cKDTree
    chord = math.sqrt(2 * (1 - math.cos(math.radians(EPS_DEG))))
    tree = cKDTree(dirs)
    lists = tree.query_ball_point(dirs, chord, workers=workers)
    counts = np.fromiter((len(x) for x in lists), np.int64, len(lists))
    j = np.fromiter((k for x in lists for k in x), np.int64, int(counts.sum()))
    i = np.repeat(np.arange(len(lists)), counts)
    d16 = descs.astype(np.int16)
    total = 0
    for s in range(0, len(i), 200_000):
        diff = d16[i[s:s + 200_000]] - d16[j[s:s + 200_000]]
        total += int(np.einsum("ij,ij->i", diff, diff, dtype=np.int64).sum())
    return len(i), total


def measure(repeats, ws):
    from orvane import _orvane
    ZR = _orvane.reconstruction.ZuvoReconstruction
    d, dirs, descs = build_scene(ws)
    r = ZR.from_data(ws, d)
    ours, (out, summary) = best_of(repeats, lambda: r.find_points_at_infinity(EPS_DEG))
    cores = len(os.sched_getaffinity(0))
    anchor, (pairs, _) = best_of(repeats, lambda: neighbour_pass(dirs, descs, 1 if cores == 1 else -1))
    # Scores of the discovered scene's every point (its 2,000 forty-view bearings and the tracked points).
    n_rows = out.point_count
    score_sec, _ = best_of(repeats, lambda: out.point_or_bearing_scores(sigma_px=0.5))
    digest = hashlib.sha256(out.positions_xyzw.tobytes() + out.track_feature_indexes.tobytes()).hexdigest()
    return {"cores": cores, "ours": ours, "anchor": anchor, "pairs": pairs, "summary": summary_counts(summary),
            "score_rows_per_s": n_rows / score_sec, "score_rows": n_rows, "digest": digest}


def summary_counts(s):
    return {k: v for k, v in s.items() if k not in ("noise",)}


def report(m):
    print(f"{m['cores']} core(s): find_points_at_infinity {m['ours']:.3f} s; SciPy ball query + NumPy distances "
          f"{m['anchor']:.3f} s over {m['pairs']:,} pairs; ratio anchor/ours {m['anchor'] / m['ours']:.2f}")
    print(f"    summary {m['summary']}")
    print(f"    point_or_bearing_scores: {m['score_rows_per_s']:,.0f} rows/s ({m['score_rows']} rows of 40 views "
          f"and fewer)")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    ensure_scipy()
    with tempfile.TemporaryDirectory() as ws:
        if args.child:
            print(json.dumps(measure(args.repeats, ws)))
            return
        one = subprocess.run(["taskset", "-c", "0", sys.executable, os.path.abspath(__file__), "--child",
                              "--repeats", str(args.repeats)], check=True, capture_output=True, text=True)
        one = json.loads(one.stdout.strip().splitlines()[-1])
        report(one)
        every = measure(args.repeats, ws)
        report(every)
        same = one["digest"] == every["digest"] and one["summary"] == every["summary"]
        print(f"identical result on one core and all: {same}")
        if not same:
            sys.exit(1)


if __name__ == "__main__":
    main()
