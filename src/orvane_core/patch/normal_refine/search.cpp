/*
 * Searches for the normal that scores best around a seed, on grids of tilts laid out level by
 * level. Each level builds a context at its current centre, scores the centre and the tilts on
 * that one context, then moves to the winner. Scoring goes through a pre-rendered cache when one
 * is given, otherwise through eval_phi, which renders the context's views afresh; the final
 * comparison of finished searches can use eval_phi as well.
 */
#include "orvane_core/patch/normal_refine/search.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "orvane_core/patch/normal_refine/obliquity.hpp"
#include "orvane_core/patch/normal_refine/parameterization.hpp"
#include "orvane_core/patch/normal_refine/prof.hpp"
#include "orvane_core/patch/normal_refine/znorm.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::normal_refine {

using orvane_core_base::geometry::vec_ops::operator+;
using orvane_core_base::geometry::vec_ops::operator-;
using orvane_core_base::geometry::vec_ops::operator*;
using orvane_core_base::geometry::norm;

// No value comes back when rendering, normalisation or consensus yields nothing, or when the
// weights do not sum to more than zero. Callers must treat such a normal as one without a score,
// not as a low one.
std::optional<double> eval_phi(const OrientedPatch& patch, const Vec3& normal, const LevelContext& context,
                               std::span<const ProjectedImage> views, std::span<const Vec3> dirs,
                               std::uint32_t resolution, const NormalRefineParams& params, bool robust,
                               std::uint32_t robust_iters, ViewKeypoints keypoints) {
  prof::count(prof::N_EVAL);
  const OrientedPatch candidate = candidate_patch(patch, normal);
  const bool with_priors = obliquity_applies(params.obliquity_weight_power);
  std::vector<double> priors;
  if (with_priors)
    fill_kept_obliquity_priors(context.views, dirs, normal, params.obliquity_weight_power, priors);
  const auto rendered = normalized_stack(candidate, context, views, resolution, params.sampler, keypoints);
  if (!rendered) return std::nullopt;
  const auto& [stack, channels] = *rendered;
  const std::size_t cells = context.cells.size();
  ORVANE_CHECK(context.weights.size() >= cells, "eval_phi: fewer context weights than cells");
  double total = 0.0;
  for (std::size_t k = 0; k < cells; ++k) total += context.weights[k];
  // Written as a negation so that a NaN total is refused too.
  if (cells == 0 || !(total > 0.0)) return std::nullopt;
  std::vector<float> sqrt_weights(cells);
  for (std::size_t k = 0; k < cells; ++k) sqrt_weights[k] = static_cast<float>(std::sqrt(context.weights[k]));
  const std::span<const double> weights(context.weights.data(), cells);
  std::vector<float> normalised;
  const std::size_t v = context.views.size();
  const std::optional<KeptChannels> kept = prof::ZNORM.time([&] {
    return znormalize_into_kept(stack, v, channels, cells, weights, total, sqrt_weights, normalised);
  });
  if (!kept) return std::nullopt;
  const std::optional<PhiWithWeights> phi = prof::CONSENSUS.time([&] {
    ConsensusScratch scratch;
    return consensus_phi_with_weights(
        normalised, v, kept->count, cells, robust, robust_iters,
        with_priors ? std::optional<std::span<const double>>(priors) : std::nullopt, scratch);
  });
  if (!phi) return std::nullopt;
  return phi->phi;
}

std::optional<Vec3> coarse_to_fine(const SearchInputs& in, const Vec3& seed,
                                   const fronto_cache::FrontoCache* cache) {
  const NormalRefineParams& params = in.params;
  Vec3 c = (1.0 / norm(seed)) * seed;
  // A zero range would collapse the grid onto its centre; the floor of 1e-4 radians keeps the
  // tilts distinct.
  double h = std::fmax(params.angular_range_deg * 3.141592653589793 / 180.0, 1e-4);
  // At least 3 steps keep span at 2 or more, so it can be divided by and the grid reaches both
  // sides of the centre.
  const std::uint32_t steps = std::max<std::uint32_t>(params.init_steps, 3);
  const std::uint32_t levels = std::max<std::uint32_t>(params.refine_levels, 1);
  const double span = static_cast<double>(steps - 1);
  std::uint32_t completed = 0;
  fronto_cache::Scratch scratch;
  std::vector<std::int32_t> cols, rows;
  std::vector<float> sqrt_weights;
  const double lambda = params.fronto_prior_weight;
  while (true) {
    const std::optional<LevelContext> ctx =
        build_level_context(in.patch, c, in.views, in.resolution, in.window_weights, params, in.keypoints);
    // Failing at the first level ends with no result; failing later keeps the centre reached so
    // far.
    if (!ctx) break;
    const auto [t1, t2] = tangent_basis(c);
    double total = -0.0;
    if (cache) {
      const std::size_t n = ctx->cells.size();
      cols.resize(n);
      rows.resize(n);
      sqrt_weights.resize(n);
      for (std::size_t k = 0; k < n; ++k) {
        // Cells are numbered row by row: at resolution 24, cell 53 is row 2, column 5.
        cols[k] = static_cast<std::int32_t>(ctx->cells[k] % in.resolution);
        rows[k] = static_cast<std::int32_t>(ctx->cells[k] / in.resolution);
        sqrt_weights[k] = static_cast<float>(std::sqrt(ctx->weights[k]));
        total += ctx->weights[k];
      }
    }
    auto evaluate = [&](const Vec3& n) -> std::optional<double> {
      if (cache)
        return fronto_cache::eval_phi(
            in.patch, n, *ctx, in.views, *cache, cols, rows, total, sqrt_weights, in.resolution, in.robust,
            in.robust_iters, fronto_cache::Obliquity{in.dirs, params.obliquity_weight_power}, scratch);
      return eval_phi(in.patch, n, *ctx, in.views, in.dirs, in.resolution, params, in.robust, in.robust_iters,
                      in.keypoints);
    };
    Vec3 best = c;
    double best_score = -std::numeric_limits<double>::infinity();
    // The centre is scored anew because this level's cells may differ from the last ones, and
    // first, so that a tied tilt does not move it.
    if (const auto phi = evaluate(c)) best_score = *phi + fronto_prior(c, in.dirs, lambda);
    for (std::uint32_t m = 0; m < steps; ++m)
      for (std::uint32_t k = 0; k < steps; ++k) {
        // With h at 10° and 5 steps the offsets are -10, -5, 0, 5 and 10°.
        const double a = (static_cast<double>(m) * (2.0 * h)) / span - h;
        const double b = (static_cast<double>(k) * (2.0 * h)) / span - h;
        if (a == 0.0 && b == 0.0) continue;
        // Keeps the tilts within a disc: of 5 × 5 grid points 13 remain, centre included. The
        // slack in the limit stops rounding from losing the points at exactly h.
        if (std::hypot(a, b) > h * 1.000000001) continue;
        const Vec3 n = exp_tilt(c, t1, t2, a, b);
        const auto phi = evaluate(n);
        if (!phi) continue;
        const double score = *phi + fronto_prior(n, in.dirs, lambda);
        if (score > best_score) {
          best = n;
          best_score = score;
        }
      }
    if (!std::isfinite(best_score)) break;
    c = best;
    // The next half-range is this grid's spacing: 10° with 5 steps becomes 5°, while 3 steps leave
    // it as it was.
    h = std::fmax(2.0 * h / span, 1e-4);
    if (++completed == levels) break;
  }
  if (completed == 0) return std::nullopt;
  return c;
}

}  // namespace orvane_core::patch::normal_refine
