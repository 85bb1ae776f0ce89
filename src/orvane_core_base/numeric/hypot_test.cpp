#include "orvane_core_base/numeric/hypot.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace orvane_core_base::numeric {
namespace {

// Equal bits, or both not a number.
bool same(double a, double b) {
  if (std::isnan(a)) return std::isnan(b);
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}


// The inlined form must agree with the library bit for bit, across pixel-sized differences, wide
// exponent ranges, lopsided pairs and arbitrary bit patterns (which reach the fallback).
TEST(Hypot, MatchesTheLibraryBitForBit) {
  std::mt19937_64 gen(20261219);
  std::uniform_real_distribution<double> u(-2000.0, 2000.0);
  std::uniform_int_distribution<int> e(-80, 80);
  for (int i = 0; i < 2'000'000; ++i) {
    double x = 0.0, y = 0.0;
    switch (i % 4) {
      case 0: x = u(gen), y = u(gen); break;
      case 1: x = u(gen) * 1e-4, y = u(gen); break;
      case 2: x = std::ldexp(u(gen), e(gen)), y = std::ldexp(u(gen), e(gen)); break;
      default: x = std::bit_cast<double>(gen()), y = std::bit_cast<double>(gen()); break;
    }
    ASSERT_TRUE(same(std::hypot(x, y), hypot(x, y))) << std::hexfloat << x << " " << y;
  }
}

TEST(Hypot, EdgeValues) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double big = std::numeric_limits<double>::max();
  constexpr double tiny = std::numeric_limits<double>::denorm_min();
  const double cases[][2] = {{0.0, 0.0},  {-0.0, 0.0},   {3.0, 4.0},     {-3.0, -4.0},     {inf, nan},
                             {nan, -inf}, {nan, 1.0},    {big, big},     {tiny, tiny},     {1.0, tiny},
                             {big, 1.0},  {0x1p500, 0x1p-500}, {0x1p501, 1.0}, {1.0, 0x1p-501}, {1.0, 1e-300},
                             {5e-324, 0.0}};
  for (const auto& c : cases) {
    EXPECT_TRUE(same(std::hypot(c[0], c[1]), hypot(c[0], c[1]))) << std::hexfloat << c[0] << " " << c[1];
  }
}

__attribute__((target("avx2"))) bool four_lanes(const double* x, const double* y, double* out) {
  return hypot4(_mm256_loadu_pd(x), _mm256_loadu_pd(y), _mm256_set1_pd(-0.0), out);
}

// The four-lane form: the library's bits in every lane, or a refusal when any lane needs the fallback.
TEST(Hypot, FourLanesMatchTheLibrary) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2";
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> u(-3000.0, 3000.0);
  std::size_t refused = 0;
  for (int i = 0; i < 500'000; ++i) {
    alignas(32) double x[4], y[4], out[4];
    for (int k = 0; k < 4; ++k) {
      x[k] = u(gen);
      y[k] = (i % 97 == 0 && k == 2) ? 0.0 : u(gen);
    }
    if (!four_lanes(x, y, out)) {
      ++refused;
      continue;
    }
    for (int k = 0; k < 4; ++k) ASSERT_TRUE(same(std::hypot(x[k], y[k]), out[k])) << std::hexfloat << x[k];
  }
  EXPECT_GT(refused, 0u);  // the zero lanes
  EXPECT_LT(refused, 10'000u);
}

}  // namespace
}  // namespace orvane_core_base::numeric
