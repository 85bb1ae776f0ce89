/*
 * Formats archive entry names that carry the shape of their payload: the functions put counts, and
 * for trees and origins also the tree, chunk or block number, into a path ending in scalar type
 * and storage kind. Since the counts are part of the name, a reader must know them before it can
 * ask for an entry, and can work out the decoded size from the name alone.
 */
#include "orvane_kdf_format/kdf_records.hpp"

#include <fmt/format.h>

namespace orvane_kdf_format {

std::string corpus_entry_name(std::uint64_t feature_count, std::uint64_t dimension) {
  return fmt::format("features/corpus.{}.{}.{}.frames", feature_count, dimension, SCALAR_TYPE_NAME);
}
// The fixed 3.2.float32 part gives 3 × 2 × 4 = 24 bytes per feature, which must stay equal to
// GEOMETRY_RECORD_BYTES.
std::string geometry_entry_name(std::uint64_t feature_count) {
  return fmt::format("features/geometry.{}.3.2.float32.frames", feature_count);
}
std::string block_offsets_entry_name(std::uint64_t count) {
  return fmt::format("features/block_offsets.{}.uint64.zst", count);
}
std::string geometry_block_offsets_entry_name(std::uint64_t count) {
  return fmt::format("features/geometry_block_offsets.{}.uint64.zst", count);
}
std::string storage_rows_entry_name(std::uint64_t feature_count) {
  return fmt::format("features/storage_rows.{}.uint32.zst", feature_count);
}
std::string feature_tool_hashes_entry_name(std::uint64_t image_count) {
  return fmt::format("images/feature_tool_hashes.{}.uint128.zst", image_count);
}
std::string sift_content_hashes_entry_name(std::uint64_t image_count) {
  return fmt::format("images/sift_content_hashes.{}.uint128.zst", image_count);
}
std::string origin_image_indexes_entry_name(std::uint64_t block, std::uint64_t rows) {
  return fmt::format("origins/{}/image_indexes.{}.uint32.zst", block, rows);
}
std::string origin_feature_indexes_entry_name(std::uint64_t block, std::uint64_t rows) {
  return fmt::format("origins/{}/image_feature_indexes.{}.uint32.zst", block, rows);
}
// Tree 0, chunk 2 with 5 nodes and 12 feature IDs gives trees/0/chunks/2/chunk.5.12.uint8.zst.
std::string tree_chunk_entry_name(std::uint64_t tree, std::uint64_t chunk, std::uint64_t node_count,
                                  std::uint64_t feature_count) {
  return fmt::format("trees/{}/chunks/{}/chunk.{}.{}.{}.zst", tree, chunk, node_count, feature_count,
                     SCALAR_TYPE_NAME);
}

}  // namespace orvane_kdf_format
