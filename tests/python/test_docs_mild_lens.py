"""A lens too mild for a size in pixels to call it: 16 views of 480 x 360 through SIMPLE_RADIAL k1 = -0.02 bend
under 0.1 px at the far corner, yet far beyond their standard error, and the plain pinhole poses them several
times as far off as the lens; through k1 = -0.01, and on a short track through k1 = -0.05, whose focal and
depths take up most of the lens, they bend within chance, and only the lens solved on a sample shows it.
reconstruct.py solves them all by itself, as --lens does; the same views rendered through a pinhole, 60 such
views, and the short track through a pinhole, keep the plain model, with no bend line and no warning."""

import types

import pytest

import rendered_scene
from orvane import _orvane as orvane
from test_docs_lens import relative_rotation, run_example

geometry = orvane.geometry
K1 = -0.02


def render(tmp_path_factory, name, k1, views=16, track=None):
    w, h, f = rendered_scene.WIDTH, rendered_scene.HEIGHT, rendered_scene.FOCAL
    centre = {"principal_point_x": w / 2, "principal_point_y": h / 2}
    camera = (geometry.CameraIntrinsics("SIMPLE_RADIAL", w, h, {"focal_length": f, "radial_distortion_k1": k1,
                                                                **centre}) if k1 else
              geometry.CameraIntrinsics("PINHOLE", w, h, {"focal_length_x": f, "focal_length_y": f, **centre}))
    scene = (rendered_scene.Scene(seed=11, n_views=views) if track is None else
             rendered_scene.Scene(n_views=views, track=track))
    folder, _ = rendered_scene.render_once(tmp_path_factory, name, camera, scene)
    return types.SimpleNamespace(folder=str(folder), scene=scene)


SHORT_TRACK = {"views": 10, "track": 0.15}


@pytest.fixture(scope="module", params=[(K1, {}), (K1 / 2, {}), (-0.05, SHORT_TRACK)],
                ids=["k1 -0.02", "k1 -0.01", "a short track, k1 -0.05"])
def mild_lens(request, tmp_path_factory):
    """Through k1 -0.02 the residuals bend beyond what chance allows among their observations. Through k1 -0.01
    (the far corner 1.5 px inwards) 2.7 standard errors, and on the short track through k1 -0.05 1.0, where
    the focal takes up most of the lens (about 8 % long): there the lens solved on a sample of the points
    takes far more off their cost than chance would."""
    k1, shape = request.param
    views = render(tmp_path_factory, "mild_lens" + ("" if k1 == K1 else "_half" if not shape else "_short"), k1,
                   **shape)
    views.sampled = k1 != K1
    return views


@pytest.fixture(scope="module", params=[{"views": 16}, {"views": 60}, SHORT_TRACK],
                ids=["16 views", "60 views", "a short track"])
def same_pinhole(request, tmp_path_factory):
    """The pinhole views, 60 of them, and the short track: the more observations a point's residuals share,
    the more they are correlated, which the test of the bend takes as chance (its cubic term stayed under 0.2
    standard errors on 30 and 60 views of 1024 x 768 and on these 60); on the short track the lens solved on
    a sample takes off what chance would."""
    shape = request.param
    name = "mild_lens_pinhole" + ("" if shape == {"views": 16} else "_60" if "track" not in shape else "_short")
    return render(tmp_path_factory, name, 0.0, **shape)


def bend_px(lines):
    """The bend the "bend" line gives, None without one."""
    bent = [line for line in lines if line.startswith("bend")]
    assert len(bent) <= 1, bent
    return float(bent[0].split(" bend ")[1].split()[0]) if bent else None


def test_a_mild_lens_is_solved_by_default_as_with_lens(mild_lens, tmp_path):
    default_lines = run_example(mild_lens.folder, tmp_path / "default")
    lens_lines = run_example(mild_lens.folder, tmp_path / "lens", "--lens")
    run_example(mild_lens.folder, tmp_path / "plain", "--lens", "0")
    bend = bend_px(default_lines)
    assert bend is not None and -0.1 < bend < 0, default_lines         # barrel, under 0.1 px
    bend_line = next(line for line in default_lines if line.startswith("bend"))
    assert bend_line.endswith("solving the lens, kept where it lowers the noise" if mild_lens.sampled else
                              "solving the lens, as --lens does"), bend_line
    assert ("a lens solved on sampled points takes" in bend_line) == mild_lens.sampled, bend_line
    stages = [line.split()[0] for line in default_lines if line.strip() and not line.startswith(" ")]
    # A seed off a plane has what pins the focal measured again through the lens ("relief"), where relief
    # pins it a lens only the sample suggested is weighed against the plain model's last round ("lens"), and the
    # focal the finer features put it at is weighed last ("focal").
    assert stages[stages.index("bend"):stages.index("final")] in (
        ["bend", "lens"], ["bend", "lens", "relief", "focal"], ["bend", "lens", "relief", "lens", "focal"])
    weighed = [line for line in default_lines if line.startswith("lens ") and "the plain model's last" in line]
    assert all(line.endswith("keeping the lens") for line in weighed), weighed
    assert stages[-3:] == ["final", "writing", "summary"], stages
    assert "posed with ORVANE_PINHOLE" in default_lines[-1] and default_lines[-1].endswith("; 0 warnings")
    assert bend_px(lens_lines) is None
    errors = {run: relative_rotation(mild_lens.scene, tmp_path / run) for run in ("default", "lens", "plain")}
    assert [model for model, _ in errors.values()] == ["ORVANE_PINHOLE", "ORVANE_PINHOLE", "SIMPLE_PINHOLE"]
    default, lens, plain = (error for _, error in errors.values())
    assert default <= 2 * lens, errors
    assert plain >= 3 * lens, errors        # the lens the bend showed was worth solving


def test_a_mild_lens_is_solved_with_the_focal_given_as_with_lens(mild_lens, tmp_path):
    """A given focal takes up none of the lens, and the depths still take up some: through k1 -0.01 the
    residuals bend within chance, and the plain model posed the views 2.5 times as far off as the lens."""
    focal = f"{rendered_scene.FOCAL:g}"
    lines = run_example(mild_lens.folder, tmp_path / "default", "--focal", focal)
    run_example(mild_lens.folder, tmp_path / "lens", "--focal", focal, "--lens")
    assert bend_px(lines) is not None, lines
    assert "posed with ORVANE_PINHOLE" in lines[-1] and f"focal {focal}.00 px" in lines[-1], lines[-1]
    assert lines[-1].endswith("; 0 warnings"), lines[-1]
    (model, default), (_, lens) = (relative_rotation(mild_lens.scene, tmp_path / run) for run in ("default", "lens"))
    assert model == "ORVANE_PINHOLE" and default <= 1.25 * lens, (default, lens)


def test_the_same_views_through_a_pinhole_keep_the_plain_model(same_pinhole, tmp_path):
    lines = run_example(same_pinhole.folder, tmp_path)
    assert bend_px(lines) is None, lines
    assert "lens" not in [line.split()[0] for line in lines if line.strip()]
    assert "posed with SIMPLE_PINHOLE" in lines[-1] and lines[-1].endswith("; 0 warnings"), lines[-1]
    model, error = relative_rotation(same_pinhole.scene, tmp_path)
    assert model == "SIMPLE_PINHOLE" and error < 0.01, error
    assert f"{len(same_pinhole.scene.centres)} of {len(same_pinhole.scene.centres)} images posed" in lines[-1]


def test_a_lens_the_sample_only_suggested_is_not_kept_where_it_lowers_the_noise_within_chance(tmp_path_factory,
                                                                                          tmp_path):
    """12 pinhole views of a panorama whose centre moved by up to 0.5 % of the depth: the lens solved on a
    sample takes 206 times the noise² off their cost, where chance takes 41, and the whole solve lowers the
    noise by 0.06 of its standard error. Kept, that lens posed the views 0.0456° off, 5 times as far as with
    the focal given; the plain model goes on, without a word."""
    from test_docs_one_camera import moved_turn
    from test_docs_planar import FOCAL, rendered
    capture = rendered(tmp_path_factory, "moved_turn_315_12", moved_turn(315, 0.05, n_views=12))
    lines = run_example(capture.folder, tmp_path / "default")
    bend_line = next(line for line in lines if line.startswith("bend"))
    assert "a lens solved on sampled points takes" in bend_line, bend_line
    assert bend_line.endswith("solving the lens, kept where it lowers the noise"), bend_line
    assert "posed with SIMPLE_PINHOLE" in lines[-1] and lines[-1].endswith("; 0 warnings"), lines[-1]
    run_example(capture.folder, tmp_path / "given", "--focal", f"{FOCAL:g}")
    (model, default), (_, given) = (relative_rotation(capture.scene, tmp_path / run) for run in ("default", "given"))
    assert model == "SIMPLE_PINHOLE" and default <= 2 * given, (default, given)


def test_a_lens_the_sample_only_suggested_is_weighed_against_the_plain_models_own_round(tmp_path_factory, tmp_path):
    """20 pinhole views of 480 x 360 of the test scene covered in photographs: the sample takes 47
    times the noise² off, where chance takes 42, and the lens's round lowers the noise from the adjustment's
    0.212 px to 0.209 px, past its bar; but the plain model's own round from there leaves 0.208 px. Kept, the
    lens posed the views as --lens does, 0.0158° off; the plain model goes on, 0.0110°."""
    from test_docs_one_camera import photo_texture_or_skip
    from test_docs_planar import rendered
    scene = rendered_scene.Scene(seed=11122, n_views=20, texture=photo_texture_or_skip())
    capture = rendered(tmp_path_factory, "photographs_11122", scene)
    lines = run_example(capture.folder, tmp_path / "default")
    run_example(capture.folder, tmp_path / "lens", "--lens")
    bend_line = next(line for line in lines if line.startswith("bend"))
    assert bend_line.endswith("solving the lens, kept where it lowers the noise"), bend_line
    lens_line = next(line for line in lines if line.startswith("lens "))
    assert "(the plain model's own round " in lens_line, lens_line
    assert "posed with SIMPLE_PINHOLE" in lines[-1] and lines[-1].endswith("; 0 warnings"), lines[-1]
    (model, default), (_, lens) = (relative_rotation(capture.scene, tmp_path / run) for run in ("default", "lens"))
    assert model == "SIMPLE_PINHOLE" and default < 0.8 * lens, (default, lens)


def test_a_bend_beyond_chance_keeps_the_plain_model_where_the_lens_lowers_the_noise_within_chance(tmp_path_factory,
                                                                                                   tmp_path):
    """16 pinhole views turning 60° while moving by up to 0.03, the focal given: their 24,000 observations show a
    bend of 0.04 px beyond chance, which a render leaves without a lens, and the lens solved for it lowers the
    noise by 0.75 of its standard error. Kept, it posed the views 0.0072° off; the plain model goes on."""
    from test_docs_planar import FOCAL, rendered
    capture = rendered(tmp_path_factory, "moved_turn_47_60",
                       rendered_scene.Turn(seed=47, n_views=16, moved=0.03, yaw_deg=60.0))
    lines = run_example(capture.folder, tmp_path, "--focal", f"{FOCAL:g}")
    bend_line = next(line for line in lines if line.startswith("bend"))
    assert bend_line.endswith("solving the lens, as --lens does"), bend_line
    assert "lens" in [line.split()[0] for line in lines if line.strip()]
    assert "posed with PINHOLE" in lines[-1] and lines[-1].endswith("; 0 warnings"), lines[-1]
    model, error = relative_rotation(capture.scene, tmp_path)
    assert model == "PINHOLE" and error < 0.01, (model, error)


def test_a_bend_beyond_chance_with_the_focal_given_holds_the_lens_to_three_standard_errors(tmp_path_factory, tmp_path):
    """16 pinhole views of 1024 x 768 covered in photographs of a wall 30 units away with one box, the focal
    given: their 70,000 observations show a bend of 0.014 px beyond chance, and the lens lowers the noise by
    1.1 standard errors. Kept, it posed the views 0.0100° off, 10 times as far as the plain model; held to the
    last round, where it does not lower the noise by 3, it gives way."""
    from test_docs_one_camera import photo_texture_or_skip
    from test_docs_planar import pinhole

    scene = rendered_scene.FarWall(seed=12715, n_views=16, texture=photo_texture_or_skip(), distance=30.0, spread=3.0,
                                   texels_per_unit=37, slabs=False, boxes=1)
    folder, _ = rendered_scene.render_once(tmp_path_factory, "wall_one_box_photographs", pinhole(1024, 768, 896.0),
                                           scene)
    lines = run_example(str(folder), tmp_path / "default", "--focal", "896")
    run_example(str(folder), tmp_path / "plain", "--focal", "896", "--lens", "0")
    bend_line = next(line for line in lines if line.startswith("bend"))
    assert bend_line.endswith("solving the lens, as --lens does"), bend_line
    weighed = [line for line in lines if line.startswith("lens ") and "the plain model's last round" in line]
    assert len(weighed) == 1 and weighed[0].endswith("going on without the lens"), lines
    assert "posed with PINHOLE" in lines[-1] and lines[-1].endswith("; 0 warnings"), lines[-1]
    (model, default), (_, plain) = (relative_rotation(scene, tmp_path / run) for run in ("default", "plain"))
    assert model == "PINHOLE" and default <= 1.5 * plain, (default, plain)


def test_a_lens_the_plain_run_holds_back_on_a_turn_is_solved_from_a_seed_through_its_focal(tmp_path_factory, tmp_path):
    """16 views turning 240° while moving by up to 0.03, through k1 -0.02: the plain focal ends 2.8 % long and
    the residuals bend over the noise, while the lens solved from the plain model's poses and points leaves as
    much noise as it does. Kept, the plain model posed the views 2.15° off; seeded and grown again through the
    lens's focal, the lens lowers the noise and goes on. Where the plain model's run ends with less noise (it did
    through another machine's libraries), the lens solved from it lowers the noise at once."""
    w, h, f = rendered_scene.WIDTH, rendered_scene.HEIGHT, rendered_scene.FOCAL
    camera = geometry.CameraIntrinsics("SIMPLE_RADIAL", w, h, {
        "focal_length": f, "radial_distortion_k1": K1, "principal_point_x": w / 2, "principal_point_y": h / 2})
    scene = rendered_scene.Turn(seed=9214, n_views=16, moved=0.03, yaw_deg=120.0)
    folder, _ = rendered_scene.render_once(tmp_path_factory, "mild_lens_turn_240", camera, scene)
    lines = run_example(str(folder), tmp_path)
    probe = [line for line in lines if line.startswith("probe") and "the lens solved from the plain model's" in line]
    assert all(line.endswith(": going on from there") for line in probe), probe
    summary = next(line for line in lines if line.startswith("summary"))
    assert "posed with ORVANE_PINHOLE" in summary, summary
    model, error = relative_rotation(scene, tmp_path)
    assert model == "ORVANE_PINHOLE" and error < 0.5, error


@pytest.mark.parametrize("capture", [
    dict(name="mild_lens_turn_180_noise", size=(480, 360, 420.0), k1=-0.01, seed=11227, views=14, moved=0.08,
         photographs=False),
    dict(name="mild_lens_turn_180_photographs", size=(800, 600, 640.0), k1=0.01, seed=11226, views=12, moved=0.05,
         photographs=True),
], ids=["barrel, noise", "pincushion, photographs"])
def test_a_lens_the_bend_shows_whose_first_solve_leaves_more_noise_is_weighed_by_its_last_round(
        capture, tmp_path_factory, tmp_path):
    """Views turning 180° by hand through k1 -0.01 (+0.01): the residuals bend beyond chance, and the lens
    solved from the plain model's poses and points left more noise than the plain model. The plain model went
    on, the views 0.76° (0.89°) off, without a word on the first. Weighed by the last rounds, the lens lowers
    the noise past its bar and poses them as --lens does."""
    w, h, f = capture["size"]
    camera = geometry.CameraIntrinsics("SIMPLE_RADIAL", w, h, {
        "focal_length": f, "radial_distortion_k1": capture["k1"], "principal_point_x": w / 2, "principal_point_y": h / 2})
    texture = None
    if capture["photographs"]:
        from test_docs_one_camera import photo_texture_or_skip
        texture = photo_texture_or_skip()
    scene = rendered_scene.Turn(seed=capture["seed"], n_views=capture["views"], texture=texture,
                                moved=capture["moved"], yaw_deg=90.0)
    folder, _ = rendered_scene.render_once(tmp_path_factory, capture["name"], camera, scene)
    lines = run_example(str(folder), tmp_path / "default")
    run_example(str(folder), tmp_path / "lens", "--lens")
    bend_line = next(line for line in lines if line.startswith("bend"))
    assert bend_line.endswith("solving the lens, as --lens does"), bend_line
    weighed = [line for line in lines if line.startswith("lens ") and "the plain model's last round" in line]
    assert len(weighed) == 1 and weighed[0].endswith("keeping the lens"), lines
    (model, default), (_, lens) = (relative_rotation(scene, tmp_path / run) for run in ("default", "lens"))
    assert model == "ORVANE_PINHOLE" and default <= 2 * lens, (default, lens)


@pytest.mark.parametrize("wall", [
    # 16 views of 800 x 600, a wall 35 units away with three boxes, through k1 -0.012: the residuals bend
    # within chance, and the plain model posed the views 0.116° off with "0 warnings".
    dict(name="mild_lens_far_wall_photographs", size=(800, 600), focal=700.0, k1=-0.012, seed=710, distance=35.0,
         spread=3.0, texels=25, boxes=3),
    # 16 views of 640 x 480, a wall 45 units away with five boxes, through k1 -0.02: the sample took far more off
    # its cost than chance, but the lens solved from the plain model's poses and points lowered the noise by
    # less than its bar (0.073 px to 0.072 px), and the plain model posed the views 0.126° off with "0 warnings".
    dict(name="held_lens_far_wall_photographs", size=(640, 480), focal=589.0, k1=-0.02, seed=9804, distance=45.0,
         spread=2.0, texels=16, boxes=5),
    # 16 views of 480 x 360, a wall 45 units away with two slabs and five boxes, through k1 -0.01: the views nearly
    # only turned, the lens's last round with its spline held left 0.0735 px against the plain model's 0.0742 px,
    # under the bar, and the plain model posed them 0.083° off with "0 warnings" (0.0073° with --lens).
    dict(name="turned_lens_far_wall_photographs", size=(480, 360), focal=420.0, k1=-0.01, seed=19202, distance=45.0,
         spread=3.0, texels=16, boxes=5, slabs=True),
], ids=["a lens within chance", "a lens its first solve leaves held", "a lens on views that nearly only turned"])
def test_a_mild_lens_on_a_far_wall_with_the_focal_given_is_weighed_by_its_last_round(wall, tmp_path_factory,
                                                                                   tmp_path):
    """Photographs of a far wall with boxes through a mild lens, the focal given: the lens the sample suggests,
    its last round weighed against the plain model's, lowers the noise far beyond chance and goes on."""
    from test_docs_one_camera import photo_texture_or_skip

    (w, h), f = wall["size"], wall["focal"]
    camera = geometry.CameraIntrinsics("SIMPLE_RADIAL", w, h, {
        "focal_length": f, "radial_distortion_k1": wall["k1"], "principal_point_x": w / 2, "principal_point_y": h / 2})
    scene = rendered_scene.FarWall(seed=wall["seed"], n_views=16, texture=photo_texture_or_skip(),
                                   distance=wall["distance"], spread=wall["spread"], texels_per_unit=wall["texels"],
                                   slabs=wall.get("slabs", False), boxes=wall["boxes"])
    folder, _ = rendered_scene.render_once(tmp_path_factory, wall["name"], camera, scene)
    lines = run_example(str(folder), tmp_path / "default", "--focal", f"{f:g}")
    run_example(str(folder), tmp_path / "lens", "--focal", f"{f:g}", "--lens")
    weighed = [line for line in lines if line.startswith("lens ") and "the plain model's last round" in line]
    assert len(weighed) == 1 and weighed[0].endswith("keeping the lens"), lines
    (model, default), (_, lens) = (relative_rotation(scene, tmp_path / run) for run in ("default", "lens"))
    assert model == "ORVANE_PINHOLE" and default <= 2 * lens, (default, lens)


@pytest.mark.parametrize("shape", [
    # A plane alone 15 units away seen across 22°: the held round stopped at its cap, 0.0186° for 0.0015°.
    dict(size=(800, 600), focal=661.0, k1=-0.02, seed=9908, views=20, distance=15.0, spread=6.0, boxes=0),
    # A wall 30 units away with three boxes: the held round ended at 1.16 times the sample's noise, 0.0047°
    # for 0.0011°.
    dict(size=(1024, 768), focal=987.0, k1=0.01, seed=9904, views=16, distance=30.0, spread=2.0, boxes=3),
    # A wall 45 units away with five boxes: the lens solved from the plain model's poses and points stayed in
    # the bowl they bent into, 0.0435° for 0.0010°.
    dict(size=(1024, 768), focal=982.0, k1=-0.02, seed=9902, views=16, distance=45.0, spread=2.0, boxes=5),
], ids=["a plane across an arc", "a wall with relief", "a far wall with relief"])
def test_a_lens_on_a_far_plane_with_the_focal_given_is_posed_as_with_the_focal_estimated(
        shape, tmp_path_factory, tmp_path):
    """A lens on a far plane, the focal given: the lens is solved again from a seed and growth through it, the
    poses and points that follow the sample's camera in the last round go on from their cap, and where they
    end far over the sample's noise all of them solve the lens. Before, giving the true focal posed these
    views 12, 4.3 and 43 times as far off as estimating it."""
    (w, h), f = shape["size"], shape["focal"]
    camera = geometry.CameraIntrinsics("SIMPLE_RADIAL", w, h, {
        "focal_length": f, "radial_distortion_k1": shape["k1"], "principal_point_x": w / 2, "principal_point_y": h / 2})
    scene = rendered_scene.FarWall(seed=shape["seed"], n_views=shape["views"], distance=shape["distance"],
                                   spread=shape["spread"], texels_per_unit=max(16, round(1.25 * f / shape["distance"])),
                                   slabs=False, boxes=shape["boxes"])
    folder, _ = rendered_scene.render_once(tmp_path_factory, f"lens_far_plane_{shape['seed']}", camera, scene)
    run_example(str(folder), tmp_path / "given", "--focal", f"{f:g}")
    run_example(str(folder), tmp_path / "estimated")
    (model, given), (_, estimated) = (relative_rotation(scene, tmp_path / run) for run in ("given", "estimated"))
    assert model == "ORVANE_PINHOLE" and given <= 3 * estimated, (given, estimated)


def test_a_turn_by_hand_through_a_lens_with_the_focal_given_is_posed_not_stopped_as_a_turn(tmp_path_factory,
                                                                                           tmp_path):
    """12 views of 640 x 480 turning 90° while moving by up to 0.05, through k1 -0.03, the focal given: the plain
    model cannot hold the lens, and its error in both the adjustment's residuals and a turn's hid the views'
    parallax. The chain stopped, saying the camera only turned, and the focal given left no way to pose them.
    Through the lens solved with them the turn no longer explains the observations, and the views are posed."""
    w, h, f = 640, 480, 500.0
    camera = geometry.CameraIntrinsics("SIMPLE_RADIAL", w, h, {
        "focal_length": f, "radial_distortion_k1": -0.03, "principal_point_x": w / 2, "principal_point_y": h / 2})
    scene = rendered_scene.Turn(seed=11105, n_views=12, moved=0.05, yaw_deg=90.0)
    folder, _ = rendered_scene.render_once(tmp_path_factory, "mild_lens_moved_turn_focal_given", camera, scene)
    lines = run_example(str(folder), tmp_path, "--focal", f"{f:g}")
    moved = [line for line in lines if line.startswith("turn ") and "through the lens solved with them" in line]
    assert len(moved) == 1 and moved[0].endswith("the turn no longer explains them"), lines
    summary = next(line for line in lines if line.startswith("summary"))
    assert "12 of 12 images posed" in summary, summary
    model, error = relative_rotation(scene, tmp_path)
    assert model == "ORVANE_PINHOLE" and error < 0.05, error
