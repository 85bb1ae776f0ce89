#!/usr/bin/python3
"""A digest of the observation adjacency graph and the surfel normals fitted on it, every column of both,
to show that a speed change keeps every bit: two scenes (the normals bench's tilted plane, and a crease of
two planes seen by six cameras with partial tracks), each with two radius sets (one radius, and radii of
several power-of-two classes), unusable observations (non-finite keypoints, points at infinity, radii of
0, NaN and below 0, repeated observations in one image), four adjacency
parameter sets and four normal parameter sets (with extras, a partial selection and zero view
directions). Run it before and after a change, and under several CPU masks (the pool sizes itself from
the mask):

    PYTHONPATH=build/python taskset -c 13 /usr/bin/python3 bench/adjacency_normals_digest.py
    PYTHONPATH=build/python taskset -c 9-14 /usr/bin/python3 bench/adjacency_normals_digest.py

Prints one line per scene and radius set and the digest over all of them; --verbose prints one line per
case.
"""

import argparse
import hashlib
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import surfel_normals_bench as snb  # noqa: E402  the plane scene

from orvane import _orvane  # noqa: E402

an = _orvane.analysis

ADJACENCY = [
    dict(b_max=2.5),
    dict(b_max=3.0, a_lo=0.0, min_shared_images=1, majority=0.3),
    dict(b_max=2.0, range_tol=float("inf"), majority=1.0),
    dict(b_max=4.0, a_lo=0.5, min_shared_images=3, range_tol=0.01),
]
NORMALS = [
    dict(),
    dict(irls_iters=0),
    dict(irls_iters=5, n_sectors=0, det_sectors=0),
    dict(irls_iters=2, n_sectors=12, tukey_c=2.0, sigma_floor_deg=0.5, det_n_eff=3.0, det_aniso=0.3),
]


def crease_scene(rng, n=6000):
    """Points on two planes meeting at a crease, seen by six cameras, each point by a random subset."""
    u = rng.uniform(-2.0, 2.0, n)
    v = rng.uniform(-2.0, 2.0, n)
    bent = u > 0.0
    z = 8.0 + np.where(bent, 0.8 * u, 0.0) + rng.normal(scale=0.004, size=n)
    points = np.column_stack([u, v, z])
    points[rng.choice(n, 5, replace=False)] = np.nan  # a few broken positions
    centres = np.array([[x, y, 0.0] for x in (-0.6, 0.0, 0.6) for y in (-0.3, 0.3)])
    f, c = 900.0, 800.0
    kp, tp, ti = [], [], []
    for i, centre in enumerate(centres):
        seen = rng.uniform(size=n) < 0.8
        rel = points[seen] - centre
        kp.append(np.column_stack([f * rel[:, 0] / rel[:, 2] + c, f * rel[:, 1] / rel[:, 2] + c]))
        tp.append(np.flatnonzero(seen).astype(np.uint32))
        ti.append(np.full(seen.sum(), i, np.uint32))
    keypoints = np.concatenate(kp)
    track_points = np.concatenate(tp)
    track_images = np.concatenate(ti)
    return dict(points=points, keypoints=keypoints, track_points=track_points, track_images=track_images,
                centres=centres, radius=4.0)


def plane_scene(side=120):
    s = snb.make_scene(side, 0.05)
    n = len(s["points"])
    # The bench's 4 px at its 317 points a side: the same spacing in pair radii.
    return dict(points=s["points"], keypoints=s["keypoints"], track_points=s["track_points"],
                track_images=s["track_images"], centres=-s["translations"], radius=4.0 * 317 / side)


def spoil(rng, s, radii):
    """Unusable observations of every kind, and repeated observations of a point in one image."""
    kp = s["keypoints"].copy()
    tp = s["track_points"].copy()
    ti = s["track_images"].copy()
    m, n = len(kp), len(s["points"])
    picks = rng.choice(m, 20, replace=False)
    kp[picks[:10], 0] = np.nan
    kp[picks[10:20], 1] = np.inf
    again = rng.choice(m, 200, replace=False)  # a second keypoint of the same point in the same image
    kp = np.concatenate([kp, kp[again] + rng.normal(scale=0.7, size=(len(again), 2))])
    tp = np.concatenate([tp, tp[again]])
    ti = np.concatenate([ti, ti[again]])
    radii = radii.copy()
    radii[rng.choice(n, 12, replace=False)] = np.array([0.0, -1.0, np.nan] * 4, np.float32)
    at_inf = np.zeros(n, bool)
    at_inf[rng.choice(n, 15, replace=False)] = True
    return kp, tp, ti, radii, at_inf


def view_dirs_of(points, centres):
    towards = centres[None, :, :] - points[:, None, :]
    with np.errstate(invalid="ignore"):
        towards /= np.linalg.norm(towards, axis=2, keepdims=True)
        v = towards.mean(axis=1)
        return v / np.linalg.norm(v, axis=1, keepdims=True)


def feed(h, columns):
    for key in sorted(columns):
        h.update(key.encode())
        h.update(np.ascontiguousarray(columns[key]).tobytes())


def cases(name, s, rng, verbose, total):
    n = len(s["points"])
    quats = np.tile([1.0, 0.0, 0.0, 0.0], (len(s["centres"]), 1))
    translations = -s["centres"]
    base = s["radius"]
    radius_sets = {"one radius": np.full(n, base, np.float32),
                   "radius classes": (base * rng.choice(np.array([0.4, 0.75, 1.0, 1.9, 3.0]), n)).astype(np.float32)}
    view = view_dirs_of(np.nan_to_num(s["points"]), s["centres"])
    view[rng.choice(n, 10, replace=False)] = 0.0  # no reference: the z axis serves
    selected = rng.uniform(size=n) < 0.9
    extras = {int(p): rng.normal(size=(int(k), 3)) + np.nan_to_num(s["points"][p])
              for p, k in zip(rng.choice(n, 30, replace=False), rng.integers(1, 4, 30))}
    for rname, radii in radius_sets.items():
        kp, tp, ti, r, at_inf = spoil(rng, s, radii)
        group = hashlib.sha256()
        for a, ap in enumerate(ADJACENCY):
            graph = an.build_observation_adjacency(kp, tp, ti, r, at_inf, s["points"], quats, translations, **ap)
            one = hashlib.sha256()
            feed(one, graph)
            for b, npar in enumerate(NORMALS):
                out = an.estimate_adjacency_surfel_normals(s["points"], graph["offsets"], graph["neighbours"],
                                                           view, selected, extras=extras if b % 2 else None,
                                                           **npar)
                feed(one, out)
            if verbose:
                print(f"  {name}, {rname}, adjacency {a}: {graph['neighbours'].size} edges  "
                      f"{one.hexdigest()[:16]}")
            group.update(one.digest())
        print(f"{name + ', ' + rname:<28} {group.hexdigest()[:16]}")
        total.update(group.digest())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    total = hashlib.sha256()
    rng = np.random.default_rng(7)
    cases("plane", plane_scene(), rng, args.verbose, total)
    cases("crease", crease_scene(rng), rng, args.verbose, total)
    print(f"all                          {total.hexdigest()[:16]} (CPUs in mask: {len(os.sched_getaffinity(0))})")


if __name__ == "__main__":
    main()
