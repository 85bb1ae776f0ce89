#include "orvane_core/features/optical_flow/gpu/gpu_flow_context.hpp"

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::optical_flow {

std::optional<GpuFlowContext> GpuFlowContext::create() { return std::nullopt; }

void GpuFlowContext::run_dis_and_variational(const GrayImage&, const GrayImage&, FlowField&,
                                             const OpticalFlowParams&, const VariationalParams&) const {
  orvane::contract_violation("no GPU device in this build");
}

void GpuFlowContext::run_dis_level(const GrayImage&, const GrayImage&, FlowField&, const OpticalFlowParams&) const {
  orvane::contract_violation("no GPU device in this build");
}

GpuPyramids GpuFlowContext::build_gpu_pyramid(const GrayImage&, const GrayImage&, std::uint32_t,
                                              std::optional<GpuLevel>) const {
  orvane::contract_violation("no GPU device in this build");
}

FlowField GpuFlowContext::run_gpu_levels_prebuilt(const PyramidBufferPool&, const std::vector<GpuLevel>&, FlowField,
                                                  const OpticalFlowParams&, std::uint32_t) const {
  orvane::contract_violation("no GPU device in this build");
}

}  // namespace orvane_core::features::optical_flow
