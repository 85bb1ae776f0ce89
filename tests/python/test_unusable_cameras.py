"""A camera holds any float; every operation that projects through one refuses, before any work and with one
sentence naming the camera and the parameter, a camera whose focal length is not a finite number above 0, whose
parameter is not finite, or whose pixels do not map to finite rays and back (a focal of 1e308)."""

import math

import numpy as np
import pytest

from orvane import _orvane
from test_geometry_camera import NAMES, params_of
from test_reconstruction import recon_dict
from test_reconstruction_noise import scene as noisy

geo = _orvane.geometry
io = _orvane.io
rec = _orvane.reconstruction
ER = rec.EditedReconstruction
ZR = rec.ZuvoReconstruction

# (model, the focal parameter the sentence names): a single-focal, a two-focal and a fisheye model.
MODELS = [("SIMPLE_PINHOLE", "focal_length"), ("PINHOLE", "focal_length_x"), ("OPENCV_FISHEYE", "focal_length_x")]
FOCAL = "a focal length must be a finite number greater than 0"
FINITE = "a camera parameter must be a finite number"
OVERFLOW = "with it the camera's pixels do not map to finite rays and back"
# (value, how the sentence shows it, what it says); None: an ordinary focal, which every operation uses.
FOCALS = [(400.0, None, None), (0.0, "0", FOCAL), (-1.0, "-1", FOCAL), (math.nan, "NaN", FOCAL),
          (math.inf, "inf", FOCAL), (1e308, "1e308", OVERFLOW)]
FISHEYE_K1 = NAMES["OPENCV_FISHEYE"][4]
CASES = [pytest.param(m, p, f, shown, tail, id=f"{m}-{f}") for m, p in MODELS for f, shown, tail in FOCALS] + [
    pytest.param("OPENCV_FISHEYE", FISHEYE_K1, math.nan, "NaN", FINITE, id="OPENCV_FISHEYE-k1-nan")]


def camera(model, parameter, focal):
    return geo.CameraIntrinsics(model, 640, 480, dict(params_of(model), **{parameter: focal}))


def sentence(model, parameter, shown, who="camera 0", tail=FOCAL):
    return f"{who} ({model}) has {parameter} = {shown}; {tail}"


def reconstruction(tmp_path, cam):
    d = noisy(n_points=30, n_images=4, camera_of_image=(0,) * 4, n_cameras=1, sigma=0.0)
    d["cameras"] = [cam]
    ws = tmp_path / "ws"
    ws.mkdir(exist_ok=True)
    return ZR.from_data(str(ws), d)


def adjust_arrays(cam, n_img=4, n_pt=30):
    rng = np.random.default_rng(2)
    q = np.tile([1.0, 0.0, 0.0, 0.0], (n_img, 1))
    t = np.column_stack([-np.arange(n_img) * 0.3, np.zeros(n_img), np.zeros(n_img)])
    points = np.column_stack([rng.uniform(-1, 1, n_pt), rng.uniform(-1, 1, n_pt), rng.uniform(-7, -4, n_pt)])
    obs_image = np.tile(np.arange(n_img, dtype=np.uint32), n_pt)
    obs_point = np.repeat(np.arange(n_pt, dtype=np.uint32), n_img)
    uv = rng.uniform([0, 0], [640, 480], (len(obs_image), 2))
    return dict(cameras=[cam], image_camera=np.zeros(n_img, np.uint32), quaternions_wxyz=q, translations=t,
                points=points, uv=uv, obs_image=obs_image, obs_point=obs_point)


@pytest.mark.parametrize("model, parameter, focal, shown, tail", CASES)
def test_each_operation_refuses_the_camera_it_cannot_use_and_writes_nothing(tmp_path, model, parameter, focal, shown,
                                                                            tail):
    cam = camera(model, parameter, focal)
    refusal = None if shown is None else sentence(model, parameter, shown, tail=tail)

    # The array-level adjustment: refused before the solve, its inputs untouched.
    arrays = adjust_arrays(cam)
    before = {k: v.copy() for k, v in arrays.items() if isinstance(v, np.ndarray)}
    if refusal is None:
        out = geo.bundle_adjust(**arrays, min_obs=0)
        assert out["cameras"][0].focal_lengths[0] == focal
        assert np.isfinite(out["residual_norms"]).all()
    else:
        with pytest.raises(ValueError) as info:
            geo.bundle_adjust(**arrays)
        assert str(info.value) == refusal
    for k, v in before.items():
        assert np.array_equal(arrays[k], v), k

    # The reconstruction's adjustment: the same sentence, the receiver as it was.
    r = reconstruction(tmp_path, cam)
    e = ER(r)
    held = (e.point_count, e.deleted_count, r.positions_xyzw.copy(), r.quaternions_wxyz.copy())
    if refusal is None:
        e.bundle_adjust(min_obs=0)
    else:
        with pytest.raises(ValueError) as info:
            e.bundle_adjust()
        assert str(info.value) == refusal
    assert (e.point_count, e.deleted_count) == held[:2]
    m = e.materialize()[0]
    assert np.array_equal(m.positions_xyzw, held[2]) and np.array_equal(m.quaternions_wxyz, held[3])

    # The web export: every frustum is drawn through the camera; nothing is made when it is refused.
    out_dir = tmp_path / "web"
    if refusal is None:
        report = io.write_web_export(r, out_dir, thumbnails=False)
        assert report["cameras"] == 4
    else:
        with pytest.raises(ValueError) as info:
            io.write_web_export(r, out_dir, thumbnails=False)
        assert str(info.value) == refusal
        assert not out_dir.exists()

    # Switching the reconstruction's camera to another model refits it: refused before any work.
    if refusal is not None:
        with pytest.raises(ValueError) as info:
            r.switch_camera_model("OPENCV")
        assert str(info.value) == refusal
        assert r.cameras[0].model == model

    # A camera of its own, outside any reconstruction: the refit, and growth from seed poses.
    lone = None if shown is None else sentence(model, parameter, shown, who="the camera", tail=tail)
    if lone is None:
        assert cam.refit("OPENCV")[0].model == "OPENCV"
    else:
        with pytest.raises(ValueError) as info:
            cam.refit("OPENCV")
        assert str(info.value) == lone
    assert cam.model == model and params_equal(cam.parameters, camera(model, parameter, focal).parameters)
    no_obs = (np.zeros(0, np.uint32), np.zeros(0, np.uint32), np.zeros((0, 2)))
    seeds = (np.tile([1.0, 0, 0, 0], (2, 1)), np.array([[0.0, 0, 0], [-0.3, 0, 0]]), np.array([0, 1], np.uint32))
    if lone is None:
        assert geo.grow_reconstruction(*no_obs, cam, *seeds)["posed"].tolist() == [True, True]
    else:
        with pytest.raises(ValueError) as info:
            geo.grow_reconstruction(*no_obs, cam, *seeds)
        assert str(info.value) == lone

    # A usable camera gives finite best-fit pinholes.
    if model != "OPENCV_FISHEYE" and refusal is None:
        for fit in (cam.best_fit_inside_pinhole, cam.best_fit_outside_pinhole):
            assert all(math.isfinite(f) for f in fit(640, 480).focal_lengths)


def params_equal(a, b):
    return a.keys() == b.keys() and all(a[k] == b[k] or (math.isnan(a[k]) and math.isnan(b[k])) for k in a)


@pytest.mark.parametrize("call, text", [
    (lambda c: c.refit("EQUIRECTANGULAR"), "'EQUIRECTANGULAR' is not a model a camera can be refitted to; the targets "
     "are ORVANE_FISHEYE, ORVANE_PINHOLE, EQUIDISTANT_FISHEYE and the COLMAP lens models"),
    (lambda c: c.refit("OPENCV", coeff_count=8), "a coefficient count applies only to ORVANE_FISHEYE and "
     "ORVANE_PINHOLE, not to OPENCV"),
    (lambda c: c.refit("OPENCV", theta_fit_deg=0.0), "the fit's largest angle must be above 0° and at most 180°, "
     "not 0°"),
    (lambda c: c.refit("OPENCV", theta_fit_deg=40.0), sentence("SIMPLE_PINHOLE", "focal_length", "NaN", "the camera")),
])
def test_a_refit_names_the_request_s_own_fault_before_the_camera_s(call, text):
    with pytest.raises(ValueError) as info:
        call(camera("SIMPLE_PINHOLE", "focal_length", math.nan))
    assert str(info.value) == text


@pytest.mark.parametrize("focal, shown", [(math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf")])
def test_a_camera_rig_refuses_a_parameter_with_no_json_form_by_camera_and_name(tmp_path, focal, shown):
    good = geo.CameraIntrinsics("SIMPLE_PINHOLE", 640, 480, params_of("SIMPLE_PINHOLE")).to_dict()
    bad = dict(good, parameters=dict(good["parameters"], focal_length=focal))
    path = tmp_path / "r.camrig"
    with pytest.raises(ValueError) as info:
        io.write_camrig(path, "r", "multi_camera", [good, bad], ["a_%d.jpg", "b_%d.jpg"],
                        [0, 1], np.tile([1.0, 0, 0, 0], (2, 1)), np.zeros((2, 3)))
    assert str(info.value) == f"Invalid format: camera 1 (SIMPLE_PINHOLE) has focal_length = {shown}; a camera parameter must be a finite number"
    assert not path.exists()


@pytest.mark.parametrize("row, value, text", [
    (2, [math.nan, 0.0, -5.0, 1.0], "positions_xyzw row 2 contains a NaN or infinite value"),
    (1, [0.0, 0.0, 0.0, 0.0], "positions_xyzw row 1 has w=0 but a zero direction"),
])
def test_the_zuvo_writer_refuses_the_positions_its_verifier_reports(tmp_path, row, value, text):
    d = recon_dict()
    good = tmp_path / "good.zuvo"
    io.write_zuvo(good, d)
    assert io.verify_zuvo(good) == (True, [])
    d["positions_xyzw"][row] = value
    path = tmp_path / "bad.zuvo"
    with pytest.raises(OSError) as info:
        io.write_zuvo(path, d)
    assert text in str(info.value)
    assert not path.exists()


def arrays_of(r):
    return [r.positions_xyzw.copy(), r.errors.copy(), r.quaternions_wxyz.copy(), r.translations.copy()]


def same_arrays(a, b):
    return all(np.array_equal(x, y, equal_nan=True) for x, y in zip(a, b))


def empty_observations():
    return np.zeros(0, np.uint32), np.zeros(0, np.uint32), np.zeros((0, 2))


def lone_calls(cam, good):
    """(operation, who the sentence names, call) for the operations on cameras of their own."""
    a = adjust_arrays(cam)
    q, t, pts, uv, oi, op = (a[k] for k in ("quaternions_wxyz", "translations", "points", "uv", "obs_image",
                                           "obs_point"))
    rot = geo.RotQuaternion(1.0, 0.0, 0.0, 0.0)
    pose = geo.RigidTransform(rot, [0.0, 0.0, 0.0])
    no_pairs = (np.zeros(0, np.uint32), np.zeros(0, np.uint32), np.zeros(0, np.uint32), np.zeros(0))
    calls = [
        ("reprojection_residuals", "the camera", lambda: geo.reprojection_residuals(cam, q, t, pts, uv, oi, op)),
        ("estimate_absolute_pose", "the camera", lambda: geo.estimate_absolute_pose(uv[:12], pts[:12], camera=cam)),
        ("refine_absolute_pose", "the camera",
         lambda: geo.refine_absolute_pose(cam, uv[:12], pts[:12], [1.0, 0, 0, 0], [0.0, 0, 0])),
        ("resect_translation", "the camera", lambda: geo.resect_translation(cam, [1.0, 0, 0, 0], pts[:12], uv[:12])),
        ("resect_images_batch", "the camera",
         lambda: geo.resect_images_batch(*empty_observations(), cam, pts, np.zeros(0, np.uint32))),
        ("verify_poses", "the camera",
         lambda: geo.verify_poses(*empty_observations(), cam, pts, q, t, np.arange(4, dtype=np.uint32), *no_pairs)),
        ("triangulate_points", "the camera",
         lambda: rec.triangulate_points(uv=uv, obs_image=oi, obs_point=op, camera=cam, quaternions_wxyz=q,
                                        translations=t, n_points=len(pts))),
        ("observed_rays", "the camera", lambda: _orvane.analysis.observed_rays(cam, q[:1], uv[:1], 1.0)),
        ("epipolar_curves", "camera cam2",
         lambda: _orvane.analysis.epipolar_curves(uv[:2], np.ones(2), good, [1.0, 0, 0, 0], [0.0, 0, 0], cam,
                                                  [1.0, 0, 0, 0], [-0.3, 0, 0])),
        ("WarpMap.from_cameras src", "camera src", lambda: _orvane.flow.WarpMap.from_cameras(cam, good)),
        ("WarpMap.from_cameras dst", "camera dst", lambda: _orvane.flow.WarpMap.from_cameras(good, cam)),
        ("WarpMap.from_cameras_with_rotation", "camera src",
         lambda: _orvane.flow.WarpMap.from_cameras_with_rotation(cam, good, rot)),
        ("WarpMap.from_cameras_with_pose", "camera dst",
         lambda: _orvane.flow.WarpMap.from_cameras_with_pose(good, cam, pose, pose, 5.0)),
        ("CameraViews", "camera 0", lambda: _orvane.patches.CameraViews([cam], q, t)),
        ("OrientedPatch.from_affine_shape_at_depth", "the camera",
         lambda: _orvane.patches.OrientedPatch.from_affine_shape_at_depth(cam, pose, [320.0, 240.0],
                                                                          [[2.0, 0.0], [0.0, 2.0]], 5.0)),
    ]
    if cam.model != "OPENCV_FISHEYE":  # a fisheye is refused as no perspective projection first
        calls += [("best_fit_inside_pinhole", "the camera", lambda: cam.best_fit_inside_pinhole(640, 480)),
                  ("best_fit_outside_pinhole", "the camera", lambda: cam.best_fit_outside_pinhole(640, 480))]
    return calls


SIFT_READERS = {"find_points_at_infinity": OSError, "to_embedded_patches": ValueError}


def reconstruction_calls(r, image=0):
    """(operation, call) for the operations on a reconstruction, whose sentence names camera 0. The scene has
    no .sift files: the two that read them (SIFT_READERS) show that the camera is refused first."""
    e = ER(r)
    return [
        ("reprojection_noise", r.reprojection_noise),
        ("reprojection_noise_px", r.reprojection_noise_px),
        ("compute_observation_reprojection_errors", lambda: r.compute_observation_reprojection_errors(image)),
        ("recompute_point_errors", r.recompute_point_errors),
        ("recompute_infinity_point_errors", r.recompute_infinity_point_errors),
        ("classify_points_at_infinity", r.classify_points_at_infinity),
        ("point_or_bearing_scores", r.point_or_bearing_scores),
        ("find_points_at_infinity", lambda: r.find_points_at_infinity(1.0)),
        ("materialize_points_at_infinity", r.materialize_points_at_infinity),
        ("triangulation_diagnostics", r.triangulation_diagnostics),
        ("inspect_point", lambda: r.inspect_point(0)),
        ("to_embedded_patches", lambda: r.to_embedded_patches(extent="pixel_radius")),
        ("resect_images", lambda: geo.resect_images(r, ["img_0.jpg"])),
        ("resect_image_in_place", lambda: e.resect_image_in_place(0)),
        ("move_camera", lambda: e.move_camera(1, [1.0, 0, 0, 0], [0.5, 0, 0])),
        ("outermost_keypoints", lambda: r.outermost_keypoints(read_sift_files=False)),
        ("patches.ImagePyramidSet", lambda: _orvane.patches.ImagePyramidSet(r, [np.zeros((480, 640), np.uint8)] * 4)),
    ]


@pytest.mark.parametrize("model, parameter, focal, shown, tail", CASES)
def test_every_computing_operation_refuses_the_camera_with_the_rule_s_sentence(tmp_path, model, parameter, focal,
                                                                                shown, tail):
    cam = camera(model, parameter, focal)
    good = camera(model, NAMES[model][0], 400.0)
    for name, who, call in lone_calls(cam, good):
        if shown is None:
            call()
            continue
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == sentence(model, parameter, shown, who=who, tail=tail), name

    r = reconstruction(tmp_path, cam)
    held = arrays_of(r)
    for name, call in reconstruction_calls(r):
        if shown is None and name in SIFT_READERS:
            with pytest.raises(SIFT_READERS[name], match="failed to read SIFT file"):
                call()
        elif shown is None:
            call()
        if shown is None:
            continue
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == sentence(model, parameter, shown, tail=tail), name
        assert same_arrays(arrays_of(r), held), name
        assert params_equal(r.cameras[0].parameters, cam.parameters), name


@pytest.mark.parametrize("used", [False, True])
def test_a_reconstruction_s_operations_look_only_at_the_cameras_its_images_are_taken_through(tmp_path, used):
    d = noisy(n_points=30, n_images=4, camera_of_image=(0, 0, 0, int(used)), n_cameras=2, sigma=0.0)
    d["cameras"] = [camera("PINHOLE", "focal_length_x", 400.0), camera("PINHOLE", "focal_length_x", -1.0)]
    ws = tmp_path / "ws"
    ws.mkdir()
    r = ZR.from_data(str(ws), d)
    held = arrays_of(r)
    # One image's errors look at that image's camera alone.
    assert r.compute_observation_reprojection_errors(0).shape == (30, 2)
    for name, call in reconstruction_calls(r, image=3):
        if name in SIFT_READERS:
            continue
        if not used:
            call()
            continue
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == sentence("PINHOLE", "focal_length_x", "-1", who="camera 1"), name
        assert same_arrays(arrays_of(r), held), name
