/*
 * Runs the flow with a device context and again with nullptr, which keeps it on the CPU, and
 * compares the two. Agreement is judged by p99_difference or max_abs_diff where rounding may
 * differ, and by exact equality where a call must fall back to the CPU, leave a flow alone or
 * repeat a device result. Reported seconds serve as the witness of where a level ran, since device
 * levels report zero refinement time. Most tests borrow one context from gpu_test::flow_context();
 * the tests that lose the context or lower its limits create their own, so the shared one stays
 * usable.
 */
#include "orvane_core/features/optical_flow/gpu/gpu_flow_context.hpp"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "orvane_core/features/optical_flow/dis.hpp"
#include "orvane_core/features/optical_flow/gpu/gpu_test_support.hpp"
#include "orvane_core/features/optical_flow/optical_flow.hpp"
#include "orvane_core/features/optical_flow/pyramid.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::optical_flow {
namespace gpu_flow_context_tests {

using gpu_test::gpu_texture;
using gpu_test::max_abs_diff;

// The 99th percentile over every pixel, borders included, of the larger component difference.
float p99_difference(const FlowField& x, const FlowField& y) {
  EXPECT_EQ(x.width, y.width);
  EXPECT_EQ(x.height, y.height);
  std::vector<float> d(x.pixel_count());
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = std::max(std::fabs(x.u[i] - y.u[i]), std::fabs(x.v[i] - y.v[i]));
  // An empty flow has to leave here, because size() - 1 below would wrap around to a huge unsigned
  // index.
  if (d.empty()) return 0.0f;
  // The rank is rounded down: 322 × 243 = 78,246 pixels give 0.99 × 78,245 = 77,462.55, so k =
  // 77,462 and up to 783 pixels may differ by more than the value returned.
  const std::size_t k = static_cast<std::size_t>(0.99 * static_cast<double>(d.size() - 1));
  // Only the element of rank k is needed, so a partial ordering is enough; it shuffles d, which no
  // longer maps to pixel positions afterwards.
  std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(k), d.end());
  return d[k];
}

// The preset comes in by value, so lowering the threshold for small test images changes only this
// copy.
OpticalFlowParams with_gpu_from(OpticalFlowParams p, std::uint32_t min_pixels) {
  p.gpu_min_pixels = min_pixels;
  return p;
}

TEST(GpuRunPlan, HighQualityAt1080p) {
  const OpticalFlowParams hq = OpticalFlowParams::high_quality();
  const std::optional<GpuRunPlan> plan = plan_gpu_run(hq, 1920, 1080);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->pyramid_levels, 7u);
  // Level 3 has 240 × 135 = 32,400 pixels and stays on the CPU, level 2 has 129,600 and goes to
  // the device. The tail is the level just coarser than the first device level, where the CPU part
  // ends.
  EXPECT_EQ(plan->tail, (GpuLevel{3, 240, 135}));
  EXPECT_EQ(plan->levels, (std::vector<GpuLevel>{{2, 480, 270}, {1, 960, 540}}));
  EXPECT_EQ(plan->final_upsamplings, 1u);
  const GpuPoolSizes pools = pool_sizes_for(plan->levels, hq);
  // The pools are sized by the largest level, here level 1 with 960 × 540 pixels, and not by the
  // sum of the levels.
  EXPECT_EQ(pools.pixels, 518'400u);
  EXPECT_EQ(pools.patches, 317u * 177);
  // "default" at 1080p stays below gpu_min_pixels; "fast" has no refinement to run on the device.
  EXPECT_FALSE(plan_gpu_run(OpticalFlowParams::default_preset(), 1920, 1080).has_value());
  EXPECT_FALSE(plan_gpu_run(OpticalFlowParams::fast(), 3840, 2160).has_value());
  // When the coarsest processed level already qualifies there is no tail.
  const std::optional<GpuRunPlan> all = plan_gpu_run(with_gpu_from(hq, 1), 320, 240);
  ASSERT_TRUE(all.has_value());
  EXPECT_FALSE(all->tail.has_value());
  // With a threshold of 1 pixel every processed level qualifies, so the list starts at the
  // coarsest of them, level 3 at 40 × 30.
  EXPECT_EQ(all->levels.front().level, 3u);
}

// Whole runs on the device against the CPU, for final upsamplings c = 1, 2 and 3.
TEST(GpuFlowContext, RunsAgreeWithTheCpuBordersIncluded) {
  const GpuFlowContext* gpu = gpu_test::flow_context();
  ORVANE_REQUIRE_GPU(gpu);
  OpticalFlowParams finest3 = OpticalFlowParams::default_preset();
  // Ending at level 3 leaves three doublings to full size, which is how the third case gets c = 3.
  finest3.finest_level = 3;
  struct Case {
    const char* name;
    OpticalFlowParams params;
    std::uint32_t width, height, final_upsamplings;
  };
  // The thresholds are chosen so that at least two levels reach the device. For "high_quality",
  // level 2 is 80 × 60 = 4,800 pixels and level 3 is 40 × 30 = 1,200, so 4,000 admits levels 2 and
  // 1. The sizes do not halve evenly either: 243 rows become 121, which double back to 242.
  const Case cases[] = {
      {"high_quality", with_gpu_from(OpticalFlowParams::high_quality(), 4000), 322, 243, 1},
      {"default", with_gpu_from(OpticalFlowParams::default_preset(), 1500), 401, 277, 2},
      {"finest 3", with_gpu_from(finest3, 400), 460, 300, 3},
  };
  for (const Case& c : cases) {
    const GrayImage a = gpu_texture(c.width, c.height), b = gpu_texture(c.width, c.height, 2.5f, -1.25f);
    const std::optional<GpuRunPlan> plan = plan_gpu_run(c.params, c.width, c.height);
    ASSERT_TRUE(plan.has_value()) << c.name;
    EXPECT_EQ(plan->final_upsamplings, c.final_upsamplings) << c.name;
    EXPECT_GE(plan->levels.size(), 2u) << c.name;
    const TimedFlow on_gpu = compute_optical_flow_timed(a, b, c.params, gpu);
    const TimedFlow on_cpu = compute_optical_flow_timed(a, b, c.params, nullptr);
    EXPECT_LT(p99_difference(on_gpu.flow, on_cpu.flow), 0.05f) << c.name;
    ASSERT_EQ(on_gpu.timings.per_level.size(), on_cpu.timings.per_level.size());
    for (const LevelTiming& row : on_gpu.timings.per_level) {
      // Smaller level numbers are finer and the plan lists the coarsest first, so everything from
      // front().level down ran on the device.
      const bool device = row.level <= plan->levels.front().level;
      // Device levels run in one submission and have no search or refinement seconds of their own,
      // so both are exactly zero; a CPU level must show time in at least one of them.
      EXPECT_EQ(row.dis_seconds == 0.0 && row.variational_seconds == 0.0, device) << c.name << " level " << row.level;
    }
  }
}

TEST(GpuFlowContext, PyramidAndItsTailAreTheCpuPyramid) {
  const GpuFlowContext* gpu = gpu_test::flow_context();
  ORVANE_REQUIRE_GPU(gpu);
  const GrayImage a = gpu_texture(101, 67), b = gpu_texture(101, 67, 1.0f);
  // Sizes halve rounding down: 101 × 67 becomes 50 × 33, then 25 × 16 at level 2, which the tail
  // entry has to state.
  const auto device = gpu->build_gpu_pyramid(a, b, 4, GpuLevel{2, 25, 16});
  ASSERT_TRUE(device.has_value());
  ASSERT_TRUE(device->tail.has_value());
  const ImagePyramid pa = ImagePyramid::build(a, 4), pb = ImagePyramid::build(b, 4);
  EXPECT_EQ(device->tail->first.width, 25u);
  EXPECT_LE(max_abs_diff(device->tail->first.data, pa.level(2).data), 1e-6f);
  EXPECT_LE(max_abs_diff(device->tail->second.data, pb.level(2).data), 1e-6f);
  // The last pool entry is the coarsest level, 3, at 12 × 8 after halving 25 × 16.
  EXPECT_EQ(device->pool.sizes.back(), std::make_pair(12u, 8u));
  EXPECT_FALSE(gpu->build_gpu_pyramid(a, b, 1, std::nullopt)->tail.has_value());
  // Zero levels is a caller's mistake, so it throws instead of coming back as a GpuError.
  EXPECT_THROW((void)gpu->build_gpu_pyramid(a, b, 0, std::nullopt), orvane::ContractViolation);
}

TEST(GpuFlowContext, LevelListsShortAndLong) {
  const GpuFlowContext* gpu = gpu_test::flow_context();
  ORVANE_REQUIRE_GPU(gpu);
  const OpticalFlowParams p = OpticalFlowParams::default_preset();
  const GrayImage a = gpu_texture(96, 80), b = gpu_texture(96, 80, 1.0f, 1.0f);
  const auto device = gpu->build_gpu_pyramid(a, b, 3, std::nullopt);
  ASSERT_TRUE(device.has_value());
  FlowField seed = FlowField::zeros(48, 40);
  // A nonzero seed tells a flow handed back untouched from one that was reset to zero.
  seed.u.assign(seed.u.size(), 0.25f);
  // An empty list hands the flow back untouched.
  EXPECT_EQ(gpu->run_gpu_levels_prebuilt(device->pool, {}, seed, p, 3).value(), seed);
  // One entry, no upsampling: the refined level-1 flow itself, as the CPU computes it.
  const FlowField one = gpu->run_gpu_levels_prebuilt(device->pool, {{1, 48, 40}}, seed, p, 0).value();
  FlowField cpu = seed;
  // The CPU side gets level 1 of its own pyramids and the level number 1, so that it refines the
  // same 48 × 40 images from the same seed.
  ASSERT_TRUE(refine_flow_at_level(ImagePyramid::build(a, 2).level(1), ImagePyramid::build(b, 2).level(1), cpu, p, 1,
                                   nullptr)
                  .has_value());
  EXPECT_EQ(one.width, 48u);
  EXPECT_LT(p99_difference(one, cpu), 1e-3f);
  // Levels must follow one another inside the pool.
  EXPECT_THROW((void)gpu->run_gpu_levels_prebuilt(device->pool, {{2, 24, 20}, {0, 96, 80}}, FlowField::zeros(24, 20), p, 0),
               orvane::ContractViolation);
  // The pool holds levels 0 to 2. The size 12 × 10 is what a level 3 would have, so the index
  // alone breaks the contract.
  EXPECT_THROW((void)gpu->run_gpu_levels_prebuilt(device->pool, {{3, 12, 10}}, FlowField::zeros(12, 10), p, 0),
               orvane::ContractViolation);
}

// Entries narrower or lower than a patch get zero flow, then their refinement, as on the CPU.
TEST(GpuFlowContext, ThinLevelsFollowTheCpuRule) {
  const GpuFlowContext* gpu = gpu_test::flow_context();
  ORVANE_REQUIRE_GPU(gpu);
  const OpticalFlowParams p = with_gpu_from(OpticalFlowParams::high_quality(), 1500);
  const GrayImage a = gpu_texture(4000, 24), b = gpu_texture(4000, 24, 1.5f, 0.0f);
  const std::optional<GpuRunPlan> plan = plan_gpu_run(p, 4000, 24);
  ASSERT_TRUE(plan.has_value());
  // Level 3 has 500 × 3 = 1,500 pixels and just meets the threshold; the height halves from 24 to
  // 12, 6 and 3 while the width keeps the levels large enough for the device.
  EXPECT_EQ(plan->levels, (std::vector<GpuLevel>{{3, 500, 3}, {2, 1000, 6}, {1, 2000, 12}}));
  const FlowField on_gpu = compute_optical_flow(a, b, p, gpu);
  const FlowField on_cpu = compute_optical_flow(a, b, p, nullptr);
  EXPECT_LT(p99_difference(on_gpu, on_cpu), 0.05f);
}

TEST(GpuFlowContext, SingleLevelRuns) {
  const GpuFlowContext* gpu = gpu_test::flow_context();
  ORVANE_REQUIRE_GPU(gpu);
  const GrayImage a = gpu_texture(64, 48), b = gpu_texture(64, 48, 1.0f, 0.5f);
  const OpticalFlowParams p = OpticalFlowParams::default_preset();
  FlowField searched = FlowField::zeros(64, 48), cpu_searched = searched;
  ASSERT_TRUE(gpu->run_dis_level(a, b, searched, p).has_value());
  OpticalFlowParams search_only = p;
  // Without refinement refine_flow_at_level stops after the search and densification, which is all
  // that run_dis_level does.
  search_only.variational_refinement = false;
  ASSERT_TRUE(refine_flow_at_level(a, b, cpu_searched, search_only, 0, nullptr).has_value());
  EXPECT_LE(max_abs_diff(searched.u, cpu_searched.u), 2e-3f);

  FlowField refined = FlowField::zeros(64, 48), cpu_refined = refined;
  // The level number selects the refinement parameters, so it must be the same 1 that the CPU call
  // below receives, although the images are full size.
  ASSERT_TRUE(gpu->run_dis_and_variational(a, b, refined, p, variational_params_at(p, 1)).has_value());
  ASSERT_TRUE(refine_flow_at_level(a, b, cpu_refined, p, 1, nullptr).has_value());
  EXPECT_LT(p99_difference(refined, cpu_refined), 1e-3f);

  // A level narrower than a patch is left as it was (the CPU would zero it).
  FlowField narrow = FlowField::zeros(7, 30);
  // Nonzero values make a level left alone distinguishable from a zeroed one.
  narrow.u.assign(narrow.u.size(), 3.0f);
  const FlowField before = narrow;
  ASSERT_TRUE(gpu->run_dis_level(gpu_texture(7, 30), gpu_texture(7, 30), narrow, p).has_value());
  EXPECT_EQ(narrow, before);
  // With 2-pixel patches a 2-pixel-high level is searched, but not refined.
  OpticalFlowParams tiny = p;
  tiny.patch_size = 2;
  FlowField low = FlowField::zeros(30, 2);
  low.u.assign(low.u.size(), 0.5f);
  FlowField low_searched = low;
  ASSERT_TRUE(gpu->run_dis_and_variational(gpu_texture(30, 2), gpu_texture(30, 2, 1.0f), low, tiny,
                                           variational_params_at(tiny, 0))
                  .has_value());
  // The combined call skips the whole level below 3 pixels, its search included, so all 30 × 2 =
  // 60 values keep the seed; the search alone, further down, does change them.
  EXPECT_EQ(low.u, std::vector<float>(60, 0.5f));
  ASSERT_TRUE(gpu->run_dis_level(gpu_texture(30, 2), gpu_texture(30, 2, 1.0f), low_searched, tiny).has_value());
  EXPECT_NE(low_searched.u, std::vector<float>(60, 0.5f));
  // The images are 64 × 48 and the flow is 7 × 30, and mismatched sizes throw before any question
  // of a level being too narrow.
  EXPECT_THROW((void)gpu->run_dis_level(a, b, narrow, p), orvane::ContractViolation);
}

// A level of exactly gpu_min_pixels goes to the device (no refinement seconds of its own), one
// pixel fewer stays on the CPU; "fast" sends such levels through the search alone.
TEST(GpuFlowContext, LevelsReachTheDeviceFromGpuMinPixels) {
  const GpuFlowContext* gpu = gpu_test::flow_context();
  ORVANE_REQUIRE_GPU(gpu);
  const OpticalFlowParams p = OpticalFlowParams::default_preset();
  // 250 × 200 is 50,000 pixels and 249 × 200 is 49,800, so the two levels lie on either side of
  // the preset's threshold.
  FlowField at = FlowField::zeros(250, 200), below = FlowField::zeros(249, 200);
  const auto on_device = refine_flow_at_level(gpu_texture(250, 200), gpu_texture(250, 200, 1.0f), at, p, 0, gpu);
  const auto on_cpu = refine_flow_at_level(gpu_texture(249, 200), gpu_texture(249, 200, 1.0f), below, p, 0, gpu);
  ASSERT_TRUE(on_device.has_value() && on_cpu.has_value());
  // The second value is the refinement time, which stays zero when the device did the work.
  EXPECT_EQ(on_device->second, 0.0);
  EXPECT_GT(on_cpu->second, 0.0);

  const OpticalFlowParams fast = with_gpu_from(OpticalFlowParams::fast(), 2000);
  const GrayImage a = gpu_texture(480, 400), b = gpu_texture(480, 400, 2.0f, 1.0f);
  EXPECT_LT(p99_difference(compute_optical_flow(a, b, fast, gpu), compute_optical_flow(a, b, fast, nullptr)), 0.05f);
}

TEST(GpuFlowContext, TwoThreadsAtOnceGetTheirOwnResults) {
  const GpuFlowContext* gpu = gpu_test::flow_context();
  ORVANE_REQUIRE_GPU(gpu);
  const OpticalFlowParams p = with_gpu_from(OpticalFlowParams::high_quality(), 3000);
  const GrayImage a = gpu_texture(240, 180);
  const GrayImage b[2] = {gpu_texture(240, 180, 2.0f, 0.0f), gpu_texture(240, 180, -1.0f, 1.5f)};
  FlowField alone[2], together[2];
  // The reference results are made one after the other before any thread starts, so they cannot be
  // affected by sharing the device.
  for (int i = 0; i < 2; ++i) alone[i] = compute_optical_flow(a, b[i], p, gpu);
  std::thread t0([&] {
    // Several rounds make it likelier that the jobs of the two threads interleave. Each thread
    // writes only its own element of `together`, which is read after both joins.
    for (int round = 0; round < 3; ++round) together[0] = compute_optical_flow(a, b[0], p, gpu);
  });
  std::thread t1([&] {
    for (int round = 0; round < 3; ++round) together[1] = compute_optical_flow(a, b[1], p, gpu);
  });
  t0.join();
  t1.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(together[i], alone[i]) << i;
    EXPECT_LT(p99_difference(together[i], compute_optical_flow(a, b[i], p, nullptr)), 0.05f) << i;
  }
}

// A failed read-back or a lost context reruns the call on the CPU: the bits of a call without the GPU.
TEST(GpuFlowContext, DeviceFailuresGiveTheCpuResult) {
  // Has to come before create(), which settles whether a software renderer counts as a device.
  gpu_test::allow_software_renderer();
  const std::optional<GpuFlowContext> gpu = GpuFlowContext::create();  // its own, since it is lost below
  if (!gpu) GTEST_SKIP() << "no GL 4.5 compute device here";
  const OpticalFlowParams p = with_gpu_from(OpticalFlowParams::high_quality(), 3000);
  const GrayImage a = gpu_texture(200, 150), b = gpu_texture(200, 150, 1.0f, 0.5f);
  const TimedFlow cpu = compute_optical_flow_timed(a, b, p, nullptr);
  const FlowField device = compute_optical_flow(a, b, p, &*gpu);
  // If both sides gave the same bits, the equalities below could not show which of them produced a
  // result.
  ASSERT_NE(device, cpu.flow) << "the device's own result differs in rounding";

  // The failure is armed for one read-back only, so it hits the next call and the one after it
  // must match `device` again.
  gpu->fail_next_read_back_for_testing();
  const TimedFlow after_failure = compute_optical_flow_timed(a, b, p, &*gpu);
  EXPECT_EQ(after_failure.flow, cpu.flow);
  EXPECT_GT(after_failure.timings.variational_total, 0.0) << "every level ran on the CPU";
  EXPECT_EQ(compute_optical_flow(a, b, p, &*gpu), device) << "the next call is on the device again";

  FlowField init = FlowField::zeros(200, 150);
  init.u.assign(init.u.size(), 1.0f);
  const FlowField cpu_init = compute_optical_flow_with_init(a, b, p, init, nullptr);
  // The loss is permanent, so every comparison that needs a working device has to stand above this
  // line.
  gpu->lose_context_for_testing();
  EXPECT_EQ(compute_optical_flow(a, b, p, &*gpu), cpu.flow);
  EXPECT_EQ(compute_optical_flow_with_init(a, b, p, init, &*gpu), cpu_init);
  FlowField level = FlowField::zeros(200, 150);
  // The fallback belongs to the compute functions; a direct call on the context reports the error
  // to its caller instead.
  const auto refused = gpu->run_dis_level(a, b, level, p);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "GPU context lost");
  EXPECT_EQ(level, FlowField::zeros(200, 150)) << "a failed call leaves the flow as it was";
}

// Levels over the device's limits run on the CPU, the others on the device, one at a time.
TEST(GpuFlowContext, LevelsOverTheLimitsRunOnTheCpu) {
  gpu_test::allow_software_renderer();
  GpuLimits low;
  low.max_storage_buffer_binding_size = 100'000;  // the refinement's coefficients of 6,250 pixels
  const std::optional<GpuFlowContext> gpu = GpuFlowContext::create_with_limits(low);
  if (!gpu) GTEST_SKIP() << "no GL 4.5 compute device here";
  EXPECT_EQ(gpu->limits().max_storage_buffer_binding_size, 100'000u);
  // "default" at 480 × 320 processes levels 4 (30 × 20), 3 (60 × 40) and 2 (120 × 80).
  const OpticalFlowParams p = with_gpu_from(OpticalFlowParams::default_preset(), 2000);
  EXPECT_TRUE(gpu->fits_level(60, 40, p));
  // At 100,000 / 6,250 = 16 bytes a pixel, level 3 needs 2,400 × 16 = 38,400 bytes and fits, while
  // level 2 needs 9,600 × 16 = 153,600 and does not.
  EXPECT_FALSE(gpu->fits_level(120, 80, p));
  // One level over the limit rules out the whole run, which is why the levels are then placed one
  // by one.
  EXPECT_FALSE(gpu->fits_run(*plan_gpu_run(p, 480, 320), 480, 320, p));
  const GrayImage a = gpu_texture(480, 320), b = gpu_texture(480, 320, 2.0f, -1.0f);
  const TimedFlow on_gpu = compute_optical_flow_timed(a, b, p, &*gpu);
  const TimedFlow on_cpu = compute_optical_flow_timed(a, b, p, nullptr);
  EXPECT_LT(p99_difference(on_gpu.flow, on_cpu.flow), 0.05f);
  ASSERT_EQ(on_gpu.timings.per_level.size(), 3u);
  // Rows are ordered coarsest first, so index 0 is level 4, whose 30 × 20 = 600 pixels are under
  // the threshold of 2,000.
  EXPECT_GT(on_gpu.timings.per_level[0].variational_seconds, 0.0) << "level 4 is below gpu_min_pixels";
  EXPECT_EQ(on_gpu.timings.per_level[1].variational_seconds, 0.0) << "level 3 fits the device";
  EXPECT_GT(on_gpu.timings.per_level[2].variational_seconds, 0.0) << "level 2 does not";
  // Under the default limits the same call runs the fine end in one go.
  const GpuFlowContext* full = gpu_test::flow_context();
  ASSERT_NE(full, nullptr);
  EXPECT_TRUE(full->fits_run(*plan_gpu_run(p, 480, 320), 480, 320, p));
}

}  // namespace gpu_flow_context_tests
}  // namespace orvane_core::features::optical_flow
