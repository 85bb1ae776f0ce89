/*
 * Picks, from the patch's own normal and the results of one or two searches, the normal under
 * which the views agree best, and rebuilds the patch around it. Views, camera centres, directions
 * and keypoints are parallel lists, and a LevelContext holds indices into them, so views must be
 * narrowed before the first context is built. Each search scores on cells of its own, so its score
 * is not carried over: the finalists are scored again on one shared set of cells. Confidence and
 * the fused bitmap are then taken from the winner.
 */
#include "orvane_core/patch/normal_refine/refine_patch_normal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "orvane_core/patch/cloud/patch_cloud.hpp"
#include "orvane_core/patch/normal_refine/fronto_cache.hpp"
#include "orvane_core/patch/normal_refine/obliquity.hpp"
#include "orvane_core/patch/normal_refine/parameterization.hpp"
#include "orvane_core/patch/normal_refine/prof.hpp"
#include "orvane_core/patch/normal_refine/search.hpp"
#include "orvane_core/patch/normal_refine/view_subset.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::normal_refine {

using orvane_core_base::geometry::vec_ops::operator+;
using orvane_core_base::geometry::vec_ops::operator-;
using orvane_core_base::geometry::vec_ops::operator*;
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::norm;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.141592653589793;
constexpr double kCosHalfDegree = 0.9999619230641713;

NormalRefineResult unchanged(const OrientedPatch& patch, std::uint32_t views = 0) {
  return {patch, kNaN, kNaN, 0.0, views, std::nullopt};
}

// One final evaluation: Φ, and with bitmaps the stack and the view weights behind it.
struct FinalScore {
  double phi = 0.0;
  std::optional<PatchViewStack> stack;
  std::vector<double> weights;
};

NormalRefineResult refine_normal(const OrientedPatch& patch, std::span<const ProjectedImage> all_views,
                          std::uint32_t resolution, const NormalRefineParams& params,
                          ViewKeypoints all_keypoints) {
  const std::uint32_t r = std::max<std::uint32_t>(resolution, 2);
  // Checked before the early returns, so a short list breaks the contract even for a patch at
  // infinity. A longer list is allowed; its tail is dropped below.
  ORVANE_CHECK(!all_keypoints || all_keypoints->size() >= all_views.size(),
               "refine_patch_normal: fewer keypoints than views");
  if (patch.w == 0.0) return unchanged(patch);
  if (all_views.size() < std::max<std::size_t>(params.min_views, 2)) return unchanged(patch);
  const Vec3 n_in = patch.normal();
  const std::vector<double> window = window_weights(params.window, r, params.window_sigma);

  std::vector<ProjectedImage> views(all_views.begin(), all_views.end());
  std::vector<std::optional<Keypoint>> keypoints;
  if (all_keypoints) keypoints.assign(all_keypoints->begin(), all_keypoints->begin() + all_views.size());
  std::vector<Vec3> centres, dirs;
  for (const ProjectedImage& v : views) {
    const Vec3 c = v.cam_from_world.inverse_translation_origin();
    const Vec3 d = c - patch.center;
    const double len = norm(d);
    centres.push_back(c);
    dirs.push_back(len > 1e-12 ? (1.0 / len) * d : n_in);
  }

  if (params.max_refine_views > 0) {
    // min_views outranks the cap: a cap of 2 with min_views 3 selects 3 views.
    const std::uint32_t k = std::max(params.max_refine_views, params.min_views);
    if (k < views.size()) {
      const std::vector<std::size_t> subset =
          prof::SUBSET.time([&] { return select_refine_subset(patch, dirs, k); });
      prof::count(subset.size() < views.size() ? prof::N_SUBSET : prof::N_SUBSET_NO_ANCHOR);
      if (subset.size() < views.size()) {
        std::vector<ProjectedImage> v;
        std::vector<std::optional<Keypoint>> kp;
        std::vector<Vec3> c, d;
        for (std::size_t i : subset) {
          v.push_back(views[i]);
          if (all_keypoints) kp.push_back(keypoints[i]);
          c.push_back(centres[i]);
          d.push_back(dirs[i]);
        }
        views = std::move(v);
        keypoints = std::move(kp);
        centres = std::move(c);
        dirs = std::move(d);
      }
    }
  }
  // Taken only now because it is a span over the local vector; the move above would leave an
  // earlier span pointing at released storage.
  const ViewKeypoints kps =
      all_keypoints ? ViewKeypoints(std::span<const std::optional<Keypoint>>(keypoints)) : std::nullopt;

  std::vector<Vec3> seeds{n_in};
  const Vec3 mean = cloud::mean_viewing_normal(patch.center, centres);
  if (dot(n_in, mean) < kCosHalfDegree) seeds.push_back(mean);

  bool search_robust = params.objective == Objective::Robust;
  std::uint32_t search_iters = params.robust_iters;
  // When set, this overrides the objective for the search alone: 0 searches without the robust
  // mode, 3 searches with 3 iterations. The final scores still follow params.objective and
  // robust_iters.
  if (params.search_robust_iters) {
    search_robust = *params.search_robust_iters > 0;
    search_iters = *params.search_robust_iters;
  }
  const SearchInputs inputs{patch, views, dirs, kps, r, window, params, search_robust, search_iters};
  std::vector<Vec3> finals;
  for (const Vec3& seed : seeds) {
    std::optional<fronto_cache::FrontoCache> cache;
    if (params.cache == CacheMode::Fronto)
      cache = prof::PRERENDER.time([&] {
        return fronto_cache::prerender(patch, seed, views, r, params.cache_supersample, params, kps);
      });
    if (const auto f = coarse_to_fine(inputs, seed, cache ? &*cache : nullptr)) finals.push_back(*f);
  }

  const std::optional<LevelContext> ctx_in = build_level_context(patch, n_in, views, r, window, params, kps);
  if (!ctx_in) return unchanged(patch);
  LevelContext common = *ctx_in;
  std::vector<Vec3> accepted;
  // A finalist must face every common view and leave at least 8 cells valid in all of them. Cells
  // are only ever removed, so what remains is still valid for the finalists accepted earlier. One
  // that fails is dropped before common is touched: if it would leave 7 cells, the earlier set
  // stays whole.
  for (const Vec3& f : finals) {
    const OrientedPatch pf = candidate_patch(patch, f);
    bool facing = true;
    for (std::size_t t : common.views) facing = facing && pf.is_front_facing(views[t].cam_from_world);
    if (!facing) continue;
    std::vector<bool> keep(common.cells.size(), true);
    for (std::size_t t : common.views) {
      const std::optional<Keypoint> kp = kps ? (*kps)[t] : std::nullopt;
      const std::vector<bool> mask = view_valid_mask(pf, views[t], r, window, kp);
      for (std::size_t k = 0; k < common.cells.size(); ++k) keep[k] = keep[k] && mask[common.cells[k]];
    }
    LevelContext narrowed{common.views, {}, {}};
    for (std::size_t k = 0; k < common.cells.size(); ++k)
      if (keep[k]) {
        narrowed.cells.push_back(common.cells[k]);
        narrowed.weights.push_back(common.weights[k]);
      }
    if (narrowed.cells.size() < 8) continue;
    common = std::move(narrowed);
    accepted.push_back(f);
  }

  const bool robust = params.objective == Objective::Robust;
  const bool with_priors = obliquity_applies(params.obliquity_weight_power);
  // Both branches score on the same common context. The bitmap branch renders the stack itself
  // because the winner's stack is needed afterwards for fusing; eval_phi yields only the number.
  auto final_score = [&](const Vec3& n) -> std::optional<FinalScore> {
    prof::count(prof::N_EVAL);
    if (!params.render_bitmaps) {
      const auto phi = eval_phi(patch, n, common, views, dirs, r, params, robust, params.robust_iters, kps);
      if (!phi) return std::nullopt;
      return FinalScore{*phi, std::nullopt, {}};
    }
    PatchViewStack stack =
        PatchViewStack::render(candidate_patch(patch, n), views, common.views, r, params.sampler, kps);
    std::vector<double> priors;
    if (with_priors) fill_kept_obliquity_priors(common.views, dirs, n, params.obliquity_weight_power, priors);
    auto scored = stack.score(common, params,
                              with_priors ? std::optional<std::span<const double>>(priors) : std::nullopt);
    if (!scored) return std::nullopt;
    return FinalScore{scored->phi, std::move(stack), std::move(scored->weights)};
  };

  NormalRefineResult result = unchanged(patch, static_cast<std::uint32_t>(common.views.size()));
  // photo is the bare Φ that gets reported; best adds the fronto prior and decides the winner.
  // With a strong prior the chosen normal can therefore report a lower Φ than the input.
  double photo = -std::numeric_limits<double>::infinity();
  double best = photo;
  Vec3 chosen = n_in;
  bool refined = false;
  std::optional<FinalScore> held;
  // The input goes first and later scores must be strictly greater, so a tie keeps it. If it
  // cannot be scored, best stays at minus infinity and any finite score wins.
  if (auto s = final_score(n_in)) {
    result.init_photoconsistency = photo = s->phi;
    best = s->phi + fronto_prior(n_in, dirs, params.fronto_prior_weight);
    held = std::move(s);
  }
  for (const Vec3& f : accepted) {
    auto s = final_score(f);
    if (!s) continue;
    const double score = s->phi + fronto_prior(f, dirs, params.fronto_prior_weight);
    if (score > best) {
      chosen = f;
      refined = true;
      photo = s->phi;
      best = score;
      held = std::move(s);
    }
  }
  // Nothing could be scored: the patch goes back as it came, with NaN scores, confidence 0 and the
  // common view count.
  if (!std::isfinite(photo)) return result;
  result.photoconsistency = photo;

  if (params.compute_confidence) {
    const double steps = static_cast<double>(std::max<std::uint32_t>(params.init_steps, 3));
    const double levels = static_cast<double>(std::max<std::uint32_t>(params.refine_levels, 1));
    // The tilt step is the spacing of the search's last grid, held between 0.2° and 5°. A range of
    // 40° with 5 steps and 3 levels gives 40 · (2/4)³ = 5°; a fourth level would give 2.5°.
    const double delta =
        std::clamp(params.angular_range_deg * kPi / 180.0 * std::pow(2.0 / (steps - 1.0), levels),
                   0.003490658503988659, 0.08726646259971647);
    result.confidence = prof::CONFIDENCE.time([&] {
      const auto [t1, t2] = tangent_basis(chosen);
      // Centre, both ends of each axis, then the four diagonals; the difference formulas below
      // address f by this order.
      const double tilts[9][2] = {{0, 0},          {delta, 0},      {-delta, 0},
                                  {0, delta},      {0, -delta},     {delta, delta},
                                  {delta, -delta}, {-delta, delta}, {-delta, -delta}};
      double f[9];
      for (int i = 0; i < 9; ++i) {
        const auto phi = eval_phi(patch, exp_tilt(chosen, t1, t2, tilts[i][0], tilts[i][1]), common, views,
                                  dirs, r, params, robust, params.robust_iters, kps);
        if (!phi) return 0.0;
        f[i] = *phi;
      }
      const double d2 = delta * delta;
      // Negated second differences, so a peak has positive curvature: f[0] = 0.9 with 0.8 on both
      // sides gives haa = 0.2 / d2.
      const double haa = -(f[1] + f[2] - 2.0 * f[0]) / d2;
      const double hbb = -(f[3] + f[4] - 2.0 * f[0]) / d2;
      const double hab = (f[5] - f[6] - f[7] + f[8]) / (-4.0 * d2);
      const double s = (haa + hbb) / 2.0;
      const double q = std::sqrt(hab * hab + 0.25 * (haa - hbb) * (haa - hbb));
      // s ± q are the eigenvalues of the 2×2 curvature matrix. A direction in which Φ is flat or
      // curves upward clamps to 0, and fmax also turns a NaN into 0.
      const double lmin = std::fmax(s - q, 0.0), lmax = std::fmax(s + q, 0.0);
      if (std::isinf(lmin) || std::isinf(lmax)) return 0.0;
      // Stays below 1 because lmin never exceeds lmax: curvatures 30 and 59 give 0.5, while a
      // ridge, sharp one way and flat the other, gives 0.
      return lmin / (lmax + 1.0);
    });
  } else {
    result.confidence = kNaN;
  }
  if (held && held->stack) result.bitmap = held->stack->fuse(held->weights, 24.0);
  // Rebuilding the frame could change its last bits, so an input that wins is returned untouched.
  if (refined) result.patch = candidate_patch(patch, chosen);
  return result;
}

}  // namespace

NormalRefineResult refine_patch_normal(const OrientedPatch& patch, std::span<const ProjectedImage> views,
                                       std::uint32_t resolution, const NormalRefineParams& params,
                                       ViewKeypoints keypoints) {
  return prof::TOTAL.time([&] { return refine_normal(patch, views, resolution, params, keypoints); });
}

}  // namespace orvane_core::patch::normal_refine
