#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvane_core/features/cluster_match/background_floor_clusters.hpp"

namespace orvane_core::features::cluster_match {

// The image-pair layout of a `.matches` file: P sorted pairs, their match counts, and per match the
// two feature indexes and the Euclidean descriptor distance, grouped by pair.
struct PairMatches {
  std::vector<std::uint32_t> image_index_pairs;      // P × 2, flat
  std::vector<std::uint32_t> match_counts;           // P
  std::vector<std::uint32_t> match_feature_indexes;  // M × 2, flat
  std::vector<float> match_descriptor_distances;     // M
  friend bool operator==(const PairMatches&, const PairMatches&) = default;
};

// Every pair of members of each cluster as a match (earlier member first), sorted by (image a,
// image b, feature a, feature b) and grouped by image pair; the distance is the f32 of the double
// root of the exact integer sum of squared byte differences of rows image_starts[image] + feature.
// A backbone that breaks its CSR invariants or names a member outside its image is a contract break.
PairMatches clusters_to_pair_matches(const Clusters& clusters, const DescriptorMatrix& descriptors,
                                     std::span<const std::uint32_t> image_starts);

}  // namespace orvane_core::features::cluster_match
