#!/usr/bin/python3
"""Surfel normals of 10^5 noisy points on a plane: orvane.analysis.build_observation_adjacency followed by
estimate_adjacency_surfel_normals, beside Open3D 0.16's PointCloud.estimate_normals (Debian's
python3-open3d, installed here on first use; nothing else needs it). Both run on every CPU of this
process's affinity mask: ours on the pool, which follows the mask, Open3D with OMP_NUM_THREADS set to the
mask's CPU count (unless it is set already).

    PYTHONPATH=build/python /usr/bin/python3 bench/surfel_normals_bench.py [--runs N] [--side S] [--noise F]

The scene is a jittered S x S grid (S = 317 by default) on a tilted plane 10 m in front of four pinhole
cameras, each point displaced along the plane's normal by Gaussian noise of F grid spacings (0.05). The
keypoints are the points' projections; every point's radius is 4 px, so grid neighbours sit 1.5 pair radii
apart and diagonal ones 2.1 (b_max = 2.5). Open3D fits each point from its k nearest neighbours in space,
k = 9 (the point and the 8 that the adjacency graph links) and k = 30. The angular error of a normal is
its angle to the plane's normal, sign ignored; the script reports the median and mean over the points
each method gives a normal, and the share of points that get one. Times are medians over the runs, with the
fastest run beside them; the ratio compares medians. Ours and the two Open3D settings take turns run by
run. Pinned to one core (taskset -c N), both run on one thread. The digest covers every column ours
returns, to show that the answers do not change with the thread count.
"""

import argparse
import hashlib
import math
import os
import subprocess
import sys
import time

import numpy as np

import cpu_mask


def ensure_open3d():
    try:
        import open3d  # noqa: F401
        return
    except ImportError:
        pass
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for _ in range(30):  # another user of apt may hold its lock
        if subprocess.run(["apt-get", "install", "-y", "-q", "python3-open3d"], env=env).returncode == 0:
            return
        time.sleep(10)
    sys.exit("could not install python3-open3d")


def make_scene(side, noise, seed=1):
    rng = np.random.default_rng(seed)
    spacing = 10.0 / side
    gx, gy = np.meshgrid(np.arange(side), np.arange(side))
    u = (gx.ravel() - side / 2 + rng.uniform(-0.1, 0.1, gx.size)) * spacing
    v = (gy.ravel() - side / 2 + rng.uniform(-0.1, 0.1, gy.size)) * spacing
    normal = np.array([0.2, 0.1, 1.0])
    normal /= np.linalg.norm(normal)
    e1 = np.cross([0.0, 1.0, 0.0], normal)
    e1 /= np.linalg.norm(e1)
    e2 = np.cross(normal, e1)
    origin = np.array([0.0, 0.0, 10.0])
    points = origin + u[:, None] * e1 + v[:, None] * e2 + (noise * spacing * rng.normal(size=u.size))[:, None] * normal

    # Four cameras 10 m from the plane's centre, looking along +Z (identity rotation), 1 m apart.
    centres = np.array([[-0.5, -0.5, 0.0], [0.5, -0.5, 0.0], [-0.5, 0.5, 0.0], [0.5, 0.5, 0.0]])
    f, c = 1900.0, 1000.0
    n, images = len(points), len(centres)
    keypoints = np.empty((n * images, 2))
    for i, centre in enumerate(centres):
        rel = points - centre
        keypoints[i * n:(i + 1) * n] = np.column_stack([f * rel[:, 0] / rel[:, 2] + c, f * rel[:, 1] / rel[:, 2] + c])
    track_points = np.tile(np.arange(n, dtype=np.uint32), images)
    track_images = np.repeat(np.arange(images, dtype=np.uint32), n)
    quaternions = np.tile([1.0, 0.0, 0.0, 0.0], (images, 1))
    translations = -centres
    radii = np.full(n, 4.0, np.float32)
    towards = centres[None, :, :] - points[:, None, :]
    towards /= np.linalg.norm(towards, axis=2, keepdims=True)
    view_dirs = towards.mean(axis=1)
    view_dirs /= np.linalg.norm(view_dirs, axis=1, keepdims=True)
    return dict(points=points, normal=normal, keypoints=keypoints, track_points=track_points,
                track_images=track_images, radii=radii, quaternions=quaternions, translations=translations,
                view_dirs=view_dirs)


def angular_errors(normals, truth):
    fitted = np.isfinite(normals).all(axis=1)
    cosines = np.clip(np.abs(normals[fitted] @ truth), 0.0, 1.0)
    return np.degrees(np.arccos(cosines)), fitted.mean()


def run_orvane(an, s):
    n = len(s["points"])
    t0 = time.perf_counter()
    graph = an.build_observation_adjacency(s["keypoints"], s["track_points"], s["track_images"], s["radii"],
                                           np.zeros(n, bool), s["points"], s["quaternions"], s["translations"],
                                           b_max=2.5)
    t1 = time.perf_counter()
    out = an.estimate_adjacency_surfel_normals(s["points"], graph["offsets"], graph["neighbours"], s["view_dirs"],
                                               np.ones(n, bool))
    t2 = time.perf_counter()
    return out, graph, t1 - t0, t2 - t1


def run_open3d(o3d, s, k):
    pcd = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(s["points"]))
    t0 = time.perf_counter()
    pcd.estimate_normals(o3d.geometry.KDTreeSearchParamKNN(knn=k))
    t1 = time.perf_counter()
    return np.asarray(pcd.normals), t1 - t0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--side", type=int, default=317)
    parser.add_argument("--noise", type=float, default=0.05)
    args = parser.parse_args()
    threads = cpu_mask.count()
    # Set before OpenMP starts, so the anchor takes the mask's count, as the pool does.
    os.environ.setdefault("OMP_NUM_THREADS", str(threads))
    ensure_open3d()
    import open3d as o3d
    from orvane import _orvane
    an = _orvane.analysis

    s = make_scene(args.side, args.noise)
    n = len(s["points"])
    print(f"{n} points, {len(s['keypoints'])} observations, noise {args.noise} spacings, {args.runs} runs, "
          f"{threads} CPUs in the affinity mask (taskset -c {cpu_mask.taskset_list()}), "
          f"Open3D OMP_NUM_THREADS={os.environ['OMP_NUM_THREADS']}")

    # Ours and the anchor's two settings take turns, run by run, so that a change in the machine's load
    # falls on all of them alike.
    adj, fit, total = [], [], []
    anchor, anchor_normals = {9: [], 30: []}, {}
    for _ in range(args.runs):
        out, graph, ta, tn = run_orvane(an, s)
        adj.append(ta)
        fit.append(tn)
        total.append(ta + tn)
        for k, times in anchor.items():
            anchor_normals[k], t = run_open3d(o3d, s, k)
            times.append(t)
    err, share = angular_errors(out["normals"], s["normal"])
    degree = graph["neighbours"].size / n
    ours = float(np.median(total))
    print(f"orvane adjacency + normals  {ours * 1e3:8.1f} ms  (adjacency {np.median(adj) * 1e3:.1f}, "
          f"normals {np.median(fit) * 1e3:.1f}; fastest {min(total) * 1e3:.1f}, {min(adj) * 1e3:.1f}, "
          f"{min(fit) * 1e3:.1f})  mean degree {degree:.2f}  normals for {share:.1%}  "
          f"error median {np.median(err):.3f} deg, mean {err.mean():.3f} deg  "
          f"determined {out['determined'].mean():.1%}")
    digest = hashlib.sha256()
    for columns in (graph, out):
        for key in sorted(columns):
            digest.update(key.encode())
            digest.update(np.ascontiguousarray(columns[key]).tobytes())
    print(f"orvane digest {digest.hexdigest()}")


    for k, times in anchor.items():
        e, sh = angular_errors(anchor_normals[k], s["normal"])
        theirs = float(np.median(times))
        print(f"Open3D estimate_normals k={k:<3d} {theirs * 1e3:8.1f} ms  (fastest {min(times) * 1e3:.1f})  "
              f"normals for {sh:.1%}  "
              f"error median {np.median(e):.3f} deg, mean {e.mean():.3f} deg  "
              f"time ratio Open3D/orvane {theirs / ours:.2f}")


if __name__ == "__main__":
    main()
