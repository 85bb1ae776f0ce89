#pragma once

#include <cstdint>

#include "orvane_core/camera/image.hpp"

namespace orvane_core::camera::remap::detail {

// Whether bilinear_row_avx2 can serve this source: AVX2 in use (ForceScalarKernels turns it off), 1 to 4
// channels, and byte offsets that fit 32-bit gather indices.
bool bilinear_row_avx2_usable(const image::ImageU8View& image);

// One destination row of remap_bilinear: coords holds width (x, y) pairs, row width·channels bytes, all
// written (0 where a pixel has no source). The same bytes as the scalar kernel; returns how many pixels
// had a source.
std::uint64_t bilinear_row_avx2(const image::ImageU8View& image, const float* coords, std::uint32_t width,
                                std::uint8_t* row);

}  // namespace orvane_core::camera::remap::detail
