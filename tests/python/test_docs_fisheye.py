"""A fisheye through the documented chain: docs/examples/reconstruct.py and the walkthrough's blocks on 30 views
through an equidistant lens of 150° diagonal field pose them with a fisheye camera; a fisheye verdict on
pinhole views falls back to the pinhole; a model that does not fit is warned about."""

import os
import pathlib
import subprocess
import sys
import types

import numpy as np
import pytest

import rendered_scene
import track_splits
from orvane import _orvane as orvane
from test_docs import walkthrough_script

geometry, io = orvane.geometry, orvane.io
ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "docs" / "examples"
WIDTH, HEIGHT = 480, 360
FOCAL = np.hypot(WIDTH / 2, HEIGHT / 2) / np.radians(75.0)       # the far corner 75° off the axis


def environment():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(pathlib.Path(orvane.__file__).parents[1])] + os.environ.get("PYTHONPATH", "").split(os.pathsep)))


@pytest.fixture(scope="module")
def fisheye(tmp_path_factory):
    camera = geometry.CameraIntrinsics("EQUIDISTANT_FISHEYE", WIDTH, HEIGHT, {
        "focal_length": FOCAL, "principal_point_x": WIDTH / 2, "principal_point_y": HEIGHT / 2})
    scene = rendered_scene.Scene(seed=11, n_views=30)
    folder, _ = rendered_scene.render_once(tmp_path_factory, "fisheye", camera, scene)
    return types.SimpleNamespace(folder=str(folder), scene=scene, camera=camera)


def run_example(folder, out_dir, *options):
    done = subprocess.run([sys.executable, str(EXAMPLES / "reconstruct.py"), folder, str(out_dir), *options],
                          capture_output=True, text=True, env=environment(), timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout.splitlines(), done.stderr


def pose_errors(scene, recon):
    rotation, centre = rendered_scene.pose_errors(scene, recon["quaternions_wxyz"], recon["translations_xyz"])
    return rotation.max(), centre.max()


# options -> the .zuvo camera, whether its focal is the given one, the COLMAP camera, warnings expected
RUNS = {
    "no option": ([], "EQUIDISTANT_FISHEYE", False, "OPENCV_FISHEYE", []),
    "known focal": (["--focal", f"{FOCAL:.4f}"], "OPENCV_FISHEYE", True, "OPENCV_FISHEYE", []),
    "lens": (["--lens"], "ORVANE_FISHEYE", False, "OPENCV_FISHEYE", []),
    "pinhole forced": (["--model", "pinhole"], "SIMPLE_PINHOLE", False, "SIMPLE_PINHOLE",
                       ["--model pinhole: the two-view matches lie", "grow towards the image edge"]),
}


@pytest.mark.parametrize("run", list(RUNS))
def test_the_example_poses_fisheye_views_with_a_fisheye(run, fisheye, tmp_path):
    options, model, fixed, colmap_model, warnings = RUNS[run]
    lines, stderr = run_example(fisheye.folder, tmp_path, *options)
    recon = io.read_zuvo(str(tmp_path / "scene.zuvo"))
    camera = recon["cameras"][0]
    assert camera.model == model and len(recon["image_names"]) == 30
    assert io.read_colmap_binary(str(tmp_path / "colmap"))["cameras"][0].model == colmap_model
    summary = [line for line in lines if line.startswith("summary")]
    assert len(summary) == 1 and f"30 of 30 images posed with {model}" in summary[0]
    assert f"{len(warnings)} warning" in summary[0]
    for text in warnings:
        assert text in stderr and any(text in line for line in lines), text
    rotation_error, centre_error = pose_errors(fisheye.scene, recon)
    if warnings:                      # a pinhole bends the wide rays: the poses are off, and it says so
        assert rotation_error > 0.1
        return
    assert "warning" not in stderr
    assert rotation_error < 0.05 and centre_error < 5e-4
    # A surface point seen in many of the 30 views is one track, not several with disjoint images.
    split, track_length = track_splits.workspace_splits(str(tmp_path))
    assert split < 0.03 and track_length > 6, (split, track_length)
    if fixed:
        assert camera.focal_lengths == (float(f"{FOCAL:.4f}"),) * 2
    else:
        assert abs(camera.focal_lengths[0] / FOCAL - 1) < 0.002
    if colmap_model != model:         # the COLMAP camera is the nearest one, and the summary says how near
        assert f"colmap/ has {colmap_model} within" in summary[0]


def test_a_fisheye_verdict_on_pinhole_views_falls_back_to_the_pinhole(photographs, monkeypatch):
    """The verdict counts certified votes, not fit: when it says fisheye on pinhole views, the two-view fit
    keeps the pinhole and a warning says so; on fisheye views the same verdict stands."""
    monkeypatch.syspath_prepend(str(EXAMPLES))
    sys.modules.pop("reconstruct", None)
    import reconstruct

    def verdict_and_inputs(paths):
        images = [reconstruct.read_image(p) for p in paths]
        height, width = images[0].shape[:2]
        features = [orvane.sift.extract_sift(image) for image in images]
        positions = [f[0].astype(np.float64) for f in features]
        cluster_starts, member_images, _, pairs, counts, matches, _, obs_xy = reconstruct.match_corpus(
            features, positions)
        estimate = geometry.estimate_intrinsics(cluster_starts, member_images, obs_xy, width, height)
        return estimate, (pairs, counts, matches, positions, width, height)

    estimate, inputs = verdict_and_inputs(photographs.paths)
    assert estimate["camera_model"] == "Pinhole"
    focals = reconstruct.estimated_focals(estimate)
    assert all(focals.values())
    for confirmed in (False, True):   # the verdict as a few pinhole views can give it
        weak = dict(estimate, camera_model="EquidistantFisheye", confirmed=confirmed)
        model, note, warnings = reconstruct.choose_model(weak, None, *inputs)
        # The pinhole fits clearly better: the evidence is the pinhole's, and no advice points to the fisheye.
        assert model == "pinhole" and warnings == [], warnings
        assert note.startswith(f"fisheye verdict {'un' * (not confirmed)}confirmed, pinhole fits better: "), note
    assert reconstruct.choose_model(estimate, None, *inputs)[:2] == ("pinhole", "from the tracks")


def test_the_pasted_walkthrough_reconstructs_fisheye_views(fisheye, tmp_path):
    """The walkthrough's blocks in a fresh interpreter, as a reader pastes them, with the fisheye's focal: its
    verdict carries the fisheye model through every stage."""
    script = tmp_path / "walkthrough.py"
    script.write_text(walkthrough_script(fisheye.folder, FOCAL), encoding="utf-8")
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True,
                          env=environment(), timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "camera model: EquidistantFisheye" in done.stdout and "30 of 30 images posed" in done.stdout
    recon = io.read_zuvo(str(tmp_path / "workspace" / "scene.zuvo"))
    assert recon["cameras"][0].model == "OPENCV_FISHEYE" and recon["cameras"][0].focal_lengths == (FOCAL, FOCAL)
    rotation_error, centre_error = pose_errors(fisheye.scene, recon)
    assert rotation_error < 0.05 and centre_error < 5e-4


def test_the_kept_share_counts_the_observations_of_points(monkeypatch):
    """Chance matches whose tracks became no point lose every observation to the gate on a correct
    reconstruction: no warning. Points that lose a third of theirs: the warning."""
    monkeypatch.syspath_prepend(str(EXAMPLES))
    sys.modules.pop("reconstruct", None)
    import reconstruct

    camera = reconstruct.make_camera("pinhole", 400.0, WIDTH, HEIGHT, fixed=True)
    rng = np.random.default_rng(5)

    def warnings(tracks):
        """tracks: one residual list per track, each residual an observation in its own image."""
        obs_point = np.concatenate([[p] * len(r) for p, r in enumerate(tracks)]).astype(np.uint32)
        obs_image = np.concatenate([np.arange(len(r)) for r in tracks]).astype(np.uint32)
        residuals = np.concatenate(tracks).astype(float)
        obs_xy = rng.uniform((0, 0), (WIDTH, HEIGHT), (len(residuals), 2))
        keep = reconstruct.filter_observations(residuals, obs_point, obs_image, len(tracks), 4.0)
        adjusted = {"residual_norms": residuals, "points": np.zeros((len(tracks), 3))}
        return [w for w in reconstruct.fit_warnings(camera, adjusted, obs_xy, keep, obs_point) if "keeps only" in w]

    points = [[0.1] * 4] * 100
    assert warnings(points + [[30.0] * 3] * 40) == []                    # 400 of 520 kept: chance matches
    assert warnings([p + [10.0] * 3 for p in points]) == [
        "PINHOLE keeps only 400 of the 700 observations of its points within 4 px"]


def test_a_fisheye_the_vote_read_as_a_pinhole_that_the_probe_holds_far_better_goes_on_as_one(tmp_path_factory,
                                                                                               tmp_path):
    """16 views turning 120° by hand (each centre moved by up to 0.08) through a fisheye of 144 px on 480 x 360,
    190° across: the tracks vote for a pinhole, which keeps 79 % of the observations at 1.2 px of noise, and the
    views were posed 29° off with "0 warnings", later with a warning that named the fisheye. Probed as a fisheye
    they keep 99 % at 0.12 px and did not only turn: the chain goes on with the fisheye, as --model fisheye
    poses them."""
    camera = geometry.CameraIntrinsics("EQUIDISTANT_FISHEYE", WIDTH, HEIGHT, {
        "focal_length": 144.0, "principal_point_x": WIDTH / 2, "principal_point_y": HEIGHT / 2})
    scene = rendered_scene.Turn(seed=11613, n_views=16, moved=0.08)
    folder, _ = rendered_scene.render_once(tmp_path_factory, "fisheye_turn_by_hand", camera, scene)
    lines, stderr = run_example(str(folder), tmp_path / "default")
    assert any(line.startswith("probe ") and "the pinhole kept" in line and "again as a fisheye" in line
               for line in lines), lines
    probed = [line for line in lines if line.startswith("probe ") and "going on with the" in line]
    assert len(probed) == 1 and probed[0].endswith("going on with the fisheye"), lines
    assert "give --model" not in stderr, stderr
    recon = io.read_zuvo(str(tmp_path / "default" / "scene.zuvo"))
    rotation, _ = rendered_scene.relative_pose_errors(scene, recon["quaternions_wxyz"], recon["translations_xyz"])
    assert recon["cameras"][0].model.endswith("FISHEYE") and np.median(rotation) < 0.05, np.median(rotation)


def fisheye_camera(width, height, corner_deg):
    """An EQUIDISTANT_FISHEYE of `width` x `height` whose far corner lies `corner_deg` off the axis."""
    focal = round(float(np.hypot(width / 2, height / 2) / np.radians(corner_deg)), 4)
    return geometry.CameraIntrinsics("EQUIDISTANT_FISHEYE", width, height, {
        "focal_length": focal, "principal_point_x": width / 2, "principal_point_y": height / 2})


@pytest.mark.parametrize("seed, width, height, corner, views, distance, spread, boxes", [
    (61, 640, 480, 70.0, 16, 20.0, 6.0, 3), (55, 640, 480, 70.0, 16, 20.0, 6.0, 3),
    (55, 480, 360, 70.0, 16, 20.0, 6.0, 3), (112, 640, 480, 72.0, 20, 30.0, 3.0, 4)])
def test_a_fisheye_the_vote_read_as_a_pinhole_whose_focal_ran_off_the_vote_goes_on_as_one(
        seed, width, height, corner, views, distance, spread, boxes, tmp_path_factory, tmp_path):
    """16 views of 640 x 480 covered in photographs of a wall 20 units away with two slabs and three boxes, the
    cameras over 6 units, through a fisheye whose far corner lies 70° off the axis: the tracks vote for a
    pinhole of 398 px, which grew to 41 px and kept 99 % of the observations at 0.48 px of noise. The views
    were posed 5.8° off (5.3° on the other capture), with warnings that asked for --focal (which poses them as a
    pinhole 1° off). Probed as a fisheye, they keep as many at 0.086 px: the chain goes on with the fisheye, as
    --model fisheye poses them. On the other capture the fisheye's residuals took a lens the sample only
    suggested, which lowered the noise by 2.5 of its standard errors and posed the views 0.035° off, 10 times as
    far as with the focal given; such a lens has to lower it by 3, as with the focal given. At 480 x 360 the
    vote's fisheye focal is 27 % short, and the pairs fit it worse than the pinhole its growth ran off to: the
    fisheye is probed all the same, and grows to its own focal. 20 views of a wall 30 units away with four boxes
    through a fisheye of 318 px give no pinhole focal: the pinhole starts from the fisheye's 208 px, runs off to
    58 px and was posed 2.2° off."""
    from test_docs_one_camera import photo_texture_or_skip

    camera = fisheye_camera(width, height, corner)
    focal = camera.focal_lengths[0]
    scene = rendered_scene.FarWall(seed=seed, n_views=views, texture=photo_texture_or_skip(), distance=distance,
                                   spread=spread, texels_per_unit=max(16, round(1.25 * focal / distance)), boxes=boxes)
    folder, _ = rendered_scene.render_once(tmp_path_factory, f"fisheye_wall_voted_a_pinhole_{seed}_{width}", camera,
                                           scene)
    errors = {}
    for run, options in (("default", []), ("given", ["--model", "fisheye", "--focal", f"{focal:g}"])):
        lines, stderr = run_example(str(folder), tmp_path / run, *options)
        recon = io.read_zuvo(str(tmp_path / run / "scene.zuvo"))
        rotation, _ = rendered_scene.relative_pose_errors(scene, recon["quaternions_wxyz"], recon["translations_xyz"])
        errors[run] = float(np.median(rotation))
        assert recon["cameras"][0].model.endswith("FISHEYE"), recon["cameras"][0].model
        if run == "default":
            assert any(line.startswith("probe ") and "the pinhole's focal went from the" in line
                       and "again as a fisheye" in line for line in lines), lines
            probed = [line for line in lines if line.startswith("probe ") and "going on with the" in line]
            assert len(probed) == 1 and probed[0].endswith("going on with the fisheye"), lines
            assert "give --focal" not in stderr and lines[-1].endswith("; 0 warnings"), stderr
    assert errors["default"] < 2 * errors["given"] < 0.02, errors


def test_a_fisheye_turn_by_hand_that_keeps_under_95_percent_is_probed_as_a_pinhole_and_goes_on(tmp_path_factory,
                                                                                               tmp_path):
    """16 views of 640 x 480 covered in photographs turning 240° about a centre moved by up to 0.1, through a
    fisheye whose far corner lies 75° off the axis: the vote reads the fisheye, which keeps 94 % of the
    observations, and the probe as a pinhole that follows asked for the other model's earlier run, which only a
    pinhole's probe sets: the chain stopped with an UnboundLocalError. As a pinhole the views keep 65 %, and
    the chain goes on with the fisheye."""
    from test_docs_one_camera import photo_texture_or_skip

    camera = fisheye_camera(640, 480, 75.0)
    scene = rendered_scene.Turn(seed=114, n_views=16, texture=photo_texture_or_skip(), yaw_deg=120.0, moved=0.1)
    folder, _ = rendered_scene.render_once(tmp_path_factory, "fisheye_turn_by_hand_keeping_few", camera, scene)
    lines, _ = run_example(str(folder), tmp_path)
    assert any(line.startswith("probe ") and "the fisheye kept" in line and "again as a pinhole" in line
               for line in lines), lines
    assert any(line.startswith("probe ") and line.endswith("going on with the fisheye's run") for line in lines), lines
    recon = io.read_zuvo(str(tmp_path / "scene.zuvo"))
    rotation, _ = rendered_scene.relative_pose_errors(scene, recon["quaternions_wxyz"], recon["translations_xyz"])
    assert recon["cameras"][0].model.endswith("FISHEYE") and np.median(rotation) < 0.05, np.median(rotation)
