"""Unknown lenses on rendered views through a SIMPLE_RADIAL lens (k1 = -0.05) of unknown focal: the walkthrough's
lens section and reconstruct.py --lens each at least halve the focal-only chain's rotation error, and the solved
lens is the one the views were rendered through."""

import os
import pathlib
import re
import subprocess
import sys
import types

import numpy as np
import pytest

import rendered_scene
from orvane import _orvane as orvane
from test_docs_planar import run_patched

geometry, io = orvane.geometry, orvane.io
ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "docs" / "examples"
K1 = -0.05


def corner_shift_px(k1, focal, width, height):
    """How far a SIMPLE_RADIAL lens moves the far image corner along its radius, in pixels."""
    rho = np.hypot(width / 2, height / 2) / focal
    return k1 * rho ** 3 * focal


@pytest.fixture(scope="module")
def distorted(tmp_path_factory):
    w, h, f = rendered_scene.WIDTH, rendered_scene.HEIGHT, rendered_scene.FOCAL
    camera = geometry.CameraIntrinsics("SIMPLE_RADIAL", w, h, {
        "focal_length": f, "principal_point_x": w / 2, "principal_point_y": h / 2, "radial_distortion_k1": K1})
    scene = rendered_scene.Scene()
    folder, _ = rendered_scene.render_once(tmp_path_factory, "distorted", camera, scene)
    return types.SimpleNamespace(folder=str(folder), scene=scene, camera=camera,
                                 paths=sorted(str(p) for p in folder.iterdir()))


@pytest.fixture(scope="module")
def strong_lens(tmp_path_factory):
    """The same views through a strong barrel lens: k1 = -0.12 moves the far corner 2.4 times as far."""
    w, h, f = rendered_scene.WIDTH, rendered_scene.HEIGHT, rendered_scene.FOCAL
    camera = geometry.CameraIntrinsics("SIMPLE_RADIAL", w, h, {
        "focal_length": f, "principal_point_x": w / 2, "principal_point_y": h / 2, "radial_distortion_k1": -0.12})
    scene = rendered_scene.Scene(seed=9, n_views=12)
    folder, _ = rendered_scene.render_once(tmp_path_factory, "strong_lens", camera, scene)
    return types.SimpleNamespace(folder=str(folder), scene=scene, camera=camera)


def run_example(folder, out_dir, *options):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(pathlib.Path(orvane.__file__).parents[1])] + os.environ.get("PYTHONPATH", "").split(os.pathsep)))
    done = subprocess.run([sys.executable, str(EXAMPLES / "reconstruct.py"), folder, str(out_dir), *options],
                          capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout.splitlines()


def median_rotation_error(scene, quaternions, translations):
    return float(np.median(rendered_scene.pose_errors(scene, quaternions, translations)[0]))


def test_reconstruct_lens_halves_the_rotation_error_and_finds_the_lens(distorted, tmp_path):
    plain_lines = run_example(distorted.folder, tmp_path / "plain", "--lens", "0")       # the plain model kept
    lens_lines = run_example(distorted.folder, tmp_path / "lens", "--lens")
    # (A last round without points of two views near the cameras may come between.)
    assert [line.split()[0] for line in lens_lines if not line.startswith("near ")][-5:] == [
        "adjustment", "lens", "final", "writing", "summary"]
    assert "lens" not in [line.split()[0] for line in plain_lines]
    # The seed pair has depth, which pins the focal: however far the adjustment moved it, one seed serves.
    for lines in (plain_lines, lens_lines):
        stages = [line.split()[0] for line in lines]
        assert stages.count("two-view") == 1 and "refocus" not in stages, lines
    assert "posed with ORVANE_PINHOLE" in lens_lines[-1] and "colmap/ has RADIAL within" in lens_lines[-1]
    plain, lens = (io.read_zuvo(str(tmp_path / run / "scene.zuvo")) for run in ("plain", "lens"))
    assert io.verify_zuvo(str(tmp_path / "lens" / "scene.zuvo")) == (True, [])
    before = median_rotation_error(distorted.scene, plain["quaternions_wxyz"], plain["translations_xyz"])
    after = median_rotation_error(distorted.scene, lens["quaternions_wxyz"], lens["translations_xyz"])
    assert after <= 0.5 * before, (before, after)

    camera = lens["cameras"][0]
    assert plain["cameras"][0].model == "SIMPLE_PINHOLE" and camera.model == "ORVANE_PINHOLE"
    assert abs(camera.focal_lengths[0] / rendered_scene.FOCAL - 1) < 0.005
    # The solved lens against the rendering lens: where each puts the rays of pixels all over the image.
    grid = np.stack(np.meshgrid(np.linspace(0, camera.width, 9), np.linspace(0, camera.height, 7)), -1).reshape(-1, 2)
    rays = distorted.camera.pixel_to_ray_batch(grid)
    assert np.linalg.norm(camera.ray_to_pixel_batch(rays) - grid, axis=1).max() < 0.5
    # COLMAP has no spline model: it gets the nearest RADIAL camera, which is the rendering lens again.
    colmap = io.read_colmap_binary(str(tmp_path / "lens" / "colmap"))["cameras"][0]
    assert colmap.model == "RADIAL"
    assert abs(colmap.parameters["radial_distortion_k1"] - K1) < 0.005
    # The .zuvo file loads with its spline camera and its keypoints fit it as well as the pinhole's fit theirs.
    recon = orvane.reconstruction.ZuvoReconstruction.load(str(tmp_path / "lens" / "scene.zuvo"))
    plain_recon = orvane.reconstruction.ZuvoReconstruction.load(str(tmp_path / "plain" / "scene.zuvo"))
    assert recon.reprojection_noise()["sigma_px"] < plain_recon.reprojection_noise()["sigma_px"]


def test_the_last_hold_fitted_through_the_last_rounds_camera_is_the_hold_fitted_after_the_round(strong_lens,
                                                                                                tmp_path):
    # The last check's pairs are fitted through the camera the last round's sample solves, while the poses and
    # points follow it; the round ends with that camera here, and the hold is the one fitted afresh after it.
    patch = ("hold = reconstruct.epipolar_hold; "
             "reconstruct.epipolar_hold = lambda *a, fits=None, **k: (lambda out: (print('hold', fits is not None, "
             "out, hold(*a, **k), flush=True), out)[1])(hold(*a, fits=fits, **k))")
    done = run_patched(strong_lens.folder, tmp_path / "out", patch)
    assert done.returncode == 0, done.stdout + done.stderr
    holds = [line.split(" ", 2)[1:] for line in done.stdout.splitlines() if line.startswith("hold ")]
    ahead = [rest for taken, rest in holds if taken == "True"]
    assert ahead, done.stdout
    for rest in ahead:
        mine, fresh = rest.split(") (")
        assert mine + ")" == "(" + fresh, rest
    assert "0 warnings" in done.stdout.splitlines()[-1]


def lens_section_blocks():
    page = (ROOT / "docs" / "pipeline.md").read_text(encoding="utf-8")
    start = page.index("## 8. An unknown lens")
    section = page[start:page.index("\n## ", start + 1)]
    return re.findall(r"^```python\n(.*?)^```", section, re.S | re.M)


def test_the_lens_section_runs_on_a_distorted_lens(distorted, tmp_path, monkeypatch):
    """The section's blocks, after a focal-only chain written with the example script's stages under the
    walkthrough's names."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(EXAMPLES))
    sys.modules.pop("reconstruct", None)
    import reconstruct

    names = [os.path.basename(p) for p in distorted.paths]
    images = [reconstruct.read_image(p) for p in distorted.paths]
    height, width = images[0].shape[:2]
    features = [orvane.sift.extract_sift(image) for image in images]
    positions = [f[0].astype(np.float64) for f in features]
    (cluster_starts, member_images, _, pairs, match_counts, match_features, obs_point,
     obs_xy) = reconstruct.match_corpus(features, positions)
    camera = geometry.estimate_intrinsics(cluster_starts, member_images, obs_xy, width, height)["camera"]
    i, j, r, t, *_ = reconstruct.choose_seed_pair(pairs, match_counts, match_features, positions, camera)
    grown = geometry.grow_reconstruction(
        obs_point, member_images, obs_xy, camera,
        np.array([[1.0, 0.0, 0.0, 0.0], geometry.RotQuaternion.from_rotation_matrix(r).to_wxyz_array()]),
        np.array([[0.0, 0.0, 0.0], t]), np.array([i, j], np.uint32))
    assert grown["posed"].all()
    camera = geometry.CameraIntrinsics("SIMPLE_PINHOLE", width, height, {
        "focal_length": grown["focal"], "principal_point_x": width / 2, "principal_point_y": height / 2})
    adjusted = geometry.bundle_adjust([camera], np.zeros(len(names), np.uint32), grown["quaternions_wxyz"],
                                      grown["translations"], grown["points"], obs_xy, member_images, obs_point,
                                      point_at_infinity=grown["point_at_infinity"], opt_f=True)
    namespace = {"__name__": "docs", "np": np, "geometry": geometry, "names": names, "width": width,
                 "height": height, "adjusted": adjusted, "posed": np.arange(len(names)),
                 "posed_observations": (obs_xy, member_images, obs_point), "n_clusters": len(cluster_starts) - 1}
    blocks = lens_section_blocks()
    assert blocks
    for k, block in enumerate(blocks):
        exec(compile(block, f"pipeline.md lens block {k + 1}", "exec"), namespace)

    lensed = namespace["lensed"]
    before = median_rotation_error(distorted.scene, adjusted["quaternions_wxyz"], adjusted["translations"])
    after = median_rotation_error(distorted.scene, lensed["quaternions_wxyz"], lensed["translations"])
    assert after <= 0.5 * before, (before, after)
    assert abs(namespace["shift"] - corner_shift_px(K1, rendered_scene.FOCAL, width, height)) < 0.5
    for solved in ("lens", "twice"):                             # both put every ray where the rendering lens did
        assert namespace["pixel_gap"](distorted.camera, namespace[solved]) < 0.5
    # The pinhole leaves the outer observations worse than the inner ones; the spline evens them out.
    assert namespace["rings"][1] > 1.2 * namespace["rings"][0]
    assert namespace["lens_rings"][1] < 1.1 * namespace["lens_rings"][0]


def relative_rotation(scene, out_dir):
    recon = io.read_zuvo(str(out_dir / "scene.zuvo"))
    rotation, _ = rendered_scene.relative_pose_errors(scene, recon["quaternions_wxyz"], recon["translations_xyz"])
    return recon["cameras"][0].model, float(np.median(rotation))


def test_a_strong_lens_is_solved_by_default_or_named(strong_lens, tmp_path):
    """Without --lens the chain solves the lens the pinhole cannot hold, about as well as --lens does."""
    lens_lines = run_example(strong_lens.folder, tmp_path / "lens", "--lens")
    default_lines = run_example(strong_lens.folder, tmp_path / "default")
    _, with_lens = relative_rotation(strong_lens.scene, tmp_path / "lens")
    model, by_default = relative_rotation(strong_lens.scene, tmp_path / "default")
    # Solved by default: the lens model, about as good a pose as --lens gives, the bend saying why and the
    # lens line saying what, before the final adjustment.
    assert model == "ORVANE_PINHOLE", (model, default_lines[-3:])
    assert by_default <= 2 * with_lens, (by_default, with_lens, default_lines[-3:])
    stages = [line.split()[0] for line in default_lines if line.strip() and not line.startswith(" ")]
    assert stages[-5:] == ["bend", "lens", "final", "writing", "summary"], stages
    assert len([line for line in lens_lines if line.startswith("bend")]) == 0


@pytest.mark.parametrize("k1, track, views, size, seed", [
    (-0.15, 0.5, 12, (rendered_scene.WIDTH, rendered_scene.HEIGHT, rendered_scene.FOCAL), 97),
    (-0.2, 0.4, 16, (640, 480, 560.0), 97),
    (-0.15, 0.3, 12, (640, 480, 480.0), 60),
], ids=["k1 -0.15 on half the track", "k1 -0.2 on 0.4 of it", "k1 -0.15 on 0.3 of it, the last round at its cap"])
def test_a_lens_that_moves_the_focal_far_is_solved_over_the_far_corner(k1, track, views, size, seed,
                                                                        tmp_path_factory, tmp_path):
    """A barrel lens on a short track: the plain focal takes up much of the lens and ends 20 to 40 % long; the
    spline's domain, which ends at the far corner through that focal, then stops short of the corner at the
    focal the lens ends at. Solved over that domain, the lens kept a focal 2 % off and posed the views 0.10°
    apart at the median; solved again over the corner through its own focal, the focal still stopped short
    (1.2 % long through k1 -0.2, the views 7 times as far off as with the focal given); solved over a domain
    as far past that corner as the corner moved, as with the focal given. Where the last round's lens and focal,
    solved on every point, stop at the iteration cap, they go on: 12 views through k1 -0.15 on 0.3 of the
    track ended there 2.8 % long, 0.094° apart (0.0082° with the focal given)."""
    w, h, f = size
    camera = geometry.CameraIntrinsics("SIMPLE_RADIAL", w, h, {
        "focal_length": f, "principal_point_x": w / 2, "principal_point_y": h / 2, "radial_distortion_k1": k1})
    scene = rendered_scene.Scene(seed=seed, n_views=views, track=track)
    folder, _ = rendered_scene.render_once(tmp_path_factory, f"barrel_{views}_{w}_{seed}", camera, scene)
    run_example(str(folder), tmp_path / "default")
    run_example(str(folder), tmp_path / "given", "--focal", f"{f:g}", "--lens")
    model, by_default = relative_rotation(scene, tmp_path / "default")
    _, with_focal = relative_rotation(scene, tmp_path / "given")
    recon = io.read_zuvo(str(tmp_path / "default" / "scene.zuvo"))
    assert model == "ORVANE_PINHOLE"
    # A given focal stays as given, the lens solved about it (a domain solved again would refit it).
    given = io.read_zuvo(str(tmp_path / "given" / "scene.zuvo"))["cameras"][0].focal_lengths[0]
    assert abs(given - f) < 1e-6 * f, given
    assert abs(recon["cameras"][0].focal_lengths[0] / f - 1) < 0.003, recon["cameras"][0].focal_lengths[0]
    assert by_default <= 2 * with_focal, (by_default, with_focal)


def test_a_lens_whose_image_circle_leaves_the_corners_black_goes_to_colmap_over_its_observations(tmp_path_factory,
                                                                                                  tmp_path):
    """Through k1 -0.3 the lens folds inside the frame and leaves the corners black, where a solved spline holds
    nothing: COLMAP's nearest lens fitted out to the corners was refused, and the chain stopped with a traceback
    after writing scene.zuvo, or missed by 1e10 px. Fitted over the angles the observations lie within, it
    holds them: colmap/ is written, and its camera puts every pixel there where the solved lens does, within
    what the summary says."""
    w, h, f = rendered_scene.WIDTH, rendered_scene.HEIGHT, 360.0
    camera = geometry.CameraIntrinsics("SIMPLE_RADIAL", w, h, {
        "focal_length": f, "principal_point_x": w / 2, "principal_point_y": h / 2, "radial_distortion_k1": -0.3})
    scene = rendered_scene.Scene(seed=5, n_views=10, track=0.5)
    folder, _ = rendered_scene.render_once(tmp_path_factory, "black_corners", camera, scene)
    lines = run_example(str(folder), tmp_path / "default")
    summary = next(line for line in lines if line.startswith("summary"))
    fit = re.search(r"colmap/ has (\S+) within ([\d.]+) px of it over ([\d.]+)° \(RMS ([\d.]+) px\)", summary)
    assert fit, summary
    solved = io.read_zuvo(str(tmp_path / "default" / "scene.zuvo"))["cameras"][0]
    colmap = io.read_colmap_binary(str(tmp_path / "default" / "colmap"))["cameras"][0]
    assert colmap.model == fit[1] == {"ORVANE_PINHOLE": "RADIAL", "ORVANE_FISHEYE": "OPENCV_FISHEYE"}[solved.model]
    # Rays out to that angle in every direction: the two lenses put them on the same pixels.
    angle, azimuth = np.meshgrid(np.radians(np.linspace(0.0, float(fit[3]), 40)), np.linspace(0, 2 * np.pi, 24))
    rays = np.column_stack([(np.sin(angle) * np.cos(azimuth)).ravel(), (np.sin(angle) * np.sin(azimuth)).ravel(),
                            -np.cos(angle).ravel()])
    gap = np.linalg.norm(colmap.ray_to_pixel_batch(rays) - solved.ray_to_pixel_batch(rays), axis=1)
    assert gap.max() <= float(fit[2]) + 0.01 and float(fit[2]) < 4.0, (gap.max(), summary)
    # A COLMAP lens that misses the observations by more than their noise says so.
    noise = float(re.search(r"noise ([\d.]+) px", summary)[1])
    told = any("colmap/'s" in line for line in lines if line.startswith("  warning"))
    assert told == (float(fit[4]) > noise), lines[-4:]
    # Where even there COLMAP's lens is refused, the run ends with scene.zuvo, the summary says why colmap/ is
    # not written, and the model an earlier run wrote there is gone, not left beside another reconstruction.
    refused = "the fitted polynomial is trusted only to 1.00°, short of the fit's largest angle 50.00°"
    done = run_patched(folder, tmp_path / "default",
                       f"reconstruct.colmap_nearest = lambda camera, obs_xy: (None, None, {refused!r})")
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"  warning: colmap/ is not written: {fit[1]}, the nearest lens COLMAP has to {solved.model}, cannot " \
           f"hold this one over the observations ({refused}); scene.zuvo has it" in done.stdout.splitlines()
    assert "colmap/ not written" in next(line for line in done.stdout.splitlines() if line.startswith("summary"))
    assert not {"cameras.bin", "frames.bin", "images.bin", "points3D.bin", "rigs.bin"} & set(os.listdir(tmp_path / "default" / "colmap"))
    assert io.verify_zuvo(str(tmp_path / "default" / "scene.zuvo"))[0]


@pytest.mark.parametrize("lens", ["barrel", "fisheye"])
def test_views_within_an_image_circle_are_posed_as_without_it(lens, tmp_path_factory, tmp_path):
    """The same views black outside a circle of 3/4 of the half diagonal, as a lens's image circle leaves them:
    where the scene meets the black rim, blobs cut by it are found where no scene point lies, and the rim does
    not move with the scene. Through k1 -0.12 the chain posed them 1.06° off (0.0034° without the circle) and
    said a spline lens did not lower the noise; through a fisheye it said the residuals grow towards the edge.
    The keypoints whose descriptors reach the border all the images share are left out."""
    w, h = rendered_scene.WIDTH, rendered_scene.HEIGHT
    centre = {"principal_point_x": w / 2, "principal_point_y": h / 2}
    camera = (geometry.CameraIntrinsics("SIMPLE_RADIAL", w, h, {"focal_length": 360.0, "radial_distortion_k1": -0.12,
                                                                **centre}) if lens == "barrel" else
              geometry.CameraIntrinsics("EQUIDISTANT_FISHEYE", w, h, {"focal_length": 150.0, **centre}))
    scene = rendered_scene.Scene(seed=45, n_views=12, track=0.5)
    folder, images = rendered_scene.render_once(tmp_path_factory, f"circle_{lens}", camera, scene)
    radius = 0.75 * np.hypot(w / 2, h / 2)
    outside = rendered_scene.write_within_circle(str(tmp_path / "circle"), images)
    y, x = np.mgrid[0:h, 0:w]
    plain_lines = run_example(str(folder), tmp_path / "plain")
    lines = run_example(str(tmp_path / "circle"), tmp_path / "circled")
    _, without = relative_rotation(scene, tmp_path / "plain")
    _, within = relative_rotation(scene, tmp_path / "circled")
    assert within <= 3 * without, (within, without, lines[-3:])
    assert not [line for line in lines if line.startswith("  warning")], lines[-3:]
    assert "black border" in lines[0] and "black border" not in plain_lines[0], (lines[0], plain_lines[0])
    # A descriptor's 4 x 4 cells of 3 sizes each reach 6·√2 sizes from its keypoint: none reaches a black pixel.
    black = np.column_stack([x[outside], y[outside]]) + 0.5
    recon = io.read_zuvo(str(tmp_path / "circled" / "scene.zuvo"))
    for name in recon["image_names"]:
        sift = io.read_sift(str(tmp_path / "circled" / f"{name}.sift"))
        xy, shapes = np.asarray(sift["positions_xy"], np.float64), np.asarray(sift["affine_shapes"], np.float64)
        size = np.linalg.norm(shapes, axis=1).mean(axis=1)
        near = np.hypot(*(xy - [w / 2, h / 2]).T) + 6 * np.sqrt(2) * size > radius     # others cannot reach it
        gaps = np.array([np.min(np.hypot(*(black - p).T)) for p in xy[near]]) if near.any() else np.zeros(0)
        assert np.all(gaps > 6 * np.sqrt(2) * size[near] - 1), name


def test_a_focal_the_lens_stopped_short_of_is_found_again(tmp_path_factory, tmp_path):
    """14 views of 640 x 480 on a quarter of the track through k1 -0.18: the plain focal ends 70 % long, and the
    lens solved from it stopped at 649 px for 448 with twice the noise, the views 0.93° off and warned of as
    photographs of several cameras. Through focals held on past it the noise falls towards the lens's focal;
    released from the best of them, the lens poses the views about as well as with the focal given."""
    w, h, f = 640, 480, 448.0
    camera = geometry.CameraIntrinsics("SIMPLE_RADIAL", w, h, {
        "focal_length": f, "principal_point_x": w / 2, "principal_point_y": h / 2, "radial_distortion_k1": -0.18})
    scene = rendered_scene.Scene(seed=64, n_views=14, track=0.25)
    folder, _ = rendered_scene.render_once(tmp_path_factory, "barrel_stuck", camera, scene)
    lines = run_example(str(folder), tmp_path / "default")
    run_example(str(folder), tmp_path / "given", "--focal", f"{f:g}", "--lens")
    _, by_default = relative_rotation(scene, tmp_path / "default")
    _, with_focal = relative_rotation(scene, tmp_path / "given")
    assert by_default <= 2 * with_focal, (by_default, with_focal, lines[-3:])
    assert any(line.startswith("probe") and "going on from the focal released there" in line for line in lines)
    assert not any("may not share one camera" in line for line in lines), lines[-3:]


def turn_that_moved(tmp_path_factory, seed, views, yaw_deg, shift, k1=-0.03):
    """(scene, folder): views of 640 x 480 through `k1` at a focal of 500 px turning from -`yaw_deg` to
    `yaw_deg` about one centre, each moved off it by up to `shift` along each axis (the points 7 to 11 away)."""
    w, h = 640, 480
    camera = geometry.CameraIntrinsics("SIMPLE_RADIAL", w, h, {
        "focal_length": 500.0, "principal_point_x": w / 2, "principal_point_y": h / 2, "radial_distortion_k1": k1})
    scene = rendered_scene.Turn(seed=seed, n_views=views, yaw_deg=yaw_deg)
    scene.centres = scene.centres + np.random.default_rng(seed + 99).uniform(-shift, shift, scene.centres.shape)
    name = f"turn_that_moved_{seed}_{views}_{shift:g}" + ("" if k1 == -0.03 else f"_{k1:g}")
    folder, _ = rendered_scene.render_once(tmp_path_factory, name, camera, scene)
    return scene, folder


def test_a_turn_by_hand_through_a_mild_lens_solves_its_last_round_again_with_the_lens_released(tmp_path_factory,
                                                                                              tmp_path):
    """16 views turning 90° while moving by up to 0.04 (0.4 % to 0.6 % of the depth), through k1 -0.02: the
    last round, which holds the spline that sampled points solved, pinned the focal with it at 500.95 px, and
    the views were posed 0.059° off, 5.6 times as far as with the focal given, without a word. Solved again
    with the focal and the spline released, the round lowers the noise and ends within 0.01 % of 500 px; with
    the focal given, the spline alone, and the views end 0.0044° off for 0.0105°."""
    scene, folder = turn_that_moved(tmp_path_factory, seed=23, views=16, yaw_deg=45.0, shift=0.04, k1=-0.02)
    lines = run_example(str(folder), tmp_path / "default")
    given = run_example(str(folder), tmp_path / "given", "--focal", "500", "--lens")
    again = [line for line in lines if line.startswith("lens ") and "the views nearly only turned" in line]
    assert len(again) == 1 and again[0].endswith("going on from there"), lines
    # With the focal given the spline alone goes on.
    held = [line for line in given if "the last round solved again with the lens released leaves" in line]
    assert len(held) == 1 and held[0].endswith("going on from there"), given
    # Then only the start from one centre, which it leaves as it is, and the last round's own line.
    after = lines[lines.index(again[0]) + 1:]
    assert after[0].startswith("turn ") and "solved again from one centre" in after[0], lines
    assert not after[0].endswith("going on from there") and after[1].startswith("final "), lines
    assert "posed with ORVANE_PINHOLE" in lines[-1] and lines[-1].endswith("; 0 warnings"), lines[-1]
    assert abs(float(lines[-1].split("focal ")[1].split(" px")[0]) - 500.0) < 0.5, lines[-1]
    _, by_default = relative_rotation(scene, tmp_path / "default")
    _, with_focal = relative_rotation(scene, tmp_path / "given")
    assert by_default <= 2 * with_focal, (by_default, with_focal)


def test_a_lens_that_drops_what_the_plain_model_kept_warns_that_the_poses_may_be_off(tmp_path_factory, tmp_path):
    """16 views turning 120° while moving by up to 0.03 (0.3 % to 0.5 % of the depth), through k1 -0.03: the
    lens lowered the noise but dropped 7 % of the observations the plain model kept, and the views were posed
    0.33° off (with the focal given they stop as a turn). Posed off, a warning says the poses may be off; the
    vote's narrow fisheye now gives way to the pinhole, which poses them 0.031° off. A capture that moved 0.05
    keeps them, is posed 0.036° off, and hears nothing of it."""
    for shift, seed in ((0.03, 14), (0.05, 13)):
        scene, folder = turn_that_moved(tmp_path_factory, seed=seed, views=16, yaw_deg=60.0, shift=shift)
        out = tmp_path / f"{shift:g}"
        lines = run_example(str(folder), out)
        warned = [line for line in lines if "observations the plain model kept within 4 px" in line]
        _, by_default = relative_rotation(scene, out)
        assert bool(warned) or by_default < 0.1, (shift, by_default, lines[-3:])
        if warned:
            assert warned[0].endswith("the poses may be off (give --focal F if it is known)"), warned
        if shift == 0.05:
            assert not warned, lines


def test_a_last_round_that_creeps_along_the_focal_is_seeded_again_through_where_it_reached(tmp_path_factory,
                                                                                             tmp_path):
    """14 views of 640 x 480 turning 100° while the camera moves by 0.3 % of the depth, through k1 -0.03: the
    poses and points grown through the plain model's focal leave the last round creeping along the focal from
    501.5 px (500 rendered) at its cap, the views 0.085° off. Seeded and grown again through where it reached,
    the lens solved with the focal held and then released converges within 0.02 % of the rendered focal."""
    scene, folder = turn_that_moved(tmp_path_factory, seed=11, views=14, yaw_deg=50.0, shift=0.02)
    f = 500.0
    lines = run_example(str(folder), tmp_path)
    probe = [line for line in lines if line.startswith("probe") and "the last round stopped at its cap" in line]
    final = [line for line in lines if line.startswith("final")]
    assert len(probe) == 1 and lines.index(final[0]) > lines.index(probe[0]), lines
    summary = next(line for line in lines if line.startswith("summary"))
    assert abs(float(summary.split("focal ")[1].split(" px")[0]) / f - 1) < 0.001, summary
    _, by_default = relative_rotation(scene, tmp_path)
    assert by_default < 0.04, (by_default, summary)


@pytest.mark.parametrize("views", ["photographs", "distorted"])
def test_the_plain_model_is_kept_where_the_residuals_do_not_bend(views, photographs, distorted, tmp_path):
    """Undistorted views keep the plain pinhole and its cost; the k1 = -0.05 views ask for the lens."""
    folder = {"photographs": photographs.folder, "distorted": distorted.folder}[views]
    lines = run_example(folder, tmp_path)
    bent = [line for line in lines if line.startswith("bend")]
    assert len(bent) == (views == "distorted"), lines


@pytest.mark.parametrize("stall", ["every round, bend shown", "every round, bend hidden", "the first round"])
def test_a_lens_one_round_leaves_short_is_solved_again(stall, strong_lens, tmp_path, monkeypatch):
    """Where the plain model kept nearly every observation, the lens is solved in one round (4 px, 1 px); a
    round that stops short (as one did at its iteration cap through k1 = -0.12 on 40 views of 1024 x 768, whose
    plain focal ended 6 % off) leaves the residuals bent. The round then goes again from the lens solved on
    sampled points, and where that one stops short too, the whole schedule solves the lens from the plain
    model. The stall is made here by letting the rounds take two iterations. A round stopped at its cap is
    solved again even where its residuals do not show the bend (at another loss scale one stopped so with
    twice the noise the schedule ends at): the bend test is made to miss it here."""
    run_example(strong_lens.folder, tmp_path, "--lens", "0")
    monkeypatch.syspath_prepend(str(EXAMPLES))
    sys.modules.pop("reconstruct", None)
    import reconstruct

    recon = io.read_zuvo(str(tmp_path / "scene.zuvo"))
    positions = [np.asarray(io.read_sift(str(tmp_path / f"{n}.sift"))["positions_xy"], np.float64)
                 for n in recon["image_names"]]
    obs_image, obs_point = recon["image_indexes"], recon["point_indexes"]
    obs_xy = np.array([positions[i][k] for i, k in zip(obs_image, recon["feature_indexes"])])
    plain = {"quaternions_wxyz": recon["quaternions_wxyz"], "translations": recon["translations_xyz"],
             "points": np.ascontiguousarray(recon["positions_xyzw"][:, :3]),
             "point_at_infinity": recon["positions_xyzw"][:, 3] == 0}
    keep = np.ones(len(obs_point), bool)               # every observation the file kept: the one-round path

    def solved():
        camera = reconstruct.adjust_lens(plain, keep, recon["cameras"][0], 4, True, obs_xy, obs_image,
                                         obs_point)[0]["cameras"][0]
        return camera.focal_lengths[0], reconstruct.corner_shift_px(camera)

    focal, shift = solved()
    adjust = geometry.bundle_adjust
    lens_schedules = []

    def stalled(*args, **options):
        if options.get("opt_bspline"):
            round_of_all = options.get("schedule") == [(4.0, 1.0)] and len(args[5]) == len(obs_xy)
            lens_schedules.append(options.get("schedule"))
            first = len(lens_schedules) == 1
            if options.get("schedule") == [(4.0, 1.0)] and (stall != "the first round" or first and round_of_all):
                options = dict(options, max_iters=2)
        return adjust(*args, **options)

    monkeypatch.setattr(geometry, "bundle_adjust", stalled)
    if stall == "every round, bend hidden":
        monkeypatch.setattr(reconstruct, "bend_is_shown", lambda bend: False)
    stalled_focal, stalled_shift = solved()
    # Two iterations leave the focal 0.6 % off and half the corner's shift; the round from the sample, or the
    # whole schedule, ends where one converged round ends.
    assert abs(stalled_focal / focal - 1) < 0.002 and abs(stalled_shift - shift) < 0.5, (
        (stalled_focal, stalled_shift), (focal, shift))
    # Only where the round from the sample falls short too does the whole schedule run.
    assert (None in lens_schedules) == (stall != "the first round"), lens_schedules
