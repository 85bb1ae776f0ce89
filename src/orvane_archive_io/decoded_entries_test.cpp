/*
 * Builds small archives through make_archive, decodes them with DecodedEntries::read_all and
 * checks what the resulting table serves or which error comes back. The cases cover three stages:
 * decoding under a size allowance, keeping or dropping entries, and typed lookups that check
 * length or JSON type only when an entry is asked for. Allowances are tested both with and without
 * a list of expected entries, using frames that decode to far more than their stored size. The
 * last case calls check_zst, which yields a decoded size instead of a table. Messages are compared
 * in full, so rewording an error breaks these tests.
 */
#include "orvane_archive_io/decoded_entries.hpp"

#include <gtest/gtest.h>

#include "orvane_archive_io/test_archive.hpp"
#include "orvane_archive_io/test_temp_dir.hpp"

namespace orvane_archive_io {
namespace {

using testing::make_archive;
using testing::TempDir;
using testing::span_of;

// Six entries are written but the table holds five, because the directory entry "images/" carries
// no data and is left out.
TEST(DecodedEntries, ServesEveryEntryByName) {
  TempDir dir;
  const std::vector<std::uint32_t> counts{5, 6, 7};
  auto zip = make_archive(dir / "m.zip", [&](ZipWriter& w) {
    ASSERT_TRUE(w.add_entry("images/", {}));
    ASSERT_TRUE(write_json_entry(w, "images/names.json.zst", std::vector<std::string>{"x"}, 3));
    ASSERT_TRUE(write_binary_entry(w, "images/feature_counts.3.uint32.zst", as_bytes_of(counts), 3));
    ASSERT_TRUE(write_binary_entry(w, "raw.12.uint8.zst", span_of("0123456789ab"), 3));
    // A zero-length payload still becomes a real zstd frame, so it decodes to an empty array. That
    // differs from an entry with no stored bytes at all, which fails as an incomplete frame.
    ASSERT_TRUE(write_binary_entry(w, "none.0.uint8.zst", {}, 3));
    ASSERT_TRUE(write_binary_entry(w, "h.1.uint128.zst", as_bytes_of(std::vector<DigestBytes>{digest_to_bytes(9)}), 3));
  });
  auto table = DecodedEntries::read_all(zip);
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(table->size(), 5u);
  EXPECT_FALSE(table->contains("images/"));
  EXPECT_EQ(*table->json_entry<std::vector<std::string>>("images/names.json.zst"), std::vector<std::string>{"x"});
  EXPECT_EQ(*table->binary_array<std::uint32_t>("images/feature_counts.3.uint32.zst", 3), counts);
  // The element type comes from the caller, not from the name: this uint8 entry may be asked for
  // as uint32, and only the length decides. Four uint32 elements need 16 bytes and the entry has
  // 12.
  auto wrong = table->binary_array<std::uint32_t>("raw.12.uint8.zst", 4);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "raw.12.uint8.zst: expected 16 bytes (4 elements), got 12 bytes");
  EXPECT_TRUE(table->binary_array<std::uint8_t>("none.0.uint8.zst", 0)->empty());
  EXPECT_EQ(digest_from_bytes((*table->uint128_array("h.1.uint128.zst", 1))[0]), 9u);
  // One stored digest is 16 bytes, so asking for two expects 32. This accessor words its count as
  // hashes rather than elements.
  auto hashes = table->uint128_array("h.1.uint128.zst", 2);
  ASSERT_FALSE(hashes);
  EXPECT_EQ(hashes.error().message(), "h.1.uint128.zst: expected 32 bytes (2 hashes), got 16 bytes");
  // The text is valid JSON but holds a string where a number is wanted, so read_all succeeds and
  // the error appears only at this typed lookup.
  auto bad_json = table->json_entry<std::vector<std::uint8_t>>("images/names.json.zst");
  ASSERT_FALSE(bad_json);
  EXPECT_EQ(bad_json.error().kind, ArchiveIoError::Kind::Json);
  // The second name differs from a stored one only in its capital I, which shows that lookup is
  // case-sensitive.
  for (auto missing : {table->zst_entry("absent"), table->zst_entry("Images/names.json.zst")}) {
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ArchiveIoError::Kind::Zip);
    EXPECT_EQ(missing.error().message(), "specified file not found in archive");
  }
}

TEST(DecodedEntries, EmptyArchiveGivesEmptyTable) {
  TempDir dir;
  auto zip = make_archive(dir / "e.zip", [](ZipWriter&) {});
  auto table = DecodedEntries::read_all(zip);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), 0u);
  // A missing name is reported as such by the typed accessors too, with no complaint about length.
  EXPECT_EQ(table->binary_array<double>("a.1.float64.zst", 1).error().message(), "specified file not found in archive");
}

// Three of the 64 entries are bad: 2, 5 and 40. The error must name e2, the earliest in the
// archive, whichever entry happens to be decoded first.
TEST(DecodedEntries, FirstFailureInDirectoryOrderWins) {
  TempDir dir;
  auto zip = make_archive(dir / "c.zip", [](ZipWriter& w) {
    for (int i = 0; i < 64; ++i) {
      const std::string name = "e" + std::to_string(i) + ".json.zst";
      if (i == 2) {
        ASSERT_TRUE(w.add_entry(name, {}));  // empty stored data
      } else if (i == 5 || i == 40) {
        // These eight bytes are not a zstd frame and would fail with a different message, so
        // reporting entry 5 or 40 instead of 2 would show in the comparison below.
        ASSERT_TRUE(w.add_entry(name, span_of("garbage!")));
      } else {
        ASSERT_TRUE(write_json_entry(w, name, std::vector<std::string>(200, "padding"), 3));
      }
    }
  });
  // Reading the same archive repeatedly gives a result that depends on scheduling a chance to show
  // itself.
  for (int run = 0; run < 5; ++run) {
    auto table = DecodedEntries::read_all(zip);
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().kind, ArchiveIoError::Kind::InvalidFormat);
    EXPECT_EQ(table.error().message(), "zstd decompression failed for e2.json.zst: incomplete frame");
  }
}

// With the entries a reader takes named, only those are kept; the others are decoded within the limit
// of an entry without a shape, whatever their names declare, and left out.
TEST(DecodedEntries, ExpectedEntriesSetEachAllowance) {
  TempDir dir;
  const std::vector<std::uint32_t> counts{5, 6, 7};
  // Numbers the files x0.zip, x1.zip and so on, so that each archive built in this test has its
  // own path.
  int made = 0;
  const auto archive = [&](const std::string& extra, const Bytes& stored) {
    return make_archive(dir / ("x" + std::to_string(made++) + ".zip"), [&](ZipWriter& w) {
      ASSERT_TRUE(write_json_entry(w, "names.json.zst", std::vector<std::string>{"x"}, 3));
      ASSERT_TRUE(write_binary_entry(w, "counts.3.uint32.zst", as_bytes_of(counts), 3));
      // The extra entry is stored exactly as given, so callers pass finished frames, or
      // deliberately broken bytes, rather than a payload to compress.
      ASSERT_TRUE(w.add_entry(extra, stored));
    });
  };
  // The second member is the byte length the reader expects: three uint32 values make 12. JSON
  // text has no length known beforehand, hence nullopt.
  const ExpectedEntries expected{{"names.json.zst", std::nullopt}, {"counts.3.uint32.zst", 12}};

  // The name declares 1073741824 x 2 x 4 bytes, yet the frame holds only 100. Since the entry is
  // not expected, that mismatch is no error; it is decoded and dropped, leaving two entries.
  auto small = archive("pad.1073741824.2.uint32.zst", *zstd_compress(Bytes(100, 1), 3));
  auto table = DecodedEntries::read_all(small, expected);
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(table->size(), 2u);
  EXPECT_EQ(*table->binary_array<std::uint32_t>("counts.3.uint32.zst", 3), counts);
  EXPECT_FALSE(table->contains("pad.1073741824.2.uint32.zst"));

  // A name that declares 8 GiB earns no more than any unshaped entry: the bomb stops at 64 MiB.
  auto bomb = archive("pad.1073741824.2.uint32.zst", testing::rle_bomb(0, std::uint64_t{1} << 28));
  // The frame decodes to 256 MiB, four times the 64 MiB limit, so the whole read fails even though
  // nobody asked for this entry.
  auto refused = DecodedEntries::read_all(bomb, expected);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "zstd decompression failed for pad.1073741824.2.uint32.zst: payload exceeds 67108864 bytes");
  // Without a plan the name's shape sets the allowance; with one, an entry nobody reads has no shape.
  auto named = archive("pad.4.uint8.zst", *zstd_compress(Bytes(2 << 20, 1), 3));
  EXPECT_EQ(DecodedEntries::read_all(named).error().message(),
            "pad.4.uint8.zst: expected 4 bytes, got 2097152 bytes");
  // The same archive that was just refused is accepted here: 2 MiB is well within 64 MiB, and the
  // entry is then dropped.
  EXPECT_EQ(DecodedEntries::read_all(named, expected)->size(), 2u);

  // An expected array may be longer than its count (its reader says so), but not past the bound.
  auto long_counts = archive("z", *zstd_compress(Bytes(2 << 20, 0), 3));
  // Only "z" is listed, so the other two entries are decoded and left out. A listed length of 2
  // cannot stretch to 2 MiB, and the read is refused.
  EXPECT_EQ(DecodedEntries::read_all(long_counts, ExpectedEntries{{"z", 2}}).error().message(),
            "z: expected 2 bytes, got 2097152 bytes");
  // With 1 MiB listed, a payload twice that long is kept whole. Anyone using zst_entry must
  // therefore check the length, as the typed accessors do.
  EXPECT_EQ(DecodedEntries::read_all(long_counts, ExpectedEntries{{"z", 1 << 20}})->zst_entry("z")->size(),
            2u << 20);

  // Being unlisted and lacking a ".zst" ending does not exempt an entry from decoding, so three
  // stray bytes make the read fail.
  auto broken = archive("notes.txt", Bytes{1, 2, 3});
  EXPECT_EQ(DecodedEntries::read_all(broken, expected).error().message(),
            "zstd decompression failed for notes.txt: Unknown frame descriptor");
}

TEST(DecodedEntries, APlannedBoundHoldsWhateverTheNameDeclares) {
  // A few KB whose name declares 8 GiB and whose frame really decodes to 256 MiB: listed at the bytes
  // its reader's counts give, it is refused at that bound's limit, not at the name's.
  TempDir dir;
  const Bytes bomb = testing::rle_bomb(0, std::uint64_t{1} << 28);
  // Guards the fixture: under 16 KiB stored against 256 MiB decoded is a ratio above 16384 to 1,
  // so the stored size gives no hint of the danger.
  ASSERT_LT(bomb.size(), std::size_t{16} << 10);
  auto zip = make_archive(dir / "bomb.zip", [&](ZipWriter& w) {
    ASSERT_TRUE(w.add_entry("pad.1073741824.2.uint32.zst", bomb));
  });
  // The listed 16 bytes replace the 8 GiB of the name. The limit in the message, 1048608, is 1 MiB
  // plus 32 bytes, so some slack above the listed length is allowed before decoding stops.
  auto refused = DecodedEntries::read_all(zip, ExpectedEntries{{"pad.1073741824.2.uint32.zst", 16}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "pad.1073741824.2.uint32.zst: expected 16 bytes, got more than 1048608 bytes");
}

TEST(DecodedEntries, CheckedEntriesAreCountedOnly) {
  const Bytes frame = testing::rle_bomb(7, 3 << 20);
  // The name declares one byte but the count returned is 3 MiB: check_zst reports what the frame
  // decodes to and leaves comparison with the shape to its caller.
  EXPECT_EQ(*check_zst("a.1.uint8.zst", frame, frame.size()), std::uint64_t{3} << 20);
  // One byte more than 64 MiB, the smallest size that must be refused.
  const Bytes big = testing::rle_bomb(7, (std::uint64_t{64} << 20) + 1);
  EXPECT_EQ(check_zst("a", big, big.size()).error().message(),
            "zstd decompression failed for a: payload exceeds 67108864 bytes");
  EXPECT_EQ(check_zst("a", Bytes{}, 0).error().message(),
            "zstd decompression failed for a: incomplete frame");
}

}  // namespace
}  // namespace orvane_archive_io
