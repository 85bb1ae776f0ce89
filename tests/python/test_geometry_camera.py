"""CameraIntrinsics of orvane.geometry: construction, dictionaries, pickling, projections and residuals."""

import copy
import math
import pickle

import numpy as np
from lock_probe import releases_the_lock
import pytest

import orvane.geometry as g
from argument_notes import noted

CI = g.CameraIntrinsics

FX = ["focal_length_x", "focal_length_y", "principal_point_x", "principal_point_y"]
F = ["focal_length", "principal_point_x", "principal_point_y"]
NAMES = {
    "PINHOLE": FX,
    "SIMPLE_PINHOLE": F,
    "SIMPLE_RADIAL": F + ["radial_distortion_k1"],
    "RADIAL": F + ["radial_distortion_k1", "radial_distortion_k2"],
    "OPENCV": FX + ["radial_distortion_k1", "radial_distortion_k2", "tangential_distortion_p1",
                    "tangential_distortion_p2"],
    "OPENCV_FISHEYE": FX + ["radial_distortion_k1", "radial_distortion_k2", "radial_distortion_k3",
                            "radial_distortion_k4"],
    "SIMPLE_RADIAL_FISHEYE": F + ["radial_distortion_k1"],
    "RADIAL_FISHEYE": F + ["radial_distortion_k1", "radial_distortion_k2"],
    "THIN_PRISM_FISHEYE": FX + ["radial_distortion_k1", "radial_distortion_k2", "tangential_distortion_p1",
                                "tangential_distortion_p2", "radial_distortion_k3", "radial_distortion_k4",
                                "thin_prism_sx1", "thin_prism_sy1"],
    "RAD_TAN_THIN_PRISM_FISHEYE": FX + [f"radial_distortion_k{i}" for i in range(6)] +
    ["tangential_distortion_p0", "tangential_distortion_p1"] + [f"thin_prism_s{i}" for i in range(4)],
    "FULL_OPENCV": FX + ["radial_distortion_k1", "radial_distortion_k2", "tangential_distortion_p1",
                         "tangential_distortion_p2"] + [f"radial_distortion_k{i}" for i in range(3, 7)],
    "EQUIRECTANGULAR": FX,
    "EQUIDISTANT_FISHEYE": F,
}
MODELS = list(NAMES) + ["ORVANE_FISHEYE", "ORVANE_PINHOLE"]
PERSPECTIVE = {"PINHOLE", "SIMPLE_PINHOLE", "SIMPLE_RADIAL", "RADIAL", "OPENCV", "FULL_OPENCV", "ORVANE_PINHOLE"}


def params_of(model):
    if model in NAMES:
        names = NAMES[model]
        base = {"focal_length": 400.0, "focal_length_x": 400.0, "focal_length_y": 410.0,
                "principal_point_x": 320.0, "principal_point_y": 240.0}
        return {n: base.get(n, 0.001 * (i + 1) * (-1) ** i) for i, n in enumerate(names)}
    domain = "bspline_theta_max" if model == "ORVANE_FISHEYE" else "bspline_rho_max"
    p = {"focal_length": 400.0, "principal_point_x": 320.0, "principal_point_y": 240.0, domain: 1.2,
         "bspline_coeff_count": 12}
    p.update({f"bspline_c{i}": 0.001 * (i - 5) for i in range(12)})
    return p


def camera(model, width=640, height=480):
    return CI(model, width, height, params_of(model))


def pinhole(f=500.0, cx=320.0, cy=240.0):
    return CI("PINHOLE", 640, 480, {"focal_length_x": f, "focal_length_y": f, "principal_point_x": cx,
                                    "principal_point_y": cy})


def raises(exc, message, call):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message
    return info


# --- construction ----------------------------------------------------------------------------------

@pytest.mark.parametrize("model", MODELS)
def test_every_model_round_trips_through_dict_pickle_and_copy(model):
    cam = camera(model)
    assert cam.model == model
    d = cam.to_dict()
    assert list(d) == ["model", "width", "height", "parameters"]
    assert CI.from_dict(d) == cam
    assert list(cam.parameters) == sorted(cam.parameters)
    assert all(type(v) is float for v in cam.parameters.values())
    for clone in (pickle.loads(pickle.dumps(cam)), copy.copy(cam), copy.deepcopy(cam)):
        assert clone == cam and clone is not cam and type(clone) is CI
    reduced = cam.__reduce__()
    assert reduced[0] is CI and reduced[1] == (model, 640, 480, cam.parameters)


def test_spline_parameters_are_sorted_by_name():
    keys = list(camera("ORVANE_PINHOLE").parameters)
    assert keys.index("bspline_c10") < keys.index("bspline_c2")
    assert keys == sorted(keys)
    assert camera("ORVANE_PINHOLE").parameters["bspline_coeff_count"] == 12.0


@pytest.mark.parametrize("model,params,message", [
    ("pinhole", {}, "unknown camera model: pinhole"),
    ("", {}, "unknown camera model: "),
    ("PINHOLE", {"focal_length_x": 1, "focal_length_y": 1, "principal_point_x": 0},
     "missing parameter 'principal_point_y' for camera model 'PINHOLE'"),
    ("PINHOLE", {"principal_point_x": 0}, "missing parameter 'focal_length_x' for camera model 'PINHOLE'"),
])
def test_construction_refusals(model, params, message):
    raises(ValueError, message, lambda: CI(model, 10, 10, params))


def spline(**changes):
    p = {"focal_length": 300, "principal_point_x": 5, "principal_point_y": 5, "bspline_theta_max": 1.5,
         "bspline_coeff_count": 4, "bspline_c0": 0, "bspline_c1": 0.01, "bspline_c2": 0, "bspline_c3": 0}
    for k, v in changes.items():
        if v is None:
            p.pop(k)
        else:
            p[k] = v
    return p


@pytest.mark.parametrize("changes,key", [
    ({"bspline_coeff_count": 1}, "bspline_coeff_count"),
    ({"bspline_coeff_count": 2.5}, "bspline_coeff_count"),
    ({"bspline_coeff_count": -2}, "bspline_coeff_count"),
    ({"bspline_c4": 0.0}, "bspline_c4"),
    ({"bspline_c01": 0.0}, "bspline_c01"),
    ({"bspline_theta_max": 0.0}, "bspline_theta_max"),
    ({"bspline_theta_max": math.inf}, "bspline_theta_max"),
])
def test_spline_refusals(changes, key):
    raises(ValueError, f"invalid parameter '{key}' for camera model 'ORVANE_FISHEYE'",
           lambda: CI("ORVANE_FISHEYE", 10, 10, spline(**changes)))


def test_spline_missing_coefficient_and_empty_spline():
    raises(ValueError, "missing parameter 'bspline_c2' for camera model 'ORVANE_FISHEYE'",
           lambda: CI("ORVANE_FISHEYE", 10, 10, spline(bspline_c2=None)))
    empty = CI("ORVANE_FISHEYE", 10, 10, spline(bspline_coeff_count=0, bspline_c0=None, bspline_c1=None,
                                                bspline_c2=None, bspline_c3=None))
    assert empty.parameters["bspline_coeff_count"] == 0.0
    assert not empty.distortion_is_releasable and not empty.has_distortion


def test_extra_keys_ints_and_sizes():
    cam = CI("PINHOLE", 0, 0, {"focal_length_x": 1, "focal_length_y": 2, "principal_point_x": 3,
                               "principal_point_y": 4, "skew": 9})
    assert "skew" not in cam.parameters and "skew" not in cam.to_dict()["parameters"]
    assert cam.parameters["focal_length_x"] == 1.0 and type(cam.parameters["focal_length_x"]) is float
    assert (cam.width, cam.height) == (0, 0)


@pytest.mark.parametrize("args,param,exc", [
    ((5, 10, 10, {}), "model", TypeError),
    (("PINHOLE", -1, 10, {}), "width", OverflowError),
    (("PINHOLE", 10, 2 ** 32, {}), "height", OverflowError),
    (("PINHOLE", 10, 10, [("a", 1)]), "params", TypeError),
    (("PINHOLE", 10, 10, {1: 2.0}), "params", TypeError),
    (("PINHOLE", 10, 10, {"focal_length_x": "1"}), "params", TypeError),
])
def test_argument_extraction_names_the_parameter(args, param, exc):
    with pytest.raises(exc) as info:
        CI(*args)
    assert info.value.__notes__ == [noted(param)]


def test_from_dict_refusals():
    raises(KeyError, "\"missing 'model' key\"", lambda: CI.from_dict({}))
    raises(KeyError, "\"missing 'width' key\"", lambda: CI.from_dict({"model": "PINHOLE"}))
    raises(KeyError, "\"missing 'height' key\"", lambda: CI.from_dict({"model": "PINHOLE", "width": 1}))
    raises(KeyError, "\"missing 'parameters' key\"", lambda: CI.from_dict({"model": "PINHOLE", "width": 1,
                                                                          "height": 1}))
    raises(TypeError, "'parameters' must be a dict",
           lambda: CI.from_dict({"model": "PINHOLE", "width": 1, "height": 1, "parameters": [1]}))
    raises(ValueError, "unknown camera model: x",
           lambda: CI.from_dict({"model": "x", "width": 1, "height": 1, "parameters": {}, "extra": 1}))
    with pytest.raises(OverflowError) as info:
        CI.from_dict({"model": "PINHOLE", "width": -3, "height": 1, "parameters": {}})
    assert getattr(info.value, "__notes__", []) == []
    with pytest.raises(TypeError) as info:
        CI.from_dict(None)
    assert info.value.__notes__ == ["while processing 'd'"]


def test_equality_is_exact():
    a = pinhole()
    assert a == pinhole() and not (a != pinhole())
    assert a != pinhole(f=500.0 + 1e-12)
    assert CI("SIMPLE_PINHOLE", 1, 1, {"focal_length": 1, "principal_point_x": 0.0, "principal_point_y": 0}) == \
        CI("SIMPLE_PINHOLE", 1, 1, {"focal_length": 1, "principal_point_x": -0.0, "principal_point_y": 0})
    assert a != CI("PINHOLE", 641, 480, a.parameters)
    assert (a == 3) is False and (a != 3) is True
    with pytest.raises(TypeError):
        a < a


def test_repr_and_properties():
    assert repr(pinhole()) == "CameraIntrinsics(model=PINHOLE, width=640, height=480)"
    sr = CI("SIMPLE_RADIAL", 1920, 1080, {"focal_length": 1000, "principal_point_x": 960,
                                          "principal_point_y": 540, "radial_distortion_k1": 0.1})
    assert repr(sr) == "CameraIntrinsics(model=SIMPLE_RADIAL, width=1920, height=1080)"
    assert sr.focal_lengths == (1000.0, 1000.0)
    assert sr.principal_point == (960.0, 540.0)
    k = sr.intrinsic_matrix()
    assert k.dtype == np.float64 and k.tolist() == [[1000, 0, 960], [0, 1000, 540], [0, 0, 1]]
    assert camera("OPENCV").focal_lengths == (400.0, 410.0)
    assert sr.has_distortion and not pinhole().has_distortion
    with pytest.raises(AttributeError):
        sr.width = 3


@pytest.mark.parametrize("model", MODELS)
def test_releasable_flags(model):
    cam = camera(model)
    focal = {"SIMPLE_PINHOLE", "SIMPLE_RADIAL_FISHEYE", "EQUIDISTANT_FISHEYE", "ORVANE_FISHEYE", "ORVANE_PINHOLE"}
    distortion = {"SIMPLE_RADIAL_FISHEYE", "ORVANE_FISHEYE", "ORVANE_PINHOLE"}
    assert cam.focal_is_releasable is (model in focal)
    assert cam.distortion_is_releasable is (model in distortion)


# --- projections -----------------------------------------------------------------------------------

def test_pinhole_conventions():
    cam = pinhole()
    assert cam.pixel_to_ray(320, 240) == [0.0, 0.0, -1.0]
    ray = cam.pixel_to_ray(320, 100)
    assert isinstance(ray, list) and ray[1] > 0
    assert cam.unproject(320, 100)[1] > 0
    assert cam.project(0.2, 0.1) == pytest.approx((320 + 500 * 0.2, 240 - 500 * 0.1))
    assert cam.ray_to_pixel((0.2, 0.1, -1)) == pytest.approx((420.0, 190.0))
    assert cam.ray_to_pixel(np.array([0.0, 0.0, 1.0])) is None
    assert cam.unproject(*cam.project(0.2, -0.3)) == pytest.approx((0.2, -0.3))


@pytest.mark.parametrize("model", MODELS)
def test_batches_match_the_scalar_methods(model):
    cam = camera(model)
    rng = np.random.default_rng(2)
    pixels = rng.uniform([0, 0], [640, 480], size=(7, 2))
    points = rng.uniform(-0.4, 0.4, size=(7, 2))
    rays = np.column_stack([rng.uniform(-0.5, 0.5, size=(7, 2)), -np.ones(7)])
    rays[3] = (0.0, 0.0, 1.0)
    np.testing.assert_array_equal(cam.project_batch(points), [cam.project(*p) for p in points])
    np.testing.assert_array_equal(cam.unproject_batch(pixels), [cam.unproject(*p) for p in pixels])
    got = cam.pixel_to_ray_batch(pixels)
    np.testing.assert_array_equal(got, [cam.pixel_to_ray(*p) for p in pixels])
    np.testing.assert_allclose(np.linalg.norm(got, axis=1), 1.0)
    out = cam.ray_to_pixel_batch(rays)
    assert out.shape == (7, 2)
    for row, ray in zip(out, rays):
        expect = cam.ray_to_pixel(ray)
        if expect is None:
            assert np.isnan(row).all()
        else:
            np.testing.assert_array_equal(row, expect)
    if model in PERSPECTIVE:
        assert np.isnan(out[3]).all()


def test_batch_shapes_types_and_layouts():
    cam = camera("OPENCV")
    for method in ("project_batch", "unproject_batch", "pixel_to_ray_batch"):
        assert getattr(cam, method)(np.zeros((0, 2))).shape == (0, 0)
    assert cam.ray_to_pixel_batch(np.zeros((0, 3))).shape == (0, 0)
    raises(ValueError, "points must have shape (N, 2)", lambda: cam.project_batch(np.zeros((5, 3))))
    raises(ValueError, "pixels must have shape (N, 2)", lambda: cam.unproject_batch(np.zeros((5, 3))))
    raises(ValueError, "pixels must have shape (N, 2)", lambda: cam.pixel_to_ray_batch(np.zeros((5, 3))))
    raises(ValueError, "rays must have shape (N, 3)", lambda: cam.ray_to_pixel_batch(np.zeros((5, 2))))
    with pytest.raises(TypeError) as info:
        cam.project_batch(np.zeros((5, 2), dtype=np.float32))
    assert info.value.__notes__ == [noted("points")]
    with pytest.raises(TypeError):
        cam.pixel_to_ray_batch([[1.0, 2.0]])
    pixels = np.arange(20.0).reshape(10, 2) * 30
    np.testing.assert_array_equal(cam.unproject_batch(np.asfortranarray(pixels)), cam.unproject_batch(pixels))
    wide = np.arange(40.0).reshape(10, 4) * 15
    np.testing.assert_array_equal(cam.pixel_to_ray_batch(wide[:, ::2]), cam.pixel_to_ray_batch(wide[:, ::2].copy()))


def test_patch_radius_batches():
    sp = CI("SIMPLE_PINHOLE", 100, 100, {"focal_length": 500, "principal_point_x": 50, "principal_point_y": 50})
    rays = np.array([[0.0, 0.0, -2.0], [0.0, 0.0, 0.0], [1.0, 0.0, -1.0]])
    angles = sp.pixel_radius_to_angle_batch(rays, np.array([5.0]))
    assert angles.shape == (3,)
    assert angles[0] == pytest.approx(0.01) and angles[1] == pytest.approx(5 / 500)
    assert sp.pixel_radius_to_world_batch(rays[:1], np.array([5.0]))[0] == pytest.approx(0.02)
    per_row = sp.pixel_radius_to_angle_batch(rays, np.array([1.0, 2.0, 3.0]))
    assert per_row[1] == pytest.approx(2 / 500)
    raises(ValueError, "radius_px must be a scalar or have length 3 (parallel to rays), got 2",
           lambda: sp.pixel_radius_to_angle_batch(rays, np.array([1.0, 2.0])))
    raises(ValueError, "radius_px must be a scalar or have length 3 (parallel to points), got 2",
           lambda: sp.pixel_radius_to_world_batch(rays, np.array([1.0, 2.0])))
    raises(ValueError, "rays must have shape (N, 3)", lambda: sp.pixel_radius_to_angle_batch(np.zeros((1, 2)),
                                                                                             np.ones(1)))
    raises(ValueError, "points must have shape (N, 3)", lambda: sp.pixel_radius_to_world_batch(np.zeros((1, 2)),
                                                                                              np.ones(1)))
    for bad in (5.0, np.array(5.0)):
        with pytest.raises(TypeError) as info:
            sp.pixel_radius_to_angle_batch(rays, bad)
        assert info.value.__notes__ == [noted("radius_px")]
    eq = CI("EQUIDISTANT_FISHEYE", 100, 100, {"focal_length": 300, "principal_point_x": 50, "principal_point_y": 50})
    behind = np.array([[0.0, 0.0, -1.0], [1.0, 0.0, 0.5], [0.1, 0.0, 1.0]])
    np.testing.assert_allclose(eq.pixel_radius_to_angle_batch(behind, np.array([3.0])), 3.0 / 300)
    assert sp.pixel_radius_to_angle_batch(np.zeros((0, 3)), np.ones(1)).shape == (0,)


def test_best_fit_pinholes_of_a_pinhole():
    inside = pinhole().best_fit_inside_pinhole(640, 480)
    assert inside.model == "PINHOLE" and (inside.width, inside.height) == (640, 480)
    assert inside.principal_point == (320.0, 240.0)
    assert inside.focal_lengths[0] == inside.focal_lengths[1] == pytest.approx(500 * 639 / 640, rel=1e-12)
    outside = pinhole().best_fit_outside_pinhole(width=640, height=480)
    assert outside.focal_lengths[0] == pytest.approx(500 * 640 / 639, rel=1e-12)
    half = pinhole().best_fit_inside_pinhole(321, 99)
    assert half.principal_point == (160.5, 49.5) and (half.width, half.height) == (321, 99)


def test_best_fit_pinholes_of_barrel_distortion():
    cam = CI("OPENCV", 640, 480, {"focal_length_x": 500, "focal_length_y": 500, "principal_point_x": 320,
                                  "principal_point_y": 240, "radial_distortion_k1": -0.2,
                                  "radial_distortion_k2": 0, "tangential_distortion_p1": 0,
                                  "tangential_distortion_p2": 0})
    f_in = cam.best_fit_inside_pinhole(640, 480).focal_lengths[0]
    f_out = cam.best_fit_outside_pinhole(640, 480).focal_lengths[0]
    assert f_in == pytest.approx(473.42, abs=0.01) and f_out == pytest.approx(401.32, abs=0.01)


@pytest.mark.parametrize("model", MODELS)
def test_best_fit_refuses_models_that_are_not_perspective(model):
    cam = camera(model)
    for method in ("best_fit_inside_pinhole", "best_fit_outside_pinhole"):
        if model in PERSPECTIVE:
            assert getattr(cam, method)(64, 48).model == "PINHOLE"
        else:
            raises(ValueError, f"camera model '{model}' is not a perspective projection and cannot be "
                   "converted to a pinhole", lambda: getattr(cam, method)(64, 48))


@pytest.mark.parametrize("width,exc", [(-1, OverflowError), (2 ** 32, OverflowError), (1.5, TypeError)])
def test_best_fit_size_arguments(width, exc):
    with pytest.raises(exc) as info:
        pinhole().best_fit_outside_pinhole(width, 480)
    assert info.value.__notes__ == [noted("width")]


def test_other_threads_run_during_a_large_batch():
    cam = camera("OPENCV_FISHEYE")
    pixels = np.random.default_rng(0).uniform(0, 640, size=(1_000_000, 2))
    assert releases_the_lock(lambda: cam.unproject_batch(pixels))


# --- reprojection residuals ------------------------------------------------------------------------

def residual_inputs():
    cam = CI("SIMPLE_PINHOLE", 100, 80, {"focal_length": 100, "principal_point_x": 50, "principal_point_y": 40})
    quats = np.array([[1.0, 0, 0, 0], [0, 0, 1, 0]])  # the second image looks the other way
    trans = np.zeros((2, 3))
    points = np.array([[1.0, 0, -2], [np.nan, 0, 0], [0, 0, 2]])
    uv = np.array([[99.0, 41.0], [0, 0], [10, 10], [10, 10]])
    img = np.array([0, 0, 0, 1], dtype=np.uint32)
    pt = np.array([0, 1, 2, 0], dtype=np.uint32)
    return cam, quats, trans, points, uv, img, pt


def test_reprojection_residuals_rows():
    args = residual_inputs()
    r = g.reprojection_residuals(*args)
    assert r.shape == (4, 2) and r.dtype == np.float64
    assert r.tolist() == [[1.0, -1.0], [1e6, 0.0], [1e6, 0.0], [1e6, 0.0]]
    inf = g.reprojection_residuals(*args, invalid_residual=math.inf)
    assert inf[1].tolist() == [math.inf, 0.0]
    assert g.inlier_fraction(inf, 1e300) == 0.25
    cam, quats, *rest = args
    np.testing.assert_allclose(g.reprojection_residuals(cam, quats * 2, *rest), r)
    np.testing.assert_array_equal(g.reprojection_residuals(cam, np.asfortranarray(quats), *rest), r)


def test_reprojection_empty_and_refusals():
    cam, quats, trans, points, uv, img, pt = residual_inputs()
    empty = np.zeros(0, dtype=np.uint32)
    assert g.reprojection_residuals(cam, quats, trans, points, np.zeros((0, 2)), empty, empty).shape == (0, 0)
    raises(ValueError, "quaternions_wxyz must have shape (n_img, 4)",
           lambda: g.reprojection_residuals(cam, np.zeros((2, 3)), trans, points, uv, img, pt))
    raises(ValueError, "translations and points must have shape (n, 3)",
           lambda: g.reprojection_residuals(cam, quats, trans, np.zeros((3, 2)), uv, img, pt))
    raises(ValueError, "uv must have shape (n_obs, 2)",
           lambda: g.reprojection_residuals(cam, quats, trans, points, np.zeros((4, 3)), img, pt))
    raises(ValueError, "obs_image, obs_point, and uv must share the same length",
           lambda: g.reprojection_residuals(cam, quats, trans, points, np.zeros((10, 2)), np.zeros(9, np.uint32),
                                            np.zeros(10, np.uint32)))
    raises(ValueError, "obs_image[3] = 2 is out of range for 2 images",
           lambda: g.reprojection_residuals(cam, quats, trans, points, uv, np.array([0, 0, 0, 2], np.uint32), pt))
    raises(ValueError, "obs_point[0] = 3 is out of range for 3 points",
           lambda: g.reprojection_residuals(cam, quats, trans, points, uv, img, np.array([3, 0, 0, 0], np.uint32)))
    with pytest.raises(TypeError) as info:
        g.reprojection_residuals(cam, quats, trans, points, uv, img.astype(np.int64), pt)
    assert info.value.__notes__ == [noted("obs_image")]
    with pytest.raises(TypeError) as info:
        g.reprojection_residuals(cam.to_dict(), quats, trans, points, uv, img, pt)
    assert info.value.__notes__ == ["while processing 'camera'"]


@pytest.mark.parametrize("rows,threshold,expected", [
    (np.zeros((0, 2)), 1.0, 0.0),
    (np.array([[3.0, 4.0]]), 5.0, 0.0),
    (np.array([[3.0, 4.0]]), 5.0001, 1.0),
    (np.array([[3.0, 4.0], [np.nan, 0.0], [0.1, 0.0], [1e300, 1e300]]), 6.0, 0.5),
])
def test_inlier_fraction(rows, threshold, expected):
    assert g.inlier_fraction(rows, threshold_px=threshold) == expected


def test_inlier_fraction_refusals():
    raises(ValueError, "residuals must have shape (n_obs, 2)", lambda: g.inlier_fraction(np.zeros((2, 3)), 1.0))
    with pytest.raises(TypeError) as info:
        g.inlier_fraction(np.zeros((2, 2)), "1")
    assert info.value.__notes__ == ["while processing 'threshold_px'"]


WIDE_AND_STEEP = [
    ("OPENCV_FISHEYE", {"radial_distortion_k1": 0.05, "radial_distortion_k2": 0.03, "radial_distortion_k3": 0.0,
                        "radial_distortion_k4": -0.01}, 80.0),
    ("RAD_TAN_THIN_PRISM_FISHEYE", {"radial_distortion_k0": 0.09, "radial_distortion_k1": 0.02,
                                    "radial_distortion_k3": -0.009}, 76.0),
    ("THIN_PRISM_FISHEYE", {"radial_distortion_k1": 0.09, "radial_distortion_k2": 0.02,
                            "radial_distortion_k4": -0.009}, 76.0),
    ("FULL_OPENCV", {"radial_distortion_k1": 0.3, "radial_distortion_k2": 0.03, "radial_distortion_k4": -0.1,
                     "radial_distortion_k5": -0.05}, math.degrees(math.atan(0.8))),
    ("SIMPLE_RADIAL", {"radial_distortion_k1": 0.6}, math.degrees(math.atan(0.8))),
]


@pytest.mark.parametrize("model,coefficients,degrees", WIDE_AND_STEEP)
def test_wide_and_steep_lenses_give_the_true_ray_back(model, coefficients, degrees):
    params = {name: 0.0 for name in NAMES[model]}
    params.update({"principal_point_x": 640.0, "principal_point_y": 480.0}, **coefficients)
    for name in ("focal_length", "focal_length_x", "focal_length_y"):
        if name in params:
            params[name] = 500.0
    cam = CI(model, 1280, 960, params)
    t = math.radians(degrees)
    truth = np.array([math.sin(t) * 0.6, math.sin(t) * -0.8, -math.cos(t)])
    pixel = cam.ray_to_pixel(truth)
    ray = np.array(cam.pixel_to_ray(*pixel))
    assert 500 * np.linalg.norm(np.cross(ray, truth)) < 1e-9
    again = cam.ray_to_pixel_batch(cam.pixel_to_ray_batch(np.array([pixel])))[0]
    np.testing.assert_allclose(again, pixel, rtol=0, atol=1e-9)
    x, y = cam.unproject(*pixel)
    np.testing.assert_allclose((x, y), truth[:2] / -truth[2], rtol=1e-10)


# Thin-prism lenses whose tangential and prism terms fold the map before the radial part does: rays of 77 to
# 80 degrees once came back past the fold, at 86 to 96 degrees.
def rad_tan_map(c, u, v):
    k = [c[f"radial_distortion_k{i}"] for i in range(6)]
    p0, p1 = c["tangential_distortion_p0"], c["tangential_distortion_p1"]
    s = [c[f"thin_prism_s{i}"] for i in range(4)]
    q = u * u + v * v
    f = 1 + sum(kj * q ** (j + 1) for j, kj in enumerate(k))
    a, b = f * u, f * v
    w = a * a + b * b
    return (a + p0 * (w + 2 * a * a) + 2 * p1 * a * b + s[0] * w + s[1] * w * w,
            b + 2 * p0 * a * b + p1 * (w + 2 * b * b) + s[2] * w + s[3] * w * w)


def thin_prism_map(c, u, v):
    k = [c[f"radial_distortion_k{i}"] for i in range(1, 5)]
    p1, p2 = c["tangential_distortion_p1"], c["tangential_distortion_p2"]
    q = u * u + v * v
    r = sum(kj * q ** (j + 1) for j, kj in enumerate(k))
    return (u + u * r + 2 * p1 * u * v + p2 * (q + 2 * u * u) + c["thin_prism_sx1"] * q,
            v + v * r + 2 * p2 * u * v + p1 * (q + 2 * v * v) + c["thin_prism_sy1"] * q)


PRISM_FOLDS = [
    ("RAD_TAN_THIN_PRISM_FISHEYE", rad_tan_map, (1280, 960),
     {"radial_distortion_k0": 0.0965, "radial_distortion_k1": -0.0247, "radial_distortion_k2": 0.0048,
      "radial_distortion_k3": -0.0024, "radial_distortion_k4": -0.00047, "radial_distortion_k5": -0.00027,
      "tangential_distortion_p0": 0.0013, "tangential_distortion_p1": -0.0126, "thin_prism_s0": -0.0024,
      "thin_prism_s1": 0.0167, "thin_prism_s2": 0.0031, "thin_prism_s3": 0.0116},
     [(79.5, 0.67), (79.9, -0.669), (78.4, 0.671)]),
    ("THIN_PRISM_FISHEYE", thin_prism_map, (1600, 1600),
     {"radial_distortion_k1": 0.03212, "radial_distortion_k2": -0.00877, "tangential_distortion_p1": 0.03305,
      "tangential_distortion_p2": -0.02722, "radial_distortion_k3": -0.00746, "radial_distortion_k4": -0.00267,
      "thin_prism_sx1": -0.01089, "thin_prism_sy1": -0.00277},
     [(84.13, -3.09), (84.24, -1.65), (84.33, -2.94)]),
]


def least_determinant(lens_map, c, u, v, steps=200, h=1e-6):
    """The smallest Jacobian determinant (central differences) of the map on the segment from the axis to (u, v)."""
    least = np.full(np.shape(u), np.inf)
    for s in np.linspace(1 / steps, 1, steps):
        xu = (np.array(lens_map(c, s * u + h, s * v)) - np.array(lens_map(c, s * u - h, s * v))) / (2 * h)
        xv = (np.array(lens_map(c, s * u, s * v + h)) - np.array(lens_map(c, s * u, s * v - h))) / (2 * h)
        least = np.minimum(least, xu[0] * xv[1] - xv[0] * xu[1])
    return least


@pytest.mark.parametrize("model,lens_map,size,coefficients,known", PRISM_FOLDS)
def test_a_prism_lens_gives_rays_before_its_fold_back(model, lens_map, size, coefficients, known):
    width, height = size
    params = {name: 0.0 for name in NAMES[model]}
    params.update({"focal_length_x": 500.0, "focal_length_y": 500.0, "principal_point_x": width / 2,
                   "principal_point_y": height / 2}, **coefficients)
    cam = CI(model, width, height, params)
    rng = np.random.default_rng(11)
    deg = np.concatenate([[d for d, _ in known], rng.uniform(65, 90, 3000)])
    az = np.concatenate([[a for _, a in known], rng.uniform(-np.pi, np.pi, 3000)])
    t = np.radians(deg)
    truth = np.column_stack([np.sin(t) * np.cos(az), np.sin(t) * np.sin(az), -np.cos(t)])
    pixels = cam.ray_to_pixel_batch(truth)
    rho = np.hypot((pixels[:, 0] - width / 2) / 500, (pixels[:, 1] - height / 2) / 500)
    least = least_determinant(lens_map, coefficients, t * np.cos(az), -t * np.sin(az))
    # In the image, short of the wide-angle blend, and on the lens's branch from the axis.
    keep = ((pixels >= 0).all(axis=1) & (pixels[:, 0] <= width) & (pixels[:, 1] <= height) & (rho <= np.pi / 2)
            & (least > 0))
    assert keep[:len(known)].all() and keep.sum() > 300
    truth, pixels, least = truth[keep], pixels[keep], least[keep]
    rays = cam.pixel_to_ray_batch(pixels)
    error_px = 500 * np.arctan2(np.linalg.norm(np.cross(rays, truth), axis=1), (rays * truth).sum(axis=1))
    # A ray past the fold is degrees off; right at the fold the inversion is ill-conditioned, so the tight
    # bound holds where the determinant keeps clear of zero.
    assert error_px.max() < 1e-3
    assert error_px[least > 1e-2].max() < 1e-6
    plane = cam.unproject_batch(pixels)
    np.testing.assert_allclose(plane[least > 1e-2], (truth[:, :2] / -truth[:, 2:])[least > 1e-2], rtol=1e-7)
    for i in range(len(known)):
        ray = np.array(cam.pixel_to_ray(*pixels[i]))
        assert 500 * np.linalg.norm(np.cross(ray, truth[i])) < 1e-9
        np.testing.assert_allclose(cam.unproject(*pixels[i]), truth[i, :2] / -truth[i, 2], rtol=1e-10)


def wide_angle_blend(truth, d):
    """The ray the lens inversion gives for a pixel at normalised (xd, yd) = d whose solve found `truth`:
    past a distorted radius of pi/2 blended towards the equidistant ray, the equidistant ray from 100 degrees."""
    vision = truth * [1, -1, -1]
    rho = np.hypot(d[:, 0], d[:, 1])
    e = np.column_stack([np.sin(rho) * d[:, 0] / rho, np.sin(rho) * d[:, 1] / rho, np.cos(rho)])
    t = np.clip((rho - np.pi / 2) / np.radians(10), 0, 1)[:, None]
    s = t * t * (3 - 2 * t)
    ray = (1 - s) * vision + s * e
    return ray / np.linalg.norm(ray, axis=1, keepdims=True) * [1, -1, -1]


WIDE_BLENDS = [(m, f, size, c) for m, f, size, c, _ in PRISM_FOLDS] + [
    ("RADIAL_FISHEYE", None, (1280, 960), {"radial_distortion_k1": 0.05, "radial_distortion_k2": 0.01}),
    ("OPENCV_FISHEYE", None, (1280, 960), {"radial_distortion_k1": 0.05, "radial_distortion_k2": 0.01,
                                           "radial_distortion_k3": 0.001}),
]


@pytest.mark.parametrize("model,lens_map,size,coefficients", WIDE_BLENDS)
def test_a_fisheye_past_a_quarter_turn_of_radius_blends_towards_the_equidistant_ray(model, lens_map, size,
                                                                                     coefficients):
    # Off the image, where the distorted radius exceeds pi/2 while the lens's branch from the axis still
    # reaches: the lens's own ray blended towards the equidistant ray, as for every polynomial fisheye.
    width, height = size
    params = {name: 0.0 for name in NAMES[model]}
    params.update({"principal_point_x": width / 2, "principal_point_y": height / 2}, **coefficients)
    for name in ("focal_length", "focal_length_x", "focal_length_y"):
        if name in params:
            params[name] = 500.0
    cam = CI(model, width, height, params)
    rng = np.random.default_rng(12)
    deg, az = rng.uniform(75, 95, 4000), rng.uniform(-np.pi, np.pi, 4000)
    t = np.radians(deg)
    truth = np.column_stack([np.sin(t) * np.cos(az), np.sin(t) * np.sin(az), -np.cos(t)])
    pixels = cam.ray_to_pixel_batch(truth)
    d = (pixels - [width / 2, height / 2]) / 500
    rho = np.hypot(d[:, 0], d[:, 1])
    if lens_map is None:
        keep = rho > np.pi / 2
    else:
        least = least_determinant(lens_map, coefficients, t * np.cos(az), -t * np.sin(az))
        keep = (rho > np.pi / 2) & (least > 1e-2)
    assert keep.sum() > 100
    truth, pixels, d, rho = truth[keep], pixels[keep], d[keep], rho[keep]
    rays = cam.pixel_to_ray_batch(pixels)
    expected = wide_angle_blend(truth, d)
    error_px = 500 * np.arctan2(np.linalg.norm(np.cross(rays, expected), axis=1), (rays * expected).sum(axis=1))
    assert error_px.max() < 1e-6
    # The blend moves the ray off the lens's own: by as much as degrees where it nears the equidistant ray.
    moved = np.degrees(np.arctan2(np.linalg.norm(np.cross(rays, truth), axis=1), (rays * truth).sum(axis=1)))
    assert moved.max() > 0.5
    for i in range(0, len(pixels), 25):
        assert np.array_equal(cam.pixel_to_ray(*pixels[i]), rays[i])


# --- non-finite parameters ---------------------------------------------------------------------------

NON_FINITE = [math.nan, math.inf, -math.inf]


@pytest.mark.parametrize("model", list(NAMES))
def test_a_fixed_model_takes_any_float_and_projects_without_failing(model):
    for name in NAMES[model]:
        for value in NON_FINITE:
            params = dict(params_of(model), **{name: value})
            cam = CI(model, 64, 48, params)
            got = cam.parameters[name]
            assert got == value or (math.isnan(value) and math.isnan(got)), (name, value)
            back = CI.from_dict(cam.to_dict())
            assert (back == cam) is not math.isnan(value)
            if math.isnan(value):
                assert cam != cam and not (cam == cam)
            assert cam.intrinsic_matrix().shape == (3, 3)
            # Projections answer with numbers, NaN where the lens gives none.
            u, v = cam.project(0.1, -0.2)
            x, y = cam.unproject(10.0, 20.0)
            ray = cam.pixel_to_ray(10.0, 20.0)
            assert len(ray) == 3 and all(isinstance(t, float) for t in (u, v, x, y, *ray))
            pixel = cam.ray_to_pixel([0.1, -0.2, -1.0])
            assert pixel is None or len(pixel) == 2
            pts = np.array([[0.1, -0.2], [0.0, 0.0]])
            rays = np.array([[0.1, -0.2, -1.0], [0.0, 0.0, 1.0]])
            assert cam.project_batch(pts).shape == (2, 2)
            assert cam.unproject_batch(pts).shape == (2, 2)
            assert cam.pixel_to_ray_batch(pts).shape == (2, 3)
            assert cam.ray_to_pixel_batch(rays).shape == (2, 2)
            assert cam.pixel_radius_to_angle_batch(rays, np.array([1.0])).shape == (2,)
            assert cam.pixel_radius_to_world_batch(rays, np.array([1.0])).shape == (2,)
            # A refit and a best-fit pinhole have nothing to sample through the lens: refused, naming the
            # parameter (a model that is no perspective projection is refused as that first).
            shown = "NaN" if math.isnan(value) else "inf" if value > 0 else "-inf"
            rule = ("a focal length must be a finite number greater than 0" if name.startswith("focal_length")
                    else "a camera parameter must be a finite number")
            not_perspective = (f"camera model '{model}' is not a perspective projection and cannot be converted "
                               "to a pinhole")
            for call, text in [(lambda: cam.refit("OPENCV"), None), (lambda: cam.best_fit_inside_pinhole(32, 24),
                               None if model in PERSPECTIVE else not_perspective),
                               (lambda: cam.best_fit_outside_pinhole(32, 24),
                                None if model in PERSPECTIVE else not_perspective)]:
                with pytest.raises(ValueError) as info:
                    call()
                assert str(info.value) == (text or f"the camera ({model}) has {name} = {shown}; {rule}")


def test_a_non_finite_focal_length_gives_nan_pixels():
    cam = pinhole(f=math.nan)
    assert all(math.isnan(t) for t in cam.project(0.1, 0.2))
    assert np.isnan(cam.project_batch(np.array([[0.1, 0.2]]))).all()
    assert all(math.isnan(t) for t in cam.unproject(10.0, 20.0))
    assert cam.focal_lengths[0] != cam.focal_lengths[0]
    inf = pinhole(f=math.inf)
    assert inf.focal_lengths == (math.inf, math.inf)
    # NaN never compares equal, so a pickled NaN camera is unequal to its source while keeping the NaN.
    again = pickle.loads(pickle.dumps(cam))
    assert again != cam and math.isnan(again.parameters["focal_length_x"])
    assert pickle.loads(pickle.dumps(inf)) == inf


@pytest.mark.parametrize("key", ["focal_length", "principal_point_x", "bspline_c1"])
def test_a_spline_model_still_refuses_non_finite_values(key):
    for value in NON_FINITE:
        raises(ValueError, f"invalid parameter '{key}' for camera model 'ORVANE_FISHEYE'",
               lambda: CI("ORVANE_FISHEYE", 10, 10, spline(**{key: value})))
