#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvane_core/features/sift/params.hpp"

namespace orvane_core::features::sift {

// One octave: Gaussian levels of one size, level 0 first.
struct Octave {
  std::vector<GrayImage> levels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The Gaussian scale space, finest octave first. Level j of an octave has blur σ·2^(j/L) in that octave's
// pixels. build_chain gives every octave levels 0 … L; extend_octave adds L + 1 and L + 2.
struct ScaleSpace {
  std::vector<Octave> octaves;
  std::vector<double> step_sigmas;  // L + 2 blurs: level j to j + 1
  double sigma = 1.6;
  double blur_radius_factor = 2.25;
  std::uint32_t octave_layers = 3;
  bool double_image = true;

  // Upsamples (double_image) or copies the input, brings it to blur σ, and builds every octave's levels
  // 0 … L, decimating level L into the next octave. An empty image gives no octaves.
  static ScaleSpace build_chain(const GrayImage& image, const SiftParams& params);
  // Completes octave `o` to L + 3 levels (no effect when complete); `o` must exist (contract break).
  void extend_octave(std::size_t o);
};

// Number of octaves for a base image of this size.
std::uint32_t octave_count(std::uint32_t base_width, std::uint32_t base_height);

// Bilinear 2× upsampling with aligned pixel centres.
GrayImage upsample_2x(const GrayImage& src);
// Every second sample from (0, 0): max(⌊W/2⌋, 1) × max(⌊H/2⌋, 1).
GrayImage decimate_2x(const GrayImage& src);

}  // namespace orvane_core::features::sift
