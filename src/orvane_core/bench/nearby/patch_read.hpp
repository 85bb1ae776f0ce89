#pragma once

// The queried pixel's own 11 × 11 patch read in other photographs at distances along its ray, each read
// scored by zero-normalised cross-correlation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/bench/nearby/grey.hpp"
#include "orvane_core/bench/nearby/sighting.hpp"

namespace orvane_core::bench::nearby {

inline constexpr std::size_t kPatchSide = 11;
inline constexpr std::size_t kPatchSamples = kPatchSide * kPatchSide;
// The sample at the pixel itself.
inline constexpr std::size_t kPatchCentre = 60;
inline constexpr std::size_t kMiddleSamples = 25;

// The 11 offsets of a grid of radius r: −r + k·(2r/10) for k = 0…9, and exactly +r.
std::array<double, kPatchSide> patch_offsets(double radius_px);
// The 25 samples whose row and column are both 3 to 7.
const std::array<bool, kPatchSamples>& patch_middle_mask();
// ZNCC in double precision, each side about its own mean; −1 when the denominator is not above 1e-6.
double zncc(std::span<const float> a, std::span<const float> b);

struct PatchSamples {
  std::array<float, kPatchSamples> template_values{};  // the queried patch, grid order
  std::array<bool, kPatchSamples> middle_mask{};
  std::vector<float> values;  // distances × images × 121; NaN where not read
};

struct PatchRead {
  std::vector<std::uint32_t> images;  // as the caller named them
  std::vector<double> distances;      // as the caller gave them
  std::optional<PatchSamples> samples;
  std::vector<double> whole;    // distances × images: ZNCC of the 121 samples; −1 where not read
  std::vector<double> middle;   // distances × images: ZNCC of the 25 middle samples; −1 where not read
  std::vector<double> centres;  // distances × images × 2: where the patch centre landed; NaN where not read
  double middle_std = 0.0;      // of the queried patch's 25 middle samples

  std::size_t index(std::size_t distance, std::size_t image) const {
    return distance * images.size() + image;
  }
};

// Reads the 11 × 11 patch of radius radius_px around `pixel` of `image` in each of read_images at each
// distance along the pixel's unit ray from its camera centre (a distance that is not finite reads the
// patch as directions). Each read lies in the plane facing the queried camera at that distance, and is
// either complete or skipped: behind the camera, its centre within r/2 of the photograph's edge, or a
// sample off the photograph. None when the queried patch runs off its photograph or is flat (standard
// deviation below 0.001). Every image index must be below both images and grey (a contract).
std::optional<PatchRead> read_patch_along_ray(std::span<const ProjectedImage> images, const GreyImages& grey,
                                              std::uint32_t image, const Vec2& pixel, double radius_px,
                                              std::span<const double> distances,
                                              std::span<const std::uint32_t> read_images, bool samples);

}  // namespace orvane_core::bench::nearby
