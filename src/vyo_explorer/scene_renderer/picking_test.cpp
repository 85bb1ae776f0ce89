#include "vyo_explorer/scene_renderer/picking.hpp"

#include <cstring>

#include <gtest/gtest.h>

namespace vyo_explorer::scene_renderer {
namespace {

ReconId rid(std::uint32_t v) { return ReconId{v}; }

// A staging image of 5 rows of 256 bytes with the given words at (column, row).
struct Staging {
  std::array<std::byte, READBACK_BYTES> bytes{};
  template <class T>
  Staging& at(std::uint32_t c, std::uint32_t r, T v) {
    std::memcpy(bytes.data() + r * READBACK_ROW_BYTES + c * 4, &v, 4);
    return *this;
  }
};

TEST(PickTables, ResolvesTagsAndRanges) {
  PickTables t;
  t.points = {{0, 3, rid(4)}, {3, 10, rid(9)}};
  t.images = {{0, 0, rid(4)}, {0, 2, rid(9)}};
  EXPECT_EQ(t.resolve(PICK_TAG_POINT | 5), (std::optional<PickHit>{PickPoint{rid(9), 2}}));
  EXPECT_EQ(t.resolve(PICK_TAG_POINT | 0), (std::optional<PickHit>{PickPoint{rid(4), 0}}));
  // The empty range of node 4 never answers; node 9 holds images 0 and 1.
  EXPECT_EQ(t.resolve(PICK_TAG_FRUSTUM | 1), (std::optional<PickHit>{PickImage{rid(9), 1}}));
  EXPECT_EQ(t.resolve(PICK_TAG_FRUSTUM | 2), std::nullopt);
  EXPECT_EQ(t.resolve(PICK_TAG_POINT | 13), std::nullopt);  // past every range
  EXPECT_EQ(t.resolve(0xC0000001u), std::nullopt);          // tag 11
  EXPECT_EQ(t.resolve(PICK_TAG_NONE | 1), std::nullopt);
  EXPECT_EQ(PickTables{}.resolve(PICK_TAG_POINT), std::nullopt);
}

TEST(ReadbackSearch, CentreThenRingThenRaster) {
  const std::uint32_t ring_id = PICK_TAG_POINT | 7, outer_id = PICK_TAG_FRUSTUM | 3;
  // The ring wins over an earlier outer pixel, whatever its depth.
  Staging s;
  s.at(0, 0, outer_id).at(3, 3, ring_id);
  EXPECT_EQ(search_pick(s.bytes), ring_id);
  // Ring order: row 1 left to right before the row-2 neighbours.
  s.at(1, 2, PICK_TAG_POINT | 8).at(3, 1, PICK_TAG_POINT | 9);
  EXPECT_EQ(search_pick(s.bytes), PICK_TAG_POINT | 9);
  s.at(2, 2, PICK_TAG_POINT | 1);
  EXPECT_EQ(search_pick(s.bytes), PICK_TAG_POINT | 1);
  Staging outer;
  outer.at(4, 4, outer_id).at(0, 4, PICK_TAG_POINT | 2);
  EXPECT_EQ(search_pick(outer.bytes), PICK_TAG_POINT | 2);  // raster order: row 4, column 0 first
  Staging low;
  low.at(2, 2, 0x3FFFFFFFu);  // no tag: does not count
  EXPECT_EQ(search_pick(low.bytes), std::nullopt);
}

TEST(ReadbackSearch, DepthTakesNearestOfEachStage) {
  Staging s;
  s.at(0, 0, 0.5f).at(1, 1, 4.0f).at(3, 3, 2.0f);
  EXPECT_EQ(search_depth(s.bytes), 2.0f);  // the ring's smallest; the outer 0.5 is not reached
  s.at(2, 2, 9.0f);
  EXPECT_EQ(search_depth(s.bytes), 9.0f);
  Staging outer;
  outer.at(4, 0, 3.0f).at(0, 4, 1.5f).at(2, 0, -1.0f);
  EXPECT_EQ(search_depth(outer.bytes), 1.5f);
  EXPECT_EQ(search_depth(Staging{}.bytes), std::nullopt);
}

TEST(ReadbackWindow, ShiftsInsideTheTarget) {
  struct Case {
    std::uint32_t x, y, w, h;
    ReadbackWindow want;
  };
  const Case cases[] = {
      {0, 0, 100, 100, {0, 0, 5, 5}},   {50, 40, 100, 100, {48, 38, 5, 5}}, {99, 99, 100, 100, {95, 95, 5, 5}},
      {1, 1, 3, 2, {0, 0, 3, 2}},       {7, 0, 8, 1, {3, 0, 5, 1}},        {0, 0, 1, 1, {0, 0, 1, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(readback_window(c.x, c.y, c.w, c.h), c.want) << c.x << "," << c.y;
}

TEST(PickAssignment, BasesFollowTheGivenOrder) {
  const PickSpan spans[] = {{rid(2), 5, 4}, {rid(7), 10, 3}};
  const PickAssignment a = assign_pick_ranges(spans);
  ASSERT_EQ(a.bases.size(), 2u);
  EXPECT_EQ(a.bases[0].point_base, 0u);
  EXPECT_EQ(a.bases[1].point_base, 5u);
  EXPECT_EQ(a.bases[1].image_base, 4u);
  EXPECT_EQ(a.tables.points, (std::vector<PickRange>{{0, 5, rid(2)}, {5, 10, rid(7)}}));
  EXPECT_FALSE(a.overflow);
}

TEST(PickAssignment, NodesPastTheCapacityGetNoIds) {
  // Node 1 fills all but 5 ids; node 2 would straddle the capacity, node 3 would fit again after it.
  const PickSpan spans[] = {{rid(1), PICK_CAPACITY - 5, 0}, {rid(2), 10, 1}, {rid(3), 4, 1}};
  const PickAssignment a = assign_pick_ranges(spans);
  EXPECT_TRUE(a.overflow);
  EXPECT_GE(a.bases[1].point_base, PICK_CAPACITY);
  EXPECT_EQ(a.bases[2].point_base, PICK_CAPACITY - 5);
  EXPECT_EQ(a.bases[1].image_base, 0u);
  // No id a shader can write reaches node 2, and every id of node 3 is its own.
  for (std::uint32_t k = 0; k < 4; ++k)
    EXPECT_EQ(a.tables.resolve(PICK_TAG_POINT | (PICK_CAPACITY - 5 + k)), (std::optional<PickHit>{PickPoint{rid(3), k}}));
  EXPECT_EQ(a.tables.resolve(PICK_TAG_POINT | (PICK_CAPACITY - 1)), std::nullopt);
  // Two overflowing nodes keep disjoint bases, so a highlight never lights both.
  const PickSpan two[] = {{rid(1), PICK_CAPACITY, 0}, {rid(2), 6, 0}, {rid(3), 6, 0}};
  const PickAssignment b = assign_pick_ranges(two);
  EXPECT_EQ(b.bases[2].point_base, b.bases[1].point_base + 6);
  EXPECT_EQ(b.point_total, PICK_CAPACITY + 12);
}

TEST(UnionSphere, ContainmentAndMerge) {
  const Sphere big{{0, 0, 0}, 5}, inner{{1, 0, 0}, 1};
  EXPECT_EQ(union_sphere(big, inner), big);
  EXPECT_EQ(union_sphere(inner, big), big);
  const Sphere m = union_sphere(Sphere{{0, 0, 0}, 1}, Sphere{{4, 0, 0}, 1});
  EXPECT_DOUBLE_EQ(m.radius, 3.0);
  EXPECT_DOUBLE_EQ(m.centre[0], 2.0);
}

}  // namespace
}  // namespace vyo_explorer::scene_renderer
