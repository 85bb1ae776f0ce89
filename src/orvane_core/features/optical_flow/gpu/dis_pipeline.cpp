/*
 * Computes the dense flow of one pyramid level with three dispatches in one compute pass:
 * gradients of the reference image, a search that refines one displacement per patch from a seed
 * flow, and a blend of the patch displacements into one vector per pixel. The dispatches hand data
 * on through the buffers of a pool, so their order is fixed. Pipelines and layouts come first,
 * then a pool built from those layouts for the largest level, then the encoding of levels. The
 * patch grid is computed on the host and passed in the parameter records, so both sides must use
 * the same numbers.
 */
#include "orvane_core/features/optical_flow/gpu/dis_pipeline.hpp"

#include <array>

#include "orvane_core/features/optical_flow/gpu/context.hpp"
#include "orvane_core/features/optical_flow/gpu/glsl_common.hpp"
#include "orvane_core/features/optical_flow/gpu/pyramid_pipeline.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::optical_flow {

namespace {

// Copy-destination for the uploads and level copies, copy-source so that results can be read back
// or copied on.
constexpr std::uint32_t kStorage = buffer_usage::storage | buffer_usage::copy_src | buffer_usage::copy_dst;
// The parameter records are queue-written, which needs the copy-destination usage; nothing here
// copies them out.
constexpr std::uint32_t kUniform = buffer_usage::uniform | buffer_usage::copy_dst;

// Half the difference of the two neighbours, with the edge pixel repeated outside the image. The
// factor stays 0.5 at the border, so a row 1, 3, 7 gives 1, 3, 2. Groups are 16 × 16 and can reach
// past the image; without the early return, a column beyond the width would write into the next
// row, since pixels are indexed as row · width + column. A dimension of one pixel gives a zero
// gradient.
constexpr std::string_view kGradientSource = R"(
layout(local_size_x = 16, local_size_y = 16) in;
layout(std430, binding = 0) readonly buffer Image { float image[]; };
layout(std430, binding = 1) buffer GradX { float grad_x[]; };
layout(std430, binding = 2) buffer GradY { float grad_y[]; };
layout(std140, binding = 0) uniform Params { uint width; uint height; uint _pad0; uint _pad1; } params;

void main() {
  uint col = gl_GlobalInvocationID.x, row = gl_GlobalInvocationID.y;
  uint w = params.width, h = params.height;
  if (col >= w || row >= h) return;
  uint left = col == 0u ? 0u : col - 1u;
  uint right = col + 1u >= w ? w - 1u : col + 1u;
  uint up = row == 0u ? 0u : row - 1u;
  uint down = row + 1u >= h ? h - 1u : row + 1u;
  uint i = row * w + col;
  grad_x[i] = (image[row * w + right] - image[row * w + left]) * 0.5;
  grad_y[i] = (image[down * w + col] - image[up * w + col]) * 0.5;
}
)";

// Sums run as on the CPU: the Hessian pixel by pixel, the means and the residual sums in four lanes
// (element k in lane k mod 4) when the patch has a multiple of 4 pixels. The warp is the CPU's
// four-wide formula, one pair of fractions for the whole patch, with its taps clamped to the border
// (where the CPU's clamped sampler differs from it only by the rounding of the sample position).
// Storage reads are the costly part on a software renderer, so a patch of up to 16 × 16 pixels keeps its
// template and gradients in private arrays, and the target around its seed with a margin of M pixels:
// steps that stay within the margin read no storage at all.
constexpr std::string_view kInverseSearchSource = R"(
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer RefImage { float ref_image[]; };
layout(std430, binding = 1) readonly buffer TgtImage { float tgt_image[]; };
layout(std430, binding = 2) readonly buffer GradXImg { float grad_x_img[]; };
layout(std430, binding = 3) readonly buffer GradYImg { float grad_y_img[]; };
layout(std430, binding = 4) readonly buffer FlowU { float flow_u[]; };
layout(std430, binding = 5) readonly buffer FlowV { float flow_v[]; };
layout(std430, binding = 6) buffer PatchFlowU { float patch_flow_u[]; };
layout(std430, binding = 7) buffer PatchFlowV { float patch_flow_v[]; };
layout(std140, binding = 0) uniform Params {
  uint width; uint height; uint patch_size; uint stride;
  uint num_patches_x; uint num_patches_y; uint grad_descent_iterations; uint normalize;
} params;

const uint CACHE = 256u;
const int M = 2;
const uint SIDE = 21u;  // 16 + 1 + 2M
float T[CACHE], GX[CACHE], GY[CACHE], WP[CACHE], WINDOW[SIDE * SIDE];

uint W, H, P, X, Y, COUNT;
bool LANES, NORM, CACHED;
int WX, WY;  // the window's top-left, unclamped
uint WS;     // its side
// The warp of the current iteration: the top-left tap of element (0, 0), the fractions, and whether
// every tap lies in the window.
int X0, Y0;
float FX, FY;
bool INSIDE;

// Displacements beyond ±2^24 sample the border like any far displacement, without overflowing.
int shift_of(float d) { return clamp(floor_i32(d), -16777216, 16777216); }

uint clamped(int x, int y) { return uint(clamp_index(y, H)) * W + uint(clamp_index(x, W)); }

void fill_window(float u, float v) {
  WS = P + 1u + 2u * uint(M);
  WX = int(X) + shift_of(u) - M;
  WY = int(Y) + shift_of(v) - M;
  for (uint j = 0u; j < WS; ++j)
    for (uint i = 0u; i < WS; ++i) WINDOW[j * WS + i] = tgt_image[clamped(WX + int(i), WY + int(j))];
}

void set_warp(float u, float v) {
  FX = u - floor(u);
  FY = v - floor(v);
  X0 = int(X) + shift_of(u);
  Y0 = int(Y) + shift_of(v);
  INSIDE = CACHED && X0 >= WX && X0 <= WX + 2 * M && Y0 >= WY && Y0 <= WY + 2 * M;
}

float lane_sum(vec4 s) { return (s.x + s.y) + (s.z + s.w); }
// x in lane l of four, 0 in the others (adding 0 changes no sum).
vec4 in_lane(uint l, float x) { return vec4(l == 0u ? x : 0.0, l == 1u ? x : 0.0, l == 2u ? x : 0.0, l == 3u ? x : 0.0); }

// The software renderer runs both sides of a branch, so each variant below is a loop of its own: a
// variant no invocation takes costs one empty pass.

// Σ over the patch of the template, in lanes or in order.
float template_sum() {
  vec4 acc = vec4(0.0);
  float s = 0.0;
  if (CACHED) {
    for (uint k = 0u; k < COUNT; ++k) {
      if (LANES) acc += in_lane(k & 3u, T[k]);
      else s += T[k];
    }
  } else {
    uint k = 0u;
    for (uint r = 0u; r < P; ++r) {
      for (uint c = 0u; c < P; ++c, ++k) {
        float t = ref_image[(Y + r) * W + X + c];
        if (LANES) acc += in_lane(k & 3u, t);
        else s += t;
      }
    }
  }
  return LANES ? lane_sum(acc) : s;
}

// Warps the patch row by row, each tap read once for the row, into WP when cached, and returns Σ of
// the warp.
float warp_patch() {
  vec4 acc = vec4(0.0);
  float s = 0.0;
  float gx = 1.0 - FX, gy = 1.0 - FY;
  if (INSIDE) {
    uint base = uint(Y0 - WY) * WS + uint(X0 - WX);
    uint k = 0u;
    for (uint r = 0u; r < P; ++r) {
      uint top = base + r * WS, bot = top + WS;
      float t0 = WINDOW[top], b0 = WINDOW[bot];
      for (uint c = 0u; c < P; ++c, ++k) {
        float t1 = WINDOW[top + c + 1u], b1 = WINDOW[bot + c + 1u];
        float w = (t0 * gx + t1 * FX) * gy + (b0 * gx + b1 * FX) * FY;
        WP[k] = w;
        if (LANES) acc += in_lane(k & 3u, w);
        else s += w;
        t0 = t1;
        b0 = b1;
      }
    }
  } else {
    uint k = 0u;
    for (uint r = 0u; r < P; ++r) {
      uint top = uint(clamp_index(Y0 + int(r), H)) * W, bot = uint(clamp_index(Y0 + int(r) + 1, H)) * W;
      uint x0 = uint(clamp_index(X0, W));
      float t0 = tgt_image[top + x0], b0 = tgt_image[bot + x0];
      for (uint c = 0u; c < P; ++c, ++k) {
        uint x1 = uint(clamp_index(X0 + int(c) + 1, W));
        float t1 = tgt_image[top + x1], b1 = tgt_image[bot + x1];
        float w = (t0 * gx + t1 * FX) * gy + (b0 * gx + b1 * FX) * FY;
        if (CACHED) WP[k] = w;
        if (LANES) acc += in_lane(k & 3u, w);
        else s += w;
        t0 = t1;
        b0 = b1;
      }
    }
  }
  return LANES ? lane_sum(acc) : s;
}

// (Σ Gx·e, Σ Gy·e) with e the warp's residual against the template, both less their means when
// normalising (the cached template already is).
vec2 residual_sums(float wm, float tm) {
  vec4 a0 = vec4(0.0), a1 = vec4(0.0);
  float s0 = 0.0, s1 = 0.0;
  if (CACHED) {
    for (uint k = 0u; k < COUNT; ++k) {
      float e = NORM ? (WP[k] - wm) - T[k] : WP[k] - T[k];
      if (LANES) {
        a0 += in_lane(k & 3u, GX[k] * e);
        a1 += in_lane(k & 3u, GY[k] * e);
      } else {
        s0 += GX[k] * e;
        s1 += GY[k] * e;
      }
    }
  } else {
    float gx = 1.0 - FX, gy = 1.0 - FY;
    uint k = 0u;
    for (uint r = 0u; r < P; ++r) {
      uint top = uint(clamp_index(Y0 + int(r), H)) * W, bot = uint(clamp_index(Y0 + int(r) + 1, H)) * W;
      for (uint c = 0u; c < P; ++c, ++k) {
        uint x0 = uint(clamp_index(X0 + int(c), W)), x1 = uint(clamp_index(X0 + int(c) + 1, W));
        float w = (tgt_image[top + x0] * gx + tgt_image[top + x1] * FX) * gy +
                  (tgt_image[bot + x0] * gx + tgt_image[bot + x1] * FX) * FY;
        uint idx = (Y + r) * W + X + c;
        float t = ref_image[idx] - tm;
        float e = NORM ? (w - wm) - t : w - t;
        if (LANES) {
          a0 += in_lane(k & 3u, grad_x_img[idx] * e);
          a1 += in_lane(k & 3u, grad_y_img[idx] * e);
        } else {
          s0 += grad_x_img[idx] * e;
          s1 += grad_y_img[idx] * e;
        }
      }
    }
  }
  return LANES ? vec2(lane_sum(a0), lane_sum(a1)) : vec2(s0, s1);
}

void main() {
  uint i = gl_GlobalInvocationID.x;
  uint npx = params.num_patches_x;
  if (i >= npx * params.num_patches_y) return;
  W = params.width;
  H = params.height;
  P = params.patch_size;
  COUNT = P * P;
  CACHED = P <= 16u;
  uint pr = i / npx, pc = i - pr * npx;
  X = pc * params.stride;
  Y = pr * params.stride;
  uint centre = min(Y + P / 2u, H - 1u) * W + min(X + P / 2u, W - 1u);
  float u0 = flow_u[centre], v0 = flow_v[centre];

  float h00 = 0.0, h01 = 0.0, h11 = 0.0;
  uint k = 0u;
  for (uint r = 0u; r < P; ++r) {
    uint row = (Y + r) * W + X;
    for (uint c = 0u; c < P; ++c, ++k) {
      float gx = grad_x_img[row + c], gy = grad_y_img[row + c];
      h00 += gx * gx;
      h01 += gx * gy;
      h11 += gy * gy;
      if (CACHED) {
        GX[k] = gx;
        GY[k] = gy;
        T[k] = ref_image[row + c];
      }
    }
  }
  float det = h11 * h00 - h01 * h01;
  // No gradient structure, or no step to take: the patch keeps its seed.
  if (abs(det) < 1e-10 || params.grad_descent_iterations == 0u) {
    patch_flow_u[i] = u0;
    patch_flow_v[i] = v0;
    return;
  }
  float inv_det = 1.0 / det;
  float i00 = h11 * inv_det, i01 = -h01 * inv_det, i11 = h00 * inv_det;
  float n = float(COUNT);
  LANES = COUNT % 4u == 0u;
  NORM = params.normalize != 0u;
  float tm = NORM ? template_sum() / n : 0.0;
  // As on the CPU, the template enters every residual as T − Tm, formed once.
  if (NORM && CACHED)
    for (uint j = 0u; j < COUNT; ++j) T[j] = T[j] - tm;
  if (CACHED) fill_window(u0, v0);
  float u = u0, v = v0;
  for (uint it = 0u; it < params.grad_descent_iterations; ++it) {
    set_warp(u, v);
    float sum = CACHED || NORM ? warp_patch() : 0.0;
    float wm = NORM ? sum / n : 0.0;
    vec2 b = residual_sums(wm, tm);
    // Inverse compositional update.
    u = u - (i00 * b.x + i01 * b.y);
    v = v - (i01 * b.x + i11 * b.y);
  }
  float du = u - u0, dv = v - v0;
  if (du * du + dv * dv > n) {
    u = u0;
    v = v0;
  }
  patch_flow_u[i] = u;
  patch_flow_v[i] = v;
}
)";

// Averages the displacements of the patches that cover a pixel, each weighted by 1 /
// max(difference · 255, 1), so a match within 1/255 has full weight and a difference of 4/255 has
// a quarter. With patches of 8 and a stride of 3, column 10 gets patch columns (10 + 1 − 8 + 3 −
// 1) / 3 = 1 to 10 / 3 = 3, which start at 3, 6 and 9. At width 21 the last patch ends at column
// 19, so column 20 has an empty range and gets zero flow.
constexpr std::string_view kDensifySource = R"(
layout(local_size_x = 16, local_size_y = 16) in;
layout(std430, binding = 0) readonly buffer RefImage { float ref_image[]; };
layout(std430, binding = 1) readonly buffer TgtImage { float tgt_image[]; };
layout(std430, binding = 2) readonly buffer PatchFlowU { float patch_flow_u[]; };
layout(std430, binding = 3) readonly buffer PatchFlowV { float patch_flow_v[]; };
layout(std430, binding = 4) buffer FlowU { float flow_u[]; };
layout(std430, binding = 5) buffer FlowV { float flow_v[]; };
layout(std140, binding = 0) uniform Params {
  uint width; uint height; uint patch_size; uint stride;
  uint num_patches_x; uint num_patches_y; uint _pad0; uint _pad1;
} params;
SAMPLER(sample_tgt, tgt_image)
const float INTENSITY_SCALE = 255.0;

void main() {
  uint col = gl_GlobalInvocationID.x, row = gl_GlobalInvocationID.y;
  uint w = params.width, h = params.height;
  if (col >= w || row >= h) return;
  uint P = params.patch_size, s = params.stride;
  uint idx = row * w + col;
  float su = 0.0, sv = 0.0, sw = 0.0;
  if (params.num_patches_x > 0u && params.num_patches_y > 0u) {
    uint min_pc = col < P ? 0u : (col + 1u - P + s - 1u) / s;
    uint max_pc = min(col / s, params.num_patches_x - 1u);
    uint min_pr = row < P ? 0u : (row + 1u - P + s - 1u) / s;
    uint max_pr = min(row / s, params.num_patches_y - 1u);
    float a = ref_image[idx];
    // Patches in the CPU's order: rows of the grid top to bottom, each left to right.
    for (uint pr = min_pr; pr <= max_pr; ++pr) {
      if (row >= pr * s + P) continue;
      for (uint pc = min_pc; pc <= max_pc; ++pc) {
        if (col >= pc * s + P) continue;
        uint p = pr * params.num_patches_x + pc;
        float fu = patch_flow_u[p], fv = patch_flow_v[p];
        float diff = abs(sample_tgt(float(col) + 0.5 + fu, float(row) + 0.5 + fv, w, h) - a) * INTENSITY_SCALE;
        float weight = 1.0 / max(diff, 1.0);
        su += fu * weight;
        sv += fv * weight;
        sw += weight;
      }
    }
  }
  if (sw > 0.0) {
    flow_u[idx] = su / sw;
    flow_v[idx] = sv / sw;
  } else {
    flow_u[idx] = 0.0;
    flow_v[idx] = 0.0;
  }
}
)";

// Goes through the flow's own stride function, so the GPU grid follows the same rule as other
// users of it; the remaining parameters stay at their defaults.
std::uint32_t stride_of(std::uint32_t patch_size, float patch_overlap) {
  OpticalFlowParams p;
  p.patch_size = patch_size;
  p.patch_overlap = patch_overlap;
  return patch_stride(p);
}

// Takes and returns 64 bits, because 2^30 floats already make 2^32 bytes, which would wrap to 0 in
// 32.
std::uint64_t bytes_of(std::uint64_t floats) { return floats * 4; }

}  // namespace

// Counts the patches that lie wholly inside the image. For 64 × 48 pixels, patches of 8 and a
// stride of 3 this gives 56 / 3 + 1 = 19 across and 40 / 3 + 1 = 14 down, 266 in all. The
// divisions round down, so here the last patch covers columns 54 to 61 and the two columns after
// it belong to no patch.
GpuPatchGrid GpuPatchGrid::of(std::uint32_t width, std::uint32_t height, std::uint32_t patch_size,
                              float patch_overlap) {
  GpuPatchGrid g;
  g.stride = stride_of(patch_size, patch_overlap);
  // Must come before the subtractions, which are unsigned: a width of 6 less a patch of 8 would
  // wrap to 4294967294 and give a huge grid. A width equal to the patch size passes and gives one
  // patch column.
  if (patch_size == 0 || width < patch_size || height < patch_size) return g;
  g.num_patches_x = (width - patch_size) / g.stride + 1;
  g.num_patches_y = (height - patch_size) / g.stride + 1;
  return g;
}

// Builds each pipeline against layouts that are kept beside it, since the pool's bind groups are
// made from the same layouts later. The first failure ends the work and returns its error; what
// was built so far is released with the local object.
std::expected<GpuDisPipeline, GpuError> GpuDisPipeline::create(const GlDevice& device) {
  GpuDisPipeline p;
  // The two counts follow the shader's bindings: one read-only buffer first, then two that are
  // written. Changing a shader's buffers means changing its layout and its bind group as well.
  p.gradient_data = data_layout(device, "gradient data", 1, 2);
  p.gradient_params = params_layout(device, "gradient params");
  auto gradients = create_compute_pipeline(device, "image gradients", glsl_source(kGradientSource), p.gradient_data,
                                           p.gradient_params);
  if (!gradients) return std::unexpected(std::move(gradients.error()));
  p.gradients = std::move(*gradients);
  // Six inputs and two outputs make eight storage buffers, which is the WebGPU default limit per
  // shader stage, so this shader has no room for another one.
  p.is_data = data_layout(device, "inverse search data", 6, 2);
  p.is_params = params_layout(device, "inverse search params");
  // The shader caches patches of up to 16 × 16 in private arrays of 256 elements, and the target
  // in a window of side 21 = 16 + 1 + 2 · 2. For a seed of 3.4 pixels the window serves whole
  // shifts from 1 to 5, and other shifts read storage again. Larger patches bypass the cache and
  // warp directly from storage, so the array sizes, the margin and the threshold of 16 have to
  // change together.
  auto search = create_compute_pipeline(device, "inverse search", glsl_source(kInverseSearchSource), p.is_data,
                                        p.is_params);
  if (!search) return std::unexpected(std::move(search.error()));
  p.inverse_search = std::move(*search);
  p.densify_data = data_layout(device, "densify data", 4, 2);
  p.densify_params = params_layout(device, "densify params");
  auto densify = create_compute_pipeline(device, "densification", glsl_source(kDensifySource), p.densify_data,
                                         p.densify_params);
  if (!densify) return std::unexpected(std::move(densify.error()));
  p.densify = std::move(*densify);
  return p;
}

// Allocates buffers for up to `pixels` pixels and `patches` patches. A smaller level uses the
// front of each buffer, because the shaders index rows by the level's own width, so one pool can
// serve a whole pyramid. The two capacities are kept for the checks made when a level is encoded.
DisBufferPool GpuDisPipeline::create_pool(const GlDevice& device, std::uint64_t pixels, std::uint64_t patches) const {
  DisBufferPool pool;
  pool.pixels = pixels;
  pool.patches = patches;
  pool.ref = device.create_buffer("pool dis ref", bytes_of(pixels), kStorage);
  pool.tgt = device.create_buffer("pool dis tgt", bytes_of(pixels), kStorage);
  pool.flow_u = device.create_buffer("pool dis flow_u", bytes_of(pixels), kStorage);
  pool.flow_v = device.create_buffer("pool dis flow_v", bytes_of(pixels), kStorage);
  pool.grad_x = device.create_buffer("pool dis grad_x", bytes_of(pixels), kStorage);
  pool.grad_y = device.create_buffer("pool dis grad_y", bytes_of(pixels), kStorage);
  // The result has buffers of its own: the dispatches read the seed in flow_u and flow_v and leave
  // it unchanged, so a caller finds the new flow here and not there.
  pool.out_flow_u = device.create_buffer("pool dis out_flow_u", bytes_of(pixels), kStorage);
  pool.out_flow_v = device.create_buffer("pool dis out_flow_v", bytes_of(pixels), kStorage);
  // One float per patch, in grid order: row · patches across + column.
  pool.patch_flow_u = device.create_buffer("pool dis patch_flow_u", bytes_of(patches), kStorage);
  pool.patch_flow_v = device.create_buffer("pool dis patch_flow_v", bytes_of(patches), kStorage);
  // Four 32-bit words, the size of the gradient shader's parameter block; the other two blocks
  // have eight words and so take 32 bytes.
  pool.gradient_params = device.create_buffer("pool dis gradient params", 16, kUniform);
  pool.is_params = device.create_buffer("pool dis is params", 32, kUniform);
  pool.densify_params = device.create_buffer("pool dis densify params", 32, kUniform);
  // The numbers are the binding points in the shader source. Swapping two of them would still
  // bind, as all are float arrays, but would give wrong results.
  pool.gradient_data_bg =
      device.create_bind_group("pool gradient data bg", gradient_data, {{0, pool.ref}, {1, pool.grad_x}, {2, pool.grad_y}});
  pool.gradient_params_bg = device.create_bind_group("pool gradient params bg", gradient_params, {{0, pool.gradient_params}});
  // Binds the same gradient buffers that the gradient dispatch writes, so its output reaches the
  // search without a copy.
  pool.is_data_bg = device.create_bind_group("pool is data bg", is_data,
                                             {{0, pool.ref},
                                              {1, pool.tgt},
                                              {2, pool.grad_x},
                                              {3, pool.grad_y},
                                              {4, pool.flow_u},
                                              {5, pool.flow_v},
                                              {6, pool.patch_flow_u},
                                              {7, pool.patch_flow_v}});
  pool.is_params_bg = device.create_bind_group("pool is params bg", is_params, {{0, pool.is_params}});
  // Both images are bound again because the blend weights compare the reference with the displaced
  // target; the seed flow is not needed any more.
  pool.densify_data_bg = device.create_bind_group("pool densify data bg", densify_data,
                                                  {{0, pool.ref},
                                                   {1, pool.tgt},
                                                   {2, pool.patch_flow_u},
                                                   {3, pool.patch_flow_v},
                                                   {4, pool.out_flow_u},
                                                   {5, pool.out_flow_v}});
  // This group and the other two parameter groups point at the pool's own uniform buffers. They
  // serve the upload path, while the pyramid path brings groups of its own.
  pool.densify_params_bg = device.create_bind_group("pool densify params bg", densify_params, {{0, pool.densify_params}});
  return pool;
}

// The two zeros fill the padding words that the shader's block declares, so the record is the full
// 16 bytes.
std::array<std::uint32_t, 4> GpuDisPipeline::gradient_record(std::uint32_t width, std::uint32_t height) {
  return {width, height, 0, 0};
}

// The order is that of the search shader's parameter block. For 64 × 48 pixels, patches of 8, a
// stride of 3, 12 iterations and normalising on, the record is 64, 48, 8, 3, 19, 14, 12, 1. Zero
// iterations is a valid value and makes each patch keep its seed.
std::array<std::uint32_t, 8> GpuDisPipeline::search_record(std::uint32_t width, std::uint32_t height,
                                                           const OpticalFlowParams& params) {
  const GpuPatchGrid g = GpuPatchGrid::of(width, height, params.patch_size, params.patch_overlap);
  return {width, height, params.patch_size, g.stride, g.num_patches_x, g.num_patches_y,
          params.grad_descent_iterations, params.normalize ? 1u : 0u};
}

// Shares its first six words with the search record, and has padding in place of the last two.
// Patch size and overlap must be those of the search, because this shader finds a patch's
// displacement by its grid index and would otherwise read another patch's.
std::array<std::uint32_t, 8> GpuDisPipeline::densify_record(std::uint32_t width, std::uint32_t height,
                                                            std::uint32_t patch_size, float patch_overlap) {
  const GpuPatchGrid g = GpuPatchGrid::of(width, height, patch_size, patch_overlap);
  return {width, height, patch_size, g.stride, g.num_patches_x, g.num_patches_y, 0, 0};
}

// Records the three dispatches for a level whose images and seed are in the pool by the time the
// commands run. The parameter groups are arguments so that levels recorded into one encoder can
// each have their own records; `patches` sizes the search dispatch alone, and must agree with the
// grid in those records.
void GpuDisPipeline::encode_pass(const DisBufferPool& pool, CommandEncoder& encoder, std::uint32_t width,
                                 std::uint32_t height, std::uint64_t patches, const BindGroup& gradient_params_bg,
                                 const BindGroup& is_params_bg, const BindGroup& densify_params_bg) const {
  // Widened before the multiplication: 65536 × 65536 would wrap to 0 in 32 bits and pass the
  // check.
  ORVANE_CHECK(static_cast<std::uint64_t>(width) * height <= pool.pixels, "level larger than its search pool");
  ORVANE_CHECK(patches <= pool.patches, "level has more patches than its search pool");
  ComputePass pass = encoder.begin_compute_pass("DIS inverse search");
  pass.set_pipeline(gradients);
  pass.set_bind_group(0, pool.gradient_data_bg);
  pass.set_bind_group(1, gradient_params_bg);
  // Counted in groups of 16 × 16 pixels, matching the shader's local size.
  pass.dispatch_workgroups(workgroups_16(width), workgroups_16(height), 1);
  pass.set_pipeline(inverse_search);
  // Each patch starts from the seed at its centre pixel and iterates with one fixed 2 × 2 matrix
  // from the reference gradients. It falls back to the seed when the determinant is below 1e-10 in
  // size, or when the squared distance moved exceeds the pixel count of the patch. For patches of
  // 8 that bound is 64: a move of (5, 6) gives 61 and is kept, (6, 6) gives 72 and is dropped.
  pass.set_bind_group(0, pool.is_data_bg);
  pass.set_bind_group(1, is_params_bg);
  // Rounds up without adding 63 first, which could overflow near the top of the range. 266 patches
  // give 4 + 1 = 5 groups, that is 320 invocations, of which the last 54 find no patch and return.
  const std::uint64_t groups = patches / 64 + (patches % 64 != 0 ? 1 : 0);
  // Clamped before the cast, since a plain cast would keep the low 32 bits and could turn a huge
  // count into a small one.
  pass.dispatch_workgroups(static_cast<std::uint32_t>(std::min<std::uint64_t>(groups, 0xFFFFFFFFu)), 1, 1);
  pass.set_pipeline(densify);
  // Replaces the search's group at index 0. This dispatch has to come last, as it reads the patch
  // displacements that the search has just written.
  pass.set_bind_group(0, pool.densify_data_bg);
  pass.set_bind_group(1, densify_params_bg);
  pass.dispatch_workgroups(workgroups_16(width), workgroups_16(height), 1);
  pass.end();
}

// Takes a level from host memory: the images, seed and records are written to the pool through the
// device, and the dispatches are recorded in the encoder, to run at its submission. Encoding a
// second level with the same pool before that submission would overwrite the inputs of the first.
void GpuDisPipeline::upload_and_encode(const DisBufferPool& pool, const GlDevice& device, CommandEncoder& encoder,
                                       const GrayImage& ref, std::span<const float> tgt, const FlowField& initial,
                                       const OpticalFlowParams& params) const {
  const std::uint32_t w = ref.width, h = ref.height;
  const GpuPatchGrid grid = GpuPatchGrid::of(w, h, params.patch_size, params.patch_overlap);
  // An image smaller than a patch leaves the pool and the encoder untouched, so the output buffers
  // keep whatever they held; the caller has to handle that case.
  if (grid.empty()) return;
  // The target is a bare span without dimensions, so its length is all that can be compared.
  ORVANE_CHECK(tgt.size() == ref.pixel_count(), "target values differ in count from the reference image");
  ORVANE_CHECK(initial.width == w && initial.height == h, "initial flow differs in size from the reference image");
  write_floats(device, pool.ref, ref.data);
  write_floats(device, pool.tgt, tgt);
  write_floats(device, pool.flow_u, initial.u);
  write_floats(device, pool.flow_v, initial.v);
  // The three records come from the same size and patch settings as `grid`, which keeps the
  // shaders' grid and the dispatch size in step.
  write_words(device, pool.gradient_params, gradient_record(w, h));
  write_words(device, pool.is_params, search_record(w, h, params));
  write_words(device, pool.densify_params, densify_record(w, h, params.patch_size, params.patch_overlap));
  encode_pass(pool, encoder, w, h, grid.count(), pool.gradient_params_bg, pool.is_params_bg, pool.densify_params_bg);
}

// Takes a level whose images are already on the device. The caller's parameter groups must hold
// records for this same width, height, patch size and overlap: the values passed here only size
// the copies and dispatches, and the shaders see the records.
void GpuDisPipeline::copy_pyramid_and_encode_with_bind_groups(
    const DisBufferPool& pool, const GlDevice& device, CommandEncoder& encoder, const GpuBuffer& ref_level,
    const GpuBuffer& tgt_level, float patch_overlap, std::uint32_t width, std::uint32_t height,
    const FlowField* initial, std::uint32_t patch_size, const BindGroup& gradient_params_bg,
    const BindGroup& is_params_bg, const BindGroup& densify_params_bg) const {
  const GpuPatchGrid grid = GpuPatchGrid::of(width, height, patch_size, patch_overlap);
  if (grid.empty()) return;
  // The size of this level, not of the pool, so the level buffers may be smaller than the pool's.
  const std::uint64_t bytes = bytes_of(static_cast<std::uint64_t>(width) * height);
  // Recorded ahead of the pass in the same encoder, so the dispatches see the copied images.
  encoder.copy_buffer_to_buffer(ref_level, 0, pool.ref, 0, bytes);
  encoder.copy_buffer_to_buffer(tgt_level, 0, pool.tgt, 0, bytes);
  // With no initial flow the search reads what flow_u and flow_v hold when the commands run, so
  // the seed has to be put there by other means. A given flow is written through the device and
  // not recorded, so it is not ordered among the encoder's commands as the two copies are.
  if (initial != nullptr) {
    ORVANE_CHECK(initial->width == width && initial->height == height, "initial flow differs in size from its level");
    write_floats(device, pool.flow_u, initial->u);
    write_floats(device, pool.flow_v, initial->v);
  }
  encode_pass(pool, encoder, width, height, grid.count(), gradient_params_bg, is_params_bg, densify_params_bg);
}

}  // namespace orvane_core::features::optical_flow
