/*
 * Exercises the per-thread buffer pool inside a thread of its own, since the pool is thread-local
 * and buffers left by other tests on the main thread would upset the byte counts. The steps depend
 * on each other: the pool is filled, drained by two takes, offered an oversized buffer and finally
 * fed a whole scale space.
 */
#include "orvane_core/features/sift/buffer_pool.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_core/features/sift/scale_space.hpp"

namespace orvane_core::features::sift {
namespace {

TEST(BufferPool, ReusesTheSmallestFittingBufferPerThreadWithinItsBound) {
  // A fresh thread starts with an empty pool.
  std::thread([] {
    EXPECT_EQ(buffer_pool::held_bytes(), 0u);
    std::vector<float> big(1000, 1.0f), small(100, 2.0f);
    const float* big_data = big.data();
    const float* small_data = small.data();
    buffer_pool::give_back(std::move(big));
    buffer_pool::give_back(std::move(small));
    EXPECT_EQ(buffer_pool::held_bytes(), 1100 * sizeof(float));
    // Both buffers could hold 80 samples; the 100-sample one is the tighter fit, which leaves the
    // 1000-sample one for the next take.
    const std::vector<float> a = buffer_pool::take(80);
    EXPECT_EQ(a.size(), 80u);
    EXPECT_EQ(a.data(), small_data);
    const std::vector<float> b = buffer_pool::take(500);
    EXPECT_EQ(b.data(), big_data);
    EXPECT_EQ(buffer_pool::held_bytes(), 0u);
    EXPECT_EQ(buffer_pool::take(10).size(), 10u);  // nothing left: a fresh buffer
    EXPECT_TRUE(buffer_pool::take(0).empty());
    // A buffer beyond the bound is freed, not kept.
    buffer_pool::give_back(std::vector<float>((std::size_t{256} << 20) / sizeof(float) + 1));
    EXPECT_EQ(buffer_pool::held_bytes(), 0u);
    // A recycled scale space hands back every level.
    GrayImage img;
    img.width = 40;
    img.height = 36;
    img.data.assign(40 * 36, 0.5f);
    SiftParams p;
    ScaleSpace ss = ScaleSpace::build_chain(img, p);
    std::size_t levels = 0;
    for (const Octave& o : ss.octaves) levels += o.levels.size() * o.width * o.height;
    const std::size_t before = buffer_pool::held_bytes();
    recycle(std::move(ss));
    // At least, not exactly: the pool counts each buffer's full capacity, which may exceed its
    // level's width times height.
    EXPECT_GE(buffer_pool::held_bytes(), before + levels * sizeof(float));
    EXPECT_TRUE(ss.octaves.empty());
  }).join();
}

}  // namespace
}  // namespace orvane_core::features::sift
