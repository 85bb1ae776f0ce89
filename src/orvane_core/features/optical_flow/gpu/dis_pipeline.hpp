#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "orvane_core/features/optical_flow/flow_field.hpp"
#include "orvane_core/features/optical_flow/gpu/gl_device.hpp"
#include "orvane_core/features/optical_flow/gray_image.hpp"
#include "orvane_core/features/optical_flow/params.hpp"

namespace orvane_core::features::optical_flow {

// The patch grid of a W × H level, the CPU's: patches of `patch_size` at `stride`, none when the level
// is narrower or lower than a patch.
struct GpuPatchGrid {
  std::uint32_t stride = 1;
  std::uint32_t num_patches_x = 0;
  std::uint32_t num_patches_y = 0;

  static GpuPatchGrid of(std::uint32_t width, std::uint32_t height, std::uint32_t patch_size, float patch_overlap);
  bool empty() const { return num_patches_x == 0 || num_patches_y == 0; }
  std::uint64_t count() const { return static_cast<std::uint64_t>(num_patches_x) * num_patches_y; }
};

// The buffers and bind groups of the search of one level of at most `pixels` pixels and `patches`
// patches ("pool dis ..." buffers, "pool ... bg" groups).
struct DisBufferPool {
  std::uint64_t pixels = 0, patches = 0;
  GpuBuffer ref, tgt, flow_u, flow_v, grad_x, grad_y, out_flow_u, out_flow_v, patch_flow_u, patch_flow_v;
  GpuBuffer gradient_params, is_params, densify_params;
  BindGroup gradient_data_bg, gradient_params_bg, is_data_bg, is_params_bg, densify_data_bg, densify_params_bg;
};

// Gradients, the 64-wide inverse search (one invocation per patch) and the densification gather of
// refine_flow_at_level, with the same formulas and sums in the same order.
struct GpuDisPipeline {
  ComputePipeline gradients;
  BindGroupLayout gradient_data, gradient_params;  // "gradient data": 0 read; 1, 2 read_write
  ComputePipeline inverse_search;
  BindGroupLayout is_data, is_params;  // "inverse search data": 0-5 read; 6, 7 read_write
  ComputePipeline densify;
  BindGroupLayout densify_data, densify_params;  // "densify data": 0-3 read; 4, 5 read_write

  static std::expected<GpuDisPipeline, GpuError> create(const GlDevice& device);

  DisBufferPool create_pool(const GlDevice& device, std::uint64_t pixels, std::uint64_t patches) const;

  // The parameter records of a level: gradients (16 bytes), search and densification (32 bytes each).
  static std::array<std::uint32_t, 4> gradient_record(std::uint32_t width, std::uint32_t height);
  static std::array<std::uint32_t, 8> search_record(std::uint32_t width, std::uint32_t height,
                                                    const OpticalFlowParams& params);
  static std::array<std::uint32_t, 8> densify_record(std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t patch_size, float patch_overlap);

  // Queue-writes the images, the initial flow (all of ref's size) and the records, and records the pass
  // "DIS inverse search"; a level smaller than a patch records and writes nothing.
  void upload_and_encode(const DisBufferPool& pool, const GlDevice& device, CommandEncoder& encoder,
                         const GrayImage& ref, std::span<const float> tgt, const FlowField& initial,
                         const OpticalFlowParams& params) const;
  // The same from pyramid level buffers copied in, with the level's prepared parameter groups; without
  // `initial` the pool's flow buffers must already hold the level's initial flow.
  void copy_pyramid_and_encode_with_bind_groups(const DisBufferPool& pool, const GlDevice& device,
                                                CommandEncoder& encoder, const GpuBuffer& ref_level,
                                                const GpuBuffer& tgt_level, float patch_overlap, std::uint32_t width,
                                                std::uint32_t height, const FlowField* initial,
                                                std::uint32_t patch_size, const BindGroup& gradient_params_bg,
                                                const BindGroup& is_params_bg,
                                                const BindGroup& densify_params_bg) const;

 private:
  void encode_pass(const DisBufferPool& pool, CommandEncoder& encoder, std::uint32_t width, std::uint32_t height,
                   std::uint64_t patches, const BindGroup& gradient_params_bg, const BindGroup& is_params_bg,
                   const BindGroup& densify_params_bg) const;
};

}  // namespace orvane_core::features::optical_flow
