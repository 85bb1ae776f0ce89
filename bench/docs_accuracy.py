"""How close docs/examples/reconstruct.py gets to the cameras that rendered a scene, beside a hand-written chain
of the same public calls. Renders 30 views of 1024 x 768 of the test scene (tests/python/rendered_scene.py)
covered in real photographs (scripts/test_photographs fetches them; seeded noise when they are missing),
runs the script as it is and, with --before REV, as it was at a git revision, then the hand chain, and prints
the median and largest rotation error (degrees) and camera-centre error (fraction of the scene's size) of each
after the similarity that best maps it onto the rendered cameras. Beside them, the measures that need no
alignment, as image-matching benchmarks take them: over every pair of views, the angle between the estimated
and the rendered relative rotation R_i·R_jᵀ (median and 90th percentile) and the angle between the directions
of the relative translations (median). Run after a build:

    PYTHONPATH=build/python taskset -c 8-11 /usr/bin/python3 bench/docs_accuracy.py [--before REV] [--lens]
        [--fisheye | --planar | --wall-far | --wall-relief | --strong-lens | --mild-lens K1 | --panorama |
        --two-focals] [--views N] [--noise] [--size WxH] [--seed S] [--colmap] [--repeat N]

Each row also gives the share of split points (points whose images are disjoint from another point's while each
projects within half a pixel of the other's keypoints: one surface point written as several, as
tests/python/track_splits.py counts them) and the mean track length. --colmap also runs COLMAP (Debian's
`colmap`, installed with apt-get when missing) as a black box on the same photographs: feature extraction,
exhaustive matching and the mapper, once with the camera unknown (SIMPLE_RADIAL) and once with the rendering
PINHOLE camera fixed, each with as many threads as the affinity mask has CPUs, and gives the time ratio.

--lens renders through a SIMPLE_RADIAL lens (k1 = -0.05) and runs the script with an unknown focal: with no
option (which solves the lens when the residuals ask for it), with --lens 0 (the focal-only chain) and with
--lens. --fisheye renders through an equidistant fisheye of 150°
diagonal field and runs the script with no option, with the known focal and with --lens, the hand chain
through the known fisheye. --planar renders a capture with little parallax instead of the test scene: 20
views (unless --views says otherwise) of a textured wall 40 units away, mostly planar (two slabs stand out of
it by 2 % and 3 % of the distance), the cameras spread over 4 units side by side; the rest is as without it,
the hand chain left out (its seed rule skips every pair a homography explains); --flat leaves the slabs out,
a plane alone. --wall-far renders a wall alone 30 units away, 20 views on a track 2 units long (a baseline of
1/15 of the depth), and runs the script with no option, with the known focal and with --model pinhole and the
known focal; --wall-relief the same wall with six boxes of 4 x 3 units standing 1.5 to 4 units out of it.
--strong-lens renders 40 views (unless --views says otherwise) through a SIMPLE_RADIAL lens of
k1 = -0.12 and runs the script with no option, with --lens 0 (the plain model kept) and with --lens; with
--colmap, COLMAP's SIMPLE_RADIAL beside them. --mild-lens K1 does the same through a SIMPLE_RADIAL lens of
that k1 (say -0.02), 16 views of 800 x 600 unless --views and --size say otherwise. --panorama renders 20 views
(unless --views says otherwise) turning from -60° to 60° about one centre, at a focal of 800 px for 1024 wide,
where the script stops saying the camera only turned (--moved UNITS moves each centre by up to that much
along each axis, a panorama taken by hand, which it poses); --two-focals renders the test scene with every other view
at 1.25 times that focal, where it warns that the photographs may not share one camera. --keep DIR keeps the
photographs and the workspaces (and a second run with the same DIR and options reuses the photographs).
--repeat N times each run of either side N times, every run in turn (one of each, N times over, so that a
machine whose speed drifts slows each side alike), and gives each its median time (the poses are the last
run's).
"""

import argparse
import atexit
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import types

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
sys.path.insert(0, str(ROOT / "docs" / "examples"))

import cpu_mask  # noqa: E402
import rendered_scene  # noqa: E402
import reconstruct  # noqa: E402
import track_splits  # noqa: E402
from orvane import _orvane as orvane  # noqa: E402

geometry, io = orvane.geometry, orvane.io
PHOTOGRAPHS = ("leuvenA.jpg", "graf1.png", "box.png")


def photographs():
    folder = pathlib.Path(os.environ.get("ORVANE_TEST_PHOTOGRAPHS",
                                         pathlib.Path.home() / ".cache" / "orvane" / "photographs"))
    if not all((folder / name).is_file() for name in PHOTOGRAPHS):
        subprocess.run([str(ROOT / "scripts" / "test_photographs")], check=False)
    paths = [folder / name for name in PHOTOGRAPHS if (folder / name).is_file()]
    return [reconstruct.read_image(str(p)) for p in paths]


def render(folder, views, k1, size, again=True, noise=False, seed=11, fisheye=False, planar=False, slabs=True,
           distance=40.0, spread=4.0, boxes=0, panorama=False, two_focals=False, moved=0.0):
    """The scene (the test scene, or with `planar` the far wall) and its views through a PINHOLE camera, or
    SIMPLE_RADIAL with k1, whose focal is 7/8 of the width (the test scene's field of view), or an
    EQUIDISTANT_FISHEYE whose far corner is 75° off the axis."""
    width, height = size
    focal = 800.0 * width / 1024 if panorama or two_focals else 0.875 * width
    centre = {"principal_point_x": width / 2, "principal_point_y": height / 2}
    if fisheye:
        focal = round(float(np.hypot(width / 2, height / 2) / np.radians(75.0)), 4)
        camera = geometry.CameraIntrinsics("EQUIDISTANT_FISHEYE", width, height, {"focal_length": focal, **centre})
    elif k1:
        camera = geometry.CameraIntrinsics("SIMPLE_RADIAL", width, height,
                                           {"focal_length": focal, "radial_distortion_k1": k1, **centre})
    else:
        camera = geometry.CameraIntrinsics("PINHOLE", width, height,
                                           {"focal_length_x": focal, "focal_length_y": focal, **centre})
    photos = [] if noise else photographs()
    texture = rendered_scene.photo_texture(photos) if photos else None
    if planar:       # the wall's texels about as fine as the views' pixels there (focal / distance per unit)
        scene = rendered_scene.FarWall(seed=seed, n_views=views, texture=texture, distance=distance, spread=spread,
                                       texels_per_unit=max(16, round(1.25 * focal / distance)), slabs=slabs,
                                       boxes=boxes)
    elif panorama:
        scene = rendered_scene.Turn(seed=seed, n_views=views, texture=texture, moved=moved)
    else:
        scene = rendered_scene.Scene(seed=seed, n_views=views, texture=texture)
    if two_focals:      # every other view at 1.25 times the focal, the same size
        camera = [camera, geometry.CameraIntrinsics("PINHOLE", width, height, {
            "focal_length_x": 1.25 * focal, "focal_length_y": 1.25 * focal, **centre})] * (views // 2 + 1)
        camera = camera[:views]
    if again:
        rendered_scene.render_scene_to(folder, camera, scene, workers=cpu_mask.count())   # a view in memory per CPU
    return scene, "photographs" if photos else "noise", focal


REPEAT = 1       # --repeat: how many times each side's run is timed


class Timed:
    """One side's run: `timed()` runs it once and returns its seconds (SystemExit where it stops), and
    `finish(seconds)` reads what the last run left, with the median of its seconds."""

    def __init__(self, timed, finish):
        self.timed, self.finish = timed, finish


def interleaved(runs):
    """Each of `runs` (Timed) `REPEAT` times, one after another in turn, and each one's result: finish() of the
    median of its seconds, or the SystemExit it stopped with. A machine whose speed drifts over the minutes a
    bench takes (another tenant, the host taking pages back) then moves every side's figure alike, where runs of
    one side after another would give one side its slow minutes; one run slowed by it moves no median."""
    seconds, stopped = [[] for _ in runs], [None] * len(runs)
    for _ in range(REPEAT):
        for k, run in enumerate(runs):
            if stopped[k] is None:
                try:
                    seconds[k].append(run.timed())
                except SystemExit as stop:
                    stopped[k] = stop
    results = []
    for run, times, stop in zip(runs, seconds, stopped):
        if stop is None:
            try:
                results.append(run.finish(float(np.median(times))))
            except SystemExit as late:
                results.append(late)
        else:
            results.append(stop)
    return results


def finished(result):
    """`result` of `interleaved`, raised where it stopped."""
    if isinstance(result, SystemExit):
        raise result
    return result


def script_run(script, folder, out, *options):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(pathlib.Path(orvane.__file__).parents[1])] + os.environ.get("PYTHONPATH", "").split(os.pathsep)))

    def timed():
        shutil.rmtree(out, ignore_errors=True)
        start = time.perf_counter()
        done = subprocess.run([sys.executable, str(script), folder, out, *options], capture_output=True, text=True,
                              env=env)
        if done.returncode != 0:
            raise SystemExit(f"{script} failed:\n{done.stdout}{done.stderr}")
        return time.perf_counter() - start

    def finish(seconds):
        recon = io.read_zuvo(os.path.join(out, "scene.zuvo"))
        return (recon["image_names"], recon["quaternions_wxyz"], recon["translations_xyz"], seconds,
                track_splits.workspace_splits(out))

    return Timed(timed, finish)


def run_script(script, folder, out, *options):
    """The script on the photographs, `REPEAT` times: (image names, canonical quaternions, translations, median
    seconds, (split share, mean track length)); SystemExit where it stops."""
    return finished(interleaved([script_run(script, folder, out, *options)])[0])


def colmap_run(folder, work, camera=None):
    """COLMAP's chain on the photographs; its result is (image names, canonical quaternions, translations,
    seconds, (split share, mean track length)) of its largest model. `camera` is a fixed PINHOLE (f, cx, cy),
    else SIMPLE_RADIAL is estimated. Stops (SystemExit) with the mapper's last words when it builds no model."""
    if shutil.which("colmap") is None:
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", "colmap"], check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    db, threads = os.path.join(work, "database.db"), str(cpu_mask.count())
    reader = ["--ImageReader.single_camera", "1"]
    mapper = []
    if camera:
        reader += ["--ImageReader.camera_model", "PINHOLE", "--ImageReader.camera_params",
                   f"{camera[0]},{camera[0]},{camera[1]},{camera[2]}"]
        mapper = ["--Mapper.ba_refine_focal_length", "0", "--Mapper.ba_refine_extra_params", "0"]
    steps = [["feature_extractor", "--database_path", db, "--image_path", folder, *reader,
              "--SiftExtraction.use_gpu", "0", "--SiftExtraction.num_threads", threads],
             ["exhaustive_matcher", "--database_path", db, "--SiftMatching.use_gpu", "0",
              "--SiftMatching.num_threads", threads],
             ["mapper", "--database_path", db, "--image_path", folder, "--output_path",
              os.path.join(work, "sparse"), "--Mapper.num_threads", threads, *mapper]]
    # Its log files go with its workspace, not into the system's temporary folder.
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", GLOG_log_dir=work)

    def timed():
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(os.path.join(work, "sparse"))
        start = time.perf_counter()
        with open(os.path.join(work, "log"), "w") as log:
            for step in steps:
                done = subprocess.run(["colmap", *step], stdout=log, stderr=subprocess.STDOUT, env=env)
                if done.returncode != 0 and step[0] != "mapper":
                    raise SystemExit(f"colmap {step[0]} failed: see {log.name}")
        return time.perf_counter() - start

    def finish(seconds):
        models = [os.path.join(work, "sparse", m) for m in sorted(os.listdir(os.path.join(work, "sparse")))]
        if not models:
            with open(os.path.join(work, "log")) as log:
                words = [line.strip() for line in log if line.strip()]
            raise SystemExit(f"COLMAP built no model ({words[-1] if words else 'no log'}, {seconds:.1f} s)")
        model = max((io.read_colmap_binary(m) for m in models), key=lambda m: len(m["image_names"]))
        best = models[[len(io.read_colmap_binary(m)["image_names"]) for m in models].index(len(model["image_names"]))]
        q, t = geometry.poses_colmap_to_canonical(np.asarray(model["quaternions_wxyz"]),
                                                  np.asarray(model["translations_xyz"]))
        return model["image_names"], q, t, seconds, track_splits.colmap_splits(best)

    return Timed(timed, finish)


def hand_chain(folder, focal, model="pinhole"):
    """The chain written by hand: the seed is the pair with the most essential inliers among the pairs whose
    homography/essential inlier ratio is under 0.8 and whose median parallax is at least 3 degrees; growth,
    one adjustment, and the observations under 4 px kept."""
    start = time.perf_counter()
    names = sorted(n for n in os.listdir(folder) if n.endswith(".png"))
    images = [reconstruct.read_image(os.path.join(folder, n)) for n in names]
    height, width = images[0].shape[:2]
    features = [orvane.sift.extract_sift(im) for im in images]
    positions = [f[0].astype(np.float64) for f in features]
    _, member_images, _, pairs, match_counts, match_features, obs_point, obs_xy = reconstruct.match_corpus(
        features, positions)
    camera = reconstruct.make_camera(model, focal, width, height, fixed=True)
    offsets = np.concatenate([[0], np.cumsum(match_counts, dtype=np.int64)])
    best = None
    for p in range(len(pairs)):
        if match_counts[p] < 30:
            continue
        i, j = (int(k) for k in pairs[p])
        m = match_features[offsets[p]:offsets[p + 1]]
        x1, x2 = positions[i][m[:, 0]], positions[j][m[:, 1]]
        rays1, rays2 = camera.pixel_to_ray_batch(x1), camera.pixel_to_ray_batch(x2)
        essential = geometry.estimate_essential_rays(rays1, rays2, max_angle_rad=1.0 / focal)
        if essential is None:
            continue
        inl = essential["inliers"]
        homography = geometry.estimate_homography(x1, x2, max_error_px=2.0)
        if homography is not None and homography["inliers"].sum() >= 0.8 * inl.sum():
            continue
        r, t, _ = reconstruct.relative_pose(essential["e_matrix"], rays1[inl], rays2[inl])
        cosines = np.sum(rays1[inl] * (rays2[inl] @ r), axis=1)
        if np.degrees(np.median(np.arccos(np.clip(cosines, -1.0, 1.0)))) < 3.0:
            continue
        if best is None or inl.sum() > best[0]:
            best = (inl.sum(), i, j, r, t)
    _, i, j, r, t = best
    grown = geometry.grow_reconstruction(
        obs_point, member_images, obs_xy, camera,
        np.array([[1.0, 0, 0, 0], geometry.RotQuaternion.from_rotation_matrix(r).to_wxyz_array()]),
        np.array([[0.0, 0, 0], t]), np.array([i, j], np.uint32))
    adjusted = geometry.bundle_adjust([camera], np.zeros(len(names), np.uint32), grown["quaternions_wxyz"],
                                      grown["translations"], grown["points"], obs_xy, member_images, obs_point,
                                      point_at_infinity=grown["point_at_infinity"])
    keep = adjusted["residual_norms"] < 4.0
    posed = grown["posed"]
    return ([names[k] for k in np.flatnonzero(posed)], adjusted["quaternions_wxyz"][posed],
            adjusted["translations"][posed], time.perf_counter() - start, keep.sum())


def row(label, scene, names, quaternions, translations, seconds, splits=None, against=None):
    """One table row; `splits` is (split share, mean track length), `against` the seconds of the run the
    time ratio is taken against."""
    index = [int(n[5:7]) for n in names]        # the posed views
    view = types.SimpleNamespace(rotations=scene.rotations[index], centres=scene.centres[index], size=scene.size)
    rot, cen = rendered_scene.pose_errors(view, quaternions, translations)
    relative, direction = rendered_scene.relative_pose_errors(view, quaternions, translations)
    split, length = (f"{100 * splits[0]:.1f} %", f"{splits[1]:.2f}") if splits else ("", "")
    ratio = f"{against / seconds:.1f}x" if against else ""
    print(f"| {label:<28} | {len(names):>2} | {split} | {length} | {np.median(rot):.4f} | {rot.max():.4f} | "
          f"{np.median(cen):.2e} | {cen.max():.2e} | {np.median(relative):.4f} | {np.percentile(relative, 90):.4f} | "
          f"{np.median(direction):.4f} | {seconds:5.2f} | {ratio} |", flush=True)
    return seconds


def stopped_row(label, stopped):
    print(f"| {label}: stopped: {str(stopped).splitlines()[-1]} |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", help="also run docs/examples/reconstruct.py as it was at this git revision")
    parser.add_argument("--lens", action="store_true", help="a SIMPLE_RADIAL scene, focal-only against --lens")
    parser.add_argument("--fisheye", action="store_true", help="an equidistant fisheye scene of 150° diagonal field")
    parser.add_argument("--planar", action="store_true",
                        help="a far, mostly planar wall seen with little parallax (20 views by default)")
    parser.add_argument("--flat", action="store_true", help="with --planar: the wall alone, without its slabs")
    parser.add_argument("--wall-far", action="store_true",
                        help="a wall alone 30 units away seen from a track 2 units long (20 views by default)")
    parser.add_argument("--wall-relief", action="store_true",
                        help="--wall-far's wall with six boxes standing 1.5 to 4 units out of it")
    parser.add_argument("--strong-lens", action="store_true",
                        help="a SIMPLE_RADIAL scene of k1 = -0.12 (40 views by default): no option, --lens 0, --lens")
    parser.add_argument("--mild-lens", type=float, metavar="K1",
                        help="a SIMPLE_RADIAL scene of this k1 (16 views of 800 x 600 by default): no option, "
                             "--lens 0, --lens")
    parser.add_argument("--panorama", action="store_true",
                        help="20 views turning from -60° to 60° about one centre, focal 800 px at 1024 wide")
    parser.add_argument("--moved", type=float, default=0.0, metavar="UNITS",
                        help="with --panorama: each centre moved by up to UNITS along each axis (a panorama taken "
                             "by hand; the points are 4 to 11 units away)")
    parser.add_argument("--two-focals", action="store_true",
                        help="the test scene with every other view at 1.25 times the focal (800 and 1000 px)")
    parser.add_argument("--views", type=int, help="the number of views (30, or 20 with --planar)")
    parser.add_argument("--noise", action="store_true", help="cover the scene in seeded noise, not photographs")
    parser.add_argument("--size", help="the views' size, WIDTHxHEIGHT (1024x768; 800x600 with --mild-lens)")
    parser.add_argument("--seed", type=int, default=11, help="the scene's seed (textures and cameras)")
    parser.add_argument("--keep", help="a folder to keep the photographs and workspaces in")
    parser.add_argument("--colmap", action="store_true",
                        help="also run COLMAP on the same photographs and CPUs (installed with apt-get when missing)")
    parser.add_argument("--repeat", type=int, default=1, metavar="N",
                        help="time each run of either side N times and give the median (1)")
    args = parser.parse_args()
    if args.repeat < 1:
        parser.error("--repeat takes a count of 1 or more")
    global REPEAT
    REPEAT = args.repeat
    mild = args.mild_lens is not None
    args.wall_far, relief = args.wall_far or args.wall_relief, args.wall_relief
    if sum((args.planar or args.wall_far, args.fisheye, args.lens or args.strong_lens or mild)) > 1 or (
            args.planar and args.wall_far) or sum((args.lens, args.strong_lens, mild)) > 1:
        parser.error("--planar, --wall-far, --wall-relief, --fisheye, --lens, --strong-lens and --mild-lens go one "
                     "at a time")
    if (args.panorama or args.two_focals) and (args.planar or args.wall_far or args.fisheye or args.lens
                                               or args.strong_lens or mild or (args.panorama and args.two_focals)):
        parser.error("--panorama and --two-focals go alone")
    if args.flat and not args.planar:
        parser.error("--flat goes with --planar")
    if args.moved and not args.panorama:
        parser.error("--moved goes with --panorama")
    args.views = args.views or (20 if args.planar or args.wall_far or args.panorama else 40 if args.strong_lens
                                else 16 if mild else 30)
    args.size = args.size or ("800x600" if mild else "1024x768")
    k1 = -0.05 if args.lens else -0.12 if args.strong_lens else args.mild_lens if mild else 0.0
    work = args.keep or tempfile.mkdtemp(prefix="docs_accuracy_")
    if not args.keep:                  # its photographs and both sides' workspaces run to hundreds of MB
        atexit.register(shutil.rmtree, work, True)
    folder = os.path.join(work, "photographs")
    os.makedirs(folder, exist_ok=True)
    start = time.perf_counter()
    rendered = args.keep and len([n for n in os.listdir(folder) if n.endswith(".png")]) == args.views
    size = tuple(int(v) for v in args.size.split("x"))
    far = dict(distance=30.0, spread=2.0) if args.wall_far else {}
    scene, kind, focal = render(folder, args.views, k1, size, again=not rendered, noise=args.noise, seed=args.seed,
                                fisheye=args.fisheye, planar=args.planar or args.wall_far,
                                slabs=not (args.flat or args.wall_far), boxes=6 if relief else 0,
                                panorama=args.panorama, two_focals=args.two_focals, moved=args.moved, **far)
    wall = ", a far wall" + (" alone" if args.flat else " with two slabs") if args.planar else ""
    wall = ", a wall alone 30 units away, a 2-unit track" if args.wall_far else wall
    wall = ", a wall 30 units away with six boxes, a 2-unit track" if relief else wall
    wall += (f", turning about one centre moved by up to {args.moved:g} units" if args.moved else
             ", turning about one centre") if args.panorama else ", every other view at 1.25 times it" if (
        args.two_focals) else ""
    print(f"{args.views} views of {size[0]} x {size[1]} ({kind}{wall}, "
          f"focal {focal:g} px"
          f"{f', SIMPLE_RADIAL k1 = {k1:g}' if k1 else ''}{', EQUIDISTANT_FISHEYE' if args.fisheye else ''})"
          f" rendered in {time.perf_counter() - start:.0f} s")
    print(f"on {cpu_mask.count()} CPUs ({cpu_mask.taskset_list()})")
    print("| run | views | split points | track length | median rot ° | max rot ° | median centre | max centre "
          "| median relative rot ° | 90 % relative rot ° | median relative direction ° | s | COLMAP's time / ours |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    script = ROOT / "docs" / "examples" / "reconstruct.py"
    if args.lens or args.strong_lens or mild:
        runs = [script_run(script, folder, os.path.join(work, "default")),
                script_run(script, folder, os.path.join(work, "plain"), "--lens", "0"),
                script_run(script, folder, os.path.join(work, "lens"), "--lens")]
        if args.colmap:
            runs.append(colmap_run(folder, os.path.join(work, "colmap")))
        *ours, colmap = interleaved(runs) + ([] if args.colmap else [None])
        if isinstance(colmap, SystemExit):
            stopped_row("COLMAP, SIMPLE_RADIAL", colmap)
            colmap = None
        against = colmap[3] if colmap else None
        for label, run in (("no option (estimated focal)", ours[0]), ("--lens 0 (plain model)", ours[1]),
                           ("--lens (estimated focal)", ours[2])):
            row(label, scene, *finished(run), against=against)
        if colmap:
            row("COLMAP, SIMPLE_RADIAL", scene, *colmap)
        return
    given = ["--focal", f"{focal:g}"]
    if args.fisheye:
        if args.before:
            old = os.path.join(work, "reconstruct_before.py")
            with open(old, "w") as f:
                f.write(subprocess.run(["git", "-C", str(ROOT), "show", f"{args.before}:docs/examples/reconstruct.py"],
                                       capture_output=True, text=True, check=True).stdout)
            try:
                row("before, estimated focal", scene, *run_script(old, folder, os.path.join(work, "before_f")))
            except SystemExit as stopped:
                stopped_row("before, estimated focal", stopped)
            row("before, --focal (PINHOLE)", scene, *run_script(old, folder, os.path.join(work, "before"), *given))
        row("after, no option", scene, *run_script(script, folder, os.path.join(work, "after_f")))
        row("after, known focal", scene, *run_script(script, folder, os.path.join(work, "after"), *given))
        row("after, --lens", scene, *run_script(script, folder, os.path.join(work, "lens"), "--lens"))
        names, q, t, seconds, _ = hand_chain(folder, focal, "fisheye")
        row("hand chain, known fisheye", scene, names, q, t, seconds)
        return
    if args.before:
        old = os.path.join(work, "reconstruct_before.py")
        with open(old, "w") as f:
            f.write(subprocess.run(["git", "-C", str(ROOT), "show", f"{args.before}:docs/examples/reconstruct.py"],
                                   capture_output=True, text=True, check=True).stdout)
        for label, out, options in (("before, known focal", "before", given),
                                    ("before, estimated focal", "before_f", [])):
            try:
                row(label, scene, *run_script(old, folder, os.path.join(work, out), *options))
            except SystemExit as stopped:
                stopped_row(label, stopped)
    # A panorama stops, saying the camera only turned; a plane from afar may pin no focal: the script says so.
    kinds = ["known", "estimated"] + (["forced"] if args.wall_far else [])
    runs = [script_run(script, folder, os.path.join(work, "after"), *given),
            script_run(script, folder, os.path.join(work, "after_f"))]
    if args.wall_far:
        runs.append(script_run(script, folder, os.path.join(work, "forced"), "--model", "pinhole", *given))
    if args.colmap:
        kinds += ["colmap known", "colmap estimated"]
        runs += [colmap_run(folder, os.path.join(work, "colmap_known"), (focal, size[0] / 2, size[1] / 2)),
                 colmap_run(folder, os.path.join(work, "colmap"))]
    results = dict(zip(kinds, interleaved(runs)))
    known, estimated, forced = results["known"], results["estimated"], results.get("forced")
    colmap = {kind: results[f"colmap {kind}"] for kind in ("known", "estimated") if f"colmap {kind}" in results}
    for kind, label, run in (("known", "after, known focal", known),
                             ("estimated", "after, estimated focal", estimated),
                             ("known", "after, --model pinhole --focal", forced)):
        anchor = colmap.get(kind)
        if isinstance(run, tuple):
            row(label, scene, *run, against=anchor[3] if isinstance(anchor, tuple) else None)
        elif run is not None:
            stopped_row(label, run)
    for kind, label in (("known", "COLMAP, known PINHOLE"), ("estimated", "COLMAP, SIMPLE_RADIAL")):
        if isinstance(colmap.get(kind), tuple):
            row(label, scene, *colmap[kind])
        elif kind in colmap:
            stopped_row(label, colmap[kind])
    if not (args.planar or args.wall_far or args.panorama or args.two_focals):
        names, q, t, seconds, _ = hand_chain(folder, focal)
        row("hand chain, known focal", scene, names, q, t, seconds)


if __name__ == "__main__":
    main()
