"""Growth past 120 posed views and the example script's adjustments after it, on a sparse capture: cameras on
a 150-degree arc round a column of points that each face the cameras within 30 degrees, so that a camera shares
points with its neighbours only (tests/python/test_geometry_grow_finish.py's scene; 0.5 px noise, 3 % outliers,
the focal starting 3.75 % short). The views are numbered twice: as a renderer names them (view_00 ... view_99,
view_100 ..., read in name order, so that view_100 comes after view_10) and in capture order (view_000 ...).
For each size and numbering it prints growth's own and the chain's relative rotation error over every pair of
views (median and 90th percentile, degrees) and their times. The chain is docs/examples/reconstruct.py's after
growth: one adjustment over every observation of the posed views with the focal released, the 4 px filter and
the last round at the measured noise. Run after a build:

    PYTHONPATH=build/python taskset -c 8-11 /usr/bin/python3 bench/growth_finish_bench.py [--views 120,125,160]
"""

import argparse
import pathlib
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
sys.path.insert(0, str(ROOT / "docs" / "examples"))

import reconstruct  # noqa: E402
import test_geometry_grow_finish as t  # noqa: E402
from orvane import _orvane as orvane  # noqa: E402

geometry = orvane.geometry


def renumbered(scene, ids):
    """The scene with view k carrying id ids[k], its observations regrouped by cluster as before."""
    out = dict(scene, images=ids[scene["images"]].astype(np.uint32))
    inverse = np.argsort(ids)
    for key in ("centres", "q", "t"):
        out[key] = scene[key][inverse]
    return out


def figures(quaternions, truth):
    e = t.relative_rotation_errors(quaternions, truth, np.arange(len(truth)))
    return np.median(e), np.percentile(e, 90)


def run(n, naming):
    base = t.make_sparse_scene(n)
    names = [f"view_{k:02d}" if naming == "renderer" else f"view_{k:03d}" for k in range(n)]
    ids = np.empty(n, np.int64)
    ids[np.argsort(names, kind="stable")] = np.arange(n)
    scene = renumbered(base, ids)
    kept = t.thinned(scene, n)
    seeds = ids[t.seeds_of(n)].astype(np.uint32)
    t0 = time.perf_counter()
    grown = geometry.grow_reconstruction(scene["clusters"], scene["images"], scene["pixels"], t.camera(),
                                         scene["q"][seeds], scene["t"][seeds], seeds,
                                         ba_cluster_cap=max(4000, 100 * n))
    growth_s = time.perf_counter() - t0
    posed = np.flatnonzero(grown["posed"])
    g_med, g_p90 = figures(grown["quaternions_wxyz"][posed], scene["q"][posed])
    t0 = time.perf_counter()
    row_of = np.full(n, -1)
    row_of[posed] = np.arange(len(posed))
    on = row_of[scene["images"]] >= 0
    obs_image = row_of[scene["images"][on]].astype(np.uint32)
    obs_point, obs_xy = scene["clusters"][on], scene["pixels"][on]
    n_points = int(scene["clusters"].max()) + 1
    cameras = [t.camera(grown["focal"])]
    adjusted = geometry.bundle_adjust(cameras, np.zeros(len(posed), np.uint32), grown["quaternions_wxyz"][posed],
                                      grown["translations"][posed], grown["points"], obs_xy, obs_image, obs_point,
                                      point_at_infinity=grown["point_at_infinity"], opt_f=True)
    keep = reconstruct.filter_observations(adjusted["residual_norms"], obs_point, obs_image, n_points, 4.0)
    final, _, _ = reconstruct.final_round(adjusted, keep, obs_xy, obs_image, obs_point, True)
    chain_s = time.perf_counter() - t0
    c_med, c_p90 = figures(final["quaternions_wxyz"], scene["q"][posed])
    print(f"{n} views, {naming:8s} names: {len(posed)} posed, {len(kept)} in thin_to(120), growth focal "
          f"{grown['focal']:.2f} px; growth {g_med:.4f} / {g_p90:.4f} deg in {growth_s:.1f} s; chain "
          f"{c_med:.4f} / {c_p90:.4f} deg (focal {final['cameras'][0].focal_lengths[0]:.2f} px) in "
          f"{chain_s:.1f} s", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--views", default="120,125,160", help="comma-separated view counts")
    parser.add_argument("--naming", default="renderer,capture", help="renderer, capture or both (comma-separated)")
    args = parser.parse_args()
    for n in (int(v) for v in args.views.split(",")):
        for naming in args.naming.split(","):
            run(n, naming)


if __name__ == "__main__":
    main()
