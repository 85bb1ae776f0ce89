#include <optional>
#include <span>

#include <fmt/format.h>

#include "orvane_core/geometry/epipolar_estimation/epipolar_estimation.hpp"
#include "orvane_core/geometry/homography_estimation/homography_estimation.hpp"
#include "orvane_py/geometry/estimator_results.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"

namespace orvane_py::geometry {

namespace h = orvane_py::helpers;
namespace ee = orvane_core::geometry::epipolar_estimation;
namespace he = orvane_core::geometry::homography_estimation;

namespace {

void check_points2(const py::array& a, const char* name) {
  if (a.shape(1) != 2) h::raise_value_error(fmt::format("{} must have shape (N, 2), got (N, {})", name, a.shape(1)));
}

// The options shared by both estimators, in their declared order. The point lists are the arrays' own
// memory (read-borrowed for the call) when C-contiguous and aligned, otherwise copies in logical order.
struct TwoViewArgs {
  double max_error_px = 3.0, confidence = 0.999;
  std::uint32_t max_iterations = 10000;
  std::size_t min_inliers;
  std::uint64_t seed = 0;
  bool local_optimization = true;
  std::optional<h::ArrayElements<double>> elements1, elements2;
  std::span<const std::array<double, 2>> points1, points2;
};

std::span<const std::array<double, 2>> as_pairs(const h::ArrayElements<double>& e) {
  static_assert(sizeof(std::array<double, 2>) == 2 * sizeof(double) &&
                alignof(std::array<double, 2>) == alignof(double));
  return {reinterpret_cast<const std::array<double, 2>*>(e.span().data()), e.size() / 2};
}

void read_two_view(TwoViewArgs& out, const char* display, std::size_t default_min_inliers, const py::args& args,
                   const py::kwargs& kwargs) {
  auto a = h::bind_args(display,
                        {h::req("points1"), h::req("points2"), h::kw_opt("max_error_px"), h::kw_opt("confidence"),
                         h::kw_opt("max_iterations"), h::kw_opt("min_inliers"), h::kw_opt("seed"),
                         h::kw_opt("local_optimization")},
                        args, kwargs);
  const py::array p1 = h::array_arg<double>(a, 0, 2);
  const py::array p2 = h::array_arg<double>(a, 1, 2);
  out.min_inliers = default_min_inliers;
  if (a.present(2)) out.max_error_px = h::f64_arg(a, 2);
  if (a.present(3)) out.confidence = h::f64_arg(a, 3);
  if (a.present(4)) out.max_iterations = h::u32_arg(a, 4);
  if (a.present(5)) out.min_inliers = static_cast<std::size_t>(h::convert_arg(a, 5, h::to_u64));
  if (a.present(6)) out.seed = h::convert_arg(a, 6, h::to_u64);
  if (a.present(7)) out.local_optimization = h::convert_arg(a, 7, h::to_bool);
  check_points2(p1, "points1");
  out.points1 = as_pairs(out.elements1.emplace(p1));
  check_points2(p2, "points2");
  out.points2 = as_pairs(out.elements2.emplace(p2));
  if (out.points1.size() != out.points2.size())
    h::raise_value_error(
        fmt::format("correspondence count mismatch: {} vs {}", out.points1.size(), out.points2.size()));
}

py::object estimate_fundamental(py::args args, py::kwargs kwargs) {
  TwoViewArgs t;
  read_two_view(t, "estimate_fundamental()", 12, args, kwargs);
  ee::FundamentalOptions o{t.max_error_px, t.confidence, t.min_inliers, t.seed, t.max_iterations,
                           t.local_optimization};
  const auto est = h::without_gil([&] { return ee::estimate_fundamental(t.points1, t.points2, o); });
  if (!est) return py::none();
  py::dict out;
  out["f_matrix"] = mat3_to_py(est->f_matrix);
  out["inliers"] = bool_array(est->inliers);
  out["iterations"] = py::int_(est->iterations);
  return out;
}

py::object focal_from_fundamental(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("focal_from_fundamental()",
                        {h::req("f_matrix"), h::req("principal_point1"), h::req("principal_point2")}, args, kwargs);
  const py::array f = h::array_arg<double>(a, 0, 2);
  const auto pp1 = h::convert_arg(a, 1, [](py::handle x) { return h::to_f64_array<2>(x); });
  const auto pp2 = h::convert_arg(a, 2, [](py::handle x) { return h::to_f64_array<2>(x); });
  const Mat3 m = read_mat3(f, "f_matrix must have shape (3, 3)");
  const auto focal = ee::focal_from_fundamental(m, pp1, pp2);
  if (!focal) return py::none();
  return py::float_(*focal);
}

py::object estimate_homography(py::args args, py::kwargs kwargs) {
  TwoViewArgs t;
  read_two_view(t, "estimate_homography()", 4, args, kwargs);
  he::RansacOptions o{t.max_error_px, t.confidence, t.max_iterations, t.min_inliers, t.seed, t.local_optimization};
  const auto est = h::without_gil([&] { return he::estimate_homography(t.points1, t.points2, o); });
  if (!est) return py::none();
  py::dict out;
  out["h_matrix"] = mat3_to_py(est->h_matrix);
  out["inliers"] = bool_array(est->inliers);
  out["iterations"] = py::int_(est->iterations);
  return out;
}

}  // namespace

void register_epipolar_estimation(py::module_& m) {
  h::def_function(m, "estimate_fundamental", &estimate_fundamental,
                  h::doc({R"doc(estimate_fundamental(points1, points2, *, max_error_px=3.0, confidence=0.999, max_iterations=10000, min_inliers=12, seed=0, local_optimization=True)
--

Rank-2, unit-norm fundamental matrix (x2^T F x1 = 0) by seven-point locally optimised RANSAC on the Sampson distance; None without a consensus of min_inliers.

Parameters: )doc", h::docs::kTwoViewPoints, R"doc(; max_error_px (default 3.0): the inlier bound on the Sampson distance, in
pixels; )doc", h::docs::kTwoViewOptions, R"doc(; min_inliers (default 12): a smaller consensus is rejected; local_optimization
(default True): refit each new best consensus on its inliers with the normalised eight-point solver.
Returns: None with fewer than 7 correspondences, max_iterations 0 or no consensus of min_inliers, else dict with keys, in order:
  "f_matrix": float64, (3, 3) — F, rank 2 and unit Frobenius norm, [i, j] the entry of row i, column j
  "inliers": bool, (N,) — True for the inliers of the final model
  "iterations": int — the trials run
Conventions: )doc", h::docs::kPixels, R"doc(.
Raises: )doc", h::docs::kTwoViewRaises, R"doc(; )doc", h::docs::kArgRaises, R"doc(.)doc"}));
  h::def_function(m, "focal_from_fundamental", &focal_from_fundamental,
                  h::doc({R"doc(focal_from_fundamental(f_matrix, principal_point1, principal_point2)
--

Camera 1's focal length in pixels from F and both principal points (Bougnoux), or None in the degenerate configurations.

Parameters: f_matrix: float64 (3, 3), the fundamental matrix, [i, j] the entry of row i, column j;
principal_point1: camera 1's principal point (x, y) in pixels, a sequence of two numbers;
principal_point2: camera 2's, the same.
Returns: float, the focal length in pixels; None for intersecting optical axes, pure forward translation,
motion dominated by rotation, an F with a non-finite entry or of Frobenius norm below 1e-12, and whenever
no positive finite squared focal comes out.
Conventions: )doc", h::docs::kPixels, R"doc(.
Raises: ValueError "f_matrix must have shape (3, 3)" or "expected a sequence of length 2 (got <n>)";
)doc", h::docs::kArgRaises, R"doc(.)doc"}));
}

void register_homography_estimation(py::module_& m) {
  h::def_function(m, "estimate_homography", &estimate_homography,
                  h::doc({R"doc(estimate_homography(points1, points2, *, max_error_px=3.0, confidence=0.999, max_iterations=10000, min_inliers=4, seed=0, local_optimization=True)
--

Unit-norm homography (image 1 to image 2) by four-point locally optimised RANSAC on the symmetric transfer error; None without a consensus of min_inliers.

Parameters: )doc", h::docs::kTwoViewPoints, R"doc(; max_error_px (default 3.0): the inlier bound on the symmetric transfer error,
in pixels; )doc", h::docs::kTwoViewOptions, R"doc(; min_inliers (default 4): a smaller consensus is rejected; local_optimization
(default True): refit each new best consensus on its inliers with the normalised DLT.
Returns: None with fewer than 4 correspondences, max_iterations 0 or no consensus of min_inliers, else dict with keys, in order:
  "h_matrix": float64, (3, 3) — H mapping image 1 to image 2, unit Frobenius norm, [i, j] the entry of row
      i, column j
  "inliers": bool, (N,) — True for the inliers of the final model
  "iterations": int — the trials run
Conventions: )doc", h::docs::kPixels, R"doc(.
Raises: )doc", h::docs::kTwoViewRaises, R"doc(; )doc", h::docs::kArgRaises, R"doc(.)doc"}));
}

}  // namespace orvane_py::geometry
