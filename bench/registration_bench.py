"""Registration against fixed structure: our batch resection beside OpenCV's solvePnPRansac on the same
synthetic scene (100 cameras around 20k points, 0.5 px noise, 10 % outlying observations). Times both per
image on one core and on all cores, checks that our rows are bit-identical on both, and prints the pose
errors against ground truth. Run after a build:

    PYTHONPATH=build/python /usr/bin/python3 bench/registration_bench.py [--repeats N]

The one-core figures come from a child process pinned to one processor before the pool starts. OpenCV
(python3-opencv) is installed by bench/install_opencv_anchor when cv2 is missing.
"""

import argparse
import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
F = 1000.0
W, H = 1280, 960
CX, CY = 640.0, 480.0
K = np.array([[F, 0, CX], [0, F, CY], [0, 0, 1.0]])
FLIP = np.diag([1.0, -1.0, -1.0])  # our camera looks along -Z with y up; OpenCV's along +Z with y down


def import_cv2():
    try:
        import cv2
    except ImportError:  # the anchor is the bench's own business
        subprocess.run([os.path.join(HERE, "install_opencv_anchor"), "python3-opencv"], check=True)
        import cv2
    return cv2


def look_at(centre, target, up=(0.0, 0.0, 1.0)):
    f = target - centre
    f /= np.linalg.norm(f)
    z = -f
    x = np.cross(f, up)
    x /= np.linalg.norm(x)
    y = np.cross(z, x)
    r = np.stack([x, y, z])
    return r, -r @ centre


def make_scene(n_cameras, n_points, noise_px, outlier_share, seed=0):
    """Points on a thick shell, cameras on a ring looking inwards; a point is observed by the cameras that
    face its outward normal and image it. Observations are ordered by point (cluster)."""
    rng = np.random.default_rng(seed)
    normals = rng.normal(size=(n_points, 3))
    normals[:, 2] *= 0.5
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    points = normals * rng.uniform(3.5, 4.5, (n_points, 1))
    rs, ts = [], []
    for k in range(n_cameras):
        a = 2 * np.pi * k / n_cameras
        centre = np.array([12 * np.cos(a), 12 * np.sin(a), rng.uniform(-3, 3)])
        r, t = look_at(centre, rng.normal(0, 0.5, 3))
        rs.append(r)
        ts.append(t)
    rs, ts = np.array(rs), np.array(ts)
    clusters, images, pixels = [], [], []
    for k in range(n_cameras):
        centre = -rs[k].T @ ts[k]
        to_cam = centre - points
        facing = np.sum(normals * to_cam, axis=1) / np.linalg.norm(to_cam, axis=1) > 0.7
        cam = points @ rs[k].T + ts[k]
        depth = -cam[:, 2]
        with np.errstate(divide="ignore", invalid="ignore"):
            uv = np.column_stack([CX + F * cam[:, 0] / depth, CY - F * cam[:, 1] / depth])
        seen = facing & (depth > 0.1) & (uv[:, 0] >= 0) & (uv[:, 0] < W) & (uv[:, 1] >= 0) & (uv[:, 1] < H)
        idx = np.flatnonzero(seen)
        clusters.append(idx)
        images.append(np.full(len(idx), k))
        pixels.append(uv[idx])
    clusters, images, pixels = np.concatenate(clusters), np.concatenate(images), np.concatenate(pixels)
    order = np.argsort(clusters, kind="stable")
    clusters, images, pixels = clusters[order], images[order], pixels[order]
    pixels = pixels + rng.normal(0, noise_px, pixels.shape)
    bad = rng.random(len(pixels)) < outlier_share
    pixels[bad] = rng.uniform([0, 0], [W, H], (int(bad.sum()), 2))
    return {"clusters": clusters.astype(np.uint32), "images": images.astype(np.uint32), "pixels": pixels,
            "points": points, "rotations": rs, "translations": ts}


def quaternion_matrix(q):
    w, x, y, z = q / np.linalg.norm(q)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


def pose_errors(scene, rs, ts, ok):
    """Rotation error in degrees and camera-centre distance of each image; inf where no pose."""
    rot, centre = np.full(len(rs), np.inf), np.full(len(rs), np.inf)
    for k in np.flatnonzero(ok):
        r_true, t_true = scene["rotations"][k], scene["translations"][k]
        cos = (np.trace(rs[k] @ r_true.T) - 1) / 2
        rot[k] = np.degrees(np.arccos(np.clip(cos, -1, 1)))
        centre[k] = np.linalg.norm(-rs[k].T @ ts[k] + r_true.T @ t_true)
    return rot, centre


def per_image(scene):
    """The correspondences of each image in the layout OpenCV takes."""
    out = []
    for k in range(len(scene["rotations"])):
        m = scene["images"] == k
        out.append((np.ascontiguousarray(scene["points"][scene["clusters"][m]]),
                    np.ascontiguousarray(scene["pixels"][m])))
    return out


def best_time(fn, repeats):
    best, out = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def time_ours(scene, repeats):
    from orvane import _orvane
    g = _orvane.geometry
    camera = g.CameraIntrinsics("PINHOLE", W, H, {"focal_length_x": F, "focal_length_y": F,
                                                  "principal_point_x": CX, "principal_point_y": CY})
    image_list = np.arange(len(scene["rotations"]), dtype=np.uint32)

    def call():
        return g.resect_images_batch(scene["clusters"], scene["images"], scene["pixels"], camera, scene["points"],
                                     image_list, seed=7)

    t, r = best_time(call, repeats)
    return t, r


def time_opencv(cv2, images, repeats, threads, refine):
    cv2.setNumThreads(1)

    def one(item):
        world, uv = item
        ok, rvec, tvec, inl = cv2.solvePnPRansac(world, uv, K, None, iterationsCount=50000, reprojectionError=4.0,
                                                 confidence=0.999, flags=cv2.SOLVEPNP_P3P)
        if not ok or inl is None or len(inl) < 8:
            return None
        if refine:  # polished on its consensus, as our resection does
            i = inl.ravel()
            rvec, tvec = cv2.solvePnPRefineLM(world[i], uv[i], K, None, rvec, tvec)
        return FLIP @ cv2.Rodrigues(rvec)[0], FLIP @ tvec.ravel()

    def run():
        if threads == 1:
            return [one(item) for item in images]
        with concurrent.futures.ThreadPoolExecutor(threads) as pool:  # cv2 releases the GIL
            return list(pool.map(one, images))

    return best_time(run, repeats)


def grow_reconstruction_case(scene, repeats):
    """grow_reconstruction on this scene from the true poses of cameras 0 and 1: (seconds of one run,
    registered image count). One run only: growth takes far longer than the resections."""
    from orvane import _orvane
    g = _orvane.geometry
    camera = g.CameraIntrinsics("PINHOLE", W, H, {"focal_length_x": F, "focal_length_y": F,
                                                  "principal_point_x": CX, "principal_point_y": CY})
    q = np.array([g.RotQuaternion.from_rotation_matrix(r).to_wxyz_array() for r in scene["rotations"][:2]])
    t = np.ascontiguousarray(scene["translations"][:2], dtype=np.float64)
    t0 = time.perf_counter()
    grown = g.grow_reconstruction(scene["clusters"], scene["images"], scene["pixels"], camera, q, t,
                                  np.array([0, 1], dtype=np.uint32))
    return time.perf_counter() - t0, int(grown["posed"].sum())


def measure(scene, repeats, threads):
    cv2 = import_cv2()
    images = per_image(scene)
    t_ours, ours = time_ours(scene, repeats)
    t_cv, cv = time_opencv(cv2, images, repeats, threads, refine=False)
    t_cvr, cvr = time_opencv(cv2, images, repeats, threads, refine=True)
    growth = grow_reconstruction_case(scene, repeats)
    return {"ours": (t_ours, ours), "cv": (t_cv, cv), "cv_lm": (t_cvr, cvr), "growth": growth}


def child(args):
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})  # before the pool starts
    scene = make_scene(args.cameras, args.points, args.noise, args.outliers)
    m = measure(scene, args.repeats, 1)
    ours = m["ours"][1]
    np.savez(args.child, q=ours["quaternions_wxyz"], t=ours["translations"], f=ours["inlier_fractions"],
             a=ours["accepted"])
    with open(args.child + ".json", "w") as out:
        json.dump({k: m[k][0] for k in ("ours", "cv", "cv_lm")} | {"growth": m["growth"]}, out)


def summary(scene, rs, ts, ok):
    rot, centre = pose_errors(scene, rs, ts, ok)
    good = np.isfinite(rot)
    if not good.any():
        return f"{0:>5}{'-':>10}{'-':>10}{'-':>10}{'-':>10}"
    return (f"{int(good.sum()):>5}{np.median(rot[good]):>10.4f}{rot[good].max():>10.4f}"
            f"{np.median(centre[good]):>10.5f}{centre[good].max():>10.5f}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cameras", type=int, default=100)
    p.add_argument("--points", type=int, default=20000)
    p.add_argument("--noise", type=float, default=0.5)
    p.add_argument("--outliers", type=float, default=0.1)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--child", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        return child(args)

    scene = make_scene(args.cameras, args.points, args.noise, args.outliers)
    n = len(scene["rotations"])
    cores = len(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "one_core.npz")
        subprocess.run([sys.executable, __file__, "--child", path, "--cameras", str(args.cameras), "--points",
                        str(args.points), "--noise", str(args.noise), "--outliers", str(args.outliers),
                        "--repeats", str(args.repeats)], check=True)
        one = np.load(path)
        with open(path + ".json") as f:
            one_t = json.load(f)
    m = measure(scene, args.repeats, cores)

    ours = m["ours"][1]
    identical = all(np.array_equal(one[k], ours[v]) for k, v in
                    (("q", "quaternions_wxyz"), ("t", "translations"), ("f", "inlier_fractions"), ("a", "accepted")))
    obs = np.bincount(scene["images"], minlength=n)
    print(f"{n} cameras, {args.points} points, {len(scene['images'])} observations "
          f"({obs.min()}-{obs.max()} per image), {args.noise} px noise, {args.outliers:.0%} outliers; "
          f"best of {args.repeats}; {cores} cores")
    print(f"ours: rows on 1 and {cores} cores bit-identical: {identical}")
    print(f"{'method':<30}{'1 core ms/img':>14}{'all ms/img':>12}{'scaling':>9}{'posed':>6}"
          f"{'rot med°':>10}{'rot max°':>10}{'ctr med':>10}{'ctr max':>10}")
    rs = np.array([quaternion_matrix(q) for q in ours["quaternions_wxyz"]])
    rows = [("orvane resect_images_batch", "ours", rs, ours["translations"], np.asarray(ours["accepted"]))]
    for name, key in (("cv2.solvePnPRansac P3P", "cv"), ("cv2 P3P + solvePnPRefineLM", "cv_lm")):
        res = m[key][1]
        ok = np.array([r is not None for r in res])
        rows.append((name, key, np.array([r[0] if r else np.eye(3) for r in res]),
                     np.array([r[1] if r else np.zeros(3) for r in res]), ok))
    for name, key, r, t, ok in rows:
        t1, ta = one_t[key] / n, m[key][0] / n
        print(f"{name:<30}{t1 * 1e3:>14.3f}{ta * 1e3:>12.3f}{t1 / ta:>8.1f}x{summary(scene, r, t, ok)}")
    print(f"time ratio ours / OpenCV per image on one core: {one_t['ours'] / one_t['cv']:.2f} against "
          f"solvePnPRansac, {one_t['ours'] / one_t['cv_lm']:.2f} against solvePnPRansac + LM (below 1: ours faster)")
    print(f"time ratio ours / OpenCV per image on {cores} cores: {m['ours'][0] / m['cv'][0]:.2f} against "
          f"solvePnPRansac, {m['ours'][0] / m['cv_lm'][0]:.2f} against solvePnPRansac + LM")
    if m["growth"] is not None:
        print(f"grow_reconstruction: {m['growth'][0]:.3f} s, {m['growth'][1]} images registered")
    return 0 if identical else 1


if __name__ == "__main__":
    sys.exit(main())
