#include "orvane_core/features/optical_flow/dis.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <immintrin.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvane_core/features/optical_flow/gpu/gpu_flow_context.hpp"
#include "orvane_core/features/optical_flow/bilinear_rows.hpp"
#include "orvane_core/features/optical_flow/interp.hpp"
#include "orvane_core/features/optical_flow/row_bands.hpp"
#include "orvane_core/features/optical_flow/scratch_pool.hpp"
#include "orvane_core/features/optical_flow/variational.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::optical_flow {

namespace {

constexpr float kSingularHessian = 1e-10f;

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Level {
  const GrayImage& a;
  const GrayImage& b;
  const GrayImage& gx;
  const GrayImage& gy;
  std::uint32_t ps;
  std::uint32_t iterations;
  bool normalize;
};

// Scratch lists of one patch in flight.
struct Scratch {
  std::vector<float> t, gx, gy, warped;
};

using F4 = float __attribute__((vector_size(16)));

inline F4 load4(const float* p) {
  F4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, F4 v) { std::memcpy(p, &v, sizeof v); }
inline F4 splat4(float x) { return F4{x, x, x, x}; }
inline float lane_sum(F4 v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// The four-wide interior warp of warp_patch, eight columns at a time where the row allows and four
// for the rest; each value is formed as there, without fused multiply-adds, so the bits are the same.
// A row's lower horizontal blend is the next row's upper one (the same products of the same values), so
// each of the ps + 1 source rows is blended once.
__attribute__((target("avx2"))) void warp_interior8(const GrayImage& b, std::uint32_t ps, std::size_t x0,
                                                    std::size_t y0, float fxs, float fys, float* out) {
  const __m256 fx = _mm256_set1_ps(fxs), fy = _mm256_set1_ps(fys);
  const __m256 gx = _mm256_sub_ps(_mm256_set1_ps(1.0f), fx), gy = _mm256_sub_ps(_mm256_set1_ps(1.0f), fy);
  const __m128 fx4 = _mm256_castps256_ps128(fx), fy4 = _mm256_castps256_ps128(fy);
  const __m128 gx4 = _mm256_castps256_ps128(gx), gy4 = _mm256_castps256_ps128(gy);
  const float* src = b.data.data() + y0 * b.width + x0;
  for (std::uint32_t c = 0; c < ps; c += 8) {
    if (c + 8 <= ps) {
      const auto blend = [&](const float* row) __attribute__((target("avx2"))) {
        return _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(row + c), gx), _mm256_mul_ps(_mm256_loadu_ps(row + c + 1), fx));
      };
      __m256 upper = blend(src);
      for (std::uint32_t r = 0; r < ps; ++r) {
        const __m256 lower = blend(src + static_cast<std::size_t>(r + 1) * b.width);
        _mm256_storeu_ps(out + static_cast<std::size_t>(r) * ps + c,
                         _mm256_add_ps(_mm256_mul_ps(upper, gy), _mm256_mul_ps(lower, fy)));
        upper = lower;
      }
    } else {
      const auto blend = [&](const float* row) __attribute__((target("avx2"))) {
        return _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(row + c), gx4), _mm_mul_ps(_mm_loadu_ps(row + c + 1), fx4));
      };
      __m128 upper = blend(src);
      for (std::uint32_t r = 0; r < ps; ++r) {
        const __m128 lower = blend(src + static_cast<std::size_t>(r + 1) * b.width);
        _mm_storeu_ps(out + static_cast<std::size_t>(r) * ps + c, _mm_add_ps(_mm_mul_ps(upper, gy4), _mm_mul_ps(lower, fy4)));
        upper = lower;
      }
    }
  }
}

// Fills `scratch.warped` for displacement (u, v); the four-wide path when the whole patch and its
// right and lower neighbours lie inside B, with one pair of fractions shared by every sample.
void warp_patch(const Level& lv, std::uint32_t x, std::uint32_t y, float u, float v, Scratch& s) {
  const std::uint32_t ps = lv.ps;
  const GrayImage& b = lv.b;
  const std::int64_t x0 = static_cast<std::int64_t>(x) + saturating_floor_i32(u);
  const std::int64_t y0 = static_cast<std::int64_t>(y) + saturating_floor_i32(v);
  if (ps % 4 == 0 && x0 >= 0 && y0 >= 0 && x0 + ps < b.width && y0 + ps < b.height) {
    if (orvane_core_base::numeric::use_avx2_fma()) {
      warp_interior8(b, ps, static_cast<std::size_t>(x0), static_cast<std::size_t>(y0), u - std::floor(u),
                     v - std::floor(v), s.warped.data());
      return;
    }
    const F4 fx = splat4(u - std::floor(u));
    const F4 fy = splat4(v - std::floor(v));
    const F4 gx = splat4(1.0f) - fx, gy = splat4(1.0f) - fy;
    for (std::uint32_t r = 0; r < ps; ++r) {
      const float* top = b.data.data() + static_cast<std::size_t>(y0 + r) * b.width + x0;
      const float* bot = top + b.width;
      float* out = s.warped.data() + static_cast<std::size_t>(r) * ps;
      for (std::uint32_t c = 0; c < ps; c += 4) {
        const F4 t0 = load4(top + c), t1 = load4(top + c + 1);
        const F4 b0 = load4(bot + c), b1 = load4(bot + c + 1);
        store4(out + c, (t0 * gx + t1 * fx) * gy + (b0 * gx + b1 * fx) * fy);
      }
    }
    return;
  }
  for (std::uint32_t r = 0; r < ps; ++r) sample_bilinear_row(b, x, ps, y + r, u, v, s.warped.data() + std::size_t{r} * ps);
}

// Σ values over a patch: in four lanes when the count allows, otherwise in order. The template's and
// the warped patch's means both come from here, so equal patches have bit-equal means.
float patch_sum(const float* values, std::size_t count) {
  if (count % 4 == 0) {
    F4 acc = splat4(0.0f);
    for (std::size_t i = 0; i < count; i += 4) acc += load4(values + i);
    return lane_sum(acc);
  }
  float sum = 0.0f;
  for (std::size_t i = 0; i < count; ++i) sum += values[i];
  return sum;
}

// (b0, b1) = (ΣGx·e, ΣGy·e) with e the residual of the warped patch, mean-normalised when asked; sums
// in four lanes when the patch side allows, otherwise in patch order.
std::pair<float, float> residual_sums(const Level& lv, const Scratch& s, std::size_t count, float n) {
  if (count % 4 == 0) {
    const float wm = lv.normalize ? patch_sum(s.warped.data(), count) / n : 0.0f;
    const F4 wm4 = splat4(wm);
    F4 b0 = splat4(0.0f), b1 = splat4(0.0f);
    for (std::size_t i = 0; i < count; i += 4) {
      const F4 e = lv.normalize ? (load4(&s.warped[i]) - wm4) - load4(&s.t[i]) : load4(&s.warped[i]) - load4(&s.t[i]);
      b0 += load4(&s.gx[i]) * e;
      b1 += load4(&s.gy[i]) * e;
    }
    return {lane_sum(b0), lane_sum(b1)};
  }
  const float wm = lv.normalize ? patch_sum(s.warped.data(), count) / n : 0.0f;
  float b0 = 0.0f, b1 = 0.0f;
  for (std::size_t i = 0; i < count; ++i) {
    const float e = lv.normalize ? (s.warped[i] - wm) - s.t[i] : s.warped[i] - s.t[i];
    b0 += s.gx[i] * e;
    b1 += s.gy[i] * e;
  }
  return {b0, b1};
}

// A patch under search: its inverse Hessian and current displacement.
struct Search {
  float i00 = 0.0f, i01 = 0.0f, i11 = 0.0f, u = 0.0f, v = 0.0f;
};

// Gathers the template and its gradients, forms the inverse Hessian and, with normalisation, the
// zero-mean template; false when the patch keeps its seed (a singular Hessian or no iterations).
bool prepare_search(const Level& lv, const PatchSeed& seed, Scratch& s, Search& q) {
  const std::uint32_t ps = lv.ps;
  const std::size_t count = static_cast<std::size_t>(ps) * ps;
  const float n = static_cast<float>(count);
  float sxx = 0.0f, sxy = 0.0f, syy = 0.0f;
  for (std::uint32_t r = 0; r < ps; ++r) {
    const std::size_t src = static_cast<std::size_t>(seed.y + r) * lv.a.width + seed.x;
    for (std::uint32_t c = 0; c < ps; ++c) {
      const std::size_t i = static_cast<std::size_t>(r) * ps + c;
      s.t[i] = lv.a.data[src + c];
      s.gx[i] = lv.gx.data[src + c];
      s.gy[i] = lv.gy.data[src + c];
      sxx += s.gx[i] * s.gx[i];
      sxy += s.gx[i] * s.gy[i];
      syy += s.gy[i] * s.gy[i];
    }
  }
  const float det = syy * sxx - sxy * sxy;
  if (std::fabs(det) < kSingularHessian) return false;
  if (lv.iterations == 0) return false;
  const float inv_det = 1.0f / det;
  q = Search{syy * inv_det, -sxy * inv_det, sxx * inv_det, seed.us, seed.vs};
  // With normalisation the template enters every residual as T − Tm; formed once.
  if (lv.normalize) {
    const float tm = patch_sum(s.t.data(), count) / n;
    for (std::size_t i = 0; i < count; ++i) s.t[i] = s.t[i] - tm;
  }
  return true;
}

void step(Search& q, float b0, float b1) {
  q.u = q.u - (q.i00 * b0 + q.i01 * b1);
  q.v = q.v - (q.i01 * b0 + q.i11 * b1);
}

// Outlier rejection: a patch that moved more than ps pixels from its seed returns the seed.
PatchResult finish_search(const PatchSeed& seed, const Search& q, float n) {
  const float du = q.u - seed.us, dv = q.v - seed.vs;
  if (du * du + dv * dv > n) return PatchResult{seed.us, seed.vs, seed.x, seed.y};
  return PatchResult{q.u, q.v, seed.x, seed.y};
}

PatchResult inverse_search(const Level& lv, const PatchSeed& seed, Scratch& s) {
  const std::size_t count = static_cast<std::size_t>(lv.ps) * lv.ps;
  const float n = static_cast<float>(count);
  Search q;
  if (!prepare_search(lv, seed, s, q)) return PatchResult{seed.us, seed.vs, seed.x, seed.y};
  for (std::uint32_t it = 0; it < lv.iterations; ++it) {
    warp_patch(lv, seed.x, seed.y, q.u, q.v, s);
    const auto [b0, b1] = residual_sums(lv, s, count, n);
    step(q, b0, b1);
  }
  return finish_search(seed, q, n);
}

// residual_sums's four-lane path for K patches side by side: each patch's sums keep their own order,
// and the K independent chains of additions overlap.
template <std::size_t K>
void residual_sums_batch(const Level& lv, Scratch* const* s, std::size_t count, float n, float* b0, float* b1) {
  float wm[K] = {};
  if (lv.normalize) {
    F4 acc[K];
    for (std::size_t k = 0; k < K; ++k) acc[k] = splat4(0.0f);
    for (std::size_t i = 0; i < count; i += 4)
      for (std::size_t k = 0; k < K; ++k) acc[k] += load4(s[k]->warped.data() + i);
    for (std::size_t k = 0; k < K; ++k) wm[k] = lane_sum(acc[k]) / n;
  }
  F4 s0[K], s1[K], wm4[K];
  for (std::size_t k = 0; k < K; ++k) {
    s0[k] = s1[k] = splat4(0.0f);
    wm4[k] = splat4(wm[k]);
  }
  for (std::size_t i = 0; i < count; i += 4)
    for (std::size_t k = 0; k < K; ++k) {
      const Scratch& sk = *s[k];
      const F4 e = lv.normalize ? (load4(&sk.warped[i]) - wm4[k]) - load4(&sk.t[i])
                                : load4(&sk.warped[i]) - load4(&sk.t[i]);
      s0[k] += load4(&sk.gx[i]) * e;
      s1[k] += load4(&sk.gy[i]) * e;
    }
  for (std::size_t k = 0; k < K; ++k) {
    b0[k] = lane_sum(s0[k]);
    b1[k] = lane_sum(s1[k]);
  }
}

constexpr std::size_t kSearchBatch = 4;

// Up to kSearchBatch patches searched together, each with the arithmetic of inverse_search.
void inverse_search_batch(const Level& lv, const PatchSeed* seeds, std::size_t m, Scratch* scratch,
                          PatchResult* out) {
  const std::size_t count = static_cast<std::size_t>(lv.ps) * lv.ps;
  const float n = static_cast<float>(count);
  if (count % 4 != 0) {
    for (std::size_t k = 0; k < m; ++k) out[k] = inverse_search(lv, seeds[k], scratch[0]);
    return;
  }
  Search q[kSearchBatch];
  std::size_t live[kSearchBatch];
  Scratch* s[kSearchBatch];
  std::size_t na = 0;
  for (std::size_t k = 0; k < m; ++k) {
    if (prepare_search(lv, seeds[k], scratch[k], q[k])) {
      live[na] = k;
      s[na] = &scratch[k];
      ++na;
    } else {
      out[k] = PatchResult{seeds[k].us, seeds[k].vs, seeds[k].x, seeds[k].y};
    }
  }
  float b0[kSearchBatch], b1[kSearchBatch];
  for (std::uint32_t it = 0; it < lv.iterations; ++it) {
    for (std::size_t j = 0; j < na; ++j) {
      const std::size_t k = live[j];
      warp_patch(lv, seeds[k].x, seeds[k].y, q[k].u, q[k].v, scratch[k]);
    }
    switch (na) {
      case 4: residual_sums_batch<4>(lv, s, count, n, b0, b1); break;
      case 3: residual_sums_batch<3>(lv, s, count, n, b0, b1); break;
      case 2: residual_sums_batch<2>(lv, s, count, n, b0, b1); break;
      case 1: residual_sums_batch<1>(lv, s, count, n, b0, b1); break;
      default: break;
    }
    for (std::size_t j = 0; j < na; ++j) step(q[live[j]], b0[j], b1[j]);
  }
  for (std::size_t j = 0; j < na; ++j) out[live[j]] = finish_search(seeds[live[j]], q[live[j]], n);
}

// Each pixel of the densification gathers a dozen or more patches, so a small level splits into smaller
// bands than the cheaper passes do, to spread over the pool; large ones keep the usual bands.
std::size_t densify_band_pixels(std::size_t pixels) {
  return std::clamp<std::size_t>(pixels / 16, kMinPixelsPerTask / 4, kMinPixelsPerTask);
}

void densify_flow(const GrayImage& a, const GrayImage& b, std::uint32_t ps, const std::vector<PatchResult>& results,
                  FlowField& flow) {
  const std::uint32_t w = flow.width, h = flow.height;
  const std::size_t n = flow.pixel_count();
  std::vector<float> su, sv, sw;
  ScratchScope scratch;  // after the lists, so that it hands them back before they are destroyed
  for (std::vector<float>* acc : {&su, &sv, &sw}) scratch.adopt(*acc, n);
  // Bands of rows: each pixel still takes its patches in grid order, which runs by rows, so the
  // patches that reach a band are one run of the list.
  for_row_bands(h, w, [&](std::uint32_t lo, std::uint32_t hi) {
    const std::size_t first = std::size_t{lo} * w, last = std::size_t{hi} * w;
    std::fill(su.begin() + first, su.begin() + last, 0.0f);
    std::fill(sv.begin() + first, sv.begin() + last, 0.0f);
    std::fill(sw.begin() + first, sw.begin() + last, 0.0f);
    const auto begin = std::partition_point(results.begin(), results.end(),
                                            [&](const PatchResult& pr) { return pr.y + ps <= lo; });
    for (auto it = begin; it != results.end() && it->y < hi; ++it) {
      const PatchResult& pr = *it;
      const std::uint32_t r_end = std::min({pr.y + std::min(ps, h - pr.y), hi});
      const std::uint32_t cols = std::min(ps, w - pr.x);
      densify_patch_rows(a, b, pr.x, cols, std::max(pr.y, lo), r_end, pr.u, pr.v, su.data(), sv.data(), sw.data());
    }
    for (std::size_t p = first; p < last; ++p) {
      if (sw[p] > 0.0f) {
        flow.u[p] = su[p] / sw[p];
        flow.v[p] = sv[p] / sw[p];
      } else {
        flow.u[p] = 0.0f;
        flow.v[p] = 0.0f;
      }
    }
  }, densify_band_pixels(n));
}

}  // namespace

namespace {

// The grid's patches: `per_row` in a row and `rows` rows, none when a patch does not fit the level.
struct GridShape {
  std::size_t per_row = 0, rows = 0;
};

GridShape grid_shape(const FlowField& flow, std::uint32_t ps, std::uint32_t stride) {
  const std::uint32_t w = flow.width, h = flow.height;
  if (ps == 0 || ps > w || ps > h || stride == 0) return {};
  return {(w - ps) / stride + 1, (h - ps) / stride + 1};
}

// Patch `col` of grid row `row`, seeded with the flow at its centre.
PatchSeed grid_seed(const FlowField& flow, std::uint32_t ps, std::uint32_t stride, std::size_t row, std::size_t col) {
  const std::uint32_t w = flow.width, h = flow.height;
  const std::uint64_t y = std::uint64_t{row} * stride;
  const std::uint64_t x = col * stride;
  const std::uint32_t cx = std::min<std::uint32_t>(static_cast<std::uint32_t>(x) + ps / 2, w - 1);
  const std::uint32_t cy = std::min<std::uint32_t>(static_cast<std::uint32_t>(y) + ps / 2, h - 1);
  const std::size_t i = static_cast<std::size_t>(cy) * w + cx;
  return PatchSeed{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), flow.u[i], flow.v[i]};
}

}  // namespace

std::vector<PatchSeed> patch_grid(const FlowField& flow, std::uint32_t ps, std::uint32_t stride) {
  std::vector<PatchSeed> seeds;
  const GridShape g = grid_shape(flow, ps, stride);
  if (g.rows == 0) return seeds;
  seeds.resize(g.per_row * g.rows);
  // Rows of patches side by side, each writing its own run of the list, which stays in grid order.
  for_row_bands(static_cast<std::uint32_t>(g.rows), g.per_row * 64, [&](std::uint32_t lo, std::uint32_t hi) {
    for (std::uint32_t row = lo; row < hi; ++row)
      for (std::size_t col = 0; col < g.per_row; ++col) seeds[row * g.per_row + col] = grid_seed(flow, ps, stride, row, col);
  });
  return seeds;
}

std::expected<std::pair<double, double>, GpuError> refine_flow_at_level(const GrayImage& a, const GrayImage& b,
                                                                       FlowField& flow,
                                                                       const OpticalFlowParams& params,
                                                                       std::uint32_t level, const GpuFlowContext* gpu) {
  ORVANE_CHECK(a.width == flow.width && a.height == flow.height, "level image differs in size from its flow");
  ORVANE_CHECK(b.width == flow.width && b.height == flow.height, "level images differ in size");
  if (gpu != nullptr && flow.width * flow.height >= params.gpu_min_pixels &&
      gpu->fits_level(flow.width, flow.height, params)) {
    const auto t0 = Clock::now();
    const std::expected<void, GpuError> done =
        params.variational_refinement
            ? gpu->run_dis_and_variational(a, b, flow, params, variational_params_at(params, level))
            : gpu->run_dis_level(a, b, flow, params);
    if (!done) return std::unexpected(done.error());
    return std::pair{seconds_since(t0), 0.0};
  }

  const auto t0 = Clock::now();
  const std::uint32_t ps = params.patch_size;
  GrayImage gx, gy;
  ScratchScope scratch;  // after the images, so that it hands their lists back first
  scratch.adopt(gx.data, a.pixel_count());
  scratch.adopt(gy.data, a.pixel_count());
  compute_image_gradients_into(a, gx, gy);
  // The patches' seeds are read from the flow by the tasks that search them, in the same pass.
  const std::uint32_t stride = patch_stride(params);
  const GridShape grid = grid_shape(flow, ps, stride);
  const std::size_t patches = grid.per_row * grid.rows;
  std::vector<PatchResult> results(patches);
  const Level lv{a, b, gx, gy, ps, params.grad_descent_iterations, params.normalize};
  const std::size_t count = static_cast<std::size_t>(ps) * ps;
  // Enough patches per task that a small level does not spread over every thread.
  const std::size_t patch_grain = std::max<std::size_t>(1, kMinPixelsPerTask / 4 / std::max<std::size_t>(count, 1));
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, patches, patch_grain),
                    [&](const tbb::blocked_range<std::size_t>& r) {
    // Kept per thread between tasks: every value is written before it is read.
    thread_local Scratch s[kSearchBatch];
    for (Scratch& one : s)
      for (std::vector<float>* v : {&one.t, &one.gx, &one.gy, &one.warped}) v->resize(count);
    PatchSeed batch[kSearchBatch];
    for (std::size_t i = r.begin(); i < r.end(); i += kSearchBatch) {
      const std::size_t m = std::min(kSearchBatch, r.end() - i);
      for (std::size_t k = 0; k < m; ++k)
        batch[k] = grid_seed(flow, ps, stride, (i + k) / grid.per_row, (i + k) % grid.per_row);
      inverse_search_batch(lv, batch, m, s, results.data() + i);
    }
  });
  densify_flow(a, b, ps, results, flow);
  const double search_seconds = seconds_since(t0);

  double variational_seconds = 0.0;
  if (params.variational_refinement) {
    const auto t1 = Clock::now();
    variational_refine(a, b, flow, variational_params_at(params, level), gx, gy);
    variational_seconds = seconds_since(t1);
  }
  return std::pair{search_seconds, variational_seconds};
}

}  // namespace orvane_core::features::optical_flow
