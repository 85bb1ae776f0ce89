#include "orvane_core_base/numeric/median.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace orvane_core_base::numeric {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// The total order, written independently of the library: sign first, then magnitude bits (reversed for
// negatives).
bool reference_less(double a, double b) {
  const bool na = std::signbit(a), nb = std::signbit(b);
  if (na != nb) return na;
  const auto ma = bits(a) & 0x7fffffffffffffffULL, mb = bits(b) & 0x7fffffffffffffffULL;
  return na ? ma > mb : ma < mb;
}

// The median by a full sort under the total order.
double reference_median(std::vector<double> v) {
  std::sort(v.begin(), v.end(), reference_less);
  const std::size_t n = v.size();
  if (n % 2 == 1) return v[n / 2];
  return (v[n / 2 - 1] + v[n / 2]) * 0.5;
}

void expect_same_bits(double got, double want, const char* what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
  } else {
    EXPECT_EQ(bits(got), bits(want)) << what << ": got " << got << ", want " << want;
  }
}

TEST(Median, SmallCases) {
  struct Case {
    const char* what;
    std::vector<double> v;
    double want;
  };
  const Case cases[] = {
      {"empty", {}, kNaN},
      {"one", {7.5}, 7.5},
      {"odd", {3, 1, 2}, 2},
      {"even", {4, 1, 3, 2}, 2.5},
      {"positive NaN sorts last", {1, 2, kNaN}, 2},
      {"two NaNs take the middle", {kNaN, kNaN, 1}, kNaN},
      {"negative NaN sorts first", {-kNaN, 5, 6}, 5},
      {"zeros of both signs", {0.0, -0.0}, 0.0},
      {"two negative zeros", {-0.0, -0.0}, -0.0},
      {"negative zero below positive zero", {0.0, -0.0, 0.0, -0.0, -0.0}, -0.0},
      {"infinities of both signs", {kInf, -kInf}, kNaN},
      {"infinity counts as a value", {kInf, kInf, 1}, kInf},
      {"negative infinity", {-kInf, -1, 3, 4}, 1},
  };
  for (const auto& c : cases) {
    expect_same_bits(median(c.v), c.want, c.what);
    std::vector<double> copy = c.v;
    expect_same_bits(median_in_place(copy), c.want, c.what);
  }
}

TEST(Median, PositiveZeroFromSumOfZeros) {
  const std::vector<double> v = {-0.0, 0.0};
  EXPECT_FALSE(std::signbit(median(v)));
}

TEST(Median, BothPathsAgreeWithAFullSort) {
  std::mt19937_64 rng(12345);
  std::uniform_int_distribution<int> small(-20, 20);
  for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 30u, 31u, 32u, 33u, 34u, 63u, 64u, 200u, 201u}) {
    for (int round = 0; round < 20; ++round) {
      std::vector<double> v(n);
      // Few distinct values, so that ties, zeros of both signs and NaNs fall into the middle.
      for (auto& x : v) {
        const int k = small(rng);
        x = k == 20 ? kNaN : k == -20 ? -kNaN : k == 19 ? kInf : k == 0 ? -0.0 : k * 0.5;
      }
      std::vector<double> work = v;
      expect_same_bits(median_in_place(work), reference_median(v), "random");
      std::vector<double> a = v, b = work;
      // The reordered slice holds the same values.
      std::sort(a.begin(), a.end(), [](double x, double y) { return bits(x) < bits(y); });
      std::sort(b.begin(), b.end(), [](double x, double y) { return bits(x) < bits(y); });
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bits(a[i]), bits(b[i]));
      // Short slices come back sorted under the total order.
      if (n < 32) {
        for (std::size_t i = 1; i < n; ++i) ASSERT_FALSE(reference_less(work[i], work[i - 1])) << n;
      }
    }
  }
}

TEST(Median, RanksOf33And34Values) {
  std::vector<double> v33, v34;
  for (int i = 0; i < 34; ++i) v34.push_back(static_cast<double>((i * 7) % 34));  // a permutation of 0..33
  for (int i = 0; i < 33; ++i) v33.push_back(static_cast<double>((i * 5) % 33));
  EXPECT_EQ(median(v33), 16.0);
  EXPECT_EQ(median(v34), 16.5);
  std::vector<double> work = v34;
  EXPECT_EQ(median_in_place(work), 16.5);
  EXPECT_EQ(work[17], 17.0);
  for (std::size_t i = 0; i < 17; ++i) EXPECT_LE(work[i], 17.0);
  for (std::size_t i = 18; i < 34; ++i) EXPECT_GE(work[i], 17.0);
}

TEST(Median, LargeSliceWithNaNsAndSignedZeros) {
  // 16 positive NaNs at the top push the middle of 32 values up to the zeros.
  std::vector<double> v;
  for (int i = 0; i < 14; ++i) v.push_back(-1.0 - i);
  v.push_back(-0.0);
  v.push_back(0.0);
  v.push_back(0.0);
  for (int i = 0; i < 15; ++i) v.push_back(kNaN);
  ASSERT_EQ(v.size(), 32u);
  // Ranks 15 and 16 are -0 and +0; ranks 17..31 are NaN.
  expect_same_bits(median(v), 0.0, "zeros");
  v.push_back(kNaN);
  v.push_back(kNaN);
  // 34 values: ranks 16 and 17 are +0 and NaN.
  expect_same_bits(median(v), kNaN, "NaN in the middle");
}

TEST(Median, InputUnchangedAndSmallSliceSorted) {
  const std::vector<double> input = {5, -1, 3, 0, 2};
  std::vector<double> copy = input;
  EXPECT_EQ(median(copy), 2.0);
  EXPECT_EQ(copy, input);
  EXPECT_EQ(median_in_place(copy), 2.0);
  EXPECT_EQ(copy, (std::vector<double>{-1, 0, 2, 3, 5}));
}

// Without NaN or −0 the ordinary form gives the total-order median's bits, for every count the networks
// take and past them, with repeats, +0, infinities and values a rounding apart.
TEST(Median, OrdinaryFormMatchesTheTotalOrder) {
  std::mt19937_64 rng(11);
  const double pool[] = {0.0, 1.0, std::nextafter(1.0, 2.0), 2.5, -3.0, kInf, -kInf, 1e-300, 7.0, -7.0};
  std::uniform_int_distribution<int> pick(0, 9);
  std::uniform_real_distribution<double> any(-5.0, 5.0);
  for (std::size_t n = 1; n <= 20; ++n)
    for (int trial = 0; trial < 2000; ++trial) {
      std::vector<double> v(n);
      for (double& x : v) x = trial % 2 ? pool[pick(rng)] : any(rng);
      std::vector<double> copy = v;
      expect_same_bits(median_in_place_ordinary(copy), reference_median(v), "ordinary median");
    }
}

}  // namespace
}  // namespace orvane_core_base::numeric
