#pragma once

// Along the queried pixel's ray, the distances at which every other sighting stays within its pixel
// tolerance; and the spread of the camera centres that "far" is measured against.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvane_core/bench/nearby/sighting.hpp"

namespace orvane_core::bench::nearby {

// An image index that names none of the posed images.
struct DistanceRangeError {
  std::size_t image_count = 0;
  std::uint32_t image = 0;
  // "image {} is not one of the reconstruction's {} images"
  std::string message() const;
  bool operator==(const DistanceRangeError&) const = default;
};

// The pixel error of a point moving along one ray: the largest distance between each other sighting's
// pixel and the point's projection into its camera.
class RayError {
 public:
  struct Other {
    Sighting sighting;
    ViewCamera camera;
  };

  RayError(std::vector<Other> others, const Vec3& origin, const Vec3& direction)
      : others_(std::move(others)), origin_(origin), direction_(direction) {}

  // At distance x along the unit direction; an infinite x (either sign) projects the direction itself.
  // 0 with no other sighting, +∞ as soon as one camera cannot image the point.
  double at(double x) const;
  // At infinity for the far end: a camera that cannot image the direction counts +∞; `unseen` tells
  // whether one could not.
  double at_infinity(bool& unseen) const;
  bool empty() const { return others_.empty(); }

 private:
  std::vector<Other> others_;
  Vec3 origin_;
  Vec3 direction_;
};

// (near, far) distances along the unit ray of `pixel` in `image`, from that camera's centre, between
// which every sighting of another image stays within max(tolerance_px, its error at `distance` + 0.5)
// pixels; `distance` is +∞ for a point at infinity. Sightings in the queried image take no part.
std::expected<std::pair<double, double>, DistanceRangeError> distance_range(
    std::span<const ProjectedImage> images, std::uint32_t image, const Vec2& pixel,
    std::span<const Sighting> sightings, double distance, double tolerance_px);

// The largest distance between two camera centres; 0 for fewer than two images.
double camera_spread(std::span<const ProjectedImage> images);

}  // namespace orvane_core::bench::nearby
