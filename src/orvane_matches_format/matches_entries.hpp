/*
 * Names the archive entries: a constant where the name is fixed, and a function where the name
 * carries element counts. Readers rebuild a name from the counts in the metadata, so a count that
 * disagrees with the stored name makes the lookup fail before any array is interpreted. The
 * parameter letter tells which count is meant: n images, k image pairs, t matches, m cluster
 * members, c clusters, i two-view inliers.
 */
#pragma once

// Entry names of the `.matches` file. Array names carry their counts: "images/feature_counts.250.uint32.zst".

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane_matches_format::entries {

inline constexpr std::string_view METADATA = "metadata.json.zst";
inline constexpr std::string_view CONTENT_HASH = "content_hash.json.zst";

inline constexpr std::string_view IMAGES_METADATA = "images/metadata.json.zst";
inline constexpr std::string_view IMAGES_NAMES = "images/names.json.zst";
std::string images_feature_counts(std::uint64_t n);
std::string images_feature_tool_hashes(std::uint64_t n);
std::string images_sift_content_hashes(std::uint64_t n);
std::string images_image_dims(std::uint64_t n);

inline constexpr std::string_view PAIRS_METADATA = "image_pairs/metadata.json.zst";
// k counts pairs while t counts matches summed over the pairs, so the two kinds of name cannot
// share an argument.
std::string pairs_image_index_pairs(std::uint64_t k);
std::string pairs_match_counts(std::uint64_t k);
std::string pairs_match_descriptor_distances(std::uint64_t t);
std::string pairs_match_feature_indexes(std::uint64_t t);

inline constexpr std::string_view CLUSTERS_METADATA = "clusters/metadata.json.zst";
// `starts` is C + 1.
std::string clusters_cluster_starts(std::uint64_t starts);
// m is the total over the clusters of the file, not the size of one cluster.
std::string clusters_member_affine_shapes(std::uint64_t m);
std::string clusters_member_features(std::uint64_t m);
std::string clusters_member_images(std::uint64_t m);
std::string clusters_member_positions(std::uint64_t m);

inline constexpr std::string_view PATCHES_METADATA = "cluster_patches/metadata.json.zst";
std::string patches_member_consistency_residual(std::uint64_t m);
std::string patches_member_shift_px(std::uint64_t m);
std::string patches_member_status(std::uint64_t m);
std::string patches_member_zncc(std::uint64_t m);
std::string patches_reference_members(std::uint64_t c);

inline constexpr std::string_view TVG_METADATA = "two_view_geometries/metadata.json.zst";
inline constexpr std::string_view TVG_CONFIG_TYPES = "two_view_geometries/config_types.json.zst";
std::string tvg_config_indexes(std::uint64_t k);
std::string tvg_e_matrices(std::uint64_t k);
std::string tvg_f_matrices(std::uint64_t k);
std::string tvg_h_matrices(std::uint64_t k);
std::string tvg_inlier_counts(std::uint64_t k);
// Its count comes from the two-view metadata, whereas k in the neighbouring names is the top-level
// pair count.
std::string tvg_inlier_feature_indexes(std::uint64_t i);
std::string tvg_quaternions_wxyz(std::uint64_t k);
std::string tvg_translations_xyz(std::uint64_t k);

}  // namespace orvane_matches_format::entries
