"""A capture with little parallax through the documented chain: docs/examples/reconstruct.py on 20 views of a far,
mostly planar wall (a homography explains every pair's matches) seeds from the plane, poses every view where
it was rendered, with or without the focal length; a plane alone whose matches do not tell the focal, and
views that only turn on the spot, stop the chain with a sentence that says so."""

import os
import pathlib
import subprocess
import sys
import types

import numpy as np
import pytest

import rendered_scene
from orvane import _orvane as orvane

geometry, io = orvane.geometry, orvane.io
EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "examples" / "reconstruct.py"
WIDTH, HEIGHT, FOCAL = rendered_scene.WIDTH, rendered_scene.HEIGHT, rendered_scene.FOCAL


def run_example(folder, out_dir, *options):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(pathlib.Path(orvane.__file__).parents[1])] + os.environ.get("PYTHONPATH", "").split(os.pathsep)))
    return subprocess.run([sys.executable, str(EXAMPLE), str(folder), str(out_dir), *options],
                          capture_output=True, text=True, env=env, timeout=600)


def pinhole(width, height, focal):
    return geometry.CameraIntrinsics("PINHOLE", width, height, {
        "focal_length_x": focal, "focal_length_y": focal, "principal_point_x": width / 2,
        "principal_point_y": height / 2})


def rendered(tmp_path_factory, name, scene):
    folder, _ = rendered_scene.render_once(tmp_path_factory, name, pinhole(WIDTH, HEIGHT, FOCAL), scene)
    return types.SimpleNamespace(folder=folder, scene=scene)


def default_and_given(tmp_path_factory, tmp_path, name, scene, width, height, focal, camera=None, given=None):
    """(the default run's lines, the median relative rotation error of each run): the chain on the views of
    `scene` through `camera` (the pinhole of `focal`) by default and with the options `given` (the focal)."""
    folder, _ = rendered_scene.render_once(tmp_path_factory, name, camera or pinhole(width, height, focal), scene)
    lines, errors = None, {}
    for run, options in (("default", []), ("given", given or ["--focal", f"{focal:g}"])):
        done = run_example(folder, tmp_path / run, *options)
        assert done.returncode == 0, done.stdout + done.stderr
        recon = io.read_zuvo(str(tmp_path / run / "scene.zuvo"))
        rotation, _ = rendered_scene.relative_pose_errors(scene, recon["quaternions_wxyz"], recon["translations_xyz"])
        errors[run] = float(np.median(rotation))
        if run == "default":
            lines = done.stdout.splitlines()
    return lines, errors


@pytest.fixture(scope="module")
def far_wall(tmp_path_factory):
    """20 views of a wall 40 units away, the cameras spread over 4 units."""
    return rendered(tmp_path_factory, "far_wall", rendered_scene.FarWall(n_views=20))


@pytest.fixture(scope="module")
def flat_wall(tmp_path_factory):
    """20 views of a wall alone 30 units away, the cameras spread over 2 units: too little parallax for the
    tracks to give a pinhole focal."""
    return rendered(tmp_path_factory, "flat_far_wall",
                    rendered_scene.FarWall(n_views=20, distance=30.0, spread=2.0, slabs=False))


@pytest.fixture(scope="module")
def turning(tmp_path_factory):
    """8 views of the same wall from one centre, the camera turning across it."""
    return rendered(tmp_path_factory, "turning_on_the_spot", rendered_scene.FarWall(n_views=8, spread=0.0))


def homography_share(folder):
    """The least share, over the pairs with 30 matches or more, of a pair's essential inliers that its
    homography explains: the chain's seed rule skips a pair at 0.8 or more."""
    sys.path.insert(0, str(EXAMPLE.parent))
    try:
        import reconstruct
    finally:
        sys.path.remove(str(EXAMPLE.parent))
    names = sorted(os.listdir(folder))
    features = [orvane.sift.extract_sift(reconstruct.read_image(str(folder / n))) for n in names]
    positions = [f[0].astype(np.float64) for f in features]
    _, _, _, pairs, counts, matched, _, _ = reconstruct.match_corpus(features, positions)
    camera = reconstruct.make_camera("pinhole", FOCAL, WIDTH, HEIGHT, fixed=True)
    offsets = np.concatenate([[0], np.cumsum(counts, dtype=np.int64)])
    shares = []
    for p in np.flatnonzero(counts >= 30):
        i, j = pairs[p]
        m = matched[offsets[p]:offsets[p + 1]]
        x1, x2 = positions[i][m[:, 0]], positions[j][m[:, 1]]
        essential = geometry.estimate_essential_rays(camera.pixel_to_ray_batch(x1), camera.pixel_to_ray_batch(x2),
                                                     max_angle_rad=1.0 / FOCAL)
        homography = geometry.estimate_homography(x1, x2, max_error_px=2.0)
        if essential is not None and homography is not None:
            shares.append(homography["inliers"].sum() / essential["inliers"].sum())
    return min(shares)


@pytest.mark.parametrize("options", [["--focal", f"{FOCAL:g}"], []], ids=["known focal", "estimated focal"])
def test_a_far_plane_seeds_from_the_plane_and_poses_every_view(options, far_wall, tmp_path):
    done = run_example(far_wall.folder, tmp_path, *options)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "20 of 20 images posed" in done.stdout
    # A plane leaves the focal to trade with depth: an estimated one is seeded again through the adjusted one.
    # A seed from the plane has no reversed solution to probe for, so no probe seeds again.
    stages = [line.split()[0] for line in done.stdout.splitlines() if line.strip()]
    assert stages.count("two-view") == 1 + stages.count("refocus")
    assert ("refocus" in stages) == (not options) and "probe" not in stages, done.stdout
    recon = io.read_zuvo(str(tmp_path / "scene.zuvo"))
    assert recon["image_names"] == [f"view_{k:02d}.png" for k in range(20)]
    # Measured pair by pair, which needs no alignment: the cameras stand on a line, which a similarity on
    # their centres leaves free to turn about.
    rotation, direction = rendered_scene.relative_pose_errors(far_wall.scene, recon["quaternions_wxyz"],
                                                              recon["translations_xyz"])
    assert np.median(rotation) < 0.015 and np.percentile(rotation, 90) < 0.03, rotation
    assert np.median(direction) < 0.5, direction
    rotation, centre = rendered_scene.pose_errors(far_wall.scene, recon["quaternions_wxyz"], recon["translations_xyz"])
    assert rotation.max() < 0.05 and centre.max() < 0.01, (rotation.max(), centre.max())
    focal = recon["cameras"][0].focal_lengths[0]
    assert abs(focal / FOCAL - 1) < (1e-12 if options else 0.01), focal


def test_every_pair_of_the_far_plane_is_a_homography(far_wall):
    """What makes the scene one the seed rule skips pair by pair."""
    assert homography_share(far_wall.folder) >= 0.8


def test_views_that_only_turn_stop_with_a_sentence_that_says_so(turning, tmp_path):
    done = run_example(turning.folder, tmp_path, "--focal", f"{FOCAL:g}")
    assert done.returncode != 0
    assert done.stderr.strip().splitlines()[-1] == (
        "no image pair has a well-conditioned relative pose: a rotation explains the matches of every pair, so "
        "the camera only turned between the views and the points have no depth")
    assert not (tmp_path / "scene.zuvo").exists()


def posed_as_a_pinhole_or_asked_for_one(wall, tmp_path, options):
    """Runs the chain with `options` on `wall`: posed as a pinhole as well as the pinhole at the rendering
    focal poses it (the median relative rotation error within 5 times), or stopped naming the options that
    pose one. Returns the stage names of a run that posed, None for one that stopped."""
    def relative_rotation(out):
        recon = io.read_zuvo(str(tmp_path / out / "scene.zuvo"))
        rotation, _ = rendered_scene.relative_pose_errors(wall.scene, recon["quaternions_wxyz"],
                                                          recon["translations_xyz"])
        return recon["cameras"][0].model, float(np.median(rotation))

    done = run_example(wall.folder, tmp_path / "reference", "--model", "pinhole", "--focal", f"{FOCAL:g}")
    assert done.returncode == 0, done.stdout + done.stderr
    _, reference = relative_rotation("reference")
    done = run_example(wall.folder, tmp_path / "run", *options)
    if done.returncode != 0 and not options:
        last = done.stderr.strip().splitlines()[-1]
        assert last.startswith("the focal length cannot be told from the matches: the views see one plane from afar, "
                               "across ") and last.endswith("; give --model pinhole --focal F"), done.stderr
        assert " times the noise) once the poses and points follow it, " in last, last
        assert not (tmp_path / "run" / "scene.zuvo").exists()
        return None
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"{len(wall.scene.centres)} of {len(wall.scene.centres)} images posed" in done.stdout
    model, rotation = relative_rotation("run")
    assert model in ("PINHOLE", "SIMPLE_PINHOLE") and rotation <= 5 * reference, (model, rotation, reference)
    return [line.split()[0] for line in done.stdout.splitlines() if line.strip()]


@pytest.mark.parametrize("run", ["known focal", "estimated focal"])
def test_a_flat_wall_from_afar_is_posed_as_a_pinhole_or_the_chain_asks_for_one(run, flat_wall, tmp_path):
    """A given focal is posed as a pinhole's; without one the plane alone, seen across 9°, does not tell the
    focal (without the stop the adjustment ends 1.4 % short, the rotations 13 times as far off as at the
    rendering focal), and the chain asks for it."""
    options = ["--focal", f"{FOCAL:g}"] if run == "known focal" else []
    posed = posed_as_a_pinhole_or_asked_for_one(flat_wall, tmp_path, options)
    assert (posed is not None) == bool(options)
    if not options:    # where it stops, an estimate would have posed the views far off
        errors = unstopped_against_the_reference(flat_wall, tmp_path)
        assert errors[1] > 5 * errors[0], errors


# The class of the flat wall from afar, with the focal left to the chain, and scenes beside it: what it must
# pose and what it may only ask about. (scene, whether the chain poses it.)
SCENES = {
    # Another texture and other cameras: the adjustment ended 8 % long, the rotations 40 times off.
    "a plane alone, other texture": (lambda: rendered_scene.FarWall(seed=3, distance=30.0, spread=2.0,
                                                                    slabs=False), False),
    # The same views with relief: two slabs standing out by 4 % and 3 % of the distance, a quarter of the points.
    "a wall with relief": (lambda: rendered_scene.FarWall(seed=3, distance=30.0, spread=2.0), True),
    # The flat far wall with six boxes standing 1.5 to 4 units out of it: the tracks give the pinhole no
    # focal, and the boxes' parallax pins the one it starts from.
    "a far wall with boxes": (lambda: rendered_scene.FarWall(distance=30.0, spread=2.0, slabs=False, boxes=6), True),
    # Four boxes before a wall 40 units away, seen from a track of 3 units: the adjustment ended in a basin of
    # its own, 0.087° off, and then its last round stopped with the focal 0.5 % short, 5.8 times as far off as
    # with the focal given; solved again from there, 3.1 times.
    "a far wall with four boxes": (lambda: rendered_scene.FarWall(seed=305, distance=40.0, spread=3.0, slabs=False,
                                                                  boxes=4, texels_per_unit=16), True),
    # Near and wide: the views see the plane across some 40°, which pins the focal without relief.
    "a plane seen across 40°": (lambda: rendered_scene.FarWall(distance=10.0, spread=6.0, slabs=False,
                                                               texels_per_unit=48), True),
    # A scene in depth 5 to 11 units away, on a track 0.7 units long: its seed falls short of 3° of parallax.
    "a 3-D scene on a short track": (lambda: rendered_scene.Scene(n_views=10, track=0.15), True),
}


@pytest.mark.parametrize("name", SCENES, ids=list(SCENES))
def test_the_chain_poses_a_scene_whose_matches_tell_the_focal_and_asks_for_it_otherwise(name, tmp_path_factory,
                                                                                       tmp_path):
    make, poses = SCENES[name]
    scene = rendered(tmp_path_factory, name.replace(" ", "_").replace(",", "").replace("°", "deg"), make())
    stages = posed_as_a_pinhole_or_asked_for_one(scene, tmp_path, [])
    assert (stages is not None) == poses
    # What it poses, it posed past the check: the seed came from the plane or fell short of parallax.
    assert stages is None or "relief" in stages, stages


def test_a_lens_the_sample_suggests_on_a_pinhole_wall_with_relief_gives_way_to_the_plain_models_own_round(
        tmp_path_factory, tmp_path):
    """20 views of 1024 x 768 covered in photographs of a pinhole wall 30 units away with four boxes before it: a
    lens solved on sampled points takes more off their cost than chance, and solved on all of them lowers the
    noise from 0.088 px to 0.085 px. It had been kept, the views 10 times as far off as with the focal given.
    The plain model's own round from the adjustment, whose focal goes on past where the adjustment stopped,
    leaves the noise the lens does, and the chain goes on without the lens."""
    from test_docs_one_camera import photo_texture_or_skip

    scene = rendered_scene.FarWall(seed=617, n_views=20, texture=photo_texture_or_skip(), distance=30.0,
                                   spread=2.0, texels_per_unit=34, slabs=False, boxes=4)
    lines, errors = default_and_given(tmp_path_factory, tmp_path, "wall_four_boxes_photographs", scene, 1024, 768,
                                      820.0)
    assert any(line.startswith("bend ") and "solving the lens, kept where it lowers the noise" in line
               for line in lines), lines
    lens_line = next(line for line in lines if line.startswith("lens "))
    assert "(the plain model's own round " in lens_line, lens_line
    assert not [line for line in lines if line.startswith("lens ") and line.endswith("keeping the lens")], lines
    assert "posed with SIMPLE_PINHOLE" in lines[-1], lines
    assert errors["default"] <= 3 * errors["given"], errors


def test_a_lens_the_sample_suggests_on_a_pinhole_plane_its_arc_pins_gives_way_to_the_plain_models_last_round(
        tmp_path_factory, tmp_path):
    """20 views of 640 x 480 covered in photographs of a pinhole plane alone 15 units away seen across 23°: the
    arc holds the focal stiffly enough to pose it, and a lens solved on sampled points takes more off their cost
    than chance. The lens was kept and the views posed 12 times as far off as with the focal given, with no
    word; it lowers the noise by under 3 standard errors of it (and the plain model's last round left less noise
    than the lens's), and the chain goes on without the lens."""
    from test_docs_one_camera import photo_texture_or_skip

    scene = rendered_scene.FarWall(seed=16025, n_views=20, texture=photo_texture_or_skip(), distance=15.0,
                                   spread=4.0, texels_per_unit=18, slabs=False)
    lines, errors = default_and_given(tmp_path_factory, tmp_path, "plane_across_23deg_photographs", scene, 640, 480,
                                      500.0)
    assert "posed with SIMPLE_PINHOLE" in next(line for line in lines if line.startswith("summary ")), lines
    assert errors["default"] <= 5 * errors["given"], errors
    # Its poses hold the best pairs 1.5 times as far as their own geometry, and a probe through 0.8 times the
    # focal leaves less noise: the lens is never tried. Without the probes, the seed's run suggests it.
    folder, _ = rendered_scene.render_once(tmp_path_factory, "plane_across_23deg_photographs",
                                           pinhole(640, 480, 500.0), scene)
    done = run_patched(folder, tmp_path / "unprobed", "reconstruct.PROBE_FACTORS = ()")
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert any(line.startswith("bend ") and "solving the lens, kept where it lowers the noise" in line
               for line in lines), lines
    assert any(line.startswith("lens ") and "the plain model's own round" in line for line in lines), lines
    assert "posed with SIMPLE_PINHOLE" in next(line for line in lines if line.startswith("summary ")), lines


def test_the_last_round_of_a_far_wall_with_the_focal_given_goes_on_from_its_cap(tmp_path_factory, tmp_path):
    """24 views of 1024 x 768 covered in photographs of a wall 45 units away with three boxes: with the focal
    given, the poses and depths trade along the plane and the last round stopped at its iteration cap with the
    views 0.0103° off, 13 times as far as with the focal estimated. Going on from there it ends at 0.0004°."""
    from test_docs_one_camera import photo_texture_or_skip

    scene = rendered_scene.FarWall(seed=9402, n_views=24, texture=photo_texture_or_skip(), distance=45.0,
                                   spread=2.0, texels_per_unit=25, slabs=False, boxes=3)
    lines, errors = default_and_given(tmp_path_factory, tmp_path, "wall_45_three_boxes_photographs", scene, 1024, 768,
                                      900.0)
    assert errors["given"] <= 2 * errors["default"] and errors["given"] < 0.002, errors


def test_a_plane_alone_whose_adjustment_strayed_from_the_grown_focal_is_posed_once_it_is_held_there(tmp_path_factory,
                                                                                                   tmp_path):
    """20 views of 800 x 600 covered in photographs of a wall alone 25 units away, seen across 13°: growth ends
    at 697.5 px (700 rendered), and the adjustment, its focal released through the wide first rounds, took it
    to 737 px at 0.055 px of noise, where a focal 1 % off seemed to raise the residuals by a quarter of the
    noise. It posed the views 0.17° off without a word. Held at growth's focal through those rounds the
    adjustment leaves 0.044 px; from there a focal 1 % off raises the residuals by 0.12 times the noise, too
    little to pin it alone, but its quarters hold it: the views are posed 2.5 times as far off as with the focal
    given."""
    from test_docs_one_camera import photo_texture_or_skip

    scene = rendered_scene.FarWall(seed=811, n_views=20, texture=photo_texture_or_skip(), distance=25.0,
                                   spread=4.0, texels_per_unit=35, slabs=False)
    lines, errors = default_and_given(tmp_path_factory, tmp_path, "wall_alone_photographs", scene, 800, 600, 700.0)
    held = [line for line in lines if line.startswith("adjustment ") and "held at growth's" in line]
    assert len(held) == 1 and held[0].endswith(": going on from there"), lines
    assert errors["default"] <= 5 * errors["given"], errors


def test_a_wall_whose_held_adjustment_leaves_a_few_percent_less_noise_goes_on_from_there(tmp_path_factory, tmp_path):
    """20 views of 640 x 480 of a wall 45 units away with three boxes before it, seen across 7°, in a noise
    texture: growth ends at 559.75 px (560 rendered), the adjustment with the focal released through its wide
    rounds at 580.95 px and 0.056 px of noise, held there first at 551.84 px and 0.054 px. Kept from the first,
    the last round ended at 577.6 px, the views 39 times as far off as with the focal given, without a word."""
    scene = rendered_scene.FarWall(seed=513, n_views=20, distance=45.0, spread=3.0, texels_per_unit=16, slabs=False,
                                   boxes=3)
    lines, errors = default_and_given(tmp_path_factory, tmp_path, "wall_three_boxes_far_noise", scene, 640, 480, 560.0)
    held = [line for line in lines if line.startswith("adjustment ") and "held at growth's" in line]
    assert len(held) == 1 and held[0].endswith(": going on from there"), lines
    assert errors["default"] <= 5 * errors["given"], errors


LOOSE_FOCAL = "the matches hold the focal loosely, and every pose may be off with it; give --focal F where it is known"
# (scene, what holds its focal: "near" a match of two views nearer the cameras than the rest, which the last
# round leaves out; "loose" nothing much, which a warning says; "relief" what stands out of the plane.)
LOOSE_FOCALS = {
    # A wall alone 25 units away seen across 15°: one point of two views, 2 % as far as the others, held the
    # focal 2.5 % long, the views 0.15° off against 0.022° with the focal given, with "0 warnings". Three
    # quarters of the points alone end within 0.1 % of the rendering focal, the fourth where the round did.
    "a plane seen across 15°": (lambda: rendered_scene.FarWall(seed=923, distance=25.0, spread=5.0, slabs=False,
                                                               texels_per_unit=21), "near"),
    # Three boxes before a wall 50 units away on a track of 3 units: the focal ends 0.9 % short, the views 8.7
    # times as far off as with the focal given; the quarters of the points end 0.2 % to 1.2 % short.
    "a far wall with three boxes": (lambda: rendered_scene.FarWall(seed=33, distance=50.0, spread=3.0, slabs=False,
                                                                   boxes=3), "loose"),
    # Six boxes standing out of the far wall by 1.5 to 4 units.
    "a far wall with six boxes": (lambda: rendered_scene.FarWall(distance=30.0, spread=2.0, slabs=False, boxes=6),
                                  "relief"),
    # 16 views of 800 x 600 of two boxes before a wall 45 units away on a track of 4 units: the focal ends 0.3 %
    # short, the views 9.6 times as far off as with the focal given, and the quarters of the points turn them
    # 3.0 times as far freed as held, which had passed with "0 warnings".
    "a far wall with two boxes, 800 x 600": (lambda: rendered_scene.FarWall(
        seed=11819, n_views=16, distance=45.0, spread=4.0, slabs=False, boxes=2, texels_per_unit=27), "loose",
        (800, 600, 640.0)),
}


@pytest.mark.parametrize("name", LOOSE_FOCALS, ids=list(LOOSE_FOCALS))
def test_a_plane_whose_focal_few_points_hold_is_posed_without_them_or_said_so(name, tmp_path_factory, tmp_path):
    """A plane's estimated focal is posed within 5 times the error of the given focal, or the run says that the
    matches hold it loosely, naming where each quarter of the points alone ends. Points of two views near the
    cameras are left out of the last round; where relief pins the focal, no word."""
    make, holds, (width, height, focal) = (*LOOSE_FOCALS[name], (WIDTH, HEIGHT, FOCAL))[:3]
    lines, errors = default_and_given(tmp_path_factory, tmp_path, "held_" + name.replace(" ", "_").replace(
        "°", "deg").replace(",", ""), make(), width, height, focal)
    stages = [line.split()[0] for line in lines if line.strip()]
    loose = [line.strip() for line in lines if LOOSE_FOCAL in line]
    near = [line for line in lines if line.startswith("near ")]
    assert "relief" in stages, lines
    assert loose or errors["default"] <= 5 * errors["given"], (errors, lines)
    assert bool(loose) == (holds == "loose"), lines
    if holds == "near":
        assert len(near) == 1 and ": the last round goes on without it, the focal from " in near[0], near
        assert errors["default"] <= 5 * errors["given"], errors
    if loose:
        assert len(loose) == 1 and loose[0].startswith(
            "warning: solved on each quarter of the points alone, the focal ends at "), loose
        ends = [float(x) for x in loose[0].split(" the focal ends at ")[1].split(" px,")[0].replace(
            " and ", ", ").split(", ")]
        assert len(ends) == 4 and max(ends) - min(ends) > 0.002 * focal, ends


LEANING_WALLS = {
    # 20 views of 480 x 640 of a wall 30 units away with four boxes before it: the coarse features lean the
    # focal 0.18 % short, and the views were posed 5.8 times as far off as with the focal given. The finer
    # points put it 4.8 standard errors of a random part away.
    "a wall seen in portrait": (dict(seed=12304, distance=30.0, spread=3.0, texels_per_unit=21, slabs=False,
                                     boxes=4), (480, 640, 500.0), 3, False),
    # 20 views of 1024 x 768 of a wall 40 units away with two slabs on it: 6.1 times as far off; the finer points
    # lie 2.6 standard errors away. It refocuses twice, and its second growth ends where the first did.
    "a wall with two slabs": (dict(seed=41, distance=40.0, spread=4.0, texels_per_unit=28, slabs=True, boxes=0),
                              (1024, 768, 896.0), 5, True),
}


@pytest.mark.parametrize("name", LEANING_WALLS, ids=list(LEANING_WALLS))
def test_a_far_wall_whose_coarse_features_lean_its_focal_is_posed_at_the_finer_ones_focal(name, tmp_path_factory,
                                                                                              tmp_path):
    """Walls covered in photographs whose coarse features lean the focal together, which no quarter of the
    points shows, and which were posed over 5 times as far off as with the focal given, with "0 warnings". The
    points of the finer features alone put it over 2 standard errors of a random part away, and the last
    round holds it there."""
    from test_docs_one_camera import photo_texture_or_skip

    shape, (width, height, focal), bound, regrows = LEANING_WALLS[name]
    scene = rendered_scene.FarWall(n_views=20, texture=photo_texture_or_skip(), **shape)
    lines, errors = default_and_given(tmp_path_factory, tmp_path, "coarse_lean_" + name.replace(" ", "_"), scene,
                                      width, height, focal)
    lean = [line for line in lines if line.startswith("focal ")]
    assert len(lean) == 1 and " % of the features alone put the focal at " in lean[0] and lean[0].endswith(
        ": the coarse features lean, and the last round goes on with the focal held there"), lines
    # Where a refocus's growth ends where the growth before it did, the adjustment made after that goes on.
    released = [line for line in lines if line.startswith("adjustment ") and " observations kept, noise " in line]
    assert len(released) == 1, lines
    regrown = [line for line in lines if line.startswith("refocus ") and "where it had ended before" in line]
    assert len(regrown) == int(regrows) and all(line.endswith(
        "px, where it had ended before: the adjustment made after it goes on") for line in regrown), lines
    summary = lines[-1].split("focal ")[1].split(" px")[0]
    assert summary == lean[0].split(" put the focal at ")[1].split(" px")[0], lines
    assert lines[-1].endswith("; 0 warnings"), lines[-1]      # no lens holds a lean here
    assert errors["default"] <= bound * errors["given"], errors


def test_a_far_wall_whose_coarse_features_lean_a_lens_solved_with_them_says_so(tmp_path_factory, tmp_path):
    """20 views of 800 x 600 of a wall 40 units away with two boxes before it, through SIMPLE_RADIAL k1 -0.01. The
    coarse features lean the focal, and the last round holds it where the finer ones put it, but through the
    lens all of them shaped: the focal stays 0.13 % short and the views were posed 9 times as far off as with
    the focal given, with "0 warnings". The run says so, and its advice poses them."""
    camera = geometry.CameraIntrinsics("SIMPLE_RADIAL", 800, 600, {
        "focal_length": 640.0, "radial_distortion_k1": -0.01, "principal_point_x": 400.0,
        "principal_point_y": 300.0})
    from test_docs_lens import relative_rotation

    scene = rendered_scene.FarWall(seed=12504, n_views=20, distance=40.0, spread=3.0, texels_per_unit=27,
                                   slabs=False, boxes=2)
    folder, _ = rendered_scene.render_once(tmp_path_factory, "wall_two_boxes_leaning_lens", camera, scene)
    errors = {}
    for run, options in (("default", []), ("given", ["--focal", "640"])):
        done = run_example(folder, tmp_path / run, *options)
        assert done.returncode == 0, done.stdout + done.stderr
        lines = done.stdout.splitlines()
        summary = next(line for line in lines if line.startswith("summary"))
        assert "posed with ORVANE_PINHOLE" in summary, done.stdout
        warned = [line for line in done.stderr.splitlines() if "the lens keeps some of their lean" in line]
        if run == "default":
            lean = [line for line in lines if line.startswith("focal ")]
            assert len(lean) == 1 and lean[0].endswith(
                ": the coarse features lean, and the last round goes on with the focal held there"), lines
            held = lean[0].split(" put the focal at ")[1].split(" px")[0]
            assert warned == [f"warning: the coarse features put the focal {lean[0].split(' px, ')[1].split()[0]} "
                              f"standard errors from where the finer ones put it, {held} px, through a lens solved "
                              f"with them all: the last round holds the focal there, but the lens keeps some of "
                              f"their lean, and every pose may be off with it; give --focal F where it is known"], (
                done.stderr)
            assert summary.endswith("; 1 warning"), summary
        else:
            assert not warned and summary.endswith("; 0 warnings"), summary
        _, errors[run] = relative_rotation(scene, tmp_path / run)
    assert errors["given"] <= errors["default"] / 3, errors


def test_a_far_wall_with_boxes_through_a_barrel_lens_is_posed_as_with_its_focal_and_lens_given(tmp_path_factory,
                                                                                                 tmp_path):
    """The far wall with six boxes through SIMPLE_RADIAL k1 -0.05: the lens is solved by itself, and the last
    round's lens and focal, solved on every point, are what it ends with. Solved again with the poses and points
    held, from a focal 0.6 % off, they crept to the iteration cap and stayed 7 times as far off."""
    camera = geometry.CameraIntrinsics("SIMPLE_RADIAL", WIDTH, HEIGHT, {
        "focal_length": FOCAL, "radial_distortion_k1": -0.05, "principal_point_x": WIDTH / 2,
        "principal_point_y": HEIGHT / 2})
    scene = rendered_scene.FarWall(distance=30.0, spread=2.0, slabs=False, boxes=6)
    folder, _ = rendered_scene.render_once(tmp_path_factory, "far_wall_boxes_barrel", camera, scene)
    errors = {}
    for run, options in (("default", []), ("given", ["--focal", f"{FOCAL:g}", "--lens"])):
        done = run_example(folder, tmp_path / run, *options)
        assert done.returncode == 0, done.stdout + done.stderr
        assert done.stdout.splitlines()[-1].startswith("summary ") and "posed with ORVANE_PINHOLE" in done.stdout
        recon = io.read_zuvo(str(tmp_path / run / "scene.zuvo"))
        rotation, _ = rendered_scene.relative_pose_errors(scene, recon["quaternions_wxyz"], recon["translations_xyz"])
        errors[run] = float(np.median(rotation))
    assert errors["default"] <= 2 * errors["given"], errors


def test_a_far_wall_with_boxes_through_a_mild_lens_settles_its_focal_with_the_lens_held(tmp_path_factory, tmp_path):
    """20 views of 800 x 600 covered in photographs of a wall 35 units away with two boxes before it, through
    SIMPLE_RADIAL k1 -0.005: the lens, which only the sample suggested, lowers the noise and is kept, and the
    last round stopped with the focal 1.3 % short, the views 12 times as far off as with the focal and the
    lens given, without a word. Solved again from there with the spline held, as the plain model's is, the
    focal goes on to the one rendered."""
    from test_docs_one_camera import photo_texture_or_skip

    camera = geometry.CameraIntrinsics("SIMPLE_RADIAL", 800, 600, {
        "focal_length": 700.0, "radial_distortion_k1": -0.005, "principal_point_x": 400.0,
        "principal_point_y": 300.0})
    scene = rendered_scene.FarWall(seed=1417, n_views=20, texture=photo_texture_or_skip(), distance=35.0,
                                   spread=3.0, texels_per_unit=25, slabs=False, boxes=2)
    folder, _ = rendered_scene.render_once(tmp_path_factory, "wall_two_boxes_mild_lens", camera, scene)
    errors = {}
    for run, options in (("default", []), ("given", ["--focal", "700", "--lens"])):
        done = run_example(folder, tmp_path / run, *options)
        assert done.returncode == 0, done.stdout + done.stderr
        assert "posed with ORVANE_PINHOLE" in done.stdout.splitlines()[-1], done.stdout
        if run == "default":
            assert any(line.startswith("settle ") for line in done.stdout.splitlines()), done.stdout
        recon = io.read_zuvo(str(tmp_path / run / "scene.zuvo"))
        rotation, _ = rendered_scene.relative_pose_errors(scene, recon["quaternions_wxyz"], recon["translations_xyz"])
        errors[run] = float(np.median(rotation))
    assert errors["default"] <= 5 * errors["given"], errors


@pytest.mark.parametrize("k1", [-0.05, -0.1])
def test_a_flat_far_wall_through_a_barrel_lens_stops_and_its_advice_poses_it(k1, tmp_path_factory, tmp_path):
    """The far wall alone through a SIMPLE_RADIAL lens: the plain model takes the lens up in a focal 18 % or 58 %
    off and a plane bent into a bowl, a fifth of whose points stood out of the plane (and posed the views 1° off
    without a word). Off the bowl nothing stands out, so the chain asks for the focal, and with it poses the
    views and solves the lens."""
    camera = geometry.CameraIntrinsics("SIMPLE_RADIAL", WIDTH, HEIGHT, {
        "focal_length": FOCAL, "radial_distortion_k1": k1, "principal_point_x": WIDTH / 2,
        "principal_point_y": HEIGHT / 2})
    scene = rendered_scene.FarWall(distance=30.0, spread=2.0, slabs=False)
    folder, _ = rendered_scene.render_once(tmp_path_factory, f"far_wall_barrel_{-k1:g}", camera, scene)
    done = run_example(folder, tmp_path / "default")
    assert done.returncode != 0, done.stdout
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("the focal length cannot be told from the matches: the views see one plane from afar, "
                           ) and last.endswith("; give --model pinhole --focal F"), done.stderr
    assert not (tmp_path / "default" / "scene.zuvo").exists()
    done = run_example(folder, tmp_path / "given", "--model", "pinhole", "--focal", f"{FOCAL:g}")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "posed with ORVANE_PINHOLE" in done.stdout.splitlines()[-1], done.stdout
    done = run_without_the_stop(folder, tmp_path / "unstopped")
    assert done.returncode == 0, done.stdout + done.stderr
    errors = []
    for out in ("given", "unstopped"):
        recon = io.read_zuvo(str(tmp_path / out / "scene.zuvo"))
        rotation, _ = rendered_scene.relative_pose_errors(scene, recon["quaternions_wxyz"], recon["translations_xyz"])
        errors.append(float(np.median(rotation)))
    assert errors[1] > 5 * errors[0], errors


@pytest.mark.parametrize("k1, seed", [(-0.05, 5), (-0.08, 3)])
def test_a_plane_across_an_arc_through_a_barrel_lens_the_vote_reads_as_a_narrow_fisheye_is_posed_as_a_pinhole(
        k1, seed, tmp_path_factory, tmp_path):
    """A plane alone seen across 34° through a SIMPLE_RADIAL barrel lens: the pairs fit a fisheye clearly better
    than a plain pinhole, and the vote's fisheye, whose far corner lies under 30° from the axis, kept 97 % of the
    observations at 0.7 px of noise; its lens posed the views 1° to 4° off. Seeded and grown as a pinhole too, the
    plane holds them at a fifth of that noise, and the chain goes on with the pinhole and its lens. With
    --model pinhole the fisheye's better fit is no reason to leave the lens out (the views were posed 1.9° off
    without it)."""
    camera = geometry.CameraIntrinsics("SIMPLE_RADIAL", WIDTH, HEIGHT, {
        "focal_length": FOCAL, "radial_distortion_k1": k1, "principal_point_x": WIDTH / 2,
        "principal_point_y": HEIGHT / 2})
    scene = rendered_scene.FarWall(seed=seed, distance=12.0, spread=6.0, slabs=False, texels_per_unit=40)
    folder, _ = rendered_scene.render_once(tmp_path_factory, f"plane_arc_barrel_{-k1:g}", camera, scene)
    errors, lines = {}, None
    for run, options in (("default", []), ("given", ["--model", "pinhole", "--focal", f"{FOCAL:g}"]),
                         ("pinhole", ["--model", "pinhole"])):
        done = run_example(folder, tmp_path / run, *options)
        assert done.returncode == 0, done.stdout + done.stderr
        assert any(line.startswith("summary ") and "posed with ORVANE_PINHOLE" in line
                   for line in done.stdout.splitlines()), done.stdout
        assert "through a fisheye lens" not in done.stderr, done.stderr
        recon = io.read_zuvo(str(tmp_path / run / "scene.zuvo"))
        rotation, _ = rendered_scene.relative_pose_errors(scene, recon["quaternions_wxyz"], recon["translations_xyz"])
        errors[run] = float(np.median(rotation))
        lines = lines or done.stdout.splitlines()
    assert lines[3].startswith("camera ") and "(fisheye: confirmed" in lines[3], lines
    probes = [line for line in lines if line.startswith("probe ")]
    assert any("as a rectilinear lens's may: seed and growth again as a pinhole" in line for line in probes), lines
    assert any(line.endswith("going on with the pinhole") for line in probes), lines
    assert max(errors["default"], errors["pinhole"]) <= 2 * errors["given"], errors


def test_a_plane_across_an_arc_through_a_lens_the_chain_solves_with_the_focal_given_says_how_loose_its_poses_are(
        tmp_path_factory, tmp_path):
    """20 views of a plane alone seen across 20° through SIMPLE_RADIAL k1 -0.02, the focal given: the poses
    trade with the lens the chain solves, and were posed 0.11° off with "0 warnings", while each quarter of
    the points, the lens held, turned the views a tenth of that. Each quarter solving its own lens turns them
    as far as they are off, and the warning says so."""
    camera = geometry.CameraIntrinsics("SIMPLE_RADIAL", WIDTH, HEIGHT, {
        "focal_length": FOCAL, "radial_distortion_k1": -0.02, "principal_point_x": WIDTH / 2,
        "principal_point_y": HEIGHT / 2})
    scene = rendered_scene.FarWall(distance=15.0, spread=4.0, slabs=False, texels_per_unit=32)
    folder, _ = rendered_scene.render_once(tmp_path_factory, "plane_arc_mild_lens", camera, scene)
    done = run_example(folder, tmp_path, "--model", "pinhole", "--focal", f"{FOCAL:g}")
    assert done.returncode == 0, done.stdout + done.stderr
    assert any(line.startswith("summary ") and "posed with ORVANE_PINHOLE" in line
               for line in done.stdout.splitlines()), done.stdout
    recon = io.read_zuvo(str(tmp_path / "scene.zuvo"))
    rotation, _ = rendered_scene.relative_pose_errors(scene, recon["quaternions_wxyz"], recon["translations_xyz"])
    error = float(np.median(rotation))
    loose = [line for line in done.stderr.splitlines() if "the matches hold the rotations to about " in line]
    assert len(loose) == 1 or error < 0.02, (error, done.stderr)
    if loose:
        said = float(loose[0].split("to about ")[1].split("°")[0])
        assert error / 3 <= said <= 3 * error, (said, error)


@pytest.mark.parametrize("options", [[], ["--focal", "777.3235457143555", "--lens"]], ids=["estimated", "given"])
def test_a_plane_through_a_lens_whose_seed_grew_into_a_solution_of_its_own_is_seeded_again_from_the_next_pair(
        options, tmp_path_factory, tmp_path):
    """15 views of 640 x 480 of a plane alone 12.9 units away seen across 40.6° through k1 -0.02: the lens bends
    the wide pairs off the plane's homography, and the seed, two views 5.4 units apart, was posed from their
    essential matrix, one of a family on a plane. Growth followed it into a solution whose views all looked one
    way, 2° off with the focal estimated and 3.6° with it given, and the one warning said the photographs may
    not share one camera. The poses held the best pairs 3 to 6 times as far from their epipolar planes as
    their own geometry, through a lens as well, and the focal's probes did not mend it; seeded from the next
    pair, the views are posed as with the focal given."""
    distance, arc, focal = 12.876324296120062, 40.612409783750266, 777.3235457143555
    camera = geometry.CameraIntrinsics("SIMPLE_RADIAL", 640, 480, {
        "focal_length": focal, "radial_distortion_k1": -0.02, "principal_point_x": 320.0, "principal_point_y": 240.0})
    scene = rendered_scene.FarWall(seed=310, n_views=15, distance=distance,
                                   spread=2 * distance * np.tan(np.radians(arc / 2)), slabs=False,
                                   texels_per_unit=int(16 * focal / 420 * 40 / distance))
    folder, _ = rendered_scene.render_once(tmp_path_factory, "plane_seed_of_its_own", camera, scene)
    done = run_example(folder, tmp_path, *options)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "may not share one camera" not in done.stderr, done.stderr
    assert any(line.startswith("probe ") and "their own geometry: seeded again from the next pair" in line
               for line in done.stdout.splitlines()), done.stdout
    recon = io.read_zuvo(str(tmp_path / "scene.zuvo"))
    rotation, _ = rendered_scene.relative_pose_errors(scene, recon["quaternions_wxyz"], recon["translations_xyz"])
    assert float(np.median(rotation)) < 0.02, (float(np.median(rotation)), done.stdout)


# Planes of few features covered in photographs, 1024 x 768, whose first seed grew into a pinhole that kept few
# of the observations: (seed, views, distance, arc in degrees, focal, k1, texels per unit).
FEW_FEATURES_SEEDS = {
    # 9.1 units across 29° through k1 -0.02, about 330 points a view: 85 % kept at 1.0 px of noise, 5.8° off
    # (0.14° with the focal given), with a warning that put them 0.39° off; the fisheye the vote did not read
    # kept 77 % at 1.25 px. From the next pair, 96 % at 0.37 px.
    "the fisheye holds no better": (408, 15, 9.082450109681579, 29.29394098542761, 839.1451258394953, -0.02, 22),
    # 12 units across 37° through k1 -0.015: 88 % kept at 0.99 px, 9.5° off (0.015° with the focal given),
    # the warning that the photographs may not share one camera; no fisheye could hold the pairs.
    "no fisheye could hold the pairs": (503, 16, 12.0, 37.0, 825.4913629347496, -0.015, 19),
}


@pytest.mark.parametrize("name", FEW_FEATURES_SEEDS, ids=list(FEW_FEATURES_SEEDS))
def test_a_plane_of_few_features_whose_seed_kept_few_observations_is_seeded_again_from_the_next_pair(
        name, tmp_path_factory, tmp_path):
    """A run that keeps under 95 % may be through the wrong model, and its focal is not probed; once the other
    model holds the observations no better, or cannot hold the pairs, its seed is, and the views are posed
    about as well as with the focal given."""
    from test_docs_one_camera import photo_texture_or_skip

    seed, views, distance, arc, focal, k1, texels = FEW_FEATURES_SEEDS[name]
    camera = geometry.CameraIntrinsics("SIMPLE_RADIAL", 1024, 768, {
        "focal_length": focal, "radial_distortion_k1": k1, "principal_point_x": 512.0, "principal_point_y": 384.0})
    scene = rendered_scene.FarWall(seed=seed, n_views=views, distance=distance, texture=photo_texture_or_skip(),
                                   spread=2 * distance * np.tan(np.radians(arc / 2)), slabs=False,
                                   texels_per_unit=texels)
    lines, errors = default_and_given(tmp_path_factory, tmp_path, f"plane_of_few_features_seed_{seed}", scene,
                                      1024, 768, focal, camera, ["--focal", f"{focal!r}", "--lens"])
    assert any(line.startswith("probe ") and "their own geometry: seeded again from the next pair" in line
               for line in lines), lines
    # The summary says every warning the run said.
    assert not any("may not share one camera" in line for line in lines), lines
    assert errors["default"] <= 2 * errors["given"], errors


# A plane alone seen across several arcs, the focal left to the chain: what decides is how stiff the adjustment
# holds the focal (its "relief" line) and, where that is too little, whether the quarters of the points hold it
# loosely, not the arc. (scene, whether the chain poses it, whether it probes; the
# median relative rotation error of the chain with the stop taken out, against the rendering focal's, and the
# stiffness, when the scenes were set up.)
ARCS = {
    # 20°: 6 times the error, the focal 0.8 % short, where a point of two views near the cameras held it: left
    # out of the last round, 1.2 times. A focal 1 % off raises the residuals by 0.11 times the noise, too little
    # to pin it alone, but the quarters of the points hold it, and the chain poses it.
    "across 20°": (lambda: rendered_scene.FarWall(distance=15.0, spread=4.0, slabs=False, texels_per_unit=32),
                   True, False),
    # 25°: 5.3 times, 0.8 % short, the same; without the point 0.5 times. 0.13 times the noise; posed too.
    "across 25°": (lambda: rendered_scene.FarWall(distance=15.0, spread=6.0, slabs=False, texels_per_unit=32),
                   True, False),
    # 26°: 1.7 times, 0.1 % short; 0.19 times the noise. A turn of 30° stopped it.
    "across 26°": (lambda: rendered_scene.FarWall(distance=12.0, spread=4.0, slabs=False, texels_per_unit=40),
                   True, False),
    # 34°: 1.2 times; 0.17 times the noise.
    "across 34°": (lambda: rendered_scene.FarWall(distance=12.0, spread=6.0, slabs=False, texels_per_unit=40),
                   True, False),
    # 19°, seeded from the plane through the vote's focal, 548 px: the adjustment kept 534.76 px at twice the
    # noise, 100 times the error, the plane bent into a bowl that lifts 3 % of its points off the plane but
    # none off the bowl. (Probed from 0.8 times the vote it ended at 420.7 px, where the relief was taken off
    # the plane itself.) Without the stop, the images' own focals now walk off the kept one, and the probes
    # for a focal the lens stopped short of find 420.46 px: 1.2 times the error. The stiffness, measured
    # through the kept focal, pins nothing, and its quarters hold the focal loosely: it still stops.
    "across 19°, the vote's focal kept": (
        lambda: rendered_scene.FarWall(distance=20.0, spread=4.0, slabs=False, texels_per_unit=24), False, False),
}


def run_patched(folder, out_dir, patch):
    """The chain on `folder` in a process of its own, after the statements `patch` (which name the script's module
    `reconstruct`) have changed it."""
    code = (f"import sys; sys.path.insert(0, {str(EXAMPLE.parent)!r}); import reconstruct; {patch}; "
            f"sys.argv = ['reconstruct.py', {str(folder)!r}, {str(out_dir)!r}]; reconstruct.main()")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(pathlib.Path(orvane.__file__).parents[1])] + os.environ.get("PYTHONPATH", "").split(os.pathsep)))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=600)


def run_without_the_stop(folder, out_dir):
    """The chain with every focal taken as stiff: what it poses where it would have stopped."""
    return run_patched(folder, out_dir, "reconstruct.MIN_FOCAL_STIFFNESS = 0.0")


def unstopped_against_the_reference(wall, tmp_path):
    """(the median relative rotation error with the focal given, in tmp_path / "reference", and of the chain
    without its stop)."""
    done = run_without_the_stop(wall.folder, tmp_path / "unstopped")
    assert done.returncode == 0, done.stdout + done.stderr
    errors = []
    for out in ("reference", "unstopped"):
        recon = io.read_zuvo(str(tmp_path / out / "scene.zuvo"))
        rotation, _ = rendered_scene.relative_pose_errors(wall.scene, recon["quaternions_wxyz"],
                                                          recon["translations_xyz"])
        errors.append(float(np.median(rotation)))
    return errors


@pytest.mark.parametrize("name", ARCS, ids=list(ARCS))
def test_a_plane_alone_is_posed_where_the_adjustment_pins_its_focal_and_stops_only_where_not(name, tmp_path_factory,
                                                                                            tmp_path):
    make, poses, probes = ARCS[name]
    wall = rendered(tmp_path_factory, "plane_" + name.replace(" ", "_").replace("°", "deg").replace(",", "").replace(
        "'", ""), make())
    stages = posed_as_a_pinhole_or_asked_for_one(wall, tmp_path, [])
    assert (stages is not None) == poses, name
    if poses:
        assert "relief" in stages and ("probe" in stages) == probes, stages


def test_an_unconfirmed_fisheye_verdict_without_a_pinhole_focal_is_checked(flat_wall):
    """The vote as a plane from afar can give it: a fisheye column's focal, none in the pinhole column, no
    rotation vote to confirm it. The plane's ray homographies keep the pinhole, at a given focal and
    without one, when it starts from the fisheye's (the relief check then tells whether the matches pin
    it), with no advice towards a fisheye they fit clearly worse. --model fisheye keeps the fisheye."""
    sys.path.insert(0, str(EXAMPLE.parent))
    try:
        import reconstruct
    finally:
        sys.path.remove(str(EXAMPLE.parent))
    names = sorted(os.listdir(flat_wall.folder))
    features = [orvane.sift.extract_sift(reconstruct.read_image(str(flat_wall.folder / n))) for n in names]
    positions = [f[0].astype(np.float64) for f in features]
    _, _, _, pairs, counts, matched, _, _ = reconstruct.match_corpus(features, positions)
    inputs = (pairs, counts, matched, positions, WIDTH, HEIGHT)
    fisheye_focal = 1.3 * FOCAL
    weak = {"camera_model": "EquidistantFisheye", "confirmed": False, "focal_px": fisheye_focal, "camera": None,
            "vote": {"columns": [{"camera_model": "Pinhole", "focal_px": None},
                                 {"camera_model": "EquidistantFisheye", "focal_px": fisheye_focal}]}}
    model, note, warnings = reconstruct.choose_model(weak, None, *inputs, given_focal=FOCAL)
    assert model == "pinhole" and warnings == [], warnings     # no advice towards the fisheye it does not fit
    assert note.startswith("fisheye verdict unconfirmed, pinhole fits better: "), note
    # Without a focal the pinhole starts from the fisheye's, which the camera line says; the pinhole fits
    # clearly better, and no warning points to the fisheye.
    model, note, warnings = reconstruct.choose_model(weak, None, *inputs)
    assert model == "pinhole" and warnings == [], warnings
    assert note.endswith("; no pinhole focal from the tracks, so it starts from the fisheye's"), note
    assert reconstruct.choose_model(weak, "fisheye", *inputs)[0] == "fisheye"
    # Without a verdict a given focal is a pinhole's, even where only the fisheye column has a focal, and
    # with no focal in either column the given one still poses.
    for fisheye_column in (fisheye_focal, None):
        none = {"camera_model": None, "confirmed": None, "focal_px": None, "camera": None,
                "vote": {"columns": [{"camera_model": "Pinhole", "focal_px": None},
                                     {"camera_model": "EquidistantFisheye", "focal_px": fisheye_column}]}}
        model, note, warnings = reconstruct.choose_model(none, None, *inputs, given_focal=FOCAL)
        assert (model, note) == ("pinhole", "no verdict"), fisheye_column
        assert warnings == ["the tracks give no camera-model verdict; posing as pinhole"]
        assert reconstruct.choose_model(none, "fisheye", *inputs, given_focal=FOCAL)[0] == "fisheye"
    with pytest.raises(SystemExit) as stopped:
        reconstruct.choose_model(none, None, *inputs)
    assert "give --focal" in str(stopped.value)


@pytest.mark.parametrize("two_view", ["measured", "alike"])
def test_the_other_model_tells_a_turn_only_where_it_holds_the_observations_as_well(two_view, tmp_path_factory,
                                                                                   tmp_path):
    """The far wall with six boxes, the other model probed as where the pinhole keeps too little (here every
    capture is taken as such). Its two-view matches lie 3.8 times as far from their epipolar planes through a
    fisheye of 184 px as through the pinhole, and no fisheye is seeded. Where the two-view fits are made
    alike, the fisheye is seeded: its noise was 8 times the pinhole's, with a turn through that camera near
    it, and the chain stopped as if the views only turned (as 20 views of 1024 x 768 of it did where the
    pinhole kept 92 % of the observations). The pinhole's run goes on."""
    wall = rendered(tmp_path_factory, "a_far_wall_with_boxes",
                    rendered_scene.FarWall(distance=30.0, spread=2.0, slabs=False, boxes=6))
    alike = "; reconstruct.two_view_fit = lambda cameras, *a, **k: {m: 1.0 for m in cameras}"
    done = run_patched(wall.folder, tmp_path,
                       "reconstruct.LENS_WIDE_SHARE = 1.0" + (alike if two_view == "alike" else ""))
    assert done.returncode == 0, done.stdout + done.stderr
    seeded = "seed and growth again as a fisheye" in done.stdout
    assert seeded == (two_view == "alike") and seeded == ("holds the observations worse" in done.stdout), done.stdout
    recon = io.read_zuvo(str(tmp_path / "scene.zuvo"))
    rotation, _ = rendered_scene.relative_pose_errors(wall.scene, recon["quaternions_wxyz"], recon["translations_xyz"])
    assert float(np.median(rotation)) < 0.05, float(np.median(rotation))


def test_a_plane_whose_vote_reads_a_narrow_fisheye_the_pairs_fit_no_better_than_a_pinhole_goes_on_as_one(
        tmp_path_factory, tmp_path):
    """20 views of 640 x 480 of a plane alone 20 units away across 49°, through k1 -0.02: the tracks vote for a
    fisheye, whose two-view matches lie about as far from their epipolar planes as the pinhole's (on a plane
    the pairs fit any focal). As a fisheye the adjustment kept 97 % of the observations at 0.80 px of noise,
    the gates wide with it, and the views were posed 1.7° off with a warning that put them 0.05° off. Its far
    corner lies within a rectilinear lens's field: seeded as a pinhole too, the plane holds the observations
    far better, and the chain goes on with the pinhole and its lens, as --model pinhole poses it. The fisheye's
    poses held the best pairs 3.1 times as far from their epipolar planes as their own geometry, which the
    pinhole's hold: that was its model's, and its focal is not probed (two seeds and growths, a third of the
    run)."""
    camera = geometry.CameraIntrinsics("SIMPLE_RADIAL", 640, 480, {
        "focal_length": 500.0, "radial_distortion_k1": -0.02, "principal_point_x": 320.0,
        "principal_point_y": 240.0})
    scene = rendered_scene.FarWall(seed=25113, n_views=20, distance=20.0, spread=10.0, slabs=False)
    folder, _ = rendered_scene.render_once(tmp_path_factory, "plane_voted_a_fisheye", camera, scene)
    done = run_example(folder, tmp_path / "default")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "EQUIDISTANT_FISHEYE (fisheye: " in done.stdout, done.stdout
    probed = [line for line in done.stdout.splitlines() if line.startswith("probe ") and "going on with the" in line]
    assert "as a rectilinear lens's may" in done.stdout, done.stdout
    assert len(probed) == 1 and probed[0].endswith("going on with the pinhole"), done.stdout
    assert "their own geometry: seed and growth again through" not in done.stdout, done.stdout
    assert any(line.startswith("summary ") and "posed with ORVANE_PINHOLE" in line
               for line in done.stdout.splitlines()), done.stdout
    assert "give --model" not in done.stderr, done.stderr
    recon = io.read_zuvo(str(tmp_path / "default" / "scene.zuvo"))
    rotation, _ = rendered_scene.relative_pose_errors(scene, recon["quaternions_wxyz"], recon["translations_xyz"])
    assert float(np.median(rotation)) < 0.05, float(np.median(rotation))


NEAR_PLANES_OF_FEW_FEATURES = {
    # 20 views of 640 x 480 of a plane alone 10 units away across 41°, about 200 features a view: with the focal
    # given posed 3.7° off at 0.22 px of noise, with it estimated 0.18° (the worst view 2.4°), "0 warnings".
    "20 views, the focal given": (dict(seed=16044, n_views=20, distance=10.0, spread=5.0, texels_per_unit=30,
                                       slabs=False), (640, 480, 500.0), ["--focal", "500"]),
    "20 views, the focal estimated": (dict(seed=16044, n_views=20, distance=10.0, spread=5.0, texels_per_unit=30,
                                           slabs=False), (640, 480, 500.0), []),
    # 12 views of 800 x 600 of a wall with two slabs 8 units away: 1.0° off, the last view 11°, "0 warnings".
    "12 views with two slabs": (dict(seed=20509, n_views=12, distance=8.0, spread=5.0, texels_per_unit=30),
                                (800, 600, 640.0), []),
}


@pytest.mark.parametrize("name", NEAR_PLANES_OF_FEW_FEATURES, ids=list(NEAR_PLANES_OF_FEW_FEATURES))
def test_a_near_plane_of_few_features_is_posed_or_said_to_hold_its_rotations_loosely(name, tmp_path_factory,
                                                                                    tmp_path):
    """A plane of few features seen close: its views are posed within 0.05°, or each quarter of the points alone
    turns them from where all of them put them by more than the noise at the focal, and a warning says so at
    about the scale of the error."""
    from test_docs_one_camera import photo_texture_or_skip

    shape, (width, height, focal), options = NEAR_PLANES_OF_FEW_FEATURES[name]
    scene = rendered_scene.FarWall(texture=photo_texture_or_skip(), **shape)
    folder, _ = rendered_scene.render_once(tmp_path_factory, f"near_plane_of_few_features_{shape['seed']}",
                                           pinhole(width, height, focal), scene)
    done = run_example(folder, tmp_path, *options)
    assert done.returncode == 0, done.stdout + done.stderr
    summary = done.stdout[done.stdout.index("\nsummary"):]
    warned = [line for line in summary.splitlines() if "warning: the matches hold the rotations to about" in line]
    recon = io.read_zuvo(str(tmp_path / "scene.zuvo"))
    rotation, _ = rendered_scene.relative_pose_errors(scene, recon["quaternions_wxyz"], recon["translations_xyz"])
    assert len(warned) == 1 or float(np.median(rotation)) < 0.05, (float(np.median(rotation)), done.stdout)
    if warned:
        stated = float(warned[0].split("rotations to about ")[1].split("°")[0])
        # The scale of the error, not a bound a pose keeps to: a few views may lie far further off.
        assert stated / 8 < float(np.median(rotation)) < 8 * stated, (stated, float(np.median(rotation)))


def test_how_stiff_a_focal_is_does_not_rest_on_the_scale_of_the_solve():
    """A focal's stiffness is what the poses and points leave of it, whatever unit the solve's scale has: a
    turn solved from one centre left the points 1e-5 away, and the focal of a lens on a far wall came out 1e10
    px stiff at a hundredth of the noise."""
    sys.path.insert(0, str(EXAMPLE.parent))
    try:
        import reconstruct
        from test_docs_one_camera import turned_views
    finally:
        sys.path.remove(str(EXAMPLE.parent))
    adjusted, keep, obs_image, obs_point = turned_views()
    rotations = reconstruct.rotation_stack(adjusted)
    far = adjusted["point_at_infinity"][obs_point]
    p = np.einsum("nij,nj->ni", rotations[obs_image], adjusted["points"][obs_point])
    obs_xy = adjusted["cameras"][0].ray_to_pixel_batch(np.ascontiguousarray(
        p + np.where(far[:, None], 0.0, adjusted["translations"][obs_image])))
    stiffness = {}
    for scale in (1.0, 1e-5, 1e4):
        state = dict(adjusted, translations=adjusted["translations"] * scale, points=np.where(
            adjusted["point_at_infinity"][:, None], adjusted["points"], adjusted["points"] * scale))
        stiffness[scale] = reconstruct.focal_stiffness_px(state, keep, obs_xy, obs_image, obs_point)
    assert 0 < stiffness[1.0] < 100, stiffness
    assert all(abs(s / stiffness[1.0] - 1) < 1e-3 for s in stiffness.values()), stiffness
