#include "orvane_core/camera/distortion/kernels/lens_angle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "orvane_core/camera/camera_test_models.hpp"
#include "orvane_core/camera/lane_arith.hpp"
#include "orvane_core_base/numeric/simd.hpp"

namespace orvane_core::camera::distortion::kernels::lens_angle {
namespace {

using testing::ulps_apart;

// Against the C library's correctly rounded results over the reduction's three ranges and far beyond.
TEST(LensAngle, WithinTwoUlpsOfTheLibrary) {
  testing::UnitSequence next(88172645463325252ull);
  std::int64_t worst_atan = 0, worst_angle = 0;
  for (int i = 0; i < 300000; ++i) {
    const double u = next();
    const double a = i % 3 == 0 ? 3 * u : (i % 3 == 1 ? std::exp(80 * (u - 0.5)) : 0.7 * u);
    worst_atan = std::max(worst_atan, ulps_apart(atan_nonnegative(a), std::atan(a)));
    const double w = 4 * next() - 2;
    worst_angle = std::max(worst_angle, ulps_apart(angle_from_axis(a + 1e-300, w), std::atan2(a + 1e-300, w)));
  }
  EXPECT_LE(worst_atan, 1);
  EXPECT_LE(worst_angle, 2);
}

TEST(LensAngle, EdgeValues) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(atan_nonnegative(0.0), 0.0);
  EXPECT_EQ(atan_nonnegative(inf), std::atan(inf));
  EXPECT_TRUE(std::isnan(atan_nonnegative(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(angle_from_axis(1.0, 0.0), std::atan2(1.0, 0.0));
  EXPECT_EQ(angle_from_axis(1.0, -0.0), std::atan2(1.0, 0.0));
  EXPECT_LE(ulps_apart(angle_from_axis(1e-300, -1.0), std::atan2(1e-300, -1.0)), 1);
  EXPECT_EQ(angle_from_axis(1e-300, 1.0), 1e-300);
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// The ulps between two angles, NaN only against NaN, a sign only against the same sign.
std::int64_t angle_ulps(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : 1 << 30;
  if (std::signbit(a) != std::signbit(b)) return a == 0.0 && b == 0.0 ? 1 << 30 : ulps_apart(a, b);
  return ulps_apart(a, b);
}

// (y, x) pairs on the axes, the cut, the diagonals, infinities, NaN and the reduction's boundaries.
std::vector<std::pair<double, double>> edge_pairs() {
  std::vector<std::pair<double, double>> out;
  const double values[] = {0.0,  -0.0,   1.0,    -1.0,  1e-300, -1e-300, 5e-324, -1e-323, 3e-310, 2.5,
                           -3.0, 1e300, -1e300, 1.2e308, -8e307, kInf,   -kInf,  kNan};
  for (double y : values)
    for (double x : values) out.emplace_back(y, x);
  for (double t : {kTan3PiOver8, 0.66, 1.0}) {
    for (double f : {1.0, std::nextafter(1.0, 2.0), std::nextafter(1.0, 0.0)}) {
      out.emplace_back(t * f, 1.0);
      out.emplace_back(-1.0, -t * f);
      out.emplace_back(7.0 * t * f, -7.0);
    }
  }
  return out;
}

// Signed zeros, ±π on the cut, ±π/2, the infinite quadrants and NaN as the C library gives them; within
// two ulps over all four quadrants and far-apart magnitudes.
TEST(LensAngle, FullAtan2MatchesTheLibrary) {
  for (const auto& [y, x] : edge_pairs()) {
    const double got = full_atan2(y, x), want = std::atan2(y, x);
    const bool exact = y == 0.0 || x == 0.0 || std::isinf(x) || std::isinf(y) || std::isnan(x) || std::isnan(y);
    EXPECT_LE(angle_ulps(got, want), exact ? 0 : 2) << "atan2(" << y << ", " << x << ") = " << got << " not " << want;
  }
  testing::UnitSequence next(0x9E3779B97F4A7C15ull);
  std::int64_t worst = 0;
  for (int i = 0; i < 300000; ++i) {
    const double scale = i % 2 == 0 ? 1.0 : std::exp(60 * (next() - 0.5));
    const double y = (2 * next() - 1) * scale, x = 2 * next() - 1;
    worst = std::max(worst, angle_ulps(full_atan2(y, x), std::atan2(y, x)));
  }
  EXPECT_LE(worst, 2);
}

// atan2(y, √(x² + z²)) is asin(y / |(x, y, z)|); NaN where there is no direction or y is infinite.
TEST(LensAngle, LatitudeIsTheArcsineOfTheHeight) {
  testing::UnitSequence next(0xD1B54A32D192ED03ull);
  std::int64_t worst = 0;
  double worst_asin = 0;
  for (int i = 0; i < 200000; ++i) {
    const double x = 2 * next() - 1, y = (2 * next() - 1) * (i % 3 == 0 ? 1e-9 : 1.0), z = 2 * next() - 1;
    const double h = std::sqrt(x * x + z * z), len = std::sqrt(x * x + y * y + z * z);
    const double got = latitude(y, h);
    worst = std::max(worst, angle_ulps(got, std::atan2(y, h)));
    // Near the poles the quotient's rounding swells in asin; away from them both agree.
    if (std::abs(y / len) < 0.9) worst_asin = std::max(worst_asin, std::abs(got - std::asin(y / len)));
  }
  EXPECT_LE(worst, 2);
  EXPECT_LT(worst_asin, 1e-15);
  EXPECT_EQ(latitude(1.0, 0.0), kPiOver2);
  EXPECT_EQ(latitude(-1.0, 0.0), -kPiOver2);
  EXPECT_EQ(latitude(-0.0, 1.0), -0.0);
  EXPECT_TRUE(std::signbit(latitude(-0.0, 1.0)));
  EXPECT_EQ(latitude(3.0, kInf), 0.0);
  EXPECT_TRUE(std::isnan(latitude(-kInf, 2.0)));
  EXPECT_TRUE(std::isnan(latitude(0.0, 0.0)));
  EXPECT_TRUE(std::isnan(latitude(kInf, kInf)));
  EXPECT_TRUE(std::isnan(latitude(kNan, 1.0)));
  EXPECT_TRUE(std::isnan(latitude(1.0, kNan)));
}

// full_atan2, latitude, atan_ratio and angle_from_axis of four (y, x) pairs on the lanes.
__attribute__((target("avx2"))) void lane_angles(const double (&y)[4], const double (&x)[4], double (&out)[4][4]) {
  namespace la = camera::lane_arith;
  const la::D4 ly{_mm256_loadu_pd(y)}, lx{_mm256_loadu_pd(x)};
  _mm256_storeu_pd(out[0], la::full_atan2(ly, lx).v);
  _mm256_storeu_pd(out[1], la::latitude(ly, la::abs(lx)).v);
  _mm256_storeu_pd(out[2], la::atan_ratio(la::abs(ly), la::abs(lx)).v);
  _mm256_storeu_pd(out[3], la::angle_from_axis(la::abs(ly), lx).v);
}

// The lane forms give the scalar bits on every lane, whatever the other lanes hold.
void expect_lanes_match(const std::vector<std::pair<double, double>>& pairs) {
  const char* names[4] = {"full_atan2", "latitude", "atan_ratio", "angle_from_axis"};
  for (std::size_t i = 0; i + 4 <= pairs.size(); ++i) {
    double y[4], x[4], out[4][4];
    for (int j = 0; j < 4; ++j) std::tie(y[j], x[j]) = pairs[i + j];
    lane_angles(y, x, out);
    for (int j = 0; j < 4; ++j) {
      const double want[4] = {full_atan2(y[j], x[j]), latitude(y[j], std::abs(x[j])),
                              atan_ratio(std::abs(y[j]), std::abs(x[j])), angle_from_axis(std::abs(y[j]), x[j])};
      for (int f = 0; f < 4; ++f) {
        EXPECT_TRUE(std::memcmp(&out[f][j], &want[f], sizeof(double)) == 0 ||
                    (std::isnan(out[f][j]) && std::isnan(want[f])))
            << names[f] << "(" << y[j] << ", " << x[j] << ") lane " << out[f][j] << " scalar " << want[f];
      }
    }
  }
}

TEST(LensAngle, LanesHaveTheScalarBits) {
  if (!orvane_core_base::numeric::simd::cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
  auto pairs = edge_pairs();
  testing::UnitSequence next(0x6A09E667F3BCC909ull);
  for (int i = 0; i < 20000; ++i) pairs.emplace_back(4 * next() - 2, std::exp(40 * (next() - 0.5)) * (next() - 0.5));
  expect_lanes_match(pairs);
}

}  // namespace
}  // namespace orvane_core::camera::distortion::kernels::lens_angle
