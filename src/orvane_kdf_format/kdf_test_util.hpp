/*
 * Lets a test take a valid sample archive apart, change it and put it back together. rewrite
 * drives the usual path: read_raw loads the stored entries, an edit callback changes them through
 * edit_text, edit_payload or find_entry, and write_raw writes a new archive. Edits work on decoded
 * payloads and compress them again. A test that wants to get past the digest checks calls reseal
 * as its last edit, because later changes would make the digests stale.
 */
#pragma once

// Helpers of the `.kdf` tests (test helper only): writing sample files and rewriting copies of them
// entry by entry, with decoded payloads edited and written back as sound zstd frames.

#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/json_record.hpp"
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
  // Set for .frames entries and handed to the zip writer as large_file, so a rewritten copy treats
  // them alike.
  bool large = false;
};

// Returns the stored bytes without decoding them, in archive order. It uses EXPECT because the
// fatal ASSERT macros work only in functions returning void.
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

// A failed ASSERT leaves only this function; the caller carries on unless it checks for fatal
// failures itself.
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
  // The bound covers the worst case, so the output fits; the buffer is then cut to the size
  // actually written.
  Bytes out(ZSTD_compressBound(bytes.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3));
  return out;
}

inline Bytes zstd_decode(std::span<const std::uint8_t> frame) {
  // Relies on the frame header stating the content size, as frames from ZSTD_compress do. It
  // reports the first frame only, so a .frames entry has to be cut into single frames before it is
  // decoded here.
  const auto size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  Bytes out(size);
  out.resize(ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size()));
  return out;
}

// Returns the first entry whose name starts with the prefix, which spares tests from spelling out
// counts. A miss records a failure and falls back to the first entry, so the list must not be
// empty. The reference dies if the vector reallocates.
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
  // Room for 16 rows of 128 one-byte scalars, 2048 bytes.
  o.descriptor_block_bytes = 128 * 16;
  // At 41 bytes per node, 14 nodes take 574 bytes, so even a modest tree needs several chunks.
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

// Replaces `from` by `to` (first occurrence) in the decoded payload of the entry named `name`.
inline void edit_text(std::vector<RawEntry>& entries, std::string_view name, const std::string& from,
                      const std::string& to) {
  RawEntry& e = find_entry(entries, name);
  Bytes payload = zstd_decode(e.stored);
  std::string text(payload.begin(), payload.end());
  // A missing text fails the test, since an edit that changed nothing would leave it checking an
  // intact file.
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  e.stored = zstd_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Rewrites the decoded payload of `name` through `edit`.
inline void edit_payload(std::vector<RawEntry>& entries, std::string_view name,
                         const std::function<void(Bytes&)>& edit) {
  RawEntry& e = find_entry(entries, name);
  Bytes payload = zstd_decode(e.stored);
  edit(payload);
  e.stored = zstd_encode(payload);
}

// Recomputes every digest of the content-hash record from the entries as they now stand, so that a
// copy damaged on purpose gets past the digest checks to the check under test.
inline void reseal(std::vector<RawEntry>& entries) {
  namespace oai = orvane_archive_io;
  const auto payload = [&](std::string_view prefix) { return zstd_decode(find_entry(entries, prefix).stored); };
  const Bytes meta_bytes = payload("metadata.json.zst");
  // The metadata has to parse still, as it tells which sections exist and how many blocks and
  // chunks to hash.
  auto meta = oai::from_json_text<Metadata>(oai::as_text(meta_bytes));
  ASSERT_TRUE(meta);
  ContentHash h;
  oai::SectionDigests content;
  // Besides formatting the digest it pushes it into the whole-file digest, so the order of the
  // note calls below is part of the format and must match verify_content.
  const auto note = [&](oai::Digest d) {
    content.push(d);
    return oai::format_hash(d);
  };
  h.metadata_xxh128 = note(oai::xxh128(meta_bytes));
  const auto frames_digest = [&](std::string_view frames, std::string_view offsets) {
    const Bytes data = find_entry(entries, frames).stored;
    const Bytes off = payload(offsets);
    oai::SectionDigests s;
    // Takes offsets in overlapping pairs, start and end of a frame: 24 bytes hold three offsets
    // and give two frames, at i = 0 and i = 8.
    for (std::size_t i = 0; i + 16 <= off.size(); i += 8) {
      std::uint64_t a, b;
      // memcpy avoids an unaligned read; the bytes are taken in host order, so this needs a
      // little-endian machine.
      std::memcpy(&a, off.data() + i, 8);
      std::memcpy(&b, off.data() + i + 8, 8);
      s.push(oai::xxh128(zstd_decode(std::span(data).subspan(a, b - a))));
    }
    return s.finish();
  };
  if (meta->has_sources()) {
    // One running hash over four decoded payloads; their order affects the digest.
    oai::Xxh3Stream images;
    images.update(payload("images/feature_tool_hashes."));
    images.update(payload("images/metadata.json.zst"));
    images.update(payload("images/names.json.zst"));
    images.update(payload("images/sift_content_hashes."));
    h.images_xxh128 = note(images.digest());
    oai::SectionDigests origins;
    // With 100 features and 64 rows per block this visits blocks 0 and 1, as 2 × 64 is past the
    // end.
    for (std::uint64_t b = 0; b * *meta->origin_block_rows < meta->feature_count; ++b) {
      oai::Xxh3Stream block;
      block.update(payload("origins/" + std::to_string(b) + "/image_indexes."));
      block.update(payload("origins/" + std::to_string(b) + "/image_feature_indexes."));
      origins.push(block.digest());
    }
    h.origins_xxh128 = note(origins.finish());
  }
  h.storage_rows_xxh128 = note(oai::xxh128(payload("features/storage_rows.")));
  h.descriptors_xxh128 = note(frames_digest("features/corpus.", "features/block_offsets."));
  if (meta->has_sources()) h.geometry_xxh128 = note(frames_digest("features/geometry.", "features/geometry_block_offsets."));
  oai::SectionDigests trees;
  for (std::size_t t = 0; t < meta->trees.size(); ++t) {
    for (std::size_t c = 0; c < meta->trees[t].chunks.size(); ++c) {
      // The closing slash keeps chunk 1 from matching chunk 10.
      trees.push(oai::xxh128(payload("trees/" + std::to_string(t) + "/chunks/" + std::to_string(c) + "/")));
    }
  }
  h.trees_xxh128 = note(trees.finish());
  h.content_xxh128 = oai::format_hash(content.finish());
  const std::string text = oai::to_json_text(h);
  find_entry(entries, "content_hash.json.zst").stored =
      zstd_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Open descriptors of this process.
inline std::size_t open_descriptor_count() {
  // Listing the directory takes a descriptor of its own, which is counted too. Compare two results
  // of this function instead of reading one as an exact figure.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace orvane_kdf_format::testing
