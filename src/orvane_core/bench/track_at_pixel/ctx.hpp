#pragma once

// What every member and the finishing steps of one track-at-pixel query share.

#include <span>
#include <vector>

#include "orvane_core/bench/track.hpp"
#include "orvane_core/bench/track_at_pixel/neighbourhood/matches_clusters.hpp"
#include "orvane_core/bench/track_at_pixel/neighbourhood/observation_index.hpp"
#include "orvane_core/bench/track_at_pixel/neighbourhood/view_camera.hpp"

namespace orvane_core::features::kdforest {
class LazyKdForest;
struct ImageKeypoints;
}  // namespace orvane_core::features::kdforest

namespace orvane_core::bench::track_at_pixel {

using neighbourhood::MatchesClusters;
using neighbourhood::ObservationIndex;
using neighbourhood::ProjectedImage;
using neighbourhood::ViewCamera;

// Built once per capture and shared by every query; borrows all three, which must outlive it.
struct TrackAtPixelSources {
  const features::kdforest::LazyKdForest* forest = nullptr;  // its corpus indexes the reconstruction's images
  std::span<const features::kdforest::ImageKeypoints> keypoints;  // one per image; checked only with a forest
  const MatchesClusters* clusters = nullptr;
};

// One query's context. Borrows the reconstruction, the images and the sources, which must outlive it.
struct Ctx {
  std::vector<ViewCamera> views;  // one per image, in image order
  ObservationIndex index;
  const reconstruction::EditedReconstruction& edited;
  std::span<const ProjectedImage> images;
  const TrackAtPixelSources& sources;
  Thresholds thresholds;

  Ctx(const reconstruction::EditedReconstruction& edited, std::span<const ProjectedImage> images,
      const TrackAtPixelSources& sources, const Thresholds& thresholds);
};

}  // namespace orvane_core::bench::track_at_pixel
