#pragma once

// Value-level checks of `.matches` arrays on their raw little-endian bytes, as the verifier reads
// them. Each appends problem sentences and never fails; a check indexes an array only after the checks
// guarding it passed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane_archive_io/zstd_frame.hpp"
#include "orvane_matches_format/matches_types.hpp"

namespace orvane_matches_format {

using Problems = std::vector<std::string>;
using orvane_archive_io::Bytes;

struct PairsRaw {
  Bytes image_index_pairs;
  Bytes match_counts;
  Bytes match_feature_indexes;
};

struct ClusterBackbone {
  Bytes cluster_starts;
  Bytes member_images;
  Bytes member_features;
  std::optional<Bytes> member_positions;      // absent below version 6
  std::optional<Bytes> member_affine_shapes;  // absent below version 6
  std::uint64_t cluster_count = 0;
  std::uint64_t member_count = 0;
  bool structure_ok = false;  // cluster_starts is a valid partition of the members
};

struct ClusterPatchRaw {
  Bytes member_consistency_residual;
  Bytes member_shift_px;
  Bytes member_status;
  Bytes member_zncc;
  Bytes reference_members;
};

// Byte length 8N, then the first zero width or height.
void check_image_dims(std::span<const std::uint8_t> image_dims, std::uint64_t n, Problems& problems);

// Every wrong length of the three pair arrays and of feature_counts; true when all are right.
bool check_pair_array_lengths(const PairsRaw& pairs, std::span<const std::uint8_t> feature_counts,
                              std::uint64_t k, std::uint64_t t, std::uint64_t n, Problems& problems);
// The first pair that is not i < j < N or not strictly after its predecessor.
void check_pair_ordering(std::span<const std::uint8_t> image_index_pairs, std::uint64_t k, std::uint64_t n,
                         Problems& problems);
// The 64-bit sum against T (an empty sum is 0), then zero counts; true when the sum is T.
bool check_match_counts(std::span<const std::uint8_t> match_counts, std::uint64_t t, Problems& problems);
// The first match whose feature index is not below its image's feature count.
void check_match_feature_bounds(const PairsRaw& pairs, std::span<const std::uint8_t> feature_counts,
                                std::uint64_t k, std::uint64_t t, std::uint64_t n, Problems& problems);

// The first two-view inlier that is none of its pair's matches ("inlier (<a>, <b>) at index <row> for
// pair <k> is not in candidate matches", the writer's refusal). Runs only on arrays whose lengths and
// sums were found right: K pairs whose match counts sum to the T matches, K inlier counts summing to the
// inlier rows.
void check_inliers_in_matches(const PairsRaw& pairs, std::span<const std::uint8_t> inlier_counts,
                              std::span<const std::uint8_t> inlier_feature_indexes, std::uint64_t k,
                              Problems& problems);

// The "cluster_count" and "member_count" of a section's metadata against C and M.
void check_section_counts(std::string_view section, const JsonValue& metadata, std::uint64_t c,
                          std::uint64_t m, Problems& problems);

// Lengths, partition, member bounds and NaNs of the cluster backbone; sets backbone.structure_ok.
void check_clusters_structure(ClusterBackbone& backbone, std::span<const std::uint8_t> feature_counts,
                              std::uint64_t n, Problems& problems);
bool check_cluster_patch_lengths(const ClusterPatchRaw& patches, std::uint64_t c, std::uint64_t m,
                                 Problems& problems);
void check_member_statuses(std::span<const std::uint8_t> member_status, Problems& problems);
void check_cluster_references(const ClusterPatchRaw& patches, const ClusterBackbone& backbone,
                              Problems& problems);

// Why a version 3 to 5 cluster file cannot be read: its member geometry is not in the file.
std::string old_cluster_file_sentence(std::uint32_t version, bool has_cluster_patches);

// Whether the section metadata holds `key` as a non-negative JSON integer equal to `want` (a missing
// key, another type, a negative or fractional number all differ).
bool section_count_equals(const JsonValue& metadata, std::string_view key, std::uint64_t want);

// "<name> byte length <len> != expected <want>" when they differ; true when equal.
bool check_byte_length(std::string_view name, std::size_t length, std::uint64_t want, Problems& problems);

}  // namespace orvane_matches_format
