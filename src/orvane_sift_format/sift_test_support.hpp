#pragma once

// Test helpers: temporary directories, deterministic sample data, and raw archives for tampering.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/digest.hpp"
#include "orvane_archive_io/output_file.hpp"
#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_archive_io/zip_writer.hpp"
#include "orvane_archive_io/zstd_frame.hpp"
#include "orvane_sift_format/sift_layout.hpp"

namespace orvane_sift_format::testing {

namespace aio = orvane_archive_io;

using orvane_archive_io::testing::file_bytes;
using orvane_archive_io::testing::TempDir;
using orvane_archive_io::testing::write_bytes;


// A file of `n` features whose values depend only on n and `seed`.
inline SiftData sample_data(std::uint32_t n, std::uint32_t seed = 1) {
  SiftData d;
  d.feature_tool_metadata.feature_tool = "orvane-sift";
  d.feature_tool_metadata.feature_type = "sift";
  aio::JsonValue options = aio::JsonValue::object();
  options["peak_threshold"] = 0.0066666666666666671;
  options["octaves"] = 4;
  options["edge"] = aio::JsonValue::object();
  options["edge"]["ratio"] = 10.0;
  d.feature_tool_metadata.feature_options = options;
  d.metadata.image_name = "images/img_" + std::to_string(seed) + ".jpg";
  d.metadata.image_file_xxh128 = "0123456789abcdef0123456789abcdef";
  d.metadata.image_file_size = 123456789012ULL;
  d.metadata.image_width = 4000;
  d.metadata.image_height = 3000;
  d.metadata.feature_count = n;
  d.positions_xy.shape = {n, 2};
  d.affine_shapes.shape = {n, 2, 2};
  d.descriptors.shape = {n, DESCRIPTOR_LENGTH};
  d.thumbnail_y_x_rgb.shape = {THUMBNAIL_SIZE, THUMBNAIL_SIZE, 3};
  for (std::uint32_t i = 0; i < n; ++i) {
    d.positions_xy.values.push_back(static_cast<float>(i) * 1.5f + static_cast<float>(seed));
    d.positions_xy.values.push_back(static_cast<float>(i) * 0.25f - 3.0f);
    d.affine_shapes.values.push_back(2.0f + static_cast<float>(i));
    d.affine_shapes.values.push_back(-0.5f);
    d.affine_shapes.values.push_back(0.5f * static_cast<float>(seed));
    d.affine_shapes.values.push_back(1.0f / static_cast<float>(i + 1));
    for (std::size_t j = 0; j < DESCRIPTOR_LENGTH; ++j) {
      d.descriptors.values.push_back(static_cast<std::uint8_t>((i * 31 + j * 7 + seed) & 0xFF));
    }
  }
  for (std::size_t k = 0; k < THUMBNAIL_BYTES; ++k) {
    d.thumbnail_y_x_rgb.values.push_back(static_cast<std::uint8_t>((k * 13 + seed) & 0xFF));
  }
  return d;
}

// One entry of a hand-made archive: its payload, and whether it is stored as a zstd frame of it
// (false stores the bytes as they are, for corrupt frames).
struct RawEntry {
  std::string name;
  std::vector<std::uint8_t> payload;
  bool compress = true;
};

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The digests the content-hash record should hold for these entries: every entry but the record
// itself is content, in vector order.
inline SiftContentHash digests_of(const std::vector<RawEntry>& entries) {
  aio::SectionDigests content;
  SiftContentHash h;
  for (const RawEntry& e : entries) {
    if (e.name == CONTENT_HASH_ENTRY) continue;
    content.push_bytes(std::span<const std::uint8_t>(e.payload));
    if (e.name == METADATA_ENTRY) h.metadata_xxh128 = aio::format_hash(aio::xxh128(e.payload));
    if (e.name == FEATURE_TOOL_ENTRY) h.feature_tool_xxh128 = aio::format_hash(aio::xxh128(e.payload));
  }
  h.content_xxh128 = aio::format_hash(content.finish());
  return h;
}

inline RawEntry* find_entry(std::vector<RawEntry>& entries, std::string_view name) {
  for (RawEntry& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Rewrites the content-hash record so that it matches the entries.
inline void rehash(std::vector<RawEntry>& entries) {
  const SiftContentHash h = digests_of(entries);
  if (RawEntry* ch = find_entry(entries, CONTENT_HASH_ENTRY)) ch->payload = bytes_of(aio::to_json_text(h));
}

// The seven entries of a well-formed file of `d`, digests included.
inline std::vector<RawEntry> sample_entries(const SiftData& d) {
  const std::uint32_t n = d.metadata.feature_count;
  std::vector<RawEntry> entries = {
      {std::string(FEATURE_TOOL_ENTRY), bytes_of(aio::to_json_text(d.feature_tool_metadata))},
      {std::string(METADATA_ENTRY), bytes_of(aio::to_json_text(d.metadata))},
      {positions_entry_name(n), std::vector<std::uint8_t>(aio::as_bytes_of(d.positions_xy.values).begin(),
                                                          aio::as_bytes_of(d.positions_xy.values).end())},
      {shapes_entry_name(n), std::vector<std::uint8_t>(aio::as_bytes_of(d.affine_shapes.values).begin(),
                                                       aio::as_bytes_of(d.affine_shapes.values).end())},
      {descriptors_entry_name(n), d.descriptors.values},
      {std::string(THUMBNAIL_ENTRY), d.thumbnail_y_x_rgb.values},
      {std::string(CONTENT_HASH_ENTRY), {}}};
  rehash(entries);
  return entries;
}

// Writes the entries as a zip archive, in vector order.
inline void write_archive(const std::filesystem::path& path, const std::vector<RawEntry>& entries) {
  auto file = aio::OutputFile::create(path);
  if (!file) throw std::runtime_error("cannot create " + path.string());
  aio::ZipWriter zip(*file);
  for (const RawEntry& e : entries) {
    std::vector<std::uint8_t> stored = e.payload;
    if (e.compress) stored = aio::zstd_compress(e.payload, 3).value();
    if (!zip.add_entry(e.name, stored)) throw std::runtime_error("cannot add " + e.name);
  }
  if (!zip.finish()) throw std::runtime_error("cannot finish " + path.string());
  (void)file->close();
}

}  // namespace orvane_sift_format::testing
