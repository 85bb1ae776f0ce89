/*
 * Checks read_zuvo from three sides: files of versions 0 to 10 against values recomputed from
 * formulas, files from the writer against the data given to it, and deliberately altered files
 * against the error text they must produce. The old-version values come from one function that
 * branches on a table of which columns a version carries. The refusal suite builds its base files
 * once, and each case loads one into memory, edits it, saves it to a directory of its own and
 * reads it. The same case then recomputes the digests, so that the verifier is also held to what
 * the reader refuses. Single tests at the end cover unreadable files, older key names, ignored
 * entries and the sign of a zero w.
 */
#include "orvane_zuvo_format/zuvo_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "orvane_zuvo_format/zuvo_quick_read.hpp"
#include "orvane_zuvo_format/zuvo_read_test_support.hpp"
#include "orvane_zuvo_format/zuvo_verify.hpp"
#include "orvane_zuvo_format/zuvo_writer.hpp"

namespace orvane_zuvo_format {
namespace {

using namespace test_support;
using orvane_archive_io::JsonValue;

// ---- files of the older versions ----

// The generator's formulas, written out again.
struct OldFeatures {
  // The order of these fields matters: old_features fills them by position, and since they are all
  // bool, a field moved or inserted here without the same change there still compiles and shifts
  // the later flags.
  bool thumbnails, xyzw, estimated_normals, normals, normal_confidence, embedded, keypoints_sift,
      observation_confidence, constraints, uv_frames, bitmaps, rigs, written, feature_source_key;
};
// Tells which optional parts the generated file of version v holds. For example, version 9 has
// thumbnails, normals with confidence, SIFT keypoints, constraints, rigs and a separate write
// time, but no observation confidence, which 4 and 10 have.
OldFeatures old_features(int v) {
  auto in = [v](std::initializer_list<int> list) { return std::find(list.begin(), list.end(), v) != list.end(); };
  return {in({0, 9, 10}), v >= 2, v <= 2, in({3, 9, 10}), in({3, 9, 10}), in({6, 7}), in({4, 9, 10}), in({4, 10}),
          in({5, 9, 10}), in({6, 7}), v == 7, v >= 8, v >= 4, v >= 3};
}

// Fills in row-major order, so the value f(r, c) lands at index r * cols + c, the layout the
// NdArray expectations below rely on.
std::vector<double> grid_f64(std::size_t rows, std::size_t cols, const std::function<double(std::size_t, std::size_t)>& f) {
  std::vector<double> out;
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) out.push_back(f(r, c));
  return out;
}
// Computes in double and narrows once at the end. The formulas used with it give values such as
// 0.75 that a float holds exactly, so exact comparison with the stored floats is sound.
std::vector<float> grid_f32(std::size_t rows, std::size_t cols, const std::function<double(std::size_t, std::size_t)>& f) {
  std::vector<float> out;
  for (double d : grid_f64(rows, cols, f)) out.push_back(static_cast<float>(d));
  return out;
}
// Builds one 16-byte digest for each of the two images. f gets the image and the byte position,
// and its result must fit in 0 to 255, as the cast would otherwise drop the high bits.
std::vector<DigestBytes> digests(const std::function<int(int, int)>& f) {
  std::vector<DigestBytes> out(2);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 16; ++j) out[i][j] = static_cast<std::uint8_t>(f(i, j));
  return out;
}

// Compares a whole file with what version v must give. An ASSERT that fails here leaves only this
// function, so the caller's loop still goes on to the next version; the trace line puts the
// version into each failure message.
void expect_generated(const ZuvoData& d, int v) {
  SCOPED_TRACE("version " + std::to_string(v));
  const OldFeatures f = old_features(v);
  const ZuvoMetadata& md = d.metadata;
  EXPECT_EQ(md.version, static_cast<std::uint32_t>(v));
  EXPECT_EQ(md.operation, "generate");
  EXPECT_EQ(md.tool_version, "1." + std::to_string(v));
  EXPECT_EQ(orvane_archive_io::json_value_text(md.tool_options), R"({"a":{"nested":true},"b":[1,2]})");
  EXPECT_EQ(md.workspace.relative_path, ".");
  EXPECT_EQ(md.workspace.contents.feature_prefix_dir, "features");
  // From version 4 on the write time comes from its own entry and is the same for the generated
  // files. Before that it is the metadata timestamp, which varies by version: version 2 gives
  // 2020-02-03.
  EXPECT_EQ(md.timestamp, f.written ? std::string("2021-03-04T05:06:07.250+02:00")
                                    : "2020-02-0" + std::to_string(1 + v % 9) + "T10:00:00+01:00");
  EXPECT_EQ(md.image_count, 2u);
  EXPECT_EQ(md.point_count, 3u);
  EXPECT_EQ(md.observation_count, 5u);
  EXPECT_EQ(md.camera_count, 2u);
  // Recounted from the positions: the files store a stale 7 (or nothing).
  EXPECT_EQ(md.infinity_point_count, f.xyzw ? 1u : 0u);
  // Files before version 8 must give an absent count, not zero, so that a missing rig section
  // stays distinct from an empty one.
  EXPECT_EQ(md.rig_count, f.rigs ? std::optional<std::uint32_t>(1) : std::nullopt);
  EXPECT_EQ(md.frame_count, f.rigs ? std::optional<std::uint32_t>(1) : std::nullopt);
  EXPECT_EQ(md.world_space_unit, v >= 5 ? std::optional<std::string>("m") : std::nullopt);
  EXPECT_EQ(md.feature_source, f.embedded ? "embedded_patches" : "sift_files");
  EXPECT_EQ(md.lineage.size(), v >= 9 ? 2u : 0u);
  if (v >= 9) {
    // One lookup in each map is enough to tell the two lineage entries apart and to show that
    // their order is kept.
    EXPECT_EQ(md.lineage[0].map.forward(2), std::optional<std::uint32_t>(1));
    EXPECT_EQ(md.lineage[1].map.forward(0), std::optional<std::uint32_t>(2));
  }
  // The digest text is handed back as stored. Strings of one repeated digit are accepted because
  // reading does not verify them.
  EXPECT_EQ(d.content_hash.metadata_xxh128, std::string(32, '0'));
  EXPECT_EQ(d.content_hash.rigs_xxh128.has_value(), f.rigs);
  EXPECT_EQ(d.content_hash.derived_xxh128.has_value(), v >= 10);
  EXPECT_EQ(d.content_hash.content_xxh128, std::string(32, '8'));

  // This must be an ASSERT: the lines below index the vector, and going past its end would be
  // undefined behaviour instead of a test failure.
  ASSERT_EQ(d.cameras.size(), 2u);
  EXPECT_EQ(d.cameras[1].model, "SIMPLE_RADIAL");
  EXPECT_EQ(d.cameras[1].parameters.at("radial_distortion_k1"), 0.25);
  EXPECT_EQ(d.cameras[0].parameters.at("focal_length_y"), 51.0);
  EXPECT_EQ(d.image_names, (std::vector<std::string>{"img_a.jpg", "sub/img_b.jpg"}));
  EXPECT_EQ(d.camera_indexes, (std::vector<std::uint32_t>{0, 1}));
  // Poses exactly as stored, whatever convention the version used.
  EXPECT_EQ(d.quaternions_wxyz, NdArray<double>({2, 4}, grid_f64(2, 4, [](auto i, auto k) {
              return 0.5 * i + 0.125 * k + (k == 0 ? 1.0 : 0.0);
            })));
  EXPECT_EQ(d.translations_xyz, NdArray<double>({2, 3}, grid_f64(2, 3, [](auto i, auto k) { return -1.5 + i + 0.25 * k; })));
  // The two feature sources carry different digests: embedded files have image file hashes, the
  // others have tool and SIFT content hashes. Each entry uses a different formula, so reading one
  // in place of another shows up.
  if (f.embedded) {
    EXPECT_FALSE(d.feature_tool_hashes);
    EXPECT_FALSE(d.sift_content_hashes);
    EXPECT_EQ(d.image_file_hashes, digests([](int i, int j) { return (i * 16 + j) ^ 0x5A; }));
  } else {
    EXPECT_EQ(d.feature_tool_hashes, digests([](int i, int j) { return i * 16 + j; }));
    EXPECT_EQ(d.sift_content_hashes, digests([](int i, int j) { return 255 - (i * 16 + j); }));
    EXPECT_FALSE(d.image_file_hashes);
  }
  ASSERT_EQ(d.thumbnails_y_x_rgb.has_value(), f.thumbnails);
  if (f.thumbnails) {
    const auto& t = *d.thumbnails_y_x_rgb;
    EXPECT_EQ(t.shape, (std::vector<std::size_t>{2, 128, 128, 3}));
    // Gathers the 98304 comparisons into one flag, so that a wrong thumbnail gives one failure and
    // not thousands. Index example: image 1, y 2, x 3, channel 1 is element ((128 + 2) * 128 + 3)
    // * 3 + 1 = 49930, with the value 3 + 4 + 3 + 5 = 15.
    bool all = true;
    for (std::size_t i = 0; i < 2; ++i)
      for (std::size_t y = 0; y < 128; ++y)
        for (std::size_t x = 0; x < 128; ++x)
          for (std::size_t c = 0; c < 3; ++c)
            all = all && t.values[((i * 128 + y) * 128 + x) * 3 + c] == ((x + 2 * y + 3 * c + 5 * i) & 255);
    EXPECT_TRUE(all);
  }
  EXPECT_EQ(d.depth_statistics.num_histogram_buckets, 4u);
  ASSERT_EQ(d.depth_statistics.images.size(), 2u);
  EXPECT_EQ(d.depth_statistics.images[0], (ImageDepthStats{0.5, 4.0, ObservedDepthStats{2, 1, 1.0, 3.0, 2.0, 2.25}}));
  // The second image must come back as a default record, which covers an image without depth
  // values beside one that has them.
  EXPECT_EQ(d.depth_statistics.images[1], (ImageDepthStats{}));
  EXPECT_EQ(d.observed_depth_histogram_counts,
            NdArray<std::uint32_t>({2, 4}, {0, 1, 2, 3, 10, 11, 12, 13}));

  // Point 2 lies at infinity from version 2 on; before, every w is made 1.
  EXPECT_EQ(d.positions_xyzw, NdArray<double>({3, 4}, grid_f64(3, 4, [&](auto p, auto k) {
              if (k == 3) return (p == 2 && f.xyzw) ? 0.0 : 1.0;
              // The sum starts with p + 0.5 * k, which is already a double. Writing p - 1 first
              // would wrap around for p = 0, as p is unsigned. Point 2 becomes (3, 3.5, 4).
              return p + 0.5 * k - 1.0 + (p == 2 ? 2.0 : 0.0);
            })));
  EXPECT_EQ(d.colors_rgb, NdArray<std::uint8_t>({3, 3}, {1, 2, 3, 11, 12, 13, 21, 22, 23}));
  EXPECT_EQ(d.reprojection_errors, (std::vector<float>{0.25f, 0.5f, 0.75f}));
  // The single 1 moves from z for point 0 to y for point 1 and x for point 2, so swapped rows or
  // columns are noticed.
  const NdArray<float> normals({3, 3}, grid_f32(3, 3, [](auto p, auto k) { return k == 2 - p ? 1.0 : 0.0; }));
  // Two different stored entries end up in the same field: estimated normals in versions 0 to 2,
  // and normals in versions 3, 9 and 10. Versions 4 to 8 have neither.
  EXPECT_EQ(d.normals_xyz, (f.estimated_normals || f.normals) ? std::optional(normals) : std::nullopt);
  EXPECT_EQ(d.normal_confidence, f.normal_confidence ? std::optional(std::vector<std::uint8_t>{100, 101, 102}) : std::nullopt);
  if (f.constraints) {
    // Stored as 1, 0, 0 through the legend ["ranged", "free"]: canonical free, ranged, ranged.
    EXPECT_EQ(d.point_constraints, (std::vector<std::uint8_t>{0, 1, 1}));
    ASSERT_TRUE(d.constraint_distances);
    // The distances are compared one by one because NaN is not equal to itself, so comparing whole
    // vectors would fail even on a correct read. The free point has NaN, and infinity is a legal
    // distance for a ranged point.
    EXPECT_TRUE(std::isnan((*d.constraint_distances)[0]));
    EXPECT_EQ((*d.constraint_distances)[1], 2.5);
    EXPECT_EQ((*d.constraint_distances)[2], std::numeric_limits<double>::infinity());
    EXPECT_EQ(d.constraint_reference_images, (std::vector<std::uint32_t>{kNoReferenceImage, 1, kNoReferenceImage}));
  } else {
    EXPECT_FALSE(d.point_constraints);
    EXPECT_FALSE(d.constraint_distances);
    EXPECT_FALSE(d.constraint_reference_images);
  }
  if (f.uv_frames) {
    // The u vectors lie along x with lengths 0.5, 1 and 1.5, and the v vectors along y with half
    // those lengths, so an exchange of the two entries cannot pass.
    EXPECT_EQ(d.patch_u_halfvec_xyz, NdArray<float>({3, 3}, grid_f32(3, 3, [](auto p, auto k) { return k == 0 ? 0.5 * (p + 1) : 0.0; })));
    EXPECT_EQ(d.patch_v_halfvec_xyz, NdArray<float>({3, 3}, grid_f32(3, 3, [](auto p, auto k) { return k == 1 ? 0.25 * (p + 1) : 0.0; })));
  } else {
    EXPECT_FALSE(d.patch_u_halfvec_xyz);
    EXPECT_FALSE(d.patch_v_halfvec_xyz);
  }
  if (f.bitmaps) {
    // Every byte equals its own offset, from 0 to 47, in the order point, y, x, channel. Any other
    // axis order would change the sequence.
    std::vector<std::uint8_t> pix;
    for (int p = 0; p < 3; ++p)
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
          for (int c = 0; c < 4; ++c) pix.push_back(static_cast<std::uint8_t>(p * 16 + y * 8 + x * 4 + c));
    EXPECT_EQ(d.patch_bitmaps_y_x_rgba, NdArray<std::uint8_t>({3, 2, 2, 4}, pix));
  } else {
    EXPECT_FALSE(d.patch_bitmaps_y_x_rgba);
  }

  EXPECT_EQ(d.image_indexes, (std::vector<std::uint32_t>{0, 1, 0, 1, 1}));
  EXPECT_EQ(d.point_indexes, (std::vector<std::uint32_t>{0, 0, 1, 1, 2}));
  // These counts follow from the point indexes above: points 0 and 1 are named twice and point 2
  // once. The reader refuses a file in which the two disagree.
  EXPECT_EQ(d.observation_counts, (std::vector<std::uint32_t>{2, 2, 1}));
  // The embedded-patches files carry a stray feature_indexes entry, which is not read.
  EXPECT_EQ(d.feature_indexes, f.embedded ? std::nullopt : std::optional(std::vector<std::uint32_t>{10, 11, 12, 13, 14}));
  // Keypoints are expected in versions 4, 6, 7, 9 and 10: embedded files carry them, and the
  // others only when their own flag is set.
  const bool keypoints = f.embedded || f.keypoints_sift;
  EXPECT_EQ(d.keypoints_xy, keypoints ? std::optional(NdArray<float>({5, 2}, grid_f32(5, 2, [](auto m, auto k) {
                                          return 1.5 + m + (k == 1 ? 0.75 : 0.0);
                                        })))
                                      : std::nullopt);
  // Confidence does not follow from keypoints: version 9 has keypoints but no confidence, so the
  // two columns must be treated as independent.
  EXPECT_EQ(d.observation_confidence,
            f.observation_confidence ? std::optional(std::vector<std::uint8_t>{200, 201, 202, 203, 204}) : std::nullopt);

  // This stops the function on a mismatch, which keeps the dereference below from touching an
  // empty optional.
  ASSERT_EQ(d.rig_frame_data.has_value(), f.rigs);
  if (f.rigs) {
    const RigFrameData& r = *d.rig_frame_data;
    EXPECT_EQ(r.rigs_metadata, (RigsMetadata{1, 2, {RigDefinition{"rig0", 2, 0, "left", {"left", "right"}}}}));
    EXPECT_EQ(r.sensor_camera_indexes, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(r.sensor_quaternions_wxyz, NdArray<double>({2, 4}, {1, 0, 0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(r.sensor_translations_xyz, NdArray<double>({2, 3}, {0, 0, 0, 0, 0.5, 1}));
    EXPECT_EQ(r.frames_metadata.frame_count, 1u);
    EXPECT_EQ(r.rig_indexes, (std::vector<std::uint32_t>{0}));
    // Both images belong to the one frame but to different sensors, so mixing up the two per-image
    // index columns would be seen.
    EXPECT_EQ(r.image_sensor_indexes, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(r.image_frame_indexes, (std::vector<std::uint32_t>{0, 0}));
  }
}

// The ASSERT on the read stops the loop at the first version that cannot be read, since there is
// then no data to compare.
TEST(ZuvoReaderOldVersions, EveryVersionReadsAsStored) {
  TempDir dir;
  make_old_files(dir.path());
  for (int v = 0; v <= 10; ++v) {
    auto d = read_zuvo(old_file(dir.path(), v));
    ASSERT_TRUE(d.has_value()) << "version " << v << ": " << d.error().message();
    expect_generated(*d, v);
    EXPECT_FALSE(d->workspace_dir) << "no marker anywhere";
  }
}

// The generated files record "." as their relative path. Once the marker file exists, the reader
// reports this directory; the test above, which creates no marker, expects none.
TEST(ZuvoReaderOldVersions, WorkspaceFoundThroughTheRecordedRelativePath) {
  TempDir dir;
  make_old_files(dir.path());
  std::ofstream(dir / ".vyo-workspace.json") << "{}";
  auto d = read_zuvo(old_file(dir.path(), 3));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->workspace_dir, std::optional<fs::path>(dir.path()));
}

// ---- round trips through the writer ----

struct RoundTripCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and hold only
  // letters, digits and underscores.
  const char* label;
  SampleOptions options;
};

class ZuvoReaderRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Writes a sample, reads it back and compares it with what the writer left in the data. The two
// quick readers and the verifier then run on the same file, so the four entry points cannot drift
// apart without a failure.
TEST_P(ZuvoReaderRoundTrip, ReadsBackWhatWasWrittenFieldByField) {
  TempDir dir;
  const fs::path path = dir / "scene.zuvo";
  ZuvoData data = make_sample(GetParam().options);
  // The digests are computed from a copy, with the same write options as the real write, so that
  // they are an expectation made apart from the file itself.
  ZuvoData before = data;
  auto expected_hash = content_hash_of(before, WriteOptions{3, true});
  ASSERT_TRUE(expected_hash.has_value()) << expected_hash.error().message();

  ASSERT_TRUE(write_zuvo_with_options(path, data, WriteOptions{3, true}).has_value());
  auto got = read_zuvo(path);
  ASSERT_TRUE(got.has_value()) << got.error().message();

  // The writer leaves in the data what the file now holds, except the digests it wrote.
  ZuvoData want = data;
  want.content_hash = *expected_hash;
  // Without this check, a writer that forgot the timestamp would go unnoticed, as an empty string
  // on both sides compares equal.
  EXPECT_FALSE(want.metadata.timestamp.empty());
  expect_same_data(*got, want);
  EXPECT_EQ(got->workspace_dir, std::nullopt);

  auto hash = read_zuvo_content_hash(path);
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(*hash, *expected_hash);
  auto metadata = read_zuvo_metadata(path);
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(*metadata, want.metadata);

  auto verdict = verify_zuvo(path);
  ASSERT_TRUE(verdict.has_value()) << verdict.error().message();
  EXPECT_EQ(*verdict, (ZuvoVerification{true, {}}));
}

// Turns on the optional columns but leaves the embedded flag at its default. Callers that want
// embedded patches set that flag on the result.
SampleOptions all_sift() {
  SampleOptions o;
  o.thumbnails = o.normals = o.normal_confidence = o.patch_frame = o.bitmaps = o.rigs = o.lineage = o.constraints =
      o.keypoints = o.observation_confidence = o.world_space_unit = true;
  return o;
}
// Starts from default options and lets f change them in place. f may also replace the whole
// object, since it receives a reference.
SampleOptions with(std::function<void(SampleOptions&)> f) {
  SampleOptions o;
  f(o);
  return o;
}

// A column that builds on another is switched on together with it: normal confidence brings
// normals, and bitmaps bring the patch frame. The label is the suffix of each test's name.
INSTANTIATE_TEST_SUITE_P(
    Columns, ZuvoReaderRoundTrip,
    ::testing::Values(RoundTripCase{"bare", SampleOptions{}},
                      RoundTripCase{"thumbnails", with([](auto& o) { o.thumbnails = true; })},
                      RoundTripCase{"normals", with([](auto& o) { o.normals = true; })},
                      RoundTripCase{"normal_confidence", with([](auto& o) { o.normals = o.normal_confidence = true; })},
                      RoundTripCase{"patch_frame", with([](auto& o) { o.patch_frame = true; })},
                      RoundTripCase{"bitmaps", with([](auto& o) { o.patch_frame = o.bitmaps = true; })},
                      RoundTripCase{"rigs", with([](auto& o) { o.rigs = true; })},
                      RoundTripCase{"lineage", with([](auto& o) { o.lineage = o.world_space_unit = true; })},
                      RoundTripCase{"constraints", with([](auto& o) { o.constraints = true; })},
                      RoundTripCase{"keypoints", with([](auto& o) { o.keypoints = o.observation_confidence = true; })},
                      RoundTripCase{"embedded", with([](auto& o) { o.embedded = true; })},
                      RoundTripCase{"embedded_all", with([](auto& o) {
                                      // The full set must be assigned first. The assignment
                                      // replaces the whole object, so an embedded flag set before
                                      // it would be lost.
                                      o = all_sift();
                                      o.embedded = true;
                                    })},
                      RoundTripCase{"everything", all_sift()}),
    [](const auto& info) { return std::string(info.param.label); });

// Code 0 means free, and a column with nothing but free points carries no information. The file
// therefore comes back with all three constraint columns absent, not as arrays of defaults.
TEST(ZuvoReader, AllFreeConstraintsAreNotWrittenAndReadBackAbsent) {
  TempDir dir;
  ZuvoData data = make_sample(with([](auto& o) { o.constraints = true; }));
  // The length 4 is the sample's point count, and the distance and reference columns have to match
  // it. A free point goes with a NaN distance and no reference image.
  data.point_constraints = std::vector<std::uint8_t>(4, 0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  data.constraint_distances = std::vector<double>(4, nan);
  data.constraint_reference_images = std::vector<std::uint32_t>(4, kNoReferenceImage);
  ASSERT_TRUE(write_zuvo_with_options(dir / "a.zuvo", data, WriteOptions{3, true}).has_value());
  auto got = read_zuvo(dir / "a.zuvo");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->point_constraints);
  EXPECT_FALSE(got->constraint_distances);
  EXPECT_FALSE(got->constraint_reference_images);
}

// Uses the plain write call, unlike the round trips above. The statistics then come back with 128
// buckets for each of the three images, so the histogram has the shape 3 by 128.
TEST(ZuvoReader, RecomputedDepthStatisticsReadBackAsWritten) {
  TempDir dir;
  ZuvoData data = make_sample(all_sift());
  ASSERT_TRUE(write_zuvo(dir / "a.zuvo", data).has_value());
  auto got = read_zuvo(dir / "a.zuvo");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->depth_statistics.num_histogram_buckets, 128u);
  EXPECT_EQ(got->depth_statistics.images.size(), 3u);
  EXPECT_EQ(got->observed_depth_histogram_counts.shape, (std::vector<std::size_t>{3, 128}));
  EXPECT_EQ(got->image_names, data.image_names);
  EXPECT_TRUE(same_bits(got->positions_xyzw, data.positions_xyzw));
}

TEST(ZuvoReader, EmptyReconstructionReads) {
  TempDir dir;
  ZuvoData data;
  data.metadata.operation = "empty";
  data.metadata.workspace.contents.feature_options = JsonValue::object();
  // emplace makes the optionals present but empty, which is not the same as absent. A file with
  // the sift_files source is refused when its SIFT hashes are missing, even though an empty list
  // is fine.
  data.feature_tool_hashes.emplace();
  data.sift_content_hashes.emplace();
  data.feature_indexes.emplace();
  // The column count stays in the shape even with zero rows, and the reader must give the same
  // shape back, as checked for the positions at the end.
  data.quaternions_wxyz = NdArray<double>({0, 4}, {});
  data.translations_xyz = NdArray<double>({0, 3}, {});
  data.positions_xyzw = NdArray<double>({0, 4}, {});
  data.colors_rgb = NdArray<std::uint8_t>({0, 3}, {});
  ASSERT_TRUE(write_zuvo(dir / "e.zuvo", data).has_value());
  auto got = read_zuvo(dir / "e.zuvo");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->metadata.image_count, 0u);
  EXPECT_EQ(got->observed_depth_histogram_counts.shape, (std::vector<std::size_t>{0, 128}));
  EXPECT_EQ(got->positions_xyzw.shape, (std::vector<std::size_t>{0, 4}));
}

// ---- refusals ----

enum class Base { Full, Embedded, Plain, Old2, Old9 };

// One way to spoil a file: edit changes a copy of the base archive in memory, and reading the
// result must fail with the given message.
struct Tamper {
  const char* label;
  Base base;
  std::function<void(TestArchive&)> edit;
  std::string message;  // exact, or a prefix when it ends with '*'
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Tamper. Without it, a failing parameter would be printed as raw bytes.
void PrintTo(const Tamper& t, std::ostream* os) { *os << t.label; }

// A trailing star means a prefix match: "JSON error: *" accepts any text after the colon and
// space, which keeps the parser's own wording out of the test. The empty check comes first because
// back() on an empty string is undefined.
void expect_message(const std::string& got, const std::string& want) {
  if (!want.empty() && want.back() == '*') {
    EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 1))) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

// The base files are shared by the whole suite. That works because a test only loads them and
// saves its edited copy in its own directory, so no case sees another's edit.
class ZuvoReaderRefusals : public ::testing::TestWithParam<Tamper> {
protected:
  // Runs once before the first case, so the base files are not rebuilt for every tamper. The
  // old-version files go into a subdirectory, which base_path has to name in the same way.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    ZuvoData full = make_sample(all_sift());
    ASSERT_TRUE(write_zuvo_with_options(*dir_ / "full.zuvo", full, WriteOptions{3, true}).has_value());
    SampleOptions e = all_sift();
    e.embedded = true;
    ZuvoData embedded = make_sample(e);
    ASSERT_TRUE(write_zuvo_with_options(*dir_ / "embedded.zuvo", embedded, WriteOptions{3, true}).has_value());
    ZuvoData plain = make_sample(SampleOptions{});
    ASSERT_TRUE(write_zuvo_with_options(*dir_ / "plain.zuvo", plain, WriteOptions{3, true}).has_value());
    make_old_files(dir_->path() / "old");
  }
  // The directory is held by a raw pointer so that it is released here, at the end of the suite,
  // and not at some point during program exit.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path base_path(Base b) {
    switch (b) {
      case Base::Full: return *dir_ / "full.zuvo";
      case Base::Embedded: return *dir_ / "embedded.zuvo";
      case Base::Plain: return *dir_ / "plain.zuvo";
      case Base::Old2: return old_file(dir_->path() / "old", 2);
      case Base::Old9: return old_file(dir_->path() / "old", 9);
    }
    // None of the listed values gets here; the line gives the function a result on the path after
    // the switch.
    return {};
  }
  static TempDir* dir_;
};
TempDir* ZuvoReaderRefusals::dir_ = nullptr;

// The edited file is saved with its old digests first. The expected sentence still comes from the
// broken content, as the reader does not compare digests.
TEST_P(ZuvoReaderRefusals, RefusesWithItsSentence) {
  const Tamper& t = GetParam();
  TempDir dir;
  TestArchive a = TestArchive::load(base_path(t.base));
  t.edit(a);
  a.save(dir / "t.zuvo");
  auto got = read_zuvo(dir / "t.zuvo");
  ASSERT_FALSE(got.has_value());
  expect_message(got.error().message(), t.message);

  // Even with every digest made to agree, the verifier must not pass what the reader refuses (a
  // fault that the new digests repair, such as a missing content hash, no longer counts).
  rehash(a);
  a.save(dir / "r.zuvo");
  if (!read_zuvo(dir / "r.zuvo")) {
    // An error from the verifier is as good as an invalid verdict, so it needs no check. Only a
    // verdict that calls the file valid, or gives no message, fails the test.
    auto verdict = verify_zuvo(dir / "r.zuvo");
    if (verdict) {
      EXPECT_FALSE(verdict->is_valid);
      EXPECT_FALSE(verdict->messages.empty());
    }
  }
}

// Entry names contain the row count and element type, as in images/camera_indexes.3.uint32.zst.
// Tests look them up by a prefix ending in a dot, so that they need not repeat the shape.
std::string full_name(TestArchive& a, std::string_view prefix) { return a.name_starting(prefix); }

// Changes one element and keeps the length, so the size check passes and the index check is the
// one that answers. at() throws if the row does not exist, which exposes a wrong test instead of
// writing past the end.
void set_u32(TestArchive& a, std::string_view prefix, std::size_t row, std::uint32_t value) {
  const std::string name = a.name_starting(prefix);
  auto v = values_of<std::uint32_t>(a.payload(name));
  v.at(row) = value;
  a.set(name, raw_bytes(v));
}

// Shortens the payload while the name still states the full shape: three uint32 values are 12
// bytes, and removing 4 leaves 8. The number of bytes must not exceed the payload's size, because
// the unsigned subtraction would wrap.
void truncate_payload(TestArchive& a, std::string_view prefix, std::size_t bytes) {
  const std::string name = a.name_starting(prefix);
  Bytes b = a.payload(name);
  b.resize(b.size() - bytes);
  a.set(name, b);
}

// The messages are part of the contract, including which problem is reported first when a file has
// several. Counts are compared as JSON integers, so 3.0 does not match 3, and an index equal to
// the number of rows it points into is already out of range.
const std::vector<Tamper> kRefusals = {
    {"missing_metadata", Base::Full, [](auto& a) { a.remove("metadata.json.zst"); },
     "ZIP error: specified file not found in archive"},
    {"metadata_not_json", Base::Full, [](auto& a) { a.set_text("metadata.json.zst", "{\"version\":"); },
     "JSON error: *"},
    {"metadata_without_tool", Base::Full, [](auto& a) { a.remove_key("metadata.json.zst", "tool"); },
     "JSON error: missing field `tool`*"},
    {"metadata_with_both_point_keys", Base::Full,
     [](auto& a) { a.set_key("metadata.json.zst", "points3d_count", JsonValue(4)); }, "JSON error: duplicate field `point_count`*"},
    {"written_not_json", Base::Full, [](auto& a) { a.set_text("written.json.zst", "2024"); }, "JSON error: *"},
    {"missing_content_hash", Base::Full, [](auto& a) { a.remove("content_hash.json.zst"); },
     "ZIP error: specified file not found in archive"},
    {"version_12", Base::Full, [](auto& a) { a.set_key("metadata.json.zst", "version", JsonValue(12)); },
     "Invalid format: unsupported .zuvo format version 12 (this build supports up to 11)"},
    {"version_12_without_content_hash", Base::Full,
     [](auto& a) {
       // With both faults present, the missing entry wins over the unsupported version. This fixes
       // the order: the content hash is fetched before the version is judged.
       a.set_key("metadata.json.zst", "version", JsonValue(12));
       a.remove("content_hash.json.zst");
     },
     "ZIP error: specified file not found in archive"},
    {"camera_count", Base::Full,
     [](auto& a) {
       JsonValue cams = a.json("cameras/metadata.json.zst");
       cams.as_array().pop_back();
       a.set_json("cameras/metadata.json.zst", cams);
     },
     "Invalid format: Camera count mismatch: metadata says 2, got 1"},
    {"images_count_as_float", Base::Full, [](auto& a) { a.set_key("images/metadata.json.zst", "image_count", JsonValue(3.0)); },
     "Invalid format: images/metadata.json.zst image_count doesn't match top-level metadata"},
    {"points_count_wrong_despite_old_key", Base::Full,
     [](auto& a) {
       // When both spellings are present the current one decides. The old key holds the right
       // count of 4 here, and the file is still refused because of the 5.
       a.set_key("points3d/metadata.json.zst", "point_count", JsonValue(5));
       a.set_key("points3d/metadata.json.zst", "points3d_count", JsonValue(4));
     },
     "Invalid format: points3d/metadata.json.zst point count doesn't match top-level metadata"},
    {"tracks_count_missing", Base::Full, [](auto& a) { a.remove_key("tracks/metadata.json.zst", "observation_count"); },
     "Invalid format: tracks/metadata.json.zst observation_count doesn't match top-level metadata"},
    {"image_names_count", Base::Full, [](auto& a) { a.set_text("images/names.json.zst", R"(["a","b"])"); },
     "Shape mismatch: image names count 2 != image_count 3"},
    {"unknown_feature_source", Base::Full, [](auto& a) { a.set_key("metadata.json.zst", "feature_source", JsonValue("colmap")); },
     R"(Invalid format: unknown feature_source "colmap" (expected "sift_files" or "embedded_patches"))"},
    {"camera_indexes_short", Base::Full, [](auto& a) { truncate_payload(a, "images/camera_indexes.", 4); },
     "Shape mismatch: images/camera_indexes.3.uint32.zst: expected 12 bytes (3 elements), got 8 bytes"},
    {"feature_tool_hashes_short", Base::Full, [](auto& a) { truncate_payload(a, "images/feature_tool_hashes.", 16); },
     "Shape mismatch: images/feature_tool_hashes.3.uint128.zst: expected 48 bytes (3 hashes), got 32 bytes"},
    {"sift_hashes_missing", Base::Full, [](auto& a) { a.remove(full_name(a, "images/sift_content_hashes.")); },
     "ZIP error: specified file not found in archive"},
    {"thumbnails_flag_not_a_boolean", Base::Plain,
     [](auto& a) { a.set_key("images/metadata.json.zst", "has_thumbnails", JsonValue("false")); },
     "ZIP error: specified file not found in archive"},
    {"depth_statistics_not_a_record", Base::Full, [](auto& a) { a.set_text("derived/depth_statistics.json.zst", "[]"); },
     "JSON error: invalid type: sequence, expected struct DepthStatistics*"},
    {"version_10_depth_under_images", Base::Full,
     [](auto& a) {
       // Version 10 already keeps its depth statistics under derived/, and the reader does not
       // fall back to the images/ path of earlier versions.
       a.set_key("metadata.json.zst", "version", JsonValue(10));
       a.rename("derived/depth_statistics.json.zst", "images/depth_statistics.json.zst");
     },
     "ZIP error: specified file not found in archive"},
    {"version_2_without_estimated_normals", Base::Old2,
     [](auto& a) { a.remove("points3d/estimated_normals_xyz.3.3.float32.zst"); },
     "ZIP error: specified file not found in archive"},
    {"bitmaps_without_resolution", Base::Full,
     [](auto& a) { a.set_key("points3d/metadata.json.zst", "patch_bitmap_resolution", JsonValue(nullptr)); },
     "Invalid format: points3d/metadata.json.zst has_patch_bitmaps but no patch_bitmap_resolution"},
    {"bitmaps_resolution_as_float", Base::Full,
     [](auto& a) { a.set_key("points3d/metadata.json.zst", "patch_bitmap_resolution", JsonValue(3.0)); },
     "Invalid format: points3d/metadata.json.zst has_patch_bitmaps but no patch_bitmap_resolution"},
    {"bitmaps_resolution_negative", Base::Full,
     [](auto& a) { a.set_key("points3d/metadata.json.zst", "patch_bitmap_resolution", JsonValue(-3)); },
     "Invalid format: points3d/metadata.json.zst has_patch_bitmaps but no patch_bitmap_resolution"},
    {"bitmaps_resolution_overflows", Base::Full,
     [](auto& a) {
       // The value is 2 to the power 62, so 4 times it is 2 to the power 64, which wraps to 0 in
       // 64-bit arithmetic. The size must be refused before it is used. No entry of that name
       // exists, so the answer also shows that the shape is checked before the lookup.
       a.set_key("points3d/metadata.json.zst", "patch_bitmap_resolution", JsonValue(std::uint64_t{1} << 62));
     },
     "Shape mismatch: points3d/patch_bitmaps_y_x_rgba.4.4611686018427387904.4611686018427387904.4.uint8.zst: shape "
     "[4, 4611686018427387904, 4611686018427387904, 4] is too large to address"},
    {"legend_not_a_list", Base::Full,
     [](auto& a) { a.set_key("points3d/metadata.json.zst", "point_constraint_names", JsonValue("free")); },
     R"(Invalid format: points3d/metadata.json's point_constraint_names is "free", not a list of names)"},
    {"code_past_legend", Base::Full,
     [](auto& a) {
       // With two names the valid codes are 0 and 1, so the stored 2 in row 2 has no meaning left.
       // Codes are looked up in the file's own legend, not in a fixed list.
       a.set_key("points3d/metadata.json.zst", "point_constraint_names",
                 JsonValue(JsonValue::Array{JsonValue("free"), JsonValue("ranged")}));
     },
     "Invalid format: points3d/point_constraints row 2 is 2, past the 2 names its legend gives"},
    {"ranged_distance_negative", Base::Full,
     [](auto& a) {
       const std::string name = a.name_starting("points3d/constraint_distances.");
       auto d = values_of<double>(a.payload(name));
       d[1] = -1;
       a.set(name, raw_bytes(d));
     },
     "Invalid format: points3d/constraint_distances row 1 is -1 on a ranged point, which needs a strictly positive "
     "distance (+inf for a direction)"},
    {"keypoint_outside", Base::Full,
     [](auto& a) {
       // The bounds are half-open: x = 100 in an image 100 wide is already outside. Element 0 is
       // the x of the first keypoint, and its y stays at 20.25.
       const std::string name = a.name_starting("tracks/keypoints_xy.");
       auto k = values_of<float>(a.payload(name));
       k[0] = 100;
       a.set(name, raw_bytes(k));
     },
     "Invalid format: keypoints_xy row 0 = (100, 20.25) is outside image bounds [0, 100) x [0, 80)"},
    {"embedded_without_keypoints", Base::Embedded,
     [](auto& a) {
       // Clearing the flag along with the entry does not help: for embedded patches the keypoints
       // are required whatever has_keypoints_xy says.
       a.remove(full_name(a, "tracks/keypoints_xy."));
       a.set_key("tracks/metadata.json.zst", "has_keypoints_xy", JsonValue(false));
     },
     "ZIP error: specified file not found in archive"},
    {"frames_without_rigs", Base::Full,
     [](auto& a) {
       // Removes the complete rigs/ section and leaves frames/ alone. Taking out a single entry of
       // a section gives the ordinary missing-entry error instead.
       for (const std::string& n : a.names())
         if (n.starts_with("rigs/")) a.remove(n);
     },
     "Invalid format: the frames/ section is present without a rigs/ section; the two must be present together"},
    {"rig_count", Base::Full, [](auto& a) { a.set_key("rigs/metadata.json.zst", "rig_count", JsonValue(2)); },
     "Invalid format: rigs/metadata.json.zst rig_count 2 doesn't match rigs array length 1"},
    {"frames_metadata_missing", Base::Full, [](auto& a) { a.remove("frames/metadata.json.zst"); },
     "ZIP error: specified file not found in archive"},
    {"names_not_zstd", Base::Full, [](auto& a) { a.set_stored("images/names.json.zst", text_bytes("plain text")); },
     "Invalid format: zstd decompression failed for images/names.json.zst: *"},
    {"camera_index_past_cameras", Base::Plain, [](auto& a) { set_u32(a, "images/camera_indexes.", 2, 2); },
     "Invalid format: images/camera_indexes row 2 = 2 is past the 2 cameras"},
    {"image_index_past_images", Base::Plain, [](auto& a) { set_u32(a, "tracks/image_indexes.", 6, 3); },
     "Invalid format: tracks/image_indexes row 6 = 3 is past the 3 images"},
    {"point_index_past_points", Base::Plain, [](auto& a) { set_u32(a, "tracks/point_indexes.", 6, 4); },
     "Invalid format: tracks/point_indexes row 6 = 4 is past the 4 points"},
    {"observation_counts_disagree", Base::Plain, [](auto& a) { set_u32(a, "tracks/observation_counts.", 3, 1); },
     "Invalid format: tracks/observation_counts row 3 is 1, but tracks/point_indexes names point 3 2 times"},
    {"sensor_camera_past_cameras", Base::Full, [](auto& a) { set_u32(a, "rigs/sensor_camera_indexes.", 1, 7); },
     "Invalid format: rigs/sensor_camera_indexes row 1 = 7 is past the 2 cameras"},
    {"image_frame_past_frames", Base::Full, [](auto& a) { set_u32(a, "frames/image_frame_indexes.", 2, 2); },
     "Invalid format: frames/image_frame_indexes row 2 = 2 is past the 2 frames"},
    {"image_sensor_past_sensors", Base::Full, [](auto& a) { set_u32(a, "frames/image_sensor_indexes.", 0, 2); },
     "Invalid format: frames/image_sensor_indexes row 0 = 2 is past the 2 sensors"},
    {"rig_index_past_rigs", Base::Full, [](auto& a) { set_u32(a, "frames/rig_indexes.", 1, 1); },
     "Invalid format: frames/rig_indexes row 1 = 1 is past the 1 rigs"},
    {"old_positions_short", Base::Old9, [](auto& a) { truncate_payload(a, "points3d/positions_xyzw.", 8); },
     "Shape mismatch: points3d/positions_xyzw.3.4.float64.zst: expected 96 bytes (12 elements), got 88 bytes"},
};

// Runs every row of the table as a test of its own, named by its label, so a single refusal can be
// picked with a filter.
INSTANTIATE_TEST_SUITE_P(Tampered, ZuvoReaderRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.label); });

// A file that cannot be opened has its own error kind that carries the path, unlike faults found
// inside an archive. The ending is the system's text for a missing file.
TEST(ZuvoReader, MissingFileNamesThePath) {
  TempDir dir;
  auto got = read_zuvo(dir / "absent.zuvo");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ZuvoError::Kind::IoWithPath);
  EXPECT_EQ(got.error().message(), "Failed to open file '" + (dir / "absent.zuvo").string() + "': No such file or directory");
}

TEST(ZuvoReader, NotAZipArchive) {
  TempDir dir;
  // The stream is a temporary, so it is closed and its text flushed at the end of this statement,
  // before the file is read.
  std::ofstream(dir / "x.zuvo") << "this is not a zip archive, only some text";
  auto got = read_zuvo(dir / "x.zuvo");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ZuvoError::Kind::Zip);
  EXPECT_TRUE(got.error().message().starts_with("ZIP error: ")) << got.error().message();
}

TEST(ZuvoReader, DamagedEntryFailsItsChecksum) {
  TempDir dir;
  ZuvoData data = make_sample(SampleOptions{});
  ASSERT_TRUE(write_zuvo(dir / "a.zuvo", data).has_value());
  // Flip a byte inside the stored frame of the names entry (past its zstd header).
  auto zip = orvane_archive_io::ZipReader::open(dir / "a.zuvo");
  ASSERT_TRUE(zip.has_value());
  const auto index = zip->find("images/names.json.zst");
  ASSERT_TRUE(index.has_value());
  const auto& info = zip->entry(*index);
  // A ZIP local header has 30 fixed bytes followed by the name, and the data comes next as long as
  // there is no extra field. Adding the compressed size less 3 reaches the third byte from the end
  // of the data.
  const std::uint64_t data_at = info.local_header_offset + 30 + info.name.size() + info.compressed_size - 3;
  std::fstream f(dir / "a.zuvo", std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(data_at));
  char c = 0;
  f.read(&c, 1);
  // XOR with a nonzero value always changes the byte, whatever it was, so the damage is certain.
  c = static_cast<char>(c ^ 0x5A);
  // The seek is needed for two reasons: reading moved the position forward by one, and a file
  // stream must be repositioned between a read and a write.
  f.seekp(static_cast<std::streamoff>(data_at));
  f.write(&c, 1);
  // Closing pushes the changed byte to disk before the reader opens the file.
  f.close();
  auto got = read_zuvo(dir / "a.zuvo");
  ASSERT_FALSE(got.has_value());
  // The checksum failure is the one reported, not a decompression error, and the ZIP reader's own
  // context for the entry follows it.
  EXPECT_EQ(got.error().message(),
            "I/O error: Invalid checksum" +
                orvane_archive_io::ZipReader::damage_context(dir / "a.zuvo", "images/names.json.zst"));
}

TEST(ZuvoReader, OlderCountKeysAndMissingFlagsAreAccepted) {
  TempDir dir;
  TestArchive a = TestArchive::load([] {
    // Static, so that the directory outlives the lambda: the returned path is opened only after
    // the lambda has ended. The write is checked with EXPECT because ASSERT contains a bare
    // return, which a function with a result cannot use.
    static TempDir base;
    ZuvoData plain = make_sample(SampleOptions{});
    EXPECT_TRUE(write_zuvo_with_options(base / "p.zuvo", plain, WriteOptions{3, true}).has_value());
    return base / "p.zuvo";
  }());
  // points3d_count in both documents, no infinity_point_count, feature_source or written.json, and a
  // has_normals that is not a boolean (so no normals are read).
  a.remove_key("points3d/metadata.json.zst", "point_count");
  a.set_key("points3d/metadata.json.zst", "points3d_count", JsonValue(4));
  a.set_key("points3d/metadata.json.zst", "has_normals", JsonValue("true"));
  JsonValue meta = a.json("metadata.json.zst");
  meta.as_object().erase("point_count");
  meta["points3d_count"] = JsonValue(4);
  meta.as_object().erase("infinity_point_count");
  meta.as_object().erase("feature_source");
  a.set_json("metadata.json.zst", meta);
  a.remove("written.json.zst");
  a.save(dir / "t.zuvo");
  auto got = read_zuvo(dir / "t.zuvo");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->metadata.point_count, 4u);
  // The count is 1 although its key was erased, because it is taken from the positions. The
  // missing feature source falls back to sift_files, and without a write-time entry the timestamp
  // is empty.
  EXPECT_EQ(got->metadata.infinity_point_count, 1u);
  EXPECT_EQ(got->metadata.feature_source, "sift_files");
  EXPECT_EQ(got->metadata.timestamp, "");
  EXPECT_FALSE(got->normals_xyz);
}

TEST(ZuvoReader, EntriesTheFileDoesNotCallForAreIgnored) {
  TempDir dir;
  make_old_files(dir.path());
  // A version-2 file marked version 3 without estimated normals: has_normals is false there.
  TestArchive a = TestArchive::load(old_file(dir.path(), 2));
  // The same removal is refused while the file is marked version 2. Under version 3 the
  // has_normals flag decides, so the missing entry is not asked for.
  a.remove("points3d/estimated_normals_xyz.3.3.float32.zst");
  a.set_key("metadata.json.zst", "version", JsonValue(3));
  // A sift-files file with an image_file_hashes entry, which that branch does not read.
  a.set("images/image_file_hashes.2.uint128.zst", Bytes(32, 7));
  a.save(dir / "t.zuvo");
  auto got = read_zuvo(dir / "t.zuvo");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_FALSE(got->normals_xyz);
  EXPECT_FALSE(got->image_file_hashes);
  EXPECT_TRUE(got->feature_tool_hashes);
}

// Negative zero equals zero in floating-point comparison, so the point must count as lying at
// infinity, while its stored sign is still passed on unchanged.
TEST(ZuvoReader, NegativeZeroWIsAtInfinity) {
  TempDir dir;
  TestArchive a = TestArchive::load([] {
    static TempDir base;
    ZuvoData plain = make_sample(SampleOptions{});
    EXPECT_TRUE(write_zuvo_with_options(base / "p.zuvo", plain, WriteOptions{3, true}).has_value());
    return base / "p.zuvo";
  }());
  const std::string name = a.name_starting("points3d/positions_xyzw.");
  auto pos = values_of<double>(a.payload(name));
  // Rows have four values, so element 3 is the w of point 0. The sample already has one point at
  // infinity, which brings the expected count to 2.
  pos[3] = -0.0;  // point 0
  a.set(name, raw_bytes(pos));
  a.save(dir / "t.zuvo");
  auto got = read_zuvo(dir / "t.zuvo");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->metadata.infinity_point_count, 2u);
  // The sign bit is tested directly because an equality check could not tell -0.0 from 0.0.
  EXPECT_TRUE(std::signbit(got->positions_xyzw.values[3]));
}

}  // namespace
}  // namespace orvane_zuvo_format
