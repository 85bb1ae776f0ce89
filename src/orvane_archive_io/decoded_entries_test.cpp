#include "orvane_archive_io/decoded_entries.hpp"

#include <gtest/gtest.h>

#include "orvane_archive_io/test_archive.hpp"
#include "orvane_archive_io/test_temp_dir.hpp"

namespace orvane_archive_io {
namespace {

using testing::make_archive;
using testing::TempDir;
using testing::span_of;

TEST(DecodedEntries, ServesEveryEntryByName) {
  TempDir dir;
  const std::vector<std::uint32_t> counts{5, 6, 7};
  auto zip = make_archive(dir / "m.zip", [&](ZipWriter& w) {
    ASSERT_TRUE(w.add_entry("images/", {}));
    ASSERT_TRUE(write_json_entry(w, "images/names.json.zst", std::vector<std::string>{"x"}, 3));
    ASSERT_TRUE(write_binary_entry(w, "images/feature_counts.3.uint32.zst", as_bytes_of(counts), 3));
    ASSERT_TRUE(write_binary_entry(w, "raw.12.uint8.zst", span_of("0123456789ab"), 3));
    ASSERT_TRUE(write_binary_entry(w, "none.0.uint8.zst", {}, 3));
    ASSERT_TRUE(write_binary_entry(w, "h.1.uint128.zst", as_bytes_of(std::vector<DigestBytes>{digest_to_bytes(9)}), 3));
  });
  auto table = DecodedEntries::read_all(zip);
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(table->size(), 5u);
  EXPECT_FALSE(table->contains("images/"));
  EXPECT_EQ(*table->json_entry<std::vector<std::string>>("images/names.json.zst"), std::vector<std::string>{"x"});
  EXPECT_EQ(*table->binary_array<std::uint32_t>("images/feature_counts.3.uint32.zst", 3), counts);
  auto wrong = table->binary_array<std::uint32_t>("raw.12.uint8.zst", 4);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "raw.12.uint8.zst: expected 16 bytes (4 elements), got 12 bytes");
  EXPECT_TRUE(table->binary_array<std::uint8_t>("none.0.uint8.zst", 0)->empty());
  EXPECT_EQ(digest_from_bytes((*table->uint128_array("h.1.uint128.zst", 1))[0]), 9u);
  auto hashes = table->uint128_array("h.1.uint128.zst", 2);
  ASSERT_FALSE(hashes);
  EXPECT_EQ(hashes.error().message(), "h.1.uint128.zst: expected 32 bytes (2 hashes), got 16 bytes");
  auto bad_json = table->json_entry<std::vector<std::uint8_t>>("images/names.json.zst");
  ASSERT_FALSE(bad_json);
  EXPECT_EQ(bad_json.error().kind, ArchiveIoError::Kind::Json);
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
  EXPECT_EQ(table->binary_array<double>("a.1.float64.zst", 1).error().message(), "specified file not found in archive");
}

TEST(DecodedEntries, FirstFailureInDirectoryOrderWins) {
  TempDir dir;
  auto zip = make_archive(dir / "c.zip", [](ZipWriter& w) {
    for (int i = 0; i < 64; ++i) {
      const std::string name = "e" + std::to_string(i) + ".json.zst";
      if (i == 2) {
        ASSERT_TRUE(w.add_entry(name, {}));  // empty stored data
      } else if (i == 5 || i == 40) {
        ASSERT_TRUE(w.add_entry(name, span_of("garbage!")));
      } else {
        ASSERT_TRUE(write_json_entry(w, name, std::vector<std::string>(200, "padding"), 3));
      }
    }
  });
  for (int run = 0; run < 5; ++run) {
    auto table = DecodedEntries::read_all(zip);
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().kind, ArchiveIoError::Kind::InvalidFormat);
    EXPECT_EQ(table.error().message(), "zstd decompression failed for e2.json.zst: incomplete frame");
  }
}

}  // namespace
}  // namespace orvane_archive_io
