#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "orvane_core/features/optical_flow/flow_field.hpp"
#include "orvane_core/features/optical_flow/gray_image.hpp"
#include "orvane_core/features/optical_flow/params.hpp"

namespace orvane_core::features::optical_flow {

// Both image pyramids held on the device.
struct PyramidBufferPool {};

// What build_gpu_pyramid returns: the device pyramids and, when a tail level was asked for, that level
// of both pyramids read back.
struct GpuPyramids {
  PyramidBufferPool pool;
  std::optional<std::pair<GrayImage, GrayImage>> tail;
};

// One level of a GPU run: (level, width, height).
struct GpuLevel {
  std::uint32_t level = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The GPU side of the dense flow, shared by reference between threads. This build has no compute
// device, so `create` never yields one and the operations below are never reached.
class GpuFlowContext {
 public:
  // A context, or none when no usable adapter or device exists. Meant to run once per process.
  static std::optional<GpuFlowContext> create();

  // Search, densification and variational refinement of one level on the device; the result is left
  // in `flow`.
  void run_dis_and_variational(const GrayImage& a, const GrayImage& b, FlowField& flow,
                               const OpticalFlowParams& params, const VariationalParams& variational) const;
  // The same without the variational refinement.
  void run_dis_level(const GrayImage& a, const GrayImage& b, FlowField& flow, const OpticalFlowParams& params) const;
  // Both pyramids of `level_count` levels on the device; `tail` (level, width, height) is read back.
  GpuPyramids build_gpu_pyramid(const GrayImage& a, const GrayImage& b, std::uint32_t level_count,
                                std::optional<GpuLevel> tail) const;
  // Every listed level (coarsest first) from `flow`, upsampled between levels and `finest` times after
  // the last; returns the flow at that final size.
  FlowField run_gpu_levels_prebuilt(const PyramidBufferPool& pool, const std::vector<GpuLevel>& levels,
                                    FlowField flow, const OpticalFlowParams& params, std::uint32_t finest) const;

 private:
  GpuFlowContext() = default;
};

}  // namespace orvane_core::features::optical_flow
