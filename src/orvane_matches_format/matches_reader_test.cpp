/*
 * Tests the reader mostly on files built by hand: a sample is written, split into decoded entries,
 * edited, packed again and read. One table pins the exact sentence for each refusal and thereby
 * the order of the checks. Further tests cover the upgrade of old versions, the partial reads,
 * damaged bytes and the memory an entry may claim. The verifier is run on some of the same files,
 * as it must refuse what the reader refuses.
 */
#include "orvane_matches_format/matches_reader.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "orvane_archive_io/test_archive.hpp"
#include "orvane_archive_io/zip_format.hpp"
#include "orvane_archive_io/zip_reader.hpp"
#include "orvane_matches_format/matches_entries.hpp"
#include "orvane_matches_format/matches_test_support.hpp"
#include "orvane_matches_format/matches_verify.hpp"
#include "orvane_matches_format/matches_writer.hpp"

namespace orvane_matches_format {
namespace {

namespace aio = orvane_archive_io;
using aio::testing::NamedPayloads;
using testing::TempDir;

// EXPECT is used and not ASSERT, because a fatal assertion needs a function that returns void.
NamedPayloads entries_of(const MatchesData& d) {
  TempDir dir;
  const auto p = dir / "src.matches";
  EXPECT_TRUE(write_matches(p, d, 3));
  return aio::testing::read_zst_entries(p);
}

// A version-`v` file: the stored version edited, and the entries a version that old lacks dropped.
NamedPayloads at_version(NamedPayloads e, std::uint32_t v) {
  testing::edit_metadata(e, [v](MatchesMetadata& md) { md.version = v; });
  // The entry name carries the count of 3 images in the samples, so it has to be spelled with that
  // number to be found.
  if (v < 4) testing::drop_entry(e, entries::images_image_dims(3));
  // Comes last, so that the digests cover the edited metadata and the dropped entry.
  testing::rehash(e);
  return e;
}

// One crafted file and the exact sentence it must give. An empty message means that the read must
// succeed. `make` runs inside the loop, under the trace that names the case.
struct Gate {
  const char* what;
  std::function<NamedPayloads()> make;
  std::string message;
};

TEST(MatchesReader, GatesInOrder) {
  const NamedPayloads pairs = entries_of(testing::pairwise_sample(true));
  const NamedPayloads clusters = entries_of(testing::cluster_sample(true));
  const std::string regenerate =
      "Invalid format: version 5 cluster-backbone file: member geometry moved into clusters/ in version 6 "
      "and cannot "
      "be reconstructed on load (it lives in the referenced `.sift` files) \u2014 regenerate with `vyo match "
      "--cluster`";
  const Gate cases[] = {
      {"v7", [&] { return at_version(pairs, 7); },
       "Invalid format: unsupported .matches format version 7 (this build supports up to 6)"},
      {"v2 clusters", [&] { return at_version(clusters, 2); },
       "Invalid format: version 2 file claims clusters/cluster_patches (introduced in version 3)"},
      {"v5 clusters with patches", [&] { return at_version(clusters, 5); },
       regenerate + ", then re-run `vyo cluster-patches`"},
      {"v5 clusters",
       [&] {
         // The flag alone decides whether the second command is added to the sentence; the patch
         // entries are still in the file.
         auto e = at_version(clusters, 5);
         testing::edit_metadata(e, [](MatchesMetadata& md) { md.has_cluster_patches = false; });
         return e;
       },
       regenerate},
      {"patches without clusters",
       [&] {
         auto e = pairs;
         testing::edit_metadata(e, [](MatchesMetadata& md) { md.has_cluster_patches = true; });
         return e;
       },
       "Invalid format: has_cluster_patches requires has_clusters (cluster_patches requires the clusters "
       "section)"},
      {"missing key before gates",
       [&] {
         // The payload is replaced after at_version, which needs a parseable record to edit.
         // Version 9 would fail the gate, but parsing comes first, and column 13 is the closing
         // brace of the text.
         auto e = at_version(pairs, 9);
         *testing::payload_of(e, "metadata.json.zst") = testing::bytes_of("{\"version\":9}");
         return e;
       },
       "JSON error: missing field `matching_method` at line 1 column 13"},
      {"v4 without dims",
       [&] {
         // The file still says version 6, so the dimensions are required and a missing entry is an
         // error.
         auto e = pairs;
         testing::drop_entry(e, entries::images_image_dims(3));
         return e;
       },
       "ZIP error: specified file not found in archive"},
      {"image_count 4.0",
       [&] {
         // 3.0 equals the real count as a number, yet it is refused because the count has to be
         // stored as an integer.
         auto e = pairs;
         *testing::payload_of(e, "images/metadata.json.zst") = testing::bytes_of("{\"image_count\":3.0}");
         return e;
       },
       "Invalid format: images/metadata.json.zst image_count doesn't match top-level metadata"},
      {"name count",
       [&] {
         auto e = pairs;
         *testing::payload_of(e, "images/names.json.zst") = testing::bytes_of("[\"a\"]");
         return e;
       },
       "Shape mismatch: image names count 1 != image_count 3"},
      {"must not set wins",
       [&] {
         // Breaks two rules at once, a count that is missing and one that must not be set, to pin
         // which of them is reported.
         auto e = pairs;
         testing::edit_metadata(e, [](MatchesMetadata& md) {
           md.match_count.reset();
           md.cluster_count = 1;
         });
         return e;
       },
       "Invalid format: pairwise file must not set metadata.cluster_count / cluster_member_count"},
      {"pairs metadata",
       [&] {
         // The pair count is right, so the first comparison passes and the missing match_count is
         // what fails.
         auto e = pairs;
         *testing::payload_of(e, "image_pairs/metadata.json.zst") =
             testing::bytes_of("{\"image_pair_count\":2}");
         return e;
       },
       "Invalid format: image_pairs/metadata.json.zst match_count doesn't match top-level metadata"},
      {"array length",
       [&] {
         // One byte too many for 2 uint32 values: a longer payload is refused, not cut to the
         // expected length.
         auto e = pairs;
         testing::payload_of(e, entries::pairs_match_counts(2))->push_back(0);
         return e;
       },
       "Shape mismatch: image_pairs/match_counts.2.uint32.zst: expected 8 bytes (2 elements), got 9 bytes"},
      {"config index",
       [&] {
         // The sample has 2 configuration types, so index 0 passes and index 2 is the first value
         // out of range, reported at position 1.
         auto e = pairs;
         *testing::payload_of(e, entries::tvg_config_indexes(2)) = {0, 2};
         return e;
       },
       "Invalid format: config_indexes[1] = 2 >= config_types length 2"},
      {"config name",
       [&] {
         auto e = pairs;
         *testing::payload_of(e, entries::TVG_CONFIG_TYPES) =
             testing::bytes_of("[\"calibrated\",\"Planar\"]");
         return e;
       },
       "Invalid format: Unknown TwoViewGeometryConfig: \"Planar\""},
      {"tvg pair count",
       [&] {
         auto e = pairs;
         auto* md = testing::payload_of(e, entries::TVG_METADATA);
         std::string text(aio::as_text(*md));
         // The replaced text is 20 characters long. Editing the text in place keeps the other
         // fields, so the record still parses and only the count comparison can fail.
         text.replace(text.find("\"image_pair_count\":2"), 20, "\"image_pair_count\":3");
         *md = testing::bytes_of(text);
         return e;
       },
       "Invalid format: TVG image_pair_count 3 != pair_count 2"},
      {"clusters metadata",
       [&] {
         // The cluster count matches and the member count has the right size but the wrong sign,
         // so a comparison that ignored the sign would let it pass.
         auto e = clusters;
         *testing::payload_of(e, entries::CLUSTERS_METADATA) =
             testing::bytes_of("{\"cluster_count\":2,\"member_count\":-6}");
         return e;
       },
       "Invalid format: clusters/metadata.json.zst member_count doesn't match top-level metadata"},
      {"unknown entry",
       [&] {
         // An entry that no section knows is decoded and dropped, so the read succeeds.
         auto e = pairs;
         e.emplace_back("notes.txt", testing::bytes_of("x"));
         return e;
       },
       ""},
  };
  TempDir dir;
  const auto p = dir / "m.matches";
  for (const Gate& c : cases) {
    SCOPED_TRACE(c.what);
    const NamedPayloads e = c.make();
    ASSERT_TRUE(aio::testing::write_zst_entries(p, e));
    const auto read = read_matches(p);
    if (c.message.empty()) {
      EXPECT_TRUE(read) << read.error().message();
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.message);
  }
}

TEST(MatchesReader, OldVersionsComeUpToDate) {
  TempDir dir;
  const auto p = dir / "old.matches";
  const NamedPayloads pairs = entries_of(testing::pairwise_sample(true));
  for (std::uint32_t v : {0u, 1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(v);
    ASSERT_TRUE(aio::testing::write_zst_entries(p, at_version(pairs, v)));
    const MatchesData d = read_matches(p).value();
    EXPECT_EQ(d.metadata.version, 6u);
    EXPECT_EQ(d.image_dims.has_value(), v >= 4);
    const auto& g = *d.two_view_geometries;
    // Only versions 0 and 1 are conjugated. The third quaternion value changes from 0.5 to -0.5,
    // and the second and third translation values from 2 and 3 to -2 and -3.
    if (v < 2) {
      EXPECT_EQ(g.quaternions_wxyz.values[2], -0.5);
      EXPECT_EQ(g.translations_xyz.values[1], -2.0);
      EXPECT_EQ(g.translations_xyz.values[2], -3.0);
    } else {
      EXPECT_EQ(g.quaternions_wxyz.values[2], 0.5);
      EXPECT_EQ(g.translations_xyz.values[1], 2.0);
    }
    // read_matches reports version 6 for each of these files, while the metadata read still shows
    // the stored number.
    EXPECT_EQ(read_matches_metadata(p).value().version, v);
  }
  // A version-3 file with an image-dimensions entry still leaves it unread.
  auto v3 = at_version(pairs, 3);
  // 2 bytes where 3 images would need 24: if the reader took this entry, the length check would
  // fail, so success shows that it was left alone.
  v3.emplace_back(entries::images_image_dims(3), aio::Bytes{1, 2});
  ASSERT_TRUE(aio::testing::write_zst_entries(p, v3));
  EXPECT_FALSE(read_matches(p).value().image_dims);
}

TEST(MatchesReader, PartialReadsAndOpenFailures) {
  TempDir dir;
  const auto p = dir / "v9.matches";
  // Version 9 is beyond what the full read supports. The two partial reads have no version gate
  // and still answer.
  ASSERT_TRUE(aio::testing::write_zst_entries(p, at_version(entries_of(testing::pairwise_sample()), 9)));
  EXPECT_EQ(read_matches_metadata(p).value().version, 9u);
  const auto names = read_matches_image_names(p).value();
  EXPECT_EQ(names.second, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(read_matches(p));

  const auto missing = dir / "missing.matches";
  EXPECT_EQ(read_matches(missing).error().message(),
            "Failed to open file '" + missing.string() + "': No such file or directory");
  aio::testing::write_bytes(dir / "junk.matches", {1, 2, 3});
  EXPECT_TRUE(read_matches(dir / "junk.matches").error().message().starts_with("ZIP error: "));
}

TEST(MatchesReader, CorruptBytesAreReportedEvenInEntriesNoSectionReads) {
  TempDir dir;
  const auto p = dir / "crc.matches";
  ASSERT_TRUE(write_matches(p, testing::pairwise_sample(), 3));
  // Flip a byte inside the stored frame of the first entry's data: the CRC no longer fits.
  auto bytes = aio::testing::file_bytes(p);
  // The data of the first entry follows its local header and its name, so the sum of both lengths
  // is the offset of its first stored byte.
  const std::size_t data = aio::zip_format::kLocalHeaderSize + std::string_view("metadata.json.zst").size();
  bytes[data + 8] ^= 0x40;
  aio::testing::write_bytes(p, bytes);
  EXPECT_EQ(read_matches(p).error().message(),
            "I/O error: Invalid checksum" + aio::ZipReader::damage_context(p, "metadata.json.zst"));

  // The second file has a correct checksum but an entry that is not a zstd frame, so it fails in
  // decompression and not in the CRC check.
  auto e = entries_of(testing::pairwise_sample());
  e.emplace_back("notes.txt", testing::bytes_of("x"));
  auto file = aio::OutputFile::create(p).value();
  aio::ZipWriter zip(file);
  for (const auto& [name, payload] : e) {
    // Only notes.txt is stored as it is; the others are compressed, so that nothing else can cause
    // the error.
    const auto stored = name == "notes.txt" ? payload : aio::zstd_compress(payload, 1).value();
    ASSERT_TRUE(zip.add_entry(name, stored));
  }
  ASSERT_TRUE(zip.finish());
  ASSERT_TRUE(file.close());
  EXPECT_TRUE(read_matches(p).error().message().starts_with(
      "Invalid format: zstd decompression failed for notes.txt: "));
  // The verifier refuses what the reader refuses.
  EXPECT_EQ(verify_matches(p).error().message(), read_matches(p).error().message());
}

// An entry outside the layout earns nothing by its name: a shape of 8 GiB still leaves it the limit of
// an entry without a shape, and a small payload under that name is read past.
TEST(MatchesReader, EntriesOutsideTheLayoutClaimNoMemory) {
  TempDir dir;
  const auto p = dir / "x.matches";
  const std::string extra = "image_pairs/padding.1073741824.2.uint32.zst";
  const auto write_with = [&](const aio::Bytes& stored) {
    auto file = aio::OutputFile::create(p).value();
    aio::ZipWriter zip(file);
    for (const auto& [name, payload] : entries_of(testing::pairwise_sample(true))) {
      // Puts the extra entry in front of the content hash, so it lies among regular entries and
      // not at the end of the archive.
      if (name == entries::CONTENT_HASH) {
        ASSERT_TRUE(zip.add_entry(extra, stored));
      }
      ASSERT_TRUE(zip.add_entry(name, aio::zstd_compress(payload, 1).value()));
    }
    ASSERT_TRUE(zip.finish());
    ASSERT_TRUE(file.close());
  };
  // 16 bytes under a name that declares 1073741824 * 2 uint32 values. The length is not compared
  // with the name, because no section asks for this entry.
  write_with(aio::zstd_compress(aio::Bytes(16, 0), 1).value());
  ASSERT_TRUE(read_matches(p));
  EXPECT_TRUE(verify_matches(p)->is_valid);

  // 2^28 bytes are four times the limit of 2^26 = 67108864 in the message. If the name counted,
  // its 8 GiB would let this payload through.
  write_with(aio::testing::rle_bomb(0, std::uint64_t{1} << 28));
  const std::string refused =
      "Invalid format: zstd decompression failed for " + extra + ": payload exceeds 67108864 bytes";
  EXPECT_EQ(read_matches(p).error().message(), refused);
  EXPECT_EQ(verify_matches(p).error().message(), refused);

  // The layout follows the metadata: an inlier entry named by the two-view metadata is an array of it.
  const auto layout = read_layout(testing::pairwise_sample(true).metadata, 3);
  // 3 rows of two uint32 values make 24 bytes, and the 7 matches below make 56. A JSON entry is
  // listed without a size.
  EXPECT_EQ(layout.at(entries::tvg_inlier_feature_indexes(3)), 24u);
  EXPECT_EQ(layout.at(entries::pairs_match_feature_indexes(7)), 56u);
  EXPECT_FALSE(layout.at(std::string(entries::TVG_CONFIG_TYPES)));
  // With the inlier count unknown, the entry is absent from the layout altogether and not listed
  // without a size.
  EXPECT_FALSE(read_layout(testing::pairwise_sample(true).metadata, std::nullopt)
                   .contains(entries::tvg_inlier_feature_indexes(3)));
  EXPECT_TRUE(read_layout(testing::cluster_sample(true).metadata, std::nullopt)
                  .contains(entries::patches_member_status(6)));
}

}  // namespace
}  // namespace orvane_matches_format
