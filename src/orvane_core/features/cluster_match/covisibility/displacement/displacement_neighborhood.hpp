#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvane_core/features/cluster_match/covisibility/covisibility_error.hpp"

namespace orvane_core::features::cluster_match::covisibility::displacement {

// The running sums of one image pair while a neighbourhood is built.
struct PairAccum {
  double magnitude_sum = 0.0;
  double dx_sum = 0.0;
  double dy_sum = 0.0;
  std::uint32_t shared = 0;
  std::uint32_t samples = 0;
};

// (lower image, higher image).
using PairKey = std::pair<std::uint32_t, std::uint32_t>;

// The compact export: one row per pair, sorted by (i, j) with i < j; vectors run from i to j.
struct NeighborhoodArrays {
  std::vector<std::uint32_t> i;
  std::vector<std::uint32_t> j;
  std::vector<std::uint32_t> count;
  std::vector<double> mean_magnitude;
  std::vector<std::array<double, 2>> mean_vector;
};

// One entry of an image's row.
struct NeighborMagnitude {
  std::uint32_t partner;
  std::uint32_t shared;
  double mean_magnitude;
};

// The exhaustive sparse table of covisible image pairs: per pair the shared-cluster count and the mean
// keypoint displacement (magnitude and vector, pixels) over every pair of accepted members on the two
// images. Compressed rows: each pair is stored in both of its images' rows, partners ascending; the
// vector always runs from the lower-indexed image's keypoint to the higher-indexed one's.
struct DisplacementNeighborhood {
  std::vector<std::size_t> row_starts;  // n + 1
  std::vector<std::uint32_t> partners;
  std::vector<std::uint32_t> shared;
  std::vector<double> mean_magnitude;
  std::vector<std::array<double, 2>> mean_vector;
  std::size_t num_images = 0;

  // From a cluster backbone with one (x, y) position per member; `member_accepted` (nonzero = counts)
  // keeps only some members. Refuses bad offsets, a mask or positions not parallel to the members, a
  // member image not below `num_images`, and more than 4096 images (the dense slot table), in that order.
  static std::expected<DisplacementNeighborhood, CovisibilityError> from_clusters(
      std::span<const std::uint32_t> cluster_starts, std::span<const std::uint32_t> member_images,
      std::optional<std::span<const std::uint8_t>> member_accepted, std::size_t num_images,
      std::span<const std::array<float, 2>> positions);

  // From pair rows as `to_arrays` gives them, in either orientation (a vector given from the higher to
  // the lower image is turned round); without vectors every vector is zero. No bound on `num_images`.
  static std::expected<DisplacementNeighborhood, CovisibilityError> from_arrays(
      std::span<const std::uint32_t> i, std::span<const std::uint32_t> j,
      std::span<const std::uint32_t> shared, std::span<const double> mean_magnitude,
      std::optional<std::span<const std::array<double, 2>>> mean_vector, std::size_t num_images);

  // From accumulators sorted by key, keys distinct with lower < higher < `num_images`.
  static DisplacementNeighborhood from_sorted_pairs(std::size_t num_images,
                                                    std::span<const std::pair<PairKey, PairAccum>> pairs);

  // The position of partner j in row i; none for i = j or an unrealised pair. Both below num_images.
  std::optional<std::size_t> entry(std::uint32_t i, std::uint32_t j) const;
  // (shared count, mean vector from the lower to the higher image), or none.
  std::optional<std::pair<std::uint32_t, std::array<double, 2>>> pair_vector(std::uint32_t i,
                                                                             std::uint32_t j) const;
  // (shared count, mean magnitude), or none.
  std::optional<std::pair<std::uint32_t, double>> pair_magnitude(std::uint32_t i, std::uint32_t j) const;
  // The row of `image`, partners ascending.
  std::vector<NeighborMagnitude> neighbors_magnitude(std::uint32_t image) const;
  // At most k partners sharing at least `min_shared` clusters with `image`, by mean magnitude (IEEE total
  // order), ascending or, with `farthest`, descending; equal magnitudes by ascending partner.
  std::vector<std::uint32_t> ranked_partners(std::uint32_t image, std::size_t k, std::uint32_t min_shared,
                                             bool farthest) const;
  std::vector<std::uint32_t> nearest(std::uint32_t image, std::size_t k, std::uint32_t min_shared) const {
    return ranked_partners(image, k, min_shared, false);
  }
  std::vector<std::uint32_t> farthest(std::uint32_t image, std::size_t k, std::uint32_t min_shared) const {
    return ranked_partners(image, k, min_shared, true);
  }
  // Every pair once, sorted by (i, j).
  NeighborhoodArrays to_arrays() const;

  bool operator==(const DisplacementNeighborhood&) const = default;
};

}  // namespace orvane_core::features::cluster_match::covisibility::displacement
