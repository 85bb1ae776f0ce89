#pragma once

// The observations of the live points of an edited reconstruction, grouped by image and searchable by
// pixel.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "orvane_core/bench/track_at_pixel/neighbourhood/view_camera.hpp"
#include "orvane_core/spatial/point_cloud.hpp"

namespace orvane_core::reconstruction {
class EditedReconstruction;
}

namespace orvane_core::bench::track_at_pixel::neighbourhood {

// One row of a near query.
struct NearbyObservation {
  std::uint32_t point = 0;  // live index in the edited reconstruction
  Vec2 pixel{};             // the observation's keypoint in the queried image
  double distance_px = 0.0;
  std::optional<double> depth;  // −z in the view's camera frame; none at infinity
  Vec3 normal{};                // u × v normalised; zero without a patch frame or for a degenerate one
  double half_extent = 0.0;     // ‖u‖ in world units; 0 without a frame
  double half_px = 0.0;  // half_extent · mean focal / depth for a finite point in front; NaN otherwise
  bool at_infinity = false;
};

// Borrows its edited reconstruction, which must outlive it and is never changed. Each image's 2-D tree is
// built on its first query and kept, so one index is used by one thread at a time.
class ObservationIndex {
 public:
  explicit ObservationIndex(const reconstruction::EditedReconstruction& reconstruction);

  // Every indexed observation within radius_px of the pixel (inclusive), nearest first; the view
  // supplies the depths and pixel sizes. Empty for an image the reconstruction does not have.
  std::vector<NearbyObservation> near(std::uint32_t image, const Vec2& pixel, const ViewCamera& view,
                                      double radius_px) const;
  // Every observation of a live point in track order (repeats in one image included); empty for a
  // deleted or unknown point, or when the point set carries no keypoint pixels.
  std::vector<std::pair<std::uint32_t, Vec2>> point_observations(std::uint32_t point) const;
  // x, y and z of a live point's homogeneous position (a direction at infinity).
  std::optional<Vec3> position(std::uint32_t point) const;

  std::size_t image_count() const { return images_.size(); }
  // The points indexed in an image, one per point at its first observation there.
  const std::vector<std::uint32_t>& indexed_points(std::uint32_t image) const {
    return images_[image].points;
  }

 private:
  struct ImageObservations {
    std::vector<std::uint32_t> points;
    std::vector<double> positions;  // x, y per entry of points
    mutable std::optional<spatial::PointCloud<double, 2>> tree;
    mutable bool built = false;
  };

  const reconstruction::EditedReconstruction* reconstruction_;
  std::vector<ImageObservations> images_;
};

}  // namespace orvane_core::bench::track_at_pixel::neighbourhood
