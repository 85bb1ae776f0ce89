/*
 * Turns a track's seeds into fitted keypoints, a placed point or bearing, a frame and a bitmap.
 * fit_track runs the planned rounds through the caller's kernels into one map of fits keyed by
 * observation index, writes them to a copy of the track, and triangulates from the keypoints of
 * that copy. Later steps read what earlier ones stored, so their order matters, and the closing
 * reading comes last to describe the finished stage. An error ends the fit at once and the input
 * track is left as it was.
 */
#include "orvane_core/bench/fit_track.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"

namespace orvane_core::bench {

std::string FitReport::to_string() const {
  if (evaluate.stage != StageKind::Track) return evaluate.to_string();
  std::string out = fmt::format("placed {}", placed);
  if (kept_at_seed != 0) out += fmt::format(", {} kept at seed", kept_at_seed);
  if (classification) out += ", " + classification->to_string();
  out += ", " + evaluate.to_string();
  return out;
}

FitError fit_error_of(const EvaluateError& e) {
  switch (e.kind) {
    case EvaluateError::Kind::ViewCount: return FitError::view_count(e.first, e.second);
    case EvaluateError::Kind::NoView: return FitError::no_view(static_cast<std::uint32_t>(e.first));
    case EvaluateError::Kind::NoPatchFrame: return FitError::no_patch_frame();
    case EvaluateError::Kind::OverBudget: return FitError::over_budget(e.first, e.second);
    case EvaluateError::Kind::OutOfMemory: return FitError::out_of_memory(e.first);
    case EvaluateError::Kind::Cancelled: return FitError::cancelled();
  }
  return FitError::cancelled();
}

namespace {
// Runs one round; with `only` set, keeps the fit of that observation alone.
std::expected<void, FitError> fit_round(const EditableTrack& track, std::span<const ProjectedImage> views,
                                        const OrientedPatch& patch, std::span<const std::size_t> round,
                                        std::optional<std::size_t> only, const RoundFitter& fitter,
                                        const orvane_progress::Progress& progress, Fits& fits) {
  // A round of fewer than two members is no error but adds no fit, so its observation is not
  // counted as placed.
  if (round.size() < 2) return {};
  std::vector<RoundMember> members;
  // The fitter answers by image, and this leads back to the observation index; if an image came
  // twice, the first would be kept.
  std::unordered_map<std::uint32_t, std::size_t> by_image;
  for (std::size_t i : round) {
    members.push_back({track.observations[i].image, track.observations[i].site()});
    by_image.emplace(track.observations[i].image, i);
  }
  auto found = fitter(patch, views, members, progress);
  if (!found) return std::unexpected(found.error());
  for (const auto& [image, fit] : *found) {
    // In a contested round the other members only lend their views: their new fits are dropped
    // here.
    const auto at = by_image.find(image);
    if (at == by_image.end() || (only && at->second != *only)) continue;
    fits.insert_or_assign(at->second, fit);
  }
  return {};
}
}  // namespace

std::expected<std::pair<EditableTrack, FitReport>, FitError> fit_track(
    const EditableTrack& track, const reconstruction::EditedReconstruction& edited,
    std::span<const ProjectedImage> views, const OrientedPatch& start, const TrackFitOptions& options,
    const FitKernels& kernels, const orvane_progress::Progress& progress) {
  // Checked for outs as well, before any kernel runs, because views is indexed by image from here
  // on.
  for (const Observation& o : track.observations)
    if (o.image >= views.size()) return std::unexpected(FitError::no_view(o.image));
  const OrientedPatch patch = fitting_patch(start);
  const std::vector<std::size_t> in = track.in_observations();
  const Rounds rounds = plan_rounds(track, views, patch, options.plan);
  // Round 0 is the first; round k + 1 reads contested observation k.
  const RoundFitter& fitter = kernels.fit_round_unscored ? kernels.fit_round_unscored : kernels.fit_round;
  const auto run_round = [&](std::size_t k, const RoundFitter& with,
                             Fits& into) -> std::expected<void, FitError> {
    if (k == 0) return fit_round(track, views, patch, rounds.first_round, std::nullopt, with, progress, into);
    const std::size_t c = rounds.contested[k - 1];
    return fit_round(track, views, patch, rounds.contested_round(track, c), c, with, progress, into);
  };
  Fits fits;
  std::unordered_map<std::size_t, std::size_t> round_of;  // the round whose fit each observation keeps
  // One more pass than there are contested observations: two of them give k = 0, 1 and 2.
  for (std::size_t k = 0; k <= rounds.contested.size(); ++k) {
    if (k > 0 && progress.is_cancelled()) return std::unexpected(FitError::cancelled());
    Fits found;
    if (auto r = run_round(k, fitter, found); !r) return std::unexpected(r.error());
    for (auto& [i, f] : found) {
      fits.insert_or_assign(i, std::move(f));
      round_of.insert_or_assign(i, k);
    }
  }
  if (kernels.fit_round_unscored) {
    // An observation kept at its seed records the scores of where the kernels went: its round again.
    std::vector<std::size_t> again;
    for (const auto& [i, f] : fits) {
      const double d = walked_distance(track.observations[i], f, views, patch, options.plan.resolution);
      // A distance equal to the bound is still accepted, and one that is not finite asks for no
      // second round.
      if (std::isfinite(d) && d > track.thresholds.max_shift_px) again.push_back(round_of.at(i));
    }
    // The map has no fixed order and one round may hold several such observations: {2, 0, 0}
    // becomes {0, 2}, each run once.
    std::sort(again.begin(), again.end());
    again.erase(std::unique(again.begin(), again.end()), again.end());
    for (std::size_t k : again) {
      if (progress.is_cancelled()) return std::unexpected(FitError::cancelled());
      Fits scored;
      if (auto r = run_round(k, kernels.fit_round, scored); !r) return std::unexpected(r.error());
      // Replaces every fit that was kept from this round, not just those that walked too far,
      // which is why both fitters must find the same positions and scores.
      for (auto& [i, f] : scored)
        if (round_of.at(i) == k) fits.insert_or_assign(i, std::move(f));
    }
  }
  EditableTrack out = track;
  // Has to come before the sightings are gathered, as these read the keypoints it settles.
  const std::size_t kept = update_observations(out, fits, views, patch, options.plan.resolution);
  const auto sigma = settle_noise(options.sigma_px, edited);
  if (!sigma) return std::unexpected(sigma.error());
  std::vector<Sighting> sightings;
  std::vector<std::uint32_t> in_images;
  // An in without a keypoint still gives its image to place_frame but no ray to the triangulation.
  for (std::size_t i : in) {
    const Observation& o = out.observations[i];
    in_images.push_back(o.image);
    if (o.track && o.track->keypoint) sightings.push_back({{(*o.track->keypoint)[0], (*o.track->keypoint)[1]}, o.image});
  }
  auto tri = triangulate_rays(sightings, views, *sigma);
  if (!tri) return std::unexpected(tri.error());
  const TrackStage& before = *track.track_stage();
  std::optional<TrackPrior> prior;
  // The prior is the point or bearing from before the fit; a track without a position is
  // classified without one.
  if (before.position) prior = TrackPrior{*before.position, before.at_infinity};
  const auto c = classify_track_rays(tri->rays, prior, edited.base_min_point_depth(),
                                     options.depth_likelihood_ratio_threshold);
  if (!c) return std::unexpected(FitError::no_triangulation());
  const OrientedPatch frame = place_frame(patch, c->position, c->at_infinity, views, in_images);
  std::optional<FusedBitmap> fused;
  {
    auto phase = progress.phase("fuse");
    if (kernels.fuse) fused = kernels.fuse(out.observations, views, frame, in);
    phase.note("{} observations", in.size());
  }
  TrackStage& ts = *out.track_stage();
  ts.position = c->position;
  ts.at_infinity = c->at_infinity;
  ts.frame = frame;
  const double cond = tri->triangulation.condition_number;
  ts.condition_number = std::isfinite(cond) ? std::optional<double>(cond) : std::nullopt;
  // Without a fused bitmap the old one is cleared, as it belongs to the old frame, while the old
  // colour stays.
  ts.bitmap = fused ? std::optional<PatchBitmap>(fused->bitmap) : std::nullopt;
  if (fused) ts.color = fused->color;
  auto read = evaluate_track_stage(out, edited, views, options.reading, kernels.localize, progress);
  if (!read) return std::unexpected(fit_error_of(read.error()));
  FitReport report;
  report.evaluate = read->second;
  report.placement = c->position;
  report.condition_number = ts.condition_number;
  report.classification = *c;
  // Counts observations with a fit, contested ones included, even where the seed was kept.
  report.placed = fits.size();
  report.kept_at_seed = kept;
  return std::pair{std::move(read->first), std::move(report)};
}

}  // namespace orvane_core::bench
