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

--rendered N instead renders N views of 1024 x 768 of the test scene (bench/docs_accuracy.py's rendering, PINHOLE,
focal 896 px), names them in capture order (view_000 ...) or as the renderer does (--naming), runs
docs/examples/reconstruct.py on them with the focal unknown, and prints the relative rotation error over every
pair of the views it posed and the script's time; --keep DIR keeps the photographs for another run. --extra
runs a copy of the script with one more adjustment over every posed view after its first, the figure the chain
should reach.
"""

import argparse
import os
import pathlib
import shutil
import sys
import tempfile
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


EXTRA = """    camera = adjusted["cameras"][0]
    adjusted = geometry.bundle_adjust(
        adjusted["cameras"], np.zeros(len(posed), np.uint32), adjusted["quaternions_wxyz"],
        adjusted["translations"], adjusted["points"], obs_xy, obs_image, obs_point,
        point_at_infinity=adjusted["point_at_infinity"], opt_f=not args.focal)
"""


def rendered(n, naming, keep, extra=False):
    import docs_accuracy    # renders with the photographs when scripts/test_photographs has fetched them
    work = keep or tempfile.mkdtemp(prefix="orvane-growth-finish-")
    raw = os.path.join(work, f"raw{n}")
    if not os.path.isfile(os.path.join(raw, "done")):
        os.makedirs(raw, exist_ok=True)
        docs_accuracy.render(raw, n, 0.0, (1024, 768))
        open(os.path.join(raw, "done"), "w").close()
    scene, _, _ = docs_accuracy.render(raw, n, 0.0, (1024, 768), again=False)
    folder = os.path.join(work, f"{naming}{n}")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for k in range(n):
        name = f"view_{k:02d}.png" if naming == "renderer" else f"view_{k:03d}.png"
        os.link(os.path.join(raw, f"view_{k:02d}.png"), os.path.join(folder, name))
    out = os.path.join(work, f"out_{naming}{n}")
    shutil.rmtree(out, ignore_errors=True)
    script = ROOT / "docs" / "examples" / "reconstruct.py"
    if extra:
        text = script.read_text()
        anchor = '    camera = adjusted["cameras"][0]\n'
        assert anchor in text
        script = pathlib.Path(work) / "reconstruct_extra.py"
        script.write_text(text.replace(anchor, EXTRA, 1))
    names, quaternions, _, seconds, _ = docs_accuracy.run_script(script, folder, out)
    index = np.array([int(name[5:].split(".")[0]) for name in names])
    truth = np.array([geometry.RotQuaternion.from_rotation_matrix(r).to_wxyz_array() for r in scene.rotations[index]])
    med, p90 = figures(np.asarray(quaternions), truth)
    print(f"rendered {n} views, {naming:8s} names{' (one more adjustment)' if extra else ''}: {len(names)} posed; chain {med:.4f} / {p90:.4f} deg in "
          f"{seconds:.1f} s", flush=True)
    if not keep:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--views", default="120,125,160", help="comma-separated view counts")
    parser.add_argument("--naming", default="renderer,capture", help="renderer, capture or both (comma-separated)")
    parser.add_argument("--rendered", type=int, help="render this many views and run the example script")
    parser.add_argument("--keep", help="a folder that keeps the rendered views between runs")
    parser.add_argument("--extra", action="store_true", help="one more adjustment after the script's first")
    args = parser.parse_args()
    if args.rendered:
        for naming in args.naming.split(","):
            rendered(args.rendered, naming, args.keep, args.extra)
        return
    for n in (int(v) for v in args.views.split(",")):
        for naming in args.naming.split(","):
            run(n, naming)


if __name__ == "__main__":
    main()
