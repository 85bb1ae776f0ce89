#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_core::reconstruction {

// The 2×2 shape [a11, a12, a21, a22] (pixels per patch unit) that a point's patch frame covers in one
// image at an observation's keypoint: column 1 images the u half-vector, column 2 the v half-vector.
// Nothing for a zero half-vector, an image or camera outside the table, a degenerate frame normal, or a
// projection the camera refuses.
std::optional<std::array<float, 4>> patch_affine_shape(const std::array<double, 4>& position_xyzw,
                                                       const std::array<double, 3>& u,
                                                       const std::array<double, 3>& v, const ImageTable& table,
                                                       std::uint32_t image_index, std::array<float, 2> keypoint);

}  // namespace orvane_core::reconstruction
