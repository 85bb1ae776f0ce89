/*
 * Checks the cheap depth and size verdict against a full decomposition in two randomised tests
 * with fixed seeds. One runs two_stage_geometric_filter on batches of candidates and expects the
 * same keep flags as reference_filter, which decomposes one candidate at a time. The other builds
 * triangulation matrices directly, calls bounded_depth_size_verdict and compares each decided
 * answer with an Eigen SVD. Both push some cases onto the edge of the size ratio by bisection,
 * since rounding could flip the answer there. Closing counts make sure that both outcomes, and
 * enough edge cases or decided verdicts, really occurred.
 */
#include "orvane_core/features/feature_match/triangulation_bound.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "orvane_core/features/feature_match/geometric_filter.hpp"

namespace orvane_core::features::feature_match::geometric_filter {
namespace bounded_checks {
namespace {

using A9 = std::array<double, 9>;
using V3 = std::array<double, 3>;

// Row-major product Rx · Ry · Rz of turns in radians, so a column vector is turned about z first
// and about x last.
A9 rotation(double ax, double ay, double az) {
  const double cx = std::cos(ax), sx = std::sin(ax), cy = std::cos(ay), sy = std::sin(ay), cz = std::cos(az),
               sz = std::sin(az);
  const A9 x{1, 0, 0, 0, cx, -sx, 0, sx, cx}, y{cy, 0, sy, 0, 1, 0, -sy, 0, cy}, z{cz, -sz, 0, sz, cz, 0, 0, 0, 1};
  const auto m = [](const A9& a, const A9& b) {
    A9 c{};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) c[3 * i + j] += a[3 * i + k] * b[3 * k + j];
    return c;
  };
  return m(m(x, y), z);
}

// The filter as first written: every candidate in turn, each through the full decomposition.
std::vector<std::uint8_t> reference_filter(std::span<const double, 2> pos1, const Mat2& affine1,
                                           std::span<const double> positions2, std::span<const double> affines2,
                                           std::size_t n, const StereoPairGeometry& g, const GeometricFilterConfig& cfg) {
  const Mat2& b = g.rotation_2x2;
  // The 2×2 product b · affine1, row-major, so entries 0 and 2 form its first column and 1 and 3
  // its second. The size below is the mean length of these two columns.
  const Mat2 predicted{b[0] * affine1[0] + b[1] * affine1[2], b[0] * affine1[1] + b[1] * affine1[3],
                       b[2] * affine1[0] + b[3] * affine1[2], b[2] * affine1[1] + b[3] * affine1[3]};
  std::vector<std::uint8_t> keep =
      check_orientation_consistency_batch(predicted, affines2, n, std::cos(cfg.max_angle_diff * 0.017453292519943295));
  const double cos_min = std::cos(cfg.min_tri_angle * 0.017453292519943295);
  const CameraParams& c1 = g.camera1;
  const CameraParams& c2 = g.camera2;
  for (std::size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    const std::span<const double, 2> pos2(positions2.data() + 2 * i, 2);
    // A larger cosine means a smaller angle, so a pair of rays closer than the minimum angle skips
    // the depth and size test and keeps its flag of 1.
    if (compute_ray_angle_cosine(pos1, pos2, g) > cos_min) continue;
    // Cleared before the tests, so each later continue is a rejection and only the last line of
    // the loop can set the flag again.
    keep[i] = 0;
    const auto x = triangulate_point_dlt(pos1, pos2, c1.k, c2.k, c1.r, c1.t, c2.r, c2.t);
    if (!x) continue;
    const double d1 = c1.r[6] * (*x)[0] + c1.r[7] * (*x)[1] + c1.r[8] * (*x)[2] + c1.t[2];
    // Written as a negated comparison so that a NaN depth is rejected as well.
    if (!(d1 > 0.0)) continue;
    const double d2 = c2.r[6] * (*x)[0] + c2.r[7] * (*x)[1] + c2.r[8] * (*x)[2] + c2.t[2];
    if (!(d2 > 0.0)) continue;
    // The shape predicted for image 2 scales by the depth ratio. With depths 4 and 2, s is 2, so
    // columns of length 3 and 5 give a size of 8 instead of 4, and an observed size of 4 has ratio
    // 0.5.
    const double s = d1 / d2;
    const double size = 0.5 * (std::hypot(s * predicted[0], s * predicted[2]) + std::hypot(s * predicted[1], s * predicted[3]));
    // Without this a zero prediction would make the ratio infinite or NaN.
    if (size == 0.0) continue;
    const double* a = affines2.data() + 4 * i;
    const double ratio = 0.5 * (std::hypot(a[0], a[2]) + std::hypot(a[1], a[3])) / size;
    keep[i] = (ratio >= cfg.size_ratio_min && ratio <= cfg.size_ratio_max) ? 1 : 0;
  }
  return keep;
}

TEST(BoundedTriangulation, FilterKeepsExactlyWhatTheFullDecompositionKeeps) {
  // Random camera pairs (nearly parallel to strongly turned, one with nearly the same centre), candidates
  // on and off the epipolar line, near a camera's plane and behind it, and every fourth one moved by
  // bisection onto the size ratio's edge, where the bound must give way to the decomposition.
  std::mt19937_64 rng(1304);
  // All draws share one generator, so adding, removing or moving a draw changes every case after
  // it.
  const auto u = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  std::size_t total = 0, kept = 0, edges = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const double f1 = u(300, 3000), f2 = u(300, 3000);
    const A9 k1{f1, u(-1, 1), u(200, 1000), 0, f1 * u(0.9, 1.1), u(200, 800), 0, 0, 1};
    const A9 k2{f2, 0, u(200, 1000), 0, f2, u(200, 800), 0, 0, 1};
    const int kind = trial % 4;
    const double turn = kind == 0 ? 1e-6 : kind == 1 ? 0.05 : 0.5;
    const A9 r1 = rotation(u(-turn, turn), u(-turn, turn), u(-turn, turn));
    const A9 r2 = rotation(u(-turn, turn), u(-turn, turn), u(-turn, turn));
    const V3 t1{u(-1, 1), u(-1, 1), u(-1, 1)};
    V3 t2{u(-3, 3), u(-3, 3), u(-3, 3)};
    // The last kind gives both cameras almost equal translation vectors, on top of the wide turns
    // it shares with kind 2.
    if (kind == 3) t2 = {t1[0] + u(-1e-6, 1e-6), t1[1] + u(-1e-6, 1e-6), t1[2] + u(-1e-6, 1e-6)};
    const auto g = StereoPairGeometry::create(k1, k2, r1, r2, t1, t2);
    ASSERT_TRUE(g.has_value());
    GeometricFilterConfig cfg{u(5, 60), u(0.01, 3), u(0.3, 0.9), u(1.1, 3)};
    // The cosine limit becomes 1, so a candidate escapes the triangulation only if its computed
    // cosine exceeds 1.
    if (trial % 7 == 0) cfg.min_tri_angle = 0.0;
    const std::array<double, 2> p1{u(-200, 2000), u(-200, 1500)};
    const double th = u(-3.14, 3.14), sc = u(0.5, 20);
    // A turn by th scaled by sc, with one entry stretched so that the two columns usually differ
    // in length.
    const Mat2 a1{sc * std::cos(th), -sc * std::sin(th) * u(0.5, 1.5), sc * std::sin(th), sc * std::cos(th)};
    const std::size_t n = 64;
    std::vector<double> pos2(2 * n), aff2(4 * n);
    for (std::size_t i = 0; i < n; ++i) {
      double x = u(-200, 2000), y = u(-200, 1500);
      if (i % 3 == 0) {
        // A point on the ray of p1 (at depth z in camera 1, near its plane for some), seen by camera 2.
        const double z = i % 9 == 0 ? u(-0.01, 0.01) : u(-50, 50);
        // Undoes the focal lengths and principal point of camera 1, giving the ray's direction at
        // depth 1; multiplying by z then places the point, behind the camera when z is negative.
        const double rx = (p1[0] - k1[2]) / k1[0], ry = (p1[1] - k1[5]) / k1[4];
        const V3 c{rx * z, ry * z, z};
        V3 w{}, q{};
        // The swapped indexes read R1 transposed, which is its inverse, so w = R1ᵀ(c − t1) is the
        // point in world coordinates.
        for (int a = 0; a < 3; ++a)
          for (int b = 0; b < 3; ++b) w[a] += r1[3 * b + a] * (c[b] - t1[b]);
        for (int a = 0; a < 3; ++a) {
          q[a] = t2[a];
          for (int b = 0; b < 3; ++b) q[a] += r2[3 * a + b] * w[b];
        }
        // Projection through k2 with up to two pixels of noise, so the candidate lies near the
        // epipolar line and not exactly on it.
        x = (k2[0] * q[0] + k2[2] * q[2]) / q[2] + u(-2, 2);
        y = (k2[4] * q[1] + k2[5] * q[2]) / q[2] + u(-2, 2);
      }
      pos2[2 * i] = x;
      pos2[2 * i + 1] = y;
      // The turn differs by up to 0.6 radians and the scale by a factor from 0.2 to 5, which
      // spreads candidates over both sides of the angle and size limits.
      const double th2 = th + u(-0.6, 0.6), s2 = sc * u(0.2, 5);
      aff2[4 * i] = s2 * std::cos(th2);
      aff2[4 * i + 1] = -s2 * std::sin(th2);
      aff2[4 * i + 2] = s2 * std::sin(th2);
      aff2[4 * i + 3] = s2 * std::cos(th2);
    }
    for (std::size_t i = 1; i < n; i += 4) {
      // Asks the reference about candidate i alone with its affine scaled by s. Its position stays
      // fixed, so the observed size is what moves against the prediction.
      const auto keeps_at = [&](double s) {
        std::array<double, 4> a;
        for (int k = 0; k < 4; ++k) a[k] = aff2[4 * i + k] * s;
        return reference_filter(p1, a1, std::span<const double>(pos2).subspan(2 * i, 2), a, 1, *g, cfg)[0];
      };
      // Bisection needs different answers at the two ends. A candidate with ratio 1.2 at s = 1 and
      // a lower limit of 0.6 is kept at 1 and dropped at 1e-3, so the search closes in on s = 0.5.
      // If neither bracket changes the answer, the candidate stays as drawn.
      double lo = 1e-3, hi = 1.0;
      if (keeps_at(lo) == keeps_at(hi)) {
        lo = 1.0;
        hi = 1e3;
        if (keeps_at(lo) == keeps_at(hi)) continue;
      }
      const auto at_lo = keeps_at(lo);
      // The answer at lo stays at_lo and the one at hi stays its opposite, until the two are
      // neighbouring doubles or the round limit is reached.
      for (int it = 0; it < 200 && hi > std::nextafter(lo, 1e300); ++it) {
        const double mid = 0.5 * (lo + hi);
        (keeps_at(mid) == at_lo ? lo : hi) = mid;
      }
      // Alternates between the last value on one side of the edge and the first on the other, so
      // both sides are tested.
      const double s = i % 8 == 1 ? lo : hi;
      // The same product as in keeps_at, so the stored entries are exactly those the bisection
      // judged.
      for (int k = 0; k < 4; ++k) aff2[4 * i + k] *= s;
      ++edges;
    }
    const auto want = reference_filter(p1, a1, pos2, aff2, n, *g, cfg);
    const auto got = two_stage_geometric_filter(p1, a1, pos2, aff2, n, *g, cfg);
    ASSERT_EQ(got, want) << "trial " << trial;
    total += n;
    for (auto k : want) kept += k;
  }
  // The cases are not all of one kind.
  EXPECT_GT(kept, total / 50);
  EXPECT_LT(kept, total / 2);
  // Guards against brackets that hardly ever find an edge, which would leave the hardest cases
  // untested.
  EXPECT_GT(edges, 200u);
}

TEST(BoundedTriangulation, VerdictNeverContradictsTheDecomposition) {
  std::mt19937_64 rng(1305);
  const auto u = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  std::size_t counts[3] = {}, plain_unsure = 0, plain = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    // The choices below cycle with periods 5, 7, 3 and 4, which share no factor, so every
    // combination of camera kind, depth range, noise and edge side comes up once in 420 trials.
    const int kind = trial % 5;
    const double f1 = u(300, 3000), f2 = u(300, 3000);
    const A9 k1{f1, 0, u(200, 1000), 0, f1, u(200, 800), 0, 0, 1}, k2{f2, 0, u(200, 1000), 0, f2, u(200, 800), 0, 0, 1};
    const double turn = kind == 0 ? 0 : kind == 1 ? 0.05 : 0.6;
    const A9 r1 = rotation(u(-turn, turn), u(-turn, turn), u(-turn, turn));
    const A9 r2 = rotation(u(-turn, turn), u(-turn, turn), u(-turn, turn));
    const V3 t1{u(-1, 1), u(-1, 1), u(-1, 1)};
    V3 t2{u(-3, 3), u(-3, 3), u(-3, 3)};
    if (kind == 4)
      for (int i = 0; i < 3; ++i) t2[i] = t1[i] + u(-1e-3, 1e-3);
    double p1[12], p2[12];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j) {
        p1[4 * i + j] = p2[4 * i + j] = 0;
        for (int k = 0; k < 3; ++k) {
          // Builds the row-major 3×4 projection K[R | t], with column 3 taken from the
          // translation.
          p1[4 * i + j] += k1[3 * i + k] * (j < 3 ? r1[3 * k + j] : t1[k]);
          p2[4 * i + j] += k2[3 * i + k] * (j < 3 ? r2[3 * k + j] : t2[k]);
        }
      }
    const double world[3] = {u(-10, 10), u(-10, 10), trial % 7 == 0 ? u(-1e-4, 1e-4) : u(-20, 60)};
    const auto project = [&](const double* p, double& x, double& y) {
      double h[3];
      for (int i = 0; i < 3; ++i) h[i] = p[4 * i] * world[0] + p[4 * i + 1] * world[1] + p[4 * i + 2] * world[2] + p[4 * i + 3];
      x = h[0] / h[2];
      y = h[1] / h[2];
    };
    double x1, y1, x2, y2;
    project(p1, x1, y1);
    project(p2, x2, y2);
    // Every third trial is free of noise, so its matrix is singular up to rounding; the others
    // have rays that generally miss each other.
    const double noise = trial % 3 == 0 ? 0 : u(0, 5);
    x2 += u(-noise, noise);
    y2 += u(-noise, noise);
    std::array<double, 16> a;
    for (int j = 0; j < 4; ++j) {
      // From x = h0 / h2 follows x · h2 − h0 = 0, so each row vanishes on the homogeneous point
      // when the observation is exact.
      a[j] = x1 * p1[8 + j] - p1[j];
      a[4 + j] = y1 * p1[8 + j] - p1[4 + j];
      a[8 + j] = x2 * p2[8 + j] - p2[j];
      a[12 + j] = y2 * p2[8 + j] - p2[4 + j];
    }
    bool finite = true;
    for (double v : a) finite = finite && std::isfinite(v);
    // A point with zero depth in a camera projects to infinity or NaN, and the verdict requires
    // finite entries.
    if (!finite) continue;
    DepthSizeTest test;
    test.depth_row1 = {r1[6], r1[7], r1[8]};
    test.depth_t1 = t1[2];
    test.depth_row2 = {r2[6], r2[7], r2[8]};
    test.depth_t2 = t2[2];
    // The row of a rotation has length 1, so this is sqrt(1 + t²) up to rounding: a third entry of
    // 0.75 gives 1.25.
    test.depth_norm1 = std::sqrt(r1[6] * r1[6] + r1[7] * r1[7] + r1[8] * r1[8] + t1[2] * t1[2]);
    test.depth_norm2 = std::sqrt(r2[6] * r2[6] + r2[7] * r2[7] + r2[8] * r2[8] + t2[2] * t2[2]);
    test.ratio_min = u(0.3, 0.9);
    test.ratio_max = u(1.1, 3);
    const double th = u(-3, 3), sc = u(0.5, 10);
    const std::array<double, 4> shape{sc * std::cos(th), -sc * std::sin(th), sc * std::sin(th), sc * std::cos(th)};
    // The decomposition's answer for an observed size.
    const auto exact = [&](double observed) {
      Eigen::Matrix4d m;
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) m(i, j) = a[4 * i + j];
      const Eigen::JacobiSVD<Eigen::Matrix4d> svd(m, Eigen::ComputeFullV);
      // Eigen sorts singular values in decreasing order, so the last column belongs to the
      // smallest. Its sign is arbitrary, but dividing by v[3] cancels it.
      const Eigen::Vector4d v = svd.matrixV().col(3);
      if (!(std::abs(v[3]) >= 1e-12)) return false;
      const double x[3] = {v[0] / v[3], v[1] / v[3], v[2] / v[3]};
      const double d1 = r1[6] * x[0] + r1[7] * x[1] + r1[8] * x[2] + t1[2];
      if (!(d1 > 0)) return false;
      const double d2 = r2[6] * x[0] + r2[7] * x[1] + r2[8] * x[2] + t2[2];
      if (!(d2 > 0)) return false;
      const double s = d1 / d2;
      const double size = 0.5 * (std::hypot(s * shape[0], s * shape[2]) + std::hypot(s * shape[1], s * shape[3]));
      if (size == 0.0) return false;
      const double ratio = observed / size;
      return ratio >= test.ratio_min && ratio <= test.ratio_max;
    };
    double observed = sc * u(0.1, 5);
    const bool edge = trial % 2 == 0;
    if (edge) {
      double lo = 1e-6, hi = sc;
      // Searches below the shape's own size first, then above it. If neither range holds an edge,
      // the random size drawn above is used, though the trial still counts as an edge one.
      if (exact(lo) == exact(hi)) {
        lo = sc;
        hi = 1e6;
      }
      if (exact(lo) != exact(hi)) {
        const bool at_lo = exact(lo);
        for (int it = 0; it < 300 && hi > std::nextafter(lo, 1e300); ++it) {
          const double mid = 0.5 * (lo + hi);
          (exact(mid) == at_lo ? lo : hi) = mid;
        }
        observed = trial % 4 == 0 ? lo : hi;
      }
    }
    // Uses sqrt where exact uses hypot, so the two sizes may differ by roundings, as the verdict's
    // contract allows.
    const double shape_size = 0.5 * (std::sqrt(shape[0] * shape[0] + shape[2] * shape[2]) +
                                     std::sqrt(shape[1] * shape[1] + shape[3] * shape[3]));
    const Verdict v = bounded_depth_size_verdict(a, test, shape_size, observed);
    ++counts[static_cast<int>(v)];
    if (!edge) {
      ++plain;
      plain_unsure += v == Verdict::unsure;
    }
    // An unsure verdict claims nothing and is only counted; a decided one must match the
    // decomposition.
    if (v != Verdict::unsure) {
      ASSERT_EQ(v == Verdict::keep, exact(observed)) << "trial " << trial;
    }
  }
  // A function that always answered unsure would pass the comparison above, so both decided
  // answers must be common.
  EXPECT_GT(counts[static_cast<int>(Verdict::keep)], 500u);
  EXPECT_GT(counts[static_cast<int>(Verdict::reject)], 500u);
  // Away from the edges the bound settles nearly everything by itself.
  EXPECT_LT(plain_unsure, plain / 50);
}

}  // namespace
}  // namespace bounded_checks
}  // namespace orvane_core::features::feature_match::geometric_filter
