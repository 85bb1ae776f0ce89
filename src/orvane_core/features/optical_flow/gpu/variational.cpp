/*
 * Refines a flow field on the device by repeatedly solving for a small increment and adding it.
 * Each outer round warps the target image by the current flow, turns the remaining differences
 * from the reference into a 2 × 2 linear system per pixel, relaxes the systems with Jacobi sweeps
 * that also pull neighbours together, and adds the increment to the flow in place. The stages
 * communicate through the buffers of one pool, which must have been made by the refiner, filled
 * with both images and the starting flow, and given its parameter records before the recorded work
 * is submitted.
 */
#include "orvane_core/features/optical_flow/gpu/variational.hpp"

#include <bit>

#include "orvane_core/features/optical_flow/gpu/context.hpp"
#include "orvane_core/features/optical_flow/gpu/glsl_common.hpp"
#include "orvane_core/features/optical_flow/gpu/pyramid_pipeline.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::optical_flow {

namespace {

constexpr std::uint32_t kStorage = buffer_usage::storage | buffer_usage::copy_src | buffer_usage::copy_dst;
constexpr std::uint32_t kUniform = buffer_usage::uniform | buffer_usage::copy_dst;

// The target is read at the pixel's centre plus its flow, so zero flow samples the pixel's own
// centre and a flow of (1, 0) samples the right-hand neighbour's. The two pad words fill the
// uniform block to 16 bytes, the size of the record written for it.
constexpr std::string_view kWarpSource = R"(
layout(local_size_x = 16, local_size_y = 16) in;
layout(std430, binding = 0) readonly buffer TgtImage { float tgt_image[]; };
layout(std430, binding = 1) readonly buffer FlowU { float flow_u[]; };
layout(std430, binding = 2) readonly buffer FlowV { float flow_v[]; };
layout(std430, binding = 3) buffer Warped { float warped[]; };
layout(std140, binding = 0) uniform Params { uint width; uint height; uint _pad0; uint _pad1; } params;
SAMPLER(sample_tgt, tgt_image)

void main() {
  uint col = gl_GlobalInvocationID.x, row = gl_GlobalInvocationID.y;
  if (col >= params.width || row >= params.height) return;
  uint i = row * params.width + col;
  warped[i] = sample_tgt((float(col) + 0.5) + flow_u[i], (float(row) + 0.5) + flow_v[i], params.width, params.height);
}
)";

// First and second derivatives of both images at clamped positions give the CPU's two clamped passes
// exactly; the three data terms are added in the CPU's order, each with its own β and ψ′.
constexpr std::string_view kCoeffSource = R"(
layout(local_size_x = 16, local_size_y = 16) in;
layout(std430, binding = 0) readonly buffer RefImage { float ref_image[]; };
layout(std430, binding = 1) readonly buffer WarpedImage { float warped_image[]; };
layout(std430, binding = 2) buffer Coefficients { vec4 coefficients[]; };
layout(std430, binding = 3) buffer B2 { float b2_buf[]; };
layout(std140, binding = 0) uniform Params { uint width; uint height; float delta; float gamma; } params;

uint W, H;
int cl(int c) { return clamp(c, 0, int(W) - 1); }
int rl(int r) { return clamp(r, 0, int(H) - 1); }

#define DERIVATIVES(DX, DY, ARRAY)                                                     \
  float DX(int c, int r) {                                                             \
    uint row = uint(r) * W;                                                            \
    return (ARRAY[row + uint(cl(c + 1))] - ARRAY[row + uint(cl(c - 1))]) * 0.5;        \
  }                                                                                    \
  float DY(int c, int r) {                                                             \
    return (ARRAY[uint(rl(r + 1)) * W + uint(c)] - ARRAY[uint(rl(r - 1)) * W + uint(c)]) * 0.5; \
  }
DERIVATIVES(ref_dx, ref_dy, ref_image)
DERIVATIVES(warped_dx, warped_dy, warped_image)

float psi_prime(float s2) { return 1.0 / (2.0 * sqrt(s2 + 1e-6)); }

float a11 = 0.0, a12 = 0.0, a22 = 0.0, b1 = 0.0, b2 = 0.0;

void add_term(float weight, float g1, float g2, float z) {
  float beta = 1.0 / (g1 * g1 + g2 * g2 + 0.01);
  float w = weight * beta * psi_prime(beta * (z * z));
  a11 += w * g1 * g1;
  a12 += w * g1 * g2;
  a22 += w * g2 * g2;
  b1 -= w * g1 * z;
  b2 -= w * g2 * z;
}

void main() {
  uint col = gl_GlobalInvocationID.x, row = gl_GlobalInvocationID.y;
  W = params.width;
  H = params.height;
  if (col >= W || row >= H) return;
  int c = int(col), r = int(row);
  int cm = cl(c - 1), cp = cl(c + 1), rm = rl(r - 1), rp = rl(r + 1);
  uint i = row * W + col;
  float ax = ref_dx(c, r), ay = ref_dy(c, r);
  float wx = warped_dx(c, r), wy = warped_dy(c, r);
  float axx = (ref_dx(cp, r) - ref_dx(cm, r)) * 0.5, axy = (ref_dx(c, rp) - ref_dx(c, rm)) * 0.5;
  float ayx = (ref_dy(cp, r) - ref_dy(cm, r)) * 0.5, ayy = (ref_dy(c, rp) - ref_dy(c, rm)) * 0.5;
  float wxx = (warped_dx(cp, r) - warped_dx(cm, r)) * 0.5, wxy = (warped_dx(c, rp) - warped_dx(c, rm)) * 0.5;
  float wyx = (warped_dy(cp, r) - warped_dy(cm, r)) * 0.5, wyy = (warped_dy(c, rp) - warped_dy(c, rm)) * 0.5;
  // Intensity constancy, then gradient constancy in x and in y.
  add_term(params.delta, 0.5 * (ax + wx), 0.5 * (ay + wy), warped_image[i] - ref_image[i]);
  add_term(params.gamma, 0.5 * (axx + wxx), 0.5 * (axy + wxy), wx - ax);
  add_term(params.gamma, 0.5 * (ayx + wyx), 0.5 * (ayy + wyy), wy - ay);
  coefficients[i] = vec4(a11, a12, a22, b1);
  b2_buf[i] = b2;
}
)";

// One sweep solves each pixel's two equations for its diagonal unknown, with the other unknown and
// the neighbours taken from the old pair, so the result does not depend on the order of
// invocations. The neighbour sum uses flow plus increment, so the total flow is smoothed. With
// zero coefficients, own flow 0 and four neighbours at 1, lap_u is 4 and du becomes 4α / 4α = 1,
// the neighbours' mean. A corner pixel counts two neighbours. Where the diagonal is practically
// zero, as with α = 0 on a flat area, the old increment is kept and no division happens.
constexpr std::string_view kJacobiSource = R"(
layout(local_size_x = 16, local_size_y = 16) in;
layout(std430, binding = 0) readonly buffer DuOld { float du_old[]; };
layout(std430, binding = 1) readonly buffer DvOld { float dv_old[]; };
layout(std430, binding = 2) buffer DuNew { float du_new[]; };
layout(std430, binding = 3) buffer DvNew { float dv_new[]; };
layout(std430, binding = 4) readonly buffer FlowU { float flow_u[]; };
layout(std430, binding = 5) readonly buffer FlowV { float flow_v[]; };
layout(std430, binding = 6) readonly buffer Coefficients { vec4 coefficients[]; };
layout(std430, binding = 7) readonly buffer B2 { float b2_buf[]; };
layout(std140, binding = 0) uniform Params { uint width; uint height; float alpha; uint _pad; } params;

// Missing neighbours add exactly 0 (a Neumann border); the loads stay unconditional since a software
// renderer runs both sides of a branch anyway.
void main() {
  uint col = gl_GlobalInvocationID.x, row = gl_GlobalInvocationID.y;
  uint w = params.width, h = params.height;
  if (col >= w || row >= h) return;
  uint p = row * w + col;
  float up = flow_u[p], vp = flow_v[p];
  float lap_u = 0.0, lap_v = 0.0, nn = 0.0;
  bool has[4] = bool[4](col > 0u, col + 1u < w, row > 0u, row + 1u < h);
  uint q[4] = uint[4](has[0] ? p - 1u : p, has[1] ? p + 1u : p, has[2] ? p - w : p, has[3] ? p + w : p);
  for (int n = 0; n < 4; ++n) {
    float tu = flow_u[q[n]] + du_old[q[n]] - up;
    float tv = flow_v[q[n]] + dv_old[q[n]] - vp;
    lap_u += has[n] ? tu : 0.0;
    lap_v += has[n] ? tv : 0.0;
    nn += has[n] ? 1.0 : 0.0;
  }
  vec4 k = coefficients[p];
  float alpha = params.alpha;
  float alpha_n = alpha * nn;
  float diag_u = k.x + alpha_n, diag_v = k.z + alpha_n;
  float du0 = du_old[p], dv0 = dv_old[p];
  du_new[p] = abs(diag_u) > 1e-10 ? (k.w + alpha * lap_u - k.y * dv0) / diag_u : du0;
  dv_new[p] = abs(diag_v) > 1e-10 ? (b2_buf[p] + alpha * lap_v - k.y * du0) / diag_v : dv0;
}
)";

// The flow is read and written in the same buffers without a second copy, because an invocation
// touches just its own pixel. Running this once per outer round matters: a second run would add
// the same increment again.
constexpr std::string_view kUpdateSource = R"(
layout(local_size_x = 16, local_size_y = 16) in;
layout(std430, binding = 0) buffer FlowU { float flow_u[]; };
layout(std430, binding = 1) buffer FlowV { float flow_v[]; };
layout(std430, binding = 2) readonly buffer Du { float du[]; };
layout(std430, binding = 3) readonly buffer Dv { float dv[]; };
layout(std140, binding = 0) uniform Params { uint width; uint height; uint _pad0; uint _pad1; } params;

void main() {
  uint col = gl_GlobalInvocationID.x, row = gl_GlobalInvocationID.y;
  if (col >= params.width || row >= params.height) return;
  uint i = row * params.width + col;
  flow_u[i] += du[i];
  flow_v[i] += dv[i];
}
)";

// The parameter is 64-bit, so the product does not wrap for pixel counts beyond the 32-bit range.
std::uint64_t bytes_of(std::uint64_t floats) { return floats * 4; }

}  // namespace

std::expected<GpuVariationalRefiner, GpuError> GpuVariationalRefiner::create(const GlDevice& device) {
  GpuVariationalRefiner v;
  // Builds one stage into `out` and returns nothing on success or the error on failure, which lets
  // the four stages below stop at the first one that fails.
  const auto make = [&](ComputePipeline& out, std::string_view name, std::string_view source,
                        const BindGroupLayout& data, const BindGroupLayout& params) -> std::optional<GpuError> {
    auto p = create_compute_pipeline(device, name, glsl_source(source), data, params);
    if (!p) return std::move(p.error());
    out = std::move(*p);
    return std::nullopt;
  };
  v.warp_data = data_layout(device, "warp data", 3, 1);
  v.warp_params = params_layout(device, "warp params");
  if (auto e = make(v.warp, "warp", kWarpSource, v.warp_data, v.warp_params)) return std::unexpected(std::move(*e));
  // The two read-write bindings are the packed (a11, a12, a22, b1) and, separately, b2. Each data
  // term is scaled by β, which evens out strong and weak gradients, and by ψ′, which shrinks as
  // the residual grows. For a lone term of weight 1 with g1 = 0.1, g2 = 0 and z = 0.1, β is 50, ψ′
  // about 0.707 and w about 35.4, so a11 is about 0.354 and b1 about −0.354. Without smoothing
  // that gives du = −1, a step back down the gradient.
  v.coeff_data = data_layout(device, "coeff data", 2, 2);
  v.coeff_params = params_layout(device, "coeff params");
  if (auto e = make(v.coeff, "variational coefficients", kCoeffSource, v.coeff_data, v.coeff_params))
    return std::unexpected(std::move(*e));
  // The sweep takes up all eight storage bindings, 0 to 7: the old increments, the new ones, then
  // flow, coefficients and b2. Packing four coefficients into one vec4 buffer is what keeps the
  // count at eight.
  v.jacobi_data = data_layout(device, "jacobi data", 2, 2, 4);
  v.jacobi_params = params_layout(device, "jacobi params");
  if (auto e = make(v.jacobi, "Jacobi step", kJacobiSource, v.jacobi_data, v.jacobi_params))
    return std::unexpected(std::move(*e));
  // The read-write pair comes first here, as the flow itself is the output and the increments are
  // just read.
  v.update_data = device.create_bind_group_layout("update data", {{0, BindingKind::storage},
                                                                  {1, BindingKind::storage},
                                                                  {2, BindingKind::read_only_storage},
                                                                  {3, BindingKind::read_only_storage}});
  v.update_params = params_layout(device, "update params");
  if (auto e = make(v.update, "flow update", kUpdateSource, v.update_data, v.update_params))
    return std::unexpected(std::move(*e));
  return v;
}

// The pool is sized by pixel count, not by shape. A smaller level uses the front of each buffer
// with its own width as the row stride, so one pool sized for the largest level can serve the
// others. The bind groups are built from this refiner's layouts, so create has to have succeeded
// first.
VariationalBufferPool GpuVariationalRefiner::create_pool(const GlDevice& device, std::uint64_t pixels) const {
  VariationalBufferPool p;
  p.pixels = pixels;
  const std::uint64_t bytes = bytes_of(pixels);
  p.ref = device.create_buffer("pool var ref", bytes, kStorage);
  p.tgt = device.create_buffer("pool var tgt", bytes, kStorage);
  p.flow_u = device.create_buffer("pool var flow_u", bytes, kStorage);
  p.flow_v = device.create_buffer("pool var flow_v", bytes, kStorage);
  p.warped = device.create_buffer("pool var warped", bytes, kStorage);
  // Four floats per pixel, stored as one vec4: 100 pixels take 1600 bytes here and 400 in the
  // other pixel buffers.
  p.coeff = device.create_buffer("pool var coeff", 4 * bytes, kStorage);
  p.b2 = device.create_buffer("pool var b2", bytes, kStorage);
  // Two pairs of increments are needed because a sweep reads its neighbours' old values while it
  // writes new ones; within a single pair, some neighbours would already be overwritten.
  p.du_a = device.create_buffer("pool var du_a", bytes, kStorage);
  p.dv_a = device.create_buffer("pool var dv_a", bytes, kStorage);
  p.du_b = device.create_buffer("pool var du_b", bytes, kStorage);
  p.dv_b = device.create_buffer("pool var dv_b", bytes, kStorage);
  p.warp_params = device.create_buffer("pool var warp params", 16, kUniform);
  p.coeff_params = device.create_buffer("pool var coeff params", 16, kUniform);
  p.jacobi_params = device.create_buffer("pool var jacobi params", 16, kUniform);
  p.update_params = device.create_buffer("pool var update params", 16, kUniform);
  p.warp_data_bg = device.create_bind_group("pool warp data bg", warp_data,
                                            {{0, p.tgt}, {1, p.flow_u}, {2, p.flow_v}, {3, p.warped}});
  p.warp_params_bg = device.create_bind_group("pool warp params bg", warp_params, {{0, p.warp_params}});
  p.coeff_data_bg = device.create_bind_group("pool coeff data bg", coeff_data,
                                             {{0, p.ref}, {1, p.warped}, {2, p.coeff}, {3, p.b2}});
  p.coeff_params_bg = device.create_bind_group("pool coeff params bg", coeff_params, {{0, p.coeff_params}});
  // Group A reads pair a and writes pair b, and group B below does the reverse. Alternating them
  // feeds each sweep the output of the one before without copying.
  p.jacobi_bg_a = device.create_bind_group("pool jacobi bg A", jacobi_data,
                                           {{0, p.du_a}, {1, p.dv_a}, {2, p.du_b}, {3, p.dv_b},
                                            {4, p.flow_u}, {5, p.flow_v}, {6, p.coeff}, {7, p.b2}});
  p.jacobi_bg_b = device.create_bind_group("pool jacobi bg B", jacobi_data,
                                           {{0, p.du_b}, {1, p.dv_b}, {2, p.du_a}, {3, p.dv_a},
                                            {4, p.flow_u}, {5, p.flow_v}, {6, p.coeff}, {7, p.b2}});
  p.jacobi_params_bg = device.create_bind_group("pool jacobi params bg", jacobi_params, {{0, p.jacobi_params}});
  // Even and odd refer to the number of sweeps: the even group adds pair a to the flow, the odd
  // group pair b.
  p.update_bg_even = device.create_bind_group("pool update bg even", update_data,
                                              {{0, p.flow_u}, {1, p.flow_v}, {2, p.du_a}, {3, p.dv_a}});
  p.update_bg_odd = device.create_bind_group("pool update bg odd", update_data,
                                             {{0, p.flow_u}, {1, p.flow_v}, {2, p.du_b}, {3, p.dv_b}});
  p.update_params_bg = device.create_bind_group("pool update params bg", update_params, {{0, p.update_params}});
  return p;
}

// The four records are ordered warp, coefficients, Jacobi, update, and the writer below relies on
// these positions. Floats are passed by their bits because the shader reads those fields as float:
// 0.5 has to arrive as 0x3F000000, while a value conversion to an integer would turn it into 0.
std::array<std::array<std::uint32_t, 4>, 4> GpuVariationalRefiner::records(std::uint32_t width, std::uint32_t height,
                                                                           const VariationalParams& params) {
  return {{{width, height, 0, 0},
           {width, height, std::bit_cast<std::uint32_t>(params.delta), std::bit_cast<std::uint32_t>(params.gamma)},
           {width, height, std::bit_cast<std::uint32_t>(params.alpha), 0},
           {width, height, 0, 0}}};
}

// Width and height must be those later passed to encode, since the shaders take their bounds and
// row stride from these records while encode uses its own arguments for the dispatch size and the
// clearing.
VariationalParamGroups GpuVariationalRefiner::write_pool_params(const VariationalBufferPool& pool,
                                                                const GlDevice& device, std::uint32_t width,
                                                                std::uint32_t height,
                                                                const VariationalParams& params) const {
  const auto r = records(width, height, params);
  write_words(device, pool.warp_params, r[0]);
  write_words(device, pool.coeff_params, r[1]);
  write_words(device, pool.jacobi_params, r[2]);
  write_words(device, pool.update_params, r[3]);
  // The returned groups refer to the pool's own parameter buffers, so a later call for another
  // level also changes what groups returned earlier point at.
  return {pool.warp_params_bg, pool.coeff_params_bg, pool.jacobi_params_bg, pool.update_params_bg};
}

// The refined flow ends up in the pool's flow_u and flow_v, replacing the starting flow. With
// outer = 0 nothing is recorded and the flow stays as it was; with no sweeps, a round adds the
// cleared increments and so changes nothing.
void GpuVariationalRefiner::encode(const VariationalBufferPool& pool, CommandEncoder& encoder, std::uint32_t width,
                                   std::uint32_t height, std::uint32_t outer, std::uint32_t jacobi_sweeps,
                                   const VariationalParamGroups& groups) const {
  const std::uint64_t n = static_cast<std::uint64_t>(width) * height;
  // Buffer sizes and bind groups are fixed when the pool is made, so a larger level would index
  // past their end. A level with fewer pixels fits whatever its shape.
  ORVANE_CHECK(n <= pool.pixels, "level larger than its refinement pool");
  const std::uint32_t gx = workgroups_16(width), gy = workgroups_16(height);
  // Increments restart from zero in each round because the previous ones are already part of the
  // flow; keeping them would count them twice in the neighbour sums.
  for (std::uint32_t it = 0; it < outer; ++it) {
    // Only the level's prefix is cleared; the tails are never read.
    for (const GpuBuffer* b : {&pool.du_a, &pool.dv_a, &pool.du_b, &pool.dv_b}) encoder.clear_buffer(*b, 0, bytes_of(n));
    ComputePass pass = encoder.begin_compute_pass("variational refinement");
    pass.set_pipeline(warp);
    pass.set_bind_group(0, pool.warp_data_bg);
    pass.set_bind_group(1, groups.warp);
    // This has to come before the coefficients, which take their residuals and derivatives from
    // the warped image. From the second round on, it uses the flow the previous round updated.
    pass.dispatch_workgroups(gx, gy, 1);
    pass.set_pipeline(coeff);
    pass.set_bind_group(0, pool.coeff_data_bg);
    pass.set_bind_group(1, groups.coeff);
    pass.dispatch_workgroups(gx, gy, 1);
    pass.set_pipeline(jacobi);
    // The size and α are the same for all sweeps, so the parameter group is set once and just the
    // data group changes inside the loop.
    pass.set_bind_group(1, groups.jacobi);
    for (std::uint32_t k = 0; k < jacobi_sweeps; ++k) {
      // Sweep 0 reads the cleared pair a and writes pair b, and sweep 1 reads that result back
      // into pair a.
      pass.set_bind_group(0, k % 2 == 0 ? pool.jacobi_bg_a : pool.jacobi_bg_b);
      pass.dispatch_workgroups(gx, gy, 1);
    }
    // After N sweeps the last increments are in pair A when N is even, in pair B when it is odd.
    pass.set_pipeline(update);
    // With three sweeps the writes go to b, a, b, so the odd group picks up the last result. A
    // change to the starting pair in the loop would have to be matched here, or the update would
    // add the increments of the sweep before.
    pass.set_bind_group(0, jacobi_sweeps % 2 == 0 ? pool.update_bg_even : pool.update_bg_odd);
    pass.set_bind_group(1, groups.update);
    pass.dispatch_workgroups(gx, gy, 1);
    pass.end();
  }
}

}  // namespace orvane_core::features::optical_flow
