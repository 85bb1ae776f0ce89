#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "orvane_progress/progress.hpp"

// Image pairs ranked by what the two images see in common: the points both observe, or the volume their
// view frusta share. Both drop pairs whose viewing directions are more than a threshold angle apart
// (dot product below cos(angle)), and list (i, j, value) with i < j, largest value first.
namespace orvane_core::analysis::image_pair_graph {

struct CovisibilityPair {
  std::uint32_t i = 0;
  std::uint32_t j = 0;
  std::uint32_t count = 0;
  bool operator==(const CovisibilityPair&) const = default;
};

struct FrustumPair {
  std::uint32_t i = 0;
  std::uint32_t j = 0;
  double volume = 0.0;
  bool operator==(const FrustumPair&) const = default;
};

// 3·n values: each image's unit viewing direction, −(third row of R), from its normalised quaternion
// (W, X, Y, Z, 4 values per image).
std::vector<double> compute_camera_directions(std::span<const double> quaternions_wxyz, std::size_t n);

// Each pair of images counts the points both observe (a point adds at most 1 to a pair). Equal counts
// come in ascending (i, j). Track columns of unequal length, an image index not below n or fewer than
// 4·n quaternion values are a contract break.
std::vector<CovisibilityPair> build_covisibility_pairs(std::span<const double> quaternions_wxyz,
                                                       std::size_t n,
                                                       std::span<const std::uint32_t> track_point_indexes,
                                                       double angle_threshold_deg,
                                                       std::span<const std::uint32_t> track_image_indexes);

// Per-image input of the frustum pairs, flat: one entry per image, `histogram_counts` B per image.
struct FrustumInputs {
  std::span<const double> fx, fy, cx, cy;
  std::span<const std::uint32_t> widths, heights;
  std::span<const std::uint32_t> histogram_counts;
  std::size_t bins = 0;
  std::span<const double> histogram_min_z, histogram_max_z;
};

// Each image's pinhole frustum between the depths at `near_percentile` and `far_percentile` of its
// depth histogram (its whole range when they meet or cross; no frustum when its minimum depth is NaN),
// and each pair's mean of two Monte Carlo estimates (`num_samples` each) of the volume one frustum shares
// with the other, kept when above 0. Image i's pairs draw from one ChaCha12 stream seeded with seed + i,
// on the process-wide pool, so the list does not depend on the thread count. Equal volumes come in
// ascending (i, j). Arrays shorter than n images need are a contract break. The estimates poll
// `progress`; a cancelled call stops with Cancelled. The form without it cannot be cancelled.
std::expected<std::vector<FrustumPair>, orvane_progress::Cancelled> build_frustum_intersection_pairs(
    std::span<const double> quaternions_wxyz, std::span<const double> translations, std::size_t n,
    double near_percentile, double far_percentile, double angle_threshold_deg, const FrustumInputs& inputs,
    std::size_t num_samples, std::uint64_t seed, const orvane_progress::Progress& progress);
inline std::vector<FrustumPair> build_frustum_intersection_pairs(
    std::span<const double> quaternions_wxyz, std::span<const double> translations, std::size_t n,
    double near_percentile, double far_percentile, double angle_threshold_deg, const FrustumInputs& inputs,
    std::size_t num_samples, std::uint64_t seed) {
  return *build_frustum_intersection_pairs(quaternions_wxyz, translations, n, near_percentile, far_percentile,
                                           angle_threshold_deg, inputs, num_samples, seed,
                                           orvane_progress::Progress::none());
}

}  // namespace orvane_core::analysis::image_pair_graph
