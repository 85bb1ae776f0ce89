/*
 * Intersects ray bundles in the least-squares sense and estimates how well each bundle fixes
 * depth. Each ray adds the projector I − d·dᵀ to a symmetric 3×3 matrix, whose eigenvalues then
 * show the directions the rays leave undetermined: these are dropped from the solve, or make the
 * depth uncertainty infinite. Triangulation comes first, with equal weights. The uncertainty pass
 * takes its points and rebuilds the matrix, weighting rays by distance and angular noise, so both
 * need the same rays and offsets.
 */
#include "orvane_core/reconstruction/triangulation/bundle_triangulation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane_core/reconstruction/triangulation/symmetric_eigen.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::reconstruction::triangulation {

namespace {

using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::Mat3;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The short case is tested first because size() − 1 would wrap round for an empty span.
std::size_t bundle_count(std::span<const std::size_t> offsets) {
  return offsets.size() < 2 ? 0 : offsets.size() - 1;
}

// The rays of bundle t: [begin, end), empty for a decreasing pair.
struct Range {
  std::size_t begin, end;
};
// Reads offsets[t + 1], so t must be below `bundle_count`. Both ends are checked before a
// decreasing pair is collapsed, so such a pair still stops when either entry lies beyond the rays.
Range bundle_range(std::span<const std::size_t> offsets, std::size_t t, std::size_t rays) {
  const std::size_t b = offsets[t], e = offsets[t + 1];
  ORVANE_CHECK(b <= rays && e <= rays, "index out of range: an offset lies beyond the rays");
  return {b, e < b ? b : e};
}

// Adds w·(I − d·dᵀ) to the upper triangle of `a`; returns the projected centre w·(I − d·dᵀ)·c.
inline Vec3 add_projector(double (&a)[6], const Vec3& d, const Vec3& c, double w) {
  // The entries are xx, xy, xz, yy, yz, zz, the order `to_matrix` unpacks. For d = (1, 0, 0) and w
  // = 1 only yy and zz grow: a ray says nothing about position along itself.
  a[0] += w * (1.0 - d[0] * d[0]);
  a[1] += w * (-d[0] * d[1]);
  a[2] += w * (-d[0] * d[2]);
  a[3] += w * (1.0 - d[1] * d[1]);
  a[4] += w * (-d[1] * d[2]);
  a[5] += w * (1.0 - d[2] * d[2]);
  // c − d·(d·c) equals (I − d·dᵀ)·c only for a unit d.
  const double dc = dot(d, c);
  return {w * (c[0] - d[0] * dc), w * (c[1] - d[1] * dc), w * (c[2] - d[2] * dc)};
}

inline Mat3 to_matrix(const double (&a)[6]) {
  return {{{a[0], a[1], a[2]}, {a[1], a[3], a[4]}, {a[2], a[4], a[5]}}};
}

// Sums A and b over the rays and solves A·x = b through the eigenvectors. A ray along x from (0,
// 1, 2) and one along y from (3, 0, 2) give A = diag(1, 1, 2) and b = (3, 1, 4), hence x = (3, 1,
// 2).
Triangulation solve_bundle(std::span<const Vec3> dirs, std::span<const Vec3> centers, Range r) {
  double a[6] = {0, 0, 0, 0, 0, 0};
  Vec3 b{0.0, 0.0, 0.0};
  for (std::size_t i = r.begin; i < r.end; ++i) {
    const Vec3 pc = add_projector(a, dirs[i], centers[i], 1.0);
    b[0] += pc[0];
    b[1] += pc[1];
    b[2] += pc[2];
  }
  const SymmetricEigen3 eig = symmetric_eigen3(to_matrix(a));
  const auto order = ascending_order(eig.values);
  const double largest = eig.values[order[2]];
  // The cutoff is relative to the largest eigenvalue, because the eigenvalues grow with the number
  // of rays. For an empty bundle it is 0, all directions are skipped and the point stays at the
  // origin.
  const double tau = 1e-12 * std::max(largest, 0.0);

  Triangulation out;
  Vec3 x{0.0, 0.0, 0.0};
  for (int k = 0; k < 3; ++k) {
    const double lambda = eig.values[order[k]];
    // Written as a negation so that a NaN eigenvalue is skipped too.
    if (!(lambda > tau)) continue;
    const Vec3& v = eig.vectors[order[k]];
    const double coef = dot(v, b) / lambda;
    x[0] += coef * v[0];
    x[1] += coef * v[1];
    x[2] += coef * v[2];
  }
  out.point = x;
  // Rounding can leave a zero eigenvalue slightly negative; clamped to 0, it yields an infinite
  // condition number instead of a negative ratio.
  for (int k = 0; k < 3; ++k) out.eigenvalues[k] = std::max(eig.values[order[k]], 0.0);
  out.condition_number = out.eigenvalues[0] > 0.0 ? out.eigenvalues[2] / out.eigenvalues[0] : kInf;

  // A NaN depth is not in front: only a strictly positive depth counts.
  bool in_front = r.end > r.begin;
  for (std::size_t i = r.begin; i < r.end && in_front; ++i) {
    const Vec3& c = centers[i];
    const Vec3 rel{x[0] - c[0], x[1] - c[1], x[2] - c[2]};
    if (!(dot(dirs[i], rel) > 0.0)) in_front = false;
  }
  out.in_front_of_all_cameras = in_front;
  return out;
}

}  // namespace

std::vector<Triangulation> triangulate_batch(std::span<const Vec3> dirs, std::span<const Vec3> centers,
                                             std::span<const std::size_t> offsets) {
  ORVANE_CHECK(dirs.size() == centers.size(), "dirs and centers must have equal length");
  const std::size_t m = bundle_count(offsets);
  std::vector<Triangulation> out(m);
  for (std::size_t t = 0; t < m; ++t) out[t] = solve_bundle(dirs, centers, bundle_range(offsets, t, dirs.size()));
  return out;
}

std::optional<Triangulation> triangulate_track(std::span<const Vec3> dirs, std::span<const Vec3> centers) {
  ORVANE_CHECK(dirs.size() == centers.size(), "dirs and centers must have equal length");
  // A single ray or exactly parallel rays have a smallest eigenvalue of 0, so the infinite
  // condition number rejects them below; an empty track is rejected likewise.
  const Triangulation t = solve_bundle(dirs, centers, {0, dirs.size()});
  if (!std::isfinite(t.point[0]) || !std::isfinite(t.point[1]) || !std::isfinite(t.point[2]) ||
      !std::isfinite(t.condition_number) || !t.in_front_of_all_cameras)
    return std::nullopt;
  return t;
}

std::vector<DepthUncertainty> depth_uncertainty_batch(std::span<const Triangulation> tris,
                                                      std::span<const Vec3> dirs,
                                                      std::span<const Vec3> centers,
                                                      std::span<const std::size_t> offsets,
                                                      std::span<const double> sigma_rad) {
  ORVANE_CHECK(dirs.size() == centers.size(), "dirs and centers must have equal length");
  ORVANE_CHECK(sigma_rad.size() == dirs.size(), "sigma_rad must have one entry per ray");
  const std::size_t m = bundle_count(offsets);
  ORVANE_CHECK(tris.size() == m, "tris must have one entry per track");
  std::vector<DepthUncertainty> out(m);
  for (std::size_t t = 0; t < m; ++t) {
    const Range r = bundle_range(offsets, t, dirs.size());
    const Vec3& x = tris[t].point;
    const std::size_t n = r.end - r.begin;

    double a[6] = {0, 0, 0, 0, 0, 0};
    Vec3 sum_d{0.0, 0.0, 0.0}, sum_c{0.0, 0.0, 0.0};
    double sum_sigma2 = 0.0;
    for (std::size_t i = r.begin; i < r.end; ++i) {
      const Vec3& d = dirs[i];
      const Vec3& c = centers[i];
      const Vec3 rel{x[0] - c[0], x[1] - c[1], x[2] - c[2]};
      // Angular noise becomes a sideways error at the point: at distance 10, 1e-3 rad is 0.01, so
      // the weight is 10⁴. A ray with zero noise, or whose centre is the point itself, gets weight
      // 0 and adds nothing to the matrix.
      const double lateral = std::sqrt(dot(rel, rel)) * sigma_rad[i];
      const double w = lateral > 0.0 ? 1.0 / (lateral * lateral) : 0.0;
      (void)add_projector(a, d, c, w);
      for (int k = 0; k < 3; ++k) {
        sum_d[k] += d[k];
        sum_c[k] += c[k];
      }
      sum_sigma2 += sigma_rad[i] * sigma_rad[i];
    }

    // Directions that cancel exactly have no mean, so the first ray stands in; an empty bundle
    // keeps +z. The vector therefore has a usable length in each case.
    Vec3 mean_dir{0.0, 0.0, 1.0};
    const double sd2 = dot(sum_d, sum_d);
    if (sd2 > 0.0) {
      const double len = std::sqrt(sd2);
      mean_dir = {sum_d[0] / len, sum_d[1] / len, sum_d[2] / len};
    } else if (n > 0) {
      mean_dir = dirs[r.begin];
    }
    Vec3 mean_c{0.0, 0.0, 0.0};
    if (n > 0) mean_c = {sum_c[0] / double(n), sum_c[1] / double(n), sum_c[2] / double(n)};

    DepthUncertainty du;
    if (n == 0) {
      du.resolvable_distance = 0.0;
    } else if (!(sum_sigma2 / double(n) > 0.0)) {
      du.resolvable_distance = kInf;
    } else {
      // Only the part of each centre offset across the mean direction counts, since moving along
      // the view gives no parallax. Centres (0, 0, 0) and (1, 0, 0) seen along −z with noise 1
      // give spread 0.5 and a result of 2 · √0.25 / 1 = 1.
      double spread = 0.0;
      for (std::size_t i = r.begin; i < r.end; ++i) {
        const Vec3 off{centers[i][0] - mean_c[0], centers[i][1] - mean_c[1], centers[i][2] - mean_c[2]};
        const double along = dot(off, mean_dir);
        const Vec3 p{off[0] - along * mean_dir[0], off[1] - along * mean_dir[1], off[2] - along * mean_dir[2]};
        spread += dot(p, p);
      }
      du.resolvable_distance = 2.0 * std::sqrt(spread / double(n)) / std::sqrt(sum_sigma2 / double(n));
    }

    const SymmetricEigen3 eig = symmetric_eigen3(to_matrix(a));
    const auto order = ascending_order(eig.values);
    const double tau = 1e-12 * std::max({0.0, eig.values[0], eig.values[1], eig.values[2]});
    double variance = 0.0;
    for (int k = 0; k < 3; ++k) {
      const double lambda = eig.values[order[k]];
      const double q = dot(eig.vectors[order[k]], mean_dir);
      // The variance is mᵀ·A⁻¹·m for the mean direction m, summed per eigenvector. An unobserved
      // eigenvector matters only if m has a component above 1e-9 along it; smaller ones are
      // treated as rounding.
      if (lambda > tau) {
        variance += q * q / lambda;
      } else if (q * q > 1e-18) {
        variance = kInf;  // the mean direction leans on a direction the bundle does not observe
        break;
      }
    }
    const Vec3 rel{x[0] - mean_c[0], x[1] - mean_c[1], x[2] - mean_c[2]};
    du.depth = dot(mean_dir, rel);
    du.sigma = std::sqrt(variance);
    // Infinite sigma must give a score of 0, not infinity. Zero variance is split off because the
    // division would be by zero.
    if (variance > 0.0 && std::isfinite(du.sigma)) {
      du.inverse_depth_z = du.depth / du.sigma;
    } else if (variance == 0.0) {
      du.inverse_depth_z = kInf;
    } else {
      du.inverse_depth_z = 0.0;
    }
    out[t] = du;
  }
  return out;
}

}  // namespace orvane_core::reconstruction::triangulation
