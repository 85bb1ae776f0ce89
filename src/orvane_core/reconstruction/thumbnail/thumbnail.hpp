#pragma once

// Small RGB squares for showing the images of a reconstruction, and the area resampler behind them.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvane_core/camera/photograph_cache.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_core::reconstruction {

enum class ThumbnailSource : std::uint8_t { SiftThumbnail = 0, Photograph = 1, Placeholder = 2 };

struct AxisTap {
  std::size_t index = 0;
  float weight = 0.0f;
  bool operator==(const AxisTap&) const = default;
};

// For each target index, the source indexes its pixel covers, weighted by the covered fraction / scale.
std::vector<std::vector<AxisTap>> axis_taps(double scale, std::size_t source_length, std::size_t target_length);

// Each output pixel the mean of the source area it covers; interleaved 8-bit pixels in and out.
std::vector<std::uint8_t> resize_area(std::span<const std::uint8_t> pixels, std::size_t width, std::size_t height,
                                      std::size_t channels, std::size_t target_width, std::size_t target_height);

// The (128, 128, 3) thumbnail of the image's `.sift` file when its recorded digest matches the
// reconstruction's entry for the image; nothing otherwise.
std::optional<NdArray<std::uint8_t>> verified_sift_thumbnail(const ZuvoReconstruction& r, std::uint32_t image_index);

// 128·128·3 bytes: the verified `.sift` thumbnail, else the resampled photograph (read by `decoder`,
// ImageU8::read_rgb when empty), else mid grey.
std::pair<std::vector<std::uint8_t>, ThumbnailSource> display_thumbnail_row(
    const ZuvoReconstruction& r, std::uint32_t image_index, const camera::photograph_cache::Decoder& decoder = {});

}  // namespace orvane_core::reconstruction
