/*
 * Defines the data model shared by code that reads, checks and summarises these files: JSON
 * records, entry names and size arithmetic. Metadata is the hub, as its counts and block sizes are
 * what the name functions and chunk_decoded_bytes need to locate and size the arrays. ContentHash
 * holds one digest per section plus one over the sections. The JsonRecord specializations at the
 * end bind JSON keys to members, so a member added to a record needs a key there to be stored.
 */
#pragma once

// The records of a `.kdf` file, its entry names and the reader limits. Every payload is a zstd frame
// inside a stored zip entry; arrays are bare little-endian values whose count is in the entry name.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "orvane_archive_io/json_record.hpp"
#include "orvane_archive_io/json_value.hpp"

namespace orvane_kdf_format {

inline constexpr std::uint32_t KDF_VERSION = 3;
// Goes into corpus and chunk entry names and is the default scalar_type. NODE_BYTES assumes its
// width of one byte, so the two have to change together.
inline constexpr std::string_view SCALAR_TYPE_NAME = "uint8";
inline constexpr std::string_view FEATURE_SOURCE_NONE = "none";
// has_sources() compares feature_source with this exact text.
inline constexpr std::string_view FEATURE_SOURCE_SIFT = "sift_files";
// Decoded bytes per node of a tree chunk for 1-byte scalars: ten u32 columns and the split value.
inline constexpr std::uint64_t NODE_BYTES = 41;
// Six float32 values per feature: 6 × 4 = 24.
inline constexpr std::uint64_t GEOMETRY_RECORD_BYTES = 24;
// Two uint32 values per feature, one from each index array of an origin block.
inline constexpr std::uint64_t ORIGIN_RECORD_BYTES = 8;

// The summary finds the metadata by comparing whole names with this constant, while section_of
// spells the same text as a literal; a rename has to reach both.
inline constexpr std::string_view METADATA_ENTRY = "metadata.json.zst";
inline constexpr std::string_view CONTENT_HASH_ENTRY = "content_hash.json.zst";
inline constexpr std::string_view IMAGES_METADATA_ENTRY = "images/metadata.json.zst";
inline constexpr std::string_view IMAGE_NAMES_ENTRY = "images/names.json.zst";

// The two counts are also part of the chunk's entry name, so a chunk cannot be looked up without
// its record here.
struct ChunkMetadata {
  std::uint32_t node_count = 0;
  std::uint32_t feature_count = 0;
  // Needs 64 bits, since 32-bit counts can give a larger size: 120,000,000 nodes at 41 bytes are
  // 4,920,000,000, past 2^32.
  std::uint64_t decoded_bytes = 0;
  friend bool operator==(const ChunkMetadata&, const ChunkMetadata&) = default;
};

struct TreeMetadata {
  std::optional<std::array<std::uint32_t, 2>> root;  // [chunk, node]; null for an empty tree
  // Position in this list is the chunk number used in entry names, so the order must not change.
  std::vector<ChunkMetadata> chunks;
  friend bool operator==(const TreeMetadata&, const TreeMetadata&) = default;
};

struct KdfWorkspaceContents {
  std::string feature_tool;
  std::string feature_type;
  orvane_archive_io::JsonValue feature_options;
  std::string feature_prefix_dir;
  friend bool operator==(const KdfWorkspaceContents&, const KdfWorkspaceContents&) = default;
};

struct KdfWorkspaceMetadata {
  std::string absolute_path;
  std::string relative_path;  // from the `.kdf` file's directory, POSIX form
  KdfWorkspaceContents contents;
  friend bool operator==(const KdfWorkspaceMetadata&, const KdfWorkspaceMetadata&) = default;
};

// A default-constructed record describes a file with no features, trees or sources. Members after
// feature_source partly depend on it: origin_block_rows is dereferenced only where has_sources()
// is true.
struct Metadata {
  std::string format = "kdf";
  std::uint32_t version = KDF_VERSION;
  std::string scalar_type = std::string(SCALAR_TYPE_NAME);
  std::string metric = "squared_l2";
  std::uint32_t feature_count = 0;
  std::uint16_t dimension = 0;
  std::vector<std::string> node_kinds = {"internal", "leaf"};
  std::uint64_t target_chunk_bytes = 0;
  std::vector<TreeMetadata> trees;
  std::string feature_source = std::string(FEATURE_SOURCE_NONE);
  // Rows in a full block; verification splits the geometry by the same figure. It is a divisor, so
  // it must not be zero. 100 features at 16 rows make 7 blocks, the last with 4 rows.
  std::uint32_t descriptor_block_rows = 0;
  // Separate from descriptor_block_rows, so origin blocks and descriptor blocks need not cover the
  // same rows.
  std::optional<std::uint32_t> origin_block_rows;
  std::optional<KdfWorkspaceMetadata> workspace;
  std::optional<orvane_archive_io::JsonValue> provenance;

  // Looks at feature_source alone, not at whether origin_block_rows is set; callers that
  // dereference that member afterwards rely on the two being filled together.
  bool has_sources() const { return feature_source == FEATURE_SOURCE_SIFT; }
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

struct ImagesMetadata {
  std::uint32_t image_count = 0;
  friend bool operator==(const ImagesMetadata&, const ImagesMetadata&) = default;
};

// Digests in their 32-digit text form.
struct ContentHash {
  std::string metadata_xxh128;
  // Optional digests belong to sections that a file may lack; such a section adds nothing to
  // content_xxh128.
  std::optional<std::string> images_xxh128;
  std::optional<std::string> origins_xxh128;
  std::string storage_rows_xxh128;
  std::string descriptors_xxh128;
  std::optional<std::string> geometry_xxh128;
  std::string trees_xxh128;
  // Digest over the section digests, pushed in the order of the members above. Changing that order
  // changes the result even when no payload differs.
  std::string content_xxh128;
  friend bool operator==(const ContentHash&, const ContentHash&) = default;
};

// The reader's byte limits; every caller starts from these defaults.
struct KdfReadLimits {
  // In MiB the byte defaults run 256, 64, 384, 384, 64 and 768.
  std::uint64_t cache_bytes = 268435456;
  std::uint64_t max_in_flight_bytes = 67108864;
  std::uint64_t max_compressed_bytes = 402653184;
  std::uint64_t max_metadata_bytes = 402653184;
  std::uint64_t max_chunk_bytes = 67108864;
  std::uint64_t max_address_map_bytes = 805306368;
  std::uint64_t max_leaf_features = 1048576;
  std::uint64_t query_workers = 1;
};

// ---- entry names ----

std::string corpus_entry_name(std::uint64_t feature_count, std::uint64_t dimension);
std::string geometry_entry_name(std::uint64_t feature_count);
// Adjacent offsets delimit one frame, so 7 blocks take 8 offsets.
std::string block_offsets_entry_name(std::uint64_t count);
std::string geometry_block_offsets_entry_name(std::uint64_t count);
std::string storage_rows_entry_name(std::uint64_t feature_count);
std::string feature_tool_hashes_entry_name(std::uint64_t image_count);
std::string sift_content_hashes_entry_name(std::uint64_t image_count);
// Here rows is the number of rows in this very block, not the nominal block size: with 100
// features and 64 rows per block, block 1 is named with 36.
std::string origin_image_indexes_entry_name(std::uint64_t block, std::uint64_t rows);
std::string origin_feature_indexes_entry_name(std::uint64_t block, std::uint64_t rows);
std::string tree_chunk_entry_name(std::uint64_t tree, std::uint64_t chunk, std::uint64_t node_count,
                                  std::uint64_t feature_count);

// ⌈a / b⌉ for b > 0.
inline std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }
// 41 n + 4 f, the decoded size of a chunk of n nodes and f feature IDs.
inline std::uint64_t chunk_decoded_bytes(std::uint64_t n, std::uint64_t f) { return NODE_BYTES * n + 4 * f; }

}  // namespace orvane_kdf_format

// A specialization has to be declared before the first use that would instantiate the template, so
// these stay in the header beside their records.
template <>
struct orvane_archive_io::JsonRecord<orvane_kdf_format::ChunkMetadata> {
  using T = orvane_kdf_format::ChunkMetadata;
  static constexpr std::string_view name = "ChunkMetadata";
  static constexpr auto fields = std::tuple{json_field("node_count", &T::node_count),
                                            json_field("feature_count", &T::feature_count),
                                            json_field("decoded_bytes", &T::decoded_bytes)};
};

template <>
struct orvane_archive_io::JsonRecord<orvane_kdf_format::TreeMetadata> {
  using T = orvane_kdf_format::TreeMetadata;
  static constexpr std::string_view name = "TreeMetadata";
  // Unlike the optional members of Metadata, root has no omit_when rule, which fits the null that
  // marks an empty tree.
  static constexpr auto fields =
      std::tuple{json_field("root", &T::root).or_default(), json_field("chunks", &T::chunks)};
};

template <>
struct orvane_archive_io::JsonRecord<orvane_kdf_format::KdfWorkspaceContents> {
  using T = orvane_kdf_format::KdfWorkspaceContents;
  static constexpr std::string_view name = "KdfWorkspaceContents";
  static constexpr auto fields = std::tuple{
      json_field("feature_tool", &T::feature_tool), json_field("feature_type", &T::feature_type),
      json_field("feature_options", &T::feature_options), json_field("feature_prefix_dir", &T::feature_prefix_dir)};
};

template <>
struct orvane_archive_io::JsonRecord<orvane_kdf_format::KdfWorkspaceMetadata> {
  using T = orvane_kdf_format::KdfWorkspaceMetadata;
  static constexpr std::string_view name = "KdfWorkspaceMetadata";
  static constexpr auto fields = std::tuple{json_field("absolute_path", &T::absolute_path),
                                            json_field("relative_path", &T::relative_path),
                                            json_field("contents", &T::contents)};
};

template <>
struct orvane_archive_io::JsonRecord<orvane_kdf_format::Metadata> {
  using T = orvane_kdf_format::Metadata;
  static constexpr std::string_view name = "Metadata";
  // The last three members are left out when they hold no value. The metadata digest covers the
  // JSON text itself, so renaming a key or writing an absent member changes the file's hashes.
  static constexpr auto fields = std::tuple{
      json_field("format", &T::format),
      json_field("version", &T::version),
      json_field("scalar_type", &T::scalar_type),
      json_field("metric", &T::metric),
      json_field("feature_count", &T::feature_count),
      json_field("dimension", &T::dimension),
      json_field("node_kinds", &T::node_kinds),
      json_field("target_chunk_bytes", &T::target_chunk_bytes),
      json_field("trees", &T::trees),
      json_field("feature_source", &T::feature_source),
      json_field("descriptor_block_rows", &T::descriptor_block_rows),
      json_field("origin_block_rows", &T::origin_block_rows).omit_when(json_omit_absent<std::uint32_t>),
      json_field("workspace", &T::workspace).omit_when(json_omit_absent<orvane_kdf_format::KdfWorkspaceMetadata>),
      json_field("provenance", &T::provenance).omit_when(json_omit_absent<orvane_archive_io::JsonValue>)};
};

template <>
struct orvane_archive_io::JsonRecord<orvane_kdf_format::ImagesMetadata> {
  using T = orvane_kdf_format::ImagesMetadata;
  static constexpr std::string_view name = "ImagesMetadata";
  static constexpr auto fields = std::tuple{json_field("image_count", &T::image_count)};
};

template <>
struct orvane_archive_io::JsonRecord<orvane_kdf_format::ContentHash> {
  using T = orvane_kdf_format::ContentHash;
  static constexpr std::string_view name = "ContentHash";
  // The three optional digests are dropped when absent, matching sections that the file does not
  // have.
  static constexpr auto fields = std::tuple{
      json_field("metadata_xxh128", &T::metadata_xxh128),
      json_field("images_xxh128", &T::images_xxh128).omit_when(json_omit_absent<std::string>),
      json_field("origins_xxh128", &T::origins_xxh128).omit_when(json_omit_absent<std::string>),
      json_field("storage_rows_xxh128", &T::storage_rows_xxh128),
      json_field("descriptors_xxh128", &T::descriptors_xxh128),
      json_field("geometry_xxh128", &T::geometry_xxh128).omit_when(json_omit_absent<std::string>),
      json_field("trees_xxh128", &T::trees_xxh128),
      json_field("content_xxh128", &T::content_xxh128)};
};
