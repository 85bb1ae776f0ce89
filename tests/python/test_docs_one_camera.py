"""What docs/examples/reconstruct.py says when a capture is not what one moving camera makes: views that only turn
about one centre stop the chain with the sentence that says so (never cameras spread over invented depth), and
photographs of two focal lengths in one folder leave a warning that they may not share one camera."""

import os
import pathlib
import re
import sys

import numpy as np
import pytest

import rendered_scene
from orvane import _orvane as orvane
from test_docs_planar import (EXAMPLE, FOCAL, HEIGHT, WIDTH, default_and_given, pinhole, rendered, run_example,
                              run_patched)

geometry = orvane.geometry
TURNED = ("no image pair has a well-conditioned relative pose: a rotation explains the matches of every pair, so "
          "the camera only turned between the views and the points have no depth")
ONE_CAMERA = ("the photographs may not share one camera, and the chain poses them as one; reconstruct the "
              "photographs of each camera and focal length from a folder of their own")


@pytest.mark.parametrize("options", [["--focal", f"{FOCAL:g}"], []], ids=["known focal", "estimated focal"])
def test_a_panorama_stops_with_the_sentence_that_it_only_turned(options, tmp_path_factory, tmp_path):
    """12 views turning 120° about one centre in a room: a rotation explains every pair, with the focal given
    and with the one the turns vote for."""
    scene = rendered(tmp_path_factory, "panorama", rendered_scene.Turn(seed=7, n_views=12))
    done = run_example(scene.folder, tmp_path, *options)
    assert done.returncode != 0, done.stdout
    last = done.stderr.strip().splitlines()[-1]
    assert last == (TURNED if options else TURNED + "; if it moved, give --focal F"), done.stderr
    assert not (tmp_path / "scene.zuvo").exists()
    assert "--model fisheye" not in done.stderr


@pytest.mark.parametrize("k1, views, size", [(-0.08, 12, (480, 360, 420.0)), (-0.05, 20, (640, 480, 500.0)),
                                            (-0.05, 12, (480, 360, 420.0))],
                         ids=["the plain model bent", "the lens solved", "read as a narrow fisheye"])
def test_a_panorama_through_a_barrel_lens_stops_with_the_sentence(k1, views, size, tmp_path_factory, tmp_path):
    """Views turning 120° about one centre through SIMPLE_RADIAL lenses. Through k1 -0.08 (the far corner 12 px
    inwards) the tracks vote for a fisheye, whose adjustment spreads the cameras over invented depth to make up
    for the lens and keeps 93 % of the observations; no turn through that camera fits them. Through k1 -0.05 on
    640 x 480 (13 px) the pinhole kept 99 %, the lens was solved, and the cameras spread by 0.7 % of the points'
    distance. A turn solved with its lens explains both as well as the spread cameras do. Through k1 -0.05 on
    480 x 360 the tracks vote for a fisheye of twice the focal, which kept 69 % of the observations and posed
    the views 16° off; as the pinhole the vote read as well, a turn explains them."""
    w, h, f = size
    camera = geometry.CameraIntrinsics("SIMPLE_RADIAL", w, h, {
        "focal_length": f, "radial_distortion_k1": k1, "principal_point_x": w / 2, "principal_point_y": h / 2})
    folder, _ = rendered_scene.render_once(tmp_path_factory, f"panorama_barrel_{views}_{w}_{-k1:g}", camera,
                                           rendered_scene.Turn(seed=7, n_views=views))
    done = run_example(folder, tmp_path)
    assert done.returncode != 0, done.stdout
    assert done.stderr.strip().splitlines()[-1] == TURNED + "; if it moved, give --focal F", done.stderr
    assert not (tmp_path / "scene.zuvo").exists()


@pytest.mark.parametrize("seed, views, yaw, options", [(18004, 12, 120.0, []), (18004, 12, 120.0, ["--focal", "420"]),
                                                       (18005, 20, 90.0, ["--focal", "420"])],
                         ids=["12 views", "12 views, the focal given", "20 views, the focal given"])
def test_a_panorama_through_a_pincushion_whose_far_views_match_by_chance_stops_with_the_sentence(
        seed, views, yaw, options, tmp_path_factory, tmp_path):
    """Views of 480 x 360 covered in photographs turning about one centre through k1 +0.01. Every pair whose
    matches could pose it turned; views far apart share a few dozen matches that no turn holds, too few for
    any pose. The chain stopped with no word of why."""
    camera = geometry.CameraIntrinsics("SIMPLE_RADIAL", 480, 360, {
        "focal_length": 420.0, "radial_distortion_k1": 0.01, "principal_point_x": 240.0, "principal_point_y": 180.0})
    folder, _ = rendered_scene.render_once(tmp_path_factory, f"panorama_pincushion_{seed}", camera,
                                           rendered_scene.Turn(seed=seed, n_views=views, yaw_deg=yaw,
                                                               texture=photo_texture_or_skip()))
    done = run_example(folder, tmp_path, *options)
    assert done.returncode != 0, done.stdout
    last = done.stderr.strip().splitlines()[-1]
    assert last == (TURNED if options else TURNED + "; if it moved, give --focal F"), done.stderr
    assert not (tmp_path / "scene.zuvo").exists()


def test_a_panorama_through_a_fisheye_within_its_image_circle_stops_with_the_sentence(tmp_path_factory, tmp_path):
    """12 views of a fisheye turning 180° about one centre, black outside a circle of 3/4 of the half diagonal:
    the tracks vote for a pinhole of 212 px, which kept 74 % of the observations and posed the views as if
    they moved, with only a warning of a lens the spline could not hold. Seeded as the fisheye the vote read
    as well, every pair is a turn."""
    camera = geometry.CameraIntrinsics("EQUIDISTANT_FISHEYE", WIDTH, HEIGHT, {
        "focal_length": 150.0, "principal_point_x": WIDTH / 2, "principal_point_y": HEIGHT / 2})
    _, images = rendered_scene.render_once(tmp_path_factory, "panorama_fisheye", camera,
                                           rendered_scene.Turn(seed=53, n_views=12, yaw_deg=90.0))
    rendered_scene.write_within_circle(str(tmp_path / "circle"), images)
    done = run_example(str(tmp_path / "circle"), tmp_path / "out")
    assert done.returncode != 0, done.stdout
    assert done.stderr.strip().splitlines()[-1] == TURNED + "; if it moved, give --focal F", done.stderr
    assert "seed and growth again as a fisheye" in done.stdout, done.stdout
    assert not (tmp_path / "out" / "scene.zuvo").exists()


def test_a_turn_by_hand_whose_first_seed_bent_it_goes_on_from_the_next_pair(tmp_path_factory, tmp_path):
    """20 views of 800 x 600 covered in photographs turning 180° about a centre moved by up to 0.1: the first
    seed's run kept 74 % of the observations at 0.33 px of noise, the next pair's 92 % at 0.17 px. A turn about
    one centre explains both; going on from the first, the views were posed as two halves 103° apart (under a
    warning that nothing held them, which gave their spread as 0°). From the next pair they are posed as with
    the focal given."""
    scene = rendered_scene.Turn(seed=33, n_views=20, texture=photo_texture_or_skip(), yaw_deg=90.0, moved=0.1)
    lines, errors = default_and_given(tmp_path_factory, tmp_path, "turn_by_hand_bent_by_its_seed", scene, 800, 600,
                                      700.0)
    assert went_on_from_the_probe("\n".join(lines)), lines
    assert not any("few shared points join" in line for line in lines), lines
    assert errors["default"] < 2 * errors["given"] < 0.02, errors


def tiled_texture(rng, height, width, tile=128):
    """The test texture repeated every `tile` texels: views that share no surface still match a few dozen times."""
    return np.tile(rendered_scene._texture(rng, tile, tile), (height // tile + 1, width // tile + 1, 1))[:height, :width]


@pytest.mark.parametrize("options", [["--focal", "250"], []], ids=["known focal", "estimated focal"])
def test_a_panorama_whose_wide_pairs_match_astray_stops_with_the_sentence(options, tmp_path_factory, tmp_path):
    """20 views of 320 x 240 turning 120° on a repeating texture: the widest pairs keep a few dozen matches, most
    of them stray, which an essential matrix fits better than a rotation; one of them seeded and growth posed
    all 20 over invented depth. The adjusted capture is explained by a turn about one centre as well as by its
    spread cameras, and stops."""
    camera = geometry.CameraIntrinsics("PINHOLE", 320, 240, {
        "focal_length_x": 250.0, "focal_length_y": 250.0, "principal_point_x": 160.0, "principal_point_y": 120.0})
    folder, _ = rendered_scene.render_once(tmp_path_factory, "panorama_astray", camera,
                                           rendered_scene.Turn(seed=11, n_views=20, texture=tiled_texture))
    done = run_example(folder, tmp_path, *options)
    assert done.returncode != 0, done.stdout
    last = done.stderr.strip().splitlines()[-1]
    assert last == (TURNED if options else TURNED + "; if it moved, give --focal F"), done.stderr
    assert not (tmp_path / "scene.zuvo").exists()


@pytest.mark.parametrize("ratio, seed", [(1.25, 7), (1.01, 5), (1.6, 11)],
                         ids=["1.25 times the focal", "1.01 times", "1.6 times"])
def test_two_focal_lengths_in_one_folder_warn_that_the_photographs_may_not_share_one_camera(ratio, seed,
                                                                                          tmp_path_factory,
                                                                                          tmp_path):
    """16 views of the test scene, every other one rendered at another focal: 1.25 times it; 1.01 times,
    which one camera posed 0.23° off with twice the usual noise, though the images' own focals ended only
    1.2 % apart; and 1.6 times, which one camera posed 7° off, bent so far that the images' own focals stop
    short of where they end (the noise 0.79 of itself after one round at its cap, 0.15 after three)."""
    scene = rendered_scene.Scene(seed=seed, n_views=16)
    cameras = [geometry.CameraIntrinsics("PINHOLE", WIDTH, HEIGHT, {
        "focal_length_x": f, "focal_length_y": f, "principal_point_x": WIDTH / 2, "principal_point_y": HEIGHT / 2})
        for f in [FOCAL, ratio * FOCAL] * 8]
    folder, _ = rendered_scene.render_once(tmp_path_factory, f"two_focals_{ratio:g}", cameras, scene)
    done = run_example(folder, tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    summary = done.stdout[done.stdout.index("\nsummary"):]          # the last line and its warnings
    warned = [line for line in summary.splitlines() if ONE_CAMERA in line]
    assert len(warned) == 1 and "16 of 16 images posed" in summary, done.stdout
    assert ONE_CAMERA in done.stderr and "--model fisheye" not in done.stderr
    # The focals the images' own adjustment reads lie about the two they were rendered with.
    low, high = warned[0].split("the focals ")[1].split(":")[0].split(" px to ")
    assert float(low) < (1 + (ratio - 1) / 2) * FOCAL < float(high.split()[0]), warned


def test_two_focals_in_one_folder_with_the_focal_of_half_of_them_given_warn(tmp_path_factory, tmp_path):
    """20 views of 1024 x 768 of the test scene covered in photographs, every other one at 1.25 times the focal,
    the focal of the others given: one camera posed them 2.9° off at 5 times the usual noise with "0 warnings".
    The images' own focals, solved from the poses the one focal bent, end the first round a third of the way to
    the other focal with 0.7 of the noise; from there they go on to both focals rendered."""
    f, width, height = 820.0, 1024, 768
    scene = rendered_scene.Scene(seed=23026, n_views=20, texture=photo_texture_or_skip())
    cameras = [geometry.CameraIntrinsics("PINHOLE", width, height, {
        "focal_length_x": g, "focal_length_y": g, "principal_point_x": width / 2, "principal_point_y": height / 2})
        for g in [f, 1.25 * f] * 10]
    folder, _ = rendered_scene.render_once(tmp_path_factory, "two_focals_given", cameras, scene)
    done = run_example(folder, tmp_path, "--focal", f"{f:g}")
    assert done.returncode == 0, done.stdout + done.stderr
    summary = done.stdout[done.stdout.index("\nsummary"):]
    warned = [line for line in summary.splitlines() if ONE_CAMERA in line]
    assert len(warned) == 1 and "20 of 20 images posed" in summary, done.stdout
    low, high = warned[0].split("the focals ")[1].split(":")[0].split(" px to ")
    assert abs(float(low) / f - 1) < 0.05 and abs(float(high.split()[0]) / (1.25 * f) - 1) < 0.05, warned


@pytest.mark.parametrize("ratio", [0.88, 1.12], ids=["given short", "given long"])
def test_a_focal_given_off_the_one_the_photographs_share_is_named_as_the_given_one(ratio, tmp_path_factory,
                                                                                  tmp_path):
    """16 views of the test scene at one focal, given 12 % short or long: every image's own focal ends nearer the
    one rendered than the one given (on 480 x 360, 3 % off it from 12 %). The warning names the given focal, not
    other cameras."""
    scene = rendered(tmp_path_factory, "one_focal", rendered_scene.Scene(seed=5, n_views=16))
    done = run_example(scene.folder, tmp_path, "--focal", f"{ratio * FOCAL:g}")
    assert done.returncode == 0, done.stdout + done.stderr
    summary = done.stdout[done.stdout.index("\nsummary"):]
    assert "16 of 16 images posed" in summary and "0 warnings" not in summary, summary
    warned = [line for line in summary.splitlines() if "the focal given may be wrong" in line]
    assert len(warned) == 1 and ONE_CAMERA not in summary, summary
    low, high = warned[0].split("every image's focal ends at ")[1].split(",")[0].split(" px to ")
    for own in (float(low), float(high.split()[0])):
        assert abs(own - FOCAL) < abs(own - ratio * FOCAL), warned


def test_two_focals_on_a_short_track_whose_focal_runs_off_the_vote_are_not_posed_without_a_word(tmp_path_factory,
                                                                                                 tmp_path):
    """16 views on a fifth of the test scene's track, every other one at 1.15 times the focal: the focal ran from
    the tracks' vote to 9 times it, the views 4° off, with "0 warnings"; the warning says how far it ran and
    asks for the focal."""
    scene = rendered_scene.Scene(seed=31, n_views=16, track=0.2)
    cameras = [geometry.CameraIntrinsics("PINHOLE", WIDTH, HEIGHT, {
        "focal_length_x": f, "focal_length_y": f, "principal_point_x": WIDTH / 2, "principal_point_y": HEIGHT / 2})
        for f in [FOCAL, 1.15 * FOCAL] * 8]
    folder, _ = rendered_scene.render_once(tmp_path_factory, "two_focals_short_track", cameras, scene)
    done = run_example(folder, tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    summary = done.stdout[done.stdout.index("\nsummary"):]
    recon = orvane.io.read_zuvo(str(tmp_path / "scene.zuvo"))
    rotation, _ = rendered_scene.relative_pose_errors(scene, recon["quaternions_wxyz"], recon["translations_xyz"])
    ran = [line for line in summary.splitlines() if "the tracks vote for: the matches may not tell it" in line]
    assert ran or float(np.median(rotation)) < 0.1, (float(np.median(rotation)), summary)
    assert not ran or ran[0].rstrip().endswith("give --focal F where it is known"), ran


def test_a_plane_grown_into_a_solution_of_its_own_is_probed_and_never_posed_so_without_a_word(tmp_path_factory,
                                                                                               tmp_path):
    """16 views of 640 x 480 of a plane 20 units away with two boxes, seen across 33°, covered in photographs:
    the tracks vote for a focal 44 % long, and the seed through it grows into a solution of its own, the focal
    16 % long at 7 times the noise, the views 5° off, which was posed with "0 warnings". Its poses put the
    best-matched pairs' matches several times as far from their epipolar planes as each pair's own geometry,
    with a lens or without: the focal is probed, and the views are posed as with the focal given. Without
    the probes (of the focal and of other seeds), a warning says so and asks for the focal."""
    scene = rendered_scene.FarWall(seed=25207, n_views=16, texture=photo_texture_or_skip(), distance=20.0,
                                   spread=12.0, slabs=False, boxes=2)
    folder, _ = rendered_scene.render_once(tmp_path_factory, "plane_in_a_solution_of_its_own",
                                           pinhole(640, 480, 420.0), scene)
    held = "times as far as each pair's own two-view geometry"
    errors = {}
    for run, done in (("given", lambda out: run_example(folder, out, "--focal", "420")),
                      ("default", lambda out: run_example(folder, out)),
                      ("unprobed", lambda out: run_patched(folder, out, "reconstruct.PROBE_FACTORS = (); "
                                                                       "reconstruct.SEED_PROBES = 0"))):
        done = done(tmp_path / run)
        assert done.returncode == 0, done.stdout + done.stderr
        recon = orvane.io.read_zuvo(str(tmp_path / run / "scene.zuvo"))
        rotation, _ = rendered_scene.relative_pose_errors(scene, recon["quaternions_wxyz"], recon["translations_xyz"])
        errors[run] = float(np.median(rotation))
        warned = [line for line in done.stderr.splitlines() if held in line]
        if run == "unprobed":
            assert len(warned) == 1 and warned[0].endswith("every pose may be off; give --focal F where it is known"), (
                done.stderr)
        else:
            assert warned == [] and "0 warnings" in done.stdout.splitlines()[-1], done.stdout + done.stderr
        assert ("times as far as their own geometry: seed and growth again" in done.stdout) == (run == "default"), (
            done.stdout)
    assert errors["given"] < 0.05 and errors["default"] < 3 * errors["given"] < errors["unprobed"] / 10, errors


def test_one_photograph_of_another_focal_among_many_is_named(tmp_path_factory, tmp_path):
    """16 views of 640 x 480, the middle one at 1.1 times the focal: one camera keeps the noise of the rest and
    poses that view 0.9° off. Its own focal alone walks off the others', and the warning names it."""
    f = 500.0
    scene = rendered_scene.Scene(seed=9, n_views=16)
    cameras = [geometry.CameraIntrinsics("PINHOLE", 640, 480, {
        "focal_length_x": g, "focal_length_y": g, "principal_point_x": 320.0, "principal_point_y": 240.0})
        for g in [f] * 8 + [1.1 * f] + [f] * 7]
    folder, _ = rendered_scene.render_once(tmp_path_factory, "one_other_focal", cameras, scene)
    done = run_example(folder, tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    summary = done.stdout[done.stdout.index("\nsummary"):]
    warned = [line for line in summary.splitlines() if ONE_CAMERA in line]
    assert len(warned) == 1 and "16 of 16 images posed" in summary, done.stdout
    named = warned[0].split("with a focal of each image's own, ")[1].split(" ends off")[0]
    assert named.startswith("view_08.png (") and f < float(named.split("(")[1].split(" px")[0]) <= 1.1 * f, warned


def test_a_view_facing_a_plane_squarely_is_not_named_for_the_focal_it_trades_with_its_distance(tmp_path_factory,
                                                                                                tmp_path):
    """20 views of 640 x 480 of a plane alone 20 units away across 28°, one camera: the middle view faces the
    plane squarely, so its own focal walks off the others' (678 px for 560) with its distance, and takes none of
    its noise. Nothing says the photographs may not share one camera; with the noise check left out, it did."""
    scene = rendered_scene.FarWall(seed=645, n_views=20, distance=20.0, spread=10.0, texels_per_unit=35,
                                   slabs=False)
    folder, _ = rendered_scene.render_once(tmp_path_factory, "plane_faced_squarely", pinhole(640, 480, 560.0),
                                           scene)
    done = run_example(folder, tmp_path / "default")
    assert done.returncode == 0 and "20 of 20 images posed" in done.stdout, done.stdout + done.stderr
    assert ONE_CAMERA not in done.stdout + done.stderr, done.stdout
    recon = orvane.io.read_zuvo(str(tmp_path / "default" / "scene.zuvo"))
    rotation, _ = rendered_scene.relative_pose_errors(scene, recon["quaternions_wxyz"], recon["translations_xyz"])
    assert np.percentile(rotation, 90) < 0.05, np.percentile(rotation, [50, 90])
    unchecked = run_patched(folder, tmp_path / "unchecked", "reconstruct.ODD_FOCAL_ERRORS = -1e9")
    assert unchecked.returncode == 0, unchecked.stdout + unchecked.stderr
    assert "with a focal of each image's own, view_10.png (" in unchecked.stderr, unchecked.stdout + unchecked.stderr


def moved_turn(seed, jitter, n_views=16, texture=None):
    """A panorama taken by hand: the views of rendered_scene.Turn (120° about one centre, the points 4 to 11
    units away), each centre moved by up to `jitter` units along each axis."""
    return rendered_scene.Turn(seed=seed, n_views=n_views, texture=texture, moved=jitter)


def assert_every_view_posed_within(out, scene, degrees):
    """The 16 views of `scene` that the chain wrote to `out` are all posed, 90 % of their relative rotations
    within `degrees` of the rendered ones."""
    recon = orvane.io.read_zuvo(str(out / "scene.zuvo"))
    order = [int(name[5:7]) for name in recon["image_names"]]
    assert sorted(order) == list(range(16))
    errors = rendered_scene.relative_rotation_errors(rendered_scene.rotation_matrices(recon["quaternions_wxyz"]),
                                                     np.asarray(scene.rotations)[order])
    assert np.percentile(errors, 90) < degrees, np.percentile(errors, [50, 90])


@pytest.mark.parametrize("seed, jitter", [(13, 0.08), (29, 0.05)], ids=["1 % of the depth", "0.6 %"])
def test_a_turn_that_barely_moved_goes_on_from_the_seed_that_leaves_the_least_noise(seed, jitter, tmp_path_factory,
                                                                                     tmp_path):
    """Views of a panorama whose centre moved by up to 1 % of the depth. The pairs that overlap show under 2°
    of parallax; views 56° apart, 52 matches of which a rotation explains 34, gave the seed a parallax of 6.8°,
    and growth from it posed every view 1.25° off (0.57° on the other capture) at twice the noise, without a
    word. Seeded from the next pairs, the run that leaves the least noise poses them; or else the focal's probe
    from another pair does, which holds the observations far closer while a turn explains it as it does the
    first."""
    scene = rendered(tmp_path_factory, f"moved_turn_{seed}", moved_turn(seed, jitter))
    done = run_example(scene.folder, tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert ("the seed's depth rests on little (a rotation explains most of its matches)" in done.stdout
            or went_on_from_the_probe(done.stdout)), done.stdout
    assert_every_view_posed_within(tmp_path, scene.scene, 0.1)


def went_on_from_the_probe(stdout):
    """Whether the chain went on from a probe that a turn explains as well as the first run, which it holds far
    closer than that run."""
    return any(line.startswith("probe ") and "explains that run nearly as well, as it does the first" in line
               and line.endswith("going on from there") for line in stdout.splitlines())


@pytest.mark.parametrize("seed, jitter, options", [(31, 0.05, []), (43, 0.03, []), (11, 0.05, []),
                                                   (31, 0.05, ["--focal", f"{FOCAL:g}"])],
                         ids=["0.5 % of the depth", "0.3 %", "a fisheye vote", "known focal"])
def test_a_turn_that_barely_moved_is_adjusted_again_from_the_centres_its_rotations_leave(seed, jitter, options,
                                                                                        tmp_path_factory, tmp_path):
    """Views of a panorama whose centre moved by up to 0.5 % (0.3 %) of the depth, seeded from views 56° apart
    that hold their points. The depths and the centres trade there, and the adjustment after growth ended where
    growth left the centres: every view 0.74° (0.38°) off, 0.64° with the focal given, at 1.3 to 1.7 times the
    noise it leaves from the right centres, without a word. Adjusted again from the centres that the rotations
    leave, it ends at that noise and poses them. Nor does the chain advise what the observations rule out: on
    one of them the tracks voted for a fisheye that the two-view matches of a few pairs fit about as well,
    and the pinhole holds every observation; with the focal given, the residuals bend 0.04 px along the radius,
    a third of the noise, which no lens takes up. Where the focal's probe holds the observations far closer,
    the turn's centres go on only where they lower the noise further."""
    scene = rendered(tmp_path_factory, f"moved_turn_{seed}_{jitter}", moved_turn(seed, jitter))
    done = run_example(scene.folder, tmp_path, *options)
    assert done.returncode == 0, done.stdout + done.stderr
    turn = [line for line in done.stdout.splitlines() if line.startswith("turn ") and "one centre leaves" in line]
    assert len(turn) == 1 and "adjusted again from the centres its rotations leave" in turn[0], done.stdout
    assert turn[0].endswith(": going on from there") or went_on_from_the_probe(done.stdout), done.stdout
    assert_every_view_posed_within(tmp_path, scene.scene, 0.1)
    summary = [line for line in done.stdout.splitlines() if line.startswith("summary ")]
    assert summary and summary[0].endswith("; 0 warnings"), done.stdout


def test_a_turn_by_hand_whose_rounds_kept_the_seeds_depths_goes_on_from_one_centre(tmp_path_factory, tmp_path):
    """Views of a panorama whose centre moved by up to 0.5 % of the depth, the focal given: every round, and the
    starts from the centres the rotations leave, stayed where the seed's depths led them, and the views were
    posed 0.46° off at 0.183 px of noise with a warning of 0.026°. Solved again from one centre, the last
    round leaves 0.115 px and the views are posed as closely as by default, without a warning."""
    scene = rendered(tmp_path_factory, "moved_turn_37_0.05", moved_turn(37, 0.05))
    done = run_example(scene.folder, tmp_path, "--focal", f"{FOCAL:g}")
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    again = [line for line in lines if line.startswith("turn ") and "solved again from one centre" in line]
    assert len(again) == 1 and again[0].endswith(": going on from there"), done.stdout
    before, after = (float(v.split(" px")[0]) for v in again[0].split("leaves ")[1].split("against "))
    assert before < 0.8 * after, again[0]
    assert_every_view_posed_within(tmp_path, scene.scene, 0.03)
    assert lines[-1].endswith("; 0 warnings"), done.stdout


@pytest.mark.parametrize("name, scene", [
    ("hand_turn_pair_fisheye_photographs",
     lambda: rendered_scene.Turn(seed=10504, n_views=14, texture=photo_texture_or_skip(), moved=0.02)),
    ("hand_turn_90_noise", lambda: rendered_scene.Turn(seed=11023, n_views=14, yaw_deg=90.0, moved=0.03))],
    ids=["photographs", "noise"])
def test_a_turn_by_hand_within_the_margin_until_a_later_round_is_solved_as_nearly_turned(name, scene,
                                                                                         tmp_path_factory, tmp_path):
    """14 views of 640 x 480 turning 120° (180°) about one centre moved by up to 0.02 (0.03). After growth a
    turn left the observations within 1.5 times the residuals, and the chain went on as if the views had moved;
    the rounds after that lowered the noise past the stop's margin, and the views were posed 0.29° (0.36°) off
    with "0 warnings". Solved again from one centre as views that nearly only turned, they are posed. (Through
    another BLAS the turn after growth left the noise-textured views 1.5015 times the residuals, just past the
    margin, and the adjustment from its centres posed them before the last round.)"""
    scene = scene()
    folder, _ = rendered_scene.render_once(tmp_path_factory, name, pinhole(640, 480, 500.0), scene)
    done = run_example(folder, tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    again = [line for line in done.stdout.splitlines() if line.startswith("turn ") and "from one centre" in line]
    assert len(again) == 1, done.stdout
    recon = orvane.io.read_zuvo(str(tmp_path / "scene.zuvo"))
    assert len(recon["image_names"]) == 14
    rotation, _ = rendered_scene.relative_pose_errors(scene, recon["quaternions_wxyz"], recon["translations_xyz"])
    assert np.median(rotation) < 0.05, np.percentile(rotation, [50, 90])


def test_a_view_that_overlaps_the_others_by_a_corner_is_named_as_held_loosely(tmp_path_factory, tmp_path):
    """12 views of a panorama taken by hand (120°, each centre moved by up to 0.5 % of the depth) and a 13th
    turned 46° past the last, which overlaps it by a few degrees. Its 169 observations in one strip of the
    image hold its rotation 52 times less closely than the median view's, and it was posed 1.4° off, the
    others within 0.08°, with a warning that its own focal walked off the others', that the photographs may not
    share one camera. The warning names it as held loosely, and it alone; its focal says nothing of a camera.
    Through another machine's libraries the run ended in another basin, the view held 9.3 times as loosely as
    the median and posed within 0.06° at the median of its pairs: unnamed, it is posed as closely as that."""
    scene = moved_turn(13, 0.05, n_views=12)
    yaw = np.radians(60.0 + 46.0)
    centre = scene.centres[-1] + np.random.default_rng(22).uniform(-1.0, 1.0, 3) * 0.05
    scene.rotations = np.concatenate([scene.rotations, rendered_scene._look_at(
        centre, centre + [np.sin(yaw), -0.15, -np.cos(yaw)], 0.02)[None]])
    scene.centres = np.concatenate([scene.centres, centre[None]])
    folder = rendered(tmp_path_factory, "moved_turn_corner", scene).folder
    done = run_example(folder, tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    summary = done.stdout[done.stdout.index("\nsummary"):]
    assert "13 of 13 images posed" in summary and "; 1 warning" in summary, summary
    warned = [line for line in summary.splitlines() if "hold its rotation" in line]
    assert ONE_CAMERA not in summary
    if warned:
        assert len(warned) == 1 and warned[0].startswith("  warning: the observations of view_12.png ("), summary
        assert "its pose may be off; photographs that overlap it more would hold it" in warned[0]
        return
    recon = orvane.io.read_zuvo(str(tmp_path / "scene.zuvo"))
    order = [int(name[5:7]) for name in recon["image_names"]]
    errors = rendered_scene.relative_rotation_errors(rendered_scene.rotation_matrices(recon["quaternions_wxyz"]),
                                                     np.asarray(scene.rotations)[order])
    i, j = np.triu_indices(len(order), 1)
    corner = (np.asarray(order)[i] == 12) | (np.asarray(order)[j] == 12)
    assert np.median(errors[corner]) < 0.2, np.median(errors[corner])


def turned_views(far_only=(), corner=()):
    """An adjustment's state of 8 views of 640 x 480 turning 70° about nearly one centre, the points 8 to 12
    units away and a fifth of them directions, with every observation kept: the views in `far_only` see only
    the directions, those in `corner` only the few points in one corner of the image."""
    rng = np.random.default_rng(4)
    camera = geometry.CameraIntrinsics("PINHOLE", 640, 480, {
        "focal_length_x": 500.0, "focal_length_y": 500.0, "principal_point_x": 320.0, "principal_point_y": 240.0})
    yaws = np.radians(np.linspace(-35.0, 35.0, 8))
    rotations = [rendered_scene._look_at(np.zeros(3), [np.sin(a), 0.0, -np.cos(a)], 0.0) for a in yaws]
    centres = rng.uniform(-0.02, 0.02, (8, 3))
    directions = rng.normal(size=(3000, 3)) * [1.0, 0.3, 0.0] + [0.0, 0.0, -1.0]
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    far = rng.random(3000) < 0.2
    points = np.where(far[:, None], directions, directions * rng.uniform(8.0, 12.0, (3000, 1)))
    obs_xy, obs_image, obs_point = [], [], []
    for k, (r, c) in enumerate(zip(rotations, centres)):
        p = points @ r.T + np.where(far[:, None], 0.0, -r @ c)
        seen = p[:, 2] < 0
        pixels = np.full((3000, 2), np.nan)
        pixels[seen] = camera.ray_to_pixel_batch(np.ascontiguousarray(p[seen]))
        inside = seen & np.all((pixels > 0) & (pixels < [640, 480]), axis=1)
        if k in far_only:
            inside &= far
        if k in corner:
            inside &= np.all(pixels < [110, 80], axis=1)
        mine = np.flatnonzero(inside)
        obs_xy.append(pixels[mine]); obs_image.append(np.full(len(mine), k)); obs_point.append(mine)
    adjusted = {"cameras": [camera], "quaternions_wxyz": np.array([
        geometry.RotQuaternion.from_rotation_matrix(r).to_wxyz_array() for r in rotations]),
        "translations": np.array([-r @ c for r, c in zip(rotations, centres)]), "points": points,
        "point_at_infinity": far, "free_point_decision": {"sigma_px": 0.2}}
    obs_image, obs_point = np.concatenate(obs_image).astype(np.uint32), np.concatenate(obs_point).astype(np.uint32)
    return adjusted, np.ones(len(obs_image), bool), obs_image, obs_point


def test_how_closely_its_observations_hold_a_view_does_not_rest_on_its_shift():
    """A view that sees only directions leaves its shift free, which holds nothing of its turn: it is held
    about as closely as the others (it was called unbounded when the shift's freedom was read as the turn's).
    A view that sees a corner of the image alone is held over 10 times as loosely, and only it."""
    sys.path.insert(0, str(EXAMPLE.parent))
    try:
        import reconstruct
    finally:
        sys.path.remove(str(EXAMPLE.parent))
    spreads, counts = reconstruct.rotation_spreads_deg(*turned_views(far_only=(3,)))
    assert np.all(np.isfinite(spreads)) and spreads[3] < 3 * np.median(spreads), (spreads, counts)
    weak, spreads, counts = reconstruct.weak_views(*turned_views(corner=(7,)))
    assert list(weak) == [7] and counts[7] < 0.1 * np.median(counts), (spreads, counts)



def test_a_last_round_does_not_keep_an_observation_of_a_point_behind_its_camera():
    """The round without the near points does not keep an observation whose point it found behind the camera,
    where it measures nothing, nor the other of a point so left with one; the views' rotations are measured on
    the rest (a kept observation of a point behind its camera crashed that measure, and its error in the file
    was infinite)."""
    sys.path.insert(0, str(EXAMPLE.parent))
    try:
        import reconstruct
    finally:
        sys.path.remove(str(EXAMPLE.parent))
    adjusted, keep, obs_image, obs_point = turned_views()
    camera = adjusted["cameras"][0]
    rotations = reconstruct.rotation_stack(adjusted)
    centres = -np.einsum("nji,nj->ni", rotations, adjusted["translations"])
    obs_xy = np.full((len(obs_image), 2), np.nan)
    for k in range(len(rotations)):
        mine = obs_image == k
        p = adjusted["points"][obs_point[mine]]
        far = adjusted["point_at_infinity"][obs_point[mine]]
        obs_xy[mine] = camera.ray_to_pixel_batch(np.ascontiguousarray(
            p @ rotations[k].T + np.where(far[:, None], 0.0, adjusted["translations"][k])))
    seen = np.bincount(obs_point, minlength=len(adjusted["points"]))
    behind = next(int(p) for p in obs_point if seen[p] == 2 and not adjusted["point_at_infinity"][p])
    points = adjusted["points"].copy()
    first = np.flatnonzero(obs_point == behind)[0]
    points[behind] = 2 * centres[obs_image[first]] - points[behind]     # mirrored through the first camera
    solved, kept = reconstruct.round_without(dict(adjusted, points=points), keep, None, obs_xy, obs_image,
                                             obs_point, 2.0, 0.2, False)
    twice = seen[obs_point] >= 2            # a point seen once is no point of the round
    assert not kept[obs_point == behind].any() and kept.sum() == twice.sum() - 2, (kept.sum(), twice.sum())
    assert np.all(np.isfinite(solved["residual_norms"][kept]))
    weak, spreads, counts = reconstruct.weak_views(solved, kept, obs_image, obs_point)
    assert np.all(np.isfinite(spreads)) and not len(weak), spreads


def test_a_turn_fitted_from_rotations_far_off_leaves_every_observation_outside_its_gate():
    """A turn about one centre fitted from rotations that no turn is near (views of 8 turning 70°, posed as if
    97° apart each): after the first round no observation lies within the gate, and the fit stops there with
    every residual beyond it (the next round divided an empty sum, and the script stopped on a cast error)."""
    sys.path.insert(0, str(EXAMPLE.parent))
    try:
        import reconstruct
    finally:
        sys.path.remove(str(EXAMPLE.parent))
    adjusted, keep, obs_image, obs_point = turned_views()
    camera, rotations = adjusted["cameras"][0], reconstruct.rotation_stack(adjusted)
    obs_xy = np.full((len(obs_image), 2), np.nan)
    for k in range(len(rotations)):
        mine = obs_image == k
        far = adjusted["point_at_infinity"][obs_point[mine]]
        seen = adjusted["points"][obs_point[mine]] @ rotations[k].T
        obs_xy[mine] = camera.ray_to_pixel_batch(np.ascontiguousarray(
            seen + np.where(far[:, None], 0.0, adjusted["translations"][k])))
    apart = [rendered_scene._look_at(np.zeros(3), [np.sin(a), 0.0, -np.cos(a)], 0.0)
             for a in np.radians(np.arange(8) * 97.0)]
    quaternions = np.array([geometry.RotQuaternion.from_rotation_matrix(r).to_wxyz_array() for r in apart])
    residuals, turn = reconstruct.turn_residuals_px(dict(adjusted, quaternions_wxyz=quaternions), obs_xy, obs_image,
                                                    obs_point, keep)
    assert residuals.shape == (len(obs_image),) and np.all(residuals >= 4.0) and turn.shape == (8, 3, 3)
    # From the rotations it was rendered with, the same fit is exact.
    residuals, _ = reconstruct.turn_residuals_px(adjusted, obs_xy, obs_image, obs_point, keep)
    assert np.median(residuals) < 1.0

def test_two_views_that_three_points_or_none_join_to_the_others_are_a_loose_group():
    """Of 8 views turning 70°, the last two keep only 3 of the points they share with the others: each is held
    on its own as closely as any (their own points), but the two as one body 74 times as loosely as the median
    view, and they come out as a group, by that spread or, given a pair across whose matches agree by more than
    twice the 3 points, by that pair. Keeping none of those points, the two are a tree of their own, and the warning
    says that nothing holds their turn (a spread of 0° said so before). With every observation kept there are no
    groups."""
    sys.path.insert(0, str(EXAMPLE.parent))
    try:
        import reconstruct
    finally:
        sys.path.remove(str(EXAMPLE.parent))
    adjusted, keep, obs_image, obs_point = turned_views()
    n_points = len(adjusted["points"])
    last_two = np.zeros(n_points, bool)
    last_two[obs_point[obs_image >= 6]] = True
    shared = np.flatnonzero(last_two & np.isin(np.arange(n_points), obs_point[obs_image < 6]))
    apart = keep & ~(last_two[obs_point] & (obs_image < 6) & ~np.isin(obs_point, shared[:3]))
    cut = keep & ~(last_two[obs_point] & (obs_image < 6))
    for kept, matched, groups in ((apart, [], [[0, 1, 2, 3, 4, 5], [6, 7]]),
                                  (cut, [], [[0, 1, 2, 3, 4, 5], [6, 7]]),
                                  (apart, [(5, 6, 400)], [[0, 1, 2, 3, 4, 5], [6, 7]]),
                                  (keep, [(5, 6, 400)], None)):
        weak, spreads, counts = reconstruct.weak_views(adjusted, kept, obs_image, obs_point)
        assert not len(weak), spreads
        found = reconstruct.loose_groups(adjusted, kept, obs_image, obs_point, spreads, counts, matched,
                                         lambda a, b: 380, weak)
        if groups is None:
            assert found is None
            continue
        assert [list(g) for g in found[0]] == groups
        widest, median = found[2]
        assert widest > 10 * median
        assert found[1] == ((5, 6, 380, 3) if matched else None)
        assert np.isinf(widest) == (kept is cut), widest
        text = reconstruct.loose_group_warning(found, [f"view_{k:02d}.png" for k in range(8)], {(5, 6): 400})
        assert text.startswith("the posed views fall into 2 groups that few shared points join (view_00.png, "
                               "view_01.png, view_02.png, view_03.png, view_04.png, view_05.png; view_06.png, "
                               "view_07.png): "), text
        assert ("view_05.png and view_06.png agree on a relative pose by 380 of their 400 matches, where the poses "
                "keep 3 points between their groups" if matched else
                "no point the poses keep is seen from both sides of the groups: nothing holds their turn against each "
                "other" if kept is cut else "the others hold a group's turn as a whole to "
                f"{widest:.2g}° (one standard deviation), over 10 times as loosely as the median view holds its "
                f"own ({median:.2g}°)") in text, text

def test_views_that_share_points_with_their_neighbours_alone_are_named_where_few_points_join_them(
        tmp_path_factory, tmp_path):
    """12 views of 480 x 360 turning 360° in steps of 33° at 51° of view, each centre moved by up to 0.04: a view
    shares points with its neighbours alone, and growth posed views from the few chance matches of views that do
    not overlap, 57° off at the median, with a lens warning alone. The groups are named, with a pair of
    neighbours whose own matches agree on a relative pose that the poses leave out; the views are posed over 10
    times as far off across the groups as within any, unless the focal ran off with them too (through another
    machine's libraries, to 3.9 times the vote's), which a warning of its own says of every pose."""
    scene = rendered_scene.Turn(seed=6000, n_views=12, yaw_deg=180.0, moved=0.04)
    folder, _ = rendered_scene.render_once(tmp_path_factory, "turn_360", pinhole(480, 360, 503.0), scene)
    done = run_example(folder, tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    summary = done.stdout[done.stdout.index("\nsummary"):]
    warned = [line for line in summary.splitlines() if "few shared points join" in line]
    assert len(warned) == 1, summary
    found = re.fullmatch(r"  warning: the posed views fall into (\d+) groups that few shared points join \((.*)\): "
                         r"(view_\d\d\.png) and (view_\d\d\.png) agree on a relative pose by (\d+) of their (\d+) "
                         r"matches, where the poses keep (\d+) points? between their groups; the groups' poses "
                         r"relative to each other may be off, and photographs that overlap across them would hold "
                         r"them", warned[0])
    assert found, warned[0]
    groups = [g.split(", ") for g in found[2].split("; ")]
    assert len(groups) == int(found[1]) >= 2
    recon = orvane.io.read_zuvo(str(tmp_path / "scene.zuvo"))
    assert sorted(n for g in groups for n in g) == sorted(recon["image_names"])
    a, b = found[3], found[4]
    assert abs(int(a[5:7]) - int(b[5:7])) == 1 and not any(a in g and b in g for g in groups)
    agreeing, matches, kept = int(found[5]), int(found[6]), int(found[7])
    assert 2 * kept < agreeing <= matches
    mine = rendered_scene.rotation_matrices(recon["quaternions_wxyz"])
    truth = np.asarray(scene.rotations)[[int(n[5:7]) for n in recon["image_names"]]]
    errors = rendered_scene.relative_rotation_errors(mine, truth)
    group_of = [next(k for k, g in enumerate(groups) if n in g) for n in recon["image_names"]]
    i, j = np.triu_indices(len(group_of), 1)
    within = np.array([group_of[x] == group_of[y] for x, y in zip(i, j)])
    if any("the tracks vote for: the matches may not tell it" in line and "every pose may be off" in line
           for line in summary.splitlines()):
        return
    assert np.median(errors[~within]) > 10 * np.max(errors[within]), (errors[within], errors[~within])


@pytest.mark.parametrize("options", [[], ["--focal", "500"]], ids=["estimated focal", "known focal"])
def test_views_posed_in_groups_are_not_sent_to_another_lens_for_the_bend_their_groups_leave(options, tmp_path_factory,
                                                                                           tmp_path):
    """12 pinhole views of 640 x 480 covered in photographs turning 180° while moving by up to 0.05: growth posed
    half of them in two groups that few points join, whose poses bent the residuals over the noise, and no lens
    took the bend up. The warning of the groups stands; the one that sent them to --lens or --model is gone."""
    scene = rendered_scene.Turn(seed=19703, n_views=12, yaw_deg=180.0, moved=0.05, texture=photo_texture_or_skip())
    folder, _ = rendered_scene.render_once(tmp_path_factory, "turn_180_groups_photographs", pinhole(640, 480, 500.0),
                                           scene)
    done = run_example(folder, tmp_path, *options)
    assert done.returncode == 0, done.stdout + done.stderr
    summary = done.stdout[done.stdout.index("\nsummary"):]
    assert any("few shared points join" in line for line in summary.splitlines()), summary
    assert "--lens N" not in done.stderr and "--model" not in done.stderr, done.stderr


def photographs():
    """The real photographs scripts/test_photographs leaves in its cache, as arrays; None where they are missing."""
    from PIL import Image

    folder = pathlib.Path(os.environ.get("ORVANE_TEST_PHOTOGRAPHS",
                                         pathlib.Path.home() / ".cache" / "orvane" / "photographs"))
    paths = [folder / name for name in ("leuvenA.jpg", "graf1.png", "box.png")]
    if not all(p.is_file() for p in paths):
        return None
    return [np.asarray(Image.open(p).convert("RGB")) for p in paths]


def photo_texture_or_skip():
    """The texture rendered_scene makes of those photographs; the test skips where they are missing."""
    photos = photographs()
    if photos is None:
        pytest.skip("scripts/test_photographs found no photographs")
    return rendered_scene.photo_texture(photos)


def test_a_seed_that_chance_matches_posed_is_left_for_one_whose_images_hold_their_points(tmp_path_factory,
                                                                                       tmp_path):
    """16 views of 800 x 600 covered in photographs, turning 120° while moving by 0.6 % of the depth. Views 96°
    apart share a few dozen matches, most of them chance's, and seeded the capture: growth kept the second
    view 83° off, 2 % of its observations within 3 px of the points, and the chain wrote it with a warning
    that it had a focal of its own. That seed is left, and so are the pairs whose consensus holds no more of
    their matches."""
    scene = moved_turn(102, 0.05, texture=photo_texture_or_skip())
    camera = geometry.CameraIntrinsics("PINHOLE", 800, 600, {
        "focal_length_x": 640.0, "focal_length_y": 640.0, "principal_point_x": 400.0, "principal_point_y": 300.0})
    folder, _ = rendered_scene.render_once(tmp_path_factory, "moved_turn_photographs", camera, scene)
    done = run_example(folder, tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "of the points grown from the pair, under" in done.stdout, done.stdout
    assert ONE_CAMERA not in done.stdout
    assert_every_view_posed_within(tmp_path, scene, 0.1)


def test_a_turn_by_hand_whose_matches_hold_the_rotations_loosely_is_not_posed_without_a_word(tmp_path_factory,
                                                                                             tmp_path):
    """16 views of 800 x 600 covered in photographs, turning 240° while each centre moved by up to 0.02 (0.2 % to
    0.5 % of the depth): the centres and depths trade with the rotations, and the views were posed 0.11° off
    at 0.13 px of noise, without a word (0.083° with the focal given). Each quarter of the points alone turns
    them 0.10° from where all of them put them, far over the noise at the focal: a warning says so."""
    scene = rendered_scene.Turn(seed=204, n_views=16, texture=photo_texture_or_skip(), yaw_deg=120.0)
    scene.centres = scene.centres + np.random.default_rng(207).uniform(-1, 1, scene.centres.shape) * 0.02
    scene.size = 1.0
    camera = geometry.CameraIntrinsics("PINHOLE", 800, 600, {
        "focal_length_x": 700.0, "focal_length_y": 700.0, "principal_point_x": 400.0, "principal_point_y": 300.0})
    folder, _ = rendered_scene.render_once(tmp_path_factory, "loosely_held_turn", camera, scene)
    done = run_example(folder, tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    summary = done.stdout[done.stdout.index("\nsummary"):]
    warned = [line for line in summary.splitlines() if "the views nearly only turned, and their matches hold" in line]
    assert len(warned) == 1 and "16 of 16 images posed" in summary, done.stdout
    stated = float(warned[0].split("rotations to about ")[1].split("°")[0])
    recon = orvane.io.read_zuvo(str(tmp_path / "scene.zuvo"))
    order = [int(name[5:7]) for name in recon["image_names"]]
    errors = rendered_scene.relative_rotation_errors(rendered_scene.rotation_matrices(recon["quaternions_wxyz"]),
                                                     np.asarray(scene.rotations)[order])
    # What the warning states is the error's scale, not a bound a pose keeps to.
    assert stated / 4 < np.median(errors) < 4 * stated, (stated, np.median(errors))


def test_a_fisheye_probe_whose_growth_poses_a_pair_alone_holds_the_observations_worse(tmp_path_factory, tmp_path):
    """14 views of 640 x 480 covered in photographs, turning about one centre moved by up to 0.02: the fisheye
    the vote also read seeds and grows 2 of the 14 views, which leave too few observations for the adjustment
    to measure a noise. Its probe said so with a traceback; it is a model that holds the observations worse."""
    scene = rendered_scene.Turn(seed=10504, n_views=14, texture=photo_texture_or_skip(), moved=0.02)
    folder, _ = rendered_scene.render_once(tmp_path_factory, "hand_turn_pair_fisheye_photographs",
                                           pinhole(640, 480, 500.0), scene)
    done = run_example(folder, tmp_path)
    assert "Traceback" not in done.stderr, done.stderr
    probes = [line for line in done.stdout.splitlines() if line.startswith("probe") and "as a fisheye (" in line]
    assert len(probes) == 1 and "too few observations to measure the noise" in probes[0], done.stdout
    assert "it holds the observations worse than the pinhole" in probes[0], probes
