/*
 * Pins the exact text that the library's records, errors, number formatters and entry names
 * produce, so a change of spelling, member order or number form fails here. The JSON cases
 * serialise a record, compare the text with a literal and parse text back into records, using
 * metadata_text to build the metadata objects they share. Refused input is recognised by a
 * fragment of its error message. The remaining cases compare the results of single calls with
 * literals, and nothing is written to disk.
 */
#include "orvane_zuvo_format/zuvo_records.hpp"

#include <gtest/gtest.h>

#include "orvane_zuvo_format/zuvo_error.hpp"
#include "orvane_zuvo_format/zuvo_layout.hpp"
#include "orvane_zuvo_format/zuvo_text.hpp"

namespace orvane_zuvo_format {
namespace {

using orvane_archive_io::from_json_text;
using orvane_archive_io::to_json_text;

// Workspace member as written when relative_path alone is set: the other strings stay empty and
// feature_options appears as null instead of being left out.
constexpr const char* kWorkspace =
    R"("workspace":{"absolute_path":"","relative_path":".","contents":{"feature_tool":"","feature_type":"","feature_options":null,"feature_prefix_dir":""}})";

// Puts `counts` after a fixed head, with the comma supplied here. The argument therefore needs no
// comma at either end and must not be empty, or the object would end in `,}`.
std::string metadata_text(const std::string& counts) {
  return std::string(R"({"version":11,"operation":"op","tool":"t","tool_version":"1","tool_options":{},)") +
         kWorkspace + "," + counts + "}";
}

TEST(ZuvoMetadataJson, WritesDeclaredOrderAndLeavesOutEmptyOptionals) {
  ZuvoMetadata m;
  m.version = 11;
  m.operation = "op";
  m.tool = "t";
  m.tool_version = "1";
  m.workspace.relative_path = ".";
  // An empty timestamp counts as absent, so the expected text has no such member.
  m.timestamp = "";
  m.image_count = 2;
  m.point_count = 3;
  m.observation_count = 4;
  m.camera_count = 1;
  // infinity_point_count and feature_source were not set here but still appear with their
  // defaults, whereas the unset rig_count, world_space_unit and lineage have no member.
  EXPECT_EQ(to_json_text(m),
            metadata_text(R"("image_count":2,"point_count":3,"infinity_point_count":0,"observation_count":4,)"
                          R"("camera_count":1,"feature_source":"sift_files")"));
  m.rig_count = 1;
  m.world_space_unit = "m";
  // The row without a value has to keep its place: 2, nullopt, 0 becomes [2,null,0].
  m.lineage.push_back(LineageEntry{"ab", "edit", LineageMap{DenseLineage{{2, std::nullopt, 0}}}});
  const std::string text = to_json_text(m);
  // Once set, the rig count and unit land between camera_count and feature_source, so the order is
  // fixed by the record and not by when a field was assigned.
  EXPECT_NE(
      text.find(R"("camera_count":1,"rig_count":1,"world_space_unit":"m","feature_source":"sift_files",)"
                R"("lineage":[{"hash":"ab","kind":"edit","map":{"form":"dense","rows":[2,null,0]}}]})"),
      std::string::npos)
      << text;
  auto back = from_json_text<ZuvoMetadata>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(ZuvoMetadataJson, ReadsOlderSpellingsAndDefaults) {
  // The count comes in under the key points3d_count, and a null rig_count must read the same as a
  // missing one.
  auto m = from_json_text<ZuvoMetadata>(metadata_text(
      R"("image_count":2,"points3d_count":3,"observation_count":4,"camera_count":1,"rig_count":null)"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->point_count, 3u);
  EXPECT_EQ(m->timestamp, "");
  EXPECT_EQ(m->infinity_point_count, 0u);
  EXPECT_EQ(m->feature_source, "sift_files");
  EXPECT_FALSE(m->rig_count.has_value());
  // Written back under the current key.
  EXPECT_NE(to_json_text(*m).find(R"("point_count":3)"), std::string::npos);

  // Two spellings of one field clash even though the keys differ, and the message uses the current
  // name.
  auto both = from_json_text<ZuvoMetadata>(metadata_text(
      R"("image_count":2,"point_count":3,"points3d_count":3,"observation_count":4,"camera_count":1)"));
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().message().find("duplicate field `point_count`"), std::string::npos)
      << both.error().message();

  auto missing = from_json_text<ZuvoMetadata>(
      metadata_text(R"("image_count":2,"observation_count":4,"camera_count":1)"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing field `point_count`"), std::string::npos);

  // Valid JSON of the wrong kind must be refused with the record's name in the message.
  auto wrong = from_json_text<ZuvoMetadata>("[]");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("expected struct ZuvoMetadata"), std::string::npos);
}

TEST(ZuvoRecordsJson, CameraParametersInByteOrder) {
  // Keys are inserted out of order on purpose. Sorting by bytes puts bspline_c10 before
  // bspline_c2, because '1' is less than '2' at the first differing character.
  ZuvoCamera c{"ORVANE_FISHEYE", 10, 20, {}};
  c.parameters["principal_point_y"] = 2;
  c.parameters["focal_length"] = 1;
  c.parameters["bspline_c2"] = 0.5;
  c.parameters["bspline_c10"] = 0.25;
  // Whole doubles keep a fraction in JSON, so 1 is written as 1.0, unlike format_f64, which gives
  // "1".
  EXPECT_EQ(
      to_json_text(c),
      R"({"model":"ORVANE_FISHEYE","width":10,"height":20,"parameters":{"bspline_c10":0.25,"bspline_c2":0.5,)"
      R"("focal_length":1.0,"principal_point_y":2.0}})");
  auto back = from_json_text<ZuvoCamera>(to_json_text(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST(ZuvoRecordsJson, DepthStatisticsWriteNullForAbsentValues) {
  DepthStatistics s;
  s.num_histogram_buckets = 128;
  s.images.resize(1);
  s.images[0].observed.infinity_count = 2;
  // Counts default to 0 while unset depths are written as null, so the members stay present for an
  // image with no values.
  EXPECT_EQ(
      to_json_text(s),
      R"({"num_histogram_buckets":128,"images":[{"histogram_min_z":null,"histogram_max_z":null,"observed":)"
      R"({"count":0,"infinity_count":2,"min_z":null,"max_z":null,"median_z":null,"mean_z":null}}]})");
  // Reading is laxer than writing: members left out of an image or of its observed block take
  // their defaults.
  auto sparse =
      from_json_text<DepthStatistics>(R"({"num_histogram_buckets":1,"images":[{"observed":{"count":3}}]})");
  ASSERT_TRUE(sparse) << sparse.error().message();
  EXPECT_EQ(sparse->images[0].observed.count, 3u);
  EXPECT_EQ(sparse->images[0].observed.infinity_count, 0u);
  EXPECT_FALSE(sparse->images[0].histogram_min_z.has_value());
}

TEST(ZuvoRecordsJson, ContentHashOptionalDigests) {
  // Initialised by position: the two nullopt digests sit between "c" and "i", and their keys are
  // missing from the text below. A field added in the middle of the struct would shift these
  // letters.
  ContentHash h{"m", "c", std::nullopt, std::nullopt, "i", "p", "t", "d", "all"};
  EXPECT_EQ(to_json_text(h),
            R"({"metadata_xxh128":"m","cameras_xxh128":"c","images_xxh128":"i","points3d_xxh128":"p",)"
            R"("tracks_xxh128":"t","derived_xxh128":"d","content_xxh128":"all"})");
  auto back = from_json_text<ContentHash>(to_json_text(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
}

TEST(ZuvoError, DisplaySentences) {
  using orvane_archive_io::ArchiveIoError;
  EXPECT_EQ(ZuvoError::invalid_format("x").message(), "Invalid format: x");
  EXPECT_EQ(ZuvoError::shape_mismatch("y").message(), "Shape mismatch: y");
  EXPECT_EQ(ZuvoError::hash_verification("z").message(), "Hash verification failed: z");
  // The sentence is built from the context, the path in single quotes and then the cause.
  EXPECT_EQ(ZuvoError::io_with_path(kFailedToCreateParentDirectory, "/a/b",
                                    orvane_archive_io::IoError::custom("denied"))
                .message(),
            "Failed to create parent directory '/a/b': denied");
  EXPECT_EQ(
      ZuvoError::from_archive(ArchiveIoError::from_zip(orvane_archive_io::ZipError::not_found())).message(),
      "ZIP error: specified file not found in archive");
  // The converted error carries the prefix once; wrapping the finished archive message again would
  // double it.
  EXPECT_EQ(ZuvoError::from_archive(ArchiveIoError::invalid_format("zstd compression failed: q")).message(),
            "Invalid format: zstd compression failed: q");
  EXPECT_EQ(ZuvoError::from_archive(ArchiveIoError::shape_mismatch("n: expected")).kind,
            ZuvoError::Kind::ShapeMismatch);
  EXPECT_EQ(
      ZuvoError::from_archive(ArchiveIoError::from_io(orvane_archive_io::IoError::custom("Invalid checksum")))
          .message(),
      "I/O error: Invalid checksum");
}

TEST(ZuvoText, NumbersShapesAndNames) {
  EXPECT_EQ(format_f64(1.0), "1");
  EXPECT_EQ(format_f64(0.1), "0.1");
  // Large and small magnitudes are spelled out without an exponent: 1e20 is a 1 with twenty zeros,
  // and 1.5e-7 has six zeros after the point.
  EXPECT_EQ(format_f64(1e20), "100000000000000000000");
  EXPECT_EQ(format_f64(1.5e-7), "0.00000015");
  EXPECT_EQ(format_f64(-2.5), "-2.5");
  EXPECT_EQ(format_f64(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(format_f64(-std::numeric_limits<double>::infinity()), "-inf");
  // Widened to double, 0.1f is 0.10000000149011612, so this passes only if the digits are chosen
  // at float precision.
  EXPECT_EQ(format_f32(0.1f), "0.1");
  EXPECT_EQ(format_f32(640.0f), "640");
  EXPECT_EQ(format_f32(1.5e-7f), "0.00000015");
  EXPECT_EQ(format_f32(3e20f), "300000000000000000000");
  EXPECT_EQ(format_f32(std::numeric_limits<float>::infinity()), "inf");
  const std::size_t dims[] = {5, 3};
  EXPECT_EQ(format_shape(dims), "[5, 3]");
  EXPECT_EQ(quoted(std::string("a\"b\\c")), R"("a\"b\\c")");
  EXPECT_EQ(quoted("sift_files"), "\"sift_files\"");
}

TEST(ZuvoLayout, EntryNames) {
  // Names carry the array's shape and element type. The flag switches the column count too: false
  // gives 5.4 for xyzw, true gives 5.3 for xyz.
  EXPECT_EQ(entries::points3d_positions(false, 5), "points3d/positions_xyzw.5.4.float64.zst");
  EXPECT_EQ(entries::points3d_positions(true, 5), "points3d/positions_xyz.5.3.float64.zst");
  EXPECT_EQ(entries::points3d_normals(true, 2), "points3d/estimated_normals_xyz.2.3.float32.zst");
  EXPECT_EQ(entries::tracks_point_indexes(true, 7), "tracks/points3d_indexes.7.uint32.zst");
  // Here the flag moves the entry between directories, derived/ for false and images/ for true,
  // with the rest of the name unchanged.
  EXPECT_EQ(entries::observed_depth_histogram_counts(false, 0, 128),
            "derived/observed_depth_histogram_counts.0.128.uint32.zst");
  EXPECT_EQ(entries::observed_depth_histogram_counts(true, 3, 128),
            "images/observed_depth_histogram_counts.3.128.uint32.zst");
  EXPECT_EQ(entries::images_thumbnails_y_x_rgb(2), "images/thumbnails_y_x_rgb.2.128.128.3.uint8.zst");
  EXPECT_EQ(entries::points3d_patch_bitmaps_y_x_rgba(4, 8),
            "points3d/patch_bitmaps_y_x_rgba.4.8.8.4.uint8.zst");
  EXPECT_EQ(entries::images_camera_indexes(0), "images/camera_indexes.0.uint32.zst");
  EXPECT_EQ(entries::images_feature_tool_hashes(3), "images/feature_tool_hashes.3.uint128.zst");
  EXPECT_EQ(entries::tracks_keypoints_xy(9), "tracks/keypoints_xy.9.2.float32.zst");
}

}  // namespace
}  // namespace orvane_zuvo_format
