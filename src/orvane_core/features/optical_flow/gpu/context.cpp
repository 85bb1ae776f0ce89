/*
 * Wraps the compute device for the flow passes: opening it, reading floats back, building
 * pipelines and writing words or floats. Failures of the device come back as values, an empty
 * optional from the opening and a GpuError from the rest, while a broken precondition of a
 * read-back is a contract check. The writes return nothing.
 */
#include "orvane_core/features/optical_flow/gpu/context.hpp"

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::optical_flow {

std::future<std::optional<GpuContext>> GpuContext::new_async(const GpuLimits& limits) {
  std::future<std::shared_ptr<GlDevice>> opening = GlDevice::open("orvane gpu compute", limits);
  // Deferred, so no thread is started here: the wait for the device and the wrapping run inside
  // the first get() or wait() on the returned future, on the thread that calls it.
  return std::async(std::launch::deferred, [opening = std::move(opening)]() mutable -> std::optional<GpuContext> {
    std::shared_ptr<GlDevice> device = opening.get();
    if (!device) return std::nullopt;
    return GpuContext{std::move(device)};
  });
}

std::expected<std::vector<float>, GpuError> read_buffer(const GlDevice& device, const GpuBuffer& buffer,
                                                        std::size_t count) {
  ORVANE_CHECK((buffer.usage() & buffer_usage::copy_src) != 0, "read-back source lacks the copy-source usage");
  // Equality passes: a 64-byte buffer gives up to 16 floats.
  ORVANE_CHECK(count * 4 <= buffer.size(), "read-back longer than its buffer");
  const std::uint64_t bytes = static_cast<std::uint64_t>(count) * 4;
  const GpuBuffer staging =
      device.create_buffer("readback staging", bytes, buffer_usage::map_read | buffer_usage::copy_dst);
  CommandEncoder encoder;
  encoder.copy_buffer_to_buffer(buffer, 0, staging, 0, bytes);
  // The encoder only records the copy. It has to be submitted and waited for before the map, or
  // the staging buffer would not yet hold the values.
  if (auto s = device.submit(std::move(encoder).finish()); !s) return std::unexpected(std::move(s.error()));
  if (auto w = device.poll_wait(); !w) return std::unexpected(std::move(w.error()));
  return device.map_read(staging, count);
}

std::expected<ComputePipeline, GpuError> create_compute_pipeline(const GlDevice& device, std::string_view name,
                                                                 std::string_view source,
                                                                 const BindGroupLayout& data,
                                                                 const BindGroupLayout& params) {
  return device.create_compute_pipeline(std::string(name), source, data, params);
}

void write_words(const GlDevice& device, const GpuBuffer& buffer, std::span<const std::uint32_t> words) {
  device.write_buffer(buffer, 0, std::as_bytes(words));
}

void write_floats(const GlDevice& device, const GpuBuffer& buffer, std::span<const float> values) {
  device.write_buffer(buffer, 0, std::as_bytes(values));
}

}  // namespace orvane_core::features::optical_flow
