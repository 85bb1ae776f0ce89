#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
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

// The first reason a backbone cannot be expanded over a corpus of `n_rows` rows, in the order the
// bindings check it: member array lengths, cluster_starts (an empty list passes when
// `empty_starts_ok`), image_starts, then each member's image and feature. Nothing when it is sound.
std::optional<std::string> backbone_refusal(std::span<const std::uint32_t> cluster_starts,
                                            std::span<const std::uint32_t> member_images,
                                            std::span<const std::uint32_t> member_features,
                                            std::size_t n_rows, std::span<const std::uint32_t> image_starts,
                                            bool empty_starts_ok);

// Every pair of members of each cluster as a match (earlier member first), sorted by (image a,
// image b, feature a, feature b) and grouped by image pair; the distance is the f32 of the double
// root of the exact integer sum of squared byte differences of rows image_starts[image] + feature.
// A backbone that breaks its CSR invariants or names a member outside its image is a contract break.
PairMatches clusters_to_pair_matches(const Clusters& clusters, const DescriptorMatrix& descriptors,
                                     std::span<const std::uint32_t> image_starts);

}  // namespace orvane_core::features::cluster_match
