/*
 * Checks dense_lu_solve on a system that needs row swaps, on inputs it must refuse and on the
 * empty system.
 */
#include "orvane_core_base/numeric/dense_lu.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace orvane_core_base::numeric {
namespace {

TEST(DenseLu, SolvesAPivotedSystem) {
  // The zero leading entry needs a row swap.
  const auto x = dense_lu_solve({0.0, 2.0, 1.0, 1.0, 1.0, 0.0, 3.0, 0.0, 1.0}, {4.0, 2.0, 5.0}, 3);
  ASSERT_TRUE(x);
  // Substituting (1, 1, 2) back gives 2 + 2 = 4, 1 + 1 = 2 and 3 + 2 = 5.
  EXPECT_DOUBLE_EQ((*x)[0], 1.0);
  EXPECT_DOUBLE_EQ((*x)[1], 1.0);
  EXPECT_DOUBLE_EQ((*x)[2], 2.0);
}

TEST(DenseLu, ReportsSingularAndNonFiniteSystems) {
  // Row 1 becomes the pivot; with f = 0.5 the last entry is 2 - 0.5 * 4 = 0, an exactly zero
  // pivot.
  EXPECT_FALSE(dense_lu_solve({1.0, 2.0, 2.0, 4.0}, {1.0, 2.0}, 2));
  EXPECT_FALSE(dense_lu_solve({0.0, 0.0, 0.0, 0.0}, {0.0, 0.0}, 2));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(dense_lu_solve({nan, 0.0, 0.0, 1.0}, {1.0, 1.0}, 2));
  // Finite factors whose solution overflows.
  EXPECT_FALSE(dense_lu_solve({1e-300, 0.0, 0.0, 1.0}, {1e300, 1.0}, 2));
  const auto empty = dense_lu_solve({}, {}, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace orvane_core_base::numeric
