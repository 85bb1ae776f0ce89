/*
 * Runs the GPU inverse search and densification on one level and compares the results with the CPU
 * code or with values known in advance. device_search is the common path: it builds pipeline and
 * pool, records, submits and reads back on the device's thread, then hands plain vectors to the
 * tests. The tests that need a device get it from gpu_test::context() and pass it through
 * ORVANE_REQUIRE_GPU before using it. The grid and record test needs no device at all.
 */
#include "orvane_core/features/optical_flow/gpu/dis_pipeline.hpp"

#include <gtest/gtest.h>

#include "orvane_core/features/optical_flow/dis.hpp"
#include "orvane_core/features/optical_flow/gpu/context.hpp"
#include "orvane_core/features/optical_flow/gpu/gpu_test_support.hpp"
#include "orvane_core/features/optical_flow/variational.hpp"

namespace orvane_core::features::optical_flow {
namespace dis_pipeline_tests {

using gpu_test::gpu_texture;
using gpu_test::max_abs_diff;

// Every buffer the search writes, read back after one level.
struct SearchResult {
  // The gradients hold one value per pixel and the patch flows one per patch, so the two pairs
  // differ in length.
  std::vector<float> grad_x, grad_y, patch_u, patch_v;
  FlowField flow;
  // Length of the recorded command list, which lets a test tell a level that recorded nothing from
  // one whose results merely happen to be zero.
  std::size_t commands = 0;
};

SearchResult device_search(const GlDevice& d, const GrayImage& a, const GrayImage& b, const FlowField& initial,
                           const OpticalFlowParams& params) {
  // Buffer creation, submission and read-back check that they are on the device's thread, so the
  // whole sequence runs as one job there. The lambda may capture by reference because run returns
  // its result to the waiting caller.
  return d.run([&] {
    const GpuDisPipeline p = GpuDisPipeline::create(d).value();
    const GpuPatchGrid grid = GpuPatchGrid::of(a.width, a.height, params.patch_size, params.patch_overlap);
    const DisBufferPool pool = p.create_pool(d, a.pixel_count(), grid.count());
    CommandEncoder encoder;
    p.upload_and_encode(pool, d, encoder, a, b.data, initial, params);
    CommandBuffer commands = std::move(encoder).finish();
    SearchResult r;
    // Counted before submit, which takes the command buffer by move.
    r.commands = commands.commands.size();
    EXPECT_TRUE(d.submit(std::move(commands)).has_value());
    const std::size_t n = a.pixel_count(), m = grid.count();
    r.grad_x = read_buffer(d, pool.grad_x, n).value();
    r.grad_y = read_buffer(d, pool.grad_y, n).value();
    r.patch_u = read_buffer(d, pool.patch_flow_u, m).value();
    r.patch_v = read_buffer(d, pool.patch_flow_v, m).value();
    r.flow = FlowField::from_split(a.width, a.height, read_buffer(d, pool.out_flow_u, n).value(),
                                   read_buffer(d, pool.out_flow_v, n).value());
    return r;
  });
}

// The device passes end at densification, so the CPU run must leave out its variational step for
// the two flows to be comparable.
OpticalFlowParams search_only(OpticalFlowParams p) {
  p.variational_refinement = false;
  return p;
}

FlowField constant_flow(std::uint32_t w, std::uint32_t h, float u, float v) {
  FlowField f = FlowField::zeros(w, h);
  f.u.assign(f.u.size(), u);
  f.v.assign(f.v.size(), v);
  return f;
}

TEST(GpuPatchGrid, StrideAndCountsAsOnTheCpu) {
  // The stride is the whole part of the patch size times (1 - overlap): 8 × 0.7 = 5.6 gives 5, 8 ×
  // 0.6 = 4.8 gives 4, and 12 × 0.25 gives 3.
  EXPECT_EQ(GpuPatchGrid::of(100, 100, 8, 0.3f).stride, 5u);
  EXPECT_EQ(GpuPatchGrid::of(100, 100, 8, 0.4f).stride, 4u);
  EXPECT_EQ(GpuPatchGrid::of(100, 100, 12, 0.75f).stride, 3u);
  // Across, (20 - 8) / 5 rounds down to 2, plus one makes 3 patches starting at 0, 5 and 10. Down,
  // (9 - 8) / 5 rounds to 0, which leaves 1.
  const GpuPatchGrid g = GpuPatchGrid::of(20, 9, 8, 0.3f);
  EXPECT_EQ(std::make_pair(g.num_patches_x, g.num_patches_y), std::make_pair(3u, 1u));
  EXPECT_TRUE(GpuPatchGrid::of(7, 40, 8, 0.4f).empty());
  // The 30 patches per axis follow from patch 12 and stride 3: (100 - 12) / 3 rounds down to 29,
  // plus one.
  EXPECT_EQ(GpuDisPipeline::search_record(100, 100, OpticalFlowParams::high_quality()),
            (std::array<std::uint32_t, 8>{100, 100, 12, 3, 30, 30, 16, 1}));
  EXPECT_EQ(GpuDisPipeline::densify_record(20, 9, 8, 0.3f), (std::array<std::uint32_t, 8>{20, 9, 8, 5, 3, 1, 0, 0}));
}

TEST(GpuDisPipeline, GradientsAreTheCpuGradients) {
  const GpuContext* ctx = gpu_test::context();
  ORVANE_REQUIRE_GPU(ctx);
  const GrayImage a = gpu_texture(37, 23), b = gpu_texture(37, 23, 1.0f, 0.5f);
  const SearchResult r = device_search(*ctx->device, a, b, FlowField::zeros(37, 23), OpticalFlowParams::fast());
  const auto [gx, gy] = compute_image_gradients(a);
  // Compared for exact equality, unlike the flow: a reordered sum or changed rounding in the
  // gradient shader fails here.
  EXPECT_EQ(r.grad_x, gx.data);
  EXPECT_EQ(r.grad_y, gy.data);
}

// Search and densification of one level against refine_flow_at_level without refinement, for each
// preset's patch, seeds that move the patches off the border, and with and without normalisation.
TEST(GpuDisPipeline, SearchAndDensificationMatchTheCpu) {
  const GpuContext* ctx = gpu_test::context();
  ORVANE_REQUIRE_GPU(ctx);
  struct Case {
    const char* name;
    OpticalFlowParams params;
    float seed_u, seed_v;
  };
  OpticalFlowParams plain = OpticalFlowParams::default_preset();
  plain.normalize = false;
  OpticalFlowParams odd = OpticalFlowParams::default_preset();
  odd.patch_size = 7;  // 49 pixels: sums in order, not in lanes
  OpticalFlowParams even = OpticalFlowParams::default_preset();
  even.patch_size = 6;  // 36 pixels in lanes across rows
  OpticalFlowParams large = OpticalFlowParams::default_preset();
  large.patch_size = 20;  // beyond the private cache
  const Case cases[] = {
      {"fast", OpticalFlowParams::fast(), 0.0f, 0.0f},
      {"default", OpticalFlowParams::default_preset(), 1.0f, -0.5f},
      {"high_quality", OpticalFlowParams::high_quality(), -2.0f, 1.5f},
      {"not normalised", plain, 0.5f, 0.5f},
      {"odd patch", odd, 0.0f, 0.0f},
      {"even patch", even, 1.0f, 1.0f},
      {"large patch", large, 0.5f, 0.0f},
  };
  const GrayImage a = gpu_texture(83, 61), b = gpu_texture(83, 61, 2.3f, -1.2f);
  for (const Case& c : cases) {
    const OpticalFlowParams p = search_only(c.params);
    const FlowField seed = constant_flow(83, 61, c.seed_u, c.seed_v);
    // refine_flow_at_level refines its flow argument in place, so the CPU starts from a copy and
    // the device still gets the untouched seed.
    FlowField cpu = seed;
    ASSERT_TRUE(refine_flow_at_level(a, b, cpu, p, 0, nullptr).has_value());
    const SearchResult gpu = device_search(*ctx->device, a, b, seed, p);
    // A small tolerance instead of equality, since the iterated search and the weighted gather may
    // round differently on the two sides.
    EXPECT_LE(max_abs_diff(gpu.flow.u, cpu.u), 2e-3f) << c.name;
    EXPECT_LE(max_abs_diff(gpu.flow.v, cpu.v), 2e-3f) << c.name;
    // The recovered shift, as a sanity check of both.
    EXPECT_NEAR(gpu.flow.u[30 * 83 + 40], 2.3f, 0.25f) << c.name;
  }
}

TEST(GpuDisPipeline, PatchesThatCannotMoveKeepTheirSeed) {
  const GpuContext* ctx = gpu_test::context();
  ORVANE_REQUIRE_GPU(ctx);
  const GlDevice& d = *ctx->device;
  const GrayImage flat = GrayImage::from_data(24, 24, std::vector<float>(576, 0.5f));
  const FlowField seed = constant_flow(24, 24, 2.0f, -1.0f);
  // A constant reference patch has no gradient structure (det = 0).
  const SearchResult singular = device_search(d, flat, gpu_texture(24, 24), seed, OpticalFlowParams::default_preset());
  // Patch flows are checked rather than the dense flow, so densification cannot hide a patch that
  // moved.
  for (float u : singular.patch_u) EXPECT_EQ(u, 2.0f);
  for (float v : singular.patch_v) EXPECT_EQ(v, -1.0f);
  // No descent steps: every patch keeps its seed.
  OpticalFlowParams still = OpticalFlowParams::default_preset();
  still.grad_descent_iterations = 0;
  const SearchResult none = device_search(d, gpu_texture(24, 24), gpu_texture(24, 24, 1.0f), seed, still);
  for (float u : none.patch_u) EXPECT_EQ(u, 2.0f);
  // A search pulled far from its seed (the target is another picture) is reset to it.
  OpticalFlowParams strong = OpticalFlowParams::default_preset();
  strong.grad_descent_iterations = 40;
  GrayImage far = gpu_texture(24, 24, 9.0f, 0.0f);
  // Inverting the brightness on top of the shift leaves no good match near the seed, which drives
  // the descent away from it.
  for (std::size_t i = 0; i < far.data.size(); ++i) far.data[i] = 1.0f - far.data[i];
  const SearchResult reset = device_search(d, gpu_texture(24, 24), far, FlowField::zeros(24, 24), strong);
  FlowField cpu = FlowField::zeros(24, 24);
  ASSERT_TRUE(refine_flow_at_level(gpu_texture(24, 24), far, cpu, search_only(strong), 0, nullptr).has_value());
  EXPECT_LE(max_abs_diff(reset.flow.u, cpu.u), 2e-3f);
  for (std::size_t i = 0; i < reset.patch_u.size(); ++i) {
    const float du = reset.patch_u[i], dv = reset.patch_v[i];
    // The seed is zero, so the patch flow is itself the displacement. Its squared length may reach
    // 64 = 8 × 8, the default patch size squared.
    EXPECT_LE(du * du + dv * dv, 64.0f) << "patch " << i;
  }
}

TEST(GpuDisPipeline, UncoveredColumnsAndTooSmallLevels) {
  const GpuContext* ctx = gpu_test::context();
  ORVANE_REQUIRE_GPU(ctx);
  // W = 20, P = 8, stride 5: three patch columns reach column 17; 18 and 19 get zero flow, as do the
  // rows from 8 on below the one patch row.
  const SearchResult r =
      device_search(*ctx->device, gpu_texture(20, 12), gpu_texture(20, 12, 0.5f), constant_flow(20, 12, 1.0f, 0.0f),
                    OpticalFlowParams::fast());
  // Three columns times one row: (12 - 8) / 5 rounds down to 0, so a second row does not fit.
  EXPECT_EQ(r.patch_u.size(), 3u);
  for (std::uint32_t row = 0; row < 12; ++row) {
    for (std::uint32_t col = 0; col < 20; ++col) {
      // The last patch starts at column 10 and covers 10 to 17. The seed of 1 keeps covered pixels
      // away from zero, so a non-zero value marks coverage.
      const bool covered = row < 8 && col < 18;
      EXPECT_EQ(r.flow.u[row * 20 + col] != 0.0f, covered) << col << ", " << row;
    }
  }
  // A 7 × 40 level with P = 8 records and writes nothing.
  const SearchResult tiny =
      device_search(*ctx->device, gpu_texture(7, 40), gpu_texture(7, 40), constant_flow(7, 40, 1.0f, 1.0f),
                    OpticalFlowParams::default_preset());
  EXPECT_EQ(tiny.commands, 0u);
  // create_buffer zeroes buffers that are not made for mapping, so an untouched output reads back
  // as zero flow although the seed was 1.
  EXPECT_EQ(tiny.flow, FlowField::zeros(7, 40)) << "the pool's result stays as it was made";
}

}  // namespace dis_pipeline_tests
}  // namespace orvane_core::features::optical_flow
