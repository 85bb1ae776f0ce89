#pragma once

#include <cstdint>
#include <span>

#include "orvane_core/camera/image.hpp"
#include "orvane_core/camera/warp_map.hpp"

// The bilinear-with-mip-levels resampling of a context tile in one pass over its warp map: the level of
// each pixel comes from the major singular value of its Jacobian alone, so neither the rest of the
// decomposition nor the packed caches are built. The bytes equal those of compute_svd followed by
// remap_bilinear_mip, and the values and gradients those of remap_bilinear_mip_with_grad_into.
namespace orvane_core::camera::mip_render {

// Whether the map can take the one-pass route: at least 2 × 2 and without a wrap period.
bool usable(const camera::warp_map::WarpMap& map);

// Per pixel of the (usable) map, the pyramid level to sample, 255 where the pixel has no source.
void levels_into(const camera::warp_map::WarpMap& map, std::size_t levels, std::span<std::uint8_t> out);
// The same, and into `jacobians` (4·width·height floats) every pixel's Jacobian exactly as the map's
// compute_jacobians gives it, from the one pass over the coordinates.
void levels_and_jacobians_into(const camera::warp_map::WarpMap& map, std::size_t levels,
                               std::span<std::uint8_t> out, std::span<float> jacobians);

// Samples every pixel of the map at its level into `out` (width·height·channels bytes, zeroed by the
// caller where a pixel is left unsampled); returns the count of sampled pixels.
std::uint64_t sample_into(const camera::image::ImageU8Pyramid& pyramid, const camera::warp_map::WarpMap& map,
                          std::span<const std::uint8_t> levels, std::span<std::uint8_t> out);

// sample_into writing zeros where a pixel is left unsampled, so that `out` needs no clearing first.
std::uint64_t sample_filled_into(const camera::image::ImageU8Pyramid& pyramid,
                                 const camera::warp_map::WarpMap& map, std::span<const std::uint8_t> levels,
                                 std::span<std::uint8_t> out);

// The unrounded values and source-pixel gradients of every pixel at its level into `out` (resized and
// zeroed first); returns the count of sampled pixels.
std::uint64_t sample_with_grad_into(const camera::image::ImageU8Pyramid& pyramid,
                                    const camera::warp_map::WarpMap& map, std::span<const std::uint8_t> levels,
                                    camera::image::ImageF32WithGrad& out);

// The values of sample_with_grad_into alone: its gradient planes are sized but left unwritten.
std::uint64_t sample_unrounded_into(const camera::image::ImageU8Pyramid& pyramid,
                                    const camera::warp_map::WarpMap& map, std::span<const std::uint8_t> levels,
                                    camera::image::ImageF32WithGrad& out);

// Adds one resampling to the remappers' profile counters (when profiling is on), as they count their own.
void count_remap(const camera::warp_map::WarpMap& map, std::uint64_t sampled, std::size_t channels);

}  // namespace orvane_core::camera::mip_render
