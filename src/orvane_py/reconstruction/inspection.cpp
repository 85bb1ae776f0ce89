// How well the stored points are determined: the inspection of one point from its observed pixels, and
// the triangulation diagnostics of every finite point from rays toward its stored position.

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "orvane_core/analysis/infinity/discover.hpp"
#include "orvane_core/analysis/point_inspect/point_inspect.hpp"
#include "orvane_core/reconstruction/triangulation/bundle_triangulation.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/errors.hpp"
#include "orvane_py/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_py::reconstruction {

namespace h = orvane_py::helpers;
namespace pi = orvane_core::analysis::point_inspect;
namespace tri = orvane_core::reconstruction::triangulation;
using orvane_core_base::geometry::Vec3;

namespace {

using W = PyZuvoReconstruction;
// Stands for a missing value in both functions below: float keys of inspect_point whose source is
// absent, and rows of the diagnostic columns that are not scored. A 0 there would read as a real
// measurement.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

py::list triple(const Vec3& v) { return py::cast(std::vector<double>(v.begin(), v.end())); }

// The noise floor of slot i. NaN is no floor (the larger-of takes the stored error alone) and +inf gives an
// infinite sigma; a negative floor is refused, as with every stored error NaN it would be the noise itself.
double noise_px_arg(const h::BoundArgs& a, std::size_t i) {
  // An omitted argument means a floor of one pixel. The docstrings of both methods repeat this
  // default, so the three places have to change together.
  if (!a.present(i)) return 1.0;
  const double v = h::f64_arg(a, i);
  if (std::isnan(v)) return v;
  // Zero passes and leaves the stored error as the noise: with an error of 0.4, the larger of 0.4
  // and 0 is 0.4.
  if (v < 0.0) h::raise_value_error("noise_px must be >= 0, or NaN for no floor");
  return v;
}

// Checks the arguments, lets the core analyse the point and flattens the answer into a dict. The
// keys are inserted in the order the docstring promises. noise_px is converted before the index is
// compared with the count, so a call with both wrong reports noise_px.
py::object inspect_point(const W& self, py::args args, py::kwargs kwargs) {
  // Held until the function returns, including the stretch without the GIL, when another Python
  // thread may call recompute_point_errors, which takes the same flag exclusively.
  h::BorrowFlag::Shared read(self.borrow);
  auto a = h::bind_args("ZuvoReconstruction.inspect_point()", {h::req("point_index"), h::opt("noise_px")}, args,
                        kwargs);
  const std::uint64_t index = h::convert_arg(a, 0, h::to_u64);
  const double noise_px = noise_px_arg(a, 1);
  const std::size_t count = self.value.point_count();
  // The comparison is made on the 64-bit value, so the cast to size_t below cannot cut anything
  // off. The printed range is half-open: with 5 points, index 5 is refused with "(0..5)" and 4 is
  // the last valid one. With no points every index is refused.
  if (index >= count) h::raise_index_error(fmt::format("point index {} out of range (0..{})", index, count));
  // It may read every .sift file for the verdict's noise level.
  auto result = h::without_gil([&] { return pi::inspect_point(self.value, static_cast<std::size_t>(index), noise_px); });
  // Raised only here, after the GIL is held again. The call does not return, which is what makes
  // the dereference on the next line valid.
  if (!result) raise_reconstruction_error(result.error());
  const pi::PointInspection& p = *result;
  py::dict d;
  d["w"] = py::float_(p.w);
  d["position"] = triple(p.position);
  d["error"] = py::float_(static_cast<double>(p.error));
  d["color"] = py::bytes(reinterpret_cast<const char*>(p.color.data()), 3);
  // Two questions in one line: whether a verdict was reached, then which one. A verdict that holds
  // false gives "at_infinity", not None. The py::object casts give both branches one type.
  d["verdict"] = p.verdict ? py::object(py::str(*p.verdict ? "finite" : "at_infinity")) : py::none();
  // sigma_px is dereferenced on the strength of the verdict alone, so the core has to fill it
  // whenever it sets a verdict.
  d["sigma_px"] = py::float_(p.verdict ? *p.sigma_px : kNaN);
  d["bearing_cost"] = py::float_(p.score ? p.score->bearing_cost : kNaN);
  d["depth_score"] = py::float_(p.score ? p.score->depth_score : kNaN);
  d["midpoint_bound"] = py::float_(p.score ? p.score->midpoint_bound : kNaN);
  // A fit alone is not enough: without a verdict the ratio stays NaN even if the fit exists.
  d["depth_likelihood_ratio"] = py::float_(p.verdict && p.fit ? p.fit->depth_likelihood_ratio : kNaN);
  // From here on the geometry is passed on as the core set it, whether or not there is a verdict.
  d["triangulated_point"] = triple(p.triangulated_point);
  d["eigenvalues"] = triple(p.eigenvalues);
  d["condition_number"] = py::float_(p.condition_number);
  d["in_front"] = py::bool_(p.in_front);
  d["depth"] = py::float_(p.depth);
  d["sigma"] = py::float_(p.sigma);
  d["inverse_depth_z"] = py::float_(p.inverse_depth_z);
  d["resolvable_distance"] = py::float_(p.resolvable_distance);
  d["finite_horizon"] = py::float_(p.finite_horizon);
  d["baseline_span"] = py::float_(p.baseline_span);
  d["max_ray_angle_deg"] = py::float_(p.max_ray_angle_deg);
  py::list observations;
  for (const auto& o : p.observations) {
    // A new dict for each observation, because the list keeps a reference; one reused dict would
    // show the last observation in every entry.
    py::dict od;
    od["image_index"] = py::int_(o.image_index);
    od["image_name"] = py::str(o.image_name);
    // The test is on presence, not on the number, so feature row 0 is reported as 0 and only a
    // missing row becomes None.
    od["feature_index"] = o.feature_index ? py::object(py::int_(*o.feature_index)) : py::none();
    od["incidence_deg"] = py::float_(o.incidence_deg);
    observations.append(od);
  }
  d["observations"] = observations;
  return d;
}

// Collects the rays of all scorable points into flat arrays, runs two batch computations over
// them, then scatters the results back to the points' own rows. dirs, origins and sigma_rad hold
// one entry per ray and must grow and shrink together.
py::object triangulation_diagnostics(const W& self, py::args args, py::kwargs kwargs) {
  h::BorrowFlag::Shared read(self.borrow);
  auto a = h::bind_args("ZuvoReconstruction.triangulation_diagnostics()", {h::opt("noise_px")}, args, kwargs);
  const double noise_px = noise_px_arg(a, 0);
  const auto& r = self.value;
  // Comes before the centres and focal lengths are derived, since the focal lengths are divisors
  // further down.
  refuse_unusable_camera(r);
  const auto centres = r.camera_centers();
  const std::vector<double> focal = orvane_core::analysis::infinity::per_image_focal_max(r);
  const std::size_t P = r.point_count();
  std::vector<double> condition(P, kNaN), depth_sigma(P, kNaN), z(P, kNaN);
  std::vector<Vec3> dirs, origins;
  std::vector<double> sigma_rad;
  // Group k of the batch owns the rays from offsets[k] up to offsets[k + 1], and scored[k] is its
  // point. The leading 0 keeps offsets one longer than scored: two points with 3 and 2 rays give
  // {0, 3, 5}.
  std::vector<std::size_t> offsets{0}, scored;
  for (std::size_t p = 0; p < P; ++p) {
    const auto& point = r.point_set.points[p];
    // A w of exactly 0 marks a direction without a position, so there is nothing to run a ray to;
    // its row keeps the NaN fill.
    if (point.position_xyzw[3] == 0.0) continue;
    const auto track = r.observations_for_point(static_cast<std::uint32_t>(p));
    if (track.size() < 2) continue;
    // The coordinates are used without dividing by w, which relies on finite points being stored
    // with w equal to 1.
    const Vec3 x{point.position_xyzw[0], point.position_xyzw[1], point.position_xyzw[2]};
    const std::size_t start = dirs.size();
    // fmax drops a NaN side, where std::max would depend on the argument order: error NaN with
    // floor 1 gives 1, error 2.5 with floor 1 gives 2.5. Only two NaNs give NaN.
    const double noise = std::fmax(static_cast<double>(point.error), noise_px);
    for (const auto& o : track) {
      // Guards both lookups by image, this one and the one in focal, which is expected to have an
      // entry for each image too.
      if (o.image_index >= centres.size()) h::raise_value_error("observation image index is past the images");
      const auto& c = centres[o.image_index];
      const Vec3 v{x[0] - c[0], x[1] - c[1], x[2] - c[2]};
      const double n2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
      // Skips a camera that sits exactly on the point, whose ray has no direction. Written as a
      // negation so that a NaN length is skipped as well; n2 <= 0 would let it through.
      if (!(n2 > 0.0)) continue;
      const double n = std::sqrt(n2);
      dirs.push_back({v[0] / n, v[1] / n, v[2] / n});
      origins.push_back(c);
      // Pixel noise becomes an angle in radians by the small-angle rule: 1 px at a focal length of
      // 1000 px is 0.001 rad.
      sigma_rad.push_back(noise / focal[o.image_index]);
    }
    // The track had two observations or more, but skipped rays may leave fewer than two. What this
    // point pushed is then taken back, or its leftover ray would be counted in the next point's
    // group.
    if (dirs.size() - start < 2) {
      dirs.resize(start);
      origins.resize(start);
      sigma_rad.resize(start);
      continue;
    }
    // Closes the group and records its owner; both pushes belong together, or later results would
    // land on the wrong rows.
    offsets.push_back(dirs.size());
    scored.push_back(p);
  }
  const auto tris = tri::triangulate_batch(dirs, origins, offsets);
  // Needs the triangulations from the line above and the same rays and offsets, so that entry k
  // means the same point in both results.
  const auto depth = tri::depth_uncertainty_batch(tris, dirs, origins, offsets, sigma_rad);
  // k counts scored points, not stored ones. If point 1 of three lies at infinity, scored is {0,
  // 2} and the second result goes to row 2, leaving row 1 NaN.
  for (std::size_t k = 0; k < scored.size(); ++k) {
    condition[scored[k]] = tris[k].condition_number;
    depth_sigma[scored[k]] = depth[k].sigma;
    z[scored[k]] = depth[k].inverse_depth_z;
  }
  py::dict d;
  d["condition_number"] = h::adopt_column(std::move(condition));
  d["depth_sigma"] = h::adopt_column(std::move(depth_sigma));
  d["inverse_depth_z"] = h::adopt_column(std::move(z));
  return d;
}

}  // namespace

void add_diagnostics_member(py::class_<W>& cls) {
  h::def_method(cls, "triangulation_diagnostics", &triangulation_diagnostics,
                h::doc({R"doc(triangulation_diagnostics($self, noise_px=1.0)
--

The conditioning and depth uncertainty of every stored finite point, from rays toward it.

Parameters: noise_px (default 1.0): per-ray pixel noise floor; a point's noise is the larger of its stored
error and noise_px (a NaN side ignored).
Returns: dict with keys, in order:
  "condition_number": float64, (P,) — condition number of the rays' normal matrix sum(I - d d^T)
  "depth_sigma": float64, (P,) — one-sigma depth uncertainty along the mean viewing direction
  "inverse_depth_z": float64, (P,) — depth divided by its sigma; small means near infinity
Rows of points at infinity and of points with fewer than two usable rays are NaN. Nothing is read from .sift
files.
Conventions: each ray runs from its image's camera centre (-R^T t of the world-to-camera pose) to the stored
position; its angular noise is the pixel noise over the camera's larger focal length.
Raises: )doc", h::docs::kImageCameraRaises, R"doc(; ValueError "noise_px must be >= 0, or NaN for no floor"; TypeError if noise_px is not a
number.)doc"}));
}

void add_inspect_member(py::class_<W>& cls) {
  h::def_method(cls, "inspect_point", &inspect_point,
                h::doc({R"doc(inspect_point($self, point_index, noise_px=1.0)
--

The full triangulation analysis of one point, from its observed pixels.

Parameters: point_index: the point, required; noise_px (default 1.0): pixel noise floor of the depth
uncertainty (the larger of it and the stored error is used, a NaN side ignored); the verdict uses the
measured noise.
Returns: dict with keys, in order:
  "w": float — the stored w, 0 for a point at infinity
  "position": list of 3 floats — the stored x, y, z
  "error": float — the stored reprojection error
  "color": bytes, (3,) — the stored red, green, blue
  "verdict": str or None — "finite" or "at_infinity" at the measured noise and 25; None without a noise
      level or two usable rays
  "sigma_px": float — the verdict's noise level; NaN without a verdict
  "bearing_cost": float — the verdict's bearing cost; NaN without a verdict
  "depth_score": float — the verdict's depth score; NaN without a verdict
  "midpoint_bound": float — the verdict's midpoint bound; NaN without a verdict
  "depth_likelihood_ratio": float — the plain fit's likelihood ratio; NaN without a verdict or fit
  "triangulated_point": list of 3 floats — the least-squares point of the rays
  "eigenvalues": list of 3 floats — of the rays' normal matrix, ascending
  "condition_number": float — its condition number
  "in_front": bool — the triangulated point is in front of every camera
  "depth": float — depth along the mean viewing direction
  "sigma": float — one-sigma uncertainty of that depth
  "inverse_depth_z": float — depth divided by sigma
  "resolvable_distance": float — the distance up to which the rays' baseline resolves depth
  "finite_horizon": float — bounding-box diagonal of all camera centres
  "baseline_span": float — bounding-box diagonal of the usable rays' camera centres
  "max_ray_angle_deg": float — largest angle between a ray and the mean ray direction
  "observations": list, per observation in track order, of dict with keys, in order:
    "image_index": int — the observing image
    "image_name": str — its name
    "feature_index": int or None — the observation's .sift row; None for embedded patches
    "incidence_deg": float — the ray's angle from the optical axis; NaN when its pixel is unreadable
Conventions: pixels become camera rays through the camera model (looking along -Z) and world rays through
the image's world-to-camera pose; incidence is measured from the optical axis.
Raises: )doc", h::docs::kImageCameraRaises, R"doc(; IndexError if point_index is past the points; OverflowError if it is negative; ValueError
"noise_px must be >= 0, or NaN for no floor"; OSError if a .sift file cannot be read.)doc"}));
}

}  // namespace orvane_py::reconstruction
