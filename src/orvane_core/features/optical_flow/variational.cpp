#include "orvane_core/features/optical_flow/variational.hpp"

#include <algorithm>
#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "orvane_core/features/optical_flow/bilinear_rows.hpp"
#include "orvane_core/features/optical_flow/interp.hpp"
#include "orvane_core/features/optical_flow/row_bands.hpp"
#include "orvane_core/features/optical_flow/scratch_pool.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::optical_flow {



namespace {

// Sizes `out` like `like`; the values are left to be overwritten.
void shape_like(const GrayImage& like, GrayImage& out) {
  out.width = like.width;
  out.height = like.height;
  out.data.resize(like.pixel_count());
}

}  // namespace

namespace {

// One row of both derivatives (central differences, edges repeated) from the rows above and below it:
// `border` for the image's first and last rows (whose neighbour rows are the row itself).
void gradient_row_from(const float* up, const float* row, const float* down, std::uint32_t w, bool border, float* ox,
                       float* oy) {
  if (border) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t xm = x == 0 ? 0 : x - 1;
      const std::uint32_t xp = x + 1 < w ? x + 1 : w - 1;
      ox[x] = (row[xp] - row[xm]) * 0.5f;
      oy[x] = (down[x] - up[x]) * 0.5f;
    }
    return;
  }
  if (w == 1) {
    ox[0] = 0.0f;
  } else {
    ox[0] = (row[1] - row[0]) * 0.5f;
    for (std::uint32_t x = 1; x + 1 < w; ++x) ox[x] = (row[x + 1] - row[x - 1]) * 0.5f;
    ox[w - 1] = (row[w - 1] - row[w - 2]) * 0.5f;
  }
  for (std::uint32_t x = 0; x < w; ++x) oy[x] = (down[x] - up[x]) * 0.5f;
}

// Rows [lo, hi) of both derivatives of `image` into gx and gy, already of its size.
void gradient_rows(const GrayImage& image, GrayImage& gx, GrayImage& gy, std::uint32_t lo, std::uint32_t hi) {
  const std::uint32_t w = image.width, h = image.height;
  auto row = [&](std::uint32_t y) { return image.data.data() + static_cast<std::size_t>(y) * w; };
  for (std::uint32_t y = lo; y < hi; ++y)
    gradient_row_from(row(y == 0 ? 0 : y - 1), row(y), row(y + 1 < h ? y + 1 : h - 1), w, y == 0 || y + 1 == h,
                      gx.data.data() + static_cast<std::size_t>(y) * w, gy.data.data() + static_cast<std::size_t>(y) * w);
}

}  // namespace

void compute_image_gradients_into(const GrayImage& image, GrayImage& gx, GrayImage& gy) {
  shape_like(image, gx);
  shape_like(image, gy);
  const std::uint32_t w = image.width, h = image.height;
  if (w == 0 || h == 0) return;
  for_row_bands(h, w, [&](std::uint32_t lo, std::uint32_t hi) { gradient_rows(image, gx, gy, lo, hi); });
}

namespace {

// `target` sampled at every pixel centre of the flow's grid moved by its flow; `prepare(row)` runs on
// each row of the flow's lists just before the row is warped.
template <class Prepare>
void warp_rows(const GrayImage& target, std::uint32_t w, std::uint32_t h, const float* u, const float* v,
               GrayImage& out, Prepare&& prepare) {
  out.width = w;
  out.height = h;
  out.data.resize(static_cast<std::size_t>(w) * h);
  for_row_bands(h, w, [&](std::uint32_t lo, std::uint32_t hi) {
    for (std::uint32_t y = lo; y < hi; ++y) {
      const std::size_t row = static_cast<std::size_t>(y) * w;
      prepare(row);
      warp_row(target, y, w, u + row, v + row, out.data.data() + row);
    }
  });
}

void warp_into(const GrayImage& target, const FlowField& flow, GrayImage& out) {
  warp_rows(target, flow.width, flow.height, flow.u.data(), flow.v.data(), out, [](std::size_t) {});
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

// The second derivatives' rows [lo, hi), from the first derivatives (complete).
void second_derivative_rows(Derivatives& d, std::uint32_t lo, std::uint32_t hi) {
  gradient_rows(d.x, d.xx, d.xy, lo, hi);
  gradient_rows(d.y, d.yx, d.yy, lo, hi);
}

// The first derivatives in one pass over the rows (unless `first_given`), then all four second
// derivatives in another.
void derivatives_into(const GrayImage& image, Derivatives& d, bool first_given = false) {
  if (!first_given) compute_image_gradients_into(image, d.x, d.y);
  for (GrayImage* g : {&d.xx, &d.xy, &d.yx, &d.yy}) shape_like(image, *g);
  if (image.empty()) return;
  for_row_bands(image.height, image.width,
                [&](std::uint32_t lo, std::uint32_t hi) { second_derivative_rows(d, lo, hi); });
}

// derivatives_into in one pass over bands of rows instead of two: a band forms its rows of the first
// derivatives, and the two rows just outside it once more for itself (its neighbours form the same
// values as theirs), then its rows of the second derivatives, then `more(lo, hi)`. `band(lo, hi)`
// readies the image's rows [lo − 2, hi + 2) that lie in the level and gives a function returning row y
// of them; the derivatives take `like`'s size. Bands of at least 16 rows keep the rows that a band
// readies twice few.
template <class Band, class More>
void derivatives_in_one_pass(const GrayImage& like, Derivatives& d, Band&& band, More&& more) {
  for (GrayImage* g : {&d.x, &d.y, &d.xx, &d.xy, &d.yx, &d.yy}) shape_like(like, *g);
  if (like.empty()) return;
  const std::uint32_t w = like.width, h = like.height;
  const auto at_row = [w](GrayImage& g, std::uint32_t y) { return g.data.data() + std::size_t{y} * w; };
  const auto above = [](std::uint32_t y) { return y == 0 ? 0 : y - 1; };
  const auto below = [h](std::uint32_t y) { return y + 1 < h ? y + 1 : h - 1; };
  const auto border = [h](std::uint32_t y) { return y == 0 || y + 1 == h; };
  for_row_bands(h, w, [&](std::uint32_t lo, std::uint32_t hi) {
    const auto in = band(lo, hi);
    const auto first = [&](std::uint32_t y, float* ox, float* oy) {
      gradient_row_from(in(above(y)), in(y), in(below(y)), w, border(y), ox, oy);
    };
    // The x and y derivatives of rows lo − 1 and hi.
    thread_local std::vector<float> edges;
    if (edges.size() < std::size_t{4} * w) edges.resize(std::size_t{4} * w);
    float* const edge_x[2] = {edges.data(), edges.data() + 2 * std::size_t{w}};
    float* const edge_y[2] = {edges.data() + w, edges.data() + 3 * std::size_t{w}};
    for (std::uint32_t y = lo; y < hi; ++y) first(y, at_row(d.x, y), at_row(d.y, y));
    if (lo > 0) first(lo - 1, edge_x[0], edge_y[0]);
    if (hi < h) first(hi, edge_x[1], edge_y[1]);
    const auto row_of = [&](GrayImage& g, float* const* edge, std::uint32_t y) -> const float* {
      if (y + 1 == lo) return edge[0];
      if (y == hi) return edge[1];
      return at_row(g, y);
    };
    for (std::uint32_t y = lo; y < hi; ++y) {
      gradient_row_from(row_of(d.x, edge_x, above(y)), at_row(d.x, y), row_of(d.x, edge_x, below(y)), w, border(y),
                        at_row(d.xx, y), at_row(d.xy, y));
      gradient_row_from(row_of(d.y, edge_y, above(y)), at_row(d.y, y), row_of(d.y, edge_y, below(y)), w, border(y),
                        at_row(d.yx, y), at_row(d.yy, y));
    }
    more(lo, hi);
  }, std::max<std::size_t>(kMinPixelsPerTask, std::size_t{16} * w));
}

// The flow of an outer iteration: `now`, or, with increments given, now + (du, dv), which a band writes
// to `next` for its own rows and forms once more for the rows it reads of its neighbours (the same sums).
struct WarpFlow {
  const FlowField& now;
  const float* du = nullptr;
  const float* dv = nullptr;
  FlowField* next = nullptr;
};

// derivatives_in_one_pass of `target` warped by the flow, the warp done in the same pass: a band warps its
// own rows into `warped` (already of the flow's size) and the two rows on either side that its
// derivatives read into rows of its own; each pixel's warp reads only its own flow, so those rows hold
// the values their own bands write.
template <class More>
void warp_and_derivatives(const GrayImage& target, const WarpFlow& f, GrayImage& warped, Derivatives& d,
                          More&& more) {
  const std::uint32_t w = f.now.width, h = f.now.height;
  const auto band = [&](std::uint32_t lo, std::uint32_t hi) {
    // Warped rows lo − 2, lo − 1, hi and hi + 1, then one row of summed flow.
    thread_local std::vector<float> rows;
    if (rows.size() < std::size_t{6} * w) rows.resize(std::size_t{6} * w);
    float* const halo = rows.data();
    float* const sum_u = rows.data() + std::size_t{4} * w;
    float* const sum_v = sum_u + w;
    const auto warp = [&](std::uint32_t y, float* out, float* u_out, float* v_out) {
      const std::size_t row = std::size_t{y} * w;
      const float* u = f.now.u.data() + row;
      const float* v = f.now.v.data() + row;
      if (f.du != nullptr) {
        for (std::uint32_t x = 0; x < w; ++x) {
          u_out[x] = u[x] + f.du[row + x];
          v_out[x] = v[x] + f.dv[row + x];
        }
        u = u_out;
        v = v_out;
      }
      warp_row(target, y, w, u, v, out);
    };
    for (std::uint32_t y = lo; y < hi; ++y) {
      const std::size_t row = std::size_t{y} * w;
      float* nu = f.next != nullptr ? f.next->u.data() + row : nullptr;
      float* nv = f.next != nullptr ? f.next->v.data() + row : nullptr;
      warp(y, warped.data.data() + row, nu, nv);
    }
    const std::uint32_t halo_rows[4] = {lo - 2, lo - 1, hi, hi + 1};
    for (int i = 0; i < 4; ++i) {
      const std::uint32_t y = halo_rows[i];
      // Rows outside the level wrap round to large values and are skipped.
      if (y < h && (y < lo || y >= hi)) warp(y, halo + std::size_t(i) * w, sum_u, sum_v);
    }
    return [&warped, halo, lo, hi, w](std::uint32_t y) -> const float* {
      if (y >= lo && y < hi) return warped.data.data() + std::size_t{y} * w;
      if (y + 2 == lo) return halo;
      if (y + 1 == lo) return halo + w;
      if (y == hi) return halo + std::size_t{2} * w;
      return halo + std::size_t{3} * w;
    };
  };
  derivatives_in_one_pass(warped, d, band, more);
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

// Rows [lo, hi) of the coefficients, the lists already of the image's size. With clear_u and clear_v,
// the same rows of those lists are set to zero.
void coefficient_rows(const GrayImage& a, const Derivatives& ad, const GrayImage& warped, const Derivatives& wd,
                      const VariationalParams& params, VariationalCoefficients& k, std::uint32_t lo,
                      std::uint32_t hi, float* clear_u = nullptr, float* clear_v = nullptr) {
  const std::size_t w = warped.width;
  const bool lanes = orvane_core_base::numeric::use_avx2_fma();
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
}

void size_coefficients(const GrayImage& like, VariationalCoefficients& k) {
  for (auto* c : {&k.a11, &k.a12, &k.a22, &k.b1, &k.b2}) c->resize(like.pixel_count());
}

void coefficients_into(const GrayImage& a, const Derivatives& ad, const GrayImage& warped, const Derivatives& wd,
                       const VariationalParams& params, VariationalCoefficients& k) {
  size_coefficients(warped, k);
  for_row_bands(warped.height, warped.width, [&](std::uint32_t lo, std::uint32_t hi) {
    coefficient_rows(a, ad, warped, wd, params, k, lo, hi);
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

// Increments over a window of the level: the value of pixel (x, y) at (y − y0)·stride + (x − x0). The
// level's own lists have x0 = y0 = 0 and stride W; a tile's lists of the sweeps in between cover the
// tile and the pixels it recomputes of its neighbours.
struct IncrementWindow {
  std::uint32_t x0 = 0, y0 = 0;
  std::size_t stride = 0;
  std::size_t at(std::uint32_t x, std::uint32_t y) const { return std::size_t{y - y0} * stride + (x - x0); }
};

struct SweepInputs {
  const VariationalCoefficients& k;
  const FlowField& flow;
  float alpha;
  const float* du_old;
  const float* dv_old;
  float* du;
  float* dv;
  IncrementWindow old_at, new_at;
};

// The new increments of pixel p = (x, y) from its Laplacians and alpha·(number of neighbours); a
// denominator of 1e-10 or less keeps the old increment.
inline void solve_pixel(const SweepInputs& s, std::size_t p, std::size_t o, std::size_t q, float lap_u, float lap_v,
                        float alpha_n) {
  const float diag_u = s.k.a11[p] + alpha_n;
  const float diag_v = s.k.a22[p] + alpha_n;
  const float du_old = s.du_old[o], dv_old = s.dv_old[o];
  s.du[q] = std::fabs(diag_u) > 1e-10f ? (s.k.b1[p] + s.alpha * lap_u - s.k.a12[p] * dv_old) / diag_u : du_old;
  s.dv[q] = std::fabs(diag_v) > 1e-10f ? (s.k.b2[p] + s.alpha * lap_v - s.k.a12[p] * du_old) / diag_v : dv_old;
}

// The update of pixel (x, y) with its neighbour tests (a Neumann border: missing neighbours drop out).
inline void jacobi_pixel_scalar_to_row(const SweepInputs& s, std::uint32_t x, std::uint32_t y) {
  const std::uint32_t w = s.flow.width, h = s.flow.height;
  const std::size_t p = static_cast<std::size_t>(y) * w + x;
  const float* u = s.flow.u.data();
  const float* v = s.flow.v.data();
  float lap_u = 0.0f, lap_v = 0.0f;
  std::uint32_t n = 0;
  const auto add = [&](std::size_t q, std::uint32_t qx, std::uint32_t qy) {
    const std::size_t o = s.old_at.at(qx, qy);
    lap_u += u[q] + s.du_old[o] - u[p];
    lap_v += v[q] + s.dv_old[o] - v[p];
    ++n;
  };
  if (x > 0) add(p - 1, x - 1, y);
  if (x + 1 < w) add(p + 1, x + 1, y);
  if (y > 0) add(p - w, x, y - 1);
  if (y + 1 < h) add(p + w, x, y + 1);
  solve_pixel(s, p, s.old_at.at(x, y), s.new_at.at(x, y), lap_u, lap_v, s.alpha * static_cast<float>(n));
}

// Eight values beside `at`: to the left, the right, above or below (side 0 to 3) in rows `stride` apart.
__attribute__((target("avx2"))) inline __m256 neighbour(const float* at, std::size_t stride, int side) {
  switch (side) {
    case 0: return _mm256_loadu_ps(at - 1);
    case 1: return _mm256_loadu_ps(at + 1);
    case 2: return _mm256_loadu_ps(at - stride);
    default: return _mm256_loadu_ps(at + stride);
  }
}

// Interior pixels [x, x + count) of row y, count a multiple of 8: the four-neighbour update of
// jacobi_row_span, eight pixels at a time with its additions in its order and no fused multiply-add,
// so each value is the scalar one.
__attribute__((target("avx2"))) void jacobi_interior8(const SweepInputs& s, std::uint32_t y, std::uint32_t x,
                                                      std::uint32_t count) {
  const std::size_t w = s.flow.width;
  const std::size_t p0 = static_cast<std::size_t>(y) * w + x;
  // Every list from pixel (x, y) on, so that the loop adds only column offsets.
  const float* u = s.flow.u.data() + p0;
  const float* v = s.flow.v.data() + p0;
  const std::size_t o0 = s.old_at.at(x, y), q0 = s.new_at.at(x, y);
  const std::size_t ow = s.old_at.stride;
  const float* du_old = s.du_old + o0;
  const float* dv_old = s.dv_old + o0;
  const float* a11 = s.k.a11.data() + p0;
  const float* a12 = s.k.a12.data() + p0;
  const float* a22 = s.k.a22.data() + p0;
  const float* b1 = s.k.b1.data() + p0;
  const float* b2 = s.k.b2.data() + p0;
  float* du = s.du + q0;
  float* dv = s.dv + q0;
  const __m256 alpha = _mm256_set1_ps(s.alpha), an = _mm256_set1_ps(s.alpha * 4.0f);
  const __m256 tiny = _mm256_set1_ps(1e-10f), sign = _mm256_set1_ps(-0.0f);
  for (std::uint32_t c = 0; c < count; c += 8) {
    const __m256 up = _mm256_loadu_ps(u + c), vp = _mm256_loadu_ps(v + c);
    __m256 lap_u = _mm256_setzero_ps(), lap_v = _mm256_setzero_ps();
    // Left, right, up, down: the order of the one-pixel path.
    for (int side = 0; side < 4; ++side) {
      lap_u = _mm256_add_ps(
          lap_u, _mm256_sub_ps(_mm256_add_ps(neighbour(u + c, w, side), neighbour(du_old + c, ow, side)), up));
      lap_v = _mm256_add_ps(
          lap_v, _mm256_sub_ps(_mm256_add_ps(neighbour(v + c, w, side), neighbour(dv_old + c, ow, side)), vp));
    }
    const __m256 k12 = _mm256_loadu_ps(a12 + c);
    const __m256 du0 = _mm256_loadu_ps(du_old + c), dv0 = _mm256_loadu_ps(dv_old + c);
    const __m256 diag_u = _mm256_add_ps(_mm256_loadu_ps(a11 + c), an);
    const __m256 diag_v = _mm256_add_ps(_mm256_loadu_ps(a22 + c), an);
    const __m256 nu = _mm256_sub_ps(_mm256_add_ps(_mm256_loadu_ps(b1 + c), _mm256_mul_ps(alpha, lap_u)),
                                    _mm256_mul_ps(k12, dv0));
    const __m256 nv = _mm256_sub_ps(_mm256_add_ps(_mm256_loadu_ps(b2 + c), _mm256_mul_ps(alpha, lap_v)),
                                    _mm256_mul_ps(k12, du0));
    const __m256 keep_u = _mm256_cmp_ps(_mm256_andnot_ps(sign, diag_u), tiny, _CMP_GT_OQ);
    const __m256 keep_v = _mm256_cmp_ps(_mm256_andnot_ps(sign, diag_v), tiny, _CMP_GT_OQ);
    _mm256_storeu_ps(du + c, _mm256_blendv_ps(du0, _mm256_div_ps(nu, diag_u), keep_u));
    _mm256_storeu_ps(dv + c, _mm256_blendv_ps(dv0, _mm256_div_ps(nv, diag_v), keep_v));
  }
}

// Pixels [xa, xb) of row y of a sweep. The level's first and last rows and columns take the general
// update with its neighbour tests; the pixels between them use four neighbours and 4·alpha with no
// tests. Both compute the same formula in the same order.
void jacobi_row_span(const SweepInputs& s, std::uint32_t y, std::uint32_t xa, std::uint32_t xb) {
  const std::uint32_t w = s.flow.width, h = s.flow.height;
  if (y == 0 || y + 1 == h || w < 3) {
    for (std::uint32_t x = xa; x < xb; ++x) jacobi_pixel_scalar_to_row(s, x, y);
    return;
  }
  std::uint32_t x = xa;
  if (x == 0) {
    jacobi_pixel_scalar_to_row(s, 0, y);
    x = 1;
  }
  const std::uint32_t end = std::min(xb, w - 1);
  if (x < end && orvane_core_base::numeric::use_avx2_fma()) {
    const std::uint32_t count = (end - x) / 8 * 8;
    if (count > 0) jacobi_interior8(s, y, x, count);
    x += count;
  }
  const float* u = s.flow.u.data();
  const float* v = s.flow.v.data();
  const float an = s.alpha * 4.0f;
  const std::ptrdiff_t ow = static_cast<std::ptrdiff_t>(s.old_at.stride);
  for (; x < end; ++x) {
    const std::size_t p = static_cast<std::size_t>(y) * w + x;
    const std::size_t o = s.old_at.at(x, y);
    const float* du_old = s.du_old + o;
    const float* dv_old = s.dv_old + o;
    float lap_u = 0.0f, lap_v = 0.0f;
    lap_u += u[p - 1] + du_old[-1] - u[p];
    lap_v += v[p - 1] + dv_old[-1] - v[p];
    lap_u += u[p + 1] + du_old[1] - u[p];
    lap_v += v[p + 1] + dv_old[1] - v[p];
    lap_u += u[p - w] + du_old[-ow] - u[p];
    lap_v += v[p - w] + dv_old[-ow] - v[p];
    lap_u += u[p + w] + du_old[ow] - u[p];
    lap_v += v[p + w] + dv_old[ow] - v[p];
    solve_pixel(s, p, o, s.new_at.at(x, y), lap_u, lap_v, an);
  }
  if (xb == w) jacobi_pixel_scalar_to_row(s, w - 1, y);
}

// A tile of the level: rows [lo, hi) and columns [left, right).
struct SweepTile {
  std::uint32_t lo, hi, left, right;
};

// The tile's increments after `sweeps` sweeps from (du0, dv0), written to (du_out, dv_out). The tile
// keeps its own copy of the sweeps in between, over the pixels each later sweep still needs (sweep s
// computes the tile widened by sweeps − s pixels on each side, inside the level), so that it runs all
// of them without waiting for its neighbours. The sweeps advance together down the tile, sweep s two
// rows behind sweep s − 1: each row it reads is final, each row it overwrites in the pair it shares
// with sweep s − 2 has been read for the last time, and the rows in flight stay in cache. Every value
// is that of the plain sweeps, whatever the tiles.
void jacobi_tile(const VariationalCoefficients& k, const FlowField& flow, float alpha, std::uint32_t sweeps,
                 const float* du0, const float* dv0, float* du_out, float* dv_out, const SweepTile& tile) {
  const std::uint32_t w = flow.width, h = flow.height;
  const auto widen_down = [&](std::uint32_t at, std::uint32_t s) { return at > sweeps - s ? at - (sweeps - s) : 0u; };
  const auto first_row = [&](std::uint32_t s) { return widen_down(tile.lo, s); };
  const auto end_row = [&](std::uint32_t s) { return std::min<std::uint32_t>(h, tile.hi + (sweeps - s)); };
  const auto first_col = [&](std::uint32_t s) { return widen_down(tile.left, s); };
  const auto end_col = [&](std::uint32_t s) { return std::min<std::uint32_t>(w, tile.right + (sweeps - s)); };
  const IncrementWindow level{0, 0, w};
  const IncrementWindow own{first_col(1), first_row(1), std::size_t{end_col(1) - first_col(1)}};
  const std::size_t extent = own.stride * (end_row(1) - first_row(1));
  std::vector<float> pu[2], pv[2];
  ScratchScope scratch;  // after the lists, so that it hands them back before they are destroyed
  if (sweeps > 1)
    for (int i = 0; i < 2; ++i) {
      scratch.adopt(pu[i], extent);
      scratch.adopt(pv[i], extent);
    }
  const auto inputs = [&](std::uint32_t s) {
    SweepInputs in{k, flow, alpha, du0, dv0, du_out, dv_out, level, level};
    if (s > 1) {
      in.du_old = pu[(s - 1) % 2].data();
      in.dv_old = pv[(s - 1) % 2].data();
      in.old_at = own;
    }
    if (s < sweeps) {
      in.du = pu[s % 2].data();
      in.dv = pv[s % 2].data();
      in.new_at = own;
    }
    return in;
  };
  const std::uint32_t top = first_row(1), last_end = end_row(sweeps);
  const std::uint64_t last_lag = 2 * std::uint64_t{sweeps - 1};
  for (std::uint64_t t = 0;; ++t) {
    for (std::uint32_t s = 1; s <= sweeps; ++s) {
      const std::uint64_t lag = 2 * std::uint64_t{s - 1};
      if (t < lag) break;  // later sweeps lag further
      const std::uint64_t r = top + (t - lag);
      if (r < first_row(s) || r >= end_row(s)) continue;
      jacobi_row_span(inputs(s), static_cast<std::uint32_t>(r), first_col(s), end_col(s));
    }
    if (t >= last_lag && top + (t - last_lag) + 1 >= last_end) break;
  }
}

}  // namespace

void jacobi_iteration(const VariationalCoefficients& k, const FlowField& flow, float alpha,
                      const std::vector<float>& du_old, const std::vector<float>& dv_old, std::vector<float>& du,
                      std::vector<float>& dv) {
  const std::uint32_t w = flow.width, h = flow.height;
  if (w == 0 || h == 0) return;
  const IncrementWindow level{0, 0, w};
  const SweepInputs s{k, flow, alpha, du_old.data(), dv_old.data(), du.data(), dv.data(), level, level};
  // Levels that sweep this way with several threads are those too small for tiles: they stay on one.
  for_row_bands(h, w, [&](std::uint32_t lo, std::uint32_t hi) {
    for (std::uint32_t y = lo; y != hi; ++y) jacobi_row_span(s, y, 0, w);
  });
}

namespace {

// Columns of a tile whose rows in flight (two per sweep and a few more, of a dozen lists) stay in a
// core's cache.
std::uint32_t tile_columns(std::uint32_t sweeps) {
  constexpr std::size_t kCacheBytes = std::size_t{192} << 10;
  constexpr std::size_t kListsInFlight = 16;
  const std::size_t span = kCacheBytes / ((2 * std::size_t{sweeps} + 2) * sizeof(float) * kListsInFlight);
  return static_cast<std::uint32_t>(std::max<std::size_t>(span > 2 * std::size_t{sweeps} ? span - 2 * sweeps : 0, 32));
}

// `sweeps` Jacobi sweeps from (du0, dv0) to (du_out, dv_out), in one pass over tiles: columns narrow
// enough for a core's cache, rows split further until there are four tiles per pool thread (so that a
// thread slowed by other work on its core holds up no one for long), never thinner
// than the rows that a tile recomputes of its neighbours (a small level's sweeps are cheap next to the
// waits between them).
// The tiles of jacobi_sweeps: their columns and rows of tiles.
std::pair<std::size_t, std::size_t> sweep_tiles(std::uint32_t w, std::uint32_t h, std::uint32_t sweeps) {
  const std::size_t columns = (w + tile_columns(sweeps) - 1) / tile_columns(sweeps);
  const std::size_t min_rows = std::max<std::size_t>(std::size_t{2} * sweeps, 8);
  const std::size_t threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const std::size_t wanted = (4 * threads + columns - 1) / columns;
  const std::size_t bands = std::max<std::size_t>(
      1, std::min({wanted, h / min_rows, std::size_t{w} * h / columns / (kMinPixelsPerTask / 2)}));
  return {columns, bands};
}

bool sweeps_in_tiles(std::uint32_t w, std::uint32_t h, std::uint32_t sweeps) {
  if (sweeps < 2 || tbb::this_task_arena::max_concurrency() < 2) return false;
  const auto [columns, bands] = sweep_tiles(w, h, sweeps);
  return columns * bands > 1;
}

void jacobi_sweeps(const VariationalCoefficients& k, const FlowField& flow, float alpha, std::uint32_t sweeps,
                   const float* du0, const float* dv0, float* du_out, float* dv_out) {
  const std::uint32_t w = flow.width, h = flow.height;
  if (w == 0 || h == 0 || sweeps == 0) return;
  const auto [columns, bands] = sweep_tiles(w, h, sweeps);
  const std::size_t tiles = columns * bands;
  const auto run = [&](std::size_t i) {
    const std::size_t b = i / columns, c = i % columns;
    jacobi_tile(k, flow, alpha, sweeps, du0, dv0, du_out, dv_out,
                SweepTile{static_cast<std::uint32_t>(b * h / bands), static_cast<std::uint32_t>((b + 1) * h / bands),
                          static_cast<std::uint32_t>(c * w / columns), static_cast<std::uint32_t>((c + 1) * w / columns)});
  };
  if (tiles == 1) {
    run(0);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, tiles, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) run(i);
  });
}

// Swaps a caller's derivative images into a refinement's own and back when the refinement ends.
class Lent {
 public:
  Lent(GrayImage* theirs, GrayImage& ours) : theirs_(theirs), ours_(ours) {
    if (theirs_ != nullptr) std::swap(*theirs_, ours_);
  }
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;
  ~Lent() {
    if (theirs_ != nullptr) std::swap(*theirs_, ours_);
  }

 private:
  GrayImage* theirs_;
  GrayImage& ours_;
};

void refine(const GrayImage& a, const GrayImage& b, FlowField& flow, const VariationalParams& params, GrayImage* ax,
            GrayImage* ay) {
  const std::uint32_t w = flow.width, h = flow.height;
  if (w < 3 || h < 3) return;
  ORVANE_CHECK(a.width == w && a.height == h, "reference image differs in size from the flow");
  const bool first_given = ax != nullptr && ay != nullptr;
  if (first_given) {
    ORVANE_CHECK(ax->width == w && ax->height == h && ax->data.size() == a.pixel_count(),
                 "reference derivative differs in size from the flow");
    ORVANE_CHECK(ay->width == w && ay->height == h && ay->data.size() == a.pixel_count(),
                 "reference derivative differs in size from the flow");
  }
  const std::size_t n = flow.pixel_count();
  // One set of working arrays serves every outer iteration; each iteration starts them from zero.
  // The scope is declared last so that it hands the lists back before they are destroyed, and the
  // caller's derivatives go back to it before that.
  Derivatives ad, wd;
  GrayImage warped;
  VariationalCoefficients k;
  FlowField next;
  next.width = w;
  next.height = h;
  std::vector<float> du, dv, zero_u, zero_v;
  ScratchScope scratch;
  const Lent lent_x(first_given ? ax : nullptr, ad.x), lent_y(first_given ? ay : nullptr, ad.y);
  for (GrayImage* d : {&ad.xx, &ad.xy, &ad.yx, &ad.yy}) scratch.adopt(d->data, n);
  if (!first_given)
    for (GrayImage* d : {&ad.x, &ad.y}) scratch.adopt(d->data, n);
  derivatives_into(a, ad, first_given);
  if (params.outer_iterations == 0) return;
  for (GrayImage* d : {&warped, &wd.x, &wd.y, &wd.xx, &wd.xy, &wd.yx, &wd.yy}) scratch.adopt(d->data, n);
  warped.width = w;
  warped.height = h;
  for (std::vector<float>* v : {&k.a11, &k.a12, &k.a22, &k.b1, &k.b2, &du, &dv, &zero_u, &zero_v}) scratch.adopt(*v, n);
  if (params.outer_iterations > 1)
    for (std::vector<float>* v : {&next.u, &next.v}) scratch.adopt(*v, n);
  size_coefficients(warped, k);
  // The flow of the current outer iteration: the caller's at first, then the sums that each iteration
  // forms of it and its increments, in `next` and the caller's lists by turns, so that a pass can read
  // the flow of rows beside its own while it writes the next one.
  FlowField* now = &flow;
  FlowField* other = &next;
  for (std::uint32_t outer = 0; outer < params.outer_iterations; ++outer) {
    const WarpFlow f = outer == 0 ? WarpFlow{*now} : WarpFlow{*now, du.data(), dv.data(), other};
    // A band's coefficients need only its own rows of the derivatives, so the warp, the derivatives and
    // the coefficients are formed in one pass; it clears its rows of the zero increments the sweeps
    // start from, which nothing else reads in it.
    warp_and_derivatives(b, f, warped, wd, [&](std::uint32_t lo, std::uint32_t hi) {
      coefficient_rows(a, ad, warped, wd, params, k, lo, hi, zero_u.data(), zero_v.data());
    });
    if (outer > 0) std::swap(now, other);
    // With more than one thread and tile, all sweeps run tile by tile in one pass, which spares the pool
    // its waits between sweeps and the level's lists their trips to memory; one thread, or a level small
    // enough for one tile, sweeps faster level by level. The sweeps read the zeros and write the
    // increments, whose former values are in the flow by now.
    if (sweeps_in_tiles(w, h, params.jacobi_iterations)) {
      jacobi_sweeps(k, *now, params.alpha, params.jacobi_iterations, zero_u.data(), zero_v.data(), du.data(),
                    dv.data());
    } else {
      std::vector<float>* from[2] = {&zero_u, &zero_v};
      std::vector<float>* to[2] = {&du, &dv};
      for (std::uint32_t it = 0; it < params.jacobi_iterations; ++it) {
        jacobi_iteration(k, *now, params.alpha, *from[0], *from[1], *to[0], *to[1]);
        std::swap(from, to);
      }
      // The last sweep's values are in `from`: they become the increments, the other lists the zeros
      // again once the next pass clears them.
      if (from[0] != &du) {
        du.swap(zero_u);
        dv.swap(zero_v);
      }
    }
  }
  const FlowField& last = *now;
  for_row_bands(h, w, [&](std::uint32_t lo, std::uint32_t hi) {
    for (std::size_t p = std::size_t{lo} * w; p < std::size_t{hi} * w; ++p) {
      flow.u[p] = last.u[p] + du[p];
      flow.v[p] = last.v[p] + dv[p];
    }
  });
}

}  // namespace

void variational_refine(const GrayImage& a, const GrayImage& b, FlowField& flow, const VariationalParams& params) {
  refine(a, b, flow, params, nullptr, nullptr);
}

void variational_refine(const GrayImage& a, const GrayImage& b, FlowField& flow, const VariationalParams& params,
                        GrayImage& ax, GrayImage& ay) {
  refine(a, b, flow, params, &ax, &ay);
}

}  // namespace orvane_core::features::optical_flow
