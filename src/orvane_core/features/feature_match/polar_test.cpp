#include "orvane_core/features/feature_match/polar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "orvane_core/camera/epipolar_curve.hpp"

namespace orvane_core::features::feature_match::polar {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Doubles = std::vector<double>;
using F9 = std::array<double, 9>;

// F of two pinhole cameras (K = 500, principal point (320, 240)), camera 1 at the origin, both with R = I.
F9 fundamental(const orvane_core_base::geometry::Mat3& k, const camera::epipolar::Vec3& t2) {
  const orvane_core_base::geometry::Mat3 eye{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  const auto f = *camera::epipolar::compute_fundamental_matrix(k, eye, {0, 0, 0}, k, eye, t2);
  return {f[0][0], f[0][1], f[0][2], f[1][0], f[1][1], f[1][2], f[2][0], f[2][1], f[2][2]};
}

const orvane_core_base::geometry::Mat3 K{{{500, 0, 320}, {0, 500, 240}, {0, 0, 1}}};

TEST(PolarSweep, RadiusFilterAndOffset) {
  // 10 px kept, 9.99 px and NaN dropped; rows keep their input indexes.
  const Doubles pos{110, 100, 109.99, 100, std::nan(""), 0, 100, 90};
  const auto v = cartesian_to_polar(pos, 4, {100, 100}, 10.0);
  EXPECT_EQ(v.rows, (std::vector<std::uint32_t>{0, 3}));
  EXPECT_EQ(v.radii, (Doubles{10, 10}));
  EXPECT_EQ(v.angles[0], 0.0);
  EXPECT_DOUBLE_EQ(v.angles[1], -M_PI / 2);
  // Epipolar lines turned by 0.3 against their directions about e1.
  const double s = std::sin(0.3), c = std::cos(0.3);
  EXPECT_NEAR(compute_angle_offset({-s, -c, 0, c, -s, 0, 0, 0, 1}), 0.3, 1e-12);
  EXPECT_NEAR(compute_angle_offset(fundamental(K, {0, 0, -1})), 0.0, 1e-12);
}

TEST(PolarSweep, SeamCopiesAndWidth) {
  // Across the seam: a query at 3.13 reaches the candidate at −3.13 through its copy.
  const Doubles cand{-3.13, 0, 1, 2};
  const auto m = polar_match_one_way(Doubles{3.13}, Bytes{7}, cand, Bytes{7, 100, 100, 100}, 1, 1, std::nullopt,
                                     std::nullopt);
  EXPECT_EQ(m, (std::vector<OneWayMatch>{{0, 0, 0.0}}));
  const auto back = polar_match_one_way(Doubles{-3.13}, Bytes{7}, Doubles{-2, 0, 1, 3.13}, Bytes{100, 100, 100, 7},
                                        1, 1, std::nullopt, std::nullopt);
  EXPECT_EQ(back, (std::vector<OneWayMatch>{{0, 3, 0.0}}));
  // The seam copy: the last rows in front, the first rows behind; window 0 matches nothing.
  Wraparound w{3, 1, 2};
  EXPECT_EQ(w.extend_rows(std::span<const int>(std::vector<int>{1, 2, 3, 4, 5, 6}), 2),
            (std::vector<int>{5, 6, 1, 2, 3, 4, 5, 6, 1, 2, 3, 4}));
  EXPECT_TRUE(polar_match_one_way(Doubles{0}, Bytes{1}, cand, Bytes{1, 1, 1, 1}, 1, 0, std::nullopt, std::nullopt)
                  .empty());
}

TEST(PolarSweep, ForwardMotionMatchesShuffledPoints) {
  // Camera 2 one unit ahead of camera 1: both epipoles at the principal point.
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> xy(-4, 4), depth(8, 20);
  const std::size_t n = 60, dim = 4;
  Doubles p1, p2;
  Bytes d1, d2;
  std::vector<std::uint32_t> perm(n);
  std::iota(perm.begin(), perm.end(), 0u);
  std::shuffle(perm.begin(), perm.end(), rng);
  std::vector<std::array<double, 3>> world(n);
  for (auto& x : world) x = {xy(rng), xy(rng), depth(rng)};
  for (std::size_t i = 0; i < n; ++i) {
    const auto& x = world[i];
    p1.insert(p1.end(), {320 + 500 * x[0] / x[2], 240 + 500 * x[1] / x[2]});
    for (std::size_t k = 0; k < dim; ++k) d1.push_back(static_cast<std::uint8_t>((i * 37 + k * 11) % 251));
  }
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint32_t i = perm[j];  // image-2 row j shows world point i
    const auto& x = world[i];
    p2.insert(p2.end(), {320 + 500 * x[0] / (x[2] - 1), 240 + 500 * x[1] / (x[2] - 1)});
    d2.insert(d2.end(), d1.begin() + i * dim, d1.begin() + (i + 1) * dim);
  }
  const auto f = fundamental(K, {0, 0, -1});
  const auto got = polar_mutual_best_match(p1, d1, n, p2, d2, n, dim, f, n, std::nullopt, 0.0);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), n);
  for (std::size_t j = 0; j < n; ++j) EXPECT_EQ((*got)[perm[j]], (MutualMatch{perm[j], std::uint32_t(j), 0.0}));
  // A narrow window still finds them: corresponding points share their angle.
  const auto narrow = polar_mutual_best_match(p1, d1, n, p2, d2, n, dim, f, 3, std::nullopt, 0.0);
  ASSERT_TRUE(narrow.has_value());
  EXPECT_GE(narrow->size(), n - 3);
  for (const auto& m : *narrow) EXPECT_EQ(perm[m.idx2], m.idx1);
}

TEST(PolarSweep, EpipoleAtInfinityAndEmptyImages) {
  const auto sideways = fundamental(K, {-1, 0, 0});
  const Doubles p{100, 100};
  const Bytes d{1};
  EXPECT_FALSE(polar_mutual_best_match(p, d, 1, p, d, 1, 1, sideways, 4, std::nullopt, 10).has_value());
  const auto empty = polar_mutual_best_match(p, d, 1, {}, {}, 0, 1, sideways, 4, std::nullopt, 10);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // Every keypoint inside min_radius: present and empty.
  const auto forward = fundamental(K, {0, 0, -1});
  const Doubles centre{321, 240};
  const auto near = polar_mutual_best_match(centre, d, 1, centre, d, 1, 1, forward, 4, std::nullopt, 10);
  ASSERT_TRUE(near.has_value());
  EXPECT_TRUE(near->empty());
}

}  // namespace
}  // namespace orvane_core::features::feature_match::polar
