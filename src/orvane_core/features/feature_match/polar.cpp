/*
 * Matches keypoints of two images by sweeping over their angle about the epipoles, where
 * corresponding points share an epipolar line and so nearly share an angle. Keypoints are turned
 * into polar form, image 2 is rotated by the median offset between the two sets of lines, and both
 * sides are sorted by angle. A windowed nearest-descriptor pass then runs forward and back, and
 * the pairs that choose each other are kept. Inside the passes, rows are positions in the sorted
 * lists; they are turned back into input indexes at the very end.
 */
#include "orvane_core/features/feature_match/polar.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <numbers>
#include <numeric>

#include "orvane_core/camera/epipolar_curve.hpp"
#include "orvane_core/features/feature_match/descriptor.hpp"
#include "orvane_core/features/feature_match/gather.hpp"
#include "orvane_core/features/feature_match/window_search.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::feature_match::polar {
namespace {

constexpr double PI = std::numbers::pi;

// Brings an angle back into -π to π; 3.5 becomes about -2.78.
double wrap(double a) { return std::atan2(std::sin(a), std::cos(a)); }

}  // namespace

PolarView cartesian_to_polar(std::span<const double> positions, std::size_t n, std::array<double, 2> epipole,
                             double min_radius) {
  ORVANE_CHECK(positions.size() / 2 >= n, "index out of range: positions are shorter than their count");
  PolarView v;
  const double r2_min = min_radius * min_radius;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = positions[2 * i] - epipole[0];
    const double dy = positions[2 * i + 1] - epipole[1];
    const double r2 = dx * dx + dy * dy;
    // Written as a negated >= so that a NaN position fails the test and is dropped. The bound is
    // inclusive, and with min_radius 0 a point on the epipole itself stays, with angle 0.
    if (!(r2 >= r2_min)) continue;
    v.angles.push_back(std::atan2(dy, dx));
    v.radii.push_back(std::sqrt(r2));
    v.rows.push_back(static_cast<std::uint32_t>(i));
  }
  return v;
}

// For 36 directions about e1, 10 degrees apart, F times (cos θ, sin θ, 0) gives the matching line
// in image 2. Its normal is (a, b), so it runs along (-b, a), and delta is the turn from θ to that
// direction. The last row of F affects just the line's offset and is not needed.
double compute_angle_offset(const std::array<double, 9>& f) {
  std::array<double, 36> deltas{};
  for (int i = 0; i < 36; ++i) {
    const double theta = -PI + i * (2.0 * PI / 36.0);
    const double a = f[0] * std::cos(theta) + f[1] * std::sin(theta);
    const double b = f[3] * std::cos(theta) + f[4] * std::sin(theta);
    const double phi = std::atan2(a, -b);
    double delta = std::atan2(std::sin(phi - theta), std::cos(phi - theta));
    // A line has no sense of direction, so the opposite one is taken when the turn exceeds 90
    // degrees. For lines turned by 0.3, phi may come out as θ + 0.3 - π; flipping it brings delta
    // back to 0.3.
    if (std::abs(delta) > PI / 2) {
      const double phi2 = std::atan2(-a, b);
      delta = std::atan2(std::sin(phi2 - theta), std::cos(phi2 - theta));
    }
    deltas[i] = delta;
  }
  // A plain < is not a valid sort order once a NaN is present; strong_order ranks every double.
  std::sort(deltas.begin(), deltas.end(), [](double x, double y) {
    return std::strong_order(x, y) < 0;
  });
  // The upper of the two middle values, so a few odd directions do not shift the result.
  return deltas[18];
}

namespace {

// The one-way match; with `wanted`, only the queries it marks are answered.
std::vector<OneWayMatch> polar_pass(std::span<const double> query_angles, std::span<const std::uint8_t> query_descriptors,
                                    std::span<const double> candidate_angles,
                                    std::span<const std::uint8_t> candidate_descriptors, std::size_t dim,
                                    std::size_t window_size, std::optional<double> threshold,
                                    const std::optional<PolarGeometricInputs>& geometric,
                                    const std::vector<std::uint8_t>* wanted) {
  std::vector<OneWayMatch> out;
  const std::size_t nc = candidate_angles.size();
  const std::size_t nq = query_angles.size();
  if (nc == 0 || nq == 0) return out;
  ORVANE_CHECK(query_descriptors.size() >= nq * dim && candidate_descriptors.size() >= nc * dim,
               "index out of range: descriptors are shorter than their count");
  // The angle that window_size candidates would cover if spread evenly, capped at π/4: 3 of 60
  // gives about 0.31 rad. Candidates this close to ±π are copied to the other end.
  const double omega = std::min(static_cast<double>(window_size) / static_cast<double>(nc) * 2.0 * PI, PI / 4);
  Wraparound wrap_rows{nc, 0, 0};
  while (wrap_rows.before < nc && candidate_angles[nc - 1 - wrap_rows.before] > PI - omega) ++wrap_rows.before;
  while (wrap_rows.after < nc && candidate_angles[wrap_rows.after] < -PI + omega) ++wrap_rows.after;
  std::vector<double> ext = wrap_rows.extend_rows(candidate_angles, 1);
  // Shifting the copies by a full turn keeps the extended list ascending. A candidate at -3.13 is
  // copied to about 3.153, next to a query at 3.13.
  for (std::size_t k = 0; k < wrap_rows.before; ++k) ext[k] -= 2.0 * PI;
  for (std::size_t k = 0; k < wrap_rows.after; ++k) ext[wrap_rows.before + nc + k] += 2.0 * PI;
  const std::vector<std::uint8_t> ext_desc = wrap_rows.extend_rows(candidate_descriptors, dim);
  std::vector<double> ext_pos, ext_aff;
  if (geometric) {
    ORVANE_CHECK(geometric->query_positions.size() / 2 >= nq && geometric->query_affines.size() / 4 >= nq,
                 "index out of range: query positions or shapes are shorter than their count");
    ext_pos = wrap_rows.extend_rows(geometric->candidate_positions, 2);
    ext_aff = wrap_rows.extend_rows(geometric->candidate_affines, 4);
  }
  const std::size_t total = ext.size();
  if (dim == 0) return out;
  const std::size_t w = window_size;
  std::vector<std::size_t> starts(nq), ends(nq);
  // The window start is carried from query to query and moves only forward, which relies on both
  // angle lists being ascending. It advances while the row just past the window is nearer in angle
  // than the window's first row. Testing w < total first keeps the unsigned total - w from
  // wrapping; a window as large as the list starts at 0 and covers it all.
  std::size_t s = 0;
  for (std::size_t q = 0; q < nq; ++q) {
    const double alpha = query_angles[q];
    while (w < total && s < total - w && std::abs(ext[s] - alpha) > std::abs(ext[s + w] - alpha)) ++s;
    starts[q] = s;
    // A query that is not wanted gets an empty range, and so does every query when the window is
    // 0.
    ends[q] = (wanted && !(*wanted)[q]) ? s : std::min(total, s + std::min(w, total));
  }
  // Built on the extended rows, so that its candidate indexes agree with those in the windows.
  std::optional<geometric_filter::PreparedFilter> filter;
  if (geometric)
    filter.emplace(geometric->query_positions, geometric->query_affines, nq, ext_pos, ext_aff, total,
                   geometric->geometry, geometric->config);
  // Distances are compared squared, and without a threshold the limit is the largest integer.
  const std::int64_t limit = threshold ? squared_threshold(*threshold) : std::numeric_limits<std::int64_t>::max();
  const window_search::SearchRows query_rows(query_descriptors, nq, dim), candidate_rows(ext_desc, total, dim);
  const auto found =
      window_search::nearest_in_windows(query_rows, candidate_rows, starts, ends, limit, filter ? &*filter : nullptr);
  out.reserve(found.size());
  // Adding nc before subtracting keeps the unsigned value from wrapping: with 4 rows and 1 copy in
  // front, extended row 0 maps to 3 and row 5 to 0.
  for (const auto& f : found) {
    // Seam copies map back to their source rows.
    const std::size_t row = (f.candidate + nc - wrap_rows.before) % nc;
    out.push_back({f.query, static_cast<std::uint32_t>(row), std::sqrt(static_cast<double>(f.dist_sq))});
  }
  return out;
}

}  // namespace

std::vector<OneWayMatch> polar_match_one_way(std::span<const double> query_angles,
                                             std::span<const std::uint8_t> query_descriptors,
                                             std::span<const double> candidate_angles,
                                             std::span<const std::uint8_t> candidate_descriptors, std::size_t dim,
                                             std::size_t window_size, std::optional<double> threshold,
                                             const std::optional<PolarGeometricInputs>& geometric) {
  return polar_pass(query_angles, query_descriptors, candidate_angles, candidate_descriptors, dim, window_size,
                    threshold, geometric, nullptr);
}

namespace {

// Returns positions in the view, not input rows. Equal angles are ordered by radius, then by input
// order, so the result is repeatable.
std::vector<std::uint32_t> angular_order(const PolarView& v) {
  std::vector<std::uint32_t> order(v.angles.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (v.angles[a] < v.angles[b]) return true;
    if (v.angles[b] < v.angles[a]) return false;
    return v.radii[a] < v.radii[b];
  });
  return order;
}

}  // namespace

// No value means that the epipoles could not be used, while an empty list means that nothing
// matched. The check for empty images comes first, so they give an empty list even for a sideways
// pair.
std::optional<std::vector<MutualMatch>> polar_mutual_best_match_inner(
    std::span<const double> positions1, std::span<const std::uint8_t> descriptors1, std::size_t n1,
    std::span<const double> positions2, std::span<const std::uint8_t> descriptors2, std::size_t n2, std::size_t dim,
    const std::array<double, 9>& f, std::size_t window_size, std::optional<double> threshold, double min_radius,
    const std::optional<GeometricInputs>& geometric) {
  std::vector<MutualMatch> out;
  if (n1 == 0 || n2 == 0) return out;
  const orvane_core_base::geometry::Mat3 fm{{{f[0], f[1], f[2]}, {f[3], f[4], f[5]}, {f[6], f[7], f[8]}}};
  const auto epipoles = camera::epipolar::compute_epipole_pair(fm);
  if (!epipoles) return std::nullopt;
  PolarView v1 = cartesian_to_polar(positions1, n1, epipoles->first, min_radius);
  PolarView v2 = cartesian_to_polar(positions2, n2, epipoles->second, min_radius);
  if (v1.rows.empty() || v2.rows.empty() || dim == 0) return out;
  const double offset = compute_angle_offset(f);
  // This has to happen before sorting, as wrapping can move angles across the seam and change
  // their order.
  for (double& a : v2.angles) a = wrap(a - offset);
  const auto o1 = angular_order(v1);
  const auto o2 = angular_order(v2);
  std::vector<double> ang1, ang2;
  for (auto k : o1) ang1.push_back(v1.angles[k]);
  for (auto k : o2) ang2.push_back(v2.angles[k]);
  // Row k of each gathered array must belong to sorted angle k, which is input row v1.rows[o1[k]]
  // in image 1.
  const auto d1 = gather_rows<std::uint8_t>(descriptors1, dim, v1.rows, o1);
  const auto d2 = gather_rows<std::uint8_t>(descriptors2, dim, v2.rows, o2);
  // The way back is asked only of the rows that some row's way forward found.
  std::vector<std::uint8_t> found(ang2.size(), 0);
  const auto mark = [&](const std::vector<OneWayMatch>& matches) {
    for (const auto& m : matches) found[m.row2] = 1;
  };
  std::vector<OneWayMatch> forward, backward;
  if (!geometric) {
    forward = polar_pass(ang1, d1, ang2, d2, dim, window_size, threshold, std::nullopt, nullptr);
    mark(forward);
    // Leaving out unmarked rows cannot change the result, since the mutual check below looks up
    // just the rows found on the way forward.
    backward = polar_pass(ang2, d2, ang1, d1, dim, window_size, threshold, std::nullopt, &found);
  } else {
    const auto p1 = gather_rows<double>(positions1, 2, v1.rows, o1);
    const auto p2 = gather_rows<double>(positions2, 2, v2.rows, o2);
    const auto a1 = gather_rows<double>(geometric->affines1, 4, v1.rows, o1);
    const auto a2 = gather_rows<double>(geometric->affines2, 4, v2.rows, o2);
    // Kept in a named variable because PolarGeometricInputs stores a reference to it.
    const auto reverse = sweep::reverse_geometry(geometric->geometry);
    forward = polar_pass(ang1, d1, ang2, d2, dim, window_size, threshold,
                         PolarGeometricInputs{p1, a1, p2, a2, geometric->geometry, geometric->config}, nullptr);
    mark(forward);
    backward = polar_pass(ang2, d2, ang1, d1, dim, window_size, threshold,
                          PolarGeometricInputs{p2, a2, p1, a1, reverse, geometric->config}, &found);
  }
  // Rows without an answer on the way back keep CANDIDATE_NONE and so fail the comparison with
  // m.row1.
  std::vector<std::uint32_t> back(ang2.size(), CANDIDATE_NONE);
  for (const auto& b : backward) back[b.row1] = b.row2;
  for (const auto& m : forward)
    if (back[m.row2] == m.row1) out.push_back({v1.rows[o1[m.row1]], v2.rows[o2[m.row2]], m.distance});
  // The forward matches come in angle order, so the promised order by idx1 has to be restored.
  std::sort(out.begin(), out.end(), [](const MutualMatch& a, const MutualMatch& b) { return a.idx1 < b.idx1; });
  return out;
}

std::optional<std::vector<MutualMatch>> polar_mutual_best_match(
    std::span<const double> positions1, std::span<const std::uint8_t> descriptors1, std::size_t n1,
    std::span<const double> positions2, std::span<const std::uint8_t> descriptors2, std::size_t n2, std::size_t dim,
    const std::array<double, 9>& f, std::size_t window_size, std::optional<double> threshold, double min_radius) {
  return polar_mutual_best_match_inner(positions1, descriptors1, n1, positions2, descriptors2, n2, dim, f,
                                       window_size, threshold, min_radius, std::nullopt);
}

std::optional<std::vector<MutualMatch>> polar_mutual_best_match_geometric(
    std::span<const double> positions1, std::span<const std::uint8_t> descriptors1, std::size_t n1,
    std::span<const double> positions2, std::span<const std::uint8_t> descriptors2, std::size_t n2, std::size_t dim,
    const std::array<double, 9>& f, std::size_t window_size, std::optional<double> threshold, double min_radius,
    std::span<const double> affines1, std::span<const double> affines2, const sweep::StereoPairGeometry& geometry,
    const sweep::GeometricFilterConfig& config) {
  return polar_mutual_best_match_inner(positions1, descriptors1, n1, positions2, descriptors2, n2, dim, f,
                                       window_size, threshold, min_radius,
                                       GeometricInputs{affines1, affines2, geometry, config});
}

}  // namespace orvane_core::features::feature_match::polar
