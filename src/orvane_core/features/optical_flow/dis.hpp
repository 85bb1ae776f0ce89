#pragma once

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "orvane_core/features/optical_flow/flow_field.hpp"
#include "orvane_core/features/optical_flow/gpu/gl_device.hpp"
#include "orvane_core/features/optical_flow/gray_image.hpp"
#include "orvane_core/features/optical_flow/params.hpp"

namespace orvane_core::features::optical_flow {

class GpuFlowContext;

// A search patch: its top-left corner and the flow at its centre pixel, where the search starts.
struct PatchSeed {
  std::uint32_t x = 0, y = 0;
  float us = 0.0f, vs = 0.0f;
};

// A patch's refined displacement and its top-left corner.
struct PatchResult {
  float u = 0.0f, v = 0.0f;
  std::uint32_t x = 0, y = 0;
};

// The regular grid of patch_size patches at `stride`, rows top to bottom, each left to right, seeded
// from `flow`; none when the level is narrower or lower than a patch.
std::vector<PatchSeed> patch_grid(const FlowField& flow, std::uint32_t patch_size, std::uint32_t stride);

// Refines the flow of one pyramid level (A → B, all three of one size) in place: an inverse
// compositional search of each grid patch (exactly grad_descent_iterations steps), densification
// weighted by photometric agreement (pixels no patch covers get zero flow), then the variational
// refinement when `variational_refinement` is set. With `gpu` and a level of at least gpu_min_pixels
// that fits the device's limits the whole step runs on the device (a level narrower or lower than a
// patch is then left unchanged). Returns (search seconds, variational seconds), or the device's error
// with the flow as it was.
std::expected<std::pair<double, double>, GpuError> refine_flow_at_level(const GrayImage& a, const GrayImage& b, FlowField& flow,
                                               const OpticalFlowParams& params, std::uint32_t level,
                                               const GpuFlowContext* gpu);

}  // namespace orvane_core::features::optical_flow
