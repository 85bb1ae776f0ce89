/*
 * Checks the ring buffer against a plain vector taking the same pushes and pops, then checks that
 * a dropped element lets go of what it held.
 */
#include "vyo_explorer/action_log/ring_buffer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vyo_explorer::action_log {
namespace {

std::vector<int> contents_of(const RingBuffer<int>& ring) {
  std::vector<int> out;
  for (std::size_t i = 0; i < ring.size(); ++i) out.push_back(ring[i]);
  return out;
}

TEST(RingBuffer, KeepsAgeOrderAcrossWrapAndGrowth) {
  // With 16 slots at first, round one leaves the head at 5, round two wraps into slots 0 to 4, and
  // round three's first push grows the full, wrapped ring to 32.
  RingBuffer<int> ring;
  std::vector<int> model;
  int next = 0;
  // Fill, drop some from the front so that appends wrap around, then grow while wrapped.
  for (const auto& [pushes, pops] :
       std::vector<std::pair<int, int>>{{16, 5}, {5, 0}, {3, 7}, {40, 30}, {0, 22}}) {
    for (int i = 0; i < pushes; ++i) {
      ring.push_back(next);
      model.push_back(next++);
    }
    for (int i = 0; i < pops; ++i) {
      ring.pop_front();
      model.erase(model.begin());
    }
    ASSERT_EQ(contents_of(ring), model);
  }
  EXPECT_TRUE(ring.empty());
  ring.push_back(7);
  EXPECT_EQ(ring.front(), 7);
  EXPECT_EQ(ring.back(), 7);
  ring.clear();
  EXPECT_EQ(ring.size(), 0u);
}

TEST(RingBuffer, ReleasesWhatADroppedElementHeld) {
  RingBuffer<std::shared_ptr<std::string>> ring;
  auto held = std::make_shared<std::string>("entry");
  ring.push_back(held);
  ring.push_back(std::make_shared<std::string>("other"));
  ring.pop_front();
  // The push made a second owner; only overwriting the popped slot brings the count back to 1.
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace vyo_explorer::action_log
