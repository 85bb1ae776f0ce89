/*
 * Returns the first mismatch found, or nullopt when the query may go ahead. The order matters: the
 * camera is looked up by image index, which is in range only once the view count and the index
 * have both passed.
 */
#include "orvane_core/bench/track_at_pixel/checks.hpp"

#include <cmath>

#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"

namespace orvane_core::bench::track_at_pixel {

std::optional<TrackAtPixelError> check_inputs(const reconstruction::EditedReconstruction& edited,
                                              std::span<const ProjectedImage> images,
                                              const TrackAtPixelSources& sources, std::uint32_t image,
                                              const neighbourhood::Vec2& pixel) {
  using E = TrackAtPixelError;
  const std::size_t count = edited.base().image_count();
  if (images.size() != count) return E{E::CountMismatch{"views", images.size(), count}};
  if (sources.forest != nullptr && sources.keypoints.size() != count) {
    return E{E::CountMismatch{"keypoints", sources.keypoints.size(), count}};
  }
  // Null clusters mean that source was not given, so there is nothing to count.
  if (sources.clusters != nullptr && sources.clusters->image_count() != count) {
    return E{E::CountMismatch{"clusters", sources.clusters->image_count(), count}};
  }
  if (image >= count) return E{E::ImageOutOfRange{image, count}};
  const auto& camera = images[image].camera;
  // Zero is on the photograph and the width is not: at 640 px wide, 639.999 passes and 640.0
  // fails.
  const auto [x, y] = pixel;
  // Negated so that NaN fails.
  if (!(std::isfinite(x) && std::isfinite(y) && x >= 0.0 && y >= 0.0 && x < camera.width && y < camera.height)) {
    return E{E::PixelOffPhotograph{x, y, camera.width, camera.height}};
  }
  return std::nullopt;
}

}  // namespace orvane_core::bench::track_at_pixel
