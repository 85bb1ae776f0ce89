#pragma once

// What the writer is given: the forest, its optional SIFT provenance and the writer's settings.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_archive_io/digest.hpp"
#include "orvane_archive_io/json_value.hpp"
#include "orvane_kdf_format/kdf_records.hpp"

namespace orvane_kdf_format {

// One node of a tree given to the writer; a node's ID is its position in the tree's list.
struct KdfNode {
  enum class Kind : std::uint8_t { Internal = 0, Leaf = 1 };
  Kind kind = Kind::Leaf;
  std::uint8_t split_value = 0;  // internal
  std::uint16_t split_dim = 0;   // internal
  std::uint32_t left = 0;        // internal: child node IDs
  std::uint32_t right = 0;
  std::uint32_t start = 0;  // leaf: positions start … start + count − 1 of the tree's feature_ids
  std::uint32_t count = 0;

  static KdfNode internal(std::uint16_t dim, std::uint8_t value, std::uint32_t left, std::uint32_t right) {
    return KdfNode{Kind::Internal, value, dim, left, right, 0, 0};
  }
  static KdfNode leaf(std::uint32_t start, std::uint32_t count) {
    return KdfNode{Kind::Leaf, 0, 0, 0, 0, start, count};
  }
  bool is_leaf() const { return kind == Kind::Leaf; }
  friend bool operator==(const KdfNode&, const KdfNode&) = default;
};

struct KdfTree {
  std::vector<KdfNode> nodes;              // node 0 is the root
  std::vector<std::uint32_t> feature_ids;  // in leaf order
  friend bool operator==(const KdfTree&, const KdfTree&) = default;
};

struct KdfForestData {
  std::vector<KdfTree> trees;
  std::optional<orvane_archive_io::JsonValue> provenance;  // stored as given
  std::vector<std::uint8_t> vectors;                       // feature_count × dimension, row-major by feature ID
  std::uint64_t feature_count = 0;
  std::uint64_t dimension = 0;
  std::optional<std::vector<std::uint32_t>> descriptor_order;  // entry r: the feature stored at row r
};

// Where one feature comes from: its image and its row in that image's `.sift` file.
struct FeatureOrigin {
  std::uint32_t image_index = 0;
  std::uint32_t image_feature_index = 0;
  friend bool operator==(const FeatureOrigin&, const FeatureOrigin&) = default;
};

// x, y, a11, a12, a21, a22 (float32 each).
using KeypointGeometry = std::array<float, 6>;

struct KdfSiftSources {
  KdfWorkspaceMetadata workspace;
  std::vector<std::string> image_names;
  std::vector<orvane_archive_io::DigestBytes> feature_tool_hashes;  // most significant byte first
  std::vector<orvane_archive_io::DigestBytes> sift_content_hashes;
  std::vector<FeatureOrigin> origins;      // one per feature ID
  std::vector<KeypointGeometry> geometry;  // one per feature ID
};

struct KdfWriteOptions {
  std::uint64_t descriptor_block_bytes = 2048;
  std::uint64_t target_chunk_bytes = 1048576;
  std::uint64_t origin_block_rows = 131072;
  std::int32_t compression_level = 3;
  bool overwrite = false;
};

// A non-empty, "/"-separated path that does not start with "/", holds no backslash and has no empty,
// "." or ".." component.
bool is_relative_posix_path(std::string_view name);

}  // namespace orvane_kdf_format

template <>
struct std::hash<orvane_kdf_format::FeatureOrigin> {
  std::size_t operator()(const orvane_kdf_format::FeatureOrigin& o) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t{o.image_index} << 32) | o.image_feature_index);
  }
};
