#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/features/feature_match/geometric_filter.hpp"

namespace orvane_core::features::feature_match::sweep {

using geometric_filter::GeometricFilterConfig;
using geometric_filter::StereoPairGeometry;

// Switches the sweeps into geometric mode; borrows everything.
struct GeometricInputs {
  std::span<const double> affines1;
  std::span<const double> affines2;
  const StereoPairGeometry& geometry;
  const GeometricFilterConfig& config;
  // Where the filter judges each keypoint when it differs from the swept positions (same rows);
  // empty means the swept positions themselves.
  std::span<const double> filter_positions1{};
  std::span<const double> filter_positions2{};
};

// One match of a one-way pass: rows in the order given.
struct OneWayMatch {
  std::uint32_t row1 = 0;
  std::uint32_t row2 = 0;
  double distance = 0.0;
  bool operator==(const OneWayMatch&) const = default;
};

// One mutual match: rows of the caller's unsorted arrays.
struct MutualMatch {
  std::uint32_t idx1 = 0;
  std::uint32_t idx2 = 0;
  double distance = 0.0;
  bool operator==(const MutualMatch&) const = default;
};

// One-way passes return at most one match per image-1 row, ascending by row1.
std::vector<OneWayMatch> match_one_way_sweep_inner(std::span<const double> keypoints1,
                                                   std::span<const std::uint8_t> descriptors1, std::size_t n1,
                                                   std::span<const double> keypoints2,
                                                   std::span<const std::uint8_t> descriptors2, std::size_t n2,
                                                   std::size_t window_size, std::optional<double> threshold,
                                                   const std::optional<GeometricInputs>& geometric);

std::vector<OneWayMatch> match_one_way_sweep(std::span<const double> keypoints1,
                                             std::span<const std::uint8_t> descriptors1, std::size_t n1,
                                             std::span<const double> keypoints2,
                                             std::span<const std::uint8_t> descriptors2, std::size_t n2,
                                             std::size_t window_size, std::optional<double> threshold);

std::vector<OneWayMatch> match_one_way_sweep_geometric(
    std::span<const double> keypoints1, std::span<const std::uint8_t> descriptors1, std::size_t n1,
    std::span<const double> keypoints2, std::span<const std::uint8_t> descriptors2, std::size_t n2,
    std::size_t window_size, std::optional<double> threshold, std::span<const double> affines1,
    std::span<const double> affines2, const StereoPairGeometry& geometry, const GeometricFilterConfig& config);

// Stable order of rows by y, then x; NaN comparisons count as equal.
std::vector<std::uint32_t> argsort_by_y(std::span<const double> keypoints, std::size_t n);

// The pair seen from image 2: cameras exchanged, in-plane rotation transposed.
StereoPairGeometry reverse_geometry(const StereoPairGeometry& geometry);

// Mutual best matches, ascending by idx1.
std::vector<MutualMatch> mutual_best_match_sweep_inner(std::span<const double> keypoints1,
                                                       std::span<const std::uint8_t> descriptors1, std::size_t n1,
                                                       std::span<const double> keypoints2,
                                                       std::span<const std::uint8_t> descriptors2, std::size_t n2,
                                                       std::size_t dim, std::size_t window_size,
                                                       std::optional<double> threshold,
                                                       const std::optional<GeometricInputs>& geometric);

std::vector<MutualMatch> mutual_best_match_sweep(std::span<const double> keypoints1,
                                                 std::span<const std::uint8_t> descriptors1, std::size_t n1,
                                                 std::span<const double> keypoints2,
                                                 std::span<const std::uint8_t> descriptors2, std::size_t n2,
                                                 std::size_t dim, std::size_t window_size,
                                                 std::optional<double> threshold);

std::vector<MutualMatch> mutual_best_match_sweep_geometric(
    std::span<const double> keypoints1, std::span<const std::uint8_t> descriptors1, std::size_t n1,
    std::span<const double> keypoints2, std::span<const std::uint8_t> descriptors2, std::size_t n2, std::size_t dim,
    std::size_t window_size, std::optional<double> threshold, std::span<const double> affines1,
    std::span<const double> affines2, const StereoPairGeometry& geometry, const GeometricFilterConfig& config);

}  // namespace orvane_core::features::feature_match::sweep
