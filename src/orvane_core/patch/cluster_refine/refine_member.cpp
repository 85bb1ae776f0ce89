/*
 * Fits one member's linear shape and position by maximising its ZNCC against the reference
 * template. Three Nelder-Mead runs follow one another, each with more freedom than the last and
 * each starting at the previous optimum. They share one objective, which decodes its vector with
 * unpack according to the current stage, applies the delta on the left of the seed warp, and
 * scores the result through grid_map, the tile cache and eval_zncc. The stage must therefore be
 * set before a search starts.
 */
#include "orvane_core/patch/cluster_refine/refine_member.hpp"

#include <algorithm>
#include <cmath>

#include "orvane_core/patch/cluster_refine/prof.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::cluster_refine {

namespace {

using Mat2 = std::array<double, 4>;

Mat2 mul2(const Mat2& a, const Mat2& b) {
  return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
          a[2] * b[1] + a[3] * b[3]};
}

Mat2 plus_identity(const std::array<double, 4>& d) { return {1.0 + d[0], d[1], d[2], 1.0 + d[3]}; }

}  // namespace

Unpacked unpack(std::span<const double> x, Stage stage) {
  Unpacked u;
  switch (stage) {
    case Stage::Shift:
      ORVANE_CHECK(x.size() >= 2, "a shift vector has two entries");
      break;
    case Stage::Similarity: {
      ORVANE_CHECK(x.size() >= 4, "a similarity vector has four entries");
      // The scale is searched as a logarithm, so 0 means unchanged and the clamp keeps the factor
      // between about 0.22 and 4.48. Identity is subtracted below because plus_identity adds it
      // back: x[2] = x[3] = 0 gives d = 0.
      const double s = std::exp(std::clamp(x[2], -1.5, 1.5));
      const double c = std::cos(x[3]), sn = std::sin(x[3]);
      u.d = {s * c - 1.0, -s * sn, s * sn, s * c - 1.0};
      break;
    }
    case Stage::Affine:
      ORVANE_CHECK(x.size() >= 6, "an affine vector has six entries");
      u.d = {x[2], x[3], x[4], x[5]};
      break;
  }
  u.tx = x[0];
  u.ty = x[1];
  return u;
}

std::optional<MemberFit> refine_member(const ImageU8Pyramid& pyramid, const MemberSeed& member,
                                       const std::array<double, 4>& a_ref, const TemplateKernel& tmpl,
                                       const SupportTables& tables, double h, double u0,
                                       const ClusterRefineOptions& options) {
  const std::uint32_t r = tables.resolution;
  // a_ref must be invertible. With w0 = shape · a_ref⁻¹, multiplying w0 by a_ref gives the
  // member's own shape back, so a zero delta scores exactly the seed geometry up to rounding.
  const double det = a_ref[0] * a_ref[3] - a_ref[1] * a_ref[2];
  const Mat2 inv{a_ref[3] / det, -a_ref[1] / det, -a_ref[2] / det, a_ref[0] / det};
  const Mat2 w0 = mul2(member.shape, inv);
  TileCache cache;

  auto score = [&](const Mat2& linear, double px, double py) -> std::optional<double> {
    const GridMap m = grid_map(linear, px, py, h, u0, pyramid.size());
    const LevelTile* tile = cache.get_or_build(pyramid, m.level, grid_bbox(m, r));
    if (!tile) return std::nullopt;
    prof::count(prof::N_EVALS);
    return prof::EVAL_ZNCC.time([&] { return eval_zncc(m, *tile, tables, tmpl); });
  };

  if (!score(mul2(w0, a_ref), member.x, member.y)) return std::nullopt;

  std::uint64_t calls = 0;
  Stage stage = Stage::Shift;
  const std::function<double(std::span<const double>)> objective = [&](std::span<const double> x) {
    ++calls;
    const Unpacked u = unpack(x, stage);
    const Mat2 w = mul2(plus_identity(u.d), w0);
    const auto z = score(mul2(w, a_ref), member.x + u.tx, member.y + u.ty);
    // The search minimises the negated ZNCC, so 1.0 stands for the worst correlation, -1. An
    // unreadable or non-finite score thus never beats a readable one, and no NaN reaches the
    // simplex comparisons.
    if (!z || !std::isfinite(*z)) return 1.0;
    return -*z;
  };
  auto run = [&](Stage s, std::span<const double> start, std::span<const double> steps, double ftol,
                 std::atomic<std::uint64_t>& counter) {
    // The objective captures stage and calls by reference, so both are set before the search, and
    // the counter receives this run's evaluations alone.
    stage = s;
    calls = 0;
    NelderMeadResult res =
        nelder_mead(objective, start, steps, ftol, options.stall_tol, options.max_iters, options.stall_iters);
    prof::count(counter, calls);
    return res;
  };

  const std::array<double, 2> start_shift{0.0, 0.0};
  const std::array<double, 2> steps_shift{0.5, 0.5};
  const NelderMeadResult shift =
      run(Stage::Shift, start_shift, steps_shift, options.ftol, prof::N_EVALS_SHIFT);
  // Zero log-scale and zero angle reproduce the warp the shift stage ended on.
  const std::array<double, 4> start_sim{shift.x[0], shift.x[1], 0.0, 0.0};
  const std::array<double, 4> steps_sim{0.5, 0.5, 0.05, 0.05};
  const NelderMeadResult sim = run(Stage::Similarity, start_sim, steps_sim, options.ftol, prof::N_EVALS_SIM);
  const Unpacked su = unpack(sim.x, Stage::Similarity);
  // The similarity optimum is rewritten as matrix entries: a scale of 1.1 at angle 0 becomes the
  // delta {0.1, 0, 0, 0.1}, the same warp in affine parameters.
  const std::array<double, 6> start_aff{sim.x[0], sim.x[1], su.d[0], su.d[1], su.d[2], su.d[3]};
  const std::array<double, 6> steps_aff{0.5, 0.5, 0.05, 0.05, 0.05, 0.05};
  const NelderMeadResult aff =
      run(Stage::Affine, start_aff, steps_aff, options.affine_ftol, prof::N_EVALS_AFFINE);

  const Unpacked u = unpack(aff.x, Stage::Affine);
  const Mat2 w = mul2(plus_identity(u.d), w0);
  const Mat2 s = mul2(w, a_ref);
  MemberFit fit;
  const double px = member.x + u.tx, py = member.y + u.ty;
  fit.shape_position = {s[0], s[1], px, s[2], s[3], py};
  fit.zncc = -aff.value;
  fit.shift_px = std::sqrt(u.tx * u.tx + u.ty * u.ty);
  // The part scores are read once, at the final warp; if no tile can be had there, they are all
  // NaN while the fit is still returned.
  const GridMap m = grid_map(s, px, py, h, u0, pyramid.size());
  if (const LevelTile* tile = cache.get_or_build(pyramid, m.level, grid_bbox(m, r)))
    fit.parts = eval_zncc_parts(m, *tile, tables, tmpl);
  else
    fit.parts.fill(std::numeric_limits<double>::quiet_NaN());
  return fit;
}

}  // namespace orvane_core::patch::cluster_refine
