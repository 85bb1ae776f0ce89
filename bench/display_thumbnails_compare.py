#!/usr/bin/env python3
"""Display thumbnails of 200 synthetic 3000 x 2000 JPEGs beside cv2.imread + cv2.resize(INTER_AREA).

The photographs are made at run time in a temporary folder under /tmp and removed afterwards. Both sides
read and resize the same files to 128 x 128 with the same number of threads, once pinned to one CPU and
once on every CPU of this process's mask. Prints each side's best time and OpenCV's time / ours (above 1
ours is faster).

Usage: bench/display_thumbnails_compare.py BUILD-BENCH/bench/display_thumbnails_bench [COUNT] [REPEATS]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cpu_mask  # noqa: E402

import cv2  # noqa: E402
import numpy as np  # noqa: E402

WIDTH, HEIGHT = 3000, 2000


def make_photographs(folder, count):
    """Smooth gradients with noise and a few shapes, so each JPEG has real detail to decode."""
    rng = np.random.default_rng(7)
    ys, xs = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float32)
    for k in range(count):
        base = np.stack([
            127 + 100 * np.sin(xs / (150 + 7 * k) + k),
            127 + 100 * np.cos(ys / (110 + 5 * k) - k),
            127 + 100 * np.sin((xs + ys) / (200 + 3 * k)),
        ], axis=-1)
        noise = rng.normal(0, 12, size=(HEIGHT, WIDTH, 3)).astype(np.float32)
        image = np.clip(base + noise, 0, 255).astype(np.uint8)
        cv2.circle(image, (500 + 10 * k % 2000, 1000), 300, (255, 255, 255), -1)
        cv2.imwrite(os.path.join(folder, f"photo_{k:03d}.jpg"), image, [cv2.IMWRITE_JPEG_QUALITY, 90])


def opencv_side(paths, threads, repeats):
    cv2.setNumThreads(1)

    def one(path):
        image = cv2.imread(path, cv2.IMREAD_COLOR)
        return cv2.resize(image, (128, 128), interpolation=cv2.INTER_AREA)

    best = float("inf")
    with ThreadPoolExecutor(max_workers=threads) as pool:
        for _ in range(repeats):
            start = time.perf_counter()
            rows = list(pool.map(one, paths))
            best = min(best, time.perf_counter() - start)
            assert len(rows) == len(paths)
    return best


def ours(bench, folder, threads, cpus, repeats):
    out = subprocess.run(["taskset", "-c", cpus, bench, folder, str(threads), str(repeats)],
                         check=True, capture_output=True, text=True).stdout
    return float(out.strip().rsplit(" ", 2)[-2])


def main():
    bench = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    folder = tempfile.mkdtemp(prefix="display_thumbnails_bench_", dir="/tmp")
    try:
        make_photographs(folder, count)
        paths = sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".jpg"))
        mask = set(cpu_mask.cpus())
        for label, n in (("1 core", 1), (f"{len(mask)} cores", len(mask))):
            cpus = cpu_mask.taskset_list(n)
            mine = ours(bench, folder, n, cpus, repeats)
            os.sched_setaffinity(0, {int(c) for c in cpus.split(",")})
            theirs = opencv_side(paths, n, repeats)
            os.sched_setaffinity(0, mask)
            print(f"{label}: ours {mine:.3f} s, OpenCV {theirs:.3f} s, OpenCV / ours {theirs / mine:.2f}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
