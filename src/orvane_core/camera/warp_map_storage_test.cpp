/*
 * Checks which buffer a coordinate storage holds after adoption, copying, moving and freeing,
 * mostly by comparing data pointers. Small and large sizes are both covered, since blocks past the
 * size limit go to a pair of spares when freed instead of back to the allocator. Those spares are
 * shared by the whole process, so a block freed by one test can still be waiting when the next one
 * starts.
 */
#include "orvane_core/camera/warp_map_storage.hpp"

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include <numeric>

#include "orvane_core/camera/warp_map.hpp"

namespace orvane_core::camera::warp_map {
namespace {

// Above the size from which freed storage is kept for the next request of its size.
constexpr std::size_t kLargeCount = std::size_t{3} << 20;

TEST(CoordinateStorage, AdoptsVectorsAndCopiesDeeply) {
  std::vector<float> v{1.0f, 2.0f, 3.0f};
  const float* at = v.data();
  CoordinateStorage adopted(std::move(v));
  EXPECT_EQ(adopted.data(), at);
  EXPECT_EQ(adopted.size(), 3u);

  // Five values stay on the small path, while kLargeCount exercises the huge-page alignment and
  // the spares.
  for (const std::size_t n : {std::size_t{5}, kLargeCount}) {
    CoordinateStorage fresh = CoordinateStorage::for_overwrite(n);
    ASSERT_EQ(fresh.size(), n);
    std::iota(fresh.data(), fresh.data() + n, 0.0f);
    CoordinateStorage copy = fresh;
    ASSERT_NE(copy.data(), fresh.data());
    EXPECT_TRUE(std::equal(copy.data(), copy.data() + n, fresh.data()));
    copy.data()[1] = -1.0f;
    EXPECT_EQ(fresh.data()[1], 1.0f);
    const float* before = fresh.data();
    CoordinateStorage moved = std::move(fresh);
    EXPECT_EQ(moved.data(), before);
    // Moving hands over the block and sets the source's size to 0, so the emptied object still
    // reads as a valid empty storage.
    EXPECT_EQ(fresh.size(), 0u);
    copy = moved;
    EXPECT_EQ(copy.data()[1], 1.0f);
  }
  EXPECT_EQ(CoordinateStorage::for_overwrite(0).size(), 0u);
}

TEST(CoordinateStorage, FreedLargeStorageServesTheNextRequestOfItsSize) {
  const float* first = nullptr;
  {
    CoordinateStorage a = CoordinateStorage::for_overwrite(kLargeCount);
    first = a.data();
    std::fill_n(a.data(), kLargeCount, 7.0f);
  }
  CoordinateStorage b = CoordinateStorage::for_overwrite(kLargeCount);
  // Spares are searched newest first, so `first` comes back even if an earlier test left another
  // block of this size.
  EXPECT_EQ(b.data(), first);
  // Another size never takes it; the one taken is not handed out twice.
  CoordinateStorage c = CoordinateStorage::for_overwrite(kLargeCount + 1);
  // `b` still holds `first`, so this request has to get a different block.
  CoordinateStorage d = CoordinateStorage::for_overwrite(kLargeCount);
  EXPECT_NE(c.data(), first);
  EXPECT_NE(d.data(), first);
}

TEST(CoordinateStorage, StorageMappedByItsFillIsFilledOnThePoolAndKept) {
  const float* first = nullptr;
  {
    CoordinateStorage a = CoordinateStorage::for_overwrite(kLargeCount, CoordinateStorage::Pages::mapped_by_fill);
    ASSERT_EQ(a.size(), kLargeCount);
    first = a.data();
    tbb::parallel_for(std::size_t{0}, kLargeCount, [&](std::size_t i) { a.data()[i] = static_cast<float>(i & 255); });
    // The step is odd, so the samples meet changing values of i & 255 rather than one repeated
    // value.
    for (std::size_t i = 0; i < kLargeCount; i += 4093) ASSERT_EQ(a.data()[i], static_cast<float>(i & 255));
  }
  // Either way of mapping pages in serves the other's spare.
  CoordinateStorage b = CoordinateStorage::for_overwrite(kLargeCount);
  EXPECT_EQ(b.data(), first);
}

TEST(CoordinateStorage, MapsCopyTheirStorageDeeply) {
  CoordinateStorage s = CoordinateStorage::for_overwrite(2 * 1024 * 1024);
  for (std::size_t i = 0; i < s.size(); ++i) s.data()[i] = static_cast<float>(i % 1000);
  const WarpMap map = WarpMap::from_storage(1024, 1024, std::move(s));
  WarpMap copy = map;
  ASSERT_NE(copy.coordinates().data(), map.coordinates().data());
  EXPECT_TRUE(std::equal(copy.coordinates().begin(), copy.coordinates().end(), map.coordinates().begin()));
  // Replacing the copy must leave the original's block alone; index 999 was filled with 999 % 1000
  // = 999.
  copy = WarpMap(1, 1, std::vector<float>{0.5f, 0.5f});
  EXPECT_EQ(map.coordinates()[999], 999.0f);
}

}  // namespace
}  // namespace orvane_core::camera::warp_map
