#pragma once

// Helpers of the `.kdf` tests (test helper only): writing sample files and rewriting copies of them
// entry by entry, with decoded payloads edited and written back as sound zstd frames.

#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_archive_io/output_file.hpp"
#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_archive_io/zip_reader.hpp"
#include "orvane_archive_io/zip_writer.hpp"
#include "orvane_kdf_format/kdf_writer.hpp"
#include "orvane_kdf_format/sample_forest.hpp"

namespace orvane_kdf_format::testing {

using orvane_archive_io::testing::TempDir;

struct RawEntry {
  std::string name;
  Bytes stored;
  bool large = false;
};

inline std::vector<RawEntry> read_raw(const std::filesystem::path& path) {
  std::vector<RawEntry> out;
  auto zip = orvane_archive_io::ZipReader::open(path);
  EXPECT_TRUE(zip);
  for (std::size_t i = 0; i < zip->size(); ++i) {
    auto data = zip->read(i);
    EXPECT_TRUE(data);
    const std::string& name = zip->entry(i).name;
    out.push_back({name, *data, name.ends_with(".frames")});
  }
  return out;
}

inline void write_raw(const std::filesystem::path& path, const std::vector<RawEntry>& entries) {
  auto file = orvane_archive_io::OutputFile::create(path);
  ASSERT_TRUE(file);
  orvane_archive_io::ZipWriter zip(*file);
  for (const auto& e : entries) {
    ASSERT_TRUE(zip.add_entry(e.name, e.stored, orvane_archive_io::ZipEntryOptions{.large_file = e.large}));
  }
  ASSERT_TRUE(zip.finish());
}

inline Bytes zstd_encode(std::span<const std::uint8_t> bytes) {
  Bytes out(ZSTD_compressBound(bytes.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3));
  return out;
}

inline Bytes zstd_decode(std::span<const std::uint8_t> frame) {
  const auto size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  Bytes out(size);
  out.resize(ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size()));
  return out;
}

inline RawEntry& find_entry(std::vector<RawEntry>& entries, std::string_view prefix) {
  for (auto& e : entries) {
    if (e.name.starts_with(prefix)) return e;
  }
  ADD_FAILURE() << "no entry " << prefix;
  return entries.front();
}

// A copy of `from` at `to` with `edit` applied to its entry list.
inline void rewrite(const std::filesystem::path& from, const std::filesystem::path& to,
                    const std::function<void(std::vector<RawEntry>&)>& edit) {
  auto entries = read_raw(from);
  edit(entries);
  write_raw(to, entries);
}

inline Bytes file_bytes(const std::filesystem::path& p) { return orvane_archive_io::testing::file_bytes(p); }

inline void put_file_bytes(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Writes `forest` (and `sources`) with small blocks and chunks so that every section has several pieces.
inline KdfWriteOptions small_options() {
  KdfWriteOptions o;
  o.descriptor_block_bytes = 128 * 16;
  o.target_chunk_bytes = 600;
  o.origin_block_rows = 64;
  o.overwrite = true;
  return o;
}

inline void write_or_fail(const std::filesystem::path& path, const KdfForestData& forest,
                          const KdfSiftSources* sources, const KdfWriteOptions& options = small_options()) {
  auto w = write_kdf(path, forest, sources, options, orvane_progress::Progress::none());
  ASSERT_TRUE(w) << w.error().message();
}

}  // namespace orvane_kdf_format::testing
