#include "orvane_core/features/optical_flow/dis.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvane_core/features/optical_flow/gpu/gpu_flow_context.hpp"
#include "orvane_core/features/optical_flow/interp.hpp"
#include "orvane_core/features/optical_flow/row_bands.hpp"
#include "orvane_core/features/optical_flow/scratch_pool.hpp"
#include "orvane_core/features/optical_flow/variational.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::optical_flow {

namespace {

constexpr float kSingularHessian = 1e-10f;
constexpr float INTENSITY_SCALE = 255.0f;
constexpr float kWeightFloor = 1.0f;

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

// Fills `scratch.warped` for displacement (u, v); the four-wide path when the whole patch and its
// right and lower neighbours lie inside B, with one pair of fractions shared by every sample.
void warp_patch(const Level& lv, std::uint32_t x, std::uint32_t y, float u, float v, Scratch& s) {
  const std::uint32_t ps = lv.ps;
  const GrayImage& b = lv.b;
  const std::int64_t x0 = static_cast<std::int64_t>(x) + saturating_floor_i32(u);
  const std::int64_t y0 = static_cast<std::int64_t>(y) + saturating_floor_i32(v);
  if (ps % 4 == 0 && x0 >= 0 && y0 >= 0 && x0 + ps < b.width && y0 + ps < b.height) {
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
  for (std::uint32_t r = 0; r < ps; ++r) {
    const float py = static_cast<float>(y + r) + 0.5f + v;
    for (std::uint32_t c = 0; c < ps; ++c)
      s.warped[static_cast<std::size_t>(r) * ps + c] = sample_bilinear(b, static_cast<float>(x + c) + 0.5f + u, py);
  }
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

PatchResult inverse_search(const Level& lv, const PatchSeed& seed, Scratch& s) {
  const std::uint32_t ps = lv.ps;
  const std::size_t count = static_cast<std::size_t>(ps) * ps;
  const float n = static_cast<float>(count);
  PatchResult keep{seed.us, seed.vs, seed.x, seed.y};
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
  if (std::fabs(det) < kSingularHessian) return keep;
  if (lv.iterations == 0) return keep;
  const float inv_det = 1.0f / det;
  const float i00 = syy * inv_det, i01 = -sxy * inv_det, i11 = sxx * inv_det;
  // With normalisation the template enters every residual as T − Tm; formed once.
  if (lv.normalize) {
    const float tm = patch_sum(s.t.data(), count) / n;
    for (std::size_t i = 0; i < count; ++i) s.t[i] = s.t[i] - tm;
  }
  float u = seed.us, v = seed.vs;
  for (std::uint32_t it = 0; it < lv.iterations; ++it) {
    warp_patch(lv, seed.x, seed.y, u, v, s);
    const auto [b0, b1] = residual_sums(lv, s, count, n);
    u = u - (i00 * b0 + i01 * b1);
    v = v - (i01 * b0 + i11 * b1);
  }
  const float du = u - seed.us, dv = v - seed.vs;
  if (du * du + dv * dv > n) return keep;
  return PatchResult{u, v, seed.x, seed.y};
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
      for (std::uint32_t py = std::max(pr.y, lo); py < r_end; ++py) {
        for (std::uint32_t c = 0; c < cols; ++c) {
          const std::uint32_t px = pr.x + c;
          const std::size_t p = static_cast<std::size_t>(py) * w + px;
          const float warped =
              sample_bilinear(b, static_cast<float>(px) + 0.5f + pr.u, static_cast<float>(py) + 0.5f + pr.v);
          const float err = std::fabs(warped - a.data[p]) * INTENSITY_SCALE;
          const float wgt = 1.0f / std::max(err, kWeightFloor);
          su[p] += pr.u * wgt;
          sv[p] += pr.v * wgt;
          sw[p] += wgt;
        }
      }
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
  });
}

}  // namespace

std::vector<PatchSeed> patch_grid(const FlowField& flow, std::uint32_t ps, std::uint32_t stride) {
  std::vector<PatchSeed> seeds;
  const std::uint32_t w = flow.width, h = flow.height;
  if (ps == 0 || ps > w || ps > h) return seeds;
  for (std::uint64_t y = 0; y + ps <= h; y += stride) {
    for (std::uint64_t x = 0; x + ps <= w; x += stride) {
      const std::uint32_t cx = std::min<std::uint32_t>(static_cast<std::uint32_t>(x) + ps / 2, w - 1);
      const std::uint32_t cy = std::min<std::uint32_t>(static_cast<std::uint32_t>(y) + ps / 2, h - 1);
      const std::size_t i = static_cast<std::size_t>(cy) * w + cx;
      seeds.push_back(PatchSeed{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), flow.u[i], flow.v[i]});
    }
  }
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
  const std::vector<PatchSeed> seeds = patch_grid(flow, ps, patch_stride(params));
  std::vector<PatchResult> results(seeds.size());
  const Level lv{a, b, gx, gy, ps, params.grad_descent_iterations, params.normalize};
  const std::size_t count = static_cast<std::size_t>(ps) * ps;
  // Enough patches per task that a small level does not spread over every thread.
  const std::size_t patch_grain = std::max<std::size_t>(1, kMinPixelsPerTask / 4 / std::max<std::size_t>(count, 1));
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, seeds.size(), patch_grain),
                    [&](const tbb::blocked_range<std::size_t>& r) {
    Scratch s{std::vector<float>(count), std::vector<float>(count), std::vector<float>(count),
              std::vector<float>(count)};
    for (std::size_t i = r.begin(); i != r.end(); ++i) results[i] = inverse_search(lv, seeds[i], s);
  });
  densify_flow(a, b, ps, results, flow);
  const double search_seconds = seconds_since(t0);

  double variational_seconds = 0.0;
  if (params.variational_refinement) {
    const auto t1 = Clock::now();
    variational_refine(a, b, flow, variational_params_at(params, level));
    variational_seconds = seconds_since(t1);
  }
  return std::pair{search_seconds, variational_seconds};
}

}  // namespace orvane_core::features::optical_flow
