"""Our homography, fundamental-matrix and absolute-pose estimators beside OpenCV's on the same synthetic
correspondences (0.5 px noise, 30 % and 60 % outliers). Prints one table: time per call, inliers found,
and the error against ground truth. The homography is set beside both cv2.RANSAC and cv2.USAC_DEFAULT;
the pose row gives both sides the same trial cap and a polish on the consensus. OpenCV runs on as many
threads as the affinity mask allows (ours are single-threaded). Run after a build, e.g. pinned:

    PYTHONPATH=build/python taskset -c 8-13 /usr/bin/python3 bench/pose_estimators_bench.py

It installs python3-opencv with bench/install_opencv_anchor when cv2 is missing.
"""

import os
import subprocess
import sys
import time

import numpy as np

try:
    import cv2
except ImportError:  # the anchor is the bench's own business
    subprocess.run([os.path.join(os.path.dirname(os.path.abspath(__file__)), "install_opencv_anchor"),
                    "python3-opencv"], check=True)
    import cv2

from orvane import _orvane

g = _orvane.geometry
F = 1000.0
K = np.array([[F, 0, 640], [0, F, 480], [0, 0, 1.0]])
N = 2000
REPEATS = 5
WARMUP_S = 0.02


def rotation(axis, angle):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * k @ k


def project(cam):  # canonical camera (looks along -Z), image y down
    return np.column_stack([640 + F * cam[:, 0] / -cam[:, 2], 480 - F * cam[:, 1] / -cam[:, 2]])


def timed(fn):
    # Untimed calls for WARMUP_S first, so that the side timed first does not alone pay the first call's
    # page faults and symbol binding and the core's clock ramp after idle (about 20 us of a 0.2 ms call).
    t_end = time.perf_counter() + WARMUP_S
    out = fn()
    while time.perf_counter() < t_end:
        fn()
    best = float("inf")
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def homography_case(rng, share):
    h = np.array([[1.1, 0.05, 12.0], [-0.03, 0.95, -7.0], [2e-4, -1e-4, 1.0]])
    a = rng.uniform(0, 1000, (N, 2))
    hb = np.column_stack([a, np.ones(N)]) @ h.T
    b = hb[:, :2] / hb[:, 2:] + rng.normal(0, 0.5, (N, 2))
    k = int(share * N)
    b[:k] = rng.uniform(0, 1000, (k, 2))

    def err(hm):  # mean transfer error on the true inliers
        p = np.column_stack([a[k:], np.ones(N - k)]) @ hm.T
        clean = np.column_stack([a[k:], np.ones(N - k)]) @ h.T
        return np.mean(np.linalg.norm(p[:, :2] / p[:, 2:] - clean[:, :2] / clean[:, 2:], axis=1))

    t_ours, ours = timed(lambda: g.estimate_homography(a, b, max_error_px=2.0, max_iterations=10000))
    rows = []
    for name, method in (("homography", cv2.RANSAC), ("homography usac", cv2.USAC_DEFAULT)):
        t_cv, cv = timed(lambda: cv2.findHomography(a, b, method, 2.0, maxIters=10000, confidence=0.999))
        rows.append((name, share, t_ours, int(ours["inliers"].sum()), err(ours["h_matrix"]), t_cv,
                     int(cv[1].sum()), err(cv[0])))
    return rows


def fundamental_case(rng, share):
    r = rotation([0.3, 1.0, 0.1], 0.2)
    t = np.array([-1.0, 0.15, 0.2])
    x = np.column_stack([rng.uniform(-3, 3, N), rng.uniform(-2, 2, N), rng.uniform(-12, -5, N)])
    p1 = project(x) + rng.normal(0, 0.5, (N, 2))
    p2 = project(x @ r.T + t) + rng.normal(0, 0.5, (N, 2))
    k = int(share * N)
    p2[:k] = rng.uniform(0, 960, (k, 2))
    c1, c2 = project(x[k:]), project(x[k:] @ r.T + t)

    def err(f):  # mean symmetric epipolar distance of the noise-free inliers
        a = np.column_stack([c1, np.ones(len(c1))])
        b = np.column_stack([c2, np.ones(len(c2))])
        l2, l1 = a @ f.T, b @ f
        d = np.abs(np.sum(b * l2, axis=1))
        return np.mean(d / np.hypot(l2[:, 0], l2[:, 1]) + d / np.hypot(l1[:, 0], l1[:, 1])) / 2

    t_ours, ours = timed(lambda: g.estimate_fundamental(p1, p2, max_error_px=1.5, max_iterations=10000))
    t_cv, cv = timed(lambda: cv2.findFundamentalMat(p1, p2, cv2.FM_RANSAC, 1.5, 0.999, 10000))
    return ("fundamental", share, t_ours, int(ours["inliers"].sum()), err(ours["f_matrix"]), t_cv,
            int(cv[1].sum()), err(cv[0]))


def pnp_case(rng, share):
    r = rotation([0.3, 1.0, -0.2], 0.4)
    t = np.array([0.2, -0.1, 0.5])
    cam = np.column_stack([rng.uniform(-2, 2, N), rng.uniform(-2, 2, N), rng.uniform(-9, -4, N)])
    world = (cam - t) @ r
    uv = project(cam) + rng.normal(0, 0.5, (N, 2))
    k = int(share * N)
    uv[:k] = rng.uniform(0, 960, (k, 2))
    camera = g.CameraIntrinsics("PINHOLE", 1280, 960, {"focal_length_x": F, "focal_length_y": F,
                                                       "principal_point_x": 640.0, "principal_point_y": 480.0})

    # Both sides do the same work: P3P RANSAC under a 10000-trial cap, then a polish on its consensus
    # (our trimmed refinement; OpenCV's Levenberg–Marquardt refinement).
    def ours_call():
        est = g.estimate_absolute_pose(uv, world, camera=camera, max_error_px=2.0, max_iterations=10000)
        m = est["inliers"]
        return est, g.refine_absolute_pose(camera, uv[m], world[m], est["quaternion_wxyz"], est["translation"])

    # OpenCV's camera looks along +Z with y down: flip the canonical frame by diag(1, -1, -1).
    s = np.diag([1.0, -1.0, -1.0])

    def cv_call():
        ok, rvec, tvec, inl = cv2.solvePnPRansac(world, uv, K, None, iterationsCount=10000, reprojectionError=2.0,
                                                 confidence=0.999, flags=cv2.SOLVEPNP_P3P)
        i = inl.ravel()
        rvec, tvec = cv2.solvePnPRefineLM(world[i], uv[i], K, None, rvec, tvec)
        return ok, rvec, tvec, inl

    t_ours, (est, refined) = timed(ours_call)
    t_cv, cv = timed(cv_call)
    r_ours = g.RotQuaternion(*refined["quaternion_wxyz"]).to_rotation_matrix()
    r_cv = s @ cv2.Rodrigues(cv[1])[0]
    t_cv_canon = s @ cv[2].ravel()

    def rot_err(a):
        return np.degrees(np.arccos(np.clip((np.trace(a @ r.T) - 1) / 2, -1, 1)))

    return ("pose + refine", share, t_ours, int(est["inliers"].sum()),
            rot_err(r_ours) + np.linalg.norm(refined["translation"] - t), t_cv, len(cv[3]),
            rot_err(r_cv) + np.linalg.norm(t_cv_canon - t))


def homography_scenes(count=12, rounds=6):
    """Ours and USAC over `count` scenes of the homography row (30 % outliers, each its own seed), the
    scenes taken in turn so that neither side meets one scene many times running; the mean over the
    scenes of each scene's best call. One scene alone says little: USAC's trial count, and so its time,
    varies several-fold from scene to scene."""
    h = np.array([[1.1, 0.05, 12.0], [-0.03, 0.95, -7.0], [2e-4, -1e-4, 1.0]])
    scenes = []
    for seed in range(count):
        rng = np.random.default_rng(100 + seed)
        a = rng.uniform(0, 1000, (N, 2))
        hb = np.column_stack([a, np.ones(N)]) @ h.T
        b = hb[:, :2] / hb[:, 2:] + rng.normal(0, 0.5, (N, 2))
        k = int(0.3 * N)
        b[:k] = rng.uniform(0, 1000, (k, 2))
        scenes.append((a, b))
    best_ours, best_cv = [float("inf")] * count, [float("inf")] * count
    for _ in range(rounds):
        for i, (a, b) in enumerate(scenes):
            t0 = time.perf_counter()
            g.estimate_homography(a, b, max_error_px=2.0, max_iterations=10000)
            best_ours[i] = min(best_ours[i], time.perf_counter() - t0)
            t0 = time.perf_counter()
            cv2.findHomography(a, b, cv2.USAC_DEFAULT, 2.0, maxIters=10000, confidence=0.999)
            best_cv[i] = min(best_cv[i], time.perf_counter() - t0)
    return sum(best_ours) / count, sum(best_cv) / count


def main():
    rng = np.random.default_rng(0)
    threads = len(os.sched_getaffinity(0))  # our estimators run on one thread; OpenCV gets the mask
    cv2.setNumThreads(threads)
    rows = []
    for share in (0.3, 0.6):
        rows += [*homography_case(rng, share), fundamental_case(rng, share), pnp_case(rng, share)]
    print(f"{N} correspondences, 0.5 px noise; best of {REPEATS} calls after "
          f"{WARMUP_S * 1e3:.0f} ms of untimed ones; OpenCV on {threads} threads; error: "
          "homography and fundamental in px, pose in degrees + translation units")
    print(f"{'estimator':<16}{'outl':>5}{'ours ms':>10}{'inl':>6}{'err':>11}{'cv ms':>10}{'inl':>6}{'err':>11}"
          f"{'speed-up':>10}")
    for name, share, to, io, eo, tc, ic, ec in rows:
        print(f"{name:<16}{share:>5.0%}{to * 1e3:>10.2f}{io:>6}{eo:>11.2e}{tc * 1e3:>10.2f}{ic:>6}{ec:>11.2e}"
              f"{tc / to:>9.1f}x")
    ours, usac = homography_scenes()
    print(f"homography usac over 12 scenes in turn, mean of each scene's best of 6: ours {ours * 1e3:.3f} ms, "
          f"USAC {usac * 1e3:.3f} ms, ratio ours / USAC {ours / usac:.2f}")


if __name__ == "__main__":
    sys.exit(main())
