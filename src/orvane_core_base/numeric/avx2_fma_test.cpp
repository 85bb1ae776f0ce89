/*
 * Tests the switch that forces scalar code paths, including nested guards and a second thread, and
 * the size arithmetic that must report overflow instead of wrapping.
 */
#include "orvane_core_base/numeric/avx2_fma.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "orvane_core_base/numeric/checked_size.hpp"

namespace orvane_core_base::numeric {
namespace {

TEST(Avx2Fma, ForcedScalarNestsAndReachesEveryThread) {
  const bool cpu = cpu_has_avx2_fma();
  EXPECT_EQ(use_avx2_fma(), cpu);
  {
    ForceScalarKernels outer;
    EXPECT_FALSE(use_avx2_fma());
    // Starts as true so that the check fails unless the thread really stores false.
    bool other = true;
    std::thread([&] { other = use_avx2_fma(); }).join();
    EXPECT_FALSE(other);
    {
      ForceScalarKernels inner;
      EXPECT_FALSE(use_avx2_fma());
    }
    // The inner guard's end lowers the depth from 2 to 1, so scalar mode must still hold.
    EXPECT_FALSE(use_avx2_fma());
  }
  EXPECT_EQ(use_avx2_fma(), cpu);
}

TEST(CheckedSize, OverflowIsAContractBreak) {
  constexpr std::size_t big = std::numeric_limits<std::size_t>::max();
  // The product 2^40 does not fit in 32 bits, so the multiplication has to happen in 64.
  EXPECT_EQ(checked_mul(1u << 20, 1u << 20, "grid"), std::size_t{1} << 40);
  EXPECT_EQ(checked_add(big - 1, 1, "grid"), big);
  try {
    checked_mul(big / 2, 3, "grid");
    FAIL();
  } catch (const orvane::ContractViolation& e) {
    EXPECT_STREQ(e.what(), "grid: the size overflows 64 bits");
  }
  EXPECT_THROW(checked_add(big, 1, "grid"), orvane::ContractViolation);
  std::size_t out = 0;
  EXPECT_FALSE(mul_fits(big, 2, out));
  EXPECT_TRUE(add_fits(2, 3, out));
  EXPECT_EQ(out, 5u);
}

}  // namespace
}  // namespace orvane_core_base::numeric
