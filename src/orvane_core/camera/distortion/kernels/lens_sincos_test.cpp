/*
 * Measures sin_cos against the C library in units in the last place, keeping the worst error over
 * a seeded sweep, then pins results at chosen arguments. The sweep mixes ranges that stress
 * different stages of the reduction. Beyond the reach sin_cos hands over to the library, so
 * equality is required there.
 */
#include "orvane_core/camera/distortion/kernels/lens_sincos.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "orvane_core/camera/camera_test_models.hpp"

namespace orvane_core::camera::distortion::kernels::lens_sincos {
namespace {

using testing::ulps_apart;

// Against the C library over the lens angles [0, π], their neighbourhoods of π/2 and π where the
// reduction cancels, tiny angles, negative ones and far out to the reach.
TEST(LensSinCos, WithinOneUlpOfTheLibrary) {
  testing::UnitSequence next(0x2545F4914F6CDD1Dull);
  std::int64_t worst_sin = 0, worst_cos = 0;
  for (int i = 0; i < 400000; ++i) {
    const double u = next();
    double x = 0;
    switch (i % 6) {
      case 0:
        x = std::numbers::pi * u;
        break;
      case 1:
        // Within 5e-10 of π/2 the reduced argument's exponent lies about 31 or more below that of
        // x, past the gap of 16 that brings in the second part of π/2.
        x = std::numbers::pi / 2 + (u - 0.5) * 1e-9;
        break;
      case 2:
        x = std::numbers::pi + (u - 0.5) * 1e-12;
        break;
      case 3:
        x = std::exp(-60 * u);
        break;
      case 4:
        // The nearest multiples of π/2 run from −3 to 3, which reaches all four quadrant cases
        // from both signs.
        x = 8 * u - 4;
        break;
      default:
        x = kReach * (2 * u - 1);
        break;
    }
    const SinCos r = sin_cos(x);
    worst_sin = std::max(worst_sin, ulps_apart(r.s, std::sin(x)));
    worst_cos = std::max(worst_cos, ulps_apart(r.c, std::cos(x)));
  }
  EXPECT_LE(worst_sin, 1);
  EXPECT_LE(worst_cos, 1);
}

TEST(LensSinCos, EdgeValuesAndBeyondTheReach) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(sin_cos(0.0).s, 0.0);
  EXPECT_EQ(sin_cos(0.0).c, 1.0);
  // The square underflows to zero, so the kernel returns its argument unchanged.
  EXPECT_EQ(sin_cos(1e-300).s, 1e-300);
  EXPECT_EQ(sin_cos(std::numbers::pi / 2).s, 1.0);
  // The double nearest π/2 is not π/2 itself: its cosine is about 6.1e-17, and the cancellation
  // needs all three parts of the reduction.
  EXPECT_EQ(sin_cos(std::numbers::pi / 2).c, std::cos(std::numbers::pi / 2));
  EXPECT_EQ(sin_cos(std::numbers::pi).s, std::sin(std::numbers::pi));
  EXPECT_EQ(sin_cos(std::numbers::pi).c, -1.0);
  for (const double x : {nan, inf, -inf, 1e12, -3e7}) {
    SCOPED_TRACE(x);
    const SinCos r = sin_cos(x);
    const double s = std::sin(x), c = std::cos(x);
    // NaN is unequal to itself, so it is matched by isnan.
    EXPECT_TRUE(std::isnan(s) ? std::isnan(r.s) : r.s == s);
    EXPECT_TRUE(std::isnan(c) ? std::isnan(r.c) : r.c == c);
  }
}

}  // namespace
}  // namespace orvane_core::camera::distortion::kernels::lens_sincos
