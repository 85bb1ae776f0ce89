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

#include "orvane_archive_io/fresh_pages.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/median.hpp"

namespace orvane_core::analysis::adjacency_surfel_normals {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDeg = 180.0 / std::numbers::pi;

// The scatter Σ wᵢ·dᵢdᵢᵀ (not centred), by its lower triangle; nothing when it is not finite, so that
// no non-finite matrix reaches a solver.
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
  // A finite sum means six finite entries; only a sum that is not is settled entry by entry.
  if (!std::isfinite(s00 + s01 + s02 + s11 + s12 + s22) &&
      !(std::isfinite(s00) && std::isfinite(s01) && std::isfinite(s02) && std::isfinite(s11) &&
        std::isfinite(s12) && std::isfinite(s22)))
    return std::nullopt;
  return Symmetric3{s00, s01, s02, s11, s12, s22};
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

// The usable directions of point v into the scratch space, the weights set to 1; false with fewer than
// two.
bool gather_directions(std::size_t v, std::span<const Vec3> positions, std::span<const std::uint32_t> offsets,
                       std::span<const std::uint32_t> neighbours, const ExtraNeighbours& extras,
                       FitScratch& scratch_space) {
  std::vector<Vec3>& dirs = scratch_space.dirs;
  // Room for every candidate first, so that each kept direction is a plain store, then cut to those kept.
  const bool with_extras = !extras.offsets.empty();
  dirs.resize(offsets[v + 1] - offsets[v] + (with_extras ? extras.offsets[v + 1] - extras.offsets[v] : 0));
  Vec3* const out = dirs.data();
  std::size_t K = 0;
  const Vec3& x = positions[v];
  const auto take = [&](const Vec3& y) {
    const Vec3 d{y[0] - x[0], y[1] - x[1], y[2] - x[2]};
    const double len = std::sqrt(dot3(d, d));
    // A coincident neighbour has no direction, and one at no finite distance only a meaningless one.
    if (len > 1e-12 && std::isfinite(len)) out[K++] = {d[0] / len, d[1] / len, d[2] / len};
  };
  for (std::uint32_t k = offsets[v]; k < offsets[v + 1]; ++k) take(positions[neighbours[k]]);
  if (with_extras)
    for (std::uint32_t k = extras.offsets[v]; k < extras.offsets[v + 1]; ++k) take(extras.positions[k]);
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

// The rest of the fit from the final solve's answer.
PointFit finish_fit(std::size_t v, std::span<const Vec3> view_dirs, const SurfelNormalParams& params,
                    FitScratch& scratch_space, double sigma, const IterativeEigen& es) {
  const std::vector<Vec3>& dirs = scratch_space.dirs;
  const std::vector<double>& w = scratch_space.w;
  const std::size_t K = dirs.size();
  Vec3 n = es.normal;
  const Vec3& view = view_dirs[v];
  if (dot3(n, view) < 0.0) n = {-n[0], -n[1], -n[2]};

  double sw = 0.0, sw2 = 0.0, swr2 = 0.0, w_max = 0.0;
  for (std::size_t i = 0; i < K; ++i) {
    const double ri = std::abs(dot3(n, dirs[i]));
    sw += w[i];
    sw2 += w[i] * w[i];
    swr2 += w[i] * ri * ri;
    w_max = std::max(w_max, w[i]);
  }
  PointFit fit;
  fit.normal = n;
  fit.n_eff = sw * sw / std::max(sw2, 1e-30);
  fit.anisotropy = es.lambda2 > 1e-30 ? es.lambda1 / es.lambda2 : 0.0;
  fit.sigma_deg = std::isnan(sigma) ? kNaN : std::asin(std::min(sigma, 1.0)) * kDeg;
  const double mean_r2 = std::max(swr2, 0.0) / std::max(sw, 1e-30);
  fit.resid_deg = std::asin(std::min(std::sqrt(mean_r2), 1.0)) * kDeg;
  fit.n_support = static_cast<double>(K);

  if (params.n_sectors > 0) {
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
    const Vec3 e2 = orvane_core_base::geometry::cross(vh, e1);
    const double floor_w = 0.25 * std::max(w_max, 1e-30);
    if (params.n_sectors <= 64) {
      // Few sectors: the distinct ones as bits of one word.
      std::uint64_t hit = 0;
      for (std::size_t i = 0; i < K; ++i)
        if (w[i] >= floor_w)
          hit |= std::uint64_t{1} << sector_of_direction(dot3(dirs[i], e2), dot3(dirs[i], e1), params.n_sectors);
      fit.sectors = static_cast<double>(std::popcount(hit));
    } else {
      std::vector<std::uint64_t>& hit = scratch_space.hit;
      hit.clear();
      for (std::size_t i = 0; i < K; ++i)
        if (w[i] >= floor_w)
          hit.push_back(sector_of_direction(dot3(dirs[i], e2), dot3(dirs[i], e1), params.n_sectors));
      std::sort(hit.begin(), hit.end());
      fit.sectors = static_cast<double>(std::unique(hit.begin(), hit.end()) - hit.begin());
    }
  }
  fit.determined = fit.n_eff >= params.det_n_eff && fit.sectors >= static_cast<double>(params.det_sectors) &&
                   fit.anisotropy >= params.det_aniso;
  return fit;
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

  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, P, 256),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      // Four points at a time: each of their reweighting passes and their final solves run
                      // side by side, every lane with its own point's steps.
                      FitScratch scratch[4] = {FitScratch(params), FitScratch(params), FitScratch(params),
                                               FitScratch(params)};
                      std::size_t rows[4];
                      int gathered = 0;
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
                      // Lanes past `gathered` or out of the running solve a copy of a live lane's matrix.
                      const auto fill_idle = [&](Symmetric3 (&m)[4], const bool (&live)[4], int any) {
                        for (int i = 0; i < 4; ++i)
                          if (i >= gathered || !live[i]) m[i] = m[any];
                      };
                      const auto fit_group = [&] {
                        bool alive[4] = {}, iterating[4] = {};
                        double sigma[4];
                        for (int i = 0; i < gathered; ++i) {
                          alive[i] = iterating[i] = true;
                          sigma[i] = kNaN;
                        }
                        for (std::uint32_t it = 0; it < params.irls_iters; ++it) {
                          Symmetric3 m[4];
                          int any = -1;
                          for (int i = 0; i < gathered; ++i) {
                            if (!iterating[i]) continue;
                            const auto scatter = scatter_of(scratch[i].dirs, scratch[i].w);
                            if (!scatter) {
                              alive[i] = iterating[i] = false;
                              continue;
                            }
                            m[i] = *scatter;
                            any = i;
                          }
                          if (any < 0) break;
                          fill_idle(m, iterating, any);
                          Vec3 n[4];
                          bool ok[4];
                          closed_form_normal4(m, n, ok);
                          for (int i = 0; i < gathered; ++i) {
                            if (!iterating[i]) continue;
                            if (!ok[i]) {
                              alive[i] = iterating[i] = false;
                              continue;
                            }
                            if (!reweight(n[i], params, scratch[i], sigma[i])) iterating[i] = false;
                          }
                        }
                        Symmetric3 m[4];
                        int any = -1;
                        for (int i = 0; i < gathered; ++i) {
                          if (!alive[i]) continue;
                          const auto scatter = scatter_of(scratch[i].dirs, scratch[i].w);
                          if (!scatter) {
                            alive[i] = false;
                            continue;
                          }
                          m[i] = *scatter;
                          any = i;
                        }
                        if (any >= 0) {
                          fill_idle(m, alive, any);
                          IterativeEigen es[4];
                          bool ok[4];
                          iterative_eigen4(m, es, ok);
                          for (int i = 0; i < gathered; ++i)
                            if (alive[i] && ok[i])
                              store(rows[i], finish_fit(rows[i], view_dirs, params, scratch[i], sigma[i], es[i]));
                        }
                        gathered = 0;
                      };
                      for (std::size_t v = r.begin(); v != r.end(); ++v) {
                        if (!selected[v]) continue;
                        if (!gather_directions(v, positions, offsets, neighbours, extras, scratch[gathered]))
                          continue;
                        rows[gathered] = v;
                        if (++gathered == 4) fit_group();
                      }
                      if (gathered > 0) fit_group();
                    });
  out.determined.assign(determined.get(), determined.get() + P);
  return out;
}

}  // namespace orvane_core::analysis::adjacency_surfel_normals
