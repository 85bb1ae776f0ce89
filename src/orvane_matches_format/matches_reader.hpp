#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane_archive_io/decoded_entries.hpp"
#include "orvane_matches_format/matches_types.hpp"

namespace orvane_matches_format {

// Reads a whole `.matches` file of version 0 to 6 into the shape of version 6: every entry decoded
// in parallel first (those outside read_layout only checked, within the limit of an entry without a
// shape, and dropped), then the version and flag gates, each section checked against the top-level
// counts and read with its exact byte length. Version 0 and 1 poses come back conjugated into our
// camera convention; the metadata says version 6. Array contents are not checked (see verify_matches).
std::expected<MatchesData, MatchesError> read_matches(const std::filesystem::path& path);

// Every entry read_matches takes from a file with this metadata (its version and flags pick the
// sections), with the bytes that the counts give each array; the two-view inlier entry is named by
// the two-view metadata's `inlier_count`, and left out when that is unknown.
orvane_archive_io::ExpectedEntries read_layout(const MatchesMetadata& metadata,
                                               std::optional<std::uint64_t> inlier_count);
// The layout of the file's own metadata and two-view metadata, as stored; only the two top-level
// records when its metadata does not parse (the read then reports why).
orvane_archive_io::ExpectedEntries read_layout(const orvane_archive_io::ZipReader& zip);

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
