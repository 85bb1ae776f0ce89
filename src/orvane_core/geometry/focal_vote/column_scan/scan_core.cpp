/*
 * Holds the arithmetic the column scans share: rays and pixel scales under a camera model,
 * candidate building, the grid of trial focals, quantiles, and the reading of a minimum from a
 * cost curve. A candidate stores centred points and their radii, none of which depend on the
 * focal, so it can serve every trial focal unchanged. The grid is evenly spaced in log focal, and
 * curve_minimum relies on that when it refines between samples.
 */
#include "orvane_core/geometry/focal_vote/column_scan/scan_core.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/splitmix64.hpp"

namespace orvane_core::geometry::focal_vote::column_scan {

Vec3 model_ray(CameraModel model, double x, double y, double f) {
  if (model == CameraModel::Pinhole) {
    const double a = x / f;
    const double b = y / f;
    const double len = std::sqrt(a * a + b * b + 1.0);
    return {a / len, b / len, 1.0 / len};
  }
  const double r = std::hypot(x, y);
  const double theta = r / f;
  // On the axis the division by r below would be 0/0.
  if (r <= 1e-12) return {0.0, 0.0, std::cos(theta)};
  const double s = std::sin(theta);
  return {x * s / r, y * s / r, std::cos(theta)};
}

// Pixels per radian along the radius, the derivative of r = f·tan θ or r = f·θ. For a pinhole at r
// = f = 1000 it is 2000.
double pixel_scale(CameraModel model, double r, double f) {
  if (model == CameraModel::Pinhole) {
    const double t = r / f;
    return f * (1.0 + t * t);
  }
  return f;
}

bool focal_admissible(CameraModel model, double f, double edge_radius) {
  // Written as a negation so that a NaN focal is refused too.
  if (!(f > 0.0)) return false;
  // At an angle of π the sine reaches zero and then changes sign, folding rays over the axis. An
  // edge radius of 900 px therefore needs f above about 286.5.
  return model != CameraModel::EquidistantFisheye || edge_radius / f < std::numbers::pi;
}

ScanCandidate ScanCandidate::make(std::uint32_t image_a, std::uint32_t image_b,
                                  std::span<const std::pair<double, double>> positions_a,
                                  std::span<const std::pair<double, double>> positions_b,
                                  std::pair<double, double> centre, std::uint64_t seed) {
  const std::size_t n = std::min(positions_a.size(), positions_b.size());
  std::vector<std::size_t> idx(n);
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  if (n > kMaxCandidateCorrespondences) {
    std::uint64_t state = seed;
    // Partial Fisher-Yates shuffle: step k picks from the entries not yet taken, so the kept
    // indices are distinct and depend only on the seed and n.
    for (std::size_t k = 0; k < kMaxCandidateCorrespondences; ++k) {
      const std::uint64_t z = orvane_core_base::numeric::splitmix64_next(state);
      const std::size_t j = k + static_cast<std::size_t>(z % static_cast<std::uint64_t>(n - k));
      std::swap(idx[k], idx[j]);
    }
    idx.resize(kMaxCandidateCorrespondences);
    // Puts the sample back in input order.
    std::sort(idx.begin(), idx.end());
  }
  std::vector<std::pair<double, double>> a;
  std::vector<std::pair<double, double>> b;
  a.reserve(idx.size());
  b.reserve(idx.size());
  for (const std::size_t i : idx) {
    a.emplace_back(positions_a[i].first - centre.first, positions_a[i].second - centre.second);
    b.emplace_back(positions_b[i].first - centre.first, positions_b[i].second - centre.second);
  }
  return from_centred(image_a, image_b, std::move(a), std::move(b), seed);
}

ScanCandidate ScanCandidate::from_centred(std::uint32_t image_a, std::uint32_t image_b,
                                          std::vector<std::pair<double, double>> centred_a,
                                          std::vector<std::pair<double, double>> centred_b, std::uint64_t seed) {
  ORVANE_CHECK(centred_a.size() == centred_b.size(), "a scan candidate's two point lists differ in length");
  ScanCandidate c;
  c.image_a = image_a;
  c.image_b = image_b;
  c.seed = seed;
  c.radius_a.reserve(centred_a.size());
  c.radius_b.reserve(centred_b.size());
  // The radii must be filled before the point lists are moved away below; entry i of each radius
  // list belongs to point i.
  for (const auto& [x, y] : centred_a) c.radius_a.push_back(std::hypot(x, y));
  for (const auto& [x, y] : centred_b) c.radius_b.push_back(std::hypot(x, y));
  c.centred_a = std::move(centred_a);
  c.centred_b = std::move(centred_b);
  return c;
}

std::array<double, kFocalGridSize> focal_grid(double scale) {
  // The scale must be positive for the logarithm. A scale of 1600 spans 120 to 4800 px, each focal
  // a constant factor above the last.
  const double lo = std::log(0.075 * scale);
  const double span = std::log(3.0 * scale) - lo;
  std::array<double, kFocalGridSize> focals{};
  for (std::size_t k = 0; k < kFocalGridSize; ++k)
    focals[k] = std::exp(lo + (static_cast<double>(k) * span) / static_cast<double>(kFocalGridSize - 1));
  return focals;
}

// Strict order for sorting: -0 comes before +0, and NaNs go last, equal to one another. Plain < is
// not a valid ordering for std::sort once NaNs are present.
bool total_order_less(double a, double b) {
  const bool na = std::isnan(a);
  const bool nb = std::isnan(b);
  if (na || nb) return !na && nb;
  if (a == b) return std::signbit(a) && !std::signbit(b);
  return a < b;
}

double quantile(std::span<const double> values, double q) {
  ORVANE_CHECK(!values.empty(), "the quantile of an empty list");
  std::vector<double> v(values.begin(), values.end());
  std::sort(v.begin(), v.end(), total_order_less);
  // Interpolates linearly between neighbours, with q in [0, 1]: for {1, 2, 4, 8} and q = 0.5, pos
  // is 1.5 and the result 3.
  const double pos = q * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  const auto hi = static_cast<std::size_t>(std::ceil(pos));
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

std::optional<CurveMinimum> curve_minimum(std::span<const double> costs, std::span<const double> focals) {
  const std::size_t n = std::min(costs.size(), focals.size());
  std::vector<std::size_t> finite;
  for (std::size_t i = 0; i < n; ++i)
    if (std::isfinite(costs[i])) finite.push_back(i);
  if (finite.size() <= 4) return std::nullopt;

  std::size_t b = finite.front();
  // The strict comparison gives ties to the lowest index.
  for (const std::size_t i : finite)
    if (costs[i] < costs[b]) b = i;

  std::vector<double> finite_costs;
  finite_costs.reserve(finite.size());
  for (const std::size_t i : finite) finite_costs.push_back(costs[i]);
  const double median = quantile(finite_costs, 0.5);

  CurveMinimum m;
  m.index = b;
  m.cost = costs[b];
  // Near 0 for a deep minimum and 1 for a flat curve.
  m.sharpness = median > 0.0 ? costs[b] / median : 1.0;
  // The edge is that of the finite costs, which may begin or end inside the grid.
  m.at_grid_edge = b == finite.front() || b == finite.back();
  m.focal_px = focals[b];
  // Lying strictly between finite entries keeps b - 1 and b + 1 in range, but either may still be
  // a non-finite gap.
  if (b > finite.front() && b < finite.back() && std::isfinite(costs[b - 1]) && std::isfinite(costs[b + 1])) {
    const double c = costs[b - 1] - 2.0 * costs[b] + costs[b + 1];
    if (c > 0.0) {
      // Vertex of the parabola through three costs, in grid steps: 3, 1, 2 give c = 3 and d = 1/6,
      // a sixth of a step towards the larger focal.
      const double d = 0.5 * (costs[b - 1] - costs[b + 1]) / c;
      if (std::abs(d) <= 1.0) {
        const double lb = std::log(focals[b]);
        // The step to b + 1 also serves a negative d, which holds because the focals are evenly
        // spaced in log.
        m.focal_px = std::exp(lb + d * (std::log(focals[b + 1]) - lb));
      }
    }
  }
  return m;
}

double pair_edge_radius(const ScanCandidate& candidate) {
  const std::size_t n = candidate.size();
  if (n == 0) return 0.0;
  std::vector<double> radii;
  radii.reserve(2 * n);
  radii.insert(radii.end(), candidate.radius_a.begin(), candidate.radius_a.begin() + static_cast<std::ptrdiff_t>(n));
  radii.insert(radii.end(), candidate.radius_b.begin(), candidate.radius_b.begin() + static_cast<std::ptrdiff_t>(n));
  // Both images are pooled, and the 99th percentile keeps a few extreme points from setting the
  // edge: of 400 radii, four lie past the position read.
  return quantile(radii, 0.99);
}

F32Cell F32Cell::make(std::size_t n) {
  return F32Cell{RaysF32::zeros(n), RaysF32::zeros(n), std::vector<float>(n, 0.0f),
                 std::vector<float>(n, 0.0f)};
}

// Returns the rays as stored, rounded to float and widened again, so a caller can continue in
// double with the very values the cell holds.
std::pair<Vec3, Vec3> F32Cell::set(std::size_t i, const Vec3& ray_a, const Vec3& ray_b, double threshold) {
  const auto store = [i](RaysF32& rays, const Vec3& ray) {
    rays.x[i] = static_cast<float>(ray[0]);
    rays.y[i] = static_cast<float>(ray[1]);
    rays.z[i] = static_cast<float>(ray[2]);
    return Vec3{rays.x[i], rays.y[i], rays.z[i]};
  };
  thresholds[i] = static_cast<float>(threshold);
  const Vec3 a = store(rays_a, ray_a);
  const Vec3 b = store(rays_b, ray_b);
  return {a, b};
}

// With a cell, both spans are ignored and its own floats are compared, so its first n residuals
// must be filled beforehand. A residual equal to its threshold, or NaN, is left out.
std::vector<std::uint8_t> cell_collect_below(const F32Cell* cell, std::span<const double> residuals,
                                             std::span<const double> thresholds, std::size_t n) {
  std::vector<std::uint8_t> mask(n, 0);
  if (cell != nullptr) {
    for (std::size_t i = 0; i < n; ++i) mask[i] = cell->thresholds[i] > cell->residuals[i] ? 1 : 0;
  } else {
    for (std::size_t i = 0; i < n; ++i) mask[i] = thresholds[i] > residuals[i] ? 1 : 0;
  }
  return mask;
}

double coverage_p90(std::span<const double> inlier_radii, double coverage_scale) {
  if (!(coverage_scale > 0.0) || inlier_radii.empty()) return 0.0;
  return quantile(inlier_radii, 0.9) / coverage_scale;
}

// Takes edge_radius / f as the edge angle in radians and accepts 50° to 110°, ends included. An
// edge at 1000 px admits focals from about 521 to 1146.
bool in_fov_band(double edge_radius, double f) {
  const double wide = 110.0 * std::numbers::pi / 180.0;
  const double narrow = 50.0 * std::numbers::pi / 180.0;
  return edge_radius / wide <= f && f <= edge_radius / narrow;
}

std::vector<double> ColumnScan::certified_focals(std::span<const ScanVote> votes) {
  std::vector<double> out;
  for (const ScanVote& v : votes)
    if (v.certified) out.push_back(v.focal_px);
  return out;
}

// Votes without a ratio are skipped, so positions in the result do not match positions in votes.
std::vector<double> ColumnScan::parallax_poverty(std::span<const ScanVote> votes) {
  std::vector<double> out;
  for (const ScanVote& v : votes)
    if (v.rotation_ratio) out.push_back(*v.rotation_ratio);
  return out;
}

}  // namespace orvane_core::geometry::focal_vote::column_scan
