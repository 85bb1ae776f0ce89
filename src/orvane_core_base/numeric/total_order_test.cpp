/*
 * Checks both key functions against one list of floats written in ascending total order, from
 * negative to positive NaN.
 */
#include "orvane_core_base/numeric/total_order.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace orvane_core_base::numeric {
namespace {

TEST(TotalOrder, FloatKeysRiseWithTheTotalOrderAndAgreeWithTheDoubleKeys) {
  using L = std::numeric_limits<float>;
  const float ascending[] = {-L::quiet_NaN(), -L::infinity(), -L::max(), -2.5f, -L::min(), -L::denorm_min(),
                             -0.0f, 0.0f, L::denorm_min(), L::min(), 1.0f, 1.0000001f, L::max(),
                             L::infinity(), L::quiet_NaN()};
  // Neighbours must differ strictly, so -0 and +0 get distinct keys. Widening a float to double
  // keeps the order, which lets one list serve both keys.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(total_order_key_f32(ascending[i]), total_order_key_f32(ascending[i + 1])) << i;
    EXPECT_LT(total_order_key(ascending[i]), total_order_key(ascending[i + 1])) << i;
  }
}

}  // namespace
}  // namespace orvane_core_base::numeric
