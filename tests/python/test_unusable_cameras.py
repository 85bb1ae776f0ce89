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
