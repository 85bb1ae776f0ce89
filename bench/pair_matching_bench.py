#!/usr/bin/python3
"""Pair matching: orvane.matching beside OpenCV's brute-force cross-check matcher on one synthetic scene.

    PYTHONPATH=build/python /usr/bin/python3 bench/pair_matching_bench.py [--features N] [--runs N]

A random scene is projected into a sideways pair (rectified matching) and a forward pair (polar matching)
of N features per image. Most features see a shared scene point; the rest are seen by one image only.
Descriptors are SIFT-like (128 bytes, normalised, clipped at 0.2) with per-image noise, so the true match
is usually, not always, the nearest one. Recall is the share of true correspondences that a method reports,
precision the share of its reported pairs that are true.

Rows: match_image_pair_py at windows 64, 128 and 256 with the geometric filter off and on, the mutual
sweep with a window of N2 (the whole second image: the brute-force mutual set), a 64-pair batch on all
cores, and cv2.BFMatcher(cv2.NORM_L2, crossCheck=True) on the same descriptors (one thread and all).
The anchor (python3-opencv) is installed here on first use; nothing else needs it.
"""

import argparse
import os
import subprocess
import sys
import time

import numpy as np

from orvane import _orvane

M = _orvane.matching

WIDTH, HEIGHT = 1600, 1200
K = np.array([[1200.0, 0, WIDTH / 2], [0, 1200.0, HEIGHT / 2], [0, 0, 1]])
EYE = np.eye(3)
T0 = np.zeros(3)
PAIRS = {"sideways": np.array([-1.0, 0, 0]), "forward": np.array([0.0, 0, -2.0])}
SHARED = 0.85  # share of features that see a point both images see
NOISE = 0.08  # per-image descriptor noise, in units of the normalised vector
FILTER = dict(max_angle_difference=15.0, min_triangulation_angle=0.5, geometric_size_ratio_min=0.5,
              geometric_size_ratio_max=2.0)


def ensure_opencv():
    try:
        import cv2  # noqa: F401
        return
    except ImportError:
        pass
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for _ in range(20):  # another user of apt may hold its lock
        if subprocess.run(["apt-get", "install", "-y", "-q", "python3-opencv"], env=env).returncode == 0:
            return
        time.sleep(15)
    sys.exit("could not install python3-opencv")


def sift_like(base, rng):
    v = base + rng.normal(0.0, NOISE, base.shape)
    v = np.clip(v, 0.0, None)
    v /= np.linalg.norm(v, axis=1, keepdims=True)
    v = np.minimum(v, 0.2)
    v /= np.linalg.norm(v, axis=1, keepdims=True)
    return np.clip(np.round(v * 512.0), 0, 255).astype(np.uint8)


def project(points, t):
    p = (points + t) @ K.T
    return p[:, :2] / p[:, 2:]


def inside(px):
    return (px[:, 0] >= 0) & (px[:, 0] < WIDTH) & (px[:, 1] >= 0) & (px[:, 1] < HEIGHT)


def make_pair(t2, n, seed):
    """Positions, descriptors and affines of both images, and the true (row1, row2) correspondences."""
    rng = np.random.default_rng(seed)
    n_shared = int(n * SHARED)
    kinv = np.linalg.inv(K)
    # Shared points: drawn in image 1's view, kept where image 2 sees them too.
    pts = np.empty((0, 3))
    while len(pts) < n_shared:
        m = 3 * n_shared
        uv = np.column_stack([rng.uniform(0, WIDTH, m), rng.uniform(0, HEIGHT, m), np.ones(m)])
        depth = rng.uniform(10.0, 30.0, m)
        world = (uv @ kinv.T) * depth[:, None]
        pts = np.vstack([pts, world[inside(project(world, t2))]])
    pts = pts[:n_shared]
    extra = n - n_shared

    def image(t, own_seed):
        r = np.random.default_rng(own_seed)
        uv = np.column_stack([r.uniform(0, WIDTH, extra), r.uniform(0, HEIGHT, extra), np.ones(extra)])
        return (uv @ kinv.T) * r.uniform(10.0, 30.0, extra)[:, None]

    only1, only2 = image(T0, seed + 1), image(t2, seed + 2)
    only2 = only2 - t2  # drawn in image 2's view
    base_shared = rng.gamma(0.6, 1.0, (n_shared, 128))
    base1, base2 = rng.gamma(0.6, 1.0, (extra, 128)), rng.gamma(0.6, 1.0, (extra, 128))
    for b in (base_shared, base1, base2):
        b /= np.linalg.norm(b, axis=1, keepdims=True)

    world1 = np.vstack([pts, only1])
    world2 = np.vstack([pts, only2])
    d1 = sift_like(np.vstack([base_shared, base1]), rng)
    d2 = sift_like(np.vstack([base_shared, base2]), rng)
    # Upright shapes whose size falls with depth, as a detector's would.
    a1 = np.zeros((n, 4))
    a2 = np.zeros((n, 4))
    s1 = 30.0 / world1[:, 2]
    s2 = 30.0 / (world2[:, 2] + t2[2])
    a1[:, 0] = a1[:, 3] = s1
    a2[:, 0] = a2[:, 3] = s2
    p1, p2 = project(world1, T0), project(world2, t2)
    perm1, perm2 = rng.permutation(n), rng.permutation(n)
    inv1, inv2 = np.argsort(perm1), np.argsort(perm2)
    truth = {(int(inv1[k]), int(inv2[k])) for k in range(n_shared)}
    return dict(p1=p1[perm1], d1=d1[perm1], a1=a1[perm1], p2=p2[perm2], d2=d2[perm2], a2=a2[perm2],
                t2=t2, truth=truth)


def best_time(fn, runs):
    best, out = float("inf"), None
    for _ in range(runs):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def recall(matches, truth):
    got = {(int(m[0]), int(m[1])) for m in matches}
    return len(got & truth) / len(truth), len(got), len(got & truth) / max(1, len(got))


def ours_pair(s, window, filtered):
    extra = dict(affines1=s["a1"], affines2=s["a2"], **FILTER) if filtered else {}
    return lambda: M.match_image_pair_py(K, K, EYE, EYE, T0, s["t2"], WIDTH, HEIGHT, WIDTH, HEIGHT, s["p1"],
                                         s["d1"], s["p2"], s["d2"], window, None, 50, **extra)


def cv_pair(s, cv2):
    matcher = cv2.BFMatcher(cv2.NORM_L2, crossCheck=True)
    f1, f2 = s["d1"].astype(np.float32), s["d2"].astype(np.float32)
    return lambda: [(m.queryIdx, m.trainIdx, m.distance) for m in matcher.match(f1, f2)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--features", type=int, default=8000)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    ensure_opencv()
    import cv2
    cores = os.cpu_count()
    scenes = {name: make_pair(t2, args.features, seed) for seed, (name, t2) in enumerate(PAIRS.items(), 11)}
    print(f"{args.features} features per image, {int(SHARED * 100)}% seen by both; best of {args.runs} runs "
          f"(filter on: one); {cores} cores; OpenCV {cv2.__version__}")
    rows = []  # (scene, method, seconds per pair, recall, reported, precision)
    for name, s in scenes.items():
        n2 = len(s["p2"])
        for window in (64, 128, 256):
            for filtered in (False, True):
                sec, out = best_time(ours_pair(s, window, filtered), 1 if filtered else args.runs)
                rows.append((name, f"match_image_pair_py w={window} filter={'on' if filtered else 'off'}",
                             sec, *recall(out, s["truth"])))
        sweep = lambda s=s, n2=n2: M.mutual_best_match_sweep_py(s["p1"], s["d1"], s["p2"], s["d2"], n2)
        sec, out = best_time(sweep, max(1, args.runs - 1))
        rows.append((name, f"mutual_best_match_sweep_py w=N2={n2}", sec, *recall(out, s["truth"])))
        full_set = {(int(a), int(b)) for a, b, _ in out}
        for threads, label in ((1, "1 thread"), (cores, f"{cores} threads")):
            cv2.setNumThreads(threads)
            sec, cv_out = best_time(cv_pair(s, cv2), max(1, args.runs - 1))
            rows.append((name, f"cv2.BFMatcher crossCheck ({label})", sec, *recall(cv_out, s["truth"])))
        cv_set = {(int(a), int(b)) for a, b, _ in cv_out}
        print(f"{name}: mutual sweep at w=N2 and BFMatcher agree on {len(full_set & cv_set)} of "
              f"{len(full_set)} / {len(cv_set)} pairs")
        cv2.setNumThreads(cores)

    # 64 pairs, half sideways and half forward, in one batch on all cores.
    sides, fwd = scenes["sideways"], scenes["forward"]
    batch = dict(pairs=[(0, 1) if k % 2 == 0 else (2, 3) for k in range(64)], intrinsics=[K],
                 rotations=[EYE] * 4, translations=[T0, sides["t2"], T0, fwd["t2"]],
                 camera_indices=np.zeros(4, np.int64),
                 positions_list=[sides["p1"], sides["p2"], fwd["p1"], fwd["p2"]],
                 descriptors_list=[sides["d1"], sides["d2"], fwd["d1"], fwd["d2"]],
                 widths=[WIDTH], heights=[HEIGHT], window_size=128, threshold=None, rectification_margin=50)
    sec, out = best_time(lambda: M.match_image_pairs_batch_py(**batch), max(1, args.runs - 1))
    per = [recall(o, (sides if k % 2 == 0 else fwd)["truth"]) for k, o in enumerate(out)]
    rows.append(("both", f"match_image_pairs_batch_py 64 pairs w=128 ({cores} threads)", sec / 64,
                 *(float(np.mean([p[i] for p in per])) for i in range(3))))

    print(f"{'pair':9} {'method':58} {'pairs/s':>9} {'ms/pair':>9} {'recall':>7} {'reported':>9} {'precision':>9}")
    for name, method, sec, rec, got, prec in rows:
        print(f"{name:9} {method:58} {1 / sec:9.2f} {sec * 1e3:9.2f} {rec:7.4f} {got:9.0f} {prec:9.4f}")
    cv_best = {name: min(r[2] for r in rows if r[0] == name and r[1].startswith("cv2")) for name in scenes}
    cv_one = {name: [r[2] for r in rows if r[0] == name and r[1].endswith("(1 thread)")][0] for name in scenes}
    print("\nspeed-up over BFMatcher (its faster setting, all cores; and one thread)")
    for name, method, sec, *_ in rows:
        if name in scenes and not method.startswith("cv2"):
            print(f"{name:9} {method:58} {cv_best[name] / sec:8.2f}x {cv_one[name] / sec:8.2f}x")
    print(f"{'both':9} {rows[-1][1]:58} "
          + " ".join(f"{name} {cv_best[name] / rows[-1][2]:.2f}x" for name in scenes))


if __name__ == "__main__":
    main()
