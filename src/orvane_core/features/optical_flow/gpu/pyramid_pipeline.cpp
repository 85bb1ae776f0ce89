/*
 * Halves images and doubles flow fields with compute shaders, and sets up the buffers these passes
 * work on. A reduction goes from source to intermediate to destination: the horizontal pass
 * narrows the rows, then the vertical pass shortens the columns, each with six taps at offsets −2
 * to +3 around twice the output index. The taps sum to 1, so a constant image keeps its value, and
 * reads past an edge repeat the border pixel. The intermediate and the two parameter buffers
 * belong to the pool and serve all its levels, so one reduction overwrites what the previous one
 * left there.
 */
#include "orvane_core/features/optical_flow/gpu/pyramid_pipeline.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "orvane_core/features/optical_flow/gpu/context.hpp"
#include "orvane_core/features/optical_flow/gpu/glsl_common.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::optical_flow {

namespace {

constexpr std::uint32_t kStorage = buffer_usage::storage | buffer_usage::copy_src | buffer_usage::copy_dst;
constexpr std::uint32_t kUniform = buffer_usage::uniform | buffer_usage::copy_dst;

// The same taps as the CPU's blur_downsample_2x, summed in the same order.
constexpr std::string_view kBlurSource = R"(
layout(local_size_x = 16, local_size_y = 16) in;
layout(std430, binding = 0) readonly buffer Src { float src[]; };
layout(std430, binding = 1) buffer Dst { float dst[]; };
layout(std140, binding = 0) uniform Params { uint in_width; uint in_height; uint out_width; uint out_height; } params;
const float K0 = 0.01756, K1 = 0.129748, K2 = 0.352692, K3 = 0.352692, K4 = 0.129748, K5 = 0.01756;

uint clamp_to(int i, uint n) { return i < 0 ? 0u : (uint(i) >= n ? n - 1u : uint(i)); }

void horiz() {
  uint oc = gl_GlobalInvocationID.x, row = gl_GlobalInvocationID.y;
  if (oc >= params.out_width || row >= params.in_height) return;
  int base = 2 * int(oc);
  uint w = params.in_width, off = row * w;
  float val = K0 * src[off + clamp_to(base - 2, w)] + K1 * src[off + clamp_to(base - 1, w)] +
              K2 * src[off + clamp_to(base, w)] + K3 * src[off + clamp_to(base + 1, w)] +
              K4 * src[off + clamp_to(base + 2, w)] + K5 * src[off + clamp_to(base + 3, w)];
  dst[row * params.out_width + oc] = val;
}

void vert() {
  uint col = gl_GlobalInvocationID.x, orow = gl_GlobalInvocationID.y;
  if (col >= params.out_width || orow >= params.out_height) return;
  int base = 2 * int(orow);
  uint h = params.in_height, w = params.out_width;
  float val = K0 * src[clamp_to(base - 2, h) * w + col] + K1 * src[clamp_to(base - 1, h) * w + col] +
              K2 * src[clamp_to(base, h) * w + col] + K3 * src[clamp_to(base + 1, h) * w + col] +
              K4 * src[clamp_to(base + 2, h) * w + col] + K5 * src[clamp_to(base + 3, h) * w + col];
  dst[orow * w + col] = val;
}

void main() { ENTRY(); }
)";

// Output pixel centres are halved to find the input position, so columns 0 and 1 land at 0.25 and
// 0.75, both inside input pixel 0. The output size is passed separately because it need not be
// exactly double: with 15 columns from 7, the last one lands at 7.25, beyond the input, and takes
// the border value.
constexpr std::string_view kUpsampleSource = R"(
layout(local_size_x = 16, local_size_y = 16) in;
layout(std430, binding = 0) readonly buffer FlowUIn { float flow_u_in[]; };
layout(std430, binding = 1) readonly buffer FlowVIn { float flow_v_in[]; };
layout(std430, binding = 2) buffer FlowUOut { float flow_u_out[]; };
layout(std430, binding = 3) buffer FlowVOut { float flow_v_out[]; };
layout(std140, binding = 0) uniform Params { uint out_width; uint out_height; uint in_width; uint in_height; } params;
SAMPLER(sample_u, flow_u_in)
SAMPLER(sample_v, flow_v_in)

void main() {
  uint col = gl_GlobalInvocationID.x, row = gl_GlobalInvocationID.y;
  if (col >= params.out_width || row >= params.out_height) return;
  float x = (float(col) + 0.5) * 0.5;
  float y = (float(row) + 0.5) * 0.5;
  uint i = row * params.out_width + col;
  // Displacements double at twice the resolution.
  flow_u_out[i] = sample_u(x, y, params.in_width, params.in_height) * 2.0;
  flow_v_out[i] = sample_v(x, y, params.in_width, params.in_height) * 2.0;
}
)";

}  // namespace

BindGroupLayout data_layout(const GlDevice& device, std::string label, std::uint32_t read_only_first,
                            std::uint32_t read_write, std::uint32_t read_only_after) {
  std::vector<BindGroupLayoutEntry> entries;
  // One counter runs through all three loops, so the binding numbers have no gaps: counts of 2, 2
  // and 4 give read-only 0 and 1, read-write 2 and 3, read-only 4 to 7. These numbers must agree
  // with the ones written in the shader.
  std::uint32_t b = 0;
  for (std::uint32_t i = 0; i < read_only_first; ++i) entries.push_back({b++, BindingKind::read_only_storage});
  for (std::uint32_t i = 0; i < read_write; ++i) entries.push_back({b++, BindingKind::storage});
  for (std::uint32_t i = 0; i < read_only_after; ++i) entries.push_back({b++, BindingKind::read_only_storage});
  return device.create_bind_group_layout(std::move(label), std::move(entries));
}

BindGroupLayout params_layout(const GlDevice& device, std::string label) {
  return device.create_bind_group_layout(std::move(label), {{0, BindingKind::uniform}});
}

BindGroup params_bind_group(const GlDevice& device, const std::string& buffer_label, const std::string& group_label,
                            const BindGroupLayout& layout, std::span<const std::uint32_t> words) {
  // A word is four bytes, so a record of four fields takes 16. The handle is local, and the caller
  // gets back just the bind group that refers to the buffer.
  const GpuBuffer buffer = device.create_buffer(buffer_label, words.size() * 4, kUniform);
  write_words(device, buffer, words);
  return device.create_bind_group(group_label, layout, {{0, buffer}});
}

std::expected<GpuPyramidPipeline, GpuError> GpuPyramidPipeline::create(const GlDevice& device) {
  GpuPyramidPipeline p;
  p.data = device.create_bind_group_layout("blur downsample data",
                                           {{0, BindingKind::read_only_storage}, {1, BindingKind::storage}});
  p.params = params_layout(device, "blur downsample params");
  // One source, "blur_downsample", built once per entry point.
  auto horiz = device.create_compute_pipeline("blur horiz", glsl_source(kBlurSource, "#define ENTRY horiz\n"),
                                              p.data, p.params);
  // A failed build returns that stage's error, so a caller never receives a pipeline with one half
  // missing.
  if (!horiz) return std::unexpected(std::move(horiz.error()));
  // ENTRY is the macro that main expands, so this define alone turns the same text into the
  // vertical pass.
  auto vert = device.create_compute_pipeline("blur vert", glsl_source(kBlurSource, "#define ENTRY vert\n"), p.data,
                                             p.params);
  if (!vert) return std::unexpected(std::move(vert.error()));
  p.horiz = std::move(*horiz);
  p.vert = std::move(*vert);
  return p;
}

PyramidBufferPool PyramidBufferPool::create(const GlDevice& device, std::uint32_t width, std::uint32_t height,
                                            std::uint32_t levels) {
  ORVANE_CHECK(levels >= 1, "pyramid of no levels");
  PyramidBufferPool pool;
  std::uint64_t intermediate = 0;
  for (std::uint32_t n = 0; n < levels; ++n) {
    // Shifting a 32-bit value by 32 or more is undefined, hence the explicit 0 from level 32 on.
    // Below that the shift equals repeated halving with rounding down: 101 × 50 gives 50 × 25,
    // then 25 × 12.
    const std::uint32_t w = n >= 32 ? 0 : width >> n, h = n >= 32 ? 0 : height >> n;
    pool.sizes.emplace_back(w, h);
    // The last level is not reduced further, so it adds nothing here. For 101 × 50 with three
    // levels the candidates are 50 · 50 = 2500 and 25 · 25 = 625 floats, and the shared buffer
    // gets the larger.
    if (n + 1 < levels) intermediate = std::max<std::uint64_t>(intermediate, static_cast<std::uint64_t>(w / 2) * h);
  }
  for (std::uint32_t n = 0; n < levels; ++n) {
    // Widening before the multiplication keeps the area of a very large level from wrapping in 32
    // bits.
    const std::uint64_t bytes = static_cast<std::uint64_t>(pool.sizes[n].first) * pool.sizes[n].second * 4;
    pool.ref_levels.push_back(device.create_buffer(fmt::format("pool pyr ref L{}", n), bytes, kStorage));
  }
  for (std::uint32_t n = 0; n < levels; ++n) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(pool.sizes[n].first) * pool.sizes[n].second * 4;
    pool.tgt_levels.push_back(device.create_buffer(fmt::format("pool pyr tgt L{}", n), bytes, kStorage));
  }
  // A single-level pool or a one-pixel-wide image leaves the maximum at 0; the floor of one float
  // still gives them a buffer of nonzero size.
  pool.intermediate = device.create_buffer("pool pyr intermediate", 4 * std::max<std::uint64_t>(1, intermediate), kStorage);
  pool.horiz_params = device.create_buffer("pool pyr horiz params", 16, kUniform);
  pool.vert_params = device.create_buffer("pool pyr vert params", 16, kUniform);
  return pool;
}

void encode_one_level(const GpuPyramidPipeline& pipeline, const PyramidBufferPool& pool, const GlDevice& device,
                      CommandEncoder& encoder, const GpuBuffer& src, const GpuBuffer& dst, std::uint32_t in_width,
                      std::uint32_t in_height, std::uint32_t out_width, std::uint32_t out_height) {
  // The horizontal pass keeps all input rows, so its output height is the input height: 13 × 9
  // becomes 6 × 9 here and 6 × 4 after the vertical pass.
  const std::array<std::uint32_t, 4> horiz{in_width, in_height, out_width, in_height};
  // The intermediate is already narrowed, so its width is the output width; the vertical shader
  // uses out_width as the row stride for both reading and writing.
  const std::array<std::uint32_t, 4> vert{out_width, in_height, out_width, out_height};
  write_words(device, pool.horiz_params, horiz);
  write_words(device, pool.vert_params, vert);
  const BindGroup horiz_data = device.create_bind_group("pyr horiz data", pipeline.data, {{0, src}, {1, pool.intermediate}});
  const BindGroup horiz_params = device.create_bind_group("pyr horiz params", pipeline.params, {{0, pool.horiz_params}});
  const BindGroup vert_data = device.create_bind_group("pyr vert data", pipeline.data, {{0, pool.intermediate}, {1, dst}});
  const BindGroup vert_params = device.create_bind_group("pyr vert params", pipeline.params, {{0, pool.vert_params}});
  {
    ComputePass pass = encoder.begin_compute_pass("pyramid horiz");
    pass.set_pipeline(pipeline.horiz);
    pass.set_bind_group(0, horiz_data);
    pass.set_bind_group(1, horiz_params);
    // The dispatch covers the input's rows, not the output's, because the vertical taps reach
    // across them: output row 1 reads intermediate rows 0 to 5.
    pass.dispatch_workgroups(workgroups_16(out_width), workgroups_16(in_height), 1);
    pass.end();
  }
  ComputePass pass = encoder.begin_compute_pass("pyramid vert");
  pass.set_pipeline(pipeline.vert);
  pass.set_bind_group(0, vert_data);
  pass.set_bind_group(1, vert_params);
  pass.dispatch_workgroups(workgroups_16(out_width), workgroups_16(out_height), 1);
  pass.end();
}

// Both flow components go through one dispatch, so they share a single parameter record and must
// have the same size.
std::expected<GpuUpsamplePipeline, GpuError> GpuUpsamplePipeline::create(const GlDevice& device) {
  GpuUpsamplePipeline p;
  p.data = data_layout(device, "upsample flow data", 2, 2);
  p.params = params_layout(device, "upsample flow params");
  auto pipeline = create_compute_pipeline(device, "upsample flow", glsl_source(kUpsampleSource), p.data, p.params);
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  p.pipeline = std::move(*pipeline);
  return p;
}

}  // namespace orvane_core::features::optical_flow
