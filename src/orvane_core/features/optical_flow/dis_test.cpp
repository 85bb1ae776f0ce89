/*
 * Runs the grid search on small synthetic images whose true displacement is known, without a
 * device, and checks the flow field it leaves behind. Image B is the same smooth pattern as image
 * A, displaced or brightened, so the expected flow is the displacement itself. The field passed in
 * carries the seeds and receives the result, so each check prepares it before the call. Most
 * checks switch the variational step off to see the search and densification alone.
 */
#include "orvane_core/features/optical_flow/dis.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::optical_flow {
namespace {

// Two waves in different directions give gradients along both axes, so a shift can be recovered in
// x and y. Values stay within 0.15 to 0.85, which leaves room for a small brightness offset below
// 1.
float texture(float x, float y) {
  return 0.5f + 0.2f * std::sin(0.7f * x + 0.3f * y) + 0.15f * std::cos(0.45f * x - 0.8f * y);
}

// Subtracting dx and dy moves the pattern right and down: what A shows at (10, 5) appears with dx
// = 1.5 at (11.5, 5) in B, so the flow A → B is (+dx, +dy).
GrayImage textured(std::uint32_t w, std::uint32_t h, float dx = 0.0f, float dy = 0.0f, float add = 0.0f) {
  std::vector<float> d(static_cast<std::size_t>(w) * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      d[y * w + x] = texture(static_cast<float>(x) - dx, static_cast<float>(y) - dy) + add;
  return GrayImage::from_data(w, h, std::move(d));
}

OpticalFlowParams search_only(OpticalFlowParams p) {
  p.variational_refinement = false;
  return p;
}

// Columns (and rows, by symmetry) of a square level that no patch covers keep zero flow.
TEST(PatchGrid, CountsAndUncoveredBorder) {
  // The two expectations are linked: first_uncovered is (per_side − 1) strides plus one patch. A
  // value of 100 means that the grid reaches the last column.
  struct Case {
    const char* name;
    OpticalFlowParams params;
    std::size_t per_side;
    std::uint32_t first_uncovered;
  };
  const Case cases[] = {
      {"default", OpticalFlowParams::default_preset(), 24, 100},
      {"fast", OpticalFlowParams::fast(), 19, 98},
      {"high_quality", OpticalFlowParams::high_quality(), 30, 99},
  };
  for (const Case& c : cases) {
    FlowField flow = FlowField::zeros(100, 100);
    flow.u.assign(flow.u.size(), 1.0f);  // a seed everywhere; uncovered pixels lose it
    EXPECT_EQ(patch_grid(flow, c.params.patch_size, patch_stride(c.params)).size(), c.per_side * c.per_side)
        << c.name;
    OpticalFlowParams p = search_only(c.params);
    // With no descent steps each patch keeps its seed of 1, so the result shows coverage alone: 1
    // under a patch, 0 elsewhere.
    p.grad_descent_iterations = 0;
    refine_flow_at_level(textured(100, 100), textured(100, 100), flow, p, 0, nullptr);
    for (std::uint32_t i = 0; i < 100; ++i) {
      const float want = i < c.first_uncovered ? 1.0f : 0.0f;
      EXPECT_EQ(flow.u[50 * 100 + i], want) << c.name << " column " << i;
      EXPECT_EQ(flow.u[i * 100 + 50], want) << c.name << " row " << i;
    }
  }
}

TEST(RefineFlowAtLevel, SeedsSurviveWhereNothingCanMove) {
  // A level narrower than a patch has no patches: everything becomes zero flow.
  FlowField narrow = FlowField::zeros(7, 30);
  narrow.u.assign(narrow.u.size(), 3.0f);
  refine_flow_at_level(textured(7, 30), textured(7, 30), narrow, OpticalFlowParams::default_preset(), 0, nullptr);
  EXPECT_EQ(narrow, FlowField::zeros(7, 30));

  // A uniform area keeps the seed, whatever B holds.
  const GrayImage flat = GrayImage::from_data(24, 24, std::vector<float>(576, 0.5f));
  // Without gradients in A the search has no direction to step in, so the textured B cannot pull
  // the flow off its seed.
  FlowField seeded = FlowField::zeros(24, 24);
  seeded.u.assign(576, 2.0f);
  seeded.v.assign(576, -1.0f);
  refine_flow_at_level(flat, textured(24, 24), seeded, search_only(OpticalFlowParams::default_preset()), 0, nullptr);
  for (std::size_t i = 0; i < 576; ++i) {
    EXPECT_FLOAT_EQ(seeded.u[i], 2.0f);
    EXPECT_FLOAT_EQ(seeded.v[i], -1.0f);
  }
}

TEST(RefineFlowAtLevel, IdenticalAndBrightenedLevelsStayAtZero) {
  for (const OpticalFlowParams& p :
       {OpticalFlowParams::fast(), OpticalFlowParams::default_preset(), OpticalFlowParams::high_quality()}) {
    FlowField flow = FlowField::zeros(40, 36);
    // value() throws if the call returned an error, so a failure cannot pass as zero timings.
    const auto [search, var] = refine_flow_at_level(textured(40, 36), textured(40, 36), flow, p, 2, nullptr).value();
    EXPECT_EQ(flow, FlowField::zeros(40, 36));
    EXPECT_GE(search, 0.0);
    if (!p.variational_refinement) {
      EXPECT_EQ(var, 0.0);
    }
  }
  // Mean normalisation makes a patch blind to a brightness offset.
  FlowField flow = FlowField::zeros(40, 36);
  // The added 0.1 shifts a patch and its mean alike and cancels up to rounding, hence a tolerance
  // instead of equality.
  refine_flow_at_level(textured(40, 36), textured(40, 36, 0, 0, 0.1f), flow,
                       search_only(OpticalFlowParams::default_preset()), 0, nullptr);
  for (float u : flow.u) EXPECT_NEAR(u, 0.0f, 1e-4f);
}

TEST(RefineFlowAtLevel, FindsAShiftFromAZeroSeed) {
  struct Case {
    float dx, dy;
  };
  for (const Case c : {Case{1.5f, 0.0f}, Case{-1.0f, 2.0f}}) {
    FlowField flow = FlowField::zeros(48, 40);
    refine_flow_at_level(textured(48, 40), textured(48, 40, c.dx, c.dy), flow,
                         search_only(OpticalFlowParams::default_preset()), 0, nullptr);
    // Pixel (24, 20) is the middle of the level, away from the borders where the shifted pattern
    // has no counterpart.
    EXPECT_NEAR(flow.u[20 * 48 + 24], c.dx, 0.05f);
    EXPECT_NEAR(flow.v[20 * 48 + 24], c.dy, 0.05f);
  }
}

TEST(RefineFlowAtLevel, UnequalSizesAreContractBreaks) {
  FlowField flow = FlowField::zeros(20, 20);
  // First B is one column wider than A; then A and B agree but the flow has one row more.
  EXPECT_THROW(refine_flow_at_level(textured(20, 20), textured(21, 20), flow, OpticalFlowParams::fast(), 0, nullptr),
               orvane::ContractViolation);
  EXPECT_THROW(refine_flow_at_level(textured(20, 19), textured(20, 19), flow, OpticalFlowParams::fast(), 0, nullptr),
               orvane::ContractViolation);
}

}  // namespace
}  // namespace orvane_core::features::optical_flow
