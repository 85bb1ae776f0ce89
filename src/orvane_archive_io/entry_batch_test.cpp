/*
 * Compares archives written through EntryBatch with ones written entry by entry, and checks which
 * error a failing batch returns. The payload sizes are chosen around kParallelEntryBytes so that
 * both the sequential and the parallel path of store() can run. The comparison is byte for byte,
 * so frames, names and entry order must all agree.
 */
#include "orvane_archive_io/entry_batch.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/output_file.hpp"
#include "orvane_archive_io/test_archive.hpp"
#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_archive_io/zip_writer.hpp"

namespace orvane_archive_io {
namespace {

using testing::file_bytes;
using testing::TempDir;

// Payloads of mixed sizes, together above the size that makes the batch go parallel; the large ones
// are noisy enough that zstd keeps most of their bytes.
std::vector<std::vector<std::uint8_t>> payloads() {
  // Later tests pick payloads by index: 0 has 700000 bytes, 1 is empty, 2 has 13, 3 has 600000 and
  // 4 has 5000. Together they make 1305013, above the 1048576 of kParallelEntryBytes.
  std::vector<std::vector<std::uint8_t>> out;
  // A fixed start value makes the payloads identical on every call and every run.
  std::uint64_t state = 0x243F6A8885A308D3ULL;
  for (std::size_t size : {std::size_t{700'000}, std::size_t{0}, std::size_t{13}, std::size_t{600'000}, std::size_t{5000}}) {
    std::vector<std::uint8_t> p(size);
    for (auto& b : p) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // Multiplies the top five bits (0 to 31) by the top two (0 to 3), giving values up to 93.
      // When the top two bits are zero the byte is zero, so the data is noisy but still
      // compressible.
      b = static_cast<std::uint8_t>((state >> 59) * (state >> 62));
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string name_of(std::size_t i) { return "part" + std::to_string(i) + ".bin.zst"; }

TEST(EntryBatch, StoresTheBytesOfEntryByEntryWritesOnAnyThreadCount) {
  TempDir dir;
  const auto parts = payloads();
  std::uint64_t total = 0;
  for (const auto& p : parts) total += p.size();
  // Without this much data, store() would take the sequential path and the thread count would no
  // longer matter.
  ASSERT_GE(total, kParallelEntryBytes);

  {
    auto file = OutputFile::create(dir / "one_by_one.zip");
    ASSERT_TRUE(file);
    ZipWriter zip(*file);
    ASSERT_TRUE(write_json_text_entry(zip, "head.json.zst", "{\"a\":1}", 3));
    for (std::size_t i = 0; i < parts.size(); ++i) ASSERT_TRUE(write_binary_entry(zip, name_of(i), parts[i], 3));
    ASSERT_TRUE(zip.finish());
  }
  const auto batched = [&](const std::string& file_name) {
    auto file = OutputFile::create(dir / file_name);
    ASSERT_TRUE(file);
    ZipWriter zip(*file);
    EntryBatch batch(3);
    EXPECT_EQ(batch.add_text("head.json.zst", "{\"a\":1}"), "{\"a\":1}");
    for (std::size_t i = 0; i < parts.size(); ++i) batch.add(name_of(i), parts[i]);
    ASSERT_TRUE(batch.store(zip));
    EXPECT_EQ(batch.size(), 0u);
    ASSERT_TRUE(zip.finish());
  };
  // Inside an arena of one thread, store() sees a concurrency of 1 and compresses sequentially
  // despite the large total. The call after it uses the surrounding arena, which goes parallel if
  // it has more than one thread.
  tbb::task_arena one(1);
  one.execute([&] { batched("one_thread.zip"); });
  batched("all_threads.zip");

  const auto expected = file_bytes(dir / "one_by_one.zip");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(file_bytes(dir / "one_thread.zip"), expected);
  EXPECT_EQ(file_bytes(dir / "all_threads.zip"), expected);
}

// The small batch totals 605013 bytes and the large one 1300013, on either side of the parallel
// threshold. Both must fail alike.
TEST(EntryBatch, TheFirstFailureInEntryOrderIsReturned) {
  TempDir dir;
  const auto parts = payloads();
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "parallel" : "one by one");
    auto file = OutputFile::create(dir / (large ? "large.zip" : "small.zip"));
    ASSERT_TRUE(file);
    ZipWriter zip(*file);
    EntryBatch batch(3);
    batch.add("a.bin.zst", parts[2]);
    // Repeating the name makes the zip layer refuse the second entry, after its payload has
    // compressed without error.
    batch.add("a.bin.zst", large ? std::span<const std::uint8_t>(parts[0]) : std::span<const std::uint8_t>(parts[4]));
    batch.add("b.bin.zst", parts[3]);
    auto stored = batch.store(zip);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind, ArchiveIoError::Kind::Zip);
    EXPECT_EQ(stored.error().message(), "invalid Zip archive: Duplicate filename: a.bin.zst");
    // Entries before the failure stay in the archive, and those after it are not stored, even if
    // their frames were already compressed.
    EXPECT_TRUE(zip.contains("a.bin.zst"));
    EXPECT_FALSE(zip.contains("b.bin.zst"));
  }
}

}  // namespace
}  // namespace orvane_archive_io
