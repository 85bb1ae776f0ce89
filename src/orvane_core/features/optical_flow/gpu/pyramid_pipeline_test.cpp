/*
 * Checks the device passes against the CPU versions of the same operations. The helpers build a
 * pipeline, upload the input, record and submit the dispatches and read the result back, with the
 * device work of each inside one run callback. The results are compared within a small tolerance
 * or, for constant fields, exactly, and the tests skip when no device can be opened.
 */
#include "orvane_core/features/optical_flow/gpu/pyramid_pipeline.hpp"

#include <array>
#include <random>

#include <gtest/gtest.h>

#include "orvane_core/features/optical_flow/gpu/context.hpp"
#include "orvane_core/features/optical_flow/gpu/gpu_test_support.hpp"
#include "orvane_core/features/optical_flow/pyramid.hpp"

namespace orvane_core::features::optical_flow {
namespace pyramid_pipeline_tests {

constexpr std::uint32_t kStorageBuffer = buffer_usage::storage | buffer_usage::copy_src | buffer_usage::copy_dst;

// A fixed seed repeats the same pixels from run to run, so a failing size can be reproduced.
GrayImage random_image(std::uint32_t w, std::uint32_t h, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> d(static_cast<std::size_t>(w) * h);
  for (float& x : d) x = unit(rng);
  return GrayImage::from_data(w, h, std::move(d));
}

// One 2× reduction on the device, read back.
std::vector<float> device_reduction(const GlDevice& d, const GrayImage& img) {
  return d.run([&] {
    // value() throws if a shader fails to build, which fails the test.
    const GpuPyramidPipeline p = GpuPyramidPipeline::create(d).value();
    // Level 0 takes the input and level 1 the result, so two levels are enough, and the pool's own
    // rounding down gives level 1 the size passed to the reduction below.
    const PyramidBufferPool pool = PyramidBufferPool::create(d, img.width, img.height, 2);
    write_floats(d, pool.ref_levels[0], img.data);
    CommandEncoder encoder;
    encode_one_level(p, pool, d, encoder, pool.ref_levels[0], pool.ref_levels[1], img.width, img.height,
                     img.width / 2, img.height / 2);
    // The recorded passes must be submitted before the read-back, or it would not see their
    // output. EXPECT is used because ASSERT needs an enclosing function that returns void.
    EXPECT_TRUE(d.submit(std::move(encoder).finish()).has_value());
    return read_buffer(d, pool.ref_levels[1], static_cast<std::size_t>(img.width / 2) * (img.height / 2)).value();
  });
}

TEST(GpuPyramid, OneLevelIsTheCpuBlurAndDownsampling) {
  const GpuContext* ctx = gpu_test::context();
  ORVANE_REQUIRE_GPU(ctx);
  // The sizes cover even and odd sides and the workgroup edge of 16: 17 rows need two groups in
  // the horizontal pass, 40 × 3 shrinks to 20 × 1 and needs two groups across, and 2 × 33 needs
  // three groups for its intermediate rows but one for its 16 output rows.
  for (const auto& [w, h] : {std::pair{8u, 6u}, {17u, 17u}, {13u, 9u}, {40u, 3u}, {2u, 33u}}) {
    const GrayImage img = random_image(w, h, w * 100 + h);
    const GrayImage cpu = blur_downsample_2x(img);
    const std::vector<float> gpu = device_reduction(*ctx->device, img);
    ASSERT_EQ(gpu.size(), cpu.data.size());
    EXPECT_LE(gpu_test::max_abs_diff(gpu, cpu.data), 1e-6f) << w << " x " << h;
  }
}

TEST(GpuPyramid, PoolSizesAndLabels) {
  const GpuContext* ctx = gpu_test::context();
  ORVANE_REQUIRE_GPU(ctx);
  const GlDevice& d = *ctx->device;
  d.run([&] {
    // The levels come out as 101 × 50, 50 × 25 and 25 × 12, so both sides get rounded down at some
    // step.
    const PyramidBufferPool pool = PyramidBufferPool::create(d, 101, 50, 3);
    ASSERT_EQ(pool.ref_levels.size(), 3u);
    EXPECT_EQ(pool.ref_levels[2].label(), "pool pyr ref L2");
    EXPECT_EQ(pool.tgt_levels[1].label(), "pool pyr tgt L1");
    EXPECT_EQ(pool.ref_levels[1].size(), 50u * 25 * 4);
    EXPECT_EQ(pool.tgt_levels[2].size(), 25u * 12 * 4);
    // The horizontal pass's output of the largest level that has a next one: (101 / 2) · 50.
    EXPECT_EQ(pool.intermediate.size(), 50u * 50 * 4);
    // With one level there is nothing to reduce, and the intermediate falls back to a single
    // float.
    EXPECT_EQ(PyramidBufferPool::create(d, 9, 9, 1).intermediate.size(), 4u);
    EXPECT_EQ(pool.horiz_params.size(), 16u);
  });
}

// Upsamples (u, v) of in_w × in_h into out_w × out_h on the device.
FlowField device_upsample(const GlDevice& d, const FlowField& in, std::uint32_t out_w, std::uint32_t out_h) {
  return d.run([&] {
    const GpuUpsamplePipeline p = GpuUpsamplePipeline::create(d).value();
    const std::uint64_t out_bytes = static_cast<std::uint64_t>(out_w) * out_h * 4;
    const GpuBuffer iu = d.create_buffer("in u", in.pixel_count() * 4, kStorageBuffer);
    const GpuBuffer iv = d.create_buffer("in v", in.pixel_count() * 4, kStorageBuffer);
    const GpuBuffer ou = d.create_buffer("out u", out_bytes, kStorageBuffer);
    const GpuBuffer ov = d.create_buffer("out v", out_bytes, kStorageBuffer);
    write_floats(d, iu, in.u);
    write_floats(d, iv, in.v);
    const BindGroup data = d.create_bind_group("up data", p.data, {{0, iu}, {1, iv}, {2, ou}, {3, ov}});
    // The output size comes first here, while the blur's record starts with the input size.
    const std::array<std::uint32_t, 4> record{out_w, out_h, in.width, in.height};
    const BindGroup params = params_bind_group(d, "up params", "up params bg", p.params, record);
    CommandEncoder encoder;
    ComputePass pass = encoder.begin_compute_pass("flow upsample");
    pass.set_pipeline(p.pipeline);
    pass.set_bind_group(0, data);
    pass.set_bind_group(1, params);
    pass.dispatch_workgroups(workgroups_16(out_w), workgroups_16(out_h), 1);
    pass.end();
    EXPECT_TRUE(d.submit(std::move(encoder).finish()).has_value());
    const std::size_t n = static_cast<std::size_t>(out_w) * out_h;
    return FlowField::from_split(out_w, out_h, read_buffer(d, ou, n).value(), read_buffer(d, ov, n).value());
  });
}

TEST(GpuUpsample, MatchesTheCpuAndClampsPastTheEdge) {
  const GpuContext* ctx = gpu_test::context();
  ORVANE_REQUIRE_GPU(ctx);
  const GlDevice& d = *ctx->device;
  // A one-pixel field has the same value at any clamped position, so each output is the doubled
  // vector (2, −4), exact in floats. The 3 × 3 case also samples at 1.25, past the edge.
  const FlowField one = FlowField::from_split(1, 1, {1.0f}, {-2.0f});
  EXPECT_EQ(device_upsample(d, one, 2, 2), FlowField::from_split(2, 2, std::vector<float>(4, 2.0f), std::vector<float>(4, -4.0f)));
  EXPECT_EQ(device_upsample(d, one, 3, 3), FlowField::from_split(3, 3, std::vector<float>(9, 2.0f), std::vector<float>(9, -4.0f)));

  // Different seeds keep u and v distinct, so an exchange of the two components would show up.
  const GrayImage ru = random_image(7, 5, 1), rv = random_image(7, 5, 2);
  const FlowField field = FlowField::from_split(7, 5, ru.data, rv.data);
  const FlowField cpu = field.upsample_2x();
  const FlowField gpu = device_upsample(d, field, 14, 10);
  EXPECT_LE(gpu_test::max_abs_diff(gpu.u, cpu.u), 1e-6f);
  EXPECT_LE(gpu_test::max_abs_diff(gpu.v, cpu.v), 1e-6f);
  // A finer level that is not exactly twice the size (15 from 7): the extra column clamps to the border.
  const FlowField wide = device_upsample(d, field, 15, 11);
  for (std::uint32_t r = 0; r < 11; ++r)
    for (std::uint32_t c = 0; c < 15; ++c) {
      // The expected value comes straight from the CPU sampler, since the output here is not the
      // 14 × 10 of an exact doubling. Column 14 samples at x = 7.25, outside the 7-wide input.
      const auto [su, sv] = field.as_ref().sample((static_cast<float>(c) + 0.5f) * 0.5f, (static_cast<float>(r) + 0.5f) * 0.5f);
      EXPECT_NEAR(wide.u[r * 15 + c], su * 2.0f, 1e-6f);
      EXPECT_NEAR(wide.v[r * 15 + c], sv * 2.0f, 1e-6f);
    }
  // A 17 × 17 output is dispatched as 2 × 2 workgroups; the invocations outside write nothing.
  const FlowField seventeen = device_upsample(d, field, 17, 17);
  EXPECT_EQ(seventeen.pixel_count(), 289u);
}

}  // namespace pyramid_pipeline_tests
}  // namespace orvane_core::features::optical_flow
