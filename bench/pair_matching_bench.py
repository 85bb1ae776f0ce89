#!/usr/bin/python3
"""Pair matching: orvane.matching beside OpenCV's brute-force cross-check matcher on one synthetic scene.

    PYTHONPATH=build/python /usr/bin/python3 bench/pair_matching_bench.py [--features N] [--runs N]

A random scene is projected into a sideways pair (rectified matching) and a forward pair (polar matching)
of N features per image. Most features see a shared scene point; the rest are seen by one image only.
Descriptors are SIFT-like (128 bytes, normalised, clipped at 0.2) with per-image noise, so the true match
is usually, not always, the nearest one. Recall is the share of true correspondences that a method reports,
precision the share of its reported pairs that are true.

Rows: match_image_pair_py at windows 64, 128 and 256 with the geometric filter off and on, the mutual
sweep with a window of N2 (the whole second image: the brute-force mutual set), a 64-pair batch, and
cv2.BFMatcher(cv2.NORM_L2, crossCheck=True) on the same descriptors. Everything runs twice, in a child
process pinned to the first CPU of this process's affinity mask and in one given the whole mask, with
OpenCV told the same thread count (the mask's CPU count, not the machine's); each row gives the minimum and
the median of --runs runs. The outputs of ours must be the same on one thread and on all, and the sweep at
w = N2 must give BFMatcher's pairs.
The anchor (python3-opencv) is installed here on first use; nothing else needs it.
"""

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import cpu_mask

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


def timed(fn, runs):
    """Seconds of each of `runs` calls, and the last output."""
    times, out = [], None
    for _ in range(runs):
        start = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - start)
    return times, out


def digest(matches):
    return hashlib.sha256(repr([tuple(m) for m in matches]).encode()).hexdigest()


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


def measure(features, runs, threads):
    """Every row at one thread count: {row: {scene, seconds, recall, reported, precision, digest}}."""
    import cv2
    cv2.setNumThreads(threads)
    scenes = {name: make_pair(t2, features, seed) for seed, (name, t2) in enumerate(PAIRS.items(), 11)}
    rows = {}

    def add(name, method, times, out, truth, per_pair=1):
        rec, got, prec = recall(out, truth) if truth is not None else (0.0, 0, 0.0)
        rows[f"{name} {method}"] = dict(scene=name, method=method, seconds=[t / per_pair for t in times],
                                        recall=rec, reported=got, precision=prec,
                                        digest=None if method.startswith("cv2") else digest(out))
        return out

    for name, s in scenes.items():
        n2 = len(s["p2"])
        for window in (64, 128, 256):
            # Off and on in turn, so that a change in the machine's load falls on both alike.
            fns = [ours_pair(s, window, filtered) for filtered in (False, True)]
            times, outs = [[], []], [None, None]
            for _ in range(runs):
                for k in (0, 1):
                    t, outs[k] = timed(fns[k], 1)
                    times[k] += t
            for k, label in ((0, "off"), (1, "on")):
                add(name, f"match_image_pair_py w={window} filter={label}", times[k], outs[k], s["truth"])
        sweep = lambda s=s, n2=n2: M.mutual_best_match_sweep_py(s["p1"], s["d1"], s["p2"], s["d2"], n2)
        times, out = timed(sweep, runs)
        full = add(name, "mutual_best_match_sweep_py w=N2", times, out, s["truth"])
        times, cv_out = timed(cv_pair(s, cv2), runs)
        add(name, "cv2.BFMatcher crossCheck", times, cv_out, s["truth"])
        full_set = {(int(a), int(b)) for a, b, _ in full}
        cv_set = {(int(a), int(b)) for a, b, _ in cv_out}
        rows[f"{name} mutual_best_match_sweep_py w=N2"]["same_as_bf"] = full_set == cv_set
        rows[f"{name} mutual_best_match_sweep_py w=N2"]["agree"] = [len(full_set & cv_set), len(full_set),
                                                                    len(cv_set)]

    # 64 pairs, half sideways and half forward, in one batch.
    sides, fwd = scenes["sideways"], scenes["forward"]
    batch = dict(pairs=[(0, 1) if k % 2 == 0 else (2, 3) for k in range(64)], intrinsics=[K],
                 rotations=[EYE] * 4, translations=[T0, sides["t2"], T0, fwd["t2"]],
                 camera_indices=np.zeros(4, np.int64),
                 positions_list=[sides["p1"], sides["p2"], fwd["p1"], fwd["p2"]],
                 descriptors_list=[sides["d1"], sides["d2"], fwd["d1"], fwd["d2"]],
                 widths=[WIDTH], heights=[HEIGHT], window_size=128, threshold=None, rectification_margin=50)
    times, out = timed(lambda: M.match_image_pairs_batch_py(**batch), max(1, runs - 2))
    per = [recall(o, (sides if k % 2 == 0 else fwd)["truth"]) for k, o in enumerate(out)]
    rows["both batch"] = dict(scene="both", method="match_image_pairs_batch_py 64 pairs w=128 (per pair)",
                              seconds=[t / 64 for t in times], recall=float(np.mean([p[0] for p in per])),
                              reported=float(np.mean([p[1] for p in per])),
                              precision=float(np.mean([p[2] for p in per])),
                              digest=hashlib.sha256("".join(digest(o) for o in out).encode()).hexdigest())
    return rows


def ms(times):
    return min(times) * 1e3, statistics.median(times) * 1e3


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--features", type=int, default=8000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--child", type=int, default=0, help=argparse.SUPPRESS)
    args = ap.parse_args()
    ensure_opencv()
    if args.child:
        print(json.dumps(measure(args.features, args.runs, args.child)))
        return
    import cv2
    load_before = os.getloadavg()
    results = {}
    n_all = cpu_mask.count()
    setups = ((1, cpu_mask.taskset_list(1)), (n_all, cpu_mask.taskset_list()))
    for threads, cpus in setups:
        child = subprocess.run(["taskset", "-c", cpus, sys.executable, os.path.abspath(__file__), "--child",
                                str(threads), "--features", str(args.features), "--runs", str(args.runs)],
                               check=True, capture_output=True, text=True)
        results[cpus] = json.loads(child.stdout.strip().splitlines()[-1])
    load_after = os.getloadavg()
    print(f"{args.features} features per image, {int(SHARED * 100)}% seen by both; {args.runs} runs per row, "
          f"min / median ms; 1 thread = taskset -c {setups[0][1]}, {n_all} threads = taskset -c {setups[1][1]}; "
          f"OpenCV {cv2.__version__}; load average {load_before[0]:.1f} before, {load_after[0]:.1f} after; "
          f"{n_all} CPUs in the affinity mask")
    one, eight = results[setups[0][1]], results[setups[1][1]]
    all_label = f"{n_all} threads ms"
    print(f"{'pair':9} {'method':52} {'1 thread ms':>15} {all_label:>15} {'recall':>7} {'reported':>9} "
          f"{'precision':>9}")
    for key, r in one.items():
        a, b = ms(r["seconds"]), ms(eight[key]["seconds"])
        print(f"{r['scene']:9} {r['method']:52} {a[0]:7.2f} /{a[1]:7.2f} {b[0]:7.2f} /{b[1]:7.2f} "
              f"{r['recall']:7.4f} {r['reported']:9.0f} {r['precision']:9.4f}")
    same = all(r["digest"] == eight[k]["digest"] for k, r in one.items())
    print(f"\nours identical on 1 and {n_all} threads: {same}")

    for name in PAIRS:
        r = one[f"{name} mutual_best_match_sweep_py w=N2"]
        print(f"{name}: sweep at w=N2 and BFMatcher agree on {r['agree'][0]} of {r['agree'][1]} / {r['agree'][2]} "
              f"pairs (identical: {r['same_as_bf']})")
    print("\nsweep at w=N2 against BFMatcher crossCheck (ours / anchor, min and median; below 1 is faster)")
    for name in PAIRS:
        for threads, res in ((1, one), (n_all, eight)):
            o = ms(res[f"{name} mutual_best_match_sweep_py w=N2"]["seconds"])
            c = ms(res[f"{name} cv2.BFMatcher crossCheck"]["seconds"])
            print(f"{name:9} {threads} thread(s): ours {o[0]:8.2f} / {o[1]:8.2f} ms, BFMatcher {c[0]:8.2f} / "
                  f"{c[1]:8.2f} ms, ratio {o[0] / c[0]:.3f} / {o[1] / c[1]:.3f}")
    print("\nfilter on over filter off, match_image_pair_py (min and median)")
    for name in PAIRS:
        for window in (64, 128, 256):
            parts = []
            for threads, res in ((1, one), (n_all, eight)):
                on = ms(res[f"{name} match_image_pair_py w={window} filter=on"]["seconds"])
                off = ms(res[f"{name} match_image_pair_py w={window} filter=off"]["seconds"])
                parts.append(f"{threads} thread(s) {on[0] / off[0]:.2f} / {on[1] / off[1]:.2f}")
            print(f"{name:9} w={window:<4} " + ", ".join(parts))
    if not same or not all(one[f"{n} mutual_best_match_sweep_py w=N2"]["same_as_bf"] for n in PAIRS):
        sys.exit(1)


if __name__ == "__main__":
    main()
