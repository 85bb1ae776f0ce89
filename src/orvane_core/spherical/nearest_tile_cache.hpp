#pragma once

// The nearest tile of a direction, with shortcuts for queries whose answer is clear without the tree.

#include <immintrin.h>

#include <algorithm>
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

  NearestTileCache(const spatial::PointCloud<float, 3>& index, const std::vector<Vec3>& directions)
      : index_(index), n_(directions.size()) {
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
    reach2_of_double_.assign(n_, std::numeric_limits<double>::infinity());
    inner2_.assign(n_, -1.0);
    inner2_of_double_.assign(n_, -1.0);
    group_inner2_of_double_.assign(n_ * kGroups, -1.0);
    for (std::size_t i = 0; i < n_; ++i) {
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
        const double half_of_double = half - kQueryRounding;
        reach2_of_double_[i] = half > 0.0 && half_of_double > 0.0 ? half_of_double * half_of_double : -1.0;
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
      const double inner_of_double = inner - kQueryRounding;
      inner2_of_double_[i] = inner > 0.0 && inner_of_double > 0.0 ? inner_of_double * inner_of_double : -1.0;
      for (std::size_t g = 0; g < kGroups; ++g) {
        const double r = group[g] - kInnerGuard;
        const double rd = r - kQueryRounding;
        group_inner2_of_double_[i * kGroups + g] = r > 0.0 && rd > 0.0 ? rd * rd : -1.0;
      }
    }
  }

  const float* point(std::uint32_t t) const { return &points_[3 * static_cast<std::size_t>(t)]; }
  // The squared radius of the inner ball for a double-precision query, whose single-precision rounding may
  // lie a little farther out.
  double inner2_of_double(std::uint32_t t) const { return inner2_of_double_[t]; }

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

  // Whether tile t is clearly the nearest of all four double-precision queries (lanes of qx, qy, qz at
  // squared distances d2 from its point), for their single-precision roundings, which the tree sees: each
  // bound is tightened by what the rounding can move a query (a lane not finite fails).
  __attribute__((target("avx2"))) bool clearly_nearest4_of_double(__m256d qx, __m256d qy, __m256d qz, __m256d d2,
                                                                  std::uint32_t t) const {
    __m256d clear = _mm256_cmp_pd(d2, _mm256_set1_pd(reach2_of_double_[t]), _CMP_LT_OQ);
    const __m256d margin = _mm256_set1_pd(kDistanceMargin + kPlaneRounding);
    const double* pl = &planes_[static_cast<std::size_t>(t) * kPlaneDoubles];
    const double* gi = &group_inner2_of_double_[static_cast<std::size_t>(t) * kGroups];
    for (std::size_t g = 0; g < kGroups; ++g, pl += 16) {
      if (_mm256_movemask_pd(clear) != 0xF) return false;
      if (_mm256_movemask_pd(_mm256_cmp_pd(d2, _mm256_set1_pd(gi[g]), _CMP_LT_OQ)) == 0xF) continue;
      for (std::size_t j = 0; j < 4; ++j) {
        const __m256d v =
            _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(qx, _mm256_set1_pd(pl[j])),
                                                      _mm256_mul_pd(qy, _mm256_set1_pd(pl[4 + j]))),
                                        _mm256_mul_pd(qz, _mm256_set1_pd(pl[8 + j]))),
                          _mm256_set1_pd(pl[12 + j]));
        clear = _mm256_and_pd(clear, _mm256_cmp_pd(v, margin, _CMP_GT_OQ));
      }
    }
    return _mm256_movemask_pd(clear) == 0xF;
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
  std::size_t n_;
  std::size_t k_ = 0;
  std::vector<float> points_;
  std::vector<double> planes_;
  std::vector<std::uint32_t> cand_;  // per tile its kCandidates planes' other tiles
  std::vector<double> reach2_;
  std::vector<double> inner2_;
  // For double-precision queries, each shrunk by kQueryRounding: the inner ball, the reach, and per group
  // of four candidates the ball within which its planes all pass.
  std::vector<double> inner2_of_double_;
  std::vector<double> reach2_of_double_;
  std::vector<double> group_inner2_of_double_;
};

}  // namespace orvane_core::spherical::tile_rig
