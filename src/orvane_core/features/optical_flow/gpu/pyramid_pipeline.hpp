#pragma once

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "orvane_core/features/optical_flow/gpu/gl_device.hpp"

namespace orvane_core::features::optical_flow {

// The shaders' shared rules: group 0 holds storage buffers at binding points 0…7, group 1 one std140
// uniform block `Params` at binding 0 whose bytes are the little-endian record of 16 or 32 bytes; 16 × 16
// workgroups cover W × H outputs as (⌈W/16⌉, ⌈H/16⌉, 1) and return outside them.

// The two-pass blur and 2× downsampling of blur_downsample_2x: `horiz` and `vert` from one source.
struct GpuPyramidPipeline {
  ComputePipeline horiz;   // "blur horiz"
  ComputePipeline vert;    // "blur vert"
  BindGroupLayout data;    // "blur downsample data": 0 read, 1 read_write
  BindGroupLayout params;  // "blur downsample params"

  static std::expected<GpuPyramidPipeline, GpuError> create(const GlDevice& device);
};

// Both pyramids of one flow computation on the device.
struct PyramidBufferPool {
  std::vector<GpuBuffer> ref_levels;  // "pool pyr ref L{n}", (W >> n)·(H >> n) floats
  std::vector<GpuBuffer> tgt_levels;  // "pool pyr tgt L{n}"
  GpuBuffer intermediate;             // "pool pyr intermediate"
  GpuBuffer horiz_params;             // "pool pyr horiz params"
  GpuBuffer vert_params;              // "pool pyr vert params"
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;  // (width, height) of each level

  // The buffers of `levels` levels of a W × H pair (levels ≥ 1, contract break otherwise).
  static PyramidBufferPool create(const GlDevice& device, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t levels);
};

// Queue-writes the two parameter records and records the passes "pyramid horiz" and "pyramid vert" of
// one 2× reduction from `src` (in_w × in_h) to `dst` (out_w × out_h, ⌊input / 2⌋).
void encode_one_level(const GpuPyramidPipeline& pipeline, const PyramidBufferPool& pool, const GlDevice& device,
                      CommandEncoder& encoder, const GpuBuffer& src, const GpuBuffer& dst, std::uint32_t in_width,
                      std::uint32_t in_height, std::uint32_t out_width, std::uint32_t out_height);

// The 2× flow upsampling of FlowField::upsample_2x into any output size, positions past the input's
// edge clamping to its border. Params: out_width, out_height, in_width, in_height.
struct GpuUpsamplePipeline {
  ComputePipeline pipeline;
  BindGroupLayout data;    // "upsample flow data": 0, 1 read (u, v in); 2, 3 read_write (u, v out)
  BindGroupLayout params;  // "upsample flow params"

  static std::expected<GpuUpsamplePipeline, GpuError> create(const GlDevice& device);
};

// The layouts of the shaders: read-only bindings, then read-write ones, then read-only ones again.
BindGroupLayout data_layout(const GlDevice& device, std::string label, std::uint32_t read_only_first,
                            std::uint32_t read_write, std::uint32_t read_only_after = 0);
BindGroupLayout params_layout(const GlDevice& device, std::string label);
// A uniform buffer of `words` 32-bit fields holding them, and its bind group in `layout`.
BindGroup params_bind_group(const GlDevice& device, const std::string& buffer_label, const std::string& group_label,
                            const BindGroupLayout& layout, std::span<const std::uint32_t> words);

}  // namespace orvane_core::features::optical_flow
