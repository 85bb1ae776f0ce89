#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "orvane_archive_io/decoded_entries.hpp"
#include "orvane_matches_format/matches_types.hpp"

namespace orvane_matches_format {

// Reads a whole `.matches` file of version 0 to 6 into the shape of version 6: every entry decoded
// in parallel first, then the version and flag gates, each section checked against the top-level
// counts and read with its exact byte length. Version 0 and 1 poses come back conjugated into our
// camera convention; the metadata says version 6. Array contents are not checked (see verify_matches).
std::expected<MatchesData, MatchesError> read_matches(const std::filesystem::path& path);

// The top-level metadata exactly as stored (no version gate), decoding nothing else.
std::expected<MatchesMetadata, MatchesError> read_matches_metadata(const std::filesystem::path& path);

// The stored metadata and the image names; ShapeMismatch "image names count {} != image_count {}"
// when they disagree.
std::expected<std::pair<MatchesMetadata, std::vector<std::string>>, MatchesError> read_matches_image_names(
    const std::filesystem::path& path);

// The section readers of read_matches over the decoded entries.
std::expected<PairsData, MatchesError> read_pairs_section(const orvane_archive_io::DecodedEntries& entries,
                                                          const MatchesMetadata& metadata);
std::expected<ClustersData, MatchesError> read_clusters_section(
    const orvane_archive_io::DecodedEntries& entries, const MatchesMetadata& metadata);
std::expected<ClusterPatchData, MatchesError> read_cluster_patches_section(
    const orvane_archive_io::DecodedEntries& entries, const MatchesMetadata& metadata);
std::expected<TwoViewGeometryData, MatchesError> read_tvg_section(
    const orvane_archive_io::DecodedEntries& entries, std::uint64_t pair_count);

}  // namespace orvane_matches_format
