/*
 * Runs the public flow entry points end to end on synthetic images: a smooth texture whose shift
 * is known exactly, and flat images, whose pixels give matching nothing to follow. Expected level
 * numbers and zero margins follow from level_range and the image size. Exact comparisons with a
 * reference run cover thread counts, scalar kernels and caller-owned storage. The tests pass no
 * GPU context, so the flow is computed on the CPU.
 */
#include "orvane_core/features/optical_flow/optical_flow.hpp"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "orvane_core/features/optical_flow/gpu/gpu_flow_context.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::optical_flow {
namespace {

float texture(float x, float y) {
  return 0.5f + 0.2f * std::sin(0.21f * x + 0.09f * y) + 0.15f * std::cos(0.13f * x - 0.24f * y) +
         0.1f * std::sin(0.37f * x * 0.5f + 0.41f * y);
}

// The pixel at x samples the texture at x − dx, so what lies at x in the unshifted image lies at x
// + dx here, and the true flow from that image to this one is (+dx, +dy).
GrayImage textured(std::uint32_t w, std::uint32_t h, float dx = 0.0f, float dy = 0.0f) {
  std::vector<float> d(static_cast<std::size_t>(w) * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) d[y * w + x] = texture(static_cast<float>(x) - dx, static_cast<float>(y) - dy);
  return GrayImage::from_data(w, h, std::move(d));
}

GrayImage flat(std::uint32_t w, std::uint32_t h) {
  return GrayImage::from_data(w, h, std::vector<float>(static_cast<std::size_t>(w) * h, 0.5f));
}

std::vector<OpticalFlowParams> presets() {
  return {OpticalFlowParams::fast(), OpticalFlowParams::default_preset(), OpticalFlowParams::high_quality()};
}

TEST(OpticalFlow, IdenticalImagesGiveZeroFlowInEveryPreset) {
  const GrayImage a = textured(160, 120);
  for (const OpticalFlowParams& p : presets()) EXPECT_EQ(compute_optical_flow(a, a, p), FlowField::zeros(160, 120));
}

TEST(OpticalFlow, LevelsTimingsAndTheZeroMargin) {
  // At width 1920 with patch size 8, 3840 / 40 = 96 and log2 floors to 6; the finest level is 6 −
  // 2 = 4, so levels 6, 5 and 4 run. Level 6 measures 1920 >> 6 = 30 by 1080 >> 6 = 16.
  const TimedFlow hd = compute_optical_flow_timed(flat(1920, 1080), flat(1920, 1080), OpticalFlowParams::default_preset());
  EXPECT_EQ(hd.timings.levels_processed, 3u);
  ASSERT_EQ(hd.timings.per_level.size(), 3u);
  const LevelTiming& first = hd.timings.per_level[0];
  EXPECT_EQ(std::make_tuple(first.level, first.width, first.height), std::make_tuple(6u, 30u, 16u));
  EXPECT_EQ(hd.timings.per_level[2].level, 4u);
  EXPECT_EQ(hd.flow.width, 1920u);
  EXPECT_EQ(hd.flow.height, 1080u);
  EXPECT_GE(hd.timings.total, hd.timings.pyramid_build);

  // Only the width sets the range: 3840 / 60 = 64 gives level 6, although 40 >> 6 leaves no rows
  // there. That level still gets its timing entry, hence six for levels 6 down to 1.
  const TimedFlow hq = compute_optical_flow_timed(flat(1920, 40), flat(1920, 40), OpticalFlowParams::high_quality());
  ASSERT_EQ(hq.timings.per_level.size(), 6u);
  EXPECT_EQ(hq.timings.per_level.back().level, 1u);

  // Width 15 derives a coarsest level of 0, below the preset's fixed finest level 3, so the range
  // collapses to level 3 alone.
  const TimedFlow fast = compute_optical_flow_timed(flat(15, 20), flat(15, 20), OpticalFlowParams::fast());
  ASSERT_EQ(fast.timings.per_level.size(), 1u);
  EXPECT_EQ(fast.timings.per_level[0].level, 3u);
  EXPECT_EQ(fast.timings.variational_total, 0.0);
}

TEST(OpticalFlow, ZeroMarginFromTheFinestLevel) {
  // The last rows that the 16× upsampled level-4 flow does not reach are zero, whatever came before.
  const GrayImage a = flat(1920, 1080);
  // A start of 16 everywhere makes the margin tell itself apart from computed flow. Level 4 has
  // 1080 >> 4 = 67 rows, and 67 · 16 = 1072, so row 1071 is the last one that upsampling fills.
  FlowField init = FlowField::zeros(1920, 1080);
  init.u.assign(init.u.size(), 16.0f);
  const FlowField out = compute_optical_flow_with_init(a, a, OpticalFlowParams::default_preset(), init);
  EXPECT_GT(out.u[1071 * 1920 + 960], 1.0f);
  for (std::uint32_t r = 1072; r < 1080; ++r) EXPECT_EQ(out.u[r * 1920 + 960], 0.0f) << r;

  // A 15-wide image with "fast": level 3 is 1 column, brought up 8×, so columns 8 on are zero.
  FlowField narrow_init = FlowField::zeros(15, 24);
  narrow_init.u.assign(narrow_init.u.size(), 8.0f);
  const FlowField narrow = compute_optical_flow_with_init(flat(15, 24), flat(15, 24), OpticalFlowParams::fast(), narrow_init);
  for (std::uint32_t c = 8; c < 15; ++c) EXPECT_EQ(narrow.u[5 * 15 + c], 0.0f);
}

TEST(OpticalFlow, WithInitKeepsAConstantFlowOnFlatImages) {
  // Width 64 gives levels 1 and 0. Ending at level 0 leaves no zero margin, so every pixel can be
  // compared.
  FlowField init = FlowField::zeros(64, 64);
  init.u.assign(init.u.size(), 8.0f);
  const FlowField out = compute_optical_flow_with_init(flat(64, 64), flat(64, 64), OpticalFlowParams::default_preset(), init);
  for (std::size_t i = 0; i < out.u.size(); ++i) {
    ASSERT_FLOAT_EQ(out.u[i], 8.0f) << i;
    ASSERT_EQ(out.v[i], 0.0f);
  }
}

// Taking only the central half in each direction keeps out the borders, where shifted content
// leaves the frame, and a median tolerates scattered bad matches. For 192 × 144 that is 96 · 72 =
// 6912 values; an even count yields the upper of the two middle ones. Both sizes must be at least
// 2, or there is nothing to index.
float interior_median(const std::vector<float>& values, std::uint32_t w, std::uint32_t h) {
  std::vector<float> inner;
  for (std::uint32_t y = h / 4; y < 3 * h / 4; ++y)
    for (std::uint32_t x = w / 4; x < 3 * w / 4; ++x) inner.push_back(values[y * w + x]);
  std::nth_element(inner.begin(), inner.begin() + static_cast<std::ptrdiff_t>(inner.size() / 2), inner.end());
  return inner[inner.size() / 2];
}

TEST(OpticalFlow, RecoversShiftsOfATexture) {
  struct Case {
    float dx, dy;
  };
  for (const Case c : {Case{3.0f, 0.0f}, Case{3.0f, -2.0f}})
    for (const OpticalFlowParams& p : {OpticalFlowParams::default_preset(), OpticalFlowParams::high_quality()}) {
      const FlowField f = compute_optical_flow(textured(192, 144), textured(192, 144, c.dx, c.dy), p);
      EXPECT_NEAR(interior_median(f.u, 192, 144), c.dx, 0.2f);
      EXPECT_NEAR(interior_median(f.v, 192, 144), c.dy, 0.2f);
    }
}

TEST(OpticalFlow, SameBitsOnOneThreadAndOnAll) {
  // Large enough that the finer levels split into several bands of rows.
  const GrayImage a = textured(640, 480), b = textured(640, 480, 2.3f, -1.1f);
  for (const OpticalFlowParams& p : presets()) {
    const FlowField all = compute_optical_flow(a, b, p);
    for (const int threads : {1, 2, 8}) {
      // The limit ends with each pass of this loop, so the thread counts are tried one by one
      // against a reference computed without it.
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      EXPECT_EQ(compute_optical_flow(a, b, p), all) << threads << " threads";
    }
    // The eight-lane kernels give the bits of the scalar ones.
    orvane_core_base::numeric::ForceScalarKernels scalar;
    // The scalar switch lives until the end of the preset's pass, so it has to come after the
    // reference and the thread runs; the next preset's reference is computed without it.
    EXPECT_EQ(compute_optical_flow(a, b, p), all) << "scalar kernels";
  }
}

TEST(OpticalFlow, EmptyImagesAndUnequalSizes) {
  const TimedFlow empty = compute_optical_flow_timed(flat(0, 5), flat(0, 5), OpticalFlowParams::fast());
  EXPECT_EQ(empty.flow.width, 0u);
  EXPECT_EQ(empty.flow.height, 5u);
  EXPECT_TRUE(empty.flow.u.empty());
  EXPECT_EQ(empty.timings.levels_processed, 0u);
  // Width and height are made unequal in turn, so checking just one of them would not be enough.
  EXPECT_THROW(compute_optical_flow(flat(10, 10), flat(11, 10), OpticalFlowParams::fast()), orvane::ContractViolation);
  EXPECT_THROW(compute_optical_flow(flat(10, 10), flat(10, 11), OpticalFlowParams::fast()), orvane::ContractViolation);
  EXPECT_THROW(compute_optical_flow_with_init(flat(10, 10), flat(10, 10), OpticalFlowParams::fast(), FlowField::zeros(9, 10)),
               orvane::ContractViolation);
}

TEST(OpticalFlowInto, TheCallersStorageGetsTheBitsOfTheOwnedField) {
  // Odd sizes: the last upsampling's crop and zero margin are written into the storage too.
  for (const auto& [w, h] : {std::pair{97u, 61u}, std::pair{130u, 96u}}) {
    const GrayImage a = textured(w, h), b = textured(w, h, 1.4f, -0.6f);
    FlowField initial = FlowField::zeros(w, h);
    for (std::size_t i = 0; i < initial.pixel_count(); ++i) {
      // i % w is the column, so u ramps from 0 to 0.192 across a 97-wide row while v stays
      // constant.
      initial.u[i] = 0.002f * static_cast<float>(i % w);
      initial.v[i] = -0.5f;
    }
    for (const OpticalFlowParams& p : presets()) {
      const std::size_t n = a.pixel_count();
      // NaN differs from any finite flow value, so an element the call leaves unwritten, margin
      // included, fails the comparison.
      std::vector<float> u(n, std::nanf("")), v(n, std::nanf(""));
      compute_optical_flow_into(a, b, p, nullptr, {u, v});
      EXPECT_EQ(FlowField::from_split(w, h, u, v), compute_optical_flow(a, b, p)) << w << "x" << h;
      // Without the refill, u left over from the previous call could pass for this call's output.
      std::fill(u.begin(), u.end(), std::nanf(""));
      const OpticalFlowTimings t = compute_optical_flow_timed_into(a, b, p, nullptr, {u, v});
      EXPECT_EQ(FlowField::from_split(w, h, u, v), compute_optical_flow(a, b, p));
      EXPECT_EQ(t.levels_processed, compute_optical_flow_timed(a, b, p).timings.levels_processed);
      std::fill(v.begin(), v.end(), std::nanf(""));
      compute_optical_flow_with_init_into(a, b, p, initial.as_ref(), nullptr, {u, v});
      EXPECT_EQ(FlowField::from_split(w, h, u, v), compute_optical_flow_with_init(a, b, p, initial));
    }
  }
  const GrayImage a = textured(40, 30);
  // 40 · 30 = 1200 values are needed. Passing the short list first as v and then as u shows that
  // both lengths are checked.
  std::vector<float> u(1200), v(1199);
  EXPECT_THROW(compute_optical_flow_into(a, a, OpticalFlowParams::fast(), nullptr, {u, v}), orvane::ContractViolation);
  EXPECT_THROW(compute_optical_flow_into(a, a, OpticalFlowParams::fast(), nullptr, {v, u}), orvane::ContractViolation);
  std::vector<float> none;
  compute_optical_flow_into(flat(0, 4), flat(0, 4), OpticalFlowParams::fast(), nullptr, {none, none});
}

}  // namespace
}  // namespace orvane_core::features::optical_flow
