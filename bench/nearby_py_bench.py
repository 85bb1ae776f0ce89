"""NearbyTrackSources over 100 .sift files (5,000 features each) beside a Python loop of orvane.io.read_sift
over the same files, the loop being what a script would write to gather the keypoints and descriptors of a
capture by hand. The constructor reads the files on the data-parallel pool without the interpreter lock;
the goal is to be faster than the loop by at least half the core count. Prints seconds per call (best of a
few) and the loop's time over ours. Run after a build:

    PYTHONPATH=build/python /usr/bin/python3 bench/nearby_py_bench.py [--files 100] [--features 5000]
"""

import argparse
import os
import pathlib
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

from nearby_scene import PlaneScene  # noqa: E402
from orvane import _orvane  # noqa: E402

bn = _orvane.bench
io = _orvane.io
REPEATS = 5


def timed(fn, repeats=REPEATS):
    best, out = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def write_files(directory, scene, features, rng):
    paths = []
    for i in range(scene.n_images):
        d = scene.sift_dict(i)
        d["metadata"]["feature_count"] = features
        d["positions_xy"] = rng.uniform(0, 160, (features, 2)).astype(np.float32)
        d["affine_shapes"] = rng.normal(size=(features, 2, 2)).astype(np.float32)
        # Skewed towards small values as SIFT descriptors are, so the entries compress as real ones do.
        d["descriptors"] = np.minimum(rng.exponential(18.0, (features, 128)), 160).astype(np.uint8)
        path = directory / f"view_{i}.sift"
        io.write_sift(path, d)
        paths.append(path)
    return paths


def python_loop(paths):
    keypoints, descriptors = [], []
    for p in paths:
        d = io.read_sift(p)
        keypoints.append((d["positions_xy"], d["affine_shapes"]))
        descriptors.append(d["descriptors"])
    return keypoints, descriptors


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=100)
    parser.add_argument("--features", type=int, default=5000)
    args = parser.parse_args()
    rng = np.random.default_rng(5)
    scene = PlaneScene(n_images=args.files, n_points=9)
    edited = scene.edited()
    with tempfile.TemporaryDirectory(prefix="orvane-nearby-bench-") as tmp:
        paths = write_files(pathlib.Path(tmp), scene, args.features, rng)
        # Warm the page cache for both sides alike.
        python_loop(paths)
        ours, sources = timed(lambda: bn.NearbyTrackSources(edited, sift=paths))
        loop, _ = timed(lambda: python_loop(paths))
    assert sources.has_guided
    cores = os.cpu_count() or 1
    print(f"{args.files} .sift files of {args.features} features, {cores} cores")
    print(f"{'call':<44}{'seconds':>10}")
    print(f"{'NearbyTrackSources(edited, sift=paths)':<44}{ours:>10.4f}")
    print(f"{'Python loop of orvane.io.read_sift':<44}{loop:>10.4f}")
    print(f"loop / ours = {loop / ours:.2f} (goal: at least {cores / 2:.1f})")


if __name__ == "__main__":
    main()
