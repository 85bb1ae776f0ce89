/*
 * Scores a track-stage track through a localiser that the caller supplies, then writes the scores
 * into a copy of the track. evaluate_track_stage checks the views, the frame and the image indices
 * first, then runs read_round on the first round and once more for each contested observation.
 * Those calls share two maps keyed by observation index, readings and reasons, in which an entry
 * stays as first written. Measurements are built once the rounds are finished, and repaint settles
 * the verdicts last.
 */
#include "orvane_core/bench/evaluate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane_core/bench/track_measurement.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::bench {

std::uint32_t patch_resolution(const reconstruction::EditedReconstruction& edited, std::uint32_t fallback) {
  std::uint64_t r = fallback;
  if (const auto& bm = edited.base().point_set.patch_bitmaps_y_x_rgba; bm && bm->shape.size() == 4) {
    // Zero or a length beyond 32 bits leaves the fallback in place, since the cast below would
    // truncate it. A stored side of 1 passes here and is raised to 2 by the max.
    if (bm->shape[1] >= 1 && bm->shape[1] <= 4294967295ull) r = bm->shape[1];
  }
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(r, 2));
}

std::expected<void, EvaluateError> read_round(const EditableTrack& track, std::span<const ProjectedImage> views,
                                              const OrientedPatch& patch, std::span<const std::size_t> round,
                                              const TrackReadingOptions& options, const RoundLocalizer& localizer,
                                              const orvane_progress::Progress& progress, ReadingMap& readings,
                                              ReasonMap& reasons) {
  // A round of one has no other view to form a consensus, so the localiser is not called. A reason
  // given earlier is kept.
  if (round.size() == 1 && !reasons.contains(round[0])) reasons.emplace(round[0], unmeasured::NothingToCorrelate{});
  if (round.size() <= 1) return {};
  const std::uint32_t R = options.plan.resolution;
  std::vector<RoundMember> members;
  std::unordered_map<std::uint32_t, std::size_t> by_image;
  std::vector<std::uint32_t> channels;
  double furthest = 0.0;
  for (std::size_t i : round) {
    const Observation& o = track.observations[i];
    // The index is not checked here; evaluate_track_stage has already refused observations whose
    // image has no view.
    const ProjectedImage& view = views[o.image];
    members.push_back({o.image, o.site()});
    // If two observations of a round shared an image, emplace would keep the first, and the
    // localiser's answer for that image would go to it.
    by_image.emplace(o.image, i);
    channels.push_back(view.pyramid.size() > 0 ? view.pyramid[0].channels() : 0);
    // The search has to reach from the patch's projection out to the furthest seed. A seed without
    // a grid offset adds nothing to it.
    if (members.back().seed) {
      if (const auto g = grid_offset(patch, view, *members.back().seed, R)) {
        const double d = std::hypot((*g)[0], (*g)[1]);
        if (d > furthest) furthest = d;
      }
    }
  }
  const double shift = track.thresholds.max_shift_px;
  // The comparison drops a negative or NaN bar instead of letting it shrink or poison the search.
  // With the furthest seed at 6 grid px and a bar of 2, the search is 8.
  const double search = furthest + (shift >= 0.0 ? shift : 0.0);
  // The cost is estimated before the localiser runs, so a round over the budget is refused without
  // any tile being read.
  const std::uint64_t bytes = round_tile_bytes(search, R, options.search_resolution_multiplier, channels);
  if (bytes > options.max_cache_bytes)
    return std::unexpected(EvaluateError{EvaluateError::Kind::OverBudget, bytes, options.max_cache_bytes});
  auto found = localizer(patch, views, members, search, R, progress);
  if (!found) return std::unexpected(found.error());
  for (const LocalizedView& lv : *found) {
    const auto at = by_image.find(lv.image);
    // Views outside this round are ignored. In a contested round the other members usually have a
    // reading from the first round, and this keeps it.
    if (at == by_image.end() || readings.contains(at->second)) continue;
    const std::size_t i = at->second;
    const auto seed = track.observations[i].site();
    // The shift is measured from the observation's own site to the found keypoint, in grid px at
    // side R. Without a site it is NaN.
    const double seed_shift = seed ? grid_distance(patch, views[lv.image], *seed, lv.keypoint, R)
                                   : std::numeric_limits<double>::quiet_NaN();
    // A non-finite score gets a reason and is still stored as a reading, so the loop below does
    // not also mark it as unscored.
    if (!std::isfinite(lv.zncc) && !reasons.contains(i)) reasons.emplace(i, unmeasured::NothingToCorrelate{});
    readings.emplace(i, Reading{lv.zncc, lv.zncc_middle, lv.zncc_grid, seed_shift});
  }
  // What the localiser left out of its answer still needs a reason, unless an earlier step gave
  // one.
  for (std::size_t i : round)
    if (!readings.contains(i) && !reasons.contains(i)) reasons.emplace(i, unmeasured::Unscored{});
  return {};
}

std::expected<std::pair<EditableTrack, EvaluateReport>, EvaluateError> evaluate_track_stage(
    const EditableTrack& track, const reconstruction::EditedReconstruction& edited,
    std::span<const ProjectedImage> views, const TrackReadingOptions& options, const RoundLocalizer& localizer,
    const orvane_progress::Progress& progress) {
  const std::size_t images = edited.base().image_count();
  if (views.size() < images) return std::unexpected(EvaluateError{EvaluateError::Kind::ViewCount, views.size(), images});
  const TrackStage* ts = track.track_stage();
  ORVANE_CHECK(ts != nullptr, "the track-stage reading reads a track-stage track");
  if (!ts->frame) return std::unexpected(EvaluateError{EvaluateError::Kind::NoPatchFrame, 0, 0});
  TrackReadingOptions opts = options;
  // The side goes into the options copy, so planning, localising and the final measurements all
  // work on the same grid.
  opts.plan.resolution = patch_resolution(edited, options.plan.resolution);
  // This has to precede the planning, because later steps index views by observation image
  // unchecked.
  for (const Observation& o : track.observations)
    if (o.image >= views.size()) return std::unexpected(EvaluateError{EvaluateError::Kind::NoView, o.image, 0});
  const OrientedPatch& patch = *ts->frame;
  const Rounds rounds = plan_rounds(track, views, patch, opts.plan);
  ReadingMap readings;
  ReasonMap reasons;
  // The planner's reasons go in first, so the rounds cannot replace them with a more general one.
  for (const auto& [i, reason] : rounds.unreadable) reasons.emplace(i, reason);
  {
    auto phase = progress.phase("localize");
    const orvane_progress::Progress& inner = phase.child();
    auto first = read_round(track, views, patch, rounds.first_round, opts, localizer, inner, readings, reasons);
    if (!first) return std::unexpected(first.error());
    // Each contested observation gets its own round, made of rivals from the plan plus itself,
    // because it shares an image with a member of the first round.
    for (std::size_t c : rounds.contested) {
      if (inner.is_cancelled()) return std::unexpected(EvaluateError{EvaluateError::Kind::Cancelled, 0, 0});
      const auto round = rounds.contested_round(track, c);
      auto read = read_round(track, views, patch, round, opts, localizer, inner, readings, reasons);
      if (!read) return std::unexpected(read.error());
    }
    phase.note("{} rounds, {} observations", 1 + rounds.contested.size(), readings.size());
  }
  EditableTrack out = track;
  EvaluateReport report;
  report.stage = StageKind::Track;
  {
    auto phase = progress.phase("self-similarity");
    const std::optional<Vec3> position = ts->position;
    for (std::size_t i = 0; i < out.observations.size(); ++i) {
      Observation& o = out.observations[i];
      const auto reading = readings.find(i);
      const auto reason = reasons.find(i);
      // Both lookups may miss or both may hit; track_measurement gets whatever was found and tells
      // whether the observation counts as measured.
      auto [m, measured] = track_measurement(
          o, reading == readings.end() ? std::nullopt : std::optional<Reading>(reading->second),
          reason == reasons.end() ? std::nullopt : std::optional<Unmeasured>(reason->second), views[o.image], patch,
          position, opts.plan.resolution);
      o.track = std::move(m);
      (measured ? report.measured : report.unmeasured) += 1;
    }
    phase.note("{} observations", out.observations.size());
  }
  report.position = ts->position;
  report.at_infinity = ts->at_infinity;
  report.condition_number = ts->condition_number;
  // The untouched input is passed beside the re-read copy, because repaint looks at the input to
  // decide whether the bars still apply.
  EditableTrack painted = repaint(track, std::move(out), report);
  return std::pair{std::move(painted), report};
}

}  // namespace orvane_core::bench
