#!/usr/bin/python3
"""Peak memory of orvane.io's read_sift and read_zuvo against the arrays they return: each file is read in
a fresh process, whose growth of peak resident memory during the call is divided by the bytes of the
returned NumPy arrays (1.0 would be no memory beyond the result).

    PYTHONPATH=build/python /usr/bin/python3 bench/read_memory_bench.py [--features N] [--points P]
"""

import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np

import orvane.geometry as g
import orvane.io as io

# The peak is the process's own VmHWM (ru_maxrss would carry the parent's peak across fork and exec).
CHILD = r"""
import sys
import numpy as np
import orvane.io as io
def peak():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:"))
reader = getattr(io, sys.argv[1])
before = peak()
data = reader(sys.argv[2])
after = peak()
returned = sum(v.nbytes for v in data.values() if isinstance(v, np.ndarray))
print(after - before, returned)
"""


def sift_file(path, n, rng):
    io.write_sift(path, {
        "feature_tool_metadata": {"feature_tool": "bench", "feature_type": "sift", "feature_options": {}},
        "metadata": {"version": 1, "image_name": "bench.jpg", "image_file_xxh128": "0" * 32,
                     "image_file_size": 1, "image_width": 6000, "image_height": 4000, "feature_count": n},
        "positions_xy": rng.uniform(0, 4000, (n, 2)).astype(np.float32),
        "affine_shapes": np.tile(np.eye(2, dtype=np.float32) * 3, (n, 1, 1)),
        "descriptors": (rng.integers(0, 64, (n, 128)) ** 2 // 24).astype(np.uint8),
        "thumbnail_y_x_rgb": np.zeros((128, 128, 3), np.uint8),
    }, zstd_level=3)


def zuvo_file(path, p, rng):
    cam = g.CameraIntrinsics("PINHOLE", 640, 480, {"focal_length_x": 500.0, "focal_length_y": 500.0,
                                                   "principal_point_x": 320.0, "principal_point_y": 240.0})
    n_images, per_point = 4, 3
    m = p * per_point
    point_indexes = np.repeat(np.arange(p, dtype=np.uint32), per_point)
    positions = np.ones((p, 4))
    positions[:, :3] = rng.uniform(-1, 1, (p, 3))
    positions[:, 2] -= 5.0
    io.write_zuvo(path, {
        "metadata": {
            "version": 11, "operation": "bench", "tool": "bench", "tool_version": "1", "tool_options": {},
            "workspace": {"absolute_path": "", "relative_path": "",
                          "contents": {"feature_tool": "orvane-sift", "feature_type": "sift",
                                       "feature_options": {}, "feature_prefix_dir": ""}},
            "image_count": n_images, "point_count": p, "observation_count": m, "camera_count": 1,
            "feature_source": "sift_files",
        },
        "cameras": [cam],
        "image_names": [f"{i}.jpg" for i in range(n_images)],
        "feature_tool_hashes": [bytes(16)] * n_images,
        "sift_content_hashes": [bytes(16)] * n_images,
        "camera_indexes": np.zeros(n_images, np.uint32),
        "quaternions_wxyz": np.tile([1.0, 0.0, 0.0, 0.0], (n_images, 1)),
        "translations_xyz": np.array([[0.1 * i, 0.0, 0.0] for i in range(n_images)]),
        "positions_xyzw": positions,
        "colors_rgb": rng.integers(0, 256, (p, 3), dtype=np.uint8),
        "reprojection_errors": rng.uniform(0, 1, p).astype(np.float32),
        "image_indexes": (np.arange(m, dtype=np.uint32) % n_images).astype(np.uint32),
        "feature_indexes": np.arange(m, dtype=np.uint32),
        "point_indexes": point_indexes,
        "observation_counts": np.full(p, per_point, np.uint32),
    })


def measure(reader, path):
    out = subprocess.run([sys.executable, "-c", CHILD, reader, path], check=True, capture_output=True, text=True,
                         env=os.environ)
    grown, returned = map(int, out.stdout.split())
    print(f"{reader:10s} returned {returned / 2**20:8.1f} MiB  peak growth {grown / 2**20:8.1f} MiB  "
          f"ratio {grown / returned:.3f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--features", type=int, default=1_000_000)
    parser.add_argument("--points", type=int, default=1_000_000)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as tmp:
        sift = os.path.join(tmp, "bench.sift")
        zuvo = os.path.join(tmp, "bench.zuvo")
        sift_file(sift, args.features, rng)
        zuvo_file(zuvo, args.points, rng)
        measure("read_sift", sift)
        measure("read_zuvo", zuvo)


if __name__ == "__main__":
    main()
