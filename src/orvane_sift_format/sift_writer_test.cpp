/*
 * Tests write_sift by writing sample data into a temporary directory and reading it back, through
 * the SIFT reader for the values and through the zip reader for entry names and exact JSON text.
 * The cases cover the round trip, empty feature sets, digests, key order, nesting depth, refusals
 * and the replacement of an existing file. Directory listings after successful and failed writes
 * show that no temporary file stays behind.
 */
#include "orvane_sift_format/sift_writer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/digest.hpp"
#include "orvane_archive_io/zip_reader.hpp"
#include "orvane_sift_format/sift_reader.hpp"
#include "orvane_sift_format/sift_test_support.hpp"

namespace orvane_sift_format {
namespace {

namespace aio = orvane_archive_io;
using testing::file_bytes;
using testing::sample_data;
using testing::TempDir;

// Keeps the order in which the archive lists its entries, so comparing the vector checks the order
// as well as the names.
std::vector<std::string> entry_names(const std::filesystem::path& path) {
  auto zip = aio::ZipReader::open(path);
  EXPECT_TRUE(zip.has_value());
  std::vector<std::string> names;
  for (const auto& e : zip->entries()) names.push_back(e.name);
  return names;
}

TEST(SiftWriter, WritesSevenEntriesInOrderAndReadsBack) {
  TempDir dir;
  const auto path = dir / "a.sift";
  // The feature count becomes part of the array entry names, hence the 10 in names such as
  // positions_xy.10.2 below.
  const SiftData data = sample_data(10);
  ASSERT_TRUE(write_sift(path, data, 3).has_value());

  EXPECT_EQ(
      entry_names(path),
      (std::vector<std::string>{
          "feature_tool_metadata.json.zst", "metadata.json.zst", "features/positions_xy.10.2.float32.zst",
          "features/affine_shapes.10.2.2.float32.zst", "features/descriptors.10.128.uint8.zst",
          "thumbnail_y_x_rgb.128.128.3.uint8.zst", "content_hash.json.zst"}));
  // The temporary file used for the atomic write must be gone after success.
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"a.sift"});

  auto back = read_sift(path);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // The sample's own content hash is not what gets stored, so it is replaced before the whole
  // records are compared.
  SiftData expected = data;
  // The digests are recomputed here from the raw texts and payloads, independently of the writer.
  expected.content_hash = testing::digests_of(testing::sample_entries(data));
  EXPECT_EQ(*back, expected);

  auto zip = aio::ZipReader::open(path);
  ASSERT_TRUE(zip.has_value());
  // Comparing the exact text pins the key order and the number forms: 10.0 keeps its fraction
  // while the integer 4 has none. A change in either would alter the digests of unchanged data.
  EXPECT_EQ(
      aio::as_text(aio::read_zst_entry(*zip, "feature_tool_metadata.json.zst").value()),
      R"({"feature_tool":"orvane-sift","feature_type":"sift",)"
      R"("feature_options":{"edge":{"ratio":10.0},"octaves":4,"peak_threshold":0.006666666666666667}})");
  EXPECT_EQ(
      aio::as_text(aio::read_zst_entry(*zip, "metadata.json.zst").value()),
      R"({"version":1,"image_name":"images/img_1.jpg","image_file_xxh128":"0123456789abcdef0123456789abcdef",)"
      R"("image_file_size":123456789012,"image_width":4000,"image_height":3000,"feature_count":10})");
}

TEST(SiftWriter, FileWithoutFeaturesHasEmptyPayloadsAndSixDigestedItems) {
  TempDir dir;
  const auto path = dir / "empty.sift";
  const SiftData data = sample_data(0);
  ASSERT_TRUE(write_sift(path, data, 3).has_value());
  auto zip = aio::ZipReader::open(path).value();
  // The three feature entries must exist even with no rows; their names carry a 0 and their
  // payloads decompress to nothing.
  for (const char* name :
       {"features/positions_xy.0.2.float32.zst", "features/affine_shapes.0.2.2.float32.zst",
        "features/descriptors.0.128.uint8.zst"}) {
    auto payload = aio::read_zst_entry(zip, name);
    ASSERT_TRUE(payload.has_value()) << name;
    EXPECT_TRUE(payload->empty()) << name;
  }
  auto back = read_sift(path).value();
  // The trailing dimensions survive with zero rows, so an empty file still reads as (0, 2) and not
  // as an empty shape.
  EXPECT_EQ(back.positions_xy.shape, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(back.affine_shapes.shape, (std::vector<std::size_t>{0, 2, 2}));
  EXPECT_EQ(back.descriptors.shape, (std::vector<std::size_t>{0, 128}));
  // Six items: the two texts and four payloads, three of them empty.
  aio::SectionDigests content;
  content.push_bytes(aio::to_json_text(data.feature_tool_metadata));
  content.push_bytes(aio::to_json_text(data.metadata));
  // The writer pushes an item for an empty payload too, so the expected digest has to push three
  // empty ones in the same place.
  for (int i = 0; i < 3; ++i) content.push_bytes(std::string_view{});
  content.push_bytes(std::span<const std::uint8_t>(data.thumbnail_y_x_rgb.values));
  EXPECT_EQ(back.content_hash.content_xxh128, aio::format_hash(content.finish()));
}

TEST(SiftWriter, DigestsIgnoreLevelAndStaleInputHash) {
  TempDir dir;
  SiftData data = sample_data(25);
  // The same data at a low and a high level must give equal hashes, because only uncompressed
  // bytes are digested.
  ASSERT_TRUE(write_sift(dir / "fast.sift", data, 1).has_value());
  ASSERT_TRUE(write_sift(dir / "slow.sift", data, 19).has_value());
  EXPECT_EQ(read_sift_metadata(dir / "fast.sift")->content_hash,
            read_sift_metadata(dir / "slow.sift")->content_hash);

  // Written at the same level as fast.sift so that the whole files can be compared. Equality also
  // requires that nothing varying, such as the time of writing, enters the archive.
  data.content_hash = {"stale", "", "0123"};
  ASSERT_TRUE(write_sift(dir / "stale.sift", data, 1).has_value());
  EXPECT_EQ(file_bytes(dir / "stale.sift"), file_bytes(dir / "fast.sift"));
}

TEST(SiftWriter, OptionKeysAreWrittenInByteOrderWhateverTheirInsertionOrder) {
  TempDir dir;
  SiftData a = sample_data(2);
  // Copied before the options are set, so the two records differ only in the order in which the
  // keys are inserted.
  SiftData b = a;
  a.feature_tool_metadata.feature_options = aio::JsonValue::object();
  a.feature_tool_metadata.feature_options["b"] = 1;
  a.feature_tool_metadata.feature_options["a"] = 2;
  b.feature_tool_metadata.feature_options = aio::JsonValue::object();
  b.feature_tool_metadata.feature_options["a"] = 2;
  b.feature_tool_metadata.feature_options["b"] = 1;
  ASSERT_TRUE(write_sift(dir / "a.sift", a, 3).has_value());
  ASSERT_TRUE(write_sift(dir / "b.sift", b, 3).has_value());
  auto zip = aio::ZipReader::open(dir / "a.sift").value();
  // The exact text is checked for one file; the equal digests below then carry the result over to
  // the other.
  EXPECT_EQ(aio::as_text(aio::read_zst_entry(zip, "feature_tool_metadata.json.zst").value()),
            R"({"feature_tool":"orvane-sift","feature_type":"sift","feature_options":{"a":2,"b":1}})");
  EXPECT_EQ(read_sift_metadata(dir / "a.sift")->content_hash.feature_tool_xxh128,
            read_sift_metadata(dir / "b.sift")->content_hash.feature_tool_xxh128);
}

// Wraps the number 1 in `depth` arrays, so nested(2) is [[1]] and nested(0) is the bare number.
aio::JsonValue nested(int depth) {
  aio::JsonValue v = 1;
  for (int i = 0; i < depth; ++i) v = aio::JsonValue(aio::JsonValue::Array{v});
  return v;
}

// One refusal case: a label for the failure trace, an edit that spoils valid sample data, and the
// complete error message expected.
struct Refusal {
  const char* what;
  std::function<void(SiftData&)> edit;
  std::string message;
};

// Each case starts from ten features, which gives 20 position values, 1280 descriptor bytes (10 *
// 128) and 49152 thumbnail bytes (128 * 128 * 3). Removing or adding one value yields the 19 and
// 1281 in the messages.
TEST(SiftWriter, RefusesBeforeTouchingTheTarget) {
  const std::vector<Refusal> cases = {
      {"version 2", [](SiftData& d) { d.metadata.version = 2; },
       "Invalid format: unsupported .sift format version 2 (this build reads versions 1 to 1)"},
      {"version before shapes",
       [](SiftData& d) {
         // Both the version and a shape are wrong here; the expected message shows that the
         // version is checked first.
         d.metadata.version = 0;
         d.descriptors.shape = {10, 64};
       },
       "Invalid format: unsupported .sift format version 0 (this build reads versions 1 to 1)"},
      {"positions columns",
       [](SiftData& d) {
         // The 20 values do not fit [10, 3] either, but the shape comparison runs before the value
         // count and decides the message.
         d.positions_xy.shape = {10, 3};
       },
       "Shape mismatch: positions_xy shape [10, 3] != [10, 2]"},
      {"feature count", [](SiftData& d) { d.metadata.feature_count = 11; },
       "Shape mismatch: positions_xy shape [10, 2] != [11, 2]"},
      {"shapes rank",
       [](SiftData& d) {
         // [10, 4] and [10, 2, 2] both hold 40 values, so only a comparison of the dimensions can
         // tell them apart.
         d.affine_shapes.shape = {10, 4};
       },
       "Shape mismatch: affine_shapes shape [10, 4] != [10, 2, 2]"},
      {"descriptor columns",
       [](SiftData& d) {
         d.descriptors.shape = {10, 64};
         // Resized to 10 * 64 so that the array agrees with its own shape and the wrong column
         // count is its only fault.
         d.descriptors.values.resize(640);
       },
       "Shape mismatch: descriptors shape [10, 64] != [10, 128]"},
      {"thumbnail size",
       [](SiftData& d) {
         d.thumbnail_y_x_rgb.shape = {64, 64, 3};
         d.thumbnail_y_x_rgb.values.resize(64 * 64 * 3);
       },
       "Shape mismatch: thumbnail_y_x_rgb shape [64, 64, 3] != [128, 128, 3]"},
      {"positions short of their shape", [](SiftData& d) { d.positions_xy.values.pop_back(); },
       "Shape mismatch: positions_xy holds 19 values but its shape [10, 2] needs 20"},
      {"descriptors beyond their shape", [](SiftData& d) { d.descriptors.values.push_back(0); },
       "Shape mismatch: descriptors holds 1281 values but its shape [10, 128] needs 1280"},
      {"thumbnail without values", [](SiftData& d) { d.thumbnail_y_x_rgb.values.clear(); },
       "Shape mismatch: thumbnail_y_x_rgb holds 0 values but its shape [128, 128, 3] needs 49152"},
      {"image name not UTF-8", [](SiftData& d) { d.metadata.image_name = "img\xff.jpg"; },
       "JSON error: field `image_name`: string is not valid UTF-8"},
      {"option key not UTF-8", [](SiftData& d) { d.feature_tool_metadata.feature_options["\xc3"] = 1; },
       "JSON error: field `feature_options`: key is not valid UTF-8"},
      {"options nested too deep", [](SiftData& d) { d.feature_tool_metadata.feature_options = nested(128); },
       "JSON error: feature_tool_metadata.json.zst would not read back: recursion limit exceeded at line 1 "
       "column 198"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory and new sample data for each case keep one edit from affecting the next.
    TempDir dir;
    const auto path = dir / "target.sift";
    const std::vector<std::uint8_t> old_bytes = {'o', 'l', 'd'};
    // The target exists beforehand, so the test can tell an untouched file from one that was
    // emptied or replaced.
    testing::write_bytes(path, old_bytes);
    SiftData data = sample_data(10);
    c.edit(data);
    auto r = write_sift(path, data, 3);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(file_bytes(path), old_bytes);
    // The listing also rules out a leftover temporary file beside the target.
    EXPECT_EQ(dir.listing(), std::vector<std::string>{"target.sift"});
  }
}

TEST(SiftWriter, DeepestOptionsTheReaderTakesAreWritten) {
  TempDir dir;
  SiftData data = sample_data(1);
  // With the record's own object this makes 128 levels, which the reader still takes. nested(128)
  // in the refusal table makes 129 and fails at column 198: 70 characters up to the colon after
  // "feature_options", then the 128th opening bracket.
  data.feature_tool_metadata.feature_options = nested(127);  // one level under the record's own object
  ASSERT_TRUE(write_sift(dir / "deep.sift", data, 3).has_value());
  EXPECT_EQ(read_sift_metadata(dir / "deep.sift")->feature_tool_metadata, data.feature_tool_metadata);
}

TEST(SiftWriter, MissingDirectoryIsAnIoErrorAndCreatesNothing) {
  TempDir dir;
  // The data is valid and passes the checks, so the error comes from the write itself. The empty
  // listing shows that the missing directory is not created on the way.
  auto r = write_sift(dir / "missing" / "a.sift", sample_data(1), 3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "I/O error: No such file or directory");
  EXPECT_TRUE(dir.listing().empty());
}

TEST(SiftWriter, ReplacesAnExistingFile) {
  TempDir dir;
  const auto path = dir / "a.sift";
  // These three bytes are no archive, so a successful read afterwards proves that the old content
  // was replaced as a whole.
  testing::write_bytes(path, {'o', 'l', 'd'});
  ASSERT_TRUE(write_sift(path, sample_data(4), 3).has_value());
  EXPECT_EQ(read_sift(path)->metadata.feature_count, 4u);
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"a.sift"});
}

}  // namespace
}  // namespace orvane_sift_format
