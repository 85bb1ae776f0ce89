#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvane_core/features/optical_flow/flow_field.hpp"
#include "orvane_core/features/optical_flow/gpu/gpu_flow_context.hpp"
#include "orvane_core/features/optical_flow/gray_image.hpp"
#include "orvane_core/features/optical_flow/params.hpp"

namespace orvane_core::features::optical_flow {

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

// The device run of a W × H pair: none without variational refinement or when no processed level
// reaches gpu_min_pixels; otherwise from the coarsest level Lg that does down to f, the pyramids of
// m + 1 levels, the tail Lg + 1 when Lg < m, and f final upsamplings.
std::optional<GpuRunPlan> plan_gpu_run(const OpticalFlowParams& params, std::uint32_t width, std::uint32_t height);

// The dense flow from A to B (same size, contract break otherwise), coarse to fine from zero flow at
// level max(c, f) down to f (see level_range), then brought to full size by 2× upsampling alone: the
// last W mod 2^f columns and H mod 2^f rows carry zero flow. With `gpu`, the fine end of the pyramid
// runs on it in one go (plan_gpu_run) when all of it fits the device's limits, else each level of at
// least gpu_min_pixels that fits runs on it by itself. A device failure reruns the call on the CPU, so
// that it gives the bits of a call without `gpu`, and is reported on stderr once per process.
TimedFlow compute_optical_flow_timed(const GrayImage& a, const GrayImage& b, const OpticalFlowParams& params,
                                     const GpuFlowContext* gpu = nullptr);
// The same flow without the timings.
FlowField compute_optical_flow(const GrayImage& a, const GrayImage& b, const OpticalFlowParams& params,
                               const GpuFlowContext* gpu = nullptr);
// The same, starting from `initial` (A's size, contract break otherwise) halved down to the coarsest
// processed level instead of zero flow. Pyramids are always built on the CPU; with `gpu`, levels run on
// it one at a time.
FlowField compute_optical_flow_with_init(const GrayImage& a, const GrayImage& b, const OpticalFlowParams& params,
                                         const FlowField& initial, const GpuFlowContext* gpu = nullptr);

// The caller's storage for a full-size field: width·height values in each list.
struct FlowOutput {
  std::span<float> u;
  std::span<float> v;
};

// compute_optical_flow_timed, compute_optical_flow and compute_optical_flow_with_init with the field
// written into `out` (A's size in each list, contract break otherwise) instead of lists of their own:
// the same bits, with storage never touched before mapped in by the tasks that write it and no value
// cleared first.
OpticalFlowTimings compute_optical_flow_timed_into(const GrayImage& a, const GrayImage& b,
                                                   const OpticalFlowParams& params, const GpuFlowContext* gpu,
                                                   FlowOutput out);
void compute_optical_flow_into(const GrayImage& a, const GrayImage& b, const OpticalFlowParams& params,
                               const GpuFlowContext* gpu, FlowOutput out);
void compute_optical_flow_with_init_into(const GrayImage& a, const GrayImage& b, const OpticalFlowParams& params,
                                         const FlowFieldRef& initial, const GpuFlowContext* gpu, FlowOutput out);

}  // namespace orvane_core::features::optical_flow
