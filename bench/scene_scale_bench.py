#!/usr/bin/python3
"""The automatic point size against the spacing of real sparse reconstructions: the "point_size" and
"length_scale" that write_web_export puts in scene.json (the viewer's splat size and length scale come from
the same measure) beside the median nonzero nearest-neighbour distance of the finite points, computed here
by brute force in NumPy, on the reconstructions docs/examples/reconstruct.py makes of 10, 30 and 60 rendered
views (1024 x 768, the test scene covered in real photographs as bench/docs_accuracy.py renders it) and of
the tests' 10 views (480 x 360, tests/python/rendered_scene.py), and with --colmap on COLMAP's own
reconstructions of the same photographs. Run after a build:

    PYTHONPATH=build/python /usr/bin/python3 bench/scene_scale_bench.py [--keep DIR] [--colmap]
        [--install-colmap] [--views 10,30,60]

--keep DIR keeps the photographs, workspaces and COLMAP models, and a second run with the same DIR reuses
them (only the measures are taken again). --colmap runs COLMAP (feature_extractor, exhaustive_matcher and
mapper on the CPU, the known PINHOLE camera held fixed) where it is installed; with --install-colmap the
bench installs Debian's colmap package with apt-get when it is missing. Nothing else needs COLMAP.
The time of compute_scene_measures at 10^6 points is BM_SceneMeasures of build/bench/scene_scale_bench.
"""

import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
sys.path.insert(0, str(ROOT / "bench"))

import cpu_mask  # noqa: E402
import docs_accuracy  # noqa: E402
import rendered_scene  # noqa: E402
from orvane import _orvane as orvane  # noqa: E402

geometry, io = orvane.geometry, orvane.io
ZR = orvane.reconstruction.ZuvoReconstruction


def pinhole(width, height, focal):
    return geometry.CameraIntrinsics("PINHOLE", width, height, {
        "focal_length_x": focal, "focal_length_y": focal, "principal_point_x": width / 2,
        "principal_point_y": height / 2})


def render(folder, views, tests_render):
    """The photographs of one data set (rendered once per folder) and the focal they were rendered with."""
    os.makedirs(folder, exist_ok=True)
    if tests_render:
        width, height, focal = rendered_scene.WIDTH, rendered_scene.HEIGHT, rendered_scene.FOCAL
        scene = rendered_scene.Scene()
    else:
        width, height = 1024, 768
        focal = 0.875 * width
        photos = docs_accuracy.photographs()
        texture = rendered_scene.photo_texture(photos) if photos else None
        scene = rendered_scene.Scene(seed=11, n_views=views, texture=texture)
    if len([n for n in os.listdir(folder) if n.endswith(".png")]) != views:
        rendered_scene.render_scene_to(folder, pinhole(width, height, focal), scene, workers=cpu_mask.count())
    return width, height, focal


def ours(photos, out, focal):
    if not os.path.isfile(os.path.join(out, "scene.zuvo")):
        shutil.rmtree(out, ignore_errors=True)
        docs_accuracy.run_script(ROOT / "docs" / "examples" / "reconstruct.py", photos, out, "--focal", f"{focal:g}")
    return ZR.load(os.path.join(out, "scene.zuvo"))


def ensure_colmap(install):
    if shutil.which("colmap"):
        return True
    if not install:
        return False
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for _ in range(30):  # another user of apt may hold its lock
        if subprocess.run(["apt-get", "install", "-y", "-q", "--no-install-recommends", "colmap"],
                          env=env).returncode == 0:
            return shutil.which("colmap") is not None
        time.sleep(10)
    return False


def colmap_model(photos, work, width, height, focal):
    """COLMAP's largest model of the photographs (its sparse/N folder), made once per folder."""
    sparse = os.path.join(work, "sparse")
    done = os.path.join(work, "done")
    if not os.path.isfile(done):
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(sparse)
        db = os.path.join(work, "database.db")
        threads = str(cpu_mask.count())
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")

        def colmap(*args):
            subprocess.run(["colmap", *args], check=True, env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)

        colmap("feature_extractor", "--database_path", db, "--image_path", photos,
               "--ImageReader.camera_model", "PINHOLE", "--ImageReader.single_camera", "1",
               "--ImageReader.camera_params", f"{focal},{focal},{width / 2},{height / 2}",
               "--SiftExtraction.use_gpu", "0", "--SiftExtraction.num_threads", threads)
        colmap("exhaustive_matcher", "--database_path", db, "--SiftMatching.use_gpu", "0",
               "--SiftMatching.num_threads", threads)
        colmap("mapper", "--database_path", db, "--image_path", photos, "--output_path", sparse,
               "--Mapper.num_threads", threads, "--Mapper.ba_refine_focal_length", "0",
               "--Mapper.ba_refine_principal_point", "0", "--Mapper.ba_refine_extra_params", "0")
        pathlib.Path(done).touch()
    models = [os.path.join(sparse, d) for d in sorted(os.listdir(sparse))]
    return max((io.read_colmap_binary(m) for m in models), key=lambda m: len(m["positions_xyz"]), default=None)


def reconstruction_of(model, workspace):
    """A ZuvoReconstruction of a COLMAP model: its poses and points in the canonical frame, its tracks with
    their keypoints inline."""
    os.makedirs(workspace, exist_ok=True)
    q, t = geometry.poses_colmap_to_canonical(model["quaternions_wxyz"], model["translations_xyz"])
    image, feature, point = (np.asarray(model[k], np.uint32) for k in
                             ("track_image_indexes", "track_feature_indexes", "track_point3d_indexes"))
    order = np.argsort(point, kind="stable")
    image, feature, point = image[order], feature[order], point[order]
    starts = np.cumsum([0] + [len(k) for k in model["keypoints_per_image"]])
    keypoints = np.concatenate(model["keypoints_per_image"])[starts[image] + feature, :2].astype(np.float32)
    n_points, n_images = len(model["positions_xyz"]), len(model["image_names"])
    positions = np.column_stack([geometry.world_rotate_w(model["positions_xyz"]), np.ones(n_points)])
    return ZR.from_data(workspace, {
        "metadata": {
            "version": 11, "operation": "import", "tool": "scene_scale_bench.py", "tool_version": "1",
            "tool_options": {}, "workspace": {"absolute_path": os.path.abspath(workspace), "relative_path": ".",
                                              "contents": {"feature_tool": "colmap", "feature_type": "sift",
                                                           "feature_options": {}, "feature_prefix_dir": ""}},
            "image_count": n_images, "point_count": n_points, "observation_count": len(point),
            "camera_count": len(model["cameras"]), "feature_source": "sift_files", "lineage": []},
        "cameras": model["cameras"], "image_names": model["image_names"],
        "feature_tool_hashes": [bytes(16)] * n_images, "sift_content_hashes": [bytes(16)] * n_images,
        "camera_indexes": np.asarray(model["camera_indexes"], np.uint32),
        "quaternions_wxyz": q, "translations_xyz": t, "positions_xyzw": positions,
        "colors_rgb": np.asarray(model["colors_rgb"], np.uint8),
        "reprojection_errors": np.asarray(model["reprojection_errors"], np.float32),
        "image_indexes": image, "feature_indexes": feature, "keypoints_xy": keypoints, "point_indexes": point,
        "observation_counts": np.bincount(point, minlength=n_points).astype(np.uint32)})


def median_spacing(xyz):
    """The median over the points of the distance to the nearest other point, leaving out the zeros."""
    xyz = np.asarray(xyz, np.float64)
    nearest = np.empty(len(xyz))
    sq = np.einsum("ij,ij->i", xyz, xyz)
    for a in range(0, len(xyz), 1024):
        block = xyz[a:a + 1024]
        d2 = sq[a:a + 1024, None] + sq[None, :] - 2.0 * block @ xyz.T
        d2[np.arange(len(block)), np.arange(a, a + len(block))] = np.inf
        j = np.argmin(d2, axis=1)
        nearest[a:a + len(block)] = np.linalg.norm(block - xyz[j], axis=1)  # exact, not the expanded form
    nonzero = nearest[nearest > 0]
    return float(np.median(nonzero)) if len(nonzero) else float("nan")


def measure(label, recon, scratch):
    out = os.path.join(scratch, "web")
    shutil.rmtree(out, ignore_errors=True)
    io.write_web_export(recon, out, patches=False, thumbnails=False)
    with open(os.path.join(out, "scene.json")) as f:
        doc = json.load(f)
    xyzw = np.asarray(recon.positions_xyzw)
    finite = xyzw[xyzw[:, 3] != 0]
    xyz = finite[:, :3] / finite[:, 3:4]
    spacing = median_spacing(xyz)
    size = doc["point_size"]
    print(f"| {label:<34} | {len(xyz):>6} | {spacing:.4g} | {size:.4g} | {size / spacing:6.3f} | "
          f"{doc['length_scale']:.4g} |", flush=True)
    return size / spacing


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--keep", help="a folder to keep the photographs, workspaces and COLMAP models in")
    parser.add_argument("--views", default="10,30,60", help="the rendered view counts, comma-separated")
    parser.add_argument("--colmap", action="store_true", help="also measure COLMAP's reconstructions")
    parser.add_argument("--install-colmap", action="store_true", help="install Debian's colmap when missing")
    args = parser.parse_args()
    work = args.keep or tempfile.mkdtemp(prefix="scene_scale_bench_")
    sets = [("tests' 10 views", 10, True)] + [(f"{v} views", v, False) for v in (int(s) for s in args.views.split(","))]
    with_colmap = args.colmap and ensure_colmap(args.install_colmap)
    print(f"{cpu_mask.count()} CPUs; COLMAP: "
          f"{'yes' if with_colmap else 'not asked for' if not args.colmap else 'not installed, ours only'}")
    print("| reconstruction | finite points | median spacing | point size | size / spacing | length scale |")
    print("|---|---|---|---|---|---|")
    ratios = []
    for name, views, tests_render in sets:
        key = name.replace(" ", "_").replace("'", "")
        photos = os.path.join(work, key, "photographs")
        width, height, focal = render(photos, views, tests_render)
        recon = ours(photos, os.path.join(work, key, "ours"), focal)
        ratios.append(measure(f"reconstruct.py, {name}", recon, os.path.join(work, key)))
        if with_colmap:
            model = colmap_model(photos, os.path.join(work, key, "colmap"), width, height, focal)
            if model is None:
                print(f"| COLMAP, {name}: no model |")
                continue
            recon = reconstruction_of(model, os.path.join(work, key, "colmap_ws"))
            ratios.append(measure(f"COLMAP, {name}", recon, os.path.join(work, key)))
    print(f"size / spacing from {min(ratios):.3f} to {max(ratios):.3f} over {len(ratios)} reconstructions")


if __name__ == "__main__":
    main()
