/*
 * Builds a track for one queried pixel by descriptor search: a cluster is seeded at the pixel, the
 * forest adds sightings, the strongest of these start further searches, and the result is judged,
 * upgraded and finished. Control runs straight down constellation_member, where one EditableTrack
 * is replaced by the output of successive steps and a refusal ends the run with the stage it came
 * from. Records go into the caller's stages vector along the way, so after a refusal it still
 * holds what was reached. Image numbers coming from the forest are bounds-checked before they
 * index the views or keypoint sets.
 */
#include "orvane_core/bench/track_at_pixel/members/constellation.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "orvane_core/bench/classify.hpp"
#include "orvane_core/bench/placement.hpp"
#include "orvane_core/bench/search.hpp"
#include "orvane_core/bench/stage.hpp"
#include "orvane_core/bench/steps.hpp"
#include "orvane_core/bench/track_at_pixel/finish/anchor.hpp"
#include "orvane_core/bench/track_at_pixel/finish/finish.hpp"
#include "orvane_core/bench/track_at_pixel/finish/seed.hpp"
#include "orvane_core/bench/track_at_pixel/median_zncc.hpp"
#include "orvane_core/bench/track_at_pixel/members/forest_images.hpp"
#include "orvane_core/bench/track_at_pixel/members/local_prior.hpp"
#include "orvane_core/features/kdforest/lazy_kdforest.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/readable.hpp"

namespace orvane_core::bench::track_at_pixel::members {

namespace {

Refusal at(RefusalStage stage, std::string reason) { return Refusal{std::move(reason), stage}; }

// The radius depends on the image's own view and keypoint count, so a lateral search from another
// photograph gets a different one. The image indexes both arrays directly and must already be in
// range.
search::SearchParams params_for(const Ctx& ctx, std::uint32_t image, const ConstellationOptions& o) {
  search::SearchParams p;
  p.radius_px = constellation_radius(ctx.views[image], ctx.sources.keypoints[image].positions.size(),
                                     o.constellation_target);
  p.min_inliers = o.min_inliers;
  p.constellation = search::ConstellationParams{};
  // Set after the assignment that resets the whole constellation struct; the other order would
  // lose the floor.
  p.constellation.min_inliers = o.min_inliers;
  return p;
}

// Every photograph a search names must be one of the reconstruction's before anything indexes by it.
std::optional<Refusal> check_found(const search::SearchReport& report, std::size_t images) {
  for (const search::SearchMatch& m : report.matches)
    if (auto refused = check_found_image(m.image, images)) return refused;
  return std::nullopt;
}

// A sighting added by the first search. The observation index is used again after track has been
// replaced by a widened one, so it relies on searches leaving earlier observations in place.
struct NewSighting {
  std::size_t observation = 0;
  std::uint32_t image = 0;
  std::size_t inliers = 0;
};

// The prior's normal as a tilt of the upgraded track, kept unless it lowers the median ZNCC.
TiltRecord prior_tilt(const Ctx& ctx, EditableTrack& track, const Vec3& prior_normal, std::uint32_t image) {
  const Vec3& c = ctx.views[image].centre;
  const Vec3& x = *track.track_stage()->position;
  Vec3 n = prior_normal;
  // A negative dot product with the direction from the point to the camera means the normal faces
  // away, so it is flipped. With the point at the origin, the camera at (0, 0, 5) and n = (0, 0,
  // -1), the product is -5 and n becomes (0, 0, 1).
  if ((c[0] - x[0]) * n[0] + (c[1] - x[1]) * n[1] + (c[2] - x[2]) * n[2] < 0.0) n = {-n[0], -n[1], -n[2]};
  auto tilted = tilt_patch(track, ctx.edited, n);
  if (!tilted) return TiltFailed{tilted.error().message()};
  auto refit = finish::fit_track(ctx, tilted->first);
  if (!refit) return TiltFailed{refit.error()};
  const double before = median_zncc(track.observations);
  const double after = median_zncc(refit->observations);
  // A tie keeps the tilt. An unmeasured track has a median of minus infinity, so a refit that
  // loses its readings is dropped unless there were none before.
  const bool kept = after >= before;
  if (kept) track = std::move(*refit);
  return TiltTilted{tilted->second.degrees, tilted->second.stopped.has_value(), before, after, kept};
}

}  // namespace

std::expected<EditableTrack, Refusal> constellation_member(const Ctx& ctx, std::uint32_t image,
                                                           const neighbourhood::Vec2& pixel,
                                                           const TrackAtPixelOptions& options,
                                                           std::vector<StageRecord>& stages) {
  const ConstellationOptions& o = options.constellation;
  const features::kdforest::LazyKdForest* forest = ctx.sources.forest;
  if (forest == nullptr)
    return std::unexpected(at(RefusalStage::Constellation, "no SIFT index was given to search"));
  const std::size_t image_count = ctx.images.size();
  // An index over another image list would name the wrong photographs.
  if (auto refused = check_forest_images(*forest, image_count)) return std::unexpected(*refused);
  // Comes after the forest checks, so a missing or mismatched index is reported as a refusal
  // instead of tripping this check.
  ORVANE_CHECK(image < ctx.views.size() && ctx.sources.keypoints.size() == image_count,
               "the constellation member has one view and one keypoint set per image");

  const stage::Prior prior = local_prior(ctx.index, ctx.views[image], image, pixel, o);
  // Recorded before seeding, so a refused seed still leaves the prior in the report.
  stages.push_back(prior);
  auto seeded = finish::seed_cluster(ctx, image, pixel, prior.radius_px);
  if (!seeded) return std::unexpected(at(RefusalStage::Constellation, seeded.error()));

  // This radius bounds the keypoints searched around the pixel; the prior's radius above sizes the
  // seeded patch.
  const search::SearchParams params = params_for(ctx, image, o);
  auto first = search::search_descriptors(*seeded, 0, ctx.sources.keypoints[image], *forest, params,
                                          orvane_progress::Progress::none());
  if (!first) return std::unexpected(at(RefusalStage::Constellation, first.error().message()));
  // Refers into first, whose other half is moved into track below; the report stays valid and is
  // read again for the refusal message.
  const search::SearchReport& report = first->second;
  if (auto refused = check_found(report, image_count)) return std::unexpected(*refused);
  EditableTrack track = std::move(first->first);

  stage::Constellation found{{}, params.radius_px, report.constellation};
  std::vector<NewSighting> added;
  for (const search::SearchMatch& m : report.matches) {
    found.images.emplace_back(m.image, m.inliers);
    // Matches of other kinds stay in the record but cannot start a lateral search.
    if (const auto* a = std::get_if<search::found::Added>(&m.found))
      added.push_back({a->observation, m.image, m.inliers});
  }
  stages.push_back(std::move(found));

  // Stable, so equal counts keep the report's order: inliers 7, 12, 7 become 12, then the first 7,
  // then the second.
  std::stable_sort(added.begin(), added.end(),
                   [](const NewSighting& a, const NewSighting& b) { return a.inliers > b.inliers; });
  stage::Lateral lateral;
  for (std::size_t k = 0; k < std::min(o.lateral_searches, added.size()); ++k) {
    const NewSighting& from = added[k];
    auto widened =
        search::search_descriptors(track, from.observation, ctx.sources.keypoints[from.image], *forest,
                                   params_for(ctx, from.image, o), orvane_progress::Progress::none());
    LateralRecord record;
    record.from = from.image;
    // A failed lateral search is not fatal: its message is recorded and the next search starts
    // from the unchanged track.
    if (!widened) {
      record.outcome.emplace<std::string>(widened.error().message());
      lateral.searches.push_back(std::move(record));
      continue;
    }
    if (auto refused = check_found(widened->second, image_count)) return std::unexpected(*refused);
    record.outcome.emplace<std::size_t>(widened->second.added());
    lateral.searches.push_back(std::move(record));
    // The next search continues from the widened track, so sightings accumulate.
    track = std::move(widened->first);
  }
  stages.push_back(std::move(lateral));

  // Observation 0 is the seed itself, so a second one is needed to show that something matched.
  if (track.observations.size() < 2)
    return std::unexpected(
        at(RefusalStage::Constellation,
           fmt::format(
               "the constellation of {} keypoints within {:.0} px matched no other image with {}+ inliers",
               report.constellation,
               orvane_core_base::readable::Readable{static_cast<double>(params.radius_px)}, o.min_inliers)));

  auto measured = finish::read(ctx, track);
  if (!measured) return std::unexpected(at(RefusalStage::ClusterEvaluate, measured.error()));
  track = apply_thresholds(*measured).first;
  const std::size_t ins = track.verdict_counts().first;
  // Pushed before the count is tested, so a refusal here still reports how many observations were
  // in. The message subtracts the seed: five observations give 4 candidates.
  stages.push_back(stage::ClusterEvaluate{track.observations.size(), ins});
  if (ins < 2)
    return std::unexpected(
        at(RefusalStage::ClusterEvaluate,
           fmt::format("{} candidate sighting(s) found, none registered against the queried "
                       "patch well enough to keep",
                       track.observations.size() - 1)));

  auto upgraded = set_stage(track, ctx.edited, ctx.images, StageKind::Track, FitOptions{},
                            orvane_progress::Progress::none());
  if (!upgraded) return std::unexpected(at(RefusalStage::Upgrade, upgraded.error().message()));
  track = std::move(upgraded->first);
  // Taken only after track holds the upgraded value. prior_tilt may replace track, so the pointer
  // must not be read after that call.
  const TrackStage* ts = track.track_stage();
  const bool at_infinity = ts != nullptr && ts->position && ts->at_infinity;
  std::optional<std::string> reason;
  if (upgraded->second.fit && upgraded->second.fit->classification)
    reason = std::string(reason_word(upgraded->second.fit->classification->reason));
  stages.push_back(stage::Upgrade{at_infinity, reason, median_zncc(track.observations)});

  // prior_tilt dereferences the position without checking it, so these tests are its precondition.
  if (o.normal_prior && prior.normal && ts != nullptr && ts->position && !ts->at_infinity)
    stages.push_back(stage::PriorTilt{prior_tilt(ctx, track, *prior.normal, image)});

  return finish::finish(ctx, std::move(track), pixel, options.finish, stages);
}

}  // namespace orvane_core::bench::track_at_pixel::members
