/*
 * Writes scenes to an archive, reads them back and requires the result to equal the input, so a
 * column that is lost, reordered or altered on the way fails. with_everything fills the optional
 * columns of a small scene, a table of edits then takes out one group at a time, and round_trip
 * does the writing, reading and comparing. The variants run for both feature sources, and each
 * starts from a newly built scene so that edits do not add up.
 */
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <limits>

#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_zuvo_format/zuvo_reader.hpp"
#include "orvane_zuvo_format/zuvo_test_data.hpp"
#include "orvane_zuvo_format/zuvo_writer.hpp"

namespace orvane_zuvo_format {
namespace {

using orvane_archive_io::testing::TempDir;

// Every optional column, with values that survive a write unchanged (non-zero normals, a constraint
// set with points that are not free, tracks already sorted).
ZuvoData with_everything(bool embedded) {
  // Both base scenes have 3 images, 4 points and 7 observations, and the first dimension of the
  // per-image, per-point and per-observation columns below must match those counts.
  ZuvoData d = embedded ? testing::small_embedded_data() : testing::small_sift_data();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  RigFrameData r;
  r.rigs_metadata = RigsMetadata{1, 2, {RigDefinition{"rig", 2, 0, "left", {"left", "right"}}}};
  r.sensor_camera_indexes = {0, 0};
  r.sensor_quaternions_wxyz = NdArray<double>({2, 4}, {1, 0, 0, 0, 0, 1, 0, 0});
  r.sensor_translations_xyz = NdArray<double>({2, 3}, {0, 0, 0, 0.25, 0, 0});
  r.frames_metadata.frame_count = 2;
  r.rig_indexes = {0, 0};
  // Read the two columns together: images 0 and 1 are sensors 0 and 1 of frame 0, and image 2 is
  // sensor 0 of frame 1.
  r.image_sensor_indexes = {0, 1, 0};
  r.image_frame_indexes = {0, 0, 1};
  d.rig_frame_data = r;
  d.metadata.rig_count = 1;
  d.metadata.world_space_unit = "m";
  d.metadata.lineage = {
      LineageEntry{"00112233445566778899aabbccddeeff", "edit", LineageMap{MonotoneLineage{5, {1}, {0}}}}};
  std::vector<std::uint8_t> thumbs(3 * 128 * 128 * 3);
  // The cast wraps modulo 256, so i = 37 gives 259 - 256 = 3. Neighbouring bytes differ, which
  // makes a shifted array visible.
  for (std::size_t i = 0; i < thumbs.size(); ++i) thumbs[i] = static_cast<std::uint8_t>(i * 7);
  d.thumbnails_y_x_rgb = NdArray<std::uint8_t>({3, 128, 128, 3}, thumbs);
  d.normals_xyz = NdArray<float>({4, 3}, {0, 0, 1, 0, 1, 0, 1, 0, 0, 0.6f, 0.8f, 0});
  d.normal_confidence = std::vector<std::uint8_t>{1, 2, 3, 4};
  // The three constraint columns agree point by point. Code 1 goes with a distance that is not
  // NaN, 2.5 for point 1 and infinity for point 3, whose w is 0; codes 2 and 0 go with NaN. Point
  // 1 alone names a reference image.
  d.point_constraints = std::vector<std::uint8_t>{2, 1, 0, 1};
  d.constraint_distances = std::vector<double>{nan, 2.5, nan, std::numeric_limits<double>::infinity()};
  d.constraint_reference_images =
      std::vector<std::uint32_t>{kNoReferenceImage, 1, kNoReferenceImage, kNoReferenceImage};
  d.patch_u_halfvec_xyz = NdArray<float>({4, 3}, {1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0});
  d.patch_v_halfvec_xyz = NdArray<float>({4, 3}, {0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0});
  std::vector<std::uint8_t> bitmaps(4 * 3 * 3 * 4);
  // There are 4 * 3 * 3 * 4 = 144 bytes, running from 255 down to 112 without wrapping, so no two
  // are equal.
  for (std::size_t i = 0; i < bitmaps.size(); ++i) bitmaps[i] = static_cast<std::uint8_t>(255 - i);
  d.patch_bitmaps_y_x_rgba = NdArray<std::uint8_t>({4, 3, 3, 4}, bitmaps);
  // Adds keypoints to the sift scene and replaces those the embedded scene already has.
  d.keypoints_xy = NdArray<float>({7, 2}, {1.5f, 2.5f, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
  d.observation_confidence = std::vector<std::uint8_t>{9, 8, 7, 6, 5, 4, 3};
  return d;
}

// One row of the variant table: `edit` changes the scene in place, and `name` ends up in the
// failure label and also decides which rows the embedded loop skips.
struct Removal {
  const char* name;
  std::function<void(ZuvoData&)> edit;
};

// Takes the scene by value because it is modified before the comparison. A failed ASSERT leaves
// just this function, so the caller's loop goes on to the next variant.
void round_trip(ZuvoData d, const std::string& label) {
  TempDir dir;
  const auto path = dir / "scene.zuvo";
  auto written = write_zuvo_with_options(path, d, WriteOptions{3, true});
  ASSERT_TRUE(written) << label << ": " << written.error().message();
  auto read = read_zuvo(path);
  ASSERT_TRUE(read) << label << ": " << read.error().message();
  // What the write itself changes or adds: the stored digests and, on reading, the workspace.
  auto hash = content_hash_of(d, WriteOptions{3, true});
  ASSERT_TRUE(hash);
  d.content_hash = *hash;
  read->workspace_dir.reset();
  // NaN distances compare by their bits; every other field by value.
  const auto bits = [](const std::optional<std::vector<double>>& v) {
    std::vector<std::uint64_t> out;
    if (v) {
      for (double x : *v) out.push_back(std::bit_cast<std::uint64_t>(x));
    }
    // The flag keeps a missing column apart from an empty one, as both give no bits.
    return std::make_pair(v.has_value(), out);
  };
  EXPECT_EQ(bits(read->constraint_distances), bits(d.constraint_distances)) << label;
  // Cleared on both sides once compared: NaN is unequal to itself, so the whole-record comparison
  // at the end would otherwise fail.
  read->constraint_distances.reset();
  d.constraint_distances.reset();
// Stringises the field so a failure names its column, and EXPECT lets the remaining columns be
// checked too.
#define ZUVO_SAME(field) EXPECT_EQ(read->field, d.field) << label << ": " #field
  ZUVO_SAME(metadata);
  ZUVO_SAME(content_hash);
  ZUVO_SAME(cameras);
  ZUVO_SAME(rig_frame_data);
  ZUVO_SAME(image_names);
  ZUVO_SAME(camera_indexes);
  ZUVO_SAME(quaternions_wxyz);
  ZUVO_SAME(translations_xyz);
  ZUVO_SAME(feature_tool_hashes);
  ZUVO_SAME(sift_content_hashes);
  ZUVO_SAME(image_file_hashes);
  ZUVO_SAME(thumbnails_y_x_rgb);
  ZUVO_SAME(positions_xyzw);
  ZUVO_SAME(colors_rgb);
  ZUVO_SAME(reprojection_errors);
  ZUVO_SAME(normals_xyz);
  ZUVO_SAME(normal_confidence);
  ZUVO_SAME(point_constraints);
  ZUVO_SAME(constraint_reference_images);
  ZUVO_SAME(patch_u_halfvec_xyz);
  ZUVO_SAME(patch_v_halfvec_xyz);
  ZUVO_SAME(patch_bitmaps_y_x_rgba);
  ZUVO_SAME(image_indexes);
  ZUVO_SAME(feature_indexes);
  ZUVO_SAME(keypoints_xy);
  ZUVO_SAME(observation_confidence);
  ZUVO_SAME(point_indexes);
  ZUVO_SAME(observation_counts);
  ZUVO_SAME(depth_statistics);
  ZUVO_SAME(observed_depth_histogram_counts);
#undef ZUVO_SAME
  EXPECT_EQ(*read, d) << label;  // nothing left out of the list above
}

TEST(ZuvoRoundTrip, WithAndWithoutEveryOptionalColumn) {
  const std::vector<Removal> sift_removals = {
      {"nothing", [](ZuvoData&) {}},
      {"rigs",
       [](ZuvoData& d) {
         d.rig_frame_data.reset();
         d.metadata.rig_count.reset();
       }},
      {"thumbnails", [](ZuvoData& d) { d.thumbnails_y_x_rgb.reset(); }},
      {"normal confidence", [](ZuvoData& d) { d.normal_confidence.reset(); }},
      {"normals",
       [](ZuvoData& d) {
         // Confidence goes with the normals it describes; the row above covers normals without
         // confidence.
         d.normals_xyz.reset();
         d.normal_confidence.reset();
       }},
      {"constraints",
       [](ZuvoData& d) {
         d.point_constraints.reset();
         d.constraint_distances.reset();
         d.constraint_reference_images.reset();
       }},
      {"bitmaps", [](ZuvoData& d) { d.patch_bitmaps_y_x_rgba.reset(); }},
      {"patch frame",
       [](ZuvoData& d) {
         // Bitmaps are dropped along with the frame, while the "bitmaps" row keeps the frame and
         // drops them alone.
         d.patch_bitmaps_y_x_rgba.reset();
         d.patch_u_halfvec_xyz.reset();
         d.patch_v_halfvec_xyz.reset();
       }},
      {"keypoints", [](ZuvoData& d) { d.keypoints_xy.reset(); }},
      {"observation confidence", [](ZuvoData& d) { d.observation_confidence.reset(); }},
      {"lineage and unit",
       [](ZuvoData& d) {
         d.metadata.lineage.clear();
         d.metadata.world_space_unit.reset();
       }},
  };
  for (const auto& r : sift_removals) {
    ZuvoData d = with_everything(false);
    r.edit(d);
    round_trip(std::move(d), std::string("sift_files without ") + r.name);
  }
  for (const auto& r : sift_removals) {
    const std::string name = r.name;
    // Matches on the row's name, so renaming either row in the table has to be repeated here.
    if (name == "keypoints" || name == "patch frame") continue;  // required by embedded patches
    ZuvoData d = with_everything(true);
    r.edit(d);
    round_trip(std::move(d), std::string("embedded_patches without ") + r.name);
  }
  // Covers the optional columns being absent all at once, which removing one group at a time does
  // not reach.
  round_trip(testing::small_sift_data(), "minimal sift_files");
}

}  // namespace
}  // namespace orvane_zuvo_format
