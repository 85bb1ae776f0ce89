"""NearbyTrackSources over 100 .sift files (5,000 features each) beside a Python loop of orvane.io.read_sift
over the same files, the loop being what a script would write to gather the keypoints and descriptors of a
capture by hand. The constructor reads the files on the data-parallel pool without the interpreter lock;
the goal is to be faster than the loop by at least half the core count. Prints seconds per call (best of a
few) and the loop's time over ours.

Then find_nearby_tracks over a textured plane seen by eight cameras whose clusters source finds 16 clusters
near the pixel, each built into a bench track (the C++ nearby_bench's search, on this file's plane): the
call's wall time beside the core's own timing of its phases inside the same call, so what is left is the
binding's part (arguments, views, pyramids, the result's dicts and the lock): for the fastest of 60 calls,
and as the median of the per-call gaps, which a loaded machine moves less. Goal: at most 5 %. Run after a
build:

    PYTHONPATH=build/python /usr/bin/python3 bench/nearby_py_bench.py [--files 100] [--features 5000]
"""

import argparse
import pathlib
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

import cpu_mask  # noqa: E402
from nearby_scene import PlaneScene  # noqa: E402
from orvane import _orvane  # noqa: E402

bn = _orvane.bench
io = _orvane.io
REPEATS = 15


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
    cores = cpu_mask.count()
    print(f"{args.files} .sift files of {args.features} features, {cores} cores in the affinity mask")

    print(f"{'call':<44}{'seconds':>10}")
    print(f"{'NearbyTrackSources(edited, sift=paths)':<44}{ours:>10.4f}")
    print(f"{'Python loop of orvane.io.read_sift':<44}{loop:>10.4f}")
    print(f"loop / ours = {loop / ours:.2f} (goal: at least {cores / 2:.1f})")
    search_overhead()


def core_seconds(result):
    report = result["report"]
    far = report["far_field"]["seconds"] if report["far_field"] else 0.0
    return sum(s["seconds"] for s in report["sources"]) + far + report["layers_seconds"] + report["tracks_seconds"]


def search_overhead(repeats=60):
    scene = PlaneScene(n_images=8, n_points=400, seed=11)
    base = _orvane.reconstruction.ZuvoReconstruction.from_data("/nowhere", scene.data())
    edited, photographs = _orvane.reconstruction.EditedReconstruction(base), scene.photographs()
    with tempfile.TemporaryDirectory(prefix="orvane-nearby-bench-") as tmp:
        sources = bn.NearbyTrackSources(edited, matches=scene.write_clusters(pathlib.Path(tmp) / "c.matches"))
    pixel = scene.project(4, scene.points[0])
    options = {"sources": "clusters", "far_field_when": "never", "clusters.max_clusters": 16}
    # A caller searching many pixels builds the pyramids once; a list of arrays builds them on each call.
    for what, images in (("a prebuilt ImagePyramidSet", _orvane.patches.ImagePyramidSet(base, photographs)),
                         ("a list of arrays", photographs)):
        best_wall, best_core, built, overheads = float("inf"), float("inf"), 0, []
        for _ in range(repeats):
            t0 = time.perf_counter()
            r = bn.find_nearby_tracks(edited, images, sources, 4, pixel, options=options)
            wall = time.perf_counter() - t0
            overheads.append(wall - core_seconds(r))
            if wall < best_wall:
                best_wall, best_core = wall, core_seconds(r)
                built = sum(t["track"] is not None for t in r["tracks"])
        print(f"find_nearby_tracks with {what}, {scene.n_images} cameras, {built} tracks built")
        print(f"{'call':<44}{'seconds':>10}")
        print(f"{'find_nearby_tracks (wall)':<44}{best_wall:>10.4f}")
        print(f"{'its core phases (timed inside the call)':<44}{best_core:>10.4f}")
        print(f"binding overhead = {100 * (best_wall - best_core) / best_wall:.1f} %"
              + (" (goal: at most 5 %)" if what.startswith("a prebuilt") else ""))
        # One call's wall and phases move together under load; the median of the per-call gaps moves less.
        median = sorted(overheads)[len(overheads) // 2]
        print(f"median per-call overhead = {1e3 * median:.3f} ms, {100 * median / best_wall:.1f} % of the best wall")

if __name__ == "__main__":
    main()
