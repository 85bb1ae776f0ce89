/*
 * Wraps the bench's evaluate, fit and patch steps so that each returns a track or a sentence, and
 * combines them into an anchored refinement. Fitting may move the patch off the queried pixel, so
 * each fit is followed by another anchoring before its score is compared. None of the functions
 * changes the caller's track; they hand back new ones.
 */
#include "orvane_core/bench/track_at_pixel/finish/anchor.hpp"

#include "orvane_core/bench/fit.hpp"
#include "orvane_core/bench/placement.hpp"
#include "orvane_core/bench/track_at_pixel/median_zncc.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::bench::track_at_pixel::finish {

namespace {

// A reading without a keypoint, or no reading at all, cannot be compared with the refitted one.
bool has_unread_in(const EditableTrack& track) {
  // Observations that are not in are skipped; with no in at all the answer is false and the
  // medians decide.
  for (const Observation& o : track.observations) {
    if (o.verdict != Verdict::In) continue;
    if (!o.track || !o.track->keypoint) return true;
  }
  return false;
}

}  // namespace

std::expected<EditableTrack, std::string> read(const Ctx& ctx, const EditableTrack& track) {
  auto result = evaluate(track, ctx.edited, ctx.images, EvaluateOptions{}, orvane_progress::Progress::none());
  if (!result) return std::unexpected(result.error().message());
  return std::move(result->first);
}

std::expected<EditableTrack, std::string> fit_track(const Ctx& ctx, const EditableTrack& track) {
  auto result = fit(track, ctx.edited, ctx.images, FitOptions{}, orvane_progress::Progress::none());
  if (!result) return std::unexpected(result.error().message());
  return std::move(result->first);
}

std::expected<EditableTrack, std::string> anchor(const Ctx& ctx, const EditableTrack& track, std::size_t observation,
                                                 const Vec2& pixel) {
  auto moved = translate_patch_to_pixel(track, ctx.edited, Viewpoint::observation(observation), {pixel[0], pixel[1]});
  if (!moved) return std::unexpected(moved.error().message());
  // The patch has moved, so it is evaluated again to make the readings belong to its new place.
  return read(ctx, moved->first);
}

std::expected<EditableTrack, std::string> anchored_fit(const Ctx& ctx, const EditableTrack& track,
                                                       std::size_t observation, const Vec2& pixel,
                                                       std::size_t refits, bool keep_first) {
  auto first = anchor(ctx, track, observation, pixel);
  if (!first) return first;
  EditableTrack current = std::move(*first);
  for (std::size_t round = 0; round < refits; ++round) {
    auto fitted = fit_track(ctx, current);
    // A failed fit or re-anchoring ends the rounds without an error, and the best track so far is
    // returned.
    if (!fitted) break;
    auto candidate = anchor(ctx, *fitted, observation, pixel);
    if (!candidate) break;
    const bool unseen = has_unread_in(current) || (round == 0 && keep_first);
    // Ties go to the newer fit: 0.91 against 0.91 replaces the current track, while 0.92 against
    // 0.91 stops and keeps it.
    if (!unseen && median_zncc(current.observations) > median_zncc(candidate->observations)) break;
    current = std::move(*candidate);
  }
  return current;
}

EditableTrack shape_track(const Ctx& ctx, EditableTrack track, const std::optional<Vec3>& normal,
                          std::optional<double> half_size) {
  if (const TrackStage* ts = track.track_stage(); ts && ts->at_infinity) return track;
  if (normal) {
    const TrackStage* ts = track.track_stage();
    if (ts && ts->position) {
      // Reached only with a normal and a position, so a cluster passes through without this check.
      ORVANE_CHECK(!track.observations.empty(), "a shaped track has its query observation");
      const std::uint32_t image = track.observations[0].image;
      ORVANE_CHECK(image < ctx.views.size(), "the query observation's image has a view");
      const Vec3& centre = ctx.views[image].centre;
      const Vec3& x = *ts->position;
      Vec3 n = *normal;
      // The sign tells which side the camera is on. With the camera at (0, 0, 5), the patch at the
      // origin and a normal of (0, 0, -1), this is -5, so the normal becomes (0, 0, 1).
      const double facing = (centre[0] - x[0]) * n[0] + (centre[1] - x[1]) * n[1] + (centre[2] - x[2]) * n[2];
      if (facing < 0.0) n = {-n[0], -n[1], -n[2]};
      if (auto tilted = tilt_patch(track, ctx.edited, n)) track = std::move(tilted->first);
    }
  }
  // Runs after the tilt, on the tilted track if that step succeeded; zero, negative and NaN sizes
  // are ignored.
  if (half_size && *half_size > 0.0) {
    if (auto resized = resize_patch(track, ctx.edited, *half_size, std::nullopt)) track = std::move(resized->first);
  }
  return track;
}

}  // namespace orvane_core::bench::track_at_pixel::finish
