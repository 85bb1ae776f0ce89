/*
 * Adapts the keypoint localiser and the sub-pixel refiner to the callables that readings and fits
 * take. The option builders fix the default settings; congealing_localizer and congealing_fitter
 * wrap them in lambdas that hold their own copies. Both go through localize_round, which turns
 * round members into the parallel arrays the localiser wants. The fitter then refines the kept
 * views and merges the two results by image, and both adapters translate the localiser's errors
 * into their caller's error type.
 */
#include "orvane_core/bench/kernels.hpp"

#include <limits>
#include <optional>

#include "orvane_core/patch/keypoint_localize/localize.hpp"
#include "orvane_core/patch/keypoint_subpixel/refine_patch_keypoints.hpp"

namespace orvane_core::bench {

namespace kl = patch::keypoint_localize;
namespace ks = patch::keypoint_subpixel;

namespace {
// The largest double as shift limit and zeros as ZNCC bars leave the drift and score gates open.
// The grazing bar stays: a cosine of 0.1 is about 84.3 degrees, and plan_settings passes it on to
// the planning of rounds.
LocalizeOptions ungated(std::uint32_t max_iters) {
  LocalizeOptions o;
  o.max_iters = max_iters;
  // This search and the resolution below apply as they stand in the fitter, while
  // congealing_localizer overwrites both for each round.
  o.search = 6.0;
  o.max_shift_px = std::numeric_limits<double>::max();
  o.min_relative_zncc = 0.0;
  o.min_absolute_zncc = 0.0;
  o.max_member_zncc_self_similarity_radius = 0.0;
  o.min_grazing_cos = 0.1;
  o.resolution = 24;
  o.window = kl::WindowKind::GaussianDisk;
  o.window_sigma = 0.6;
  o.robust_iters = 3;
  o.convergence_px = 0.05;
  o.search_resolution_multiplier = 1.0f;
  o.basis_max_views = 0;
  return o;
}

struct Located {
  kl::KeypointLocalization found;
  std::vector<std::uint32_t> images;
};

// images and seeds are filled in one pass, so entry k of both belongs to member k. A member
// without a seed still gets an empty entry, which keeps the two aligned.
std::expected<kl::KeypointLocalization, kl::LocalizeError> localize_round(
    const OrientedPatch& patch, std::span<const ProjectedImage> views, std::span<const RoundMember> members,
    const LocalizeOptions& options, const orvane_progress::Progress& progress,
    kl::PartReadings readings = kl::PartReadings::Taken) {
  std::vector<std::uint32_t> images;
  std::vector<kl::Seed> seeds;
  images.reserve(members.size());
  seeds.reserve(members.size());
  for (const RoundMember& m : members) {
    images.push_back(m.image);
    seeds.push_back(m.seed ? kl::Seed(std::array<double, 2>{(*m.seed)[0], (*m.seed)[1]}) : std::nullopt);
  }
  return kl::try_localize_patch_keypoints_with_basis(patch, views, images, std::span<const kl::Seed>(seeds),
                                                     kl::BasisHints{}, options, progress, readings);
}
}  // namespace

PlanSettings plan_settings(const LocalizeOptions& options, double max_seed_offset_px) {
  return PlanSettings{options.min_grazing_cos, options.resolution, max_seed_offset_px};
}

Rounds plan_rounds(const EditableTrack& track, std::span<const ProjectedImage> views, const OrientedPatch& patch,
                   const LocalizeOptions& options, double max_seed_offset_px) {
  // The PlanSettings argument selects another overload, so this does not call itself.
  return plan_rounds(track, views, patch, plan_settings(options, max_seed_offset_px));
}

// The reading and the fit differ just in the number of rounds, 1 against 5. A change to ungated
// reaches both.
LocalizeOptions reading_localize_options() { return ungated(1); }
LocalizeOptions fit_localize_options() { return ungated(5); }

KeypointRefineOptions fit_refine_options() {
  KeypointRefineOptions o;
  // Resolution, window, sigma and robust iterations repeat the values in ungated. Nothing ties the
  // two places together, so a change in one does not reach the other.
  o.resolution = 24;
  o.window = ks::WindowKind::GaussianDisk;
  o.window_sigma = 0.6;
  o.robust_iters = 3;
  o.max_outer_sweeps = 1;
  o.outer_convergence_px = 0.005;
  o.max_gn_steps = 10;
  o.convergence_px = 0.01;
  o.max_offset_px = 2.0;
  return o;
}

RoundLocalizer congealing_localizer(const LocalizeOptions& options) {
  // The options are captured by value, so the localiser can outlive the caller's object. Each call
  // edits a fresh copy, and one round's search and resolution do not leak into the next.
  return [options](const OrientedPatch& patch, std::span<const ProjectedImage> views,
                   std::span<const RoundMember> members, double search, std::uint32_t resolution,
                   const orvane_progress::Progress& progress)
             -> std::expected<std::vector<LocalizedView>, EvaluateError> {
    LocalizeOptions o = options;
    o.search = search;
    o.resolution = resolution;
    auto found = localize_round(patch, views, members, o, progress);
    if (!found) {
      // A cancel is kept apart from running out of memory; for the latter, an unknown byte count
      // is passed on as 0.
      if (found.error().is_cancelled()) return std::unexpected(EvaluateError{EvaluateError::Kind::Cancelled, 0, 0});
      return std::unexpected(
          EvaluateError{EvaluateError::Kind::OutOfMemory, found.error().out_of_memory_bytes().value_or(0), 0});
    }
    std::vector<LocalizedView> out;
    out.reserve(found->views.size());
    // Results follow found->views, not the members passed in, so a caller must match them by image
    // and not by position.
    for (std::size_t k = 0; k < found->views.size(); ++k)
      out.push_back({found->views[k], found->keypoints[k], found->loo_zncc[k], found->loo_zncc_middle[k],
                     found->loo_zncc_grid[k]});
    return out;
  };
}

RoundFitter congealing_fitter(const LocalizeOptions& localize, const KeypointRefineOptions& refine,
                              bool part_readings) {
  const kl::PartReadings readings = part_readings ? kl::PartReadings::Taken : kl::PartReadings::Skipped;
  return [localize, refine, readings](const OrientedPatch& patch, std::span<const ProjectedImage> views,
                            std::span<const RoundMember> members, const orvane_progress::Progress& progress)
             -> std::expected<std::vector<std::pair<std::uint32_t, Fit>>, FitError> {
    // Declared outside the block because the phase object ends with the block while the result is
    // needed by the refinement and the merge.
    std::expected<kl::KeypointLocalization, kl::LocalizeError> found;
    {
      auto phase = progress.phase("localize");
      found = localize_round(patch, views, members, localize, phase.child(), readings);
      if (!found) {
        if (found.error().is_cancelled()) return std::unexpected(FitError::cancelled());
        return std::unexpected(FitError::out_of_memory(found.error().out_of_memory_bytes().value_or(0)));
      }
      phase.note("{} views", found->views.size());
    }
    ks::KeypointRefinement refined;
    {
      auto phase = progress.phase("refine");
      // Every kept view gets its localised keypoint as seed, in the order of found->views.
      std::vector<std::optional<ks::Pixel>> seeds(found->keypoints.begin(), found->keypoints.end());
      // The refiner is given no progress object, so a cancel raised during this phase is not seen
      // here.
      refined = ks::refine_patch_keypoints(patch, views, found->views,
                                           std::span<const std::optional<ks::Pixel>>(seeds), refine);
      phase.note("{} views", refined.views.size());
    }
    // Maps an image to its place in the refined result, so the merge does not depend on both lists
    // having the same length or order.
    std::unordered_map<std::uint32_t, std::size_t> refined_at;
    for (std::size_t k = 0; k < refined.views.size(); ++k) refined_at.emplace(refined.views[k], k);
    std::vector<std::pair<std::uint32_t, Fit>> out;
    out.reserve(found->views.size());
    for (std::size_t k = 0; k < found->views.size(); ++k) {
      const std::uint32_t image = found->views[k];
      Fit f;
      const auto r = refined_at.find(image);
      // A view the refiner did not return keeps its localised keypoint. With found views {2, 5, 7}
      // and refined views {2, 7}, image 5 takes found->keypoints[1].
      f.position = r != refined_at.end() ? refined.keypoints[r->second] : found->keypoints[k];
      // The scores come from the localiser and are not measured again at the refined position. If
      // the main score is not finite, the middle and grid readings are left out as well, even if
      // they are finite.
      if (std::isfinite(found->loo_zncc[k])) {
        f.zncc = found->loo_zncc[k];
        if (std::isfinite(found->loo_zncc_middle[k])) f.zncc_middle = found->loo_zncc_middle[k];
        f.zncc_grid = found->loo_zncc_grid[k];
      }
      out.push_back({image, f});
    }
    return out;
  };
}

}  // namespace orvane_core::bench
