/*
 * Builds a track by letting groups of neighbouring points carry the pixel into other images.
 * Neighbours are split into depth modes, filtered and ordered, and each mode yields sightings from
 * which a track is fitted. The attempts compete in a running best, and the winner alone is
 * finished. Each stage is recorded before the test that may refuse, so the caller can see how far
 * the search got.
 */
#include "orvane_core/bench/track_at_pixel/members/transfer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "orvane_core/bench/track_at_pixel/finish/finish.hpp"
#include "orvane_core/bench/track_at_pixel/members/fit_sightings.hpp"
#include "orvane_core/bench/track_at_pixel/members/helpers.hpp"
#include "orvane_core/bench/track_at_pixel/members/transfer_modes.hpp"
#include "orvane_core/bench/track_at_pixel/members/transfer_sightings.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/readable.hpp"

namespace orvane_core::bench::track_at_pixel::members {

std::expected<EditableTrack, Refusal> transfer_member(const Ctx& ctx, std::uint32_t image,
                                                      const neighbourhood::Vec2& pixel,
                                                      const TrackAtPixelOptions& options,
                                                      std::vector<StageRecord>& stages) {
  const TransferOptions& o = options.transfer;
  ORVANE_CHECK(image < ctx.views.size(), "the queried image has a view");
  const auto near = ctx.index.near(image, pixel, ctx.views[image], o.neighbour_radius_px);
  // Modes with too few neighbours are removed here, so the sizes recorded next describe only the
  // modes that will be tried.
  const auto modes = transfer_modes(depth_modes(near, o.depth_mode_gap), o);
  stage::Modes sizes;
  for (const auto& mode : modes) sizes.sizes.push_back(mode.size());
  stages.push_back(std::move(sizes));
  if (modes.empty())
    return std::unexpected(Refusal{
        fmt::format("fewer than {} reconstructed points of one surface lie within {:.0} px of the pixel",
                    o.min_pairs, orvane_core_base::readable::Readable{o.neighbour_radius_px}),
        RefusalStage::Neighbourhood});

  Best best;
  std::vector<CandidateRecord> candidates;
  for (const auto& mode : modes) {
    const TransferSightings found = transfer_sightings(ctx.index, ctx.views, image, pixel, mode, o);
    NeighboursCandidate kind{mode.size(), {}};
    for (const Sighting& s : found.sightings) kind.images.push_back(s.image);
    // Sorts only the image list kept for the record; the fit below receives the sightings in their
    // own order.
    std::sort(kind.images.begin(), kind.images.end());
    CandidateRecord record{std::move(kind), found.sightings.size(), std::nullopt, std::nullopt};
    if (found.sightings.empty()) {
      // The mode stays in the record with this reason, but nothing is fitted or offered for it.
      record.error = "no other photograph shares enough of these neighbours";
    } else {
      // The radius is taken from the mode's own footprints, so each attempt is seeded at the scale
      // of its surface.
      const double radius = transfer_seed_radius(mode, o);
      best.offer(fit_sightings(ctx, image, pixel, found.sightings, radius, options.finish.anchor_refits),
                 record);
    }
    // Added after the offer, since moving the record empties it.
    candidates.push_back(std::move(record));
  }
  stages.push_back(stage::Tried{std::move(candidates)});
  // Reached when each mode either found no sightings or gave no track that could be kept.
  if (!best.track)
    return std::unexpected(
        Refusal{"no neighbourhood carried the pixel into another photograph", RefusalStage::Transfer});
  return finish::finish(ctx, std::move(*best.track), pixel, options.finish, stages);
}

}  // namespace orvane_core::bench::track_at_pixel::members
