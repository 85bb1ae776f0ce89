#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane_matches_format/matches_types.hpp"

namespace orvane_matches_format {

// The options of MatchesData::select_clusters.
struct ClusterSelect {
  // Member statuses that survive; applies only when the source has cluster patches.
  std::vector<ClusterMemberStatus> accepted_statuses = {ClusterMemberStatus::reference,
                                                        ClusterMemberStatus::kept};
  // When present, only these images remain (in source order), and only members on them survive.
  std::optional<std::vector<std::string>> restrict_images;
  // When present, only these source clusters are considered.
  std::optional<std::vector<std::uint32_t>> restrict_cluster_ids;
  // Least number of distinct images a cluster's surviving members must cover; at least 2.
  std::uint32_t min_span = 2;

  // The provenance record stored under matching_options "cluster_selection": the options, the
  // source's content digest and the source's own record, if any, under "source_selection".
  JsonValue provenance(const std::string& source_content_xxh128, const JsonValue* source_selection) const;
};

}  // namespace orvane_matches_format
