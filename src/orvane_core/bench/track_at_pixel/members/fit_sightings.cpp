/*
 * Turns a pixel and its known sightings into a fitted track in three steps, seed, upgrade and
 * anchored fit, each taking the previous one's result and handing its error sentence straight back
 * to the caller.
 */
#include "orvane_core/bench/track_at_pixel/members/fit_sightings.hpp"

#include "orvane_core/bench/track_at_pixel/finish/anchor.hpp"
#include "orvane_core/bench/track_at_pixel/finish/seed.hpp"

namespace orvane_core::bench::track_at_pixel::members {

std::expected<EditableTrack, std::string> fit_sightings(const Ctx& ctx, std::uint32_t image,
                                                        const neighbourhood::Vec2& pixel,
                                                        std::span<const nearby::Sighting> sightings,
                                                        double radius_px, std::size_t anchor_refits) {
  auto seeded = finish::seed_cluster(ctx, image, pixel, radius_px);
  if (!seeded) return seeded;
  auto upgraded = finish::upgrade_sightings(ctx.edited, ctx.images, *seeded, sightings);
  if (!upgraded) return upgraded;
  // Index 0 is the observation seeded at the pixel, so the fit stays tied to the query rather than
  // to a found sighting.
  return finish::anchored_fit(ctx, *upgraded, 0, pixel, anchor_refits, false);
}

}  // namespace orvane_core::bench::track_at_pixel::members
