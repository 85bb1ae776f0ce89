#pragma once

#include <cstddef>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "orvane_core/features/optical_flow/gpu/gl_device.hpp"

namespace orvane_core::features::optical_flow {

// The compute device of the optical flow and its queue (one GL device: its queue is its own command
// stream). Shared by every thread; GL work runs inside `device->run`.
struct GpuContext {
  std::shared_ptr<const GlDevice> device;

  // Opens the device labelled "orvane gpu compute" with the smaller of its own limits and `limits`
  // (the WebGPU defaults unless a test lowers them). Yields none when EGL gives no display, no GL 4.5
  // core context can be made, a limit the flow needs is missing, or the switches hide the device.
  static std::future<std::optional<GpuContext>> new_async(const GpuLimits& limits = GpuLimits{});
};

// The first `count` floats of `buffer` (copy-source usage, at least count·4 bytes: contract break
// otherwise), through a staging buffer of its own; blocks until they are on the host. On the device's
// thread.
std::expected<std::vector<float>, GpuError> read_buffer(const GlDevice& device, const GpuBuffer& buffer,
                                                        std::size_t count);

// A compute pipeline from GLSL 4.50 source whose entry point is `main`, with the layouts [data,
// params]; `name` is for diagnostics only. On the device's thread.
std::expected<ComputePipeline, GpuError> create_compute_pipeline(const GlDevice& device, std::string_view name,
                                                                 std::string_view source,
                                                                 const BindGroupLayout& data,
                                                                 const BindGroupLayout& params);

// Queue-writes a list of 32-bit words.
void write_words(const GlDevice& device, const GpuBuffer& buffer, std::span<const std::uint32_t> words);
// Queue-writes a list of floats.
void write_floats(const GlDevice& device, const GpuBuffer& buffer, std::span<const float> values);

}  // namespace orvane_core::features::optical_flow
