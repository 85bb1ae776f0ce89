/*
 * Pins the preset values and the numbers derived from them: strides, level ranges by image width,
 * refinement records and halved extents. It is plain arithmetic on settings, with no image
 * involved.
 */
#include "orvane_core/features/optical_flow/params.hpp"

#include <gtest/gtest.h>

namespace orvane_core::features::optical_flow {
namespace {

TEST(FlowParams, PresetsAndStrides) {
  const OpticalFlowParams fast = OpticalFlowParams::fast();
  const OpticalFlowParams def = OpticalFlowParams::default_preset();
  const OpticalFlowParams hq = OpticalFlowParams::high_quality();
  EXPECT_EQ(fast.finest_level, 3u);
  EXPECT_FALSE(def.finest_level);
  EXPECT_EQ(hq.finest_level, 1u);
  EXPECT_FALSE(fast.variational_refinement);
  EXPECT_TRUE(def.variational_refinement && hq.variational_refinement);
  EXPECT_EQ(fast.grad_descent_iterations, 16u);
  EXPECT_EQ(def.grad_descent_iterations, 12u);
  EXPECT_EQ(hq.patch_size, 12u);
  // The strides come from ⌊0.7 · 8⌋ = 5, ⌊0.6 · 8⌋ = 4 and 0.25 · 12 = 3.
  EXPECT_EQ(patch_stride(fast), 5u);
  EXPECT_EQ(patch_stride(def), 4u);
  EXPECT_EQ(patch_stride(hq), 3u);
  OpticalFlowParams dense = def;
  // About 0.01 · 8 = 0.08 floors to 0, which the lower bound raises to 1.
  dense.patch_overlap = 0.99f;
  EXPECT_EQ(patch_stride(dense), 1u);
}

TEST(FlowParams, LevelRangeTable) {
  struct Case {
    std::uint32_t width;
    std::uint32_t first[3], last[3];  // fast, default, high_quality
  };
  // Widths 320 and 640 land on exact powers of two for patch size 8 (640 / 40 = 16, 1280 / 40 =
  // 32), where the floor has no slack. Widths 15 and 0 derive a coarsest level of 0, so a fixed
  // finest level becomes the first one.
  const Case cases[] = {
      {320, {4, 4, 3}, {3, 2, 1}},
      {640, {5, 5, 4}, {3, 3, 1}},
      {1920, {6, 6, 6}, {3, 4, 1}},
      {15, {3, 0, 1}, {3, 0, 1}},
      {0, {3, 0, 1}, {3, 0, 1}},
  };
  const OpticalFlowParams presets[] = {OpticalFlowParams::fast(), OpticalFlowParams::default_preset(),
                                       OpticalFlowParams::high_quality()};
  for (const Case& c : cases)
    for (int p = 0; p < 3; ++p) {
      const LevelRange r = level_range(presets[p], c.width);
      EXPECT_EQ(r.first, c.first[p]) << c.width << " preset " << p;
      EXPECT_EQ(r.finest, c.last[p]) << c.width << " preset " << p;
    }
  EXPECT_EQ(level_range(presets[1], 1920).count(), 3u);
  OpticalFlowParams fixed = presets[1];
  // With only the coarsest level fixed, the finest is still derived from it: 2 − 2 = 0, whatever
  // the width.
  fixed.coarsest_level = 2;
  EXPECT_EQ(level_range(fixed, 1920).first, 2u);
  EXPECT_EQ(level_range(fixed, 1920).finest, 0u);
}

TEST(FlowParams, VariationalRecordPerLevel) {
  const OpticalFlowParams hq = OpticalFlowParams::high_quality();
  EXPECT_EQ(variational_params_at(hq, 6), (VariationalParams{5.0f, 10.0f, 10.0f, 7, 7}));
  EXPECT_EQ(variational_params_at(hq, 1).outer_iterations, 2u);
  EXPECT_EQ(variational_params_at(hq, 0).outer_iterations, 1u);
  EXPECT_EQ(level_extent(1920, 6), 30u);
  // Shifting a 32-bit value by 40 would be undefined, so level_extent has to answer 0 without
  // shifting.
  EXPECT_EQ(level_extent(1920, 40), 0u);
}

}  // namespace
}  // namespace orvane_core::features::optical_flow
