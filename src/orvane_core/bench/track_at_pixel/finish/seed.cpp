/*
 * Builds tracks by chaining the bench's own editing steps, so a track made here obeys the same
 * rules as one edited by hand. Each step returns a new track, which feeds the next one, and the
 * first refusal ends the chain with its message as the error. seed_cluster only fills in a seed
 * and leaves the work to seed_cluster_with; the result can then go to upgrade_sightings.
 */
#include "orvane_core/bench/track_at_pixel/finish/seed.hpp"

#include "orvane_core/bench/nearby/labels.hpp"
#include "orvane_core/bench/stage.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::bench::track_at_pixel::finish {

std::expected<EditableTrack, std::string> seed_cluster(const Ctx& ctx, std::uint32_t image, const Vec2& pixel,
                                                       double radius_px) {
  ClusterSeed seed;
  seed.image = image;
  seed.stem = nearby::image_stem(ctx.edited, image);
  seed.pixel = {pixel[0], pixel[1]};
  seed.shape = ClusterSeed::shape_from_radius_px(radius_px);
  return seed_cluster_with(seed, ctx.thresholds);
}

std::expected<EditableTrack, std::string> seed_cluster_with(const ClusterSeed& seed, const Thresholds& thresholds) {
  // The bench is a temporary empty one; only the track is taken from it.
  auto created = create_cluster(Bench{}, seed);
  if (!created) return std::unexpected(created.error().message());
  const SharedTrack made = created->first.get(created->second.label);
  ORVANE_CHECK(made != nullptr, "a cluster just put on the bench is found by its label");
  EditableTrack track = *made;
  track.thresholds = thresholds;
  // Index 0 is the seed's observation, the only one a new cluster has.
  auto in = set_verdict(track, 0, Verdict::In);
  if (!in) return std::unexpected(in.error().message());
  return std::move(in->first);
}

std::expected<EditableTrack, std::string> upgrade_sightings(const reconstruction::EditedReconstruction& edited,
                                                            std::span<const ProjectedImage> images,
                                                            const EditableTrack& cluster,
                                                            std::span<const Sighting> sightings) {
  EditableTrack track = cluster;
  for (const Sighting& s : sightings) {
    auto added = add_observation(track, NewObservation{{s.pixel[0], s.pixel[1]}, s.image, provenance::Sweep{}, std::nullopt});
    if (!added) return std::unexpected(added.error().message());
    // The index returned by the addition belongs to added->first, not to the older track.
    auto in = set_verdict(added->first, added->second.observation, Verdict::In);
    if (!in) return std::unexpected(in.error().message());
    track = std::move(in->first);
  }
  // Lifting comes last because the position is triangulated from the sightings, and the seed alone
  // has too few rays.
  auto lifted = set_stage(track, edited, images, StageKind::Track, FitOptions{}, orvane_progress::Progress::none());
  if (!lifted) return std::unexpected(lifted.error().message());
  return std::move(lifted->first);
}

}  // namespace orvane_core::bench::track_at_pixel::finish
