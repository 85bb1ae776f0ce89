/*
 * Checks the member grid's size, edge clamping and refusals, then the self-similarity radius of
 * grids made by sample_member_grid and of hand-made ones. Rendered blob fields supply the texture,
 * and the default options give a 25 × 25 grid, so three channels make 1875 values.
 */
#include "orvane_core/patch/cluster_refine/member_grid.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvane_core/patch/cluster_refine/cluster_test_support.hpp"

namespace orvane_core::patch::cluster_refine {
namespace {

namespace ts = test_support;

TEST(ClusterMemberGrid, EdgeClampedSamplesOnTheGrid) {
  const auto field = ts::BlobField::random(3, 120.0, 400);
  const auto rgb = ImageU8Pyramid::from_image(ts::render(field, {}, 120, 100, 3), 4);
  const ClusterRefineOptions opts;
  const auto inside = sample_member_grid(rgb, 60, 50, {1.5, 0.2, -0.1, 1.4}, opts);
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->size(), 1875u);
  // At the image corner the grid reaches past the edge and is clamped, not refused.
  const auto corner = sample_member_grid(rgb, 0.0, 0.0, {1.5, 0.0, 0.0, 1.5}, opts);
  ASSERT_TRUE(corner);
  EXPECT_EQ(corner->size(), 1875u);
  // Sample (0, 0) lies left of and above the image: it reads pixel (0, 0).
  for (std::size_t c = 0; c < 3; ++c) EXPECT_FLOAT_EQ((*corner)[c], rgb[0].bytes()[c]);
  // The determinant is 1·1 − 2·0.5 = 0, so the shape is degenerate although its entries are
  // finite.
  EXPECT_FALSE(sample_member_grid(rgb, 60, 50, {1.0, 2.0, 0.5, 1.0}, opts));
  EXPECT_FALSE(sample_member_grid(rgb, 60, 50, {NAN, 0.0, 0.0, 1.0}, opts));
  // The shape is valid here, so the refusal comes from the finite check on the sample coordinates.
  EXPECT_FALSE(sample_member_grid(rgb, NAN, 50, {1.0, 0.0, 0.0, 1.0}, opts));
  ClusterRefineOptions low = opts;
  low.resolution = 1;
  // The expected size shows that grid_resolution() turns a resolution of 1 into 2.
  const auto two = sample_member_grid(rgb, 60, 50, {1.0, 0.0, 0.0, 1.0}, low);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u * 2 * 3);
  // A level smaller than 2 × 2.
  const auto tiny = ImageU8Pyramid::from_image(ImageU8(1, 5, 1, std::vector<std::uint8_t>(5, 9)), 1);
  // The image is one pixel wide, so there is no right neighbour to blend with.
  EXPECT_FALSE(sample_member_grid(tiny, 0.5, 2.0, {1.0, 0.0, 0.0, 1.0}, opts));
}

TEST(ClusterMemberGrid, SelfSimilarityRadiusOfTexturedFlatAndShortGrids) {
  const auto field = ts::BlobField::random(9, 120.0, 500);
  const auto rgba = ImageU8Pyramid::from_image(ts::render(field, {}, 120, 120, 4), 4);
  const auto rgb = ImageU8Pyramid::from_image(ts::render(field, {}, 120, 120, 3), 4);
  const ClusterRefineOptions opts;
  const auto g4 = sample_member_grid(rgba, 60, 60, {1.5, 0.0, 0.0, 1.5}, opts);
  const auto g3 = sample_member_grid(rgb, 60, 60, {1.5, 0.0, 0.0, 1.5}, opts);
  ASSERT_TRUE(g4 && g3);
  const double r3 = grid_self_similarity_radius(*g3, 25);
  // A radius clearly below the cap of 3 shows that the texture itself ended the search.
  EXPECT_LT(r3, 2.5);
  // A fourth channel is alpha: the reading is that of the first three.
  EXPECT_EQ(grid_self_similarity_radius(*g4, 25), r3);
  // With 624 values the grid is one short of 25², so it does not hold even a single channel.
  EXPECT_TRUE(std::isnan(grid_self_similarity_radius(std::vector<float>(624, 1.0f), 25)));
  const std::vector<float> flat(625, 50.0f);
  // A constant grid has no structure that could tell one shift from another, so the radius comes
  // out at the cap.
  EXPECT_EQ(grid_self_similarity_radius(flat, 25), 3.0);
}

}  // namespace
}  // namespace orvane_core::patch::cluster_refine
