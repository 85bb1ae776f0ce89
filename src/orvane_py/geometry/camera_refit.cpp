#include <optional>
#include <string>

#include "orvane_core/camera/refit_intrinsics/refit.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/geometry/refit_report.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"

namespace orvane_py::geometry {

namespace h = orvane_py::helpers;
namespace refit = orvane_core::camera::refit_intrinsics;

namespace {

py::object optional_float(const std::optional<double>& v) { return v ? py::object(py::float_(*v)) : py::none(); }

}  // namespace

py::dict refit_report_to_py(const refit::CameraIntrinsicsRefit& r) {
  py::dict d;
  d["camera_model"] = py::str(std::string(r.camera.model.name()));
  d["theta_fit_deg"] = py::float_(r.theta_fit_deg);
  d["theta_fit_source"] = py::str(std::string(refit::theta_fit_source_name(r.theta_fit_source)));
  d["spline_domain_deg"] = optional_float(r.spline_domain_deg);
  d["rms_px"] = py::float_(r.rms_px);
  d["max_px"] = py::float_(r.max_px);
  d["radial_rms_px"] = py::float_(r.radial_rms_px);
  py::list dropped;
  for (const auto& term : r.dropped) dropped.append(py::str(term.message()));
  d["dropped"] = dropped;
  py::dict extent;
  extent["edge_deg"] = py::float_(r.extent.edge_deg);
  extent["corner_deg"] = py::float_(r.extent.corner_deg);
  extent["source_trusted_deg"] = optional_float(r.extent.source_trusted_deg);
  extent["source_fold_deg"] = optional_float(r.extent.source_fold_deg);
  d["extent"] = extent;
  py::dict constraint;
  constraint["active"] = py::bool_(r.monotone_constraint.active);
  constraint["active_angles"] = py::int_(r.monotone_constraint.active_angles);
  const auto& range = r.monotone_constraint.range_deg;
  constraint["range_deg"] = range ? py::object(py::make_tuple(range->first, range->second)) : py::none();
  d["monotone_constraint"] = constraint;
  return d;
}

void add_camera_refit_method(py::class_<PyCameraIntrinsics>& cls) {
  h::def_method(cls, "refit", [](const PyCameraIntrinsics& c, py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("CameraIntrinsics.refit()",
                          {h::req("camera_model"), h::kw_opt("coeff_count"), h::kw_opt("theta_fit_deg"),
                           h::kw_opt("spline_domain_deg")},
                          args, kwargs);
    const std::string name = h::convert_arg(a, 0, h::to_str);
    std::optional<std::uint64_t> count;
    if (a.given(1)) count = h::convert_arg(a, 1, h::to_u64);
    refit::RefitOptions options;
    if (a.given(2)) options.theta_fit_deg = h::f64_arg(a, 2);
    if (a.given(3)) options.spline_domain_deg = h::f64_arg(a, 3);
    auto target = refit::RefitTarget::from_name(name, count);
    if (!target) h::raise_value_error(target.error().message());
    std::optional<std::expected<refit::CameraIntrinsicsRefit, refit::RefitError>> result;
    {
      h::BorrowFlag::Shared read(c.borrow);
      const auto camera = c.value;
      result = h::without_gil([&] { return refit::refit_camera_intrinsics(camera, *target, options); });
    }
    if (!*result) h::raise_value_error(result->error().message());
    py::dict report = refit_report_to_py(**result);
    return py::object(py::make_tuple(wrap((*result)->camera), report));
  }, h::doc({R"doc(refit($self, camera_model, *, coeff_count=None, theta_fit_deg=None, spline_domain_deg=None)
--

A camera of another lens model fitted to this one (same principal point and image size), with a report of the fit.

Parameters: camera_model: the target, ORVANE_FISHEYE, ORVANE_PINHOLE, EQUIDISTANT_FISHEYE or a COLMAP lens
model, any case, surrounding white space ignored; coeff_count (default None): spline coefficients of a
spline target, None for this camera's own count when it has that spline, else 8; theta_fit_deg (default
None): the largest incidence angle sampled, in degrees, None to choose one; spline_domain_deg (default
None): where a spline target's domain ends, in degrees, None for the far image corner.
Returns: tuple (camera, report): the fitted CameraIntrinsics and a dict with keys, in order:
  "camera_model": str — the fitted camera's model
  "theta_fit_deg": float — the largest incidence angle fitted, in degrees
  "theta_fit_source": str — where it came from: "trusted_bound", "observations", "image_corner", "given" or
      "spline_domain"
  "spline_domain_deg": float — the spline's domain end, None for a target without a spline
  "rms_px": float — RMS pixel error of the fit
  "max_px": float — largest pixel error
  "radial_rms_px": float — RMS radial pixel error
  "dropped": list of str — a sentence for each term the fit dropped
  "extent": dict with keys, in order:
    "edge_deg": float — incidence angle of the image edge
    "corner_deg": float — incidence angle of the image corner
    "source_trusted_deg": float — how far this camera's model is trusted, None without a bound
    "source_fold_deg": float — where this camera's model folds back, None where it does not
  "monotone_constraint": dict with keys, in order:
    "active": bool — whether the monotonicity constraint bound the spline
    "active_angles": int — angles at which it bound
    "range_deg": tuple — (from, to) in degrees of those angles, None when inactive
Raises: ValueError with the refusal's sentence: "'<m>' is not a model a camera can be refitted to; ...",
"<m> takes 0 or 2 to <n> spline coefficients, not <c>", "a coefficient count applies only to
ORVANE_FISHEYE and ORVANE_PINHOLE, not to <m>", "the fit's largest angle must be above 0° and at most 180°,
not <a>°", a fit past this camera's trusted bound or a perspective target's 90°, "the spline domain must
end above 0° and at most 180° (below 90° for a perspective model), not <a>°", a spline that is not
invertible, or "the fit is degenerate: ..."; after the target and the fit angle, before any work, for a camera
whose focal length is not a finite number above 0 or with a parameter that is not finite, "the camera
(<model>) has <parameter> = <value>; a focal length must be a finite number greater than 0" (or "...; a
camera parameter must be a finite number", or for one whose pixels overflow "...; with it the camera's pixels do not map to finite rays and back");
TypeError or OverflowError naming the argument for a value of
the wrong type. This camera is unchanged.)doc"}));
}

}  // namespace orvane_py::geometry
