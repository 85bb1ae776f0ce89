#!/usr/bin/python3
"""WarpMap.remap_bilinear beside cv2.remap (INTER_LINEAR) through the same 12-Mpx undistortion map, on
one core and on all the cores of the affinity mask, for a grey and an RGB photograph.

    PYTHONPATH=build/python /usr/bin/python3 bench/warp_map_bench.py [--runs N]

The map is WarpMap.from_cameras of a distorted OPENCV camera (4000 x 3000) and a pinhole one. cv2.remap
gets the map's arrays shifted by -0.5 (OpenCV puts pixel centres at integers, the map at half-integers),
with the map's NaN entries (no source; remap_bilinear leaves them 0) replaced by -1, and BORDER_REPLICATE,
which is how remap_bilinear treats positions off the image; the script reports the mean and largest byte
difference between the two over the pixels that have a source. Both
sides return a new image on every run. python3-opencv is installed here on first use; nothing else needs it.
"""

import argparse
import os
import subprocess
import sys
import time

import cpu_mask

W, H = 4000, 3000


def ensure_anchor():
    try:
        import cv2  # noqa: F401
        return
    except ImportError:
        pass
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for _ in range(30):  # another user of apt may hold its lock
        if subprocess.run(["apt-get", "install", "-y", "-q", "python3-opencv"], env=env).returncode == 0:
            return
        time.sleep(10)
    sys.exit("could not install python3-opencv")


def fixture():
    import numpy as np
    from orvane import _orvane as o
    geo = o.geometry
    src = geo.CameraIntrinsics("OPENCV", W, H, {
        "focal_length_x": 3000.0, "focal_length_y": 3000.0, "principal_point_x": W / 2, "principal_point_y": H / 2,
        "radial_distortion_k1": -0.12, "radial_distortion_k2": 0.03, "tangential_distortion_p1": 0.0005,
        "tangential_distortion_p2": -0.0003})
    dst = geo.CameraIntrinsics("PINHOLE", W, H, {
        "focal_length_x": 2900.0, "focal_length_y": 2900.0, "principal_point_x": W / 2, "principal_point_y": H / 2})
    warp = o.flow.WarpMap.from_cameras(src, dst)
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:H, 0:W]
    base = 128 + 60 * np.sin(0.01 * x) * np.cos(0.013 * y)
    rgb = np.clip(base[..., None] + rng.integers(0, 16, (H, W, 3)), 0, 255).astype(np.uint8)
    grey = np.ascontiguousarray(rgb[..., 1])
    return warp, {"grey": grey, "rgb": rgb}


def best_time(fn, runs):
    fn()  # warm-up
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def measure(runs):
    import cv2
    import numpy as np
    warp, images = fixture()
    map_x, map_y = warp.to_numpy()
    has_source = np.isfinite(map_x) & np.isfinite(map_y)
    cv_x = np.where(has_source, map_x - 0.5, -1).astype(np.float32)
    cv_y = np.where(has_source, map_y - 0.5, -1).astype(np.float32)
    rows = []
    for name, img in images.items():
        ours = best_time(lambda: warp.remap_bilinear(img), runs)
        theirs = best_time(lambda: cv2.remap(img, cv_x, cv_y, cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE), runs)
        diff = np.abs(warp.remap_bilinear(img).astype(np.int16) -
                      cv2.remap(img, cv_x, cv_y, cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE).astype(np.int16))
        diff = diff[has_source]
        rows.append((name, ours, theirs, float(diff.mean()), int(diff.max())))
    return rows


def report(title, rows):
    print(f"\n{title}")
    print(f"{'image':<6} {'remap_bilinear ms':>18} {'cv2.remap ms':>13} {'ratio':>7} {'mean |diff|':>12} {'max |diff|':>11}")
    for name, ours, theirs, mean_diff, max_diff in rows:
        print(f"{name:<6} {ours * 1e3:18.2f} {theirs * 1e3:13.2f} {ours / theirs:7.2f} {mean_diff:12.3f} {max_diff:11d}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        import cv2
        cv2.setNumThreads(1)
        report(f"one core (taskset -c {cpu_mask.taskset_list()})", measure(args.runs))
        return
    ensure_anchor()
    sys.stdout.flush()
    # The child's one CPU is taken from this process's mask, and "all cores" are the mask's.
    subprocess.run(["taskset", "-c", cpu_mask.taskset_list(1), sys.executable, os.path.abspath(__file__),
                    "--child", "--runs", str(args.runs)], check=True)
    import cv2
    n_all = cpu_mask.count()
    cv2.setNumThreads(n_all)
    report(f"all {n_all} cores of the affinity mask (taskset -c {cpu_mask.taskset_list()})", measure(args.runs))



if __name__ == "__main__":
    main()
