#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/features/feature_match/sweep.hpp"

namespace orvane_core::features::feature_match::pair_matching {

using geometric_filter::GeometricFilterConfig;
using geometric_filter::Mat3;
using geometric_filter::Vec3;
using sweep::MutualMatch;

struct ImageView {
  const Mat3& k;
  const Mat3& r;
  const Vec3& t;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const double> positions;
  std::span<const std::uint8_t> descriptors;
  std::size_t count = 0;
  std::optional<std::span<const double>> affines;
};

// Whether an epipole (unit null vector) lies in or within `margin` pixels of a width × height image.
bool epipole_is_near(const std::array<double, 3>& e, std::uint32_t width, std::uint32_t height, double margin);

// Mutual matches of two posed images, ascending by index1: the polar sweep when an epipole is in or
// near its image, otherwise the rectified y-window sweep. Empty for a singular K or cameras sharing
// a centre.
std::vector<MutualMatch> match_image_pair(const ImageView& image1, const ImageView& image2, std::size_t dim,
                                          std::size_t window_size, std::optional<double> threshold,
                                          std::uint32_t rectification_margin,
                                          const std::optional<GeometricFilterConfig>& config);

struct BatchInputs {
  std::span<const std::array<std::uint32_t, 2>> pairs;
  std::span<const Mat3> intrinsics;
  std::span<const Mat3> rotations;
  std::span<const Vec3> translations;
  std::span<const std::uint32_t> camera_indices;
  std::span<const std::span<const double>> positions;
  std::span<const std::span<const std::uint8_t>> descriptors;
  std::span<const std::size_t> counts;
  std::span<const std::uint32_t> widths;
  std::span<const std::uint32_t> heights;
  std::optional<std::span<const std::span<const double>>> affines;
};

// One match list per pair, in pair order; one pool task per pair.
std::vector<std::vector<MutualMatch>> match_image_pairs_batch(const BatchInputs& in, std::size_t dim,
                                                              std::size_t window_size,
                                                              std::optional<double> threshold,
                                                              std::uint32_t rectification_margin,
                                                              const std::optional<GeometricFilterConfig>& config);

}  // namespace orvane_core::features::feature_match::pair_matching
