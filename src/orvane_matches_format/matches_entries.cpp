/*
 * Builds the archive entry names of the arrays in a matches file, one function per array, from a
 * fixed path, the array's dimensions and its element type. Since the dimensions go into the call,
 * a caller must know the counts before it can ask for a name. Keeping path, shape and type
 * together here lets code that writes an entry and code that looks it up agree on all three.
 */
#include "orvane_matches_format/matches_entries.hpp"

#include "orvane_archive_io/entry_name.hpp"

namespace orvane_matches_format::entries {

namespace {
using orvane_archive_io::array_entry_name;
using T = orvane_archive_io::ElementType;
}  // namespace

std::string images_feature_counts(std::uint64_t n) {
  return array_entry_name("images/feature_counts", {n}, T::uint32);
}
// Hashes are 128-bit elements, one per image, so the shape has a single dimension and no byte
// axis.
std::string images_feature_tool_hashes(std::uint64_t n) {
  return array_entry_name("images/feature_tool_hashes", {n}, T::uint128);
}
std::string images_sift_content_hashes(std::uint64_t n) {
  return array_entry_name("images/sift_content_hashes", {n}, T::uint128);
}
std::string images_image_dims(std::uint64_t n) {
  return array_entry_name("images/image_dims", {n, 2}, T::uint32);
}

std::string pairs_image_index_pairs(std::uint64_t k) {
  return array_entry_name("image_pairs/image_index_pairs", {k, 2}, T::uint32);
}
std::string pairs_match_counts(std::uint64_t k) {
  return array_entry_name("image_pairs/match_counts", {k}, T::uint32);
}
// Sized by the total number of matches over all pairs, like the feature indexes below, and not by
// the number of pairs.
std::string pairs_match_descriptor_distances(std::uint64_t t) {
  return array_entry_name("image_pairs/match_descriptor_distances", {t}, T::float32);
}
std::string pairs_match_feature_indexes(std::uint64_t t) {
  return array_entry_name("image_pairs/match_feature_indexes", {t, 2}, T::uint32);
}

// Takes the length of the array itself, which is one more than the cluster count: 3 clusters need
// 4 starts. Passing the cluster count would name a different shape.
std::string clusters_cluster_starts(std::uint64_t starts) {
  return array_entry_name("clusters/cluster_starts", {starts}, T::uint32);
}
// One 2 by 2 matrix per member, which makes 4 floats or 16 bytes.
std::string clusters_member_affine_shapes(std::uint64_t m) {
  return array_entry_name("clusters/member_affine_shapes", {m, 2, 2}, T::float32);
}
std::string clusters_member_features(std::uint64_t m) {
  return array_entry_name("clusters/member_features", {m}, T::uint32);
}
std::string clusters_member_images(std::uint64_t m) {
  return array_entry_name("clusters/member_images", {m}, T::uint32);
}
std::string clusters_member_positions(std::uint64_t m) {
  return array_entry_name("clusters/member_positions", {m, 2}, T::float32);
}

std::string patches_member_consistency_residual(std::uint64_t m) {
  return array_entry_name("cluster_patches/member_consistency_residual", {m}, T::float32);
}
std::string patches_member_shift_px(std::uint64_t m) {
  return array_entry_name("cluster_patches/member_shift_px", {m}, T::float32);
}
// A single byte per member, unlike the 4-byte values of the other member arrays in this section.
std::string patches_member_status(std::uint64_t m) {
  return array_entry_name("cluster_patches/member_status", {m}, T::uint8);
}
std::string patches_member_zncc(std::uint64_t m) {
  return array_entry_name("cluster_patches/member_zncc", {m}, T::float32);
}
// The one patch array sized by clusters instead of members.
std::string patches_reference_members(std::uint64_t c) {
  return array_entry_name("cluster_patches/reference_members", {c}, T::uint32);
}

std::string tvg_config_indexes(std::uint64_t k) {
  return array_entry_name("two_view_geometries/config_indexes", {k}, T::uint8);
}
// The matrices and poses use 64-bit floats, while the geometry of cluster members is stored in 32
// bits.
std::string tvg_e_matrices(std::uint64_t k) {
  return array_entry_name("two_view_geometries/e_matrices", {k, 3, 3}, T::float64);
}
std::string tvg_f_matrices(std::uint64_t k) {
  return array_entry_name("two_view_geometries/f_matrices", {k, 3, 3}, T::float64);
}
std::string tvg_h_matrices(std::uint64_t k) {
  return array_entry_name("two_view_geometries/h_matrices", {k, 3, 3}, T::float64);
}
std::string tvg_inlier_counts(std::uint64_t k) {
  return array_entry_name("two_view_geometries/inlier_counts", {k}, T::uint32);
}
// Sized by the total of the inlier counts over all pairs; the per-pair counts above are needed to
// split the rows.
std::string tvg_inlier_feature_indexes(std::uint64_t i) {
  return array_entry_name("two_view_geometries/inlier_feature_indexes", {i, 2}, T::uint32);
}
std::string tvg_quaternions_wxyz(std::uint64_t k) {
  return array_entry_name("two_view_geometries/quaternions_wxyz", {k, 4}, T::float64);
}
std::string tvg_translations_xyz(std::uint64_t k) {
  return array_entry_name("two_view_geometries/translations_xyz", {k, 3}, T::float64);
}

}  // namespace orvane_matches_format::entries
