/*
 * Runs the constellation search from each seed around the queried pixel and turns the matches into
 * track candidates. For each seed, a cluster is made by the given steps, its descriptors are
 * searched in the index, and the added matches are met with the seed's own sighting. Only bad
 * input ends the call with an error; a seed that fails at some stage is left out, so the result
 * can be empty.
 */
#include <vector>

#include "orvane_core/bench/nearby/constellation.hpp"
#include "orvane_core/bench/nearby/labels.hpp"
#include "orvane_core/bench/nearby/triangulate.hpp"
#include "orvane_core/bench/search.hpp"
#include "orvane_core/features/kdforest/feature_sources.hpp"
#include "orvane_core/features/kdforest/lazy_kdforest.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"

namespace orvane_core::bench::nearby {

std::expected<std::vector<NearbyCandidate>, NearbySourceError> constellation_seeds(
    const reconstruction::EditedReconstruction& edited, std::span<const ProjectedImage> images,
    const features::kdforest::LazyKdForest& forest,
    std::span<const features::kdforest::ImageKeypoints> keypoints, std::uint32_t image, const Vec2& pixel,
    const ConstellationSeedOptions& options) {
  // The extra argument selects the overload below, which does all the work.
  return constellation_seeds(edited, images, forest, keypoints, image, pixel, options,
                             bench_track_steps(edited, images));
}

std::expected<std::vector<NearbyCandidate>, NearbySourceError> constellation_seeds(
    const reconstruction::EditedReconstruction& edited, std::span<const ProjectedImage> images,
    const features::kdforest::LazyKdForest& forest,
    std::span<const features::kdforest::ImageKeypoints> keypoints, std::uint32_t image, const Vec2& pixel,
    const ConstellationSeedOptions& options, const TrackSteps& steps) {
  // Must come first: images and keypoints are indexed by image below without a further check.
  if (auto checked = check_constellation_inputs(edited, images, keypoints, image, pixel); !checked)
    return std::unexpected(checked.error());
  const std::size_t n = images.size();
  // An index over another image list would name the wrong photographs, or none.
  if (const auto indexed = forest.file().image_count(); indexed && *indexed != n)
    return std::unexpected(NearbySourceError{NearbySourceError::WrongEntryCount{"SIFT index", *indexed, n}});

  std::vector<ViewCamera> cameras;
  cameras.reserve(n);
  for (const ProjectedImage& p : images) cameras.emplace_back(p);
  const auto& own = keypoints[image];
  const std::vector<ConstellationSeed> seeds = constellation_seed_points(own.positions, pixel, options);
  const std::string stem = image_stem(edited, image);
  search::SearchParams params;
  // The radius follows the keypoint density of the whole queried image, so all its seeds share one
  // value.
  params.radius_px = constellation_radius(images[image].camera.width, images[image].camera.height,
                                          own.positions.size(), options.target);
  // The same inlier floor goes into both the search settings and the nested constellation
  // settings, so the two agree.
  params.min_inliers = options.min_inliers;
  params.constellation.min_inliers = options.min_inliers;

  std::vector<NearbyCandidate> out;
  for (const ConstellationSeed& s : seeds) {
    ClusterSeed seed;
    seed.image = image;
    seed.stem = stem;
    seed.pixel = {s.pixel[0], s.pixel[1]};
    seed.shape = ClusterSeed::shape_from_radius_px(options.seed_radius_px);
    auto cluster = steps.seed(seed, Thresholds{});
    if (!cluster) continue;
    auto searched =
        search::search_descriptors(*cluster, 0, own, forest, params, orvane_progress::Progress::none());
    if (!searched) continue;
    // The seed's own sighting goes in first, so a list shorter than 2 means that no match was
    // usable.
    std::vector<Sighting> sightings{{image, s.pixel}};
    for (const search::SearchMatch& m : searched->second.matches) {
      if (!std::holds_alternative<search::found::Added>(m.found)) continue;
      // cameras holds n entries, so a larger image index would have no camera to cast a ray from.
      if (m.image >= n) continue;
      sightings.push_back({m.image, {m.pixel[0], m.pixel[1]}});
    }
    if (sightings.size() < 2) continue;
    auto met = meet_dropping_worst(cameras, std::move(sightings), image, options.max_reproj_px);
    if (!met) continue;
    // Passes the pixel the caller asked about and not s.pixel, so distance_px can show how far off
    // a keypoint seed lies. The id is the keypoint's row, and stays empty for the pixel's own
    // seed.
    out.push_back(candidate(cameras, NearbySource::Constellation, s.row, met->position,
                            std::move(met->sightings), std::move(met->reproj_px), pixel));
  }
  return out;
}

}  // namespace orvane_core::bench::nearby
