"""CameraIntrinsics.refit of orvane.geometry: refusals, the report and an independent measure of the fit."""

import math
import sys
import threading

import pytest

import orvane.geometry as g

CI = g.CameraIntrinsics


def pinhole(fx=500.0, fy=500.0, w=640, h=480):
    return CI("PINHOLE", w, h, {"focal_length_x": fx, "focal_length_y": fy, "principal_point_x": w / 2,
                                "principal_point_y": h / 2})


def opencv(fx=500.0, fy=520.0, k1=-0.1, k2=0.01, p1=0.001, p2=-0.002, w=640, h=480):
    return CI("OPENCV", w, h, {"focal_length_x": fx, "focal_length_y": fy, "principal_point_x": 321.5,
                               "principal_point_y": 239.25, "radial_distortion_k1": k1, "radial_distortion_k2": k2,
                               "tangential_distortion_p1": p1, "tangential_distortion_p2": p2})


def opencv_fisheye(k1=0.05, k2=-0.03):
    return CI("OPENCV_FISHEYE", 640, 480, {"focal_length_x": 300.0, "focal_length_y": 300.0,
                                           "principal_point_x": 320.0, "principal_point_y": 240.0,
                                           "radial_distortion_k1": k1, "radial_distortion_k2": k2,
                                           "radial_distortion_k3": 0.0, "radial_distortion_k4": 0.0})


def spline(model, count, domain):
    params = {"focal_length": 400.0, "principal_point_x": 320.0, "principal_point_y": 240.0,
              ("bspline_theta_max" if model == "ORVANE_FISHEYE" else "bspline_rho_max"): domain,
              "bspline_coeff_count": float(count)}
    for i in range(count):
        params[f"bspline_c{i}"] = 0.002 * (i + 1)
    return CI(model, 640, 480, params)


UNKNOWN = ("'{}' is not a model a camera can be refitted to; the targets are ORVANE_FISHEYE, ORVANE_PINHOLE, "
           "EQUIDISTANT_FISHEYE and the COLMAP lens models")


def refusals():
    wide = opencv_fisheye()
    bound = wide.refit("RADIAL_FISHEYE")[1]["extent"]["source_trusted_deg"]
    return [
        (pinhole(), "EQUIRECTANGULAR", {}, UNKNOWN.format("EQUIRECTANGULAR")),
        (pinhole(), "  no_such ", {}, UNKNOWN.format("NO_SUCH")),
        (pinhole(), "", {}, UNKNOWN.format("")),
        (pinhole(), "OPENCV", {"coeff_count": 8},
         "a coefficient count applies only to ORVANE_FISHEYE and ORVANE_PINHOLE, not to OPENCV"),
        (pinhole(), "equidistant_fisheye", {"coeff_count": 0},
         "a coefficient count applies only to ORVANE_FISHEYE and ORVANE_PINHOLE, not to EQUIDISTANT_FISHEYE"),
        (pinhole(), "ORVANE_PINHOLE", {"coeff_count": 1}, "ORVANE_PINHOLE takes 0 or 2 to 32 spline coefficients, not 1"),
        (pinhole(), "ORVANE_PINHOLE", {"coeff_count": 33},
         "ORVANE_PINHOLE takes 0 or 2 to 32 spline coefficients, not 33"),
        (pinhole(), "ORVANE_FISHEYE", {"coeff_count": 2 ** 64 - 1},
         f"ORVANE_FISHEYE takes 0 or 2 to 32 spline coefficients, not {2 ** 64 - 1}"),
        (pinhole(), "PINHOLE", {"theta_fit_deg": 0},
         "the fit's largest angle must be above 0° and at most 180°, not 0°"),
        (pinhole(), "PINHOLE", {"theta_fit_deg": 200.5},
         "the fit's largest angle must be above 0° and at most 180°, not 200.5°"),
        (pinhole(), "PINHOLE", {"theta_fit_deg": float("nan")},
         "the fit's largest angle must be above 0° and at most 180°, not NaN°"),
        (pinhole(), "SIMPLE_RADIAL", {"theta_fit_deg": 95},
         "a perspective model has no pixel for a ray at 90° or more, and the fit reaches 95.00°"),
        (pinhole(), "ORVANE_FISHEYE", {"theta_fit_deg": 110},
         "the source model has no pixel for a ray at 90.52°, inside the fit"),
        (pinhole(), "ORVANE_PINHOLE", {"spline_domain_deg": 90},
         "the spline domain must end above 0° and at most 180° (below 90° for a perspective model), not 90°"),
        (pinhole(), "ORVANE_FISHEYE", {"spline_domain_deg": 180.25},
         "the spline domain must end above 0° and at most 180° (below 90° for a perspective model), not 180.25°"),
        (pinhole(w=0), "PINHOLE", {}, "the fit is degenerate: the camera has no image"),
        (wide, "RADIAL_FISHEYE", {"theta_fit_deg": bound + 1},
         f"the fit's largest angle {bound + 1:.2f}° is past the source's trusted bound {bound:.2f}°; a fit past it "
         "would copy the source's failure into the new model"),
    ]


def test_refusals_raise_value_error_with_the_sentence():
    for camera, target, kwargs, sentence in refusals():
        with pytest.raises(ValueError) as e:
            camera.refit(target, **kwargs)
        assert str(e.value) == sentence, (target, kwargs)


def test_arguments():
    with pytest.raises(TypeError):
        pinhole().refit("PINHOLE", 3)
    with pytest.raises(TypeError):
        pinhole().refit()
    with pytest.raises(TypeError):
        pinhole().refit(5)
    cam, report = pinhole().refit(camera_model="pinhole", coeff_count=None, theta_fit_deg=None,
                                  spline_domain_deg=None)
    assert report["theta_fit_source"] == "image_corner"
    assert CI.refit.__text_signature__ == (
        "($self, camera_model, *, coeff_count=None, theta_fit_deg=None, spline_domain_deg=None)")


def test_report_keys_in_order_and_types():
    cam, r = opencv().refit(" orvane_fisheye ")
    assert isinstance(cam, CI) and cam.model == "ORVANE_FISHEYE"
    assert list(r) == ["camera_model", "theta_fit_deg", "theta_fit_source", "spline_domain_deg", "rms_px", "max_px",
                       "radial_rms_px", "dropped", "extent", "monotone_constraint"]
    assert list(r["extent"]) == ["edge_deg", "corner_deg", "source_trusted_deg", "source_fold_deg"]
    assert list(r["monotone_constraint"]) == ["active", "active_angles", "range_deg"]
    assert r["camera_model"] == "ORVANE_FISHEYE"
    assert isinstance(r["spline_domain_deg"], float)
    assert r["extent"]["source_trusted_deg"] is None and r["extent"]["source_fold_deg"] is None
    assert r["extent"]["corner_deg"] >= r["extent"]["edge_deg"] > 0
    _, plain = opencv().refit("RADIAL")
    assert plain["spline_domain_deg"] is None
    assert plain["monotone_constraint"] == {"active": False, "active_angles": 0, "range_deg": None}


def test_dropped_terms_in_order():
    _, r = opencv().refit("SIMPLE_RADIAL")
    assert r["dropped"] == [f"fx/fy aspect {500 / 520:.4f} dropped (single focal)",
                            "tangential_distortion_p1 = 0.001000 dropped",
                            "tangential_distortion_p2 = -0.002000 dropped"]
    assert opencv().refit("FULL_OPENCV")[1]["dropped"] == []
    assert opencv(fy=500.0, p1=0.0).refit("RADIAL")[1]["dropped"] == ["tangential_distortion_p2 = -0.002000 dropped"]


def test_theta_fit_sources():
    _, corner = pinhole().refit("SIMPLE_RADIAL")
    assert corner["theta_fit_source"] == "image_corner"
    assert corner["theta_fit_deg"] == pytest.approx(math.degrees(math.atan2(400, 500)), rel=1e-12)
    _, bound = opencv_fisheye().refit("OPENCV_FISHEYE")
    assert bound["theta_fit_source"] == "trusted_bound"
    assert bound["theta_fit_deg"] == bound["extent"]["source_trusted_deg"]
    _, given = pinhole().refit("SIMPLE_RADIAL", theta_fit_deg=20.5)
    assert given["theta_fit_source"] == "given" and given["theta_fit_deg"] == 20.5


def test_spline_coefficient_counts():
    source = spline("ORVANE_FISHEYE", 12, 1.0)
    cam, r = source.refit("ORVANE_FISHEYE")
    assert cam.parameters["bspline_coeff_count"] == 12
    assert r["rms_px"] < 0.05
    cam, _ = source.refit("ORVANE_PINHOLE")
    assert cam.parameters["bspline_coeff_count"] == 8
    cam, _ = source.refit("ORVANE_FISHEYE", coeff_count=0)
    assert cam.parameters["bspline_coeff_count"] == 0
    cam, r = opencv().refit("ORVANE_PINHOLE", coeff_count=5, spline_domain_deg=45)
    assert cam.parameters["bspline_coeff_count"] == 5
    assert cam.parameters["bspline_rho_max"] == pytest.approx(1.0, rel=1e-15)
    assert r["spline_domain_deg"] == pytest.approx(45.0, rel=1e-12)


def test_own_model_refits_to_itself():
    for source in (opencv(), opencv_fisheye(), pinhole(480, 510)):
        cam, r = source.refit(source.model)
        assert r["rms_px"] < 1e-6 and r["max_px"] < 1e-6 and r["radial_rms_px"] < 1e-6, source.model
        assert r["dropped"] == []
        assert cam.principal_point == source.principal_point
        assert (cam.width, cam.height) == (source.width, source.height)


def test_simple_pinhole_to_pinhole_at_once():
    source = CI("SIMPLE_PINHOLE", 800, 600, {"focal_length": 612.5, "principal_point_x": 401.25,
                                             "principal_point_y": 297.75})
    cam, r = source.refit("PINHOLE")
    assert cam.parameters == {"focal_length_x": 612.5, "focal_length_y": 612.5, "principal_point_x": 401.25,
                              "principal_point_y": 297.75}
    assert r["rms_px"] == 0.0 and r["max_px"] == 0.0


def opencv_project(p, ray):
    x, y, z = ray
    u, v = x / -z, -y / -z
    r2 = u * u + v * v
    radial = 1 + p.get("radial_distortion_k1", 0.0) * r2 + p.get("radial_distortion_k2", 0.0) * r2 * r2
    p1 = p.get("tangential_distortion_p1", 0.0)
    p2 = p.get("tangential_distortion_p2", 0.0)
    du = 2 * p1 * u * v + p2 * (r2 + 2 * u * u)
    dv = p1 * (r2 + 2 * v * v) + 2 * p2 * u * v
    fx = p.get("focal_length_x", p.get("focal_length"))
    fy = p.get("focal_length_y", p.get("focal_length"))
    return (p["principal_point_x"] + fx * (u * radial + du), p["principal_point_y"] + fy * (v * radial + dv))


def test_independent_measure_of_the_fit():
    source = opencv()
    for target in ("SIMPLE_RADIAL", "RADIAL", "PINHOLE"):
        cam, r = source.refit(target, theta_fit_deg=35.0)
        theta_fit = math.radians(35.0)
        rays = []
        thetas = [k * theta_fit / 96 for k in range(1, 97)]
        for t in thetas:
            s, c = math.sin(t), math.cos(t)
            for j in range(64):
                phi = j * 2 * math.pi / 64
                rays.append((math.cos(phi) * s, math.sin(phi) * s, -c))
        assert len(rays) == 6144
        src = [opencv_project(source.parameters, ray) for ray in rays]
        fit = [opencv_project(cam.parameters, ray) for ray in rays]
        d = [math.hypot(a[0] - b[0], a[1] - b[1]) for a, b in zip(src, fit)]
        rms = math.sqrt(sum(x * x for x in d) / len(d))
        cx, cy = source.principal_point
        radial = []
        for k in range(96):
            ms = sum(math.hypot(p[0] - cx, p[1] - cy) for p in src[64 * k:64 * k + 64]) / 64
            mf = sum(math.hypot(p[0] - cx, p[1] - cy) for p in fit[64 * k:64 * k + 64]) / 64
            radial.append(ms - mf)
        radial_rms = math.sqrt(sum(x * x for x in radial) / 96)
        assert r["rms_px"] == pytest.approx(rms, rel=1e-9), target
        assert r["max_px"] == pytest.approx(max(d), rel=1e-9), target
        assert r["radial_rms_px"] == pytest.approx(radial_rms, rel=1e-9, abs=1e-12), target
        assert cam.principal_point == source.principal_point


def test_other_threads_run_during_a_refit():
    source = spline("ORVANE_FISHEYE", 12, 1.0)
    state = {"inside": False, "seen_inside": False}
    started = threading.Event()
    done = threading.Event()

    def work():
        state["inside"] = True
        started.set()
        source.refit("ORVANE_FISHEYE", coeff_count=32)
        state["inside"] = False
        done.set()

    old = sys.getswitchinterval()
    # No forced switches: the worker gives up the interpreter lock only where it releases it itself.
    sys.setswitchinterval(100.0)
    try:
        t = threading.Thread(target=work)
        t.start()
        started.wait()
        state["seen_inside"] = state["inside"]
        done.wait()
        t.join()
    finally:
        sys.setswitchinterval(old)
    assert state["seen_inside"]
