#pragma once

// The nearest tile of a direction, with shortcuts for queries whose answer is clear without the tree.

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "orvane_core/spatial/point_cloud.hpp"
#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

namespace orvane_core::spherical::tile_rig {

using orvane_core_base::geometry::Vec3;

// The nearest tile of a direction as the direction index finds it, answered without the tree when a
// guessed tile is clearly the nearest: closer than each of its kNearestCandidates nearest tiles by a margin
// far above single-precision rounding, and within half the distance to the next tile, so that no tile
// beyond the list can be closer (triangle inequality). Anything less clear goes to the tree.
class NearestTileCache {
 public:
  static constexpr std::size_t kCandidates = 12;
  static constexpr std::size_t kGroups = kCandidates / 4;

  NearestTileCache(const spatial::PointCloud<float, 3>& index, const std::vector<Vec3>& directions,
                   const std::vector<std::array<Vec3, 2>>& bases)
      : index_(index), directions_(directions), bases_(bases), n_(directions.size()) {
    points_.resize(3 * n_);
    for (std::size_t i = 0; i < n_; ++i)
      for (int c = 0; c < 3; ++c) points_[3 * i + c] = static_cast<float>(directions[i][c]);
    k_ = std::min(kCandidates, n_ == 0 ? 0 : n_ - 1);
    const bool bounded = n_ > kCandidates + 1;
    const std::vector<std::uint32_t> near = index.self_nearest_k(bounded ? kCandidates + 1 : k_);
    const std::size_t stride = bounded ? kCandidates + 1 : k_;
    // |q − c|² − |q − t|² = q·2(t − c) + (|c|² − |t|²): one plane per (tile, candidate), in groups of
    // four lanes; unused slots (e = 0, k = +∞) always pass.
    planes_.assign(n_ * kPlaneDoubles, 0.0);
    cand_.assign(n_ * kCandidates, spatial::kNoNeighbor);
    for (std::size_t i = 0; i < n_; ++i)
      for (std::size_t j = k_; j < kCandidates; ++j)
        plane(i, j)[12] = std::numeric_limits<double>::infinity();
    reach2_.assign(n_, std::numeric_limits<double>::infinity());
    inner2_.assign(n_, -1.0);
    // Empty balls take a bound no query passes; an unbounded reach, one every finite query passes.
    reach_dot_.assign(n_, -kNever);
    inner_dot_.assign(n_, kNever);
    group_dot_.assign(n_ * kGroups, kNever);
    for (std::size_t i = 0; i < n_; ++i) {
      const DotBall ball(directions[i], &points_[3 * i]);
      for (std::size_t j = 0; j < k_; ++j) {
        const std::size_t c = near[i * stride + j];
        cand_[i * kCandidates + j] = static_cast<std::uint32_t>(c);
        double* pl = plane(i, j);
        for (int a = 0; a < 3; ++a)
          pl[4 * a] = 2.0 * (static_cast<double>(points_[3 * i + a]) - points_[3 * c + a]);
        pl[12] = norm2(c) - norm2(i);
      }
      double inner = std::numeric_limits<double>::infinity();
      if (bounded) {
        const double half = 0.5 * std::sqrt(dist2(&points_[3 * i], near[i * stride + kCandidates])) - kReachMargin;
        reach2_[i] = half > 0.0 ? half * half : -1.0;
        reach_dot_[i] = half > 0.0 ? ball.bound(half - kQueryRounding) : kNever;
        inner = half;
      }
      // Within |q − t| < (D² − m) / (2D) of tile t, D its distance to a candidate, every plane of that
      // candidate exceeds the margin m (|q − c| ≥ D − |q − t|), so one distance settles most queries.
      // The same per group of four candidates: nearer queries pass the group's planes unevaluated.
      double group[kGroups];
      std::fill_n(group, kGroups, std::numeric_limits<double>::infinity());
      for (std::size_t j = 0; j < k_; ++j) {
        const double dd = std::sqrt(dist2(&points_[3 * i], near[i * stride + j]));
        const double r = (dd * dd - kDistanceMargin) / (2.0 * dd);
        inner = std::min(inner, r);
        group[j / 4] = std::min(group[j / 4], r);
      }
      inner -= kInnerGuard;
      inner2_[i] = inner > 0.0 ? inner * inner : -1.0;
      if (inner > 0.0) inner_dot_[i] = ball.bound(inner - kQueryRounding);
      for (std::size_t g = 0; g < kGroups; ++g) {
        const double r = group[g] - kInnerGuard;
        if (r > 0.0) group_dot_[i * kGroups + g] = ball.bound(r - kQueryRounding);
      }
    }
    // The planes in single precision, two to eight lanes: per pair e₀, e₁, e₂ and k, four lanes each.
    planes_f_.resize(n_ * kCandidates * 16);
    for (std::size_t i = 0; i < n_; ++i)
      for (std::size_t j = 0; j < kCandidates; ++j) {
        float* f = &planes_f_[i * kCandidates * 16 + (j / 2) * 32 + (j % 2) * 4];
        for (int a = 0; a < 4; ++a) std::fill_n(f + 8 * a, 4, static_cast<float>(plane(i, j)[4 * a]));
      }
  }

  // The ball tests of double-precision queries w go through s = d·w, d the tile's direction, which the
  // tile's projection needs anyway: s > bound + slack(|w|²) puts w inside the ball, its single-precision
  // rounding (which the tree sees) inside the tile's inner ball. |w|² ≤ 1 + k is what `slack` is told.
  // The tiles it was built for: a map computed after the rig has changed or gone still needs them.
  const std::vector<Vec3>& directions() const { return directions_; }
  const std::vector<std::array<Vec3, 2>>& bases() const { return bases_; }

  static double slack(double k) { return !(k <= kMaxNormExcess) ? kNever : 0.5 * std::max(k, 0.0); }
  double inner_dot(std::uint32_t t) const { return inner_dot_[t]; }

  // The nearest tile of a single-precision query, trying `guess` first.
  std::uint32_t nearest(const float* q, std::uint32_t guess) const {
    if (guess < n_) {
      if (dist2(q, guess) < inner2_[guess]) return guess;
      std::uint32_t across = spatial::kNoNeighbor;
      if (clearly_nearest(q, guess, &across)) return guess;
      if (across < n_ && (dist2(q, across) < inner2_[across] || clearly_nearest(q, across, nullptr)))
        return across;
    }
    return index_.nearest(std::span<const float>(q, 3), 1)[0];
  }
  // The same with the plane test four lanes at a time; where the guess fails, the candidate across its
  // lowest plane (the likely new tile of a row crossing a cell edge) is tried before the tree.
  __attribute__((target("avx2"))) std::uint32_t nearest_avx2(const float* q, std::uint32_t guess) const {
    if (guess < n_) {
      if (dist2(q, guess) < inner2_[guess]) return guess;
      std::uint32_t across = spatial::kNoNeighbor;
      if (clearly_nearest_avx2(q, guess, &across)) return guess;
      if (across < n_ && (dist2(q, across) < inner2_[across] || clearly_nearest_avx2(q, across, nullptr)))
        return across;
    }
    return index_.nearest(std::span<const float>(q, 3), 1)[0];
  }

  // Whether tile t is clearly the nearest of all four double-precision queries (lanes of qx, qy, qz, with s
  // their dot products with its direction and `slack` their norms' allowance), for their single-precision
  // roundings, which the tree sees: the balls' bounds are tightened by what the rounding can move a query
  // (a lane not finite fails).
  __attribute__((target("avx2"))) bool clearly_nearest4_of_double(__m256d qx, __m256d qy, __m256d qz,
                                                                  __m256d s, double slack,
                                                                  std::uint32_t t) const {
    // The reach's bound is the lowest: a lane outside it is outside every ball.
    if (_mm256_movemask_pd(_mm256_cmp_pd(s, _mm256_set1_pd(reach_dot_[t] + slack), _CMP_GT_OQ)) != 0xF)
      return false;
    // Every lane is finite now, |q|² ≤ 2 (a finite slack says so). The planes are evaluated two at a time
    // at the single-precision queries themselves, in single precision, against a margin raised past that
    // arithmetic's error (kFloatPlaneError).
    const __m128 fx = _mm256_cvtpd_ps(qx), fy = _mm256_cvtpd_ps(qy), fz = _mm256_cvtpd_ps(qz);
    const __m256 x8 = _mm256_set_m128(fx, fx), y8 = _mm256_set_m128(fy, fy), z8 = _mm256_set_m128(fz, fz);
    const __m256 margin =
        _mm256_set1_ps(static_cast<float>(kDistanceMargin + kPlaneRounding + kFloatPlaneError));
    const double* gi = &group_dot_[static_cast<std::size_t>(t) * kGroups];
    const float* pf = &planes_f_[static_cast<std::size_t>(t) * kCandidates * 16];
    for (std::size_t g = 0; g < kGroups; ++g, pf += 64) {
      // The first group's ball is mostly the inner ball, which a query here has just failed.
      if (g > 0 && _mm256_movemask_pd(_mm256_cmp_pd(s, _mm256_set1_pd(gi[g] + slack), _CMP_GT_OQ)) == 0xF)
        continue;
      __m256 pass = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
      for (const float* f = pf; f < pf + 64; f += 32) {
        const __m256 v = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(x8, _mm256_loadu_ps(f)),
                                                                   _mm256_mul_ps(y8, _mm256_loadu_ps(f + 8))),
                                                     _mm256_mul_ps(z8, _mm256_loadu_ps(f + 16))),
                                       _mm256_loadu_ps(f + 24));
        pass = _mm256_and_ps(pass, _mm256_cmp_ps(v, margin, _CMP_GT_OQ));
      }
      if (_mm256_movemask_ps(pass) != 0xFF) return false;
    }
    return true;
  }

  // The lanes of four double-precision queries of which tile t is clearly the nearest, by the tests of
  // clearly_nearest4_of_double lane by lane (the planes in double precision): all bits set in a lane that
  // is clear, none in one that is not.
  __attribute__((target("avx2"))) __m256d clear_lanes4(__m256d qx, __m256d qy, __m256d qz, __m256d s,
                                                       double slack, std::uint32_t t) const {
    __m256d clear = _mm256_cmp_pd(s, _mm256_set1_pd(reach_dot_[t] + slack), _CMP_GT_OQ);
    const __m256d margin = _mm256_set1_pd(kDistanceMargin + kPlaneRounding);
    const double* pl = &planes_[static_cast<std::size_t>(t) * kPlaneDoubles];
    const double* gi = &group_dot_[static_cast<std::size_t>(t) * kGroups];
    for (std::size_t g = 0; g < kGroups; ++g, pl += 16) {
      if (_mm256_movemask_pd(clear) == 0) return clear;
      // A lane inside the group's ball passes its planes unevaluated.
      const __m256d inside = _mm256_cmp_pd(s, _mm256_set1_pd(gi[g] + slack), _CMP_GT_OQ);
      if (_mm256_movemask_pd(_mm256_andnot_pd(inside, clear)) == 0) continue;
      for (std::size_t j = 0; j < 4; ++j) {
        const __m256d v =
            _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(qx, _mm256_set1_pd(pl[j])),
                                                      _mm256_mul_pd(qy, _mm256_set1_pd(pl[4 + j]))),
                                        _mm256_mul_pd(qz, _mm256_set1_pd(pl[8 + j]))),
                          _mm256_set1_pd(pl[12 + j]));
        clear = _mm256_and_pd(clear, _mm256_or_pd(inside, _mm256_cmp_pd(v, margin, _CMP_GT_OQ)));
      }
    }
    return clear;
  }

  // The candidate of tile t across its lowest plane at query q (kNoNeighbor when there is none): where a
  // query that left t most likely is. Only a guess, for the tests to prove.
  __attribute__((target("avx2"))) std::uint32_t across_lowest_plane(const double* q, std::uint32_t t) const {
    const __m256d q0 = _mm256_set1_pd(q[0]), q1 = _mm256_set1_pd(q[1]), q2 = _mm256_set1_pd(q[2]);
    const double* pl = &planes_[static_cast<std::size_t>(t) * kPlaneDoubles];
    __m256d v[kGroups];
    for (std::size_t g = 0; g < kGroups; ++g, pl += 16)
      v[g] = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(q0, _mm256_loadu_pd(pl)),
                                                       _mm256_mul_pd(q1, _mm256_loadu_pd(pl + 4))),
                                         _mm256_mul_pd(q2, _mm256_loadu_pd(pl + 8))),
                           _mm256_loadu_pd(pl + 12));
    __m256d m = v[0];
    for (std::size_t g = 1; g < kGroups; ++g) m = _mm256_min_pd(m, v[g]);
    const __m128d h = _mm_min_pd(_mm256_castpd256_pd128(m), _mm256_extractf128_pd(m, 1));
    const __m256d lowest = _mm256_broadcastsd_pd(_mm_min_sd(h, _mm_unpackhi_pd(h, h)));
    unsigned bits = 0;
    for (std::size_t g = 0; g < kGroups; ++g)
      bits |= static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(v[g], lowest, _CMP_EQ_OQ))) << (4 * g);
    return bits == 0 ? spatial::kNoNeighbor
                     : cand_[static_cast<std::size_t>(t) * kCandidates + std::countr_zero(bits)];
  }

 private:
  static constexpr double kDistanceMargin = 1e-5;  // squared chord; float rounding is near 1e-7
  static constexpr double kReachMargin = 1e-4;
  static constexpr double kInnerGuard = 1e-9;  // above the double rounding of the radius and the distance
  // Ten times the most that rounding a query's three components to single precision moves it, for any
  // query within a ball (radius below 1) about a unit tile point.
  static constexpr double kQueryRounding = 1e-6;
  // The most that moving a query by kQueryRounding changes a plane's value: |e| = 2|t − c| ≤ 4.
  static constexpr double kPlaneRounding = 4 * kQueryRounding;
  static constexpr double kNever = std::numeric_limits<double>::infinity();
  // Queries of norm up to √(1 + kMaxNormExcess) take the dot-product tests; kDotGuard is far above the
  // double rounding of s = d·w, |d|² and the bounds for such queries (a few 1e-16).
  static constexpr double kMaxNormExcess = 1.0;
  static constexpr double kDotGuard = 1e-13;
  // Above the error of a plane's value evaluated in single precision at a single-precision query with
  // |q|² ≤ 2, |e| ≤ 4: the coefficients' rounding (2⁻²⁴ of |q||e| ≤ 5.7) and four roundings on each term
  // (γ₄ ≈ 2.4e-7 of Σ|qᵢeᵢ| + |k| ≤ 5.7), 1.8e-6 together.
  static constexpr double kFloatPlaneError = 4e-6;

  // Ball bounds on s = d·w about a tile point t = float(d). With |w|² ≤ 1 + k, |w − d|² = |w|² + |d|² − 2s
  // ≤ 1 + k + |d|² − 2s, and |w − t| ≤ |w − d| + |d − t|: so s > (1 + |d|² − (r − |d − t|)²)/2 + k/2, with
  // guards, puts w within r of t.
  struct DotBall {
    DotBall(const Vec3& d, const float* t) {
      dd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      double e = 0.0;
      for (int c = 0; c < 3; ++c) e += (d[c] - t[c]) * (d[c] - t[c]);  // each difference exact
      offset = std::sqrt(e) * (1.0 + 1e-12);
    }
    double bound(double r) const {
      const double rr = r - offset;
      const double thr = rr * rr - kDotGuard;
      if (!(rr > 0.0) || !(thr > 0.0)) return kNever;
      return 0.5 * (1.0 + dd - thr) + kDotGuard;
    }
    double dd;
    double offset;
  };

  // Per tile three groups of four planes: e₀[4], e₁[4], e₂[4], k[4].
  static constexpr std::size_t kPlaneDoubles = 4 * kCandidates;
  double* plane(std::size_t t, std::size_t j) { return &planes_[t * kPlaneDoubles + 16 * (j / 4) + j % 4]; }

  double norm2(std::size_t a) const {
    double s = 0.0;
    for (int c = 0; c < 3; ++c) s += static_cast<double>(points_[3 * a + c]) * points_[3 * a + c];
    return s;
  }
  double dist2(const float* q, std::size_t b) const {
    double s = 0.0;
    for (int c = 0; c < 3; ++c) {
      const double d = static_cast<double>(q[c]) - points_[3 * b + c];
      s += d * d;
    }
    return s;
  }
  // Whether tile t is clearly the nearest; `across`, when given, receives the candidate of the lowest plane.
  bool clearly_nearest(const float* q, std::uint32_t t, std::uint32_t* across) const {
    if (!(dist2(q, t) < reach2_[t])) return false;
    const double q0 = q[0], q1 = q[1], q2 = q[2];
    const double* pl = &planes_[static_cast<std::size_t>(t) * kPlaneDoubles];
    bool clear = true;
    double lowest = std::numeric_limits<double>::infinity();
    for (std::size_t g = 0; g < kCandidates / 4; ++g, pl += 16)
      for (std::size_t j = 0; j < 4; ++j) {
        const double v = q0 * pl[j] + q1 * pl[4 + j] + q2 * pl[8 + j] + pl[12 + j];
        clear &= v > kDistanceMargin;
        if (across && v < lowest)
          lowest = v, *across = cand_[static_cast<std::size_t>(t) * kCandidates + 4 * g + j];
      }
    return clear;
  }
  __attribute__((target("avx2"))) bool clearly_nearest_avx2(const float* q, std::uint32_t t,
                                                            std::uint32_t* across) const {
    if (!(dist2(q, t) < reach2_[t])) return false;
    const __m256d q0 = _mm256_set1_pd(q[0]), q1 = _mm256_set1_pd(q[1]), q2 = _mm256_set1_pd(q[2]);
    const __m256d margin = _mm256_set1_pd(kDistanceMargin);
    const double* pl = &planes_[static_cast<std::size_t>(t) * kPlaneDoubles];
    __m256d clear = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    double lowest = std::numeric_limits<double>::infinity();
    for (std::size_t g = 0; g < kCandidates / 4; ++g, pl += 16) {
      const __m256d v = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(q0, _mm256_loadu_pd(pl)),
                                                                  _mm256_mul_pd(q1, _mm256_loadu_pd(pl + 4))),
                                                    _mm256_mul_pd(q2, _mm256_loadu_pd(pl + 8))),
                                      _mm256_loadu_pd(pl + 12));
      clear = _mm256_and_pd(clear, _mm256_cmp_pd(v, margin, _CMP_GT_OQ));
      if (across) {
        alignas(32) double vs[4];
        _mm256_store_pd(vs, v);
        for (std::size_t j = 0; j < 4; ++j)
          if (vs[j] < lowest)
            lowest = vs[j], *across = cand_[static_cast<std::size_t>(t) * kCandidates + 4 * g + j];
      }
    }
    return _mm256_movemask_pd(clear) == 0xF;
  }

  spatial::PointCloud<float, 3> index_;  // its own copy: a cache outlives the rig that built it
  std::vector<Vec3> directions_;
  std::vector<std::array<Vec3, 2>> bases_;
  std::size_t n_;
  std::size_t k_ = 0;
  std::vector<float> points_;
  std::vector<double> planes_;
  std::vector<float> planes_f_;      // per tile six pairs of planes: e₀[8], e₁[8], e₂[8], k[8]
  std::vector<std::uint32_t> cand_;  // per tile its kCandidates planes' other tiles
  std::vector<double> reach2_;
  std::vector<double> inner2_;
  // For double-precision queries, each ball shrunk by kQueryRounding, as bounds on s (DotBall): the inner
  // ball, the reach, and per group of four candidates the ball within which its planes all pass.
  std::vector<double> inner_dot_;
  std::vector<double> reach_dot_;
  std::vector<double> group_dot_;
};

}  // namespace orvane_core::spherical::tile_rig
