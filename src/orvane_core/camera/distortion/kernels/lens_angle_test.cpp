#include "orvane_core/camera/distortion/kernels/lens_angle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "orvane_core/camera/camera_test_models.hpp"

namespace orvane_core::camera::distortion::kernels::lens_angle {
namespace {

std::int64_t ulps_apart(double a, double b) {
  const auto x = std::bit_cast<std::int64_t>(a), y = std::bit_cast<std::int64_t>(b);
  return x > y ? x - y : y - x;
}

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

}  // namespace
}  // namespace orvane_core::camera::distortion::kernels::lens_angle
