#include "orvane_core/features/optical_flow/variational.hpp"

#include <algorithm>
#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvane_core/features/optical_flow/interp.hpp"
#include "orvane_core/features/optical_flow/row_bands.hpp"
#include "orvane_core/features/optical_flow/scratch_pool.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::optical_flow {


// One output row of both derivatives with explicit neighbour rows; used for the first and last rows.
void gradient_row_scalar(const GrayImage& image, std::uint32_t y, std::uint32_t above, std::uint32_t below,
                         GrayImage& gx, GrayImage& gy) {
  const std::uint32_t w = image.width;
  const float* row = image.data.data() + static_cast<std::size_t>(y) * w;
  const float* up = image.data.data() + static_cast<std::size_t>(above) * w;
  const float* down = image.data.data() + static_cast<std::size_t>(below) * w;
  float* ox = gx.data.data() + static_cast<std::size_t>(y) * w;
  float* oy = gy.data.data() + static_cast<std::size_t>(y) * w;
  for (std::uint32_t x = 0; x < w; ++x) {
    const std::uint32_t xm = x == 0 ? 0 : x - 1;
    const std::uint32_t xp = x + 1 < w ? x + 1 : w - 1;
    ox[x] = (row[xp] - row[xm]) * 0.5f;
    oy[x] = (down[x] - up[x]) * 0.5f;
  }
}

namespace {

// Sizes `out` like `like`; the values are left to be overwritten.
void shape_like(const GrayImage& like, GrayImage& out) {
  out.width = like.width;
  out.height = like.height;
  out.data.resize(like.pixel_count());
}

}  // namespace

void compute_image_gradients_into(const GrayImage& image, GrayImage& gx, GrayImage& gy) {
  shape_like(image, gx);
  shape_like(image, gy);
  const std::uint32_t w = image.width, h = image.height;
  if (w == 0 || h == 0) return;
  gradient_row_scalar(image, 0, 0, h > 1 ? 1 : 0, gx, gy);
  if (h > 2)
    for_row_bands(h - 2, w, [&](std::uint32_t lo, std::uint32_t hi) {
      for (std::uint32_t y = lo + 1; y < hi + 1; ++y) {
        const float* row = image.data.data() + static_cast<std::size_t>(y) * w;
        const float* up = row - w;
        const float* down = row + w;
        float* ox = gx.data.data() + static_cast<std::size_t>(y) * w;
        float* oy = gy.data.data() + static_cast<std::size_t>(y) * w;
        if (w == 1) {
          ox[0] = 0.0f;
        } else {
          ox[0] = (row[1] - row[0]) * 0.5f;
          for (std::uint32_t x = 1; x + 1 < w; ++x) ox[x] = (row[x + 1] - row[x - 1]) * 0.5f;
          ox[w - 1] = (row[w - 1] - row[w - 2]) * 0.5f;
        }
        for (std::uint32_t x = 0; x < w; ++x) oy[x] = (down[x] - up[x]) * 0.5f;
      }
    });
  if (h > 1) gradient_row_scalar(image, h - 1, h - 2, h - 1, gx, gy);
}

namespace {

// Each pixel p of a w × h grid sampled from `target` at its centre moved by flow_at(p), a (u, v) pair.
template <class FlowAt>
void warp_rows(const GrayImage& target, std::uint32_t w, std::uint32_t h, GrayImage& out, FlowAt&& flow_at) {
  out.width = w;
  out.height = h;
  out.data.resize(static_cast<std::size_t>(w) * h);
  for_row_bands(h, w, [&](std::uint32_t lo, std::uint32_t hi) {
    for (std::uint32_t y = lo; y < hi; ++y) {
      const float cy = static_cast<float>(y) + 0.5f;
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::size_t p = static_cast<std::size_t>(y) * w + x;
        const auto [u, v] = flow_at(p);
        out.data[p] = sample_bilinear(target, (static_cast<float>(x) + 0.5f) + u, cy + v);
      }
    }
  });
}

void warp_into(const GrayImage& target, const FlowField& flow, GrayImage& out) {
  warp_rows(target, flow.width, flow.height, out, [&](std::size_t p) { return std::pair{flow.u[p], flow.v[p]}; });
}

// flow += (du, dv), then warp_into, in one pass: each pixel's warp reads only its own flow.
void add_then_warp_into(const GrayImage& target, FlowField& flow, const float* du, const float* dv, GrayImage& out) {
  warp_rows(target, flow.width, flow.height, out, [&](std::size_t p) {
    flow.u[p] += du[p];
    flow.v[p] += dv[p];
    return std::pair{flow.u[p], flow.v[p]};
  });
}

}  // namespace

std::pair<GrayImage, GrayImage> compute_image_gradients(const GrayImage& image) {
  GrayImage gx, gy;
  compute_image_gradients_into(image, gx, gy);
  return {std::move(gx), std::move(gy)};
}

GrayImage warp_by_flow(const GrayImage& target, const FlowField& flow) {
  GrayImage out;
  warp_into(target, flow, out);
  return out;
}

namespace {

struct Derivatives {
  GrayImage x, y, xx, xy, yx, yy;
};

void derivatives_into(const GrayImage& image, Derivatives& d) {
  compute_image_gradients_into(image, d.x, d.y);
  compute_image_gradients_into(d.x, d.xx, d.xy);
  compute_image_gradients_into(d.y, d.yx, d.yy);
}

// ψ′(s²) of the robust penaliser, ε = 0.001.
inline float psi_prime(float s2) { return 1.0f / (2.0f * std::sqrt(s2 + 1e-6f)); }

inline void add_term(float weight, float g1, float g2, float z, VariationalCoefficients& k, std::size_t p) {
  const float beta = 1.0f / (g1 * g1 + g2 * g2 + 0.01f);
  const float w = weight * beta * psi_prime(beta * (z * z));
  k.a11[p] += w * g1 * g1;
  k.a12[p] += w * g1 * g2;
  k.a22[p] += w * g2 * g2;
  k.b1[p] -= w * g1 * z;
  k.b2[p] -= w * g2 * z;
}

// add_term for eight pixels, its operations in its order and no fused multiply-adds.
struct Terms8 {
  __m256 a11, a12, a22, b1, b2;
};

__attribute__((target("avx2"))) inline void add_term8(__m256 weight, __m256 g1, __m256 g2, __m256 z, Terms8& t) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 beta =
      _mm256_div_ps(one, _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(g1, g1), _mm256_mul_ps(g2, g2)), _mm256_set1_ps(0.01f)));
  const __m256 s2 = _mm256_mul_ps(beta, _mm256_mul_ps(z, z));
  const __m256 psi =
      _mm256_div_ps(one, _mm256_mul_ps(_mm256_set1_ps(2.0f), _mm256_sqrt_ps(_mm256_add_ps(s2, _mm256_set1_ps(1e-6f)))));
  const __m256 w = _mm256_mul_ps(_mm256_mul_ps(weight, beta), psi);
  const __m256 wg1 = _mm256_mul_ps(w, g1), wg2 = _mm256_mul_ps(w, g2);
  t.a11 = _mm256_add_ps(t.a11, _mm256_mul_ps(wg1, g1));
  t.a12 = _mm256_add_ps(t.a12, _mm256_mul_ps(wg1, g2));
  t.a22 = _mm256_add_ps(t.a22, _mm256_mul_ps(wg2, g2));
  t.b1 = _mm256_sub_ps(t.b1, _mm256_mul_ps(wg1, z));
  t.b2 = _mm256_sub_ps(t.b2, _mm256_mul_ps(wg2, z));
}

__attribute__((target("avx2"))) inline __m256 at(const GrayImage& g, std::size_t p) {
  return _mm256_loadu_ps(g.data.data() + p);
}

__attribute__((target("avx2"))) inline __m256 mean_at(const GrayImage& x, const GrayImage& y, std::size_t p) {
  return _mm256_mul_ps(_mm256_set1_ps(0.5f), _mm256_add_ps(at(x, p), at(y, p)));
}

// Pixels [p0, p0 + count) of coefficients_into, count a multiple of 8.
__attribute__((target("avx2"))) void coefficients8(const GrayImage& a, const Derivatives& ad, const GrayImage& warped,
                                                   const Derivatives& wd, const VariationalParams& params,
                                                   VariationalCoefficients& k, std::size_t p0, std::size_t count) {
  const __m256 delta = _mm256_set1_ps(params.delta), gamma = _mm256_set1_ps(params.gamma);
  for (std::size_t p = p0; p < p0 + count; p += 8) {
    const __m256 zero = _mm256_setzero_ps();
    Terms8 t{zero, zero, zero, zero, zero};
    add_term8(delta, mean_at(ad.x, wd.x, p), mean_at(ad.y, wd.y, p), _mm256_sub_ps(at(warped, p), at(a, p)), t);
    add_term8(gamma, mean_at(ad.xx, wd.xx, p), mean_at(ad.xy, wd.xy, p), _mm256_sub_ps(at(wd.x, p), at(ad.x, p)), t);
    add_term8(gamma, mean_at(ad.yx, wd.yx, p), mean_at(ad.yy, wd.yy, p), _mm256_sub_ps(at(wd.y, p), at(ad.y, p)), t);
    _mm256_storeu_ps(k.a11.data() + p, t.a11);
    _mm256_storeu_ps(k.a12.data() + p, t.a12);
    _mm256_storeu_ps(k.a22.data() + p, t.a22);
    _mm256_storeu_ps(k.b1.data() + p, t.b1);
    _mm256_storeu_ps(k.b2.data() + p, t.b2);
  }
}

// With clear_u and clear_v, the same rows of those lists are set to zero in the same pass.
void coefficients_into(const GrayImage& a, const Derivatives& ad, const GrayImage& warped, const Derivatives& wd,
                       const VariationalParams& params, VariationalCoefficients& k, float* clear_u = nullptr,
                       float* clear_v = nullptr) {
  const std::size_t n = warped.pixel_count();
  const std::size_t w = warped.width;
  for (auto* c : {&k.a11, &k.a12, &k.a22, &k.b1, &k.b2}) c->resize(n);
  const bool lanes = orvane_core_base::numeric::use_avx2_fma();
  for_row_bands(warped.height, w, [&](std::uint32_t lo, std::uint32_t hi) {
    if (clear_u != nullptr) {
      std::fill(clear_u + std::size_t{lo} * w, clear_u + std::size_t{hi} * w, 0.0f);
      std::fill(clear_v + std::size_t{lo} * w, clear_v + std::size_t{hi} * w, 0.0f);
    }
    std::size_t first = lo * w;
    if (lanes) {
      const std::size_t count = (hi - lo) * w / 8 * 8;
      coefficients8(a, ad, warped, wd, params, k, first, count);
      first += count;
    }
    for (std::size_t p = first; p < hi * w; ++p) {
      k.a11[p] = k.a12[p] = k.a22[p] = k.b1[p] = k.b2[p] = 0.0f;
      // Intensity constancy, then gradient constancy in x and in y, each with its own β and ψ′.
      add_term(params.delta, 0.5f * (ad.x.data[p] + wd.x.data[p]), 0.5f * (ad.y.data[p] + wd.y.data[p]),
               warped.data[p] - a.data[p], k, p);
      add_term(params.gamma, 0.5f * (ad.xx.data[p] + wd.xx.data[p]), 0.5f * (ad.xy.data[p] + wd.xy.data[p]),
               wd.x.data[p] - ad.x.data[p], k, p);
      add_term(params.gamma, 0.5f * (ad.yx.data[p] + wd.yx.data[p]), 0.5f * (ad.yy.data[p] + wd.yy.data[p]),
               wd.y.data[p] - ad.y.data[p], k, p);
    }
  });
}

}  // namespace

VariationalCoefficients compute_variational_coefficients(const GrayImage& a, const GrayImage& warped,
                                                         const VariationalParams& params) {
  ORVANE_CHECK(a.width == warped.width && a.height == warped.height, "warped image differs in size from the reference");
  Derivatives ad, wd;
  derivatives_into(a, ad);
  derivatives_into(warped, wd);
  VariationalCoefficients k;
  coefficients_into(a, ad, warped, wd, params, k);
  return k;
}

namespace {

// A sweep reads a dozen lists per pixel, so a coarse level's sweeps still pay for smaller tasks.
constexpr std::size_t kMinPixelsPerSweepTask = 1024;

struct SweepInputs {
  const VariationalCoefficients& k;
  const FlowField& flow;
  float alpha;
  const float* du_old;
  const float* dv_old;
  float* du;
  float* dv;
};

// The new increments of pixel p from its Laplacians and alpha·(number of neighbours); a denominator of
// 1e-10 or less keeps the old increment.
inline void solve_pixel(const SweepInputs& s, std::size_t p, float lap_u, float lap_v, float alpha_n) {
  const float diag_u = s.k.a11[p] + alpha_n;
  const float diag_v = s.k.a22[p] + alpha_n;
  s.du[p] = std::fabs(diag_u) > 1e-10f ? (s.k.b1[p] + s.alpha * lap_u - s.k.a12[p] * s.dv_old[p]) / diag_u
                                       : s.du_old[p];
  s.dv[p] = std::fabs(diag_v) > 1e-10f ? (s.k.b2[p] + s.alpha * lap_v - s.k.a12[p] * s.du_old[p]) / diag_v
                                       : s.dv_old[p];
}

// The update of pixel (x, y) with its neighbour tests (a Neumann border: missing neighbours drop out).
inline void jacobi_pixel_scalar_to_row(const SweepInputs& s, std::uint32_t x, std::uint32_t y) {
  const std::uint32_t w = s.flow.width, h = s.flow.height;
  const std::size_t p = static_cast<std::size_t>(y) * w + x;
  const float* u = s.flow.u.data();
  const float* v = s.flow.v.data();
  float lap_u = 0.0f, lap_v = 0.0f;
  std::uint32_t n = 0;
  const auto add = [&](std::size_t q) {
    lap_u += u[q] + s.du_old[q] - u[p];
    lap_v += v[q] + s.dv_old[q] - v[p];
    ++n;
  };
  if (x > 0) add(p - 1);
  if (x + 1 < w) add(p + 1);
  if (y > 0) add(p - w);
  if (y + 1 < h) add(p + w);
  solve_pixel(s, p, lap_u, lap_v, s.alpha * static_cast<float>(n));
}

// Interior pixels [x, x + count) of row y, count a multiple of 8: the four-neighbour update of
// jacobi_interior_row, eight pixels at a time with its additions in its order and no fused
// multiply-add, so each value is the scalar one.
__attribute__((target("avx2"))) void jacobi_interior8(const SweepInputs& s, std::uint32_t y, std::uint32_t x,
                                                      std::uint32_t count) {
  const std::size_t w = s.flow.width;
  const float* u = s.flow.u.data();
  const float* v = s.flow.v.data();
  const __m256 alpha = _mm256_set1_ps(s.alpha), an = _mm256_set1_ps(s.alpha * 4.0f);
  const __m256 tiny = _mm256_set1_ps(1e-10f), sign = _mm256_set1_ps(-0.0f);
  for (std::uint32_t c = 0; c < count; c += 8) {
    const std::size_t p = static_cast<std::size_t>(y) * w + x + c;
    const __m256 up = _mm256_loadu_ps(u + p), vp = _mm256_loadu_ps(v + p);
    __m256 lap_u = _mm256_setzero_ps(), lap_v = _mm256_setzero_ps();
    for (const std::size_t q : {p - 1, p + 1, p - w, p + w}) {
      lap_u = _mm256_add_ps(lap_u, _mm256_sub_ps(_mm256_add_ps(_mm256_loadu_ps(u + q), _mm256_loadu_ps(s.du_old + q)), up));
      lap_v = _mm256_add_ps(lap_v, _mm256_sub_ps(_mm256_add_ps(_mm256_loadu_ps(v + q), _mm256_loadu_ps(s.dv_old + q)), vp));
    }
    const __m256 a12 = _mm256_loadu_ps(s.k.a12.data() + p);
    const __m256 du_old = _mm256_loadu_ps(s.du_old + p), dv_old = _mm256_loadu_ps(s.dv_old + p);
    const __m256 diag_u = _mm256_add_ps(_mm256_loadu_ps(s.k.a11.data() + p), an);
    const __m256 diag_v = _mm256_add_ps(_mm256_loadu_ps(s.k.a22.data() + p), an);
    const __m256 nu = _mm256_sub_ps(_mm256_add_ps(_mm256_loadu_ps(s.k.b1.data() + p), _mm256_mul_ps(alpha, lap_u)),
                                    _mm256_mul_ps(a12, dv_old));
    const __m256 nv = _mm256_sub_ps(_mm256_add_ps(_mm256_loadu_ps(s.k.b2.data() + p), _mm256_mul_ps(alpha, lap_v)),
                                    _mm256_mul_ps(a12, du_old));
    const __m256 keep_u = _mm256_cmp_ps(_mm256_andnot_ps(sign, diag_u), tiny, _CMP_GT_OQ);
    const __m256 keep_v = _mm256_cmp_ps(_mm256_andnot_ps(sign, diag_v), tiny, _CMP_GT_OQ);
    _mm256_storeu_ps(s.du + p, _mm256_blendv_ps(du_old, _mm256_div_ps(nu, diag_u), keep_u));
    _mm256_storeu_ps(s.dv + p, _mm256_blendv_ps(dv_old, _mm256_div_ps(nv, diag_v), keep_v));
  }
}

// An interior row: the end pixels through the general update, the ones between with four neighbours
// and no tests; the same formula in the same order.
void jacobi_interior_row(const SweepInputs& s, std::uint32_t y) {
  const std::uint32_t w = s.flow.width;
  jacobi_pixel_scalar_to_row(s, 0, y);
  const std::size_t base = static_cast<std::size_t>(y) * w;
  const float* u = s.flow.u.data();
  const float* v = s.flow.v.data();
  const float an = s.alpha * 4.0f;
  std::uint32_t first = 1;
  if (w > 2 && orvane_core_base::numeric::use_avx2_fma()) {
    const std::uint32_t count = (w - 2) / 8 * 8;
    jacobi_interior8(s, y, 1, count);
    first += count;
  }
  for (std::uint32_t x = first; x + 1 < w; ++x) {
    const std::size_t p = base + x;
    float lap_u = 0.0f, lap_v = 0.0f;
    lap_u += u[p - 1] + s.du_old[p - 1] - u[p];
    lap_v += v[p - 1] + s.dv_old[p - 1] - v[p];
    lap_u += u[p + 1] + s.du_old[p + 1] - u[p];
    lap_v += v[p + 1] + s.dv_old[p + 1] - v[p];
    lap_u += u[p - w] + s.du_old[p - w] - u[p];
    lap_v += v[p - w] + s.dv_old[p - w] - v[p];
    lap_u += u[p + w] + s.du_old[p + w] - u[p];
    lap_v += v[p + w] + s.dv_old[p + w] - v[p];
    solve_pixel(s, p, lap_u, lap_v, an);
  }
  if (w > 1) jacobi_pixel_scalar_to_row(s, w - 1, y);
}

}  // namespace

void jacobi_iteration(const VariationalCoefficients& k, const FlowField& flow, float alpha,
                      const std::vector<float>& du_old, const std::vector<float>& dv_old, std::vector<float>& du,
                      std::vector<float>& dv) {
  const std::uint32_t w = flow.width, h = flow.height;
  if (w == 0 || h == 0) return;
  const SweepInputs s{k, flow, alpha, du_old.data(), dv_old.data(), du.data(), dv.data()};
  for_row_bands(h, w, [&](std::uint32_t lo, std::uint32_t hi) {
    for (std::uint32_t y = lo; y != hi; ++y) {
      if (y == 0 || y + 1 == h) {
        for (std::uint32_t x = 0; x < w; ++x) jacobi_pixel_scalar_to_row(s, x, y);
      } else {
        jacobi_interior_row(s, y);
      }
    }
  }, kMinPixelsPerSweepTask);
}

void variational_refine(const GrayImage& a, const GrayImage& b, FlowField& flow, const VariationalParams& params) {
  const std::uint32_t w = flow.width, h = flow.height;
  if (w < 3 || h < 3) return;
  ORVANE_CHECK(a.width == w && a.height == h, "reference image differs in size from the flow");
  const std::size_t n = flow.pixel_count();
  // One set of working arrays serves every outer iteration; each iteration starts them from zero.
  // The scope is declared last so that it hands the lists back before they are destroyed.
  Derivatives ad, wd;
  GrayImage warped;
  VariationalCoefficients k;
  std::vector<float> du, dv, du_next, dv_next;
  ScratchScope scratch;
  for (GrayImage* d : {&ad.x, &ad.y, &ad.xx, &ad.xy, &ad.yx, &ad.yy}) scratch.adopt(d->data, n);
  derivatives_into(a, ad);
  if (params.outer_iterations == 0) return;
  for (GrayImage* d : {&warped, &wd.x, &wd.y, &wd.xx, &wd.xy, &wd.yx, &wd.yy}) scratch.adopt(d->data, n);
  for (std::vector<float>* v : {&k.a11, &k.a12, &k.a22, &k.b1, &k.b2, &du, &dv, &du_next, &dv_next})
    scratch.adopt(*v, n);
  // Each iteration's increments join the flow in the next one's warp, and after the last on their own.
  for (std::uint32_t outer = 0; outer < params.outer_iterations; ++outer) {
    if (outer == 0)
      warp_into(b, flow, warped);
    else
      add_then_warp_into(b, flow, du.data(), dv.data(), warped);
    derivatives_into(warped, wd);
    coefficients_into(a, ad, warped, wd, params, k, du.data(), dv.data());
    for (std::uint32_t it = 0; it < params.jacobi_iterations; ++it) {
      jacobi_iteration(k, flow, params.alpha, du, dv, du_next, dv_next);
      du.swap(du_next);
      dv.swap(dv_next);
    }
  }
  for_row_bands(h, w, [&](std::uint32_t lo, std::uint32_t hi) {
    for (std::size_t p = std::size_t{lo} * w; p < std::size_t{hi} * w; ++p) {
      flow.u[p] += du[p];
      flow.v[p] += dv[p];
    }
  });
}

}  // namespace orvane_core::features::optical_flow
