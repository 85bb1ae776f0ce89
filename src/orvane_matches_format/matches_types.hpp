#pragma once

// The in-memory `.matches` record: an image table with exactly one backbone (image pairs with their
// matched feature-index pairs, or clusters of features), optional two-view geometries (pairs only)
// and optional cluster patches (clusters only). Array fields hold their values in row-major order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "orvane_archive_io/digest.hpp"
#include "orvane_archive_io/json_record.hpp"
#include "orvane_archive_io/json_value.hpp"
#include "orvane_archive_io/workspace.hpp"
#include "orvane_matches_format/matches_error.hpp"

namespace orvane_matches_format {

using orvane_archive_io::DigestBytes;
using orvane_archive_io::JsonValue;

// The format version the writer stores and the newest the reader takes.
inline constexpr std::uint32_t MATCHES_FORMAT_VERSION = 6;
// A reference_members entry naming no member.
inline constexpr std::uint32_t NO_REFERENCE = 0xFFFFFFFFu;

// An owned n-dimensional array: dimensions (outermost first) and values in row-major order.
template <class T>
struct NdArray {
  std::vector<std::size_t> shape;
  std::vector<T> values;

  std::size_t rows() const { return shape.empty() ? 0 : shape.front(); }
  bool operator==(const NdArray&) const = default;
};

// "[3, 2]".
std::string shape_text(std::span<const std::size_t> shape);

// The kind of geometry that explains an image pair; its code is its position in the name table.
enum class TwoViewGeometryConfig : std::uint8_t {
  undefined,
  degenerate,
  calibrated,
  uncalibrated,
  planar,
  planar_or_panoramic,
  panoramic,
  multiple,
  watermark_clean,
  watermark_bad,
};
inline constexpr std::size_t TWO_VIEW_GEOMETRY_CONFIG_COUNT = 10;

std::string_view config_name(TwoViewGeometryConfig config);
// Exact, case-sensitive; InvalidFormat "Unknown TwoViewGeometryConfig: <text in debug form>".
std::expected<TwoViewGeometryConfig, MatchesError> parse_config(std::string_view name);

// The outcome of refining one cluster member, stored as its code.
enum class ClusterMemberStatus : std::uint8_t {
  reference,
  kept,
  rejected_low_zncc,
  rejected_shift,
  duplicate_image,
  not_evaluated,
  rejected_unlocalizable,
};
inline constexpr std::size_t CLUSTER_MEMBER_STATUS_COUNT = 7;

std::string_view status_name(ClusterMemberStatus status);
// Exact, case-sensitive; InvalidFormat "Unknown ClusterMemberStatus: <text in debug form>".
std::expected<ClusterMemberStatus, MatchesError> parse_status(std::string_view name);

// The text in double quotes with backslash escapes for quotes, backslashes and control characters
// ("\"a\\\"b\"" for a"b), as the refusal sentences show user text.
std::string debug_quoted(std::string_view text);

// Entry "metadata.json.zst". The four counts are left out of the JSON when not set.
struct MatchesMetadata {
  std::uint32_t version = MATCHES_FORMAT_VERSION;
  std::string matching_method;
  std::string matching_tool;
  std::string matching_tool_version;
  JsonValue::Object matching_options;
  orvane_archive_io::WorkspaceMetadata workspace;
  std::string timestamp;
  std::uint32_t image_count = 0;
  std::optional<std::uint32_t> image_pair_count;
  std::optional<std::uint32_t> match_count;
  std::optional<std::uint32_t> cluster_count;
  std::optional<std::uint32_t> cluster_member_count;
  bool has_two_view_geometries = false;
  bool has_clusters = false;
  bool has_cluster_patches = false;

  bool operator==(const MatchesMetadata&) const = default;
};

// Entry "content_hash.json.zst": digests as 32 lower-case hexadecimal digits; the four section
// digests are absent (and left out of the JSON) when their section is.
struct MatchesContentHash {
  std::string metadata_xxh128;
  std::string images_xxh128;
  std::optional<std::string> image_pairs_xxh128;
  std::optional<std::string> clusters_xxh128;
  std::optional<std::string> cluster_patches_xxh128;
  std::optional<std::string> two_view_geometries_xxh128;
  std::string content_xxh128;

  bool operator==(const MatchesContentHash&) const = default;
};

// Entry "two_view_geometries/metadata.json.zst".
struct TvgMetadata {
  std::uint32_t image_pair_count = 0;
  std::uint32_t inlier_count = 0;
  std::string verification_tool;
  JsonValue::Object verification_options;

  bool operator==(const TvgMetadata&) const = default;
};

// The pairwise backbone: K pairs (i < j, strictly increasing), T matches in per-pair blocks.
struct PairsData {
  NdArray<std::uint32_t> image_index_pairs;       // K x 2
  std::vector<std::uint32_t> match_counts;        // K, each >= 1, summing to T
  NdArray<std::uint32_t> match_feature_indexes;   // T x 2
  std::vector<float> match_descriptor_distances;  // T

  bool operator==(const PairsData&) const = default;
};

// The cluster backbone: cluster c owns members cluster_starts[c] .. cluster_starts[c+1].
struct ClustersData {
  std::vector<std::uint32_t> cluster_starts;           // C + 1
  std::vector<std::uint32_t> member_images;            // M
  std::vector<std::uint32_t> member_features;          // M
  JsonValue matcher_options;                           // opaque; null when a file lacks it
  std::optional<NdArray<float>> member_positions;      // M x 2
  std::optional<NdArray<float>> member_affine_shapes;  // M x 2 x 2, row-major

  bool operator==(const ClustersData&) const = default;
};

// Per cluster and per member results of cluster patch refinement.
struct ClusterPatchData {
  JsonValue refine_options;
  std::vector<std::uint32_t> reference_members;    // C, NO_REFERENCE for none
  std::vector<std::uint8_t> member_status;         // M, ClusterMemberStatus codes
  std::vector<float> member_zncc;                  // M
  std::vector<float> member_shift_px;              // M
  std::vector<float> member_consistency_residual;  // M

  // The patch radius the refinement used: half of a numeric "patch_size", else a numeric "radius",
  // else none.
  std::optional<double> refine_radius() const;

  bool operator==(const ClusterPatchData&) const = default;
};

// One row per image pair of the pairwise backbone.
struct TwoViewGeometryData {
  TvgMetadata tvg_metadata;
  std::vector<TwoViewGeometryConfig> config_types;
  std::vector<std::uint8_t> config_indexes;       // K
  std::vector<std::uint32_t> inlier_counts;       // K, summing to I
  NdArray<std::uint32_t> inlier_feature_indexes;  // I x 2
  NdArray<double> f_matrices;                     // K x 3 x 3
  NdArray<double> e_matrices;                     // K x 3 x 3
  NdArray<double> h_matrices;                     // K x 3 x 3
  NdArray<double> quaternions_wxyz;               // K x 4
  NdArray<double> translations_xyz;               // K x 3

  // Conjugates every relative pose by diag(1, -1, -1): negates y and z of each quaternion and of
  // each translation (the flip between the COLMAP camera convention and ours).
  void s_conjugate_poses();

  bool operator==(const TwoViewGeometryData&) const = default;
};

struct ClusterSelect;

// A whole `.matches` file.
struct MatchesData {
  MatchesMetadata metadata;
  MatchesContentHash content_hash;  // as read; the writer computes its own
  std::vector<std::string> image_names;
  std::vector<DigestBytes> feature_tool_hashes;
  std::vector<DigestBytes> sift_content_hashes;
  std::vector<std::uint32_t> feature_counts;
  std::optional<NdArray<std::uint32_t>> image_dims;  // N x 2 (width, height)
  std::optional<PairsData> pairs;
  std::optional<ClustersData> clusters;
  std::optional<ClusterPatchData> cluster_patches;
  std::optional<TwoViewGeometryData> two_view_geometries;

  // The (width, height) every image shares, or why there is none.
  std::expected<std::pair<std::uint32_t, std::uint32_t>, SharedDimsError> shared_image_dims() const;

  // A new cluster-backbone record holding the clusters and members that pass `options`, densely
  // renumbered, with the selection's provenance under matching_options "cluster_selection".
  std::expected<MatchesData, MatchesError> select_clusters(const ClusterSelect& options) const;

  // Per cluster the largest finite member consistency residual (+inf when none); nothing without
  // clusters or cluster patches.
  std::optional<std::vector<double>> cluster_worst_consistency() const;

  bool operator==(const MatchesData&) const = default;
};

// Problems of the metadata counts against its backbone, in order; the writer reports the first, the
// reader the last.
std::vector<std::string> check_backbone_counts(const MatchesMetadata& metadata);

}  // namespace orvane_matches_format

template <>
struct orvane_archive_io::JsonRecord<orvane_matches_format::MatchesMetadata> {
  using M = orvane_matches_format::MatchesMetadata;
  static constexpr std::string_view name = "MatchesMetadata";
  static constexpr auto fields = std::tuple{
      json_field("version", &M::version),
      json_field("matching_method", &M::matching_method),
      json_field("matching_tool", &M::matching_tool),
      json_field("matching_tool_version", &M::matching_tool_version),
      json_field("matching_options", &M::matching_options),
      json_field("workspace", &M::workspace),
      json_field("timestamp", &M::timestamp),
      json_field("image_count", &M::image_count),
      json_field("image_pair_count", &M::image_pair_count).omit_when(json_omit_absent<std::uint32_t>),
      json_field("match_count", &M::match_count).omit_when(json_omit_absent<std::uint32_t>),
      json_field("cluster_count", &M::cluster_count).omit_when(json_omit_absent<std::uint32_t>),
      json_field("cluster_member_count", &M::cluster_member_count).omit_when(json_omit_absent<std::uint32_t>),
      json_field("has_two_view_geometries", &M::has_two_view_geometries),
      json_field("has_clusters", &M::has_clusters).or_default(),
      json_field("has_cluster_patches", &M::has_cluster_patches).or_default()};
};

template <>
struct orvane_archive_io::JsonRecord<orvane_matches_format::MatchesContentHash> {
  using H = orvane_matches_format::MatchesContentHash;
  static constexpr std::string_view name = "MatchesContentHash";
  static constexpr auto fields = std::tuple{
      json_field("metadata_xxh128", &H::metadata_xxh128),
      json_field("images_xxh128", &H::images_xxh128),
      json_field("image_pairs_xxh128", &H::image_pairs_xxh128).omit_when(json_omit_absent<std::string>),
      json_field("clusters_xxh128", &H::clusters_xxh128).omit_when(json_omit_absent<std::string>),
      json_field("cluster_patches_xxh128", &H::cluster_patches_xxh128)
          .omit_when(json_omit_absent<std::string>),
      json_field("two_view_geometries_xxh128", &H::two_view_geometries_xxh128)
          .omit_when(json_omit_absent<std::string>),
      json_field("content_xxh128", &H::content_xxh128)};
};

template <>
struct orvane_archive_io::JsonRecord<orvane_matches_format::TvgMetadata> {
  using T = orvane_matches_format::TvgMetadata;
  static constexpr std::string_view name = "TvgMetadata";
  static constexpr auto fields = std::tuple{json_field("image_pair_count", &T::image_pair_count),
                                            json_field("inlier_count", &T::inlier_count),
                                            json_field("verification_tool", &T::verification_tool),
                                            json_field("verification_options", &T::verification_options)};
};
