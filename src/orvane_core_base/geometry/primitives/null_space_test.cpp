/*
 * Tests the null-vector solver on random, planted, rank-deficient and non-finite systems, then the
 * environment switches. Solver results are judged by their defining properties, unit length and a
 * zero product with each row, or against a vector known in advance. The switches keep their first
 * answer for the whole process, so the order of environment changes and reads matters.
 */
#include "orvane_core_base/geometry/primitives/null_space.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "orvane_core_base/geometry/primitives/acos_poly.hpp"

namespace orvane_core_base::geometry {
namespace {

Rows8x9 random_rows(unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  Rows8x9 m;
  for (auto& row : m)
    for (double& v : row) v = g(rng);
  return m;
}

// The row products are checked against the caller's untouched matrix, since the solver eliminates
// on its own copy.
void expect_unit_null(const Rows8x9& m, const std::array<double, 9>& x) {
  double n2 = 0;
  for (double v : x) n2 += v * v;
  EXPECT_NEAR(n2, 1.0, 1e-14);
  for (const auto& row : m) {
    double dot = 0;
    for (int j = 0; j < 9; ++j) dot += row[j] * x[j];
    EXPECT_NEAR(dot, 0.0, 1e-12);
  }
}

TEST(Null9, RandomRankEightSystems) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    const Rows8x9 m = random_rows(seed);
    const auto x = null9_from_8rows(m);
    ASSERT_TRUE(x.has_value());
    expect_unit_null(m, *x);
    // Component 8 is the free one here; it starts at 1 and scaling by a positive length keeps its
    // sign.
    EXPECT_GT((*x)[8], 0.0);
  }
}

TEST(Null9, RecoversAPlantedNullVector) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> g;
  for (int trial = 0; trial < 10; ++trial) {
    std::array<double, 9> n;
    double len = 0;
    for (double& v : n) {
      v = g(rng);
      len += v * v;
    }
    len = std::sqrt(len);
    for (double& v : n) v /= len;
    // A null vector is defined only up to sign, so the planted one takes the solver's choice, a
    // positive last component.
    if (n[8] < 0)
      for (double& v : n) v = -v;
    Rows8x9 m = random_rows(100 + trial);
    for (auto& row : m) {  // project n out of every row
      double dot = 0;
      for (int j = 0; j < 9; ++j) dot += row[j] * n[j];
      // n has unit length, so subtracting (row·n)·n leaves each row orthogonal to it, and n spans
      // the null space of the eight rows.
      for (int j = 0; j < 9; ++j) row[j] -= dot * n[j];
    }
    const auto x = null9_from_8rows(m);
    ASSERT_TRUE(x.has_value());
    for (int j = 0; j < 9; ++j) EXPECT_NEAR((*x)[j], n[j], 1e-12);
  }
}

TEST(Null9, DegenerateSystems) {
  Rows8x9 zero_col = random_rows(3);
  for (auto& row : zero_col) row[8] = 0.0;
  const auto e8 = null9_from_8rows(zero_col);
  ASSERT_TRUE(e8.has_value());
  for (int j = 0; j < 8; ++j) EXPECT_NEAR((*e8)[j], 0.0, 1e-15);
  // A zero column 8 makes every back-substitution sum zero, so the vector is already e8 and its
  // length exactly 1.
  EXPECT_EQ((*e8)[8], 1.0);

  EXPECT_FALSE(null9_from_8rows(Rows8x9{}).has_value());

  // Rank 7: two free columns; the highest one is set, the other stays 0.
  Rows8x9 dup = random_rows(4);
  // Identical rows take identical subtractions until one becomes the pivot; the factor is then 1
  // and the other cancels to exact zeros, so no eighth pivot appears.
  dup[7] = dup[6];
  const auto x = null9_from_8rows(dup);
  ASSERT_TRUE(x.has_value());
  expect_unit_null(dup, *x);
  EXPECT_EQ((*x)[7], 0.0);
  EXPECT_GT((*x)[8], 0.0);

  // An all-zero first column is the only non-pivot column: the null vector is e0.
  Rows8x9 zero_first = random_rows(5);
  for (auto& row : zero_first) row[0] = 0.0;
  const auto x0 = null9_from_8rows(zero_first);
  ASSERT_TRUE(x0.has_value());
  expect_unit_null(zero_first, *x0);
  EXPECT_EQ((*x0)[0], 1.0);
}

TEST(Null9, NonFiniteSystemGivesNothing) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    // Flat indices into the 8×9 matrix: its first entry, row 4 column 4, and its last entry, row 7
    // column 8.
    for (int where : {0, 40, 71}) {
      Rows8x9 m = random_rows(9);
      m[where / 9][where % 9] = bad;
      EXPECT_FALSE(null9_from_8rows(m).has_value());
    }
  }
  // Finite rows whose elimination overflows give nothing rather than a non-finite vector.
  Rows8x9 m = random_rows(10);
  m[0][0] = 1e-300;
  for (int r = 1; r < 8; ++r) m[r][0] = 0.0;
  // Row 0 is the only candidate pivot for column 0, so back substitution divides a sum near 1e300
  // by 1e-300 and overflows.
  for (int j = 1; j < 9; ++j) m[0][j] = 1e300;
  EXPECT_FALSE(null9_from_8rows(m).has_value());
}

TEST(EnvSwitch, PresentMeansOnEvenWhenEmptyAndIsReadOnce) {
  // Both variables must be in place before the first get() on either switch in this process; an
  // earlier read would already have fixed the answer.
  ASSERT_EQ(::setenv("ORVANE_FOCAL_VOTE_EIGEN_MINSOLVE", "", 1), 0);
  ASSERT_EQ(::unsetenv("ORVANE_FOCAL_VOTE_LIBM_ACOS"), 0);
  EXPECT_TRUE(EIGEN_MINSOLVE.get());
  EXPECT_FALSE(LIBM_ACOS.get());
  // Later changes of the environment have no effect.
  ::unsetenv("ORVANE_FOCAL_VOTE_EIGEN_MINSOLVE");
  ::setenv("ORVANE_FOCAL_VOTE_LIBM_ACOS", "1", 1);
  EXPECT_TRUE(static_cast<bool>(EIGEN_MINSOLVE));
  EXPECT_FALSE(static_cast<bool>(LIBM_ACOS));
  ::unsetenv("ORVANE_FOCAL_VOTE_LIBM_ACOS");
}

TEST(EnvSwitch, ConcurrentFirstUseAgrees) {
  ::setenv("ORVANE_GEOMETRY_TEST_SWITCH", "0", 1);
  // Static storage lets the lambdas use the switch without capturing it.
  static numeric::EnvSwitch probe{"ORVANE_GEOMETRY_TEST_SWITCH"};
  // Each thread writes its own int, so no lock is needed; packed bool elements would share memory.
  // −1 would reveal a slot that was not written.
  std::vector<int> seen(8, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = probe.get() ? 1 : 0; });
  for (auto& t : threads) t.join();
  for (int v : seen) EXPECT_EQ(v, 1);
  ::unsetenv("ORVANE_GEOMETRY_TEST_SWITCH");
}

}  // namespace
}  // namespace orvane_core_base::geometry
