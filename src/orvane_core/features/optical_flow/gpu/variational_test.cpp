/*
 * Runs the GPU refinement on synthetic image pairs and holds it against the CPU functions.
 * Uploads, recording, submission and read-back all go through one helper, which returns the
 * buffers it read together with the recorded commands. The tests can therefore check numbers as
 * well as structure: which bind groups were dispatched, in what order, and over how much of the
 * pool. Values are compared bit for bit where both sides should agree exactly, and within small
 * bounds elsewhere.
 */
#include "orvane_core/features/optical_flow/gpu/variational.hpp"

#include <gtest/gtest.h>

#include "orvane_core/features/optical_flow/gpu/context.hpp"
#include "orvane_core/features/optical_flow/gpu/gpu_test_support.hpp"
#include "orvane_core/features/optical_flow/variational.hpp"

namespace orvane_core::features::optical_flow {
namespace gpu_variational_tests {

using gpu_test::gpu_texture;
using gpu_test::max_abs_diff;

// The intermediate buffers hold what the last outer iteration left in them. Of the increments only
// the u halves are kept: `du_a` and `du_b` are enough to tell which pair a sweep wrote.
struct Refined {
  std::vector<float> warped, coeff, b2, du_a, du_b;
  FlowField flow;
  CommandBuffer commands;  // what was recorded, kept for inspection (the copy that ran is gone)
};

// The refinement of A → B from `flow` on a pool made for `capacity` pixels, every buffer read back.
Refined device_refine(const GlDevice& d, const GrayImage& a, const GrayImage& b, const FlowField& flow,
                      const VariationalParams& params, std::uint64_t capacity = 0) {
  return d.run([&] {
    const GpuVariationalRefiner v = GpuVariationalRefiner::create(d).value();
    const std::uint32_t w = a.width, h = a.height;
    // A capacity of 0 stands for a pool of exactly the image's size; a larger one leaves a tail
    // behind the level's values.
    const VariationalBufferPool pool = v.create_pool(d, capacity != 0 ? capacity : a.pixel_count());
    write_floats(d, pool.ref, a.data);
    write_floats(d, pool.tgt, b.data);
    write_floats(d, pool.flow_u, flow.u);
    write_floats(d, pool.flow_v, flow.v);
    const VariationalParamGroups groups = v.write_pool_params(pool, d, w, h, params);
    CommandEncoder encoder;
    v.encode(pool, encoder, w, h, params.outer_iterations, params.jacobi_iterations, groups);
    Refined r;
    r.commands = std::move(encoder).finish();
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
    // this lambda returns a value.
    EXPECT_TRUE(d.submit(r.commands).has_value());
    // Counts come from the image, not from the pool, so only the level's prefix is read: 60000 of
    // 307200 values for 300 × 200 on a 640 × 480 pool.
    const std::size_t n = a.pixel_count();
    r.warped = read_buffer(d, pool.warped, n).value();
    r.coeff = read_buffer(d, pool.coeff, 4 * n).value();
    r.b2 = read_buffer(d, pool.b2, n).value();
    r.du_a = read_buffer(d, pool.du_a, n).value();
    r.du_b = read_buffer(d, pool.du_b, n).value();
    r.flow = FlowField::from_split(w, h, read_buffer(d, pool.flow_u, n).value(), read_buffer(d, pool.flow_v, n).value());
    return r;
  });
}

// A smooth flow that differs from pixel to pixel: u stays within 0.8…1.6 and v within −0.9…−0.3,
// so the warp meets many different fractional offsets.
FlowField wavy_flow(std::uint32_t w, std::uint32_t h) {
  FlowField f = FlowField::zeros(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      f.u[y * w + x] = 1.2f + 0.4f * std::sin(0.1f * static_cast<float>(x + y));
      f.v[y * w + x] = -0.6f + 0.3f * std::cos(0.07f * static_cast<float>(x) - 0.05f * static_cast<float>(y));
    }
  return f;
}

// The labels of the bind groups the recorded dispatches of `pipeline_label` take as group `g`.
std::vector<std::string> groups_of(const CommandBuffer& c, const std::string& pipeline_label, std::size_t g) {
  // Kept in recording order with repeats, so that comparing the list checks the number of
  // dispatches and their alternation at once. Other commands, such as clears, are passed over.
  std::vector<std::string> out;
  for (const Command& cmd : c.commands)
    if (const auto* d = std::get_if<DispatchCommand>(&cmd); d && d->pipeline->label == pipeline_label)
      out.push_back(d->groups[g]->label);
  return out;
}

// The last two values are the Jacobi sweeps and the outer iterations. With one of each, no step
// runs twice and every intermediate buffer still holds its first result.
const VariationalParams kOneOuter{5.0f, 10.0f, 10.0f, 1, 1};

TEST(GpuVariational, WarpCoefficientsAndOneSweepAreTheCpuSteps) {
  const GpuContext* ctx = gpu_test::context();
  ORVANE_REQUIRE_GPU(ctx);
  const std::uint32_t w = 41, h = 29;
  const GrayImage a = gpu_texture(w, h), b = gpu_texture(w, h, 1.3f, -0.7f);
  const FlowField flow = wavy_flow(w, h);
  const Refined r = device_refine(*ctx->device, a, b, flow, kOneOuter);

  const GrayImage warped = warp_by_flow(b, flow);
  // Exact equality here means that the coefficients below start from the same warped image on both
  // sides, so their differences stem from the coefficient step alone.
  EXPECT_EQ(r.warped, warped.data);

  const VariationalCoefficients k = compute_variational_coefficients(a, warped, kOneOuter);
  std::vector<float> a11(w * h), a12(w * h), a22(w * h), b1(w * h);
  // The device packs four coefficients per pixel: pixel 2 has its a11 at index 8 and its b1 at
  // index 11.
  for (std::size_t i = 0; i < w * h; ++i) {
    a11[i] = r.coeff[4 * i];
    a12[i] = r.coeff[4 * i + 1];
    a22[i] = r.coeff[4 * i + 2];
    b1[i] = r.coeff[4 * i + 3];
  }
  // Largest difference relative to the largest CPU magnitude: 0.001 against a peak of 200 gives
  // 5e-6 and passes 1e-5. The tiny floor keeps an all-zero CPU list from dividing by zero.
  const auto rel = [](const std::vector<float>& gpu, const std::vector<float>& cpu) {
    float scale = 0.0f;
    for (float x : cpu) scale = std::max(scale, std::fabs(x));
    return max_abs_diff(gpu, cpu) / std::max(scale, 1e-30f);
  };
  EXPECT_LE(rel(a11, k.a11), 1e-5f);
  EXPECT_LE(rel(a12, k.a12), 1e-5f);
  EXPECT_LE(rel(a22, k.a22), 1e-5f);
  EXPECT_LE(rel(b1, k.b1), 1e-5f);
  EXPECT_LE(rel(r.b2, k.b2), 1e-5f);

  // One sweep from zero increments writes pair B; the update adds it.
  std::vector<float> zero(w * h, 0.0f), du(w * h), dv(w * h);
  jacobi_iteration(k, flow, kOneOuter.alpha, zero, zero, du, dv);
  EXPECT_LE(max_abs_diff(r.du_b, du), 1e-4f);
  // Pair A was cleared and the single sweep only read it, so it must still be exactly zero.
  EXPECT_EQ(r.du_a, zero);
  FlowField cpu = flow;
  variational_refine(a, b, cpu, kOneOuter);
  EXPECT_LE(max_abs_diff(r.flow.u, cpu.u), 1e-4f);
  EXPECT_LE(max_abs_diff(r.flow.v, cpu.v), 1e-4f);
}

// An odd number of sweeps repeated over three outer iterations: the update takes pair B each time,
// and the next iteration has to start again from cleared increments and a new warp.
TEST(GpuVariational, WholeRefinementMatchesTheCpuBordersIncluded) {
  const GpuContext* ctx = gpu_test::context();
  ORVANE_REQUIRE_GPU(ctx);
  const std::uint32_t w = 64, h = 37;
  const GrayImage a = gpu_texture(w, h), b = gpu_texture(w, h, 1.0f, 0.5f);
  const VariationalParams params{5.0f, 10.0f, 10.0f, 7, 3};
  const Refined r = device_refine(*ctx->device, a, b, FlowField::zeros(w, h), params);
  FlowField cpu = FlowField::zeros(w, h);
  variational_refine(a, b, cpu, params);
  EXPECT_LE(max_abs_diff(r.flow.u, cpu.u), 1e-4f);
  EXPECT_LE(max_abs_diff(r.flow.v, cpu.v), 1e-4f);
  // The corners, here indices 0, 63, 2304 and 2367, have neighbours missing on two sides and get a
  // bound ten times tighter than the whole field.
  for (std::size_t corner : {std::size_t{0}, std::size_t{w - 1}, std::size_t{(h - 1) * w}, std::size_t{w * h - 1}})
    EXPECT_NEAR(r.flow.u[corner], cpu.u[corner], 1e-5f) << corner;
}

TEST(GpuVariational, SweepsAlternateTheGroupsAndTheUpdateTakesTheLastPair) {
  const GpuContext* ctx = gpu_test::context();
  ORVANE_REQUIRE_GPU(ctx);
  const GrayImage a = gpu_texture(20, 18), b = gpu_texture(20, 18, 0.5f);
  struct Case {
    std::uint32_t sweeps;
    std::vector<std::string> jacobi;
    const char* update;
  };
  // Group A writes pair B, so an odd count ends in B and needs the odd update; an even count ends
  // in A. Zero sweeps count as even, which makes the update read the pair A that was just cleared.
  const Case cases[] = {
      {7, {"pool jacobi bg A", "pool jacobi bg B", "pool jacobi bg A", "pool jacobi bg B", "pool jacobi bg A",
           "pool jacobi bg B", "pool jacobi bg A"},
       "pool update bg odd"},
      {1, {"pool jacobi bg A"}, "pool update bg odd"},
      {2, {"pool jacobi bg A", "pool jacobi bg B"}, "pool update bg even"},
      {0, {}, "pool update bg even"},
  };
  for (const Case& c : cases) {
    const Refined r = device_refine(*ctx->device, a, b, wavy_flow(20, 18), {5.0f, 10.0f, 10.0f, c.sweeps, 1});
    EXPECT_EQ(groups_of(r.commands, "Jacobi step", 0), c.jacobi) << c.sweeps;
    // One outer iteration must record exactly one update, even when there are no sweeps before it.
    EXPECT_EQ(groups_of(r.commands, "flow update", 0), std::vector<std::string>{c.update}) << c.sweeps;
    if (c.sweeps == 0) {
      EXPECT_EQ(r.flow, wavy_flow(20, 18)) << "the cleared pair A adds nothing";
    }
  }
  // With zero outer iterations not even a clear or an update is recorded, so the flow read back is
  // the one uploaded.
  const Refined none = device_refine(*ctx->device, a, b, wavy_flow(20, 18), {5.0f, 10.0f, 10.0f, 7, 0});
  EXPECT_TRUE(none.commands.commands.empty());
  EXPECT_EQ(none.flow, wavy_flow(20, 18));
}

TEST(GpuVariational, ASmallLevelOnALargePoolTouchesOnlyItsPrefix) {
  const GpuContext* ctx = gpu_test::context();
  ORVANE_REQUIRE_GPU(ctx);
  const GrayImage a = gpu_texture(300, 200), b = gpu_texture(300, 200, 1.0f);
  const VariationalParams params{5.0f, 10.0f, 10.0f, 7, 1};
  const Refined big = device_refine(*ctx->device, a, b, FlowField::zeros(300, 200), params, 640 * 480);
  const Refined exact = device_refine(*ctx->device, a, b, FlowField::zeros(300, 200), params);
  // Bit equality: the spare capacity must not influence a single value of the level.
  EXPECT_EQ(big.flow, exact.flow);
  for (const Command& cmd : big.commands.commands) {
    if (const auto* clear = std::get_if<ClearCommand>(&cmd)) {
      // In bytes, four per float: 240000, where clearing the whole pool buffer would take 1228800.
      EXPECT_EQ(clear->size, 300u * 200 * 4);
    }
    if (const auto* d = std::get_if<DispatchCommand>(&cmd)) {
      // 300 and 200 divided by 16 and rounded up give 19 and 13; dispatching over the full 640 ×
      // 480 capacity would give 40 and 30.
      EXPECT_EQ(d->count, (std::array<std::uint32_t, 3>{19, 13, 1}));
    }
  }
}

}  // namespace gpu_variational_tests
}  // namespace orvane_core::features::optical_flow
