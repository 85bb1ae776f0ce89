/*
 * Damages well-formed archives in controlled ways and checks what the verifier and the readers say
 * about each. A table pairs an edit of the in-memory entries with the expected verdict and reader
 * messages; one loop builds fresh entries, applies the edit, writes the archive and runs the
 * functions on it. Edits that end by rehashing make the digests match again, which isolates
 * structural faults from digest mismatches. Separate tests cover a file from the real writer,
 * input that is not an archive, and arrays of the wrong length read through partial requests.
 */
#include "orvane_sift_format/sift_verifier.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_sift_format/sift_reader.hpp"
#include "orvane_sift_format/sift_test_support.hpp"
#include "orvane_sift_format/sift_writer.hpp"

namespace orvane_sift_format {
namespace {

using testing::bytes_of;
using testing::find_entry;
using testing::RawEntry;
using testing::rehash;
using testing::text_of;
using Entries = std::vector<RawEntry>;
namespace aio = orvane_archive_io;

// Asks a reader for as many rows as the file holds.
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
// The verifier lists this sentence as a problem, while the readers return the same text as their
// error.
const std::string kVersion2 =
    "Invalid format: unsupported .sift format version 2 (this build reads versions 1 to 1)";
const std::string kNotFound = "ZIP error: specified file not found in archive";

// Replaces the first occurrence of `from` in an entry that must exist. The digests are left as
// they were, so a caller that wants them to match must rehash afterwards.
void replace_text(Entries& e, std::string_view entry, const std::string& from, const std::string& to) {
  std::string text = text_of(find_entry(e, entry)->payload);
  const auto at = text.find(from);
  // A failed assertion marks the test as failed and leaves this helper before the edit, but the
  // calling lambda continues.
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  find_entry(e, entry)->payload = bytes_of(text);
}

void remove_entry(Entries& e, std::string_view name) {
  // A name that is not present leaves the entries unchanged.
  std::erase_if(e, [&](const RawEntry& r) { return r.name == name; });
}

// One damaged file and what the verifier and four readers make of it. Problem sentences may hold
// {md}, {ft} and {content} (digests recomputed from the entries) and {stored_md}, {stored_ft} and
// {stored_content} (the record's). An empty reader text means the reader succeeds.
struct Tamper {
  // Names the case in failure traces.
  const char* what;
  std::function<void(Entries&)> edit;
  // When this is not empty the verifier must return this error, and the problems list is not
  // looked at.
  std::string verify_error;
  std::vector<std::string> problems;
  std::string read_sift;
  std::string read_features;
  std::string read_positions;
  std::string read_metadata;
  // An empty optional skips the row counts. It is needed when either positions or shapes cannot be
  // read, because the check takes the value of both readers.
  std::optional<std::size_t> positions = 10;  // rows read_sift_positions and read_sift_keypoints give
};

std::string fill(std::string s, const SiftContentHash& computed, const SiftContentHash& stored) {
  const std::pair<std::string, std::string> keys[] = {
      {"{md}", computed.metadata_xxh128},          {"{ft}", computed.feature_tool_xxh128},
      {"{content}", computed.content_xxh128},      {"{stored_md}", stored.metadata_xxh128},
      {"{stored_ft}", stored.feature_tool_xxh128}, {"{stored_content}", stored.content_xxh128}};
  for (const auto& [key, value] : keys) {
    // Only the first occurrence of each key is filled in. The braces belong to the key, so {md}
    // cannot match inside {stored_md}.
    if (auto at = s.find(key); at != std::string::npos) s.replace(at, key.size(), value);
  }
  return s;
}

template <class R>
std::string outcome(const std::expected<R, SiftError>& r) {
  // Success maps to the empty string, which lets one comparison cover both the successful and the
  // failing cases of the table.
  return r ? std::string() : r.error().message();
}

TEST(SiftVerifier, TamperedFiles) {
  // The texts after each problems list are, in order, for the whole read, the features, the
  // positions and the metadata. Cases without rehashing show that digest mismatches do not stop
  // the readers.
  const std::vector<Tamper> cases = {
      {"intact", [](Entries&) {}, "", {}, "", "", "", ""},
      {"unknown extra entry",
       [](Entries& e) {
         // The verifier looks entries up by name and never reaches this one, so it neither counts
         // as a problem nor enters the content digest.
         e.push_back({"notes.txt", bytes_of("hello")});
       },
       "",
       {},
       "",
       "",
       "",
       ""},
      {"descriptor changed, entry recompressed",
       [](Entries& e) { find_entry(e, descriptors_entry_name(10))->payload[17] ^= 0x40; },
       "",
       {"Content hash mismatch: computed {content}, stored {stored_content}"},
       "",
       "",
       "",
       ""},
      {"metadata text edited",
       [](Entries& e) { replace_text(e, METADATA_ENTRY, "img_1.jpg", "img_2.jpg"); },
       "",
       {"Metadata hash mismatch: computed {md}, stored {stored_md}",
        "Content hash mismatch: computed {content}, stored {stored_content}"},
       "",
       "",
       "",
       ""},
      {"feature tool text edited",
       [](Entries& e) { replace_text(e, FEATURE_TOOL_ENTRY, "orvane-sift", "other-sift"); },
       "",
       {"Feature tool hash mismatch: computed {ft}, stored {stored_ft}",
        "Content hash mismatch: computed {content}, stored {stored_content}"},
       "",
       "",
       "",
       ""},
      {"stored digest in upper case",
       [](Entries& e) {
         std::string text = text_of(find_entry(e, CONTENT_HASH_ENTRY)->payload);
         // The record opens with {"metadata_xxh128":" which is 20 characters, so indices 20 to 51
         // are the 32 digits of the first digest. The content digest still matches because this
         // record is not part of it.
         for (std::size_t i = 20; i < 52; ++i) text[i] = static_cast<char>(std::toupper(text[i]));
         find_entry(e, CONTENT_HASH_ENTRY)->payload = bytes_of(text);
       },
       "",
       {"Metadata hash mismatch: computed {md}, stored {stored_md}"},
       "",
       "",
       "",
       ""},
      {"version 2, digests recomputed",
       [](Entries& e) {
         replace_text(e, METADATA_ENTRY, R"("version":1)", R"("version":2)");
         // With the digests matching again, the version is the only problem left to report.
         rehash(e);
       },
       "",
       {kVersion2},
       kVersion2,
       kVersion2,
       kVersion2,
       kVersion2,
       std::nullopt},
      {"feature count raised, digests recomputed",
       [](Entries& e) {
         // Entry names carry the count, so the lookup for 11 features finds none of the arrays
         // stored for 10. The metadata reader still succeeds because it opens only the records.
         replace_text(e, METADATA_ENTRY, R"("feature_count":10)", R"("feature_count":11)");
         rehash(e);
       },
       kNotFound,
       {},
       kNotFound,
       kNotFound,
       kNotFound,
       "",
       std::nullopt},
      {"no thumbnail",
       [](Entries& e) {
         // Only functions that need the thumbnail fail: the verifier and the whole read do, the
         // features and positions readers do not.
         remove_entry(e, THUMBNAIL_ENTRY);
         rehash(e);
       },
       kNotFound,
       {},
       kNotFound,
       "",
       "",
       ""},
      {"no content hash record",
       [](Entries& e) { remove_entry(e, CONTENT_HASH_ENTRY); },
       kNotFound,
       {},
       kNotFound,
       kNotFound,
       "",
       kNotFound},
      {"content hash without content_xxh128",
       [](Entries& e) {
         std::string text = text_of(find_entry(e, CONTENT_HASH_ENTRY)->payload);
         // Cuts the record before its last field and closes the object again, leaving valid JSON
         // of 111 characters, the column named in the error. Rehashing here would write the
         // complete record back.
         text = text.substr(0, text.find(R"(,"content_xxh128")")) + "}";
         find_entry(e, CONTENT_HASH_ENTRY)->payload = bytes_of(text);
       },
       "JSON error: missing field `content_xxh128` at line 1 column 111",
       {},
       "JSON error: missing field `content_xxh128` at line 1 column 111",
       "JSON error: missing field `content_xxh128` at line 1 column 111",
       "",
       "JSON error: missing field `content_xxh128` at line 1 column 111"},
      {"metadata without image_width, digests recomputed",
       [](Entries& e) {
         // Every function in the table parses the metadata, so each gives the same error, and the
         // verifier cannot go on without the feature count.
         replace_text(e, METADATA_ENTRY, R"("image_width":4000,)", "");
         rehash(e);
       },
       "JSON error: missing field `image_width` at line 1 column 170",
       {},
       "JSON error: missing field `image_width` at line 1 column 170",
       "JSON error: missing field `image_width` at line 1 column 170",
       "JSON error: missing field `image_width` at line 1 column 170",
       "JSON error: missing field `image_width` at line 1 column 170",
       std::nullopt},
      {"feature tool text not JSON, digests recomputed",
       [](Entries& e) {
         // The verifier digests this text as bytes and needs nothing from it, so a parse failure
         // is a problem rather than an error. The features and positions readers do not parse the
         // record and succeed.
         find_entry(e, FEATURE_TOOL_ENTRY)->payload = bytes_of("{not json");
         rehash(e);
       },
       "",
       {"Unreadable feature tool record: JSON error: key must be a string at line 1 column 2"},
       "JSON error: key must be a string at line 1 column 2",
       "",
       "",
       "JSON error: key must be a string at line 1 column 2"},
      {"descriptors one byte short, digests recomputed",
       [](Entries& e) {
         // Ten rows need 10 * 128 = 1280 bytes and 1279 remain. Readers that take no descriptors
         // are unaffected.
         find_entry(e, descriptors_entry_name(10))->payload.pop_back();
         rehash(e);
       },
       "",
       {"Shape mismatch: features/descriptors.10.128.uint8.zst: expected 1280 bytes (1280 elements), got "
        "1279 bytes"},
       "Shape mismatch: features/descriptors.10.128.uint8.zst: expected 1280 bytes (1280 elements), got 1279 "
       "bytes",
       "Shape mismatch: features/descriptors.10.128.uint8.zst: expected 1280 bytes (1280 elements), got 1279 "
       "bytes",
       "",
       ""},
      {"positions hold 8 rows, digests recomputed",
       [](Entries& e) {
         // Each row is two 4-byte floats, so 64 bytes are 8 whole rows. The reader must still
         // refuse them, because the metadata says 10 rows and 80 bytes.
         find_entry(e, positions_entry_name(10))->payload.resize(64);
         rehash(e);
       },
       "",
       {"Shape mismatch: features/positions_xy.10.2.float32.zst: expected 80 bytes (20 elements), got 64 "
        "bytes"},
       "Shape mismatch: features/positions_xy.10.2.float32.zst: expected 80 bytes (20 elements), got 64 "
       "bytes",
       "Shape mismatch: features/positions_xy.10.2.float32.zst: expected 80 bytes (20 elements), got 64 "
       "bytes",
       "Shape mismatch: features/positions_xy.10.2.float32.zst: expected 80 bytes (20 elements), got 64 "
       "bytes",
       "",
       std::nullopt},
      {"thumbnail too long, digests recomputed",
       [](Entries& e) {
         // One byte more than 128 * 128 * 3 = 49152; surplus bytes are refused just as missing
         // ones are.
         find_entry(e, THUMBNAIL_ENTRY)->payload.push_back(1);
         rehash(e);
       },
       "",
       {"Shape mismatch: thumbnail_y_x_rgb.128.128.3.uint8.zst: expected 49152 bytes (49152 elements), got "
        "49153 "
        "bytes"},
       "Shape mismatch: thumbnail_y_x_rgb.128.128.3.uint8.zst: expected 49152 bytes (49152 elements), got "
       "49153 "
       "bytes",
       "",
       "",
       ""},
      {"shapes entry not a zstd frame",
       [](Entries& e) {
         RawEntry* s = find_entry(e, shapes_entry_name(10));
         s->payload = bytes_of("definitely not zstd");
         // Stored without compression so that the decoder meets these bytes directly. No rehash is
         // needed, since decoding fails before the content digest is finished. Positions alone
         // remain readable, but keypoints need the shapes, hence no row count.
         s->compress = false;
       },
       "Invalid format: zstd decompression failed for features/affine_shapes.10.2.2.float32.zst: Unknown "
       "frame "
       "descriptor",
       {},
       "Invalid format: zstd decompression failed for features/affine_shapes.10.2.2.float32.zst: Unknown "
       "frame "
       "descriptor",
       "Invalid format: zstd decompression failed for features/affine_shapes.10.2.2.float32.zst: Unknown "
       "frame "
       "descriptor",
       "",
       "",
       std::nullopt},
      {"metadata entry empty",
       [](Entries& e) {
         RawEntry* s = find_entry(e, METADATA_ENTRY);
         s->payload.clear();
         // Storing the empty payload as it is leaves zero bytes where a frame is expected.
         // Compressing it would give a valid frame of empty content and a different failure.
         s->compress = false;
       },
       "Invalid format: zstd decompression failed for metadata.json.zst: incomplete frame",
       {},
       "Invalid format: zstd decompression failed for metadata.json.zst: incomplete frame",
       "Invalid format: zstd decompression failed for metadata.json.zst: incomplete frame",
       "Invalid format: zstd decompression failed for metadata.json.zst: incomplete frame",
       "Invalid format: zstd decompression failed for metadata.json.zst: incomplete frame",
       std::nullopt},
  };

  for (const Tamper& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const auto path = dir / "t.sift";
    // Rebuilt for each case, so one edit cannot leak into the next. The default seed gives the
    // image name img_1.jpg that one of the edits searches for.
    Entries entries = testing::sample_entries(testing::sample_data(10));
    c.edit(entries);
    testing::write_archive(path, entries);

    // Computed after the edit, so these are the digests the verifier should arrive at, whether or
    // not the record was updated.
    const SiftContentHash computed = testing::digests_of(entries);
    SiftContentHash stored;
    if (const RawEntry* ch = find_entry(entries, CONTENT_HASH_ENTRY)) {
      // A missing or unparsable record falls back to empty digests. That is harmless because those
      // cases expect an error and have no placeholders to fill.
      stored = aio::from_json_text<SiftContentHash>(text_of(ch->payload)).value_or(SiftContentHash{});
    }

    auto verdict = verify_sift(path);
    if (!c.verify_error.empty()) {
      ASSERT_FALSE(verdict.has_value());
      EXPECT_EQ(verdict.error().message(), c.verify_error);
    } else {
      ASSERT_TRUE(verdict.has_value()) << verdict.error().message();
      std::vector<std::string> expected;
      for (const std::string& p : c.problems) expected.push_back(fill(p, computed, stored));
      // The whole list is compared, so the order of the problems and the absence of extra ones are
      // checked as well.
      EXPECT_EQ(verdict->problems, expected);
      EXPECT_EQ(verdict->valid, expected.empty());
    }

    EXPECT_EQ(outcome(read_sift(path)), c.read_sift);
    EXPECT_EQ(outcome(read_sift_features(path)), c.read_features);
    EXPECT_EQ(outcome(read_sift_positions(path, kAll)), c.read_positions);
    EXPECT_EQ(outcome(read_sift_metadata(path)), c.read_metadata);
    if (c.positions) {
      // Positions and both keypoint columns must have the same number of rows.
      EXPECT_EQ(read_sift_positions(path, kAll).value().size(), *c.positions);
      EXPECT_EQ(read_sift_keypoints(path, kAll).value().positions_xy.size(), *c.positions);
      EXPECT_EQ(read_sift_keypoints(path, kAll).value().affine_shapes.size(), *c.positions);
    }
  }
}

TEST(SiftVerifier, FreshFileIsValidAndNonArchiveIsAnError) {
  testing::TempDir dir;
  // The other cases use archives built by hand; this one shows that the digests stored by the
  // writer satisfy the verifier.
  ASSERT_TRUE(write_sift(dir / "a.sift", testing::sample_data(5), 5).has_value());
  auto verdict = verify_sift(dir / "a.sift");
  ASSERT_TRUE(verdict.has_value());
  EXPECT_TRUE(verdict->valid);
  EXPECT_TRUE(verdict->problems.empty());

  testing::write_bytes(dir / "b.sift", bytes_of("not a zip archive at all"));
  auto bad = verify_sift(dir / "b.sift");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, SiftError::Kind::Zip);
  // Only the start is fixed, because the rest of the sentence is detail from the archive layer.
  EXPECT_TRUE(bad.error().message().starts_with("ZIP error: invalid Zip archive: ")) << bad.error().message();
  // The whole-file reader and the verifier must describe the same unusable archive in the same
  // words.
  EXPECT_EQ(read_sift(dir / "b.sift").error().message(), bad.error().message());

  const auto missing = dir / "missing.sift";
  EXPECT_EQ(verify_sift(missing).error().message(),
            "Failed to open file '" + missing.string() + "': No such file or directory");
}

// A short entry is refused by every reader, whatever part of it is asked for, so that no reader
// returns columns of different lengths.
TEST(SiftVerifier, ShortArraysAreRefusedByEveryReader) {
  testing::TempDir dir;
  const auto path = dir / "short.sift";
  const std::string descriptors =
      "Shape mismatch: features/descriptors.10.128.uint8.zst: expected 1280 bytes (1280 elements), got 1279 bytes";
  Entries entries = testing::sample_entries(testing::sample_data(10));
  find_entry(entries, descriptors_entry_name(10))->payload.pop_back();
  rehash(entries);
  testing::write_archive(path, entries);
  // Nine rows need 1152 bytes, which the 1279 stored ones could supply, and zero rows need none.
  // Both are still refused, because the length is checked against the full shape and not against
  // the request.
  for (std::size_t count : {std::size_t{0}, std::size_t{3}, std::size_t{9}, std::size_t{10}, kAll}) {
    EXPECT_EQ(outcome(read_sift_partial(path, count)), descriptors) << count;
  }
  EXPECT_TRUE(read_sift_positions(path, 3).has_value());  // positions are whole; descriptors are not read

  const std::string shapes =
      "Shape mismatch: features/affine_shapes.10.2.2.float32.zst: expected 160 bytes (40 elements), got 0 bytes";
  // Starts again from intact entries, so the shortened descriptors of the first part do not hide
  // the new fault; the archive at the same path is replaced.
  entries = testing::sample_entries(testing::sample_data(10));
  // The entry stays compressed, so it decodes to nothing and fails on its length: 10 shapes of
  // four floats need 160 bytes.
  find_entry(entries, shapes_entry_name(10))->payload.clear();
  rehash(entries);
  testing::write_archive(path, entries);
  EXPECT_EQ(outcome(read_sift_partial(path, 2)), shapes);
  EXPECT_EQ(outcome(read_sift_keypoints(path, 2)), shapes);
  EXPECT_EQ(outcome(read_sift_keypoints(path, kAll)), shapes);
  // The same file still gives positions, since that reader does not touch the shapes.
  EXPECT_EQ(read_sift_positions(path, 2).value().size(), 2u);

  // Longer than its shape: refused as well, with the recorded size.
  entries = testing::sample_entries(testing::sample_data(10));
  // Growing to 96 bytes adds two whole rows of zeros, 12 in all, so the refusal cannot come from a
  // partial row.
  find_entry(entries, positions_entry_name(10))->payload.resize(96);
  rehash(entries);
  testing::write_archive(path, entries);
  const std::string positions =
      "Shape mismatch: features/positions_xy.10.2.float32.zst: expected 80 bytes (20 elements), got 96 bytes";
  // One row would fit easily in the entry, yet each of these readers reports the full expected
  // size of 80 bytes.
  EXPECT_EQ(outcome(read_sift_positions(path, 1)), positions);
  EXPECT_EQ(outcome(read_sift_keypoints(path, 1)), positions);
  EXPECT_EQ(outcome(read_sift_partial(path, 1)), positions);
  EXPECT_EQ(outcome(read_sift(path)), positions);
}

}  // namespace
}  // namespace orvane_sift_format
