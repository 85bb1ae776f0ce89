/*
 * Computes camera poses from 2D-3D correspondences for Python, either the minimal three-point
 * solution or a robust estimate over many points. Both functions bind and check their arguments,
 * copy the arrays into C++ rows, release the interpreter lock for the solver, and build Python
 * results once it is held again. The robust one first reduces its input to a common form, bearings
 * plus an angular threshold, using the camera where pixels or a pixel error have to be converted.
 */
#include <cmath>

#include <fmt/format.h>

#include "orvane_core/geometry/absolute_pose/absolute_pose.hpp"
#include "orvane_py/geometry/estimator_results.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"

namespace orvane_py::geometry {

namespace h = orvane_py::helpers;
namespace ap = orvane_core::geometry::absolute_pose;

namespace {

py::object p3p_solve(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("p3p_solve()", {h::req("bearings"), h::req("points3d")}, args, kwargs);
  const py::array bearings = h::array_arg<double>(a, 0, 2);
  const py::array points = h::array_arg<double>(a, 1, 2);
  // Both arrays are known to be two-dimensional here, so the four sides can be read. The check
  // also guards the fixed indices 0 to 2 used below.
  if (bearings.shape(0) != 3 || bearings.shape(1) != 3 || points.shape(0) != 3 || points.shape(1) != 3)
    h::raise_value_error("p3p_solve requires bearings (3, 3) and points3d (3, 3)");
  const auto b = rows_of<3>(bearings);
  const auto x = rows_of<3>(points);
  // The solver sees only C++ values, which is what allows the lock to be released. Creating the
  // tuples needs the lock, so that waits until the call has returned.
  const auto poses = h::without_gil([&] { return ap::p3p_solve({b[0], b[1], b[2]}, {x[0], x[1], x[2]}); });
  py::list out;
  for (const auto& p : poses) out.append(py::make_tuple(quaternion_to_py(p.rotation), vec3_to_py(p.translation)));
  return out;
}

py::object estimate_absolute_pose(py::args args, py::kwargs kwargs) {
  // The slot numbers used below are positions in this list, so inserting a parameter shifts every
  // later index. The optional ones are keyword-only, matching the * in the docstring.
  auto a = h::bind_args("estimate_absolute_pose()",
                        {h::req("points2d_or_bearings"), h::req("points3d"), h::kw_opt("camera"),
                         h::kw_opt("max_error_px"), h::kw_opt("max_angular_error"), h::kw_opt("confidence"),
                         h::kw_opt("max_iterations"), h::kw_opt("min_inliers"), h::kw_opt("seed"),
                         h::kw_opt("local_optimization")},
                        args, kwargs);
  const py::array observations = h::array_arg<double>(a, 0, 2);
  const py::array points3d = h::array_arg<double>(a, 1, 2);
  // Null means no camera was given. Otherwise it points into the Python object, which args or
  // kwargs keeps alive until this function returns.
  const PyCameraIntrinsics* camera = nullptr;
  if (a.given(2))
    camera = &h::with_note("camera", [&]() -> const PyCameraIntrinsics& {
      return h::instance<PyCameraIntrinsics>(a[2], "CameraIntrinsics");
    });
  // Converted even when max_angular_error overrides it, so a value of the wrong type is still an
  // error.
  const double max_error_px = a.present(3) ? h::f64_arg(a, 3) : 4.0;
  const bool has_angle = a.given(4);
  const double max_angle = has_angle ? h::f64_arg(a, 4) : 0.0;
  // Only arguments that were passed overwrite a field, so the defaults come from
  // AbsolutePoseOptions itself. The docstring repeats them and has to follow if they change there.
  ap::AbsolutePoseOptions o;
  if (a.present(5)) o.confidence = h::f64_arg(a, 5);
  if (a.present(6)) o.max_iterations = h::u32_arg(a, 6);
  if (a.present(7)) o.min_inliers = static_cast<std::size_t>(h::convert_arg(a, 7, h::to_u64));
  if (a.present(8)) o.seed = h::convert_arg(a, 8, h::to_u64);
  if (a.present(9)) o.local_optimization = h::convert_arg(a, 9, h::to_bool);

  if (points3d.shape(1) != 3)
    h::raise_value_error(fmt::format("points3d must have shape (N, 3), got (N, {})", points3d.shape(1)));
  // The camera turns pixels into bearings, or sets the angular threshold without max_angular_error.
  if (camera && (observations.shape(1) == 2 || !has_angle)) {
    // Bearings that come with max_angular_error never use the camera, so an unusable one is not
    // refused in that case.
    h::BorrowFlag::Shared read(camera->borrow);
    refuse_unusable_camera(camera->value);
  }
  // Dereferences camera, so it may be called only after a null check; both uses below come after
  // one. For fx = 500 and fy = 520 it gives 510, and a max_error_px of 4 becomes atan(4 / 510),
  // about 0.00784 radians.
  auto mean_focal = [&] {
    const auto k = camera->value.model.focal_principal();
    return (k.fx + k.fy) / 2.0;
  };
  std::vector<ap::Vec3> bearings;
  const py::ssize_t c = observations.shape(1);
  if (c == 2) {
    if (!camera) h::raise_value_error("(N, 2) pixel input requires a camera to convert pixels to bearings");
    const auto pixels = rows_of<2>(observations);
    h::BorrowFlag::Shared read(camera->borrow);
    bearings = camera->value.pixel_to_ray_batch(pixels);
    // An explicit angle wins over the pixel error, here as in the bearing branch.
    o.max_angular_error = has_angle ? max_angle : std::atan(max_error_px / mean_focal());
  } else if (c == 3) {
    // The rows are taken as they are: this function neither normalises them nor checks that they
    // have unit length.
    bearings = rows_of<3>(observations);
    if (has_angle) {
      o.max_angular_error = max_angle;
    } else {
      if (!camera)
        h::raise_value_error("(N, 3) bearing input needs max_angular_error or a camera to derive the angular threshold");
      o.max_angular_error = std::atan(max_error_px / mean_focal());
    }
  } else {
    h::raise_value_error(fmt::format("points2d_or_bearings must be (N, 2) pixels or (N, 3) bearings, got (N, {})", c));
  }
  const auto points = rows_of<3>(points3d);
  // Row i of one array is matched to row i of the other, so the counts must agree. Equal but small
  // counts, even zero, go on to the solver, which then finds no pose.
  if (bearings.size() != points.size())
    h::raise_value_error(fmt::format("correspondence count mismatch: {} observations vs {} points", bearings.size(),
                                     points.size()));
  const auto est = h::without_gil([&] { return ap::estimate_absolute_pose(bearings, points, o); });
  // Finding no consensus is an ordinary outcome, reported as None and not as an exception.
  if (!est) return py::none();
  py::dict out;
  // Python dicts keep insertion order, so these assignments produce the key order promised in the
  // docstring.
  out["quaternion_wxyz"] = quaternion_to_py(est->rotation);
  out["translation"] = vec3_to_py(est->translation);
  out["inliers"] = bool_array(est->inliers);
  out["iterations"] = py::int_(est->iterations);
  return out;
}

}  // namespace

// h::doc joins the literal pieces with shared wording from h::docs. Each text starts right after
// the opening delimiter because CPython recognises a signature only at the very beginning of a
// docstring.
void register_absolute_pose(py::module_& m) {
  h::def_function(m, "p3p_solve", &p3p_solve,
                  h::doc({R"doc(p3p_solve(bearings, points3d)
--

Up to four world-to-camera poses (quaternion_wxyz, translation) from three bearings and three world points; an empty list for degenerate input.

Parameters: bearings: float64 (3, 3), three camera-frame ray directions, one per row; points3d: float64 (3,
3), the three world points, row i matching bearing i.
Returns: list of up to four tuples (quaternion_wxyz, translation), in the solver's order: quaternion_wxyz a
float64 array (4,), the world-to-camera rotation as a unit quaternion, translation a float64 array (3,);
empty for collinear points, coincident or antipodal bearings or non-finite values.
Conventions: )doc", h::docs::kPoses, R"doc(.
Raises: ValueError "p3p_solve requires bearings (3, 3) and points3d (3, 3)"; )doc", h::docs::kArgRaises, R"doc(.)doc"}));
  h::def_function(m, "estimate_absolute_pose", &estimate_absolute_pose,
                  h::doc({R"doc(estimate_absolute_pose(points2d_or_bearings, points3d, *, camera=None, max_error_px=4.0, max_angular_error=None, confidence=0.999, max_iterations=50000, min_inliers=6, seed=0, local_optimization=True)
--

Robust world-to-camera pose by P3P inside locally optimised RANSAC, from pixels (with a camera) or unit bearings; None when no consensus reaches min_inliers.

Parameters: points2d_or_bearings: float64 (N, 2) pixels, which need camera, or (N, 3) unit camera-frame
bearings; points3d: float64 (N, 3), world points, row i matching observation i; camera (default None): the
CameraIntrinsics that turns pixels into bearings and whose mean focal length turns max_error_px into an
angle; max_error_px (default 4.0): the inlier bound in pixels, as the angle atan(max_error_px / f);
max_angular_error (default None): the inlier bound in radians, used as is when given (max_error_px is then
ignored); confidence (default 0.999): confidence of the adaptive stopping rule; max_iterations (default
50000): cap on RANSAC trials, 0 to 2^32 - 1; min_inliers (default 6): a smaller consensus is rejected; seed
(default 0): the sampler's seed, 0 to 2^64 - 1, the same inputs and seed giving identical output;
local_optimization (default True): refit each new best consensus on its inliers.
Returns: None when no consensus reaches min_inliers (always below three correspondences), else dict with keys, in order:
  "quaternion_wxyz": float64, (4,) — the world-to-camera rotation as a unit quaternion
  "translation": float64, (3,) — the world-to-camera translation
  "inliers": bool, (N,) — True for the correspondences of the final consensus
  "iterations": int — the RANSAC trials run
Conventions: )doc", h::docs::kPoses, R"doc(; )doc", h::docs::kPixels, R"doc(.
Raises: )doc", h::docs::kUnusableCameraRaises, R"doc(; ValueError "points3d must have shape (N, 3), got (N, <c>)", "(N, 2) pixel input requires a camera to
convert pixels to bearings", "(N, 3) bearing input needs max_angular_error or a camera to derive the angular
threshold", "points2d_or_bearings must be (N, 2) pixels or (N, 3) bearings, got (N, <c>)" or "correspondence
count mismatch: <n> observations vs <m> points"; )doc", h::docs::kArgRaises, R"doc(.)doc"}));
}

}  // namespace orvane_py::geometry
