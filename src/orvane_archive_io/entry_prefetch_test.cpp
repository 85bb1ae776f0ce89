/*
 * Checks that arrays taken from the prefetch equal those of a direct read, values and error
 * messages alike. Each test writes a small archive into a temporary folder, opens it with
 * ZipReader and reads it back. The cases cover a one-thread and the default arena, a flipped byte
 * in the stored data, and the allocation of an array that compresses very well.
 */
#include "orvane_archive_io/entry_prefetch.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/entry_batch.hpp"
#include "orvane_archive_io/test_archive.hpp"
#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_archive_io/zstd_frame.hpp"

namespace orvane_archive_io {
namespace {

using testing::file_bytes;
using testing::make_archive;
using testing::TempDir;
using testing::write_bytes;

// Noisy values, so that the stored frames span several of the reader's pieces.
template <class T>
std::vector<T> noisy(std::size_t n, std::uint64_t seed) {
  std::vector<T> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A linear congruential step; unsigned arithmetic wraps modulo 2^64, so a seed gives the same
    // values on each run.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat quickly, so the upper 24 are used. As integers below
    // 2^24 they are exact in a double and never NaN, which keeps the equality checks meaningful.
    out[i] = static_cast<T>(seed >> 40);
  }
  return out;
}

constexpr std::size_t kDoubles = 200'000;  // 1.6 MB: several pieces, and more than kParallelEntryBytes
constexpr std::size_t kBytes = 90'000;

ZipReader sample_archive(const std::filesystem::path& path, const std::vector<double>& d,
                         const std::vector<std::uint8_t>& u) {
  // An ASSERT inside the lambda leaves the lambda alone, not the test that called sample_archive.
  return make_archive(path, [&](ZipWriter& w) {
    ASSERT_TRUE(write_binary_entry(w, "d.bin.zst", as_bytes_of(d), 3));
    ASSERT_TRUE(write_binary_entry(w, "u.bin.zst", as_bytes_of(u), 3));
    // Two frames back to back in one entry, the first ending inside one of the reader's pieces.
    auto first = zstd_compress(as_bytes_of(d), 1);
    auto second = zstd_compress(as_bytes_of(u), 1);
    ASSERT_TRUE(first && second);
    // Concatenated zstd frames decode to their contents in sequence, here 1,600,000 bytes followed
    // by 90,000.
    Bytes both = *first;
    both.insert(both.end(), second->begin(), second->end());
    ASSERT_TRUE(w.add_entry("both.bin.zst", both));
  });
}

TEST(EntryPrefetch, TakesWhatTheSingleEntryReadersReturn) {
  TempDir dir;
  const auto d = noisy<double>(kDoubles, 1);
  const auto u = noisy<std::uint8_t>(kBytes, 2);
  const ZipReader zip = sample_archive(dir / "a.zip", d, u);
  std::vector<std::uint8_t> both(as_bytes_of(d).begin(), as_bytes_of(d).end());
  both.insert(both.end(), u.begin(), u.end());

  // Called once per arena. Each call builds its own EntryPrefetch, because take() empties the
  // slots.
  const auto check = [&] {
    EntryPrefetch entries(zip);
    entries.add<double>("d.bin.zst", kDoubles);
    // The same entry under a second element type. The count stays in doubles, so value_size is
    // given explicitly, and 200,000 values come back as 100,000 pairs.
    entries.add<std::array<double, 2>>("d.bin.zst", kDoubles, sizeof(double));
    entries.add<std::uint8_t>("u.bin.zst", kBytes + 1);  // the wrong length: the error is kept
    entries.add<std::uint8_t>("both.bin.zst", both.size());
    entries.add<std::uint8_t>("absent.bin.zst", 1);
    entries.run();
    auto taken = entries.take<double>("d.bin.zst", kDoubles);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, d);
    auto pairs = entries.take<std::array<double, 2>>("d.bin.zst", kDoubles, sizeof(double));
    ASSERT_TRUE(pairs);
    ASSERT_EQ(pairs->size(), kDoubles / 2);
    // Pair 7 holds doubles 14 and 15.
    EXPECT_EQ((*pairs)[7][1], d[15]);
    auto wrong = entries.take<std::uint8_t>("u.bin.zst", kBytes + 1);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), read_binary_array<std::uint8_t>(zip, "u.bin.zst", kBytes + 1).error().message());
    auto right = entries.take<std::uint8_t>("u.bin.zst", kBytes);  // not registered so: read now
    ASSERT_TRUE(right);
    EXPECT_EQ(*right, u);
    auto concatenated = entries.take<std::uint8_t>("both.bin.zst", both.size());
    ASSERT_TRUE(concatenated);
    EXPECT_EQ(*concatenated, both);
    // No slot was kept for this name, so the error comes from the direct read inside take().
    auto absent = entries.take<std::uint8_t>("absent.bin.zst", 1);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message(), "specified file not found in archive");
    auto again = entries.take<double>("d.bin.zst", kDoubles);  // taken already: read again
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, d);
  };
  // With one thread run() returns without decoding and each take() reads for itself; the second
  // call uses the default arena, where run() may decode ahead.
  tbb::task_arena one(1);
  one.execute(check);
  check();
}

TEST(EntryPrefetch, DamagedStoredBytesFailTheChecksumFirst) {
  TempDir dir;
  const auto d = noisy<double>(kDoubles, 3);
  const auto u = noisy<std::uint8_t>(kBytes, 4);
  std::uint64_t offset = 0;
  {
    // This reader lives in its own block so that it is gone before the file is rewritten.
    const ZipReader zip = sample_archive(dir / "a.zip", d, u);
    auto start = zip.data_offset(*zip.find("d.bin.zst"));
    ASSERT_TRUE(start);
    // Half the stored size past the start of the data lands inside the compressed bytes, not in a
    // zip header.
    offset = *start + zip.entry(*zip.find("d.bin.zst")).compressed_size / 2;
  }
  auto bytes = file_bytes(dir / "a.zip");
  // XOR with a non-zero value changes the byte whatever it held.
  bytes[offset] ^= 0x5A;
  write_bytes(dir / "a.zip", bytes);
  auto zip = ZipReader::open(dir / "a.zip");
  ASSERT_TRUE(zip);
  // The second count is one too small, yet the checksum failure must be reported and not the
  // length.
  for (auto r : {read_binary_array<double>(*zip, "d.bin.zst", kDoubles),
                 read_binary_array<double>(*zip, "d.bin.zst", kDoubles - 1)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ArchiveIoError::Kind::Io);
    EXPECT_EQ(r.error().message(), "Invalid checksum" + ZipReader::damage_context(dir / "a.zip", "d.bin.zst"));
  }
  EntryPrefetch entries(*zip);
  entries.add<double>("d.bin.zst", kDoubles);
  entries.add<std::uint8_t>("u.bin.zst", kBytes);
  entries.run();
  auto damaged = entries.take<double>("d.bin.zst", kDoubles);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), "Invalid checksum" + ZipReader::damage_context(dir / "a.zip", "d.bin.zst"));
  // Damage in one entry must not spread to its neighbour.
  auto intact = entries.take<std::uint8_t>("u.bin.zst", kBytes);
  ASSERT_TRUE(intact);
  EXPECT_EQ(*intact, u);
}

}  // namespace
}  // namespace orvane_archive_io

namespace orvane_archive_io {
namespace {

// Zeros shrink thousands of times over: the array is still allocated once, at its size.
TEST(EntryPrefetch, HighlyCompressibleArraysAreAllocatedOnceAtTheirSize) {
  TempDir dir;
  const std::vector<std::uint32_t> zeros(1'000'000, 0u);
  const ZipReader zip = make_archive(dir / "z.zip", [&](ZipWriter& w) {
    ASSERT_TRUE(write_binary_entry(w, "z.bin.zst", as_bytes_of(zeros), 3));
  });
  // The million values take 4,000,000 bytes unpacked, so the stored size says little about the
  // room needed.
  ASSERT_LT(zip.entry(0).compressed_size, 1000u);
  auto read = read_binary_array<std::uint32_t>(zip, "z.bin.zst", zeros.size());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, zeros);
  // A vector grown step by step would usually end with spare room; equal capacity points to one
  // allocation of the final size.
  EXPECT_EQ(read->capacity(), zeros.size());
  // One element fewer than stored: 999,999 * 4 = 3,999,996 bytes expected against 4,000,000
  // decoded.
  auto longer = read_binary_array<std::uint32_t>(zip, "z.bin.zst", zeros.size() - 1);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(),
            "z.bin.zst: expected 3999996 bytes (999999 elements), got 4000000 bytes");
}

}  // namespace
}  // namespace orvane_archive_io
