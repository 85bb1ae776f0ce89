/*
 * Checks the compute context against a real device: limits, read-backs, use from several threads,
 * and the way errors surface. GL work goes through the device's run, and an empty command buffer
 * is submitted where a test wants to collect a pending error. Most tests use the context from the
 * test support; the two that cap the limits or lose the context open their own, so the others are
 * not disturbed.
 */
#include "orvane_core/features/optical_flow/gpu/context.hpp"

#include <thread>

#define GL_GLEXT_PROTOTYPES 1

#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include "orvane_core/features/optical_flow/gpu/gpu_test_support.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::optical_flow {
namespace context_tests {

constexpr std::uint32_t kStorage = buffer_usage::storage | buffer_usage::copy_src | buffer_usage::copy_dst;

// The small square term bends the line, so a shifted or repeated stretch of data does not match by
// chance. Callers tell their data apart by `start`; the comparisons are exact, since the floats
// are only copied.
std::vector<float> ramp(std::size_t n, float start) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + 0.25f * static_cast<float>(i) - 1e-7f * static_cast<float>(i * i);
  return v;
}

TEST(GpuContext, OpensWithTheWebGpuDefaultsAsCeilings) {
  const GpuContext* ctx = gpu_test::context();
  ORVANE_REQUIRE_GPU(ctx);
  const GlDevice& d = *ctx->device;
  EXPECT_EQ(d.label(), "orvane gpu compute");
  EXPECT_FALSE(d.renderer().empty());
  const GpuLimits l = d.limits();
  // Taking the smaller of each limit must change nothing, which holds just when none of them
  // exceeds its default.
  EXPECT_TRUE(GpuLimits{}.min(l) == l) << "no limit above the WebGPU default";
  EXPECT_EQ(l.max_storage_buffers_per_shader_stage, 8u);
  EXPECT_EQ(l.max_buffer_size, 268'435'456u);
  if (d.renderer().find("llvmpipe") != std::string::npos) {
    EXPECT_TRUE(d.is_software());
    EXPECT_EQ(l.max_storage_buffer_binding_size, 134'217'728u);
  }
}

TEST(GpuContext, ReadBackGivesTheWrittenFloatsOrTheirPrefix) {
  const GpuContext* ctx = gpu_test::context();
  ORVANE_REQUIRE_GPU(ctx);
  const GlDevice& d = *ctx->device;
  const std::vector<float> values = ramp(1001, -3.0f);
  d.run([&] {
    const GpuBuffer b = d.create_buffer("test values", values.size() * 4, kStorage);
    write_floats(d, b, values);
    EXPECT_EQ(read_buffer(d, b, values.size()).value(), values);
    EXPECT_EQ(read_buffer(d, b, 7).value(), std::vector<float>(values.begin(), values.begin() + 7));
    // A count of zero still takes the whole staging route and gives an empty vector, not an error.
    EXPECT_TRUE(read_buffer(d, b, 0).value().empty());
    // A fresh buffer holds zeros.
    const GpuBuffer z = d.create_buffer("test zeros", 64, kStorage);
    EXPECT_EQ(read_buffer(d, z, 16).value(), std::vector<float>(16, 0.0f));
    // 1002 floats need 4008 bytes and the buffer has 4004, so the contract check fires before any
    // copy is recorded.
    EXPECT_THROW((void)read_buffer(d, b, values.size() + 1), orvane::ContractViolation);
  });
  // Outside `run`, this is the test's own thread, and the device refuses the call.
  EXPECT_THROW((void)d.create_buffer("off the device's thread", 4, kStorage), orvane::ContractViolation);
}

TEST(GpuContext, ThreadsReadingAtOnceGetTheirOwnData) {
  const GpuContext* ctx = gpu_test::context();
  ORVANE_REQUIRE_GPU(ctx);
  const GlDevice& d = *ctx->device;
  std::vector<std::vector<float>> got(4);
  std::vector<std::thread> threads;
  // The outer vector is sized before the threads start and each thread writes its own element, so
  // `got` needs no lock.
  for (std::size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        // Length and start differ by thread, and the start by round: thread 2 in round 3 writes
        // 520 floats from 203, so data from another thread or an earlier round shows up as a
        // mismatch.
        const std::vector<float> mine = ramp(500 + 10 * t, static_cast<float>(100 * t + round));
        got[t] = d.run([&] {
          const GpuBuffer b = d.create_buffer("thread values", mine.size() * 4, kStorage);
          write_floats(d, b, mine);
          return read_buffer(d, b, mine.size()).value();
        });
        // Stops with the wrong data still in `got[t]`, where the comparison after the joins, which
        // expects round 4, reports it.
        if (got[t] != mine) return;
      }
    });
  for (std::thread& t : threads) t.join();
  for (std::size_t t = 0; t < got.size(); ++t) EXPECT_EQ(got[t], ramp(500 + 10 * t, static_cast<float>(100 * t + 4)));
}

TEST(GpuContext, RequestedLimitsCapTheDevice) {
  gpu_test::allow_software_renderer();
  GpuLimits small;
  small.max_storage_buffer_binding_size = 4096;
  const std::optional<GpuContext> ctx = GpuContext::new_async(small).get();
  if (!ctx) GTEST_SKIP() << "no GL 4.5 compute device here";
  EXPECT_EQ(ctx->device->limits().max_storage_buffer_binding_size, 4096u);
  // A binding over the limit is refused at the submission, like the device's own validation.
  const GlDevice& d = *ctx->device;
  d.run([&] {
    // Creating 8192 bytes is allowed, because the lowered limit of 4096 concerns the binding and
    // not the buffer size.
    const GpuBuffer b = d.create_buffer("too large to bind", 8192, kStorage);
    const BindGroupLayout layout = d.create_bind_group_layout("one", {{0, BindingKind::storage}});
    (void)d.create_bind_group("over", layout, {{0, b}});
    const auto s = d.submit(CommandBuffer{});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, GpuError::Kind::driver_message);
    EXPECT_NE(s.error().message().find("over the limit of 4096"), std::string::npos) << s.error().message();
    EXPECT_TRUE(d.submit(CommandBuffer{}).has_value()) << "the error is reported once";
  });
}

TEST(GpuContext, InjectedFailuresComeBackAsErrors) {
  gpu_test::allow_software_renderer();
  const std::optional<GpuContext> ctx = GpuContext::new_async().get();  // its own, since it is lost below
  if (!ctx) GTEST_SKIP() << "no GL 4.5 compute device here";
  const GlDevice& d = *ctx->device;
  d.run([&] {
    const GpuBuffer b = d.create_buffer("values", 16, kStorage);
    d.fail_next_read_back();
    const auto failed = read_buffer(d, b, 4);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, GpuError::Kind::read_back);
    EXPECT_EQ(failed.error().message(), "GPU read-back failed: \"readback staging\" could not be mapped");
    EXPECT_TRUE(read_buffer(d, b, 4).has_value()) << "only the next read-back fails";
    // From here on the device fails for good, both in a read-back and in a bare wait.
    d.lose_context();
    const auto lost = read_buffer(d, b, 4);
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().message(), "GPU context lost");
    EXPECT_FALSE(d.poll_wait().has_value());
  });
}

// A GL error raised behind the model's back surfaces at the next submission, once.
TEST(GpuContext, GlErrorsAreCaptured) {
  const GpuContext* ctx = gpu_test::context();
  ORVANE_REQUIRE_GPU(ctx);
  const GlDevice& d = *ctx->device;
  d.run([&] {
    // An index of 2^30 is far above the number of binding points, so GL raises an error that no
    // wrapper call has seen.
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1u << 30, 0);
    const auto s = d.submit(CommandBuffer{});
    ASSERT_FALSE(s.has_value());
    // Either kind is accepted, because the error may arrive as a debug message or through the GL
    // error flag.
    EXPECT_TRUE(s.error().kind == GpuError::Kind::driver_message || s.error().kind == GpuError::Kind::gl_error);
    EXPECT_TRUE(s.error().message().starts_with("GPU ")) << s.error().message();
    EXPECT_TRUE(d.submit(CommandBuffer{}).has_value());
  });
}

}  // namespace context_tests
}  // namespace orvane_core::features::optical_flow
