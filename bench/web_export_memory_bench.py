#!/usr/bin/python3
"""Peak memory of write_web_export over 1, 2 and 5 photographs of 8000 × 8000: each export runs in a child
process, which reports how far its peak resident size (VmHWM) rose during the call.

  PYTHONPATH=build/python /usr/bin/python3 bench/web_export_memory_bench.py [SIDE] [COUNTS]

Two cases: "thumbnails" (patches off: every photograph is decoded and shrunk to its thumbnail) and
"bitmaps" (patch axes without stored bitmaps, cameras of the photographs' size: the photographs are
decoded for the patch bitmaps too).
"""
import json
import struct
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

TESTS = str(Path(__file__).resolve().parent.parent / "tests" / "python")

CHILD = r"""
import json, sys
from pathlib import Path
import numpy as np
from orvane import _orvane
sys.path.insert(0, sys.argv[5])
import test_reconstruction as tr
geo = _orvane.geometry
n, side, mode, ws = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], Path(sys.argv[4])
f = 0.8 * side
cam = geo.CameraIntrinsics("PINHOLE", side, side, {"focal_length_x": f, "focal_length_y": f,
                                                    "principal_point_x": side / 2, "principal_point_y": side / 2})
points = 50
rng = np.random.default_rng(1)
positions = np.column_stack([rng.uniform(-1, 1, points), rng.uniform(-1, 1, points), rng.uniform(-6, -4, points),
                             np.ones(points)])
q = np.zeros((n, 4)); q[:, 0] = 1.0
t = np.column_stack([-np.arange(n) * 0.2, np.zeros(n), np.zeros(n)])
point_idx = [p for p in range(points) for i in range(n)]
image_idx = [i for p in range(points) for i in range(n)]
m = len(point_idx)
keypoints = np.array([cam.ray_to_pixel(list(positions[p, :3] + t[i])) for p, i in zip(point_idx, image_idx)],
                     np.float32)
# The tests' reconstruction record, resized to n images of the photographs' size.
d = tr.recon_dict()
d["metadata"].update({"image_count": n, "point_count": points, "observation_count": m})
d.update({"cameras": [cam], "image_names": [f"img_{i}.png" for i in range(n)],
          "feature_tool_hashes": [bytes([i] * 16) for i in range(n)],
          "sift_content_hashes": [bytes([i + 1] * 16) for i in range(n)],
          "camera_indexes": np.zeros(n, np.uint32), "quaternions_wxyz": q, "translations_xyz": t,
          "positions_xyzw": positions, "colors_rgb": rng.integers(0, 256, (points, 3), dtype=np.uint8),
          "reprojection_errors": np.zeros(points, np.float32), "image_indexes": np.array(image_idx, np.uint32),
          "feature_indexes": np.arange(m, dtype=np.uint32), "keypoints_xy": keypoints,
          "point_indexes": np.array(point_idx, np.uint32),
          "observation_counts": np.bincount(point_idx, minlength=points).astype(np.uint32)})
if mode == "bitmaps":
    d["patch_u_halfvec_xyz"] = np.tile(np.array([0.05, 0, 0], np.float32), (points, 1))
    d["patch_v_halfvec_xyz"] = np.tile(np.array([0, 0.05, 0], np.float32), (points, 1))
r = _orvane.reconstruction.ZuvoReconstruction.from_data(str(ws), d)
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
before = hwm()
report = _orvane.io.write_web_export(r, ws / "out", patches=(mode == "bitmaps"))
print(json.dumps({"grown_kib": hwm() - before, "photographs": report["thumbnails"]["photographs"],
                  "rendered": report["patch_bitmaps_rendered"]}))
"""


def png_of_noise(side):
    """An 8-bit RGB PNG of side × side whose rows repeat one random row (decodes at full cost, stays small)."""
    import random
    row = b"\0" + bytes(random.Random(1).randrange(256) for _ in range(side * 3))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * side, 6)) + chunk(b"IEND", b""))


def main():
    side = int(sys.argv[1]) if len(sys.argv) > 1 else 8000
    counts = [int(c) for c in sys.argv[2].split(",")] if len(sys.argv) > 2 else [1, 2, 5]
    png = png_of_noise(side)
    print(f"photographs of {side} x {side} ({len(png)} bytes of PNG, {side * side * 3 >> 20} MiB of RGB)")
    for mode in ("thumbnails", "bitmaps"):
        figures = []
        for n in counts:
            with tempfile.TemporaryDirectory() as tmp:
                ws = Path(tmp) / "ws"
                ws.mkdir()
                for i in range(n):
                    (ws / f"img_{i}.png").write_bytes(png)
                done = subprocess.run([sys.executable, "-c", CHILD, str(n), str(side), mode, str(ws), TESTS],
                                      capture_output=True, text=True)
                if done.returncode != 0:
                    print(done.stderr)
                    return 1
                result = json.loads(done.stdout.splitlines()[-1])
                figures.append(result["grown_kib"] / 1024)
                print(f"{mode:10s} {n} photographs: peak grew {result['grown_kib'] / 1024:8.1f} MiB "
                      f"(thumbnails from photographs {result['photographs']}, bitmaps rendered {result['rendered']})")
        print(f"{mode:10s} spread over {counts}: {max(figures) - min(figures):.1f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
