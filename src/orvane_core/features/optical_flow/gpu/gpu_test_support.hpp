#pragma once

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_core/features/optical_flow/gpu/context.hpp"
#include "orvane_core/features/optical_flow/gpu/gpu_flow_context.hpp"

namespace orvane_core::features::optical_flow::gpu_test {

// The tests run on whatever device there is, llvmpipe included; without one they skip.
inline void allow_software_renderer() { setenv("ORVANE_GPU_SOFTWARE", "1", 0); }

// One device per test process, opened on first use.
inline const GpuContext* context() {
  static std::once_flag once;
  static std::optional<GpuContext>* slot = nullptr;
  std::call_once(once, [] {
    allow_software_renderer();
    slot = new std::optional<GpuContext>(GpuContext::new_async().get());
  });
  return *slot ? &**slot : nullptr;
}

inline const GpuFlowContext* flow_context() {
  static std::once_flag once;
  static std::optional<GpuFlowContext>* slot = nullptr;
  std::call_once(once, [] {
    allow_software_renderer();
    slot = new std::optional<GpuFlowContext>(GpuFlowContext::create());
  });
  return *slot ? &**slot : nullptr;
}

#define ORVANE_REQUIRE_GPU(ptr)                                        \
  if ((ptr) == nullptr) GTEST_SKIP() << "no GL 4.5 compute device here"

// A smooth texture with detail at several scales, moved by (dx, dy).
inline GrayImage gpu_texture(std::uint32_t w, std::uint32_t h, float dx = 0.0f, float dy = 0.0f) {
  std::vector<float> d(static_cast<std::size_t>(w) * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const float fx = static_cast<float>(x) - dx, fy = static_cast<float>(y) - dy;
      d[static_cast<std::size_t>(y) * w + x] = 0.5f + 0.2f * std::sin(0.21f * fx + 0.09f * fy) +
                                               0.15f * std::cos(0.13f * fx - 0.24f * fy) +
                                               0.1f * std::sin(0.57f * fx + 0.41f * fy);
    }
  return GrayImage::from_data(w, h, std::move(d));
}

// The largest |x − y| over two lists of one length.
inline float max_abs_diff(const std::vector<float>& x, const std::vector<float>& y) {
  EXPECT_EQ(x.size(), y.size());
  float m = 0.0f;
  for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) m = std::max(m, std::fabs(x[i] - y[i]));
  return m;
}

}  // namespace orvane_core::features::optical_flow::gpu_test
