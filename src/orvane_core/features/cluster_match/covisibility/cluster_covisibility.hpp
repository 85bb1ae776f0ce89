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
#include "orvane_core/features/cluster_match/covisibility/displacement/displacement_neighborhood.hpp"
#include "orvane_core/features/cluster_match/covisibility/displacement/displacement_tables.hpp"

namespace orvane_matches_format {
struct MatchesData;
}

namespace orvane_core::features::cluster_match::covisibility {

// The options of one seed-group step.
struct SeedGroupParams {
  std::size_t group_size = 5;    // the largest group
  std::uint32_t min_shared = 8;  // the smallest shared count of an edge or an addition
};

// One greedy group of mutually covisible images. The pair lists run over the upper triangle of the
// sorted group, row-major: (0,1), (0,2), ..., (1,2), ...
struct SeedImageGroup {
  std::vector<std::uint32_t> images;  // ascending
  std::pair<std::uint32_t, std::uint32_t> seed_pair;
  std::uint32_t seed_shared = 0;
  std::vector<std::uint32_t> pair_shared;
  // From the neighbourhood, zeros for pairs it does not hold; absent without one.
  std::optional<std::vector<float>> pair_displacement_magnitude;
  std::optional<std::vector<std::array<float, 2>>> pair_displacement_vector;
};

// How many clusters of the backbone every two images share: a dense symmetric n × n table with a zero
// diagonal (n at most 4096), and, when member positions are given, a sampled displacement table and the
// exhaustive displacement neighbourhood. Immutable once built; queries expect images below n.
struct ClusterCovisibility {
  std::vector<std::uint32_t> counts;  // n × n, row-major
  std::optional<displacement::DisplacementTables> displacement;
  std::optional<displacement::DisplacementNeighborhood> neighborhood;
  std::size_t num_images = 0;

  // Counts the clusters in which two images both have an accepted member (`member_accepted` nonzero,
  // every member without a mask). With `positions` (one (x, y) per member) it also draws one member
  // pair per cluster with SplitMix64 from `seed` into the sampled tables and builds the neighbourhood.
  // Refuses more than 4096 images, bad offsets, a mask or positions not parallel to the members, and a
  // member image not below `num_images`, in that order.
  static std::expected<ClusterCovisibility, CovisibilityError> from_clusters_with_positions(
      std::span<const std::uint32_t> cluster_starts, std::span<const std::uint32_t> member_images,
      std::optional<std::span<const std::uint8_t>> member_accepted, std::size_t num_images,
      std::optional<std::span<const std::array<float, 2>>> positions, std::uint64_t seed);

  // From an open `.matches` record: its backbone, member positions when stored, the reference and kept
  // members when it has cluster patches, and its image count.
  static std::expected<ClusterCovisibility, CovisibilityError> from_matches(
      const orvane_matches_format::MatchesData& matches, std::uint64_t seed);

  // The n counts of image i.
  std::span<const std::uint32_t> row(std::uint32_t i) const;
  // The candidates sharing at least one cluster with `image`, duplicates kept, by descending count and
  // then ascending index.
  std::vector<std::uint32_t> rank_by_covisibility(std::uint32_t image,
                                                  std::span<const std::uint32_t> candidates) const;
  // The fraction of all images in `images` or sharing at least `min_shared` clusters with one of them.
  double reach(std::span<const std::uint32_t> images, std::uint32_t min_shared) const;
  // The thinning sweep: by descending isolation (smallest sampled partner displacement) with sampled
  // tables, else 0..n-1.
  std::vector<std::uint32_t> sweep_order() const;
  // Keeps the first image of `order`, then each image whose best count g against the kept ones lies in
  // [tau/8, tau); ascending.
  std::vector<std::uint32_t> thin_in_order(std::span<const std::uint32_t> order, double tau) const;
  std::vector<std::uint32_t> thin(double tau) const { return thin_in_order(sweep_order(), tau); }
  // The thinned subset closest in size to `target` over 25 bisection steps of tau in [1, median row peak].
  std::vector<std::uint32_t> thin_to(std::size_t target) const;
  // One seed-group step against `excluded` (n flags): the strongest remaining edge of at least
  // `min_shared`, grown greedily to `group_size` images; marks the group's images. None when no edge
  // qualifies, leaving the mask as it was.
  std::optional<SeedImageGroup> next_seed_image_group(std::span<bool> excluded,
                                                      const SeedGroupParams& params) const;
};

}  // namespace orvane_core::features::cluster_match::covisibility
