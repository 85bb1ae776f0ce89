#include "orvane_core/features/optical_flow/scratch_pool.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace orvane_core::features::optical_flow {
namespace {

TEST(FlowScratchPool, GivenListsServeTheirOwnThreadOnceAndOnlyWhenLargeEnough) {
  // A size no other test asks for, so that only this test's lists can answer.
  constexpr std::size_t kBig = 3'000'017;
  std::thread([] {
    EXPECT_EQ(take_pooled_scratch(kBig).capacity(), 0u);
    std::vector<float> list(kBig, 1.0f);
    const float* storage = list.data();
    give_scratch(std::move(list));
    // Another thread's pool does not hold it.
    std::thread([] { EXPECT_EQ(take_pooled_scratch(kBig - 5).capacity(), 0u); }).join();
    EXPECT_EQ(take_pooled_scratch(kBig + 1).capacity(), 0u);  // too small for this request
    std::vector<float> again = take_pooled_scratch(kBig - 5);
    EXPECT_EQ(again.data(), storage);
    EXPECT_EQ(again.size(), kBig - 5);
    // Once taken, it is no longer pooled.
    EXPECT_EQ(take_pooled_scratch(kBig - 5).capacity(), 0u);
    give_scratch(std::move(again));
    EXPECT_EQ(take_scratch(kBig).data(), storage);
  }).join();
  // take_scratch always answers, with fresh storage when nothing is pooled.
  EXPECT_EQ(take_scratch(kBig).size(), kBig);
}

TEST(FlowScratchPool, ListsBeyondTheCapAreFreed) {
  std::thread([] {
    const std::size_t n = kScratchPoolBytes / sizeof(float) / 2 + 1;  // two of them exceed the cap
    std::vector<float> first(n), second(n);
    const float* kept = first.data();
    give_scratch(std::move(first));
    give_scratch(std::move(second));
    std::vector<float> a = take_pooled_scratch(n);
    std::vector<float> b = take_pooled_scratch(n);
    EXPECT_EQ(a.data(), kept);
    EXPECT_EQ(b.capacity(), 0u);
  }).join();
}

}  // namespace
}  // namespace orvane_core::features::optical_flow
