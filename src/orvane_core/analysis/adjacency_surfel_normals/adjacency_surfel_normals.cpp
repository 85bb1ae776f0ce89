#include "orvane_core/analysis/adjacency_surfel_normals/adjacency_surfel_normals.hpp"
#include "orvane_core/analysis/adjacency_surfel_normals/symmetric_eigen3.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <utility>

#include <immintrin.h>

#include "orvane_archive_io/fresh_pages.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/median.hpp"
#include "orvane_core_base/numeric/simd.hpp"

namespace orvane_core::analysis::adjacency_surfel_normals {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDeg = 180.0 / std::numbers::pi;

// The six sums of a scatter as a matrix; nothing when one is not finite, so that no non-finite matrix
// reaches a solver.
std::optional<Symmetric3> finite_scatter(double s00, double s01, double s02, double s11, double s12, double s22) {
  // A finite sum means six finite entries; only a sum that is not is settled entry by entry.
  if (!std::isfinite(s00 + s01 + s02 + s11 + s12 + s22) &&
      !(std::isfinite(s00) && std::isfinite(s01) && std::isfinite(s02) && std::isfinite(s11) &&
        std::isfinite(s12) && std::isfinite(s22)))
    return std::nullopt;
  return Symmetric3{s00, s01, s02, s11, s12, s22};
}

// The scatter Σ wᵢ·dᵢdᵢᵀ (not centred), by its lower triangle, when finite.
std::optional<Symmetric3> scatter_of(std::span<const Vec3> dirs, std::span<const double> w) {
  // The six sums in locals, which stay in registers; in the matrix each would go through memory.
  double s00 = 0.0, s01 = 0.0, s02 = 0.0, s11 = 0.0, s12 = 0.0, s22 = 0.0;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    const Vec3& d = dirs[i];
    const double w0 = w[i] * d[0], w1 = w[i] * d[1], w2 = w[i] * d[2];
    s00 += w0 * d[0];
    s01 += w0 * d[1];
    s02 += w0 * d[2];
    s11 += w1 * d[1];
    s12 += w1 * d[2];
    s22 += w2 * d[2];
  }
  return finite_scatter(s00, s01, s02, s11, s12, s22);
}

double dot3(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// ⌊(θ/2π + 1)·S⌋ mod S with the conversion saturating (NaN gives sector 0).
std::uint64_t sector_of(double theta, std::uint32_t s) {
  const double x = std::floor((theta / (2.0 * std::numbers::pi) + 1.0) * static_cast<double>(s));
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max() % s;
  return static_cast<std::uint64_t>(x) % s;
}

// sector_of(atan2(y, x), s), without the arc tangent for eight sectors when the direction is clearly
// inside an octant: its angle is then at least about 1e-7 from every edge, far beyond the few ulps by
// which the arc tangent and the scaling can move it, so both give the octant.
std::uint64_t sector_of_direction(double y, double x, std::uint32_t s) {
  if (s == 8) {
    const double ax = std::abs(x), ay = std::abs(y);
    const double margin = 1e-7 * (ax + ay);
    if (ax > margin && ay > margin && std::abs(ax - ay) > margin && std::isfinite(margin)) {
      // Neither coordinate is 0 here, so the octant is a lookup on three signs rather than a branch each.
      static constexpr std::uint8_t kOctant[8] = {4, 5, 7, 6, 3, 2, 0, 1};
      const unsigned index = (unsigned{y > 0.0} << 2) | (unsigned{x > 0.0} << 1) | unsigned{ay > ax};
      return kOctant[index];
    }
  }
  return sector_of(std::atan2(y, x), s);
}

// Per-task buffers, reused from point to point, and the robust scale's floor, the same for every point.
struct FitScratch {
  explicit FitScratch(const SurfelNormalParams& params)
      : s_floor(std::sin(params.sigma_floor_deg * std::numbers::pi / 180.0)) {}
  std::vector<Vec3> dirs;
  std::vector<double> w, w_next, r, scratch;
  std::vector<std::uint64_t> hit;
  double s_floor;
};

// A point's fit up to its final scatter: the usable directions and the final weights stay in the
// scratch space for finish_fit.
struct PreparedFit {
  Symmetric3 scatter;
  double sigma;
};

// How many directions point v can have at most: its graph neighbours and its extras.
std::size_t candidate_count(std::size_t v, std::span<const std::uint32_t> offsets, const ExtraNeighbours& extras) {
  return offsets[v + 1] - offsets[v] + (extras.offsets.empty() ? 0 : extras.offsets[v + 1] - extras.offsets[v]);
}

// The usable directions of point v, each handed to put(i, d) in order; returns how many.
template <class Put>
std::size_t directions_of(std::size_t v, std::span<const Vec3> positions, std::span<const std::uint32_t> offsets,
                          std::span<const std::uint32_t> neighbours, const ExtraNeighbours& extras, Put&& put) {
  std::size_t K = 0;
  const Vec3& x = positions[v];
  const auto take = [&](const Vec3& y) {
    const Vec3 d{y[0] - x[0], y[1] - x[1], y[2] - x[2]};
    const double len = std::sqrt(dot3(d, d));
    // A coincident neighbour has no direction, and one at no finite distance only a meaningless one.
    if (len > 1e-12 && std::isfinite(len)) put(K++, Vec3{d[0] / len, d[1] / len, d[2] / len});
  };
  for (std::uint32_t k = offsets[v]; k < offsets[v + 1]; ++k) take(positions[neighbours[k]]);
  if (!extras.offsets.empty())
    for (std::uint32_t k = extras.offsets[v]; k < extras.offsets[v + 1]; ++k) take(extras.positions[k]);
  return K;
}

// The usable directions of point v into the scratch space, the weights set to 1; false with fewer than
// two.
bool gather_directions(std::size_t v, std::span<const Vec3> positions, std::span<const std::uint32_t> offsets,
                       std::span<const std::uint32_t> neighbours, const ExtraNeighbours& extras,
                       FitScratch& scratch_space) {
  std::vector<Vec3>& dirs = scratch_space.dirs;
  // Room for every candidate first, so that each kept direction is a plain store, then cut to those kept.
  dirs.resize(candidate_count(v, offsets, extras));
  Vec3* const out = dirs.data();
  const std::size_t K =
      directions_of(v, positions, offsets, neighbours, extras, [out](std::size_t i, const Vec3& d) { out[i] = d; });
  dirs.resize(K);
  if (K <= 1) return false;
  scratch_space.w.assign(K, 1.0);
  scratch_space.r.resize(K);
  return true;
}

// One reweighting pass from the normal n of the current weights: the robust scale into `sigma`, and
// the new weights unless their sum vanishes, which ends the passes (false).
bool reweight(const Vec3& n, const SurfelNormalParams& params, FitScratch& scratch_space, double& sigma) {
  const std::vector<Vec3>& dirs = scratch_space.dirs;
  std::vector<double>&w = scratch_space.w, &w_next = scratch_space.w_next, &r = scratch_space.r,
  &scratch = scratch_space.scratch;
  const std::size_t K = dirs.size();
  // The residuals and the median's copy of them in one pass.
  scratch.resize(K);
  double* const copy = scratch.data();
  for (std::size_t i = 0; i < K; ++i) copy[i] = r[i] = std::abs(dot3(n, dirs[i]));
  // Absolute values of finite dot products: neither NaN nor −0.
  double s = 1.4826 * orvane_core_base::numeric::median_in_place_ordinary(scratch);
  const double s_floor = scratch_space.s_floor;
  s = std::isfinite(s) ? std::max(s, s_floor) : s_floor;
  sigma = s;
  w_next.resize(K);
  double total = 0.0;
  for (std::size_t i = 0; i < K; ++i) {
    const double u = r[i] / (params.tukey_c * s);
    const double a = 1.0 - u * u;
    w_next[i] = u < 1.0 ? a * a : 0.0;
    total += w_next[i];
  }
  if (!(total > 1e-12)) return false;
  w.swap(w_next);
  return true;
}

std::optional<PreparedFit> prepare_fit(std::size_t v, std::span<const Vec3> positions,
                                       std::span<const std::uint32_t> offsets,
                                       std::span<const std::uint32_t> neighbours, const ExtraNeighbours& extras,
                                       const SurfelNormalParams& params, FitScratch& scratch_space) {
  if (!gather_directions(v, positions, offsets, neighbours, extras, scratch_space)) return std::nullopt;
  double sigma = kNaN;
  for (std::uint32_t it = 0; it < params.irls_iters; ++it) {
    const auto m = scatter_of(scratch_space.dirs, scratch_space.w);
    Vec3 n;
    if (!m || !closed_form_normal(*m, n)) return std::nullopt;
    if (!reweight(n, params, scratch_space, sigma)) break;
  }
  const auto m = scatter_of(scratch_space.dirs, scratch_space.w);
  if (!m) return std::nullopt;
  return PreparedFit{*m, sigma};
}

// The final normal turned to the side of the view direction.
Vec3 oriented(const Vec3& normal, const Vec3& view) {
  return dot3(normal, view) < 0.0 ? Vec3{-normal[0], -normal[1], -normal[2]} : normal;
}

// The sums over the final weights and residuals that the fit's measures read.
struct FinalSums {
  double sw = 0.0, sw2 = 0.0, swr2 = 0.0, w_max = 0.0;
};

// The sector basis of a point: e₁ and e₂ around its normalised view direction.
struct SectorBasis {
  Vec3 e1, e2;
};
SectorBasis sector_basis(const Vec3& view) {
  const double vlen = std::sqrt(dot3(view, view));
  Vec3 vh{0.0, 0.0, 1.0};
  if (vlen >= 1e-9) {
    const double div = std::max(vlen, 1e-12);
    vh = {view[0] / div, view[1] / div, view[2] / div};
  }
  const Vec3 h = std::abs(vh[2]) > 0.95 ? Vec3{1.0, 0.0, 0.0} : Vec3{0.0, 0.0, 1.0};
  const double hv = dot3(h, vh);
  Vec3 e1{h[0] - hv * vh[0], h[1] - hv * vh[1], h[2] - hv * vh[2]};
  const double e1len = std::max(std::sqrt(dot3(e1, e1)), 1e-12);
  e1 = {e1[0] / e1len, e1[1] / e1len, e1[2] / e1len};
  return {e1, orvane_core_base::geometry::cross(vh, e1)};
}

// The weight below which a direction takes no part in the coverage.
double sector_floor(const FinalSums& sums) { return 0.25 * std::max(sums.w_max, 1e-30); }

// The number of distinct sectors of the directions whose weight is at least floor_w; dir(i) and
// weight(i) are direction i and its final weight.
template <class Dir, class Weight>
double sectors_of(std::size_t K, const SectorBasis& basis, double floor_w, const SurfelNormalParams& params,
                  std::vector<std::uint64_t>& hits, const Dir& dir, const Weight& weight) {
  if (params.n_sectors <= 64) {
    // Few sectors: the distinct ones as bits of one word.
    std::uint64_t hit = 0;
    for (std::size_t i = 0; i < K; ++i)
      if (weight(i) >= floor_w) {
        const Vec3 d = dir(i);
        hit |= std::uint64_t{1} << sector_of_direction(dot3(d, basis.e2), dot3(d, basis.e1), params.n_sectors);
      }
    return static_cast<double>(std::popcount(hit));
  }
  hits.clear();
  for (std::size_t i = 0; i < K; ++i)
    if (weight(i) >= floor_w) {
      const Vec3 d = dir(i);
      hits.push_back(sector_of_direction(dot3(d, basis.e2), dot3(d, basis.e1), params.n_sectors));
    }
  std::sort(hits.begin(), hits.end());
  return static_cast<double>(std::unique(hits.begin(), hits.end()) - hits.begin());
}

// The rest of the fit from the final solve's answer, its oriented normal n, the final sums and the
// occupied sectors (read only when sectors are counted).
PointFit fit_from_sums(const Vec3& n, std::size_t K, const FinalSums& sums, double sigma, const IterativeEigen& es,
                       const SurfelNormalParams& params, double sectors) {
  PointFit fit;
  fit.normal = n;
  fit.n_eff = sums.sw * sums.sw / std::max(sums.sw2, 1e-30);
  fit.anisotropy = es.lambda2 > 1e-30 ? es.lambda1 / es.lambda2 : 0.0;
  fit.sigma_deg = std::isnan(sigma) ? kNaN : std::asin(std::min(sigma, 1.0)) * kDeg;
  const double mean_r2 = std::max(sums.swr2, 0.0) / std::max(sums.sw, 1e-30);
  fit.resid_deg = std::asin(std::min(std::sqrt(mean_r2), 1.0)) * kDeg;
  fit.n_support = static_cast<double>(K);
  if (params.n_sectors > 0) fit.sectors = sectors;
  fit.determined = fit.n_eff >= params.det_n_eff && fit.sectors >= static_cast<double>(params.det_sectors) &&
                   fit.anisotropy >= params.det_aniso;
  return fit;
}

// The rest of the fit from the final solve's answer.
PointFit finish_fit(std::size_t v, std::span<const Vec3> view_dirs, const SurfelNormalParams& params,
                    FitScratch& scratch_space, double sigma, const IterativeEigen& es) {
  const std::vector<Vec3>& dirs = scratch_space.dirs;
  const std::vector<double>& w = scratch_space.w;
  const std::size_t K = dirs.size();
  const Vec3& view = view_dirs[v];
  const Vec3 n = oriented(es.normal, view);
  FinalSums sums;
  for (std::size_t i = 0; i < K; ++i) {
    const double ri = std::abs(dot3(n, dirs[i]));
    sums.sw += w[i];
    sums.sw2 += w[i] * w[i];
    sums.swr2 += w[i] * ri * ri;
    sums.w_max = std::max(sums.w_max, w[i]);
  }
  const double sectors =
      params.n_sectors > 0
          ? sectors_of(
                K, sector_basis(view), sector_floor(sums), params, scratch_space.hit,
                [&](std::size_t i) { return dirs[i]; }, [&](std::size_t i) { return w[i]; })
          : 0.0;
  return fit_from_sums(n, K, sums, sigma, es, params, sectors);
}

std::optional<PointFit> fit_with(std::size_t v, std::span<const Vec3> positions,
                                 std::span<const Vec3> view_dirs, std::span<const std::uint32_t> offsets,
                                 std::span<const std::uint32_t> neighbours, const ExtraNeighbours& extras,
                                 const SurfelNormalParams& params, FitScratch& scratch_space) {
  const auto prepared = prepare_fit(v, positions, offsets, neighbours, extras, params, scratch_space);
  IterativeEigen es;
  if (!prepared || !iterative_eigen(prepared->scatter, es)) return std::nullopt;
  return finish_fit(v, view_dirs, params, scratch_space, prepared->sigma, es);
}

// Four points fitted side by side: entry i of lane l at [4·i + l]. Past a lane's own count its directions
// are 0 and its weights 0, which leave every sum of the lane as it is (a sum from +0 never becomes −0),
// and each lane takes the scalar fit's steps on its own values in the same order, so its answers are
// the scalar fit's bit for bit.
struct Lanes {
  std::vector<double> x, y, z, w, w_next, r, sorted;
  std::size_t count[4] = {};
  std::size_t width = 0;  // the largest count
  std::vector<std::uint64_t> hits;
  std::vector<double> spill;

  void room(std::size_t k) {
    if (x.size() >= 4 * k) return;
    for (std::vector<double>* column : {&x, &y, &z, &w, &w_next, &r})
      column->resize(4 * k);
    sorted.resize(4 * std::max<std::size_t>(k, 8));
  }
  Vec3 dir(std::size_t i, int l) const { return {x[4 * i + l], y[4 * i + l], z[4 * i + l]}; }
};

using V4 = __m256d;
#define ORVANE_AVX2 __attribute__((target("avx2"))) inline

ORVANE_AVX2 V4 abs4(V4 v) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }
ORVANE_AVX2 void exchange4(V4& a, V4& b) {
  const V4 lo = _mm256_min_pd(a, b), hi = _mm256_max_pd(a, b);
  a = lo;
  b = hi;
}

// |n·dᵢ| of every entry, each lane with its own normal.
ORVANE_AVX2 void residuals4(Lanes& L, const Vec3 (&n)[4]) {
  const V4 nx = _mm256_setr_pd(n[0][0], n[1][0], n[2][0], n[3][0]);
  const V4 ny = _mm256_setr_pd(n[0][1], n[1][1], n[2][1], n[3][1]);
  const V4 nz = _mm256_setr_pd(n[0][2], n[1][2], n[2][2], n[3][2]);
  for (std::size_t i = 0; i < L.width; ++i) {
    const V4 d = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(nx, _mm256_loadu_pd(&L.x[4 * i])),
                                             _mm256_mul_pd(ny, _mm256_loadu_pd(&L.y[4 * i]))),
                               _mm256_mul_pd(nz, _mm256_loadu_pd(&L.z[4 * i])));
    _mm256_storeu_pd(&L.r[4 * i], abs4(d));
  }
}

// The scatters of the current weights, lane by lane.
__attribute__((target("avx2"))) void scatter4(const Lanes& L, std::optional<Symmetric3> (&m)[4]) {
  V4 s00 = _mm256_setzero_pd(), s01 = s00, s02 = s00, s11 = s00, s12 = s00, s22 = s00;
  for (std::size_t i = 0; i < L.width; ++i) {
    const V4 dx = _mm256_loadu_pd(&L.x[4 * i]), dy = _mm256_loadu_pd(&L.y[4 * i]),
             dz = _mm256_loadu_pd(&L.z[4 * i]), w = _mm256_loadu_pd(&L.w[4 * i]);
    const V4 w0 = _mm256_mul_pd(w, dx), w1 = _mm256_mul_pd(w, dy), w2 = _mm256_mul_pd(w, dz);
    s00 = _mm256_add_pd(s00, _mm256_mul_pd(w0, dx));
    s01 = _mm256_add_pd(s01, _mm256_mul_pd(w0, dy));
    s02 = _mm256_add_pd(s02, _mm256_mul_pd(w0, dz));
    s11 = _mm256_add_pd(s11, _mm256_mul_pd(w1, dy));
    s12 = _mm256_add_pd(s12, _mm256_mul_pd(w1, dz));
    s22 = _mm256_add_pd(s22, _mm256_mul_pd(w2, dz));
  }
  alignas(32) double t[6][4];
  _mm256_store_pd(t[0], s00);
  _mm256_store_pd(t[1], s01);
  _mm256_store_pd(t[2], s02);
  _mm256_store_pd(t[3], s11);
  _mm256_store_pd(t[4], s12);
  _mm256_store_pd(t[5], s22);
  for (int l = 0; l < 4; ++l) m[l] = finite_scatter(t[0][l], t[1][l], t[2][l], t[3][l], t[4][l], t[5][l]);
}

// A sorting network of eight values, its exchanges written out with constant indexes so that the
// values stay in registers.
constexpr int kNetwork8[19][2] = {{0, 2}, {1, 3}, {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}, {0, 1}, {2, 3},
                                  {4, 5}, {6, 7}, {2, 4}, {3, 5}, {1, 4}, {3, 6}, {1, 2}, {3, 4}, {5, 6}};
template <int... K>
ORVANE_AVX2 void network8(V4 (&v)[8], std::integer_sequence<int, K...>) {
  (exchange4(v[kNetwork8[K][0]], v[kNetwork8[K][1]]), ...);
}

// Entry i of the residuals, +∞ in the lanes whose count it is past.
ORVANE_AVX2 V4 padded_residuals(const Lanes& L, std::size_t i, V4 counts) {
  const V4 inside = _mm256_cmp_pd(_mm256_set1_pd(static_cast<double>(i)), counts, _CMP_LT_OQ);
  return _mm256_blendv_pd(_mm256_set1_pd(std::numeric_limits<double>::infinity()), _mm256_loadu_pd(&L.r[4 * i]),
                          inside);
}

// The median of each lane's residuals. Their sorted order is one whatever sorts them, so every lane is
// sorted at once, padded with +∞ past its count, by a network of minima and maxima (the residuals are
// neither NaN nor −0), and the middle of its own count read off.
__attribute__((target("avx2"))) void medians4(Lanes& L, double (&median)[4]) {
  const std::size_t width = L.width;
  if (width > 16) {
    for (int l = 0; l < 4; ++l) {
      L.spill.resize(L.count[l]);
      for (std::size_t i = 0; i < L.count[l]; ++i) L.spill[i] = L.r[4 * i + l];
      median[l] = orvane_core_base::numeric::median_in_place_ordinary(L.spill);
    }
    return;
  }
  const V4 inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  const V4 counts = _mm256_setr_pd(static_cast<double>(L.count[0]), static_cast<double>(L.count[1]),
                                   static_cast<double>(L.count[2]), static_cast<double>(L.count[3]));
  if (width <= 8) {
    // Eight values, in registers throughout.
    V4 v[8];
    for (std::size_t i = 0; i < 8; ++i) v[i] = i < width ? padded_residuals(L, i, counts) : inf;
    network8(v, std::make_integer_sequence<int, 19>{});
    for (std::size_t i = 0; i < 8; ++i) _mm256_storeu_pd(&L.sorted[4 * i], v[i]);
  } else {
    // Odd–even transposition: n rounds sort n values.
    V4 v[16];
    for (std::size_t i = 0; i < width; ++i) v[i] = padded_residuals(L, i, counts);
    for (std::size_t round = 0; round < width; ++round)
      for (std::size_t a = round % 2; a + 1 < width; a += 2) exchange4(v[a], v[a + 1]);
    for (std::size_t i = 0; i < width; ++i) _mm256_storeu_pd(&L.sorted[4 * i], v[i]);
  }
  for (int l = 0; l < 4; ++l) {
    const std::size_t K = L.count[l];
    if (K == 0) {
      median[l] = kNaN;
      continue;
    }
    median[l] = K % 2 == 1 ? L.sorted[4 * (K / 2) + l] : (L.sorted[4 * (K / 2 - 1) + l] + L.sorted[4 * (K / 2) + l]) * 0.5;
  }
}

// One reweighting pass of the lanes that are `iterating`, from their normals n: as reweight, lane by
// lane; a lane whose new weights sum to nothing keeps its old ones and stops iterating.
__attribute__((target("avx2"))) void reweight4(Lanes& L, const Vec3 (&n)[4], const SurfelNormalParams& params,
                                               double s_floor, bool (&iterating)[4], double (&sigma)[4]) {
  residuals4(L, n);
  double median[4];
  medians4(L, median);
  double scale[4];
  for (int l = 0; l < 4; ++l) {
    const double s = 1.4826 * median[l];
    scale[l] = std::isfinite(s) ? std::max(s, s_floor) : s_floor;
    if (iterating[l]) sigma[l] = scale[l];
  }
  const V4 cs = _mm256_setr_pd(params.tukey_c * scale[0], params.tukey_c * scale[1], params.tukey_c * scale[2],
                               params.tukey_c * scale[3]);
  const V4 counts = _mm256_setr_pd(static_cast<double>(L.count[0]), static_cast<double>(L.count[1]),
                                   static_cast<double>(L.count[2]), static_cast<double>(L.count[3]));
  const V4 one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd();
  V4 total = zero;
  for (std::size_t i = 0; i < L.width; ++i) {
    const V4 u = _mm256_div_pd(_mm256_loadu_pd(&L.r[4 * i]), cs);
    const V4 a = _mm256_sub_pd(one, _mm256_mul_pd(u, u));
    const V4 keep = _mm256_and_pd(_mm256_cmp_pd(u, one, _CMP_LT_OQ),
                                  _mm256_cmp_pd(_mm256_set1_pd(static_cast<double>(i)), counts, _CMP_LT_OQ));
    const V4 w = _mm256_blendv_pd(zero, _mm256_mul_pd(a, a), keep);
    _mm256_storeu_pd(&L.w_next[4 * i], w);
    total = _mm256_add_pd(total, w);
  }
  alignas(32) double sums[4];
  _mm256_store_pd(sums, total);
  alignas(32) std::int64_t take[4];
  for (int l = 0; l < 4; ++l) {
    take[l] = iterating[l] && sums[l] > 1e-12 ? -1 : 0;
    if (iterating[l] && !(sums[l] > 1e-12)) iterating[l] = false;
  }
  const V4 taken = _mm256_castsi256_pd(_mm256_load_si256(reinterpret_cast<const __m256i*>(take)));
  for (std::size_t i = 0; i < L.width; ++i)
    _mm256_storeu_pd(&L.w[4 * i],
                     _mm256_blendv_pd(_mm256_loadu_pd(&L.w[4 * i]), _mm256_loadu_pd(&L.w_next[4 * i]), taken));
}

// The final sums of each lane with its oriented normal.
__attribute__((target("avx2"))) void final_sums4(Lanes& L, const Vec3 (&n)[4], FinalSums (&sums)[4]) {
  residuals4(L, n);
  V4 sw = _mm256_setzero_pd(), sw2 = sw, swr2 = sw, w_max = sw;
  for (std::size_t i = 0; i < L.width; ++i) {
    const V4 w = _mm256_loadu_pd(&L.w[4 * i]), r = _mm256_loadu_pd(&L.r[4 * i]);
    sw = _mm256_add_pd(sw, w);
    sw2 = _mm256_add_pd(sw2, _mm256_mul_pd(w, w));
    swr2 = _mm256_add_pd(swr2, _mm256_mul_pd(_mm256_mul_pd(w, r), r));
    // Weights are neither NaN nor −0, so the instruction's pick on a tie does not matter.
    w_max = _mm256_max_pd(w_max, w);
  }
  alignas(32) double t[4][4];
  _mm256_store_pd(t[0], sw);
  _mm256_store_pd(t[1], sw2);
  _mm256_store_pd(t[2], swr2);
  _mm256_store_pd(t[3], w_max);
  for (int l = 0; l < 4; ++l) sums[l] = {t[0][l], t[1][l], t[2][l], t[3][l]};
}

// sectors_of for eight sectors, lane by lane: the two coordinates of every direction in its lane's basis
// and the margin test of sector_of_direction side by side; a direction near an octant's edge goes
// through sector_of_direction itself with the same coordinates.
ORVANE_AVX2 V4 lanes_of(const SectorBasis (&b)[4], bool second, int c) {
  const auto at = [&](int l) { return second ? b[l].e2[c] : b[l].e1[c]; };
  return _mm256_setr_pd(at(0), at(1), at(2), at(3));
}
__attribute__((target("avx2"))) void octants4(const Lanes& L, const SectorBasis (&b)[4], const double (&floor_w)[4],
                                              double (&sectors)[4]) {
  const V4 e10 = lanes_of(b, false, 0), e11 = lanes_of(b, false, 1), e12 = lanes_of(b, false, 2);
  const V4 e20 = lanes_of(b, true, 0), e21 = lanes_of(b, true, 1), e22 = lanes_of(b, true, 2);
  const V4 floors = _mm256_loadu_pd(floor_w), zero = _mm256_setzero_pd(), tenth = _mm256_set1_pd(1e-7),
           inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  static constexpr std::uint8_t kOctant[8] = {4, 5, 7, 6, 3, 2, 0, 1};
  std::uint64_t hit[4] = {};
  for (std::size_t i = 0; i < L.width; ++i) {
    const V4 dx = _mm256_loadu_pd(&L.x[4 * i]), dy = _mm256_loadu_pd(&L.y[4 * i]), dz = _mm256_loadu_pd(&L.z[4 * i]);
    const V4 y = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, e20), _mm256_mul_pd(dy, e21)), _mm256_mul_pd(dz, e22));
    const V4 x = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, e10), _mm256_mul_pd(dy, e11)), _mm256_mul_pd(dz, e12));
    const V4 ax = abs4(x), ay = abs4(y);
    const V4 margin = _mm256_mul_pd(tenth, _mm256_add_pd(ax, ay));
    const V4 clear = _mm256_and_pd(
        _mm256_and_pd(_mm256_cmp_pd(ax, margin, _CMP_GT_OQ), _mm256_cmp_pd(ay, margin, _CMP_GT_OQ)),
        _mm256_and_pd(_mm256_cmp_pd(abs4(_mm256_sub_pd(ax, ay)), margin, _CMP_GT_OQ),
                      _mm256_cmp_pd(margin, inf, _CMP_LT_OQ)));
    const int take = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(&L.w[4 * i]), floors, _CMP_GE_OQ));
    if (take == 0) continue;
    const int sure = _mm256_movemask_pd(clear), up = _mm256_movemask_pd(_mm256_cmp_pd(y, zero, _CMP_GT_OQ)),
              right = _mm256_movemask_pd(_mm256_cmp_pd(x, zero, _CMP_GT_OQ)),
              steep = _mm256_movemask_pd(_mm256_cmp_pd(ay, ax, _CMP_GT_OQ));
    if ((take & ~sure) == 0) {
      for (int l = 0; l < 4; ++l) {
        const unsigned index = (((up >> l) & 1) << 2) | (((right >> l) & 1) << 1) | ((steep >> l) & 1);
        hit[l] |= static_cast<std::uint64_t>((take >> l) & 1) << kOctant[index];
      }
      continue;
    }
    alignas(32) double ys[4], xs[4];
    _mm256_store_pd(ys, y);
    _mm256_store_pd(xs, x);
    for (int l = 0; l < 4; ++l)
      if ((take >> l) & 1) hit[l] |= std::uint64_t{1} << sector_of_direction(ys[l], xs[l], 8);
  }
  for (int l = 0; l < 4; ++l) sectors[l] = static_cast<double>(std::popcount(hit[l]));
}

#undef ORVANE_AVX2

// The candidates at(0) … at(n − 1) of the point at x, as directions_of takes them, four at a time: the
// differences, lengths and divisions of four in one register each (the same steps in each lane), so
// that the divisions overlap; the kept ones go to put in order, from index K on.
template <class At, class Put>
__attribute__((target("avx2"))) void directions4_run(const Vec3& x, std::size_t n, const At& at, const Put& put,
                                                     std::size_t& K) {
  const V4 x0 = _mm256_set1_pd(x[0]), x1 = _mm256_set1_pd(x[1]), x2 = _mm256_set1_pd(x[2]);
  const V4 tiny = _mm256_set1_pd(1e-12), inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  for (std::size_t j = 0; j < n; j += 4) {
    const std::size_t m = std::min<std::size_t>(4, n - j);
    alignas(32) double c[3][4];
    for (std::size_t t = 0; t < 4; ++t) {
      const Vec3& y = at(j + std::min(t, m - 1));
      c[0][t] = y[0];
      c[1][t] = y[1];
      c[2][t] = y[2];
    }
    const V4 d0 = _mm256_sub_pd(_mm256_load_pd(c[0]), x0), d1 = _mm256_sub_pd(_mm256_load_pd(c[1]), x1),
             d2 = _mm256_sub_pd(_mm256_load_pd(c[2]), x2);
    const V4 len = _mm256_sqrt_pd(
        _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(d0, d0), _mm256_mul_pd(d1, d1)), _mm256_mul_pd(d2, d2)));
    // len > 1e-12 and finite, as the scalar test.
    const int keep = _mm256_movemask_pd(
        _mm256_and_pd(_mm256_cmp_pd(len, tiny, _CMP_GT_OQ), _mm256_cmp_pd(len, inf, _CMP_LT_OQ)));
    _mm256_store_pd(c[0], _mm256_div_pd(d0, len));
    _mm256_store_pd(c[1], _mm256_div_pd(d1, len));
    _mm256_store_pd(c[2], _mm256_div_pd(d2, len));
    for (std::size_t t = 0; t < m; ++t)
      if ((keep >> t) & 1) put(K++, Vec3{c[0][t], c[1][t], c[2][t]});
  }
}

// directions_of by directions4_run.
template <class Put>
std::size_t directions4_of(std::size_t v, std::span<const Vec3> positions, std::span<const std::uint32_t> offsets,
                           std::span<const std::uint32_t> neighbours, const ExtraNeighbours& extras, const Put& put) {
  std::size_t K = 0;
  const std::uint32_t* const row = neighbours.data() + offsets[v];
  directions4_run(
      positions[v], offsets[v + 1] - offsets[v], [&](std::size_t k) -> const Vec3& { return positions[row[k]]; },
      put, K);
  if (!extras.offsets.empty()) {
    const Vec3* const more = extras.positions.data() + extras.offsets[v];
    directions4_run(
        positions[v], extras.offsets[v + 1] - extras.offsets[v],
        [&](std::size_t k) -> const Vec3& { return more[k]; }, put, K);
  }
  return K;
}

// The current scatters of the lanes in `live` (of the first `gathered`); a lane whose scatter is not
// finite leaves `live` and `also`. Lanes out of the running solve a copy of a live lane's matrix.
// Returns a live lane, or −1 when none is left.
int live_matrices(const Lanes& L, int gathered, bool (&live)[4], bool (&also)[4], Symmetric3 (&m)[4]) {
  std::optional<Symmetric3> scatter[4];
  scatter4(L, scatter);
  int any = -1;
  for (int l = 0; l < gathered; ++l) {
    if (!live[l]) continue;
    if (!scatter[l]) {
      live[l] = also[l] = false;
      continue;
    }
    m[l] = *scatter[l];
    any = l;
  }
  if (any >= 0)
    for (int l = 0; l < 4; ++l)
      if (!live[l]) m[l] = m[any];
  return any;
}

// The fits of the lanes' points (rows[l], the first `gathered` lanes), each handed to store(v, fit).
template <class Store>
void fit_lanes(Lanes& L, const std::size_t (&rows)[4], int gathered, std::span<const Vec3> view_dirs,
               const SurfelNormalParams& params, double s_floor, const Store& store) {
  L.width = 0;
  for (int l = 0; l < 4; ++l) {
    if (l >= gathered) L.count[l] = 0;
    L.width = std::max(L.width, L.count[l]);
  }
  // Weights 1 on each lane's own directions, and the padding past them cleared.
  for (std::size_t i = 0; i < L.width; ++i)
    for (int l = 0; l < 4; ++l) {
      const bool inside = i < L.count[l];
      L.w[4 * i + l] = inside ? 1.0 : 0.0;
      if (!inside) L.x[4 * i + l] = L.y[4 * i + l] = L.z[4 * i + l] = 0.0;
    }
  bool alive[4] = {}, iterating[4] = {};
  double sigma[4] = {kNaN, kNaN, kNaN, kNaN};
  for (int l = 0; l < gathered; ++l) alive[l] = iterating[l] = true;
  for (std::uint32_t it = 0; it < params.irls_iters; ++it) {
    Symmetric3 m[4];
    if (live_matrices(L, gathered, iterating, alive, m) < 0) break;
    Vec3 n[4];
    bool ok[4];
    closed_form_normal4(m, n, ok);
    for (int l = 0; l < gathered; ++l)
      if (iterating[l] && !ok[l]) alive[l] = iterating[l] = false;
    reweight4(L, n, params, s_floor, iterating, sigma);
  }
  Symmetric3 m[4];
  const int any = live_matrices(L, gathered, alive, alive, m);
  if (any < 0) return;
  IterativeEigen es[4];
  bool ok[4];
  iterative_eigen4(m, es, ok);
  Vec3 n[4];
  for (int l = 0; l < 4; ++l) n[l] = alive[l] && ok[l] ? oriented(es[l].normal, view_dirs[rows[l]]) : es[any].normal;
  FinalSums sums[4];
  final_sums4(L, n, sums);
  double sectors[4] = {};
  if (params.n_sectors > 0) {
    SectorBasis basis[4];
    double floor_w[4];
    for (int l = 0; l < 4; ++l) {
      basis[l] = sector_basis(view_dirs[rows[alive[l] && ok[l] ? l : any]]);
      floor_w[l] = sector_floor(sums[l]);
    }
    if (params.n_sectors == 8) {
      octants4(L, basis, floor_w, sectors);
    } else {
      for (int l = 0; l < gathered; ++l)
        if (alive[l] && ok[l])
          sectors[l] = sectors_of(
              L.count[l], basis[l], floor_w[l], params, L.hits, [&](std::size_t i) { return L.dir(i, l); },
              [&](std::size_t i) { return L.w[4 * i + l]; });
    }
  }
  for (int l = 0; l < gathered; ++l)
    if (alive[l] && ok[l]) store(rows[l], fit_from_sums(n[l], L.count[l], sums[l], sigma[l], es[l], params, sectors[l]));
}

}  // namespace

std::optional<PointFit> fit_point(std::size_t v, std::span<const Vec3> positions,
                                  std::span<const Vec3> view_dirs, std::span<const std::uint32_t> offsets,
                                  std::span<const std::uint32_t> neighbours, const ExtraNeighbours& extras,
                                  const SurfelNormalParams& params) {
  FitScratch scratch(params);
  return fit_with(v, positions, view_dirs, offsets, neighbours, extras, params, scratch);
}

AdjacencySurfelNormals estimate_adjacency_surfel_normals(
    std::span<const Vec3> positions, std::span<const Vec3> view_dirs, std::span<const std::uint32_t> offsets,
    std::span<const std::uint32_t> neighbours, std::span<const bool> selected, const ExtraNeighbours& extras,
    const SurfelNormalParams& params) {
  const std::size_t P = positions.size();
  ORVANE_CHECK(view_dirs.size() == P, "view_dirs must have one entry per point");
  ORVANE_CHECK(selected.size() == P, "selected must have one entry per point");
  ORVANE_CHECK(P == 0 || offsets.size() == P + 1, "offsets must have n_points + 1 entries");
  // The lists are read without further checks, so every entry is checked first, on the pool: a
  // neighbour below P, and rows that do not decrease or run past their lists.
  const bool neighbours_in_range = tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, neighbours.size(), 1 << 14), true,
      [&](const tbb::blocked_range<std::size_t>& r, bool ok) {
        std::uint32_t largest = 0;
        for (std::size_t k = r.begin(); k != r.end(); ++k) largest = std::max(largest, neighbours[k]);
        return ok && (r.empty() || largest < P);
      },
      [](bool x, bool y) { return x && y; });
  ORVANE_CHECK(neighbours_in_range, "neighbour index out of range");
  ORVANE_CHECK(extras.offsets.empty() || extras.offsets.size() == P + 1,
               "extras.offsets must be empty or have n_points + 1 entries");
  const auto rows_ordered = [](std::span<const std::uint32_t> row_offsets, std::size_t rows,
                               std::size_t end) {
    return tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, rows, 1 << 14), true,
        [&](const tbb::blocked_range<std::size_t>& r, bool ok) {
          for (std::size_t v = r.begin(); v != r.end(); ++v)
            ok = ok && row_offsets[v] <= row_offsets[v + 1] && row_offsets[v + 1] <= end;
          return ok;
        },
        [](bool x, bool y) { return x && y; });
  };
  if (P > 0)
    ORVANE_CHECK(rows_ordered(offsets, P, neighbours.size()),
                 "offsets must be non-decreasing and end within neighbours");
  if (!extras.offsets.empty())
    ORVANE_CHECK(rows_ordered(extras.offsets, P, extras.positions.size()),
                 "extras.offsets must be non-decreasing and end within extras.positions");

  AdjacencySurfelNormals out;
  // Eight columns cleared side by side; each row is then written once, by the task that fits it.
  std::unique_ptr<std::uint8_t[]> determined = std::make_unique<std::uint8_t[]>(P);
  // Fresh pages mapped in with one call, huge ones where they serve, rather than a fault per page.
  const auto fill = [P](auto& column, const auto& value) {
    column.reserve(P);
    orvane_archive_io::prepare_fresh(column.data(), P * sizeof(value));
    column.assign(P, value);
  };
  tbb::parallel_invoke([&] { fill(out.normals, Vec3{kNaN, kNaN, kNaN}); }, [&] { fill(out.n_eff, kNaN); },
                       [&] { fill(out.anisotropy, kNaN); }, [&] { fill(out.sectors, kNaN); },
                       [&] { fill(out.sigma_deg, kNaN); }, [&] { fill(out.resid_deg, kNaN); },
                       [&] { fill(out.n_support, kNaN); });
  if (P == 0) return out;

  const auto store = [&](std::size_t v, const PointFit& f) {
    out.normals[v] = f.normal;
    out.n_eff[v] = f.n_eff;
    out.anisotropy[v] = f.anisotropy;
    out.sectors[v] = f.sectors;
    out.sigma_deg[v] = f.sigma_deg;
    out.resid_deg[v] = f.resid_deg;
    out.n_support[v] = f.n_support;
    determined[v] = f.determined;
  };
  const bool lanes = orvane_core_base::numeric::simd::cpu_has_avx2();
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, P, 256), [&](const tbb::blocked_range<std::size_t>& r) {
    if (!lanes) {
      FitScratch scratch(params);
      for (std::size_t v = r.begin(); v != r.end(); ++v)
        if (selected[v])
          if (const auto f = fit_with(v, positions, view_dirs, offsets, neighbours, extras, params, scratch))
            store(v, *f);
      return;
    }
    // Four points at a time, each lane with its own point's steps.
    const double s_floor = std::sin(params.sigma_floor_deg * std::numbers::pi / 180.0);
    Lanes L;
    std::size_t rows[4];
    int gathered = 0;
    for (std::size_t v = r.begin(); v != r.end(); ++v) {
      if (!selected[v]) continue;
      L.room(candidate_count(v, offsets, extras));
      const int l = gathered;
      const std::size_t K = directions4_of(v, positions, offsets, neighbours, extras, [&](std::size_t i, const Vec3& d) {
        L.x[4 * i + l] = d[0];
        L.y[4 * i + l] = d[1];
        L.z[4 * i + l] = d[2];
      });
      if (K <= 1) continue;
      L.count[l] = K;
      rows[gathered] = v;
      if (++gathered == 4) {
        fit_lanes(L, rows, gathered, view_dirs, params, s_floor, store);
        gathered = 0;
      }
    }
    if (gathered > 0) fit_lanes(L, rows, gathered, view_dirs, params, s_floor, store);
  });
  out.determined.assign(determined.get(), determined.get() + P);
  return out;
}

}  // namespace orvane_core::analysis::adjacency_surfel_normals
