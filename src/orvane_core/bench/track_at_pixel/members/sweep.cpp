/*
 * Builds a track for a pixel by guessing the surface it lies on and testing each guess in the
 * other images. Neighbours are grouped into depth modes, modes become hypotheses, and each
 * hypothesis picks the views from which a track is seeded, shaped and fitted. Every attempt is
 * offered to a running best, and only the winner goes through the finishing step. Stage records
 * are appended as the work proceeds, so a refusal still leaves an account of what was tried.
 */
#include "orvane_core/bench/track_at_pixel/members/sweep.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "orvane_core/bench/track_at_pixel/finish/anchor.hpp"
#include "orvane_core/bench/track_at_pixel/finish/finish.hpp"
#include "orvane_core/bench/track_at_pixel/finish/seed.hpp"
#include "orvane_core/bench/track_at_pixel/members/helpers.hpp"
#include "orvane_core/bench/track_at_pixel/members/sweep_hypotheses.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::bench::track_at_pixel::members {

namespace {

// Runs four dependent steps: seed at the pixel, add the sightings, impose the hypothesis's normal
// and half-size, then fit with the anchor on the pixel. The first failure among the seeding and
// upgrading steps is returned unchanged, so its message can reach the candidate record.
std::expected<EditableTrack, std::string> fit_hypothesis(const Ctx& ctx, std::uint32_t image,
                                                         const neighbourhood::Vec2& pixel,
                                                         const Hypothesis& h,
                                                         std::span<const nearby::Sighting> sightings,
                                                         std::size_t anchor_refits) {
  auto seeded = finish::seed_cluster(ctx, image, pixel, h.radius_px);
  if (!seeded) return seeded;
  auto upgraded = finish::upgrade_sightings(ctx.edited, ctx.images, *seeded, sightings);
  if (!upgraded) return upgraded;
  const EditableTrack shaped = finish::shape_track(ctx, std::move(*upgraded), h.normal, h.half_size);
  return finish::anchored_fit(ctx, shaped, 0, pixel, anchor_refits, false);
}

}  // namespace

std::expected<EditableTrack, Refusal> sweep_member(const Ctx& ctx, std::uint32_t image,
                                                   const neighbourhood::Vec2& pixel,
                                                   const TrackAtPixelOptions& options,
                                                   std::vector<StageRecord>& stages) {
  const SweepOptions& o = options.sweep;
  // Must precede the indexing of ctx.views just below.
  ORVANE_CHECK(image < ctx.views.size(), "the queried image has a view");
  const neighbourhood::ViewCamera& view = ctx.views[image];
  const auto near = ctx.index.near(image, pixel, view, o.prior_radius_px);
  const auto modes = depth_modes(near, o.depth_mode_gap);
  std::vector<Hypothesis> hypotheses = surface_hypotheses(ctx.index, view, pixel, modes, o);
  // Hypotheses arrive in mode order; this puts the one with the closest neighbour first, and ties
  // keep their mode order. The records and the candidates both follow this order.
  std::stable_sort(hypotheses.begin(), hypotheses.end(),
                   [](const Hypothesis& a, const Hypothesis& b) { return a.nearest_px < b.nearest_px; });
  stage::Hypotheses records;
  for (const Hypothesis& h : hypotheses) records.hypotheses.push_back(h.record());
  // Pushed before the emptiness test so that a refusal at this stage still reports an empty list.
  stages.push_back(std::move(records));
  if (hypotheses.empty())
    return std::unexpected(
        Refusal{"no reconstructed point near the pixel says what surface it is on", RefusalStage::Prior});

  // Cosine falls as the angle grows, so an angle limit becomes a lower bound on the cosine and the
  // view test needs no acos.
  const double cos_max_angle = std::cos(o.max_view_angle_deg * std::numbers::pi / 180.0);
  Best best;
  std::vector<CandidateRecord> candidates;
  for (const Hypothesis& h : hypotheses) {
    std::vector<VisibleView> views = visible_views(ctx.index, ctx.views, image, h, cos_max_angle);
    // The views come sorted by angle, so cutting the tail keeps those that face the surface most
    // directly.
    if (views.size() > o.seed_views) views.resize(o.seed_views);
    ViewsCandidate kind;
    std::vector<nearby::Sighting> sightings;
    for (const VisibleView& v : views) {
      kind.views.push_back(v.image);
      sightings.push_back({v.image, v.pixel});
    }
    CandidateRecord record{std::move(kind), sightings.size(), std::nullopt, std::nullopt};
    if (sightings.empty()) {
      // A hypothesis without sightings is still recorded, with a reason, but is never offered as a
      // candidate for the best.
      record.error = "no photograph sees the hypothesis";
    } else {
      // The record is passed here before it is moved into the list, after which it must not be
      // read.
      best.offer(fit_hypothesis(ctx, image, pixel, h, sightings, options.finish.anchor_refits), record);
    }
    candidates.push_back(std::move(record));
  }
  // Like the hypotheses, the attempts are recorded before the refusal below can return.
  stages.push_back(stage::Tried{std::move(candidates)});
  if (!best.track)
    return std::unexpected(
        Refusal{"no surface hypothesis could be fitted in any photograph", RefusalStage::Hypothesis});
  return finish::finish(ctx, std::move(*best.track), pixel, options.finish, stages);
}

}  // namespace orvane_core::bench::track_at_pixel::members
