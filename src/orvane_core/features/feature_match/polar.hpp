#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/features/feature_match/sweep.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::feature_match::polar {

using sweep::GeometricInputs;
using sweep::MutualMatch;
using sweep::OneWayMatch;

// Kept keypoints about an epipole, in input order.
struct PolarView {
  std::vector<double> angles;
  std::vector<double> radii;
  std::vector<std::uint32_t> rows;
};

// Keeps rows at least min_radius from the epipole (NaN dropped).
PolarView cartesian_to_polar(std::span<const double> positions, std::size_t n, std::array<double, 2> epipole,
                             double min_radius);

// The median turn between directions about e1 and their epipolar lines in image 2.
double compute_angle_offset(const std::array<double, 9>& f);

// A sorted list extended across the ±π seam: last `before` rows, all rows, first `after` rows.
struct Wraparound {
  std::size_t rows = 0;
  std::size_t before = 0;
  std::size_t after = 0;

  template <typename T>
  std::vector<T> extend_rows(std::span<const T> source, std::size_t width) const {
    ORVANE_CHECK(source.size() / std::max<std::size_t>(width, 1) >= rows && after <= rows && before <= rows,
                 "index out of range: seam copy beyond the source rows");
    std::vector<T> out;
    out.reserve((rows + before + after) * width);
    out.insert(out.end(), source.begin() + (rows - before) * width, source.begin() + rows * width);
    out.insert(out.end(), source.begin(), source.begin() + rows * width);
    out.insert(out.end(), source.begin(), source.begin() + after * width);
    return out;
  }
};

struct PolarGeometricInputs {
  std::span<const double> query_positions;
  std::span<const double> query_affines;
  std::span<const double> candidate_positions;
  std::span<const double> candidate_affines;
  const sweep::StereoPairGeometry& geometry;
  const sweep::GeometricFilterConfig& config;
};

// Query rows (sorted) to candidate rows (sorted), ascending by query row.
std::vector<OneWayMatch> polar_match_one_way(std::span<const double> query_angles,
                                             std::span<const std::uint8_t> query_descriptors,
                                             std::span<const double> candidate_angles,
                                             std::span<const std::uint8_t> candidate_descriptors, std::size_t dim,
                                             std::size_t window_size, std::optional<double> threshold,
                                             const std::optional<PolarGeometricInputs>& geometric);

// Mutual best matches over angle about the epipoles, ascending by idx1; none when an epipole lies at infinity.
std::optional<std::vector<MutualMatch>> polar_mutual_best_match_inner(
    std::span<const double> positions1, std::span<const std::uint8_t> descriptors1, std::size_t n1,
    std::span<const double> positions2, std::span<const std::uint8_t> descriptors2, std::size_t n2, std::size_t dim,
    const std::array<double, 9>& f, std::size_t window_size, std::optional<double> threshold, double min_radius,
    const std::optional<GeometricInputs>& geometric);

std::optional<std::vector<MutualMatch>> polar_mutual_best_match(
    std::span<const double> positions1, std::span<const std::uint8_t> descriptors1, std::size_t n1,
    std::span<const double> positions2, std::span<const std::uint8_t> descriptors2, std::size_t n2, std::size_t dim,
    const std::array<double, 9>& f, std::size_t window_size, std::optional<double> threshold, double min_radius);

std::optional<std::vector<MutualMatch>> polar_mutual_best_match_geometric(
    std::span<const double> positions1, std::span<const std::uint8_t> descriptors1, std::size_t n1,
    std::span<const double> positions2, std::span<const std::uint8_t> descriptors2, std::size_t n2, std::size_t dim,
    const std::array<double, 9>& f, std::size_t window_size, std::optional<double> threshold, double min_radius,
    std::span<const double> affines1, std::span<const double> affines2, const sweep::StereoPairGeometry& geometry,
    const sweep::GeometricFilterConfig& config);

}  // namespace orvane_core::features::feature_match::polar
