/*
 * Builds a camera for each projected image, in image order, so one image number indexes both
 * lists, and an observation index over the reconstruction. The thresholds are copied, so later
 * changes to the caller's do not reach the query.
 */
#include "orvane_core/bench/track_at_pixel/ctx.hpp"

namespace orvane_core::bench::track_at_pixel {

namespace {

std::vector<ViewCamera> views_of(std::span<const ProjectedImage> images) {
  std::vector<ViewCamera> views;
  views.reserve(images.size());
  for (const ProjectedImage& image : images) views.emplace_back(image);
  return views;
}

}  // namespace

Ctx::Ctx(const reconstruction::EditedReconstruction& edited_, std::span<const ProjectedImage> images_,
         const TrackAtPixelSources& sources_, const Thresholds& thresholds_)
    : views(views_of(images_)),
      index(edited_),
      edited(edited_),
      images(images_),
      sources(sources_),
      thresholds(thresholds_) {}

}  // namespace orvane_core::bench::track_at_pixel
