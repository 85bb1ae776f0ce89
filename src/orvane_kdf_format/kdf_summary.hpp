#pragma once

// A `.kdf` file's size by section, from its zip directory and metadata alone: decoded sizes come
// from the entry names, and only entries whose names fix no size (the JSON records) are decoded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_kdf_format/kdf_error.hpp"

namespace orvane_kdf_format {

struct KdfSection {
  std::string section;
  std::uint64_t entries = 0;
  std::uint64_t compressed_bytes = 0;
  std::uint64_t decoded_bytes = 0;
  friend bool operator==(const KdfSection&, const KdfSection&) = default;
};

struct KdfSummary {
  std::uint32_t feature_count = 0;
  std::uint32_t dimension = 0;
  std::string scalar_type;
  std::size_t tree_count = 0;
  std::uint32_t descriptor_block_rows = 0;
  std::uint64_t target_chunk_bytes = 0;
  std::vector<std::size_t> chunks_per_tree;
  std::vector<std::uint64_t> nodes_per_tree;
  bool has_sources = false;
  bool has_feature_geometry = false;
  std::uint64_t file_bytes = 0;
  std::uint64_t payload_compressed_bytes = 0;
  std::uint64_t payload_decoded_bytes = 0;
  std::vector<KdfSection> sections;  // ascending byte order of the role name
};

// Entries whose names fix no size are decoded within `max_metadata_bytes`. Totals that would pass
// 2^64 − 1 are ResourceLimit "summary totals overflow".
KdfResult<KdfSummary> kdf_summary(const std::filesystem::path& path, std::size_t max_metadata_bytes);

// The role of an entry name ("content_hash", "metadata", "images", … "tree_chunks", "other").
std::string_view section_of(std::string_view name);
// Bytes of "uint8", "uint32", "uint64", "float32", "uint128"; nullopt for any other name.
std::optional<std::uint64_t> scalar_width(std::string_view type);
// The decoded size an entry name fixes (tree chunks n × (40 + w) + 4 f, corpora and arrays the
// product of their counts times the width), or nullopt.
std::optional<std::uint64_t> decoded_bytes_from_name(std::string_view name);

}  // namespace orvane_kdf_format
