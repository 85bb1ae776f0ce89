/*
 * Exposes two robust estimators over paired viewing rays to Python, one for an epipolar matrix and
 * one for a pure rotation. Both bind their arguments, turn the two arrays into owned vectors of
 * unit rays, check that the counts agree, and run the core with the interpreter lock released. A
 * result becomes a dict, and an empty one becomes None, so a failed consensus is a normal return
 * while malformed input raises ValueError. No state is kept between calls.
 */
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_core/geometry/relative_pose/relative_pose.hpp"
#include "orvane_py/geometry/estimator_results.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"

namespace orvane_py::geometry {

namespace h = orvane_py::helpers;
namespace rp = orvane_core::geometry::relative_pose;

namespace {

// Copies an (N, 3) array into rays scaled to unit length, raising on the first one that has no
// direction. The array must already have two dimensions, since shape(1) is read at once; both
// callers request that from array_arg. With no rows the loop does nothing and the result is empty.
std::vector<Vec3> read_rays(const py::array& a, const char* name) {
  if (a.shape(1) != 3) h::raise_value_error(fmt::format("{} must have shape (N, 3), got (N, {})", name, a.shape(1)));
  std::vector<Vec3> rays = rows_of<3>(a);
  for (Vec3& r : rays) {
    const double s = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    const double n = std::sqrt(s);
    // A NaN or infinite component makes n non-finite, so testing n covers all three components.
    // The test works on the squared sum: components so large that s overflows, or so small that it
    // underflows to 0, are refused too. Dividing by n without this test would pass NaN or infinity
    // on to the estimator.
    if (s == 0.0 || !std::isfinite(n)) h::raise_value_error(fmt::format("{} holds a zero or non-finite ray", name));
    // For example (3, 0, 4) gives s = 25 and n = 5, and becomes (0.6, 0, 0.8).
    r = {r[0] / n, r[1] / n, r[2] / n};
  }
  return rays;
}

// Row i of one list is paired with row i of the other, so the counts must match. Two empty lists
// pass, leaving the estimator to answer for too few pairs.
void check_same_length(const std::vector<Vec3>& a, const std::vector<Vec3>& b) {
  if (a.size() != b.size())
    h::raise_value_error(fmt::format("correspondence count mismatch: {} vs {}", a.size(), b.size()));
}

// Positions in the bind_args list are the indexes used below, so inserting or reordering a
// parameter means renumbering each a.present and conversion call.
py::object estimate_essential_rays(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("estimate_essential_rays()",
                        {h::req("rays1"), h::req("rays2"), h::kw_req("max_angle_rad"), h::kw_opt("min_inliers"),
                         h::kw_opt("samples"), h::kw_opt("seed"), h::kw_opt("side")},
                        args, kwargs);
  const py::array r1 = h::array_arg<double>(a, 0, 2);
  const py::array r2 = h::array_arg<double>(a, 1, 2);
  // The options start from the core's own defaults, and an optional argument overwrites its field
  // only when present.
  rp::RayEssentialOptions o;
  o.max_angle_rad = h::f64_arg(a, 2);
  if (a.present(3)) o.min_inliers = static_cast<std::size_t>(h::convert_arg(a, 3, h::to_u64));
  if (a.present(4)) o.samples = static_cast<std::size_t>(h::convert_arg(a, 4, h::to_u64));
  if (a.present(5)) o.seed = h::convert_arg(a, 5, h::to_u64);
  const std::string side = a.present(6) ? h::convert_arg(a, 6, h::to_str) : std::string("both");
  // Both arrays are normalised before the counts are compared and side is examined, so a bad ray
  // is reported ahead of a length mismatch, and that ahead of an unknown side.
  const auto rays1 = read_rays(r1, "rays1");
  const auto rays2 = read_rays(r2, "rays2");
  check_same_length(rays1, rays2);
  // The match is exact and case-sensitive: "Both" falls through to the error, which quotes the
  // text received.
  if (side == "both") o.side = rp::EpipolarSide::Both;
  else if (side == "one") o.side = rp::EpipolarSide::One;
  else if (side == "two") o.side = rp::EpipolarSide::Two;
  else h::raise_value_error("side must be one of 'both', 'one', 'two'; got " + orvane_archive_io::debug_quoted(side));
  // The lambda touches only C++ vectors and options, no Python object, which is what allows it to
  // run without the interpreter lock. The lock is held again before the dict is built.
  const auto e = h::without_gil([&] { return rp::estimate_essential_rays(rays1, rays2, o); });
  if (!e) return py::none();
  // Python dicts keep insertion order, so the order of these assignments is the key order the
  // docstring promises.
  py::dict out;
  out["e_matrix"] = mat3_to_py(e->e_matrix);
  out["inliers"] = bool_array(e->inliers);
  out["essentialness"] = py::float_(e->essentialness);
  out["residuals_rad"] = f64_vector(e->residuals_rad);
  out["rms_rad"] = py::float_(e->rms_rad);
  return out;
}

// Follows the same path as estimate_essential_rays, without a side: here the core measures the
// angle between a rotated first ray and its partner, so there is no choice of image to make.
py::object fit_ray_rotation(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("fit_ray_rotation()",
                        {h::req("rays1"), h::req("rays2"), h::kw_req("max_angle_rad"), h::kw_opt("min_inliers"),
                         h::kw_opt("samples"), h::kw_opt("seed")},
                        args, kwargs);
  const py::array r1 = h::array_arg<double>(a, 0, 2);
  const py::array r2 = h::array_arg<double>(a, 1, 2);
  rp::RayRotationOptions o;
  o.max_angle_rad = h::f64_arg(a, 2);
  if (a.present(3)) o.min_inliers = static_cast<std::size_t>(h::convert_arg(a, 3, h::to_u64));
  if (a.present(4)) o.samples = static_cast<std::size_t>(h::convert_arg(a, 4, h::to_u64));
  if (a.present(5)) o.seed = h::convert_arg(a, 5, h::to_u64);
  const auto rays1 = read_rays(r1, "rays1");
  const auto rays2 = read_rays(r2, "rays2");
  check_same_length(rays1, rays2);
  // The rays were copied out of the arrays by read_rays, so other Python threads may change the
  // arrays during this call without affecting the estimate.
  const auto r = h::without_gil([&] { return rp::fit_ray_rotation(rays1, rays2, o); });
  if (!r) return py::none();
  // The keys are inserted in the documented order; inliers and residuals_rad have one entry per
  // input pair, rejected pairs included.
  py::dict out;
  out["rotation"] = mat3_to_py(r->rotation);
  out["inliers"] = bool_array(r->inliers);
  out["residuals_rad"] = f64_vector(r->residuals_rad);
  out["rms_rad"] = py::float_(r->rms_rad);
  return out;
}

}  // namespace

// The defaults in these docstrings are plain text, while the values in force come from the core's
// option structs. Changing a default there means changing both the signature line and the
// parameter text here.
void register_relative_pose(py::module_& m) {
  h::def_function(m, "estimate_essential_rays", &estimate_essential_rays,
                  h::doc({R"doc(estimate_essential_rays(rays1, rays2, *, max_angle_rad, min_inliers=12, samples=512, seed=0, side='both')
--

Robust ray-space epipolar matrix E (x2^T E x1 = 0) from unit-ray pairs, with its essentialness; None without a consensus of min_inliers.

Parameters: )doc", h::docs::kRayPairs, R"doc(; max_angle_rad: the consensus bound in radians on the angle between a ray and its
epipolar plane (a pixel tolerance over dr/dθ, tolerance / f for an equidistant map); min_inliers (default
12): a smaller consensus is rejected; samples (default 512): minimal samples of 8 drawn, 0 drawing one;
seed (default 0): the sampler's seed, 0 to 2^64 - 1, the same inputs and seed giving identical output; side
(default 'both'): the residual angle, "two" of each image-2 ray against the plane of normal E·x1, "one" of
each image-1 ray against that of normal E^T·x2, "both" the larger.
Returns: None with fewer correspondences than max(8, min_inliers), a max_angle_rad that is not finite and positive or no consensus, else dict with keys, in order:
  "e_matrix": float64, (3, 3) — E, unit Frobenius norm, [i, j] the entry of row i, column j
  "inliers": bool, (N,) — True for the inliers of the final model
  "essentialness": float — (σ1 - σ2) / (σ1 + σ2) of its two largest singular values, 0 for an exact
      essential matrix
  "residuals_rad": float64, (N,) — each correspondence's residual angle on the chosen side, in radians
  "rms_rad": float — the RMS of the inliers' residuals, in radians
Raises: )doc", h::docs::kRayPairsRaises, R"doc(; ValueError "side must be one of 'both', 'one', 'two'; got <side>"; )doc", h::docs::kArgRaises, R"doc(.)doc"}));
  h::def_function(m, "fit_ray_rotation", &fit_ray_rotation,
                  h::doc({R"doc(fit_ray_rotation(rays1, rays2, *, max_angle_rad, min_inliers=20, samples=512, seed=0)
--

Robust far-field rotation R with R x1 = x2 from unit-ray pairs; None without a consensus of min_inliers.

Parameters: )doc", h::docs::kRayPairs, R"doc(; max_angle_rad: the consensus bound in radians on the angle between R·x1 and x2;
min_inliers (default 20): a smaller consensus is rejected; samples (default 512): minimal samples of 3
drawn, 0 drawing one; seed (default 0): the sampler's seed, 0 to 2^64 - 1, the same inputs and seed giving
identical output.
Returns: None with fewer correspondences than max(3, min_inliers), a max_angle_rad that is not finite and positive or no consensus, else dict with keys, in order:
  "rotation": float64, (3, 3) — R with R·x1 ≈ x2, [i, j] the entry of row i, column j
  "inliers": bool, (N,) — True for the inliers
  "residuals_rad": float64, (N,) — each correspondence's angle between R·x1 and x2, in radians
  "rms_rad": float — the RMS of the inliers' residuals, in radians
Raises: )doc", h::docs::kRayPairsRaises, R"doc(; )doc", h::docs::kArgRaises, R"doc(.)doc"}));
}

}  // namespace orvane_py::geometry
