#pragma once

// The view the web viewer opens with: through a named image's camera, or framing the whole scene.
// Positions are relative to the scene centre.

#include <array>
#include <cstdint>
#include <span>

#include "orvane_archive_io/json_value.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_core::web_export {

// {"eye", "fov", "start_image", "target"} looking through image `image_index`'s camera.
orvane_archive_io::JsonValue start_view(const reconstruction::ZuvoReconstruction& r, std::uint32_t image_index,
                                        const std::array<double, 3>& center, double radius);

// {"eye", "fov" 50, "start_image" null, "target" origin}: from the cameras' side, 30° above the
// horizontal, far enough that the scene fills the field of view; z is up.
orvane_archive_io::JsonValue framing_view(std::span<const reconstruction::ZuvoImage> images,
                                          const std::array<double, 3>& center, double radius);

// The vertical field of view in degrees of a camera through the middles of its top and bottom edges:
// 50 when not finite, else clamped to [20, 100].
double camera_vertical_fov(const camera::intrinsics::CameraIntrinsics& camera);

}  // namespace orvane_core::web_export
