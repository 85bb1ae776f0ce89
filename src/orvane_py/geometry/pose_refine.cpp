/*
 * Exposes two pose solvers for a known camera to Python: one refines a full starting pose, the
 * other finds the translation while the rotation is held. Both convert their arguments by slot,
 * check shapes, copy the rows into native vectors, take a shared borrow of the camera, refuse an
 * unusable one and run the solver without the GIL. The borrow has to precede the first read of the
 * camera value and lasts until the function returns. Results go back as new dictionaries.
 */
#include <cmath>

#include <fmt/format.h>

#include "orvane_core/geometry/pose_refine/pose_refine.hpp"
#include "orvane_core/geometry/resect_translation/resect_translation.hpp"
#include "orvane_py/geometry/estimator_results.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"

namespace orvane_py::geometry {

namespace h = orvane_py::helpers;
namespace pr = orvane_core::geometry::pose_refine;
namespace rt = orvane_core::geometry::resect_translation;

namespace {

// Returns a reference into the Python object, so it is valid only while the caller's arguments
// keep that object alive. The lambda spells out its return type because plain deduction would drop
// the reference.
const PyCameraIntrinsics& pose_camera_arg(const h::BoundArgs& a, std::size_t i) {
  return h::with_note(a.name(i), [&]() -> const PyCameraIntrinsics& {
    return h::instance<PyCameraIntrinsics>(a[i], "CameraIntrinsics");
  });
}

// Types are converted in slot order before shapes are compared, so a wrong type in the last
// argument is reported ahead of a wrong shape in the first array.
py::object refine_absolute_pose(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("refine_absolute_pose()",
                        {h::req("camera"), h::req("uv"), h::req("points"), h::req("init_quaternion_wxyz"),
                         h::req("init_translation"), h::opt("trim_rounds"), h::opt("keep_fraction"),
                         h::opt("inlier_px")},
                        args, kwargs);
  const PyCameraIntrinsics& camera = pose_camera_arg(a, 0);
  const py::array uv = h::array_arg<double>(a, 1, 2);
  const py::array points = h::array_arg<double>(a, 2, 2);
  const auto q = h::convert_arg(a, 3, [](py::handle x) { return h::to_f64_array<4>(x); });
  const auto t = h::convert_arg(a, 4, [](py::handle x) { return h::to_f64_array<3>(x); });
  // The fallback values here and in the next two lines are repeated in the docstring's signature
  // and parameter text, and must be changed together.
  const std::size_t trim_rounds = a.present(5) ? static_cast<std::size_t>(h::convert_arg(a, 5, h::to_u64)) : 5;
  // The range check below is written as a negated "inside" test so that NaN is refused too: NaN
  // fails both comparisons, while a test for "below 0 or above 1" would let it pass. The ends 0.0
  // and 1.0 are accepted.
  const double keep_fraction = a.present(6) ? h::f64_arg(a, 6) : 0.6;
  const double inlier_px = a.present(7) ? h::f64_arg(a, 7) : 3.0;
  if (uv.shape(1) != 2) h::raise_value_error("uv must have shape (N, 2)");
  if (points.shape(1) != 3) h::raise_value_error("points must have shape (N, 3)");
  // Row i of uv is the observation of row i of points, so unequal lengths leave some rows without
  // a partner.
  if (uv.shape(0) != points.shape(0)) h::raise_value_error("uv and points must have the same length");
  // The trimming quantile is defined on [0, 1] only.
  if (!(keep_fraction >= 0.0 && keep_fraction <= 1.0))
    h::raise_value_error(fmt::format("keep_fraction must lie in [0, 1], got {}", keep_fraction));
  // rows_of copies, so the solver works on memory that Python code can't change while the GIL is
  // released. It also relies on the column counts checked above, since it indexes with a fixed row
  // width.
  const auto pixels = rows_of<2>(uv);
  const auto world = rows_of<3>(points);
  // Held to the end of the function, because the solver reads camera.value by reference while
  // other Python threads may run.
  h::BorrowFlag::Shared read(camera.borrow);
  refuse_unusable_camera(camera.value);
  // The starting rotation may have another length than 1, as unit_quaternion divides it out: (2,
  // 0, 0, 0) enters the solver as (1, 0, 0, 0). The translation is passed unchanged.
  const pr::RefinedPose r = h::without_gil([&] {
    return pr::refine_absolute_pose(camera.value, pixels, world, unit_quaternion(q), t, trim_rounds, keep_fraction,
                                    inlier_px);
  });
  py::dict out;
  out["quaternion_wxyz"] = quaternion_to_py(r.rotation);
  out["translation"] = vec3_to_py(r.translation);
  out["inlier_fraction"] = py::float_(r.inlier_fraction);
  return out;
}

// The slot order differs from refine_absolute_pose: here the rotation comes second and points
// precede uv, so points is slot 2 and uv slot 3. Code copied between the two functions needs its
// indexes adjusted.
py::object resect_translation(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("resect_translation()",
                        {h::req("camera"), h::req("rotation_wxyz"), h::req("points"), h::req("uv"),
                         h::opt("max_error_px"), h::opt("min_inliers")},
                        args, kwargs);
  const PyCameraIntrinsics& camera = pose_camera_arg(a, 0);
  const auto q = h::convert_arg(a, 1, [](py::handle x) { return h::to_f64_array<4>(x); });
  const py::array points = h::array_arg<double>(a, 2, 2);
  const py::array uv = h::array_arg<double>(a, 3, 2);
  // These two fallbacks also appear in the docstring's signature, which has to follow any change.
  const double max_error_px = a.present(4) ? h::f64_arg(a, 4) : 8.0;
  const std::size_t min_inliers = a.present(5) ? static_cast<std::size_t>(h::convert_arg(a, 5, h::to_u64)) : 10;
  // The checks name points first, matching this function's argument order and the messages listed
  // in its docstring.
  if (points.shape(1) != 3) h::raise_value_error("points must have shape (N, 3)");
  if (uv.shape(1) != 2) h::raise_value_error("uv must have shape (N, 2)");
  if (points.shape(0) != uv.shape(0)) h::raise_value_error("points and uv must have the same length");
  const auto world = rows_of<3>(points);
  const auto pixels = rows_of<2>(uv);
  // Taken before the camera is inspected and kept through the solve, as the lambda captures the
  // camera by reference.
  h::BorrowFlag::Shared read(camera.borrow);
  refuse_unusable_camera(camera.value);
  const auto r = h::without_gil([&] {
    return rt::resect_translation(camera.value, unit_quaternion(q), world, pixels, max_error_px, min_inliers);
  });
  // Too few survivors is an ordinary outcome, so it gives None instead of an exception, and
  // callers must test for it before indexing the result.
  if (!r) return py::none();
  py::dict out;
  out["translation"] = vec3_to_py(r->translation);
  // The mask is turned from byte flags into a bool array, so it can index the caller's points and
  // uv directly.
  out["inliers"] = bool_array(r->inliers);
  out["residual_norms"] = f64_vector(r->residual_norms);
  return out;
}

}  // namespace

// The quoted error sentences in the docstring repeat the literals raised above, so a reworded
// message has to be changed in both places.
void register_pose_refine(py::module_& m) {
  h::def_function(m, "refine_absolute_pose", &refine_absolute_pose,
                  h::doc({R"doc(refine_absolute_pose(camera, uv, points, init_quaternion_wxyz, init_translation, trim_rounds=5, keep_fraction=0.6, inlier_px=3.0)
--

Trimmed Levenberg-Marquardt refinement of a world-to-camera pose on the pixel error; returns the rotation, translation and the fraction of residuals below inlier_px.

Parameters: camera: the CameraIntrinsics of the observations; uv: float64 (N, 2), observed pixels; points:
float64 (N, 3), world points, row i matching pixel i; init_quaternion_wxyz: the initial world-to-camera
rotation, a sequence of four numbers (list, tuple or float64 (4,) array) of any length; init_translation:
the initial world-to-camera translation, a sequence of three numbers; trim_rounds (default 5): least-squares
refits, each on the best-fitting keep_fraction of the correspondences; keep_fraction (default 0.6): the
fraction kept in each round, in [0, 1]; inlier_px (default 3.0): the pixel threshold of the final inlier
count.
Returns: dict with keys, in order:
  "quaternion_wxyz": float64, (4,) — the refined world-to-camera rotation as a unit quaternion
  "translation": float64, (3,) — the refined world-to-camera translation
  "inlier_fraction": float — the fraction of correspondences whose final pixel residual norm is below
      inlier_px; 0.0 without correspondences
Conventions: )doc", h::docs::kPoses, R"doc(; )doc", h::docs::kPixels, R"doc(.
Raises: )doc", h::docs::kUnusableCameraRaises, R"doc(; ValueError "uv must have shape (N, 2)", "points must have shape (N, 3)", "uv and points must have the
same length", "keep_fraction must lie in [0, 1], got <f>" or "expected a sequence of length <n> (got <m>)"
for a pose of another length; )doc", h::docs::kArgRaises, R"doc(.)doc"}));
}

// Registers the fixed-rotation solver separately, so the module's setup has to call this as well
// as register_pose_refine to expose both functions.
void register_resect_translation(py::module_& m) {
  h::def_function(m, "resect_translation", &resect_translation,
                  h::doc({R"doc(resect_translation(camera, rotation_wxyz, points, uv, max_error_px=8.0, min_inliers=10)
--

The world-to-camera translation with the rotation held, trimmed over at most three rounds against max_error_px; None when fewer than min_inliers survive.

Parameters: camera: the CameraIntrinsics of the observations; rotation_wxyz: the fixed world-to-camera
rotation, a sequence of four numbers of any length; points: float64 (N, 3), world points; uv: float64 (N,
2), observed pixels, row i matching point i; max_error_px (default 8.0): the trim gate on the pixel residual
norm; min_inliers (default 10): fewer survivors than this in any round gives None.
Returns: None when the survivors fall below min_inliers (no observations included), else dict with keys, in order:
  "translation": float64, (3,) — the world-to-camera translation
  "inliers": bool, (N,) — the observations that survived the trimming
  "residual_norms": float64, (N,) — each observation's pixel residual norm at the solved translation
Conventions: )doc", h::docs::kPoses, R"doc(; )doc", h::docs::kPixels, R"doc(.
Raises: )doc", h::docs::kUnusableCameraRaises, R"doc(; ValueError "points must have shape (N, 3)", "uv must have shape (N, 2)", "points and uv must have the
same length" or "expected a sequence of length 4 (got <m>)"; )doc", h::docs::kArgRaises, R"doc(.)doc"}));
}

}  // namespace orvane_py::geometry
