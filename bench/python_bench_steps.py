#!/usr/bin/python3
"""The bench's evaluate and fit through orvane.bench, beside the core's own timing of the same work.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_bench_steps.py [--side N] [--repeats N] [--rounds N]
                                                                         [--cpu N] [--core PATH]

build/bench/bench_fit_bench (configure with -DORVANE_BUILD_BENCH=ON) writes its scene, a textured plane seen by
six 480 x 360 views with a grid of side x side tracks seeded 0.8 px off, and times the core's evaluate and fit
over the tracks put on the bench from it, on one thread. Here the same tracks are put on the bench from the
written .zuvo and timed through Python on the same single core (taskset), the photographs passed as a list of
arrays (turned into pyramids on every call) and as a prebuilt ImagePyramidSet. The fit's keypoint error
against the true projections is printed beside the core's, to show both did the same work. Times are per
view, best of the repeats and rounds; the ratios are ours through Python over the core's.
"""

import argparse
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]


def core_times(binary, cpu, scene_dir, side, repeats):
    out = subprocess.run(["taskset", "-c", str(cpu), str(binary), "--write-scene", str(scene_dir), str(side),
                          str(repeats)], check=True, capture_output=True, text=True).stdout
    times = {}
    for step in ("evaluate", "fit"):
        m = re.search(rf"^ours\s+{step}\s+([0-9.]+) ms/view", out, re.M)
        if not m:
            sys.exit(f"no {step} time in the core bench's output:\n{out}")
        times[step] = float(m.group(1))
    return times, out


def python_times(scene_dir, repeats):
    """Runs in the child, on one core."""
    import numpy as np
    from orvane import _orvane

    bn, pt, rec = _orvane.bench, _orvane.patches, _orvane.reconstruction
    r = rec.ZuvoReconstruction.load(str(scene_dir / "scene.zuvo"))
    edited = rec.EditedReconstruction(r)
    photographs = [np.load(scene_dir / f"view{i}.npy") for i in range(r.image_count)]
    tracks = [bn.create_track(bn.Bench(), edited, p)[1] for p in range(r.point_count)]
    views = sum(t.observation_count for t in tracks)
    pyramids = pt.ImagePyramidSet(r, photographs)

    def best(call):
        times = []
        for _ in range(repeats):
            start = time.perf_counter()
            for t in tracks:
                call(t)
            times.append(time.perf_counter() - start)
        return 1e3 * min(times) / views

    refused = 0

    def fit(images):
        def one(t):
            nonlocal refused
            try:
                bn.fit(t, edited, images, sigma_px=0.5)
            except ValueError:
                refused += 1
        return one

    out = {
        "evaluate_list": best(lambda t: bn.evaluate(t, edited, list(photographs))),
        "evaluate_set": best(lambda t: bn.evaluate(t, edited, pyramids)),
        "fit_list": best(fit(list(photographs))),
        "fit_set": best(fit(pyramids)),
    }
    out["refused"] = refused // (2 * repeats)
    out["tracks"], out["views"] = len(tracks), views
    # The seeds' true keypoints are the projections of the points the tracks were put on from.
    errors = []
    for p, t in enumerate(tracks):
        fitted = bn.fit(t, edited, pyramids, sigma_px=0.5)[0]
        x = r.positions_xyzw[p, :3]
        for i in range(fitted.observation_count):
            o = fitted.observation(i)
            k = o["image"]
            cam = r.cameras[r.camera_indexes[k]]
            truth = cam.ray_to_pixel(list(rotation(r.quaternions_wxyz[k]) @ x + r.translations[k]))
            errors.append(float(np.hypot(*(o["track"]["keypoint"] - np.array(truth)))))
    errors.sort()
    out["error"] = [sum(errors) / len(errors), errors[len(errors) * 9 // 10], errors[-1]]
    return out


def rotation(q):
    import numpy as np
    w, x, y, z = q / np.linalg.norm(q)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--side", type=int, default=6)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=3, help="core and Python runs taken in turn, best kept")
    parser.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)), help="the one core used")
    parser.add_argument("--core", default=str(ROOT / "build" / "bench" / "bench_fit_bench"))
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(python_times(pathlib.Path(args.child), args.repeats)))
        return
    if not os.path.exists(args.core):
        sys.exit(f"{args.core} is missing: configure with -DORVANE_BUILD_BENCH=ON and build bench_fit_bench")
    core, ours = {}, {}
    with tempfile.TemporaryDirectory() as tmp:
        scene_dir = pathlib.Path(tmp) / "scene"
        # The machine may be shared: the two sides take turns on the same core, and each keeps its best.
        for _ in range(args.rounds):
            times, core_out = core_times(args.core, args.cpu, scene_dir, args.side, args.repeats)
            core = {k: min(v, core.get(k, v)) for k, v in times.items()}
            child = subprocess.run(["taskset", "-c", str(args.cpu), sys.executable, os.path.abspath(__file__),
                                    "--child", str(scene_dir), "--repeats", str(args.repeats)],
                                   check=True, capture_output=True, text=True, env=os.environ)
            got = json.loads(child.stdout.strip().splitlines()[-1])
            ours = {k: min(v, ours.get(k, v)) if k.startswith(("evaluate", "fit")) else v for k, v in got.items()}
    print(f"scene: {ours['tracks']} tracks, {ours['views']} views; one thread on core {args.cpu}; best of "
          f"{args.repeats} x {args.rounds} rounds")
    core_fit = next(line for line in core_out.splitlines() if re.match(r"ours\s+fit\s", line))
    print("core fit keypoint error:  " + core_fit[core_fit.index("error"):])
    mean, p90, worst = ours["error"]
    print(f"Python fit keypoint error: error mean {mean:.4f}  p90 {p90:.4f}  max {worst:.4f} px")
    print(f"{'':42}{'ms/view':>10}{'ours / core':>14}")
    for step in ("evaluate", "fit"):
        print(f"{'core ' + step:42}{core[step]:10.4f}")
        for kind, label in (("set", "ImagePyramidSet"), ("list", "list of arrays")):
            t = ours[f"{step}_{kind}"]
            print(f"{f'orvane.bench.{step}, {label}':42}{t:10.4f}{t / core[step]:14.3f}")
    if ours["refused"]:
        print(f"fits refused through Python: {ours['refused']} of {ours['tracks']}")


if __name__ == "__main__":
    main()
