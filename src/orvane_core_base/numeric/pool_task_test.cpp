/*
 * Checks that a mark is seen on its own thread alone and outlives the end of a nested guard.
 */
#include "orvane_core_base/numeric/pool_task.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace orvane_core_base::numeric {
namespace {

TEST(PoolTaskMark, NestsAndStaysOnItsThread) {
  EXPECT_FALSE(in_pool_task());
  {
    PoolTaskMark outer;
    EXPECT_TRUE(in_pool_task());
    // Starts true, so the check passes only if the new thread stores false.
    bool other_thread = true;
    std::thread([&] { other_thread = in_pool_task(); }).join();
    EXPECT_FALSE(other_thread);
    {
      PoolTaskMark inner;
      EXPECT_TRUE(in_pool_task());
    }
    EXPECT_TRUE(in_pool_task());
  }
  EXPECT_FALSE(in_pool_task());
}

}  // namespace
}  // namespace orvane_core_base::numeric
