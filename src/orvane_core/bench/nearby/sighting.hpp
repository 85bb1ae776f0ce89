#pragma once

#include <cstdint>

#include "orvane_core/bench/track_at_pixel/neighbourhood/view_camera.hpp"

namespace orvane_core::bench::nearby {

using track_at_pixel::neighbourhood::Mat3;
using track_at_pixel::neighbourhood::ProjectedImage;
using track_at_pixel::neighbourhood::Vec2;
using track_at_pixel::neighbourhood::Vec3;
using track_at_pixel::neighbourhood::ViewCamera;

// An image and a pixel of it, in full-resolution pixel coordinates (pixel centres at half-integers).
struct Sighting {
  std::uint32_t image = 0;
  Vec2 pixel{};
  bool operator==(const Sighting&) const = default;
};

}  // namespace orvane_core::bench::nearby
