#pragma once

#include <cstdint>
#include <vector>

#include "orvane_core/features/optical_flow/flow_field.hpp"
#include "orvane_core/features/optical_flow/gray_image.hpp"
#include "orvane_core/features/optical_flow/params.hpp"

namespace orvane_core::features::optical_flow {

class GpuFlowContext;

// One processed level of a flow computation, in processing order.
struct LevelTiming {
  std::uint32_t level = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double dis_seconds = 0.0;
  double variational_seconds = 0.0;
};

// Wall-clock seconds (monotonic clock) of one flow computation, by stage.
struct OpticalFlowTimings {
  double pyramid_build = 0.0;
  double dis_total = 0.0;
  double variational_total = 0.0;
  double upsample_total = 0.0;
  double total = 0.0;
  std::uint32_t levels_processed = 0;  // m − finest + 1; 0 for an image with no pixels
  std::vector<LevelTiming> per_level;
};

struct TimedFlow {
  FlowField flow;
  OpticalFlowTimings timings;
};

// The dense flow from A to B (same size, contract break otherwise), coarse to fine from zero flow at
// level max(c, f) down to f (see level_range), then brought to full size by 2× upsampling alone: the
// last W mod 2^f columns and H mod 2^f rows carry zero flow. With `gpu`, large levels run on it.
TimedFlow compute_optical_flow_timed(const GrayImage& a, const GrayImage& b, const OpticalFlowParams& params,
                                     const GpuFlowContext* gpu = nullptr);
// The same flow without the timings.
FlowField compute_optical_flow(const GrayImage& a, const GrayImage& b, const OpticalFlowParams& params,
                               const GpuFlowContext* gpu = nullptr);
// The same, starting from `initial` (A's size, contract break otherwise) halved down to the coarsest
// processed level instead of zero flow. Pyramids are always built on the CPU.
FlowField compute_optical_flow_with_init(const GrayImage& a, const GrayImage& b, const OpticalFlowParams& params,
                                         const FlowField& initial, const GpuFlowContext* gpu = nullptr);

}  // namespace orvane_core::features::optical_flow
