/*
 * Refines a member's track in a fixed order, then judges it. The first anchored fit is mandatory;
 * the tilt and the geometry search are attempts that replace the track only on success, and
 * cleaning drops views that drifted too far. The steps share the track by reference and append to
 * `records`, so a refusal still leaves the records of what ran before it. Observation 0 is the
 * query sighting throughout, and each refit is anchored on it.
 */
#include "orvane_core/bench/track_at_pixel/finish/finish.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "orvane_core/bench/geometry_search.hpp"
#include "orvane_core/bench/steps.hpp"
#include "orvane_core/bench/track_at_pixel/finish/anchor.hpp"
#include "orvane_core/bench/track_at_pixel/finish/gates.hpp"
#include "orvane_core/bench/track_at_pixel/finish/normal_vote.hpp"
#include "orvane_core/bench/track_at_pixel/median_zncc.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::bench::track_at_pixel::finish {

namespace {

std::size_t in_count(const EditableTrack& track) { return track.verdict_counts().first; }

// Gives the track with its verdicts set anew from its current readings; needed after a fit, since
// the old verdicts belong to the old readings.
EditableTrack repainted(const EditableTrack& track) { return apply_thresholds(track).first; }

// The tilt the neighbours' patch normals agree on, or none when a condition of the prior fails.
std::optional<Vec3> neighbours_normal(const Ctx& ctx, const EditableTrack& track, const Vec2& pixel,
                                      const FinishOptions& options) {
  const TrackStage* ts = track.track_stage();
  if (!ts || !ts->position || ts->at_infinity) return std::nullopt;
  // Indexing observation 0 is allowed because finish() has already checked that the list is not
  // empty.
  const std::uint32_t image = track.observations[0].image;
  ORVANE_CHECK(image < ctx.views.size(), "the query observation's image has a view");
  const ViewCamera& view = ctx.views[image];
  const double d0 = view.depth_of(*ts->position);
  // Written as a negation so that a NaN depth is turned away along with points at or behind the
  // camera.
  if (!(d0 > 0.0)) return std::nullopt;
  if (options.normal_prior_k == 0) return std::nullopt;
  const auto near = ctx.index.near(image, pixel, view, options.normal_prior_radius_px);
  return vote_normal(near, d0, options.normal_prior_k);
}

void normal_prior(const Ctx& ctx, EditableTrack& track, const Vec2& pixel, const FinishOptions& options,
                  std::vector<StageRecord>& records) {
  const std::optional<Vec3> normal = neighbours_normal(ctx, track, pixel, options);
  if (!normal) return;
  const double before = median_zncc(track.observations);
  // A refused tilt is skipped inside shape_track, so this may be the same track, which is then
  // still refitted and compared.
  const EditableTrack tilted = shape_track(ctx, track, normal, std::nullopt);
  auto anchored = anchored_fit(ctx, tilted, 0, pixel, options.anchor_refits, false);
  if (!anchored) {
    records.push_back(stage::NormalPrior{TiltFailed{anchored.error()}});
    return;
  }
  // Thresholds are applied before the second median, as they were before the first, so the two are
  // compared on equal terms.
  EditableTrack painted = repainted(*anchored);
  const double after = median_zncc(painted.observations);
  // A small loss is accepted: with a tolerance of 0.02, a median going from 0.95 to 0.94 keeps the
  // tilt, while 0.92 discards it. The comparison is recorded either way.
  const bool kept = after >= before - options.normal_prior_tolerance;
  if (kept) track = std::move(painted);
  records.push_back(stage::NormalPrior{TiltCompared{before, after, kept}});
}

void geometry_search(const Ctx& ctx, EditableTrack& track, const Vec2& pixel, const FinishOptions& options,
                     std::vector<StageRecord>& records) {
  auto searched = geometry_search::search_geometry(
      track, 0, ctx.images, geometry_search::ViewSelectionParams{}, orvane_progress::Progress::none());
  if (!searched) {
    records.push_back(stage::GeometrySearch{searched.error().message()});
    return;
  }
  const stage::GeometrySearchFound found{searched->second.added(), searched->second.self_agreement};
  // Nothing was added, so the refit is spared and the track stays as it was; the search is still
  // recorded as having run.
  if (found.added == 0) {
    records.push_back(stage::GeometrySearch{found});
    return;
  }
  auto reread = read(ctx, searched->first);
  if (!reread) {
    records.push_back(stage::GeometrySearch{reread.error()});
    return;
  }
  // The new views have never been fitted, so the first refit is taken whatever it reads.
  auto anchored = anchored_fit(ctx, repainted(*reread), 0, pixel, options.anchor_refits, true);
  if (!anchored) {
    records.push_back(stage::GeometrySearch{anchored.error()});
    return;
  }
  // Assigned only after the search, the reading and the anchored fit have all succeeded, so a
  // failure in between leaves the earlier track whole.
  track = std::move(*anchored);
  records.push_back(stage::GeometrySearch{found});
}

// A missing measurement is no offence, and a value equal to the bar is still allowed.
bool above(const std::optional<double>& value, double bar) { return value && *value > bar; }

void clean(const Ctx& ctx, EditableTrack& track, const Vec2& pixel, const FinishOptions& options,
           std::vector<StageRecord>& records) {
  // Rounds work on a copy, and each one measures offenders on the track refitted without the
  // previous ones.
  EditableTrack w = track;
  std::vector<std::uint32_t> removed;
  for (std::size_t round = 0; round < options.clean_rounds; ++round) {
    std::vector<std::size_t> offenders;
    // Starts at 1 so that the query sighting can never be an offender.
    for (std::size_t i = 1; i < w.observations.size(); ++i) {
      const Observation& o = w.observations[i];
      if (o.verdict != Verdict::In || !o.track) continue;
      if (above(o.track->seed_shift_px, options.clean_max_shift_px) ||
          above(o.track->projection_offset_px, options.clean_max_projection_px))
        offenders.push_back(i);
    }
    if (offenders.empty()) break;
    for (std::size_t i : offenders) {
      w.observations[i].verdict = Verdict::Out;
      w.observations[i].pinned = true;
      removed.push_back(w.observations[i].image);
    }
    // Too few views remain for another fit. The removals stand, and the gates decide on what is
    // left.
    if (in_count(w) < 2) break;
    auto refit = anchored_fit(ctx, w, 0, pixel, options.anchor_refits, false);
    // Here too the views just marked stay out, though the refit that should follow them failed.
    if (!refit) break;
    w = std::move(*refit);
  }
  records.push_back(stage::Clean{std::move(removed)});
  track = std::move(w);
}

}  // namespace

std::expected<EditableTrack, Refusal> finish(const Ctx& ctx, EditableTrack track, const Vec2& pixel,
                                             const FinishOptions& options,
                                             std::vector<StageRecord>& records) {
  ORVANE_CHECK(!track.observations.empty(), "a finished track has its query observation");
  auto anchored = anchored_fit(ctx, track, 0, pixel, options.anchor_refits, false);
  // Returns before anything is recorded, so the caller sees `records` unchanged.
  if (!anchored) return std::unexpected(Refusal{anchored.error(), RefusalStage::Anchor});
  track = repainted(*anchored);
  records.push_back(stage::Anchor{in_count(track), median_zncc(track.observations)});

  if (options.normal_prior) normal_prior(ctx, track, pixel, options, records);
  // The count is read again here because the normal prior may have repainted the verdicts.
  if (options.geometry_search && in_count(track) >= 2) geometry_search(ctx, track, pixel, options, records);
  // The geometry search hands back a refit whose verdicts have not been through the thresholds
  // yet; cleaning relies on them.
  track = repainted(track);
  if (options.clean) clean(ctx, track, pixel, options, records);

  // judge() appends the final record itself, whether the track passes or not.
  if (auto judged = judge(track, pixel, options, records); !judged)
    return std::unexpected(std::move(judged.error()));
  return track;
}

}  // namespace orvane_core::bench::track_at_pixel::finish
