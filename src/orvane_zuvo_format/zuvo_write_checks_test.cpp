/*
 * Drives the write checks by taking a small consistent ZuvoData, breaking it in one place and
 * comparing the resulting sentence word for word. Most tests are tables: a row's edit runs on
 * freshly built data, error_text flattens the result to a string, and "ok" marks data that must
 * pass. The exact sentences also pin which fault is named when several are present. The small SIFT
 * data has 1 camera, 3 images, 4 points and 7 observations, which is where the literal 3, 4 and 7
 * in the calls come from.
 */
#include "orvane_zuvo_format/zuvo_write_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "orvane_zuvo_format/zuvo_test_data.hpp"

namespace orvane_zuvo_format {
namespace {

using testing::small_embedded_data;
using testing::small_sift_data;

// Folds success into the word "ok", so one expected string per table row covers both outcomes. The
// message carries its kind as a prefix ("Invalid format: ", "Shape mismatch: "), so comparing the
// text checks the kind too.
std::string error_text(const std::expected<void, ZuvoError>& r) {
  return r ? std::string("ok") : r.error().message();
}

TEST(ValidateFeatureSource, RequiredThenForbiddenColumns) {
  // One table row: `embedded` picks which small data set to start from, and `edit` then changes it
  // in place before the check runs.
  struct Case {
    std::function<void(ZuvoData&)> edit;
    bool embedded;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {[](ZuvoData&) {}, false, "ok"},
      {[](ZuvoData&) {}, true, "ok"},
      {[](ZuvoData& d) { d.image_file_hashes = std::vector<DigestBytes>(3); }, false,
       R"(Invalid format: feature_source = "sift_files" must not carry image_file_hashes)"},
      {[](ZuvoData& d) { d.sift_content_hashes.reset(); }, false,
       R"(Invalid format: feature_source = "sift_files" requires sift_content_hashes)"},
      // The first required column is reported before any other column is looked at.
      {[](ZuvoData& d) {
         d.keypoints_xy.reset();
         d.feature_indexes = std::vector<std::uint32_t>(7);
       },
       true, R"(Invalid format: feature_source = "embedded_patches" requires keypoints_xy)"},
      {[](ZuvoData& d) { d.feature_indexes = std::vector<std::uint32_t>(7); }, true,
       R"(Invalid format: feature_source = "embedded_patches" must not carry feature_indexes)"},
      {[](ZuvoData& d) { d.metadata.feature_source = "colmap"; }, false,
       R"(Invalid format: unknown feature_source "colmap" (expected "sift_files" or "embedded_patches"))"},
  };
  for (const auto& c : cases) {
    // Built anew for every row, so an edit made by one row cannot reach the next.
    ZuvoData d = c.embedded ? small_embedded_data() : small_sift_data();
    c.edit(d);
    EXPECT_EQ(error_text(validate_feature_source(d)), c.expected);
  }
}

// Covers both column layouts: embedded data moves keypoints_xy and sift data moves
// feature_indexes. The expected order is worked out by hand from the (point, image) pairs.
TEST(EnsureTracksSorted, SortsStablyAndMovesEveryObservationColumn) {
  ZuvoData d = small_embedded_data();
  // All observation columns are replaced with six rows together. If one kept another length,
  // ensure_tracks_sorted would leave everything where it is and the expectations below would fail.
  d.point_indexes = {2, 0, 1, 0, 0, 1};
  d.image_indexes = {0, 1, 0, 1, 0, 0};
  // Row k holds the pair (k, k), so the sorted values can be read back as the old row numbers.
  d.keypoints_xy = NdArray<float>({6, 2}, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5});
  // The value equals the row number, which makes this column a printout of the permutation. The
  // pairs by row are (2,0), (0,1), (1,0), (0,1), (0,0), (1,0), so the sorted order is rows 4, 1,
  // 3, 2, 5, 0.
  d.observation_confidence = std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5};
  ensure_tracks_sorted(d);
  EXPECT_EQ(d.point_indexes, (std::vector<std::uint32_t>{0, 0, 0, 1, 1, 2}));
  EXPECT_EQ(d.image_indexes, (std::vector<std::uint32_t>{0, 1, 1, 0, 0, 0}));
  // Equal keys keep their input order: rows 1 and 3 both are (0, 1); rows 2 and 5 both (1, 0).
  EXPECT_EQ(*d.observation_confidence, (std::vector<std::uint8_t>{4, 1, 3, 2, 5, 0}));
  // A keypoint moves as a whole row of two floats. Permuting single values instead of rows would
  // split the pairs.
  EXPECT_EQ(d.keypoints_xy->values, (std::vector<float>{4, 4, 1, 1, 3, 3, 2, 2, 5, 5, 0, 0}));

  ZuvoData sift = small_sift_data();
  // Two rows whose points are swapped: feature 8 belongs to point 0 and has to come first after
  // the sort.
  sift.point_indexes = {1, 0};
  sift.image_indexes = {0, 0};
  sift.feature_indexes = std::vector<std::uint32_t>{7, 8};
  ensure_tracks_sorted(sift);
  EXPECT_EQ(*sift.feature_indexes, (std::vector<std::uint32_t>{8, 7}));
}

TEST(EnsureTracksSorted, LeavesSortedOrMismatchedColumnsAlone) {
  ZuvoData d = small_sift_data();
  // A full copy, so the comparison after the call covers the whole ZuvoData and not just the
  // observation columns.
  const ZuvoData before = d;
  ensure_tracks_sorted(d);
  EXPECT_EQ(d, before);
  // Unsorted, but one column is short: nothing moves, and the length check refuses later.
  d.point_indexes = {3, 0, 0, 0, 1, 1, 2};
  // Leaves 6 feature indexes against 7 observations. Sorting now would have no feature index for
  // one row, so the function must back out before it moves anything.
  d.feature_indexes->pop_back();
  const ZuvoData mismatched = d;
  ensure_tracks_sorted(d);
  EXPECT_EQ(d, mismatched);
  // The arguments are N, P and M. This is the later refusal that ensure_tracks_sorted relies on
  // when it silently skips mismatched columns.
  EXPECT_EQ(error_text(validate_column_dimensions(d, 3, 4, 7)),
            "Shape mismatch: feature_indexes len 6 != observation_count 7");
}

// Each row breaks one size against N = 3, P = 4, M = 7 or B = 128, or against a count that the
// data itself states. The untouched data and the data with a rig block must both pass, which shows
// that the refusals come from the edits.
TEST(ValidateDimensionsWith, RefusalSentences) {
  struct Case {
    std::function<void(ZuvoData&)> edit;
    std::string expected;
  };
  // Adds a rig block that agrees with the small data: one rig with sensors "left" and "right",
  // both on camera 0, and two frames. Images 0 and 1 are the two sensors of frame 0, and image 2
  // is sensor 0 of frame 1.
  const auto rigs = [](ZuvoData& d) {
    RigFrameData r;
    r.rigs_metadata = RigsMetadata{1, 2, {RigDefinition{"rig", 2, 0, "left", {"left", "right"}}}};
    r.sensor_camera_indexes = {0, 0};
    r.sensor_quaternions_wxyz = NdArray<double>({2, 4}, {1, 0, 0, 0, 1, 0, 0, 0});
    r.sensor_translations_xyz = NdArray<double>::zeros({2, 3});
    r.frames_metadata.frame_count = 2;
    r.rig_indexes = {0, 0};
    r.image_sensor_indexes = {0, 1, 0};
    r.image_frame_indexes = {0, 0, 1};
    d.rig_frame_data = r;
  };
  const std::vector<Case> cases = {
      {[](ZuvoData&) {}, "ok"},
      {rigs, "ok"},
      {[](ZuvoData& d) { d.cameras.push_back(d.cameras[0]); },
       "Shape mismatch: cameras count 2 != camera_count 1"},
      {[](ZuvoData& d) { d.image_names.pop_back(); }, "Shape mismatch: image_names count 2 != image_count 3"},
      {[](ZuvoData& d) { d.camera_indexes.push_back(0); },
       "Shape mismatch: camera_indexes len 4 != image_count 3"},
      {[](ZuvoData& d) {
         // The row count is right and only the width is wrong, so comparing the first dimension
         // alone would miss it.
         d.quaternions_wxyz = NdArray<double>::zeros({3, 3});
       },
       "Shape mismatch: quaternions_wxyz shape [3, 3] != [3, 4]"},
      {[](ZuvoData& d) { d.translations_xyz = NdArray<double>::zeros({3}); },
       "Shape mismatch: translations_xyz shape [3] != [3, 3]"},
      {[](ZuvoData& d) { d.feature_tool_hashes->pop_back(); },
       "Shape mismatch: feature_tool_hashes len 2 != image_count 3"},
      {[](ZuvoData& d) {
         d.thumbnails_y_x_rgb = NdArray<std::uint8_t>::zeros({3, 64, 64, 3});
       },
       "Shape mismatch: thumbnails_y_x_rgb shape [3, 64, 64, 3] != [3, 128, 128, 3]"},
      {[](ZuvoData& d) {
         d.positions_xyzw = NdArray<double>::zeros({4, 3});
       },
       "Shape mismatch: positions_xyzw shape [4, 3] != [4, 4]"},
      {[](ZuvoData& d) { d.positions_xyzw.values.pop_back(); },
       "Shape mismatch: positions_xyzw holds 15 values but its shape [4, 4] names 16"},
      {[](ZuvoData& d) {
         d.colors_rgb = NdArray<std::uint8_t>::zeros({5, 3});
       },
       "Shape mismatch: colors_rgb shape [5, 3] != [4, 3]"},
      {[](ZuvoData& d) { d.reprojection_errors.clear(); },
       "Shape mismatch: reprojection_errors len 0 != point_count 4"},
      {[](ZuvoData& d) { d.normal_confidence = std::vector<std::uint8_t>(4); },
       "Shape mismatch: normal_confidence requires normals_xyz (a confidence rates the stored normals)"},
      {[](ZuvoData& d) { d.image_indexes.pop_back(); },
       "Shape mismatch: image_indexes len 6 != observation_count 7"},
      {[](ZuvoData& d) {
         // The data is the sift kind, yet keypoints_xy is still measured when present. Whether a
         // column may be there at all is left to validate_feature_source.
         d.keypoints_xy = NdArray<float>::zeros({7, 3});
       },
       "Shape mismatch: keypoints_xy shape [7, 3] != [7, 2]"},
      {[](ZuvoData& d) { d.observation_confidence = std::vector<std::uint8_t>(1); },
       "Shape mismatch: observation_confidence len 1 != observation_count 7"},
      {[](ZuvoData& d) { d.point_indexes.push_back(0); },
       "Shape mismatch: point_indexes len 8 != observation_count 7"},
      {[](ZuvoData& d) { d.observation_counts.pop_back(); },
       "Shape mismatch: observation_counts len 3 != point_count 4"},
      {[](ZuvoData& d) {
         // 3 + 2 + 1 + 2 = 8, one more than the 7 observations, while the column length still
         // matches the 4 points.
         d.observation_counts = {3, 2, 1, 2};
       },
       "Shape mismatch: sum of observation_counts (8) != observation_count (7)"},
      {[](ZuvoData& d) {
         // Adds up to 7 as it should, so the sum check passes and the refusal has to come from the
         // zero in row 2.
         d.observation_counts = {3, 3, 0, 1};
       },
       "Shape mismatch: observation_counts contains values < 1"},
      {[&](ZuvoData& d) {
         // Has to run before the edit below, because it replaces the whole rig block and would
         // overwrite any change made earlier.
         rigs(d);
         d.rig_frame_data->rigs_metadata.rig_count = 2;
       },
       "Shape mismatch: rigs array length 1 != rig_count 2"},
      {[&](ZuvoData& d) {
         rigs(d);
         // The rig now claims 3 sensors but still lists two names, so its name list is compared
         // with its own count.
         d.rig_frame_data->rigs_metadata.rigs[0].sensor_count = 3;
       },
       "Shape mismatch: rig 'rig': sensor_names length 2 != sensor_count 3"},
      {[&](ZuvoData& d) {
         rigs(d);
         // Differs from "left" only in case, which shows that sensor names are matched exactly.
         d.rig_frame_data->rigs_metadata.rigs[0].ref_sensor_name = "Left";
       },
       R"(Shape mismatch: rig 'rig': ref_sensor_name 'Left' not found in sensor_names ["left", "right"])"},
      {[&](ZuvoData& d) {
         rigs(d);
         d.rig_frame_data->sensor_camera_indexes.pop_back();
       },
       "Shape mismatch: sensor_camera_indexes len 1 != sensor_count 2"},
      {[&](ZuvoData& d) {
         rigs(d);
         d.rig_frame_data->sensor_translations_xyz = NdArray<double>::zeros({2, 4});
       },
       "Shape mismatch: sensor_translations_xyz shape [2, 4] != [2, 3]"},
      {[&](ZuvoData& d) {
         rigs(d);
         d.rig_frame_data->rig_indexes.pop_back();
       },
       "Shape mismatch: rig_indexes len 1 != frame_count 2"},
      {[&](ZuvoData& d) {
         rigs(d);
         // Image columns of the rig block are measured against the image count (3), unlike
         // rig_indexes, which is measured against the frame count (2).
         d.rig_frame_data->image_frame_indexes.pop_back();
       },
       "Shape mismatch: image_frame_indexes len 2 != image_count 3"},
  };
  for (const auto& c : cases) {
    ZuvoData d = small_sift_data();
    c.edit(d);
    // The null pointer means that no normals are to be written, which the normal_confidence row
    // depends on. The histogram and depth record count come from the data itself, so they agree
    // with 3 images and 128 buckets unless a row changes them.
    EXPECT_EQ(error_text(validate_dimensions_with(d, nullptr, d.observed_depth_histogram_counts,
                                                  d.depth_statistics.images.size(), 3, 4, 7, 128)),
              c.expected);
  }
}

// Normals, histogram counts, depth record count and the four sizes arrive as arguments, so here
// the data stays valid while one argument at a time is made to disagree.
TEST(ValidateDimensionsWith, UsesTheNormalsAndDerivedArguments) {
  ZuvoData d = small_sift_data();
  const auto normals = NdArray<float>::zeros({4, 3});
  const auto bad_normals = NdArray<float>::zeros({3, 3});
  const auto hist = NdArray<std::uint32_t>::zeros({3, 128});
  EXPECT_EQ(error_text(validate_dimensions_with(d, &bad_normals, hist, 3, 3, 4, 7, 128)),
            "Shape mismatch: normals_xyz shape [3, 3] != [4, 3]");
  // With valid normals passed in, the confidence column is allowed and its length is what gets
  // refused: 3 entries for 4 points.
  d.normal_confidence = std::vector<std::uint8_t>(3);
  EXPECT_EQ(error_text(validate_dimensions_with(d, &normals, hist, 3, 3, 4, 7, 128)),
            "Shape mismatch: normal_confidence len 3 != point_count 4");
  // Clears the short column again, since it would still be a fault in the calls that follow.
  d.normal_confidence.reset();
  // The histogram is unchanged at 128 columns; passing B = 64 alone makes it wrong.
  EXPECT_EQ(error_text(validate_dimensions_with(d, &normals, hist, 3, 3, 4, 7, 64)),
            "Shape mismatch: observed_depth_histogram_counts shape [3, 128] != [3, 64]");
  EXPECT_EQ(error_text(validate_dimensions_with(d, &normals, hist, 2, 3, 4, 7, 128)),
            "Shape mismatch: depth_statistics.images len 2 != image_count 3");
  // With no points the count sum is not checked.
  ZuvoData empty = small_sift_data();
  // The per-point columns are emptied to match P = 0 while the 7 observations stay. The counts
  // then add up to 0, not 7, so this data would be refused if the sum were compared.
  empty.positions_xyzw = NdArray<double>::zeros({0, 4});
  empty.colors_rgb = NdArray<std::uint8_t>::zeros({0, 3});
  empty.reprojection_errors.clear();
  empty.observation_counts.clear();
  EXPECT_EQ(error_text(validate_dimensions_with(empty, nullptr, hist, 3, 3, 0, 7, 128)), "ok");
}

// The check takes no N, P or M and finds its limits in the data. An index equal to the target's
// count is already past it, so many rows use exactly that value as the smallest wrong one.
TEST(ValidateIndexRanges, RefusesEveryIndexPastItsTarget) {
  struct Case {
    std::function<void(ZuvoData&)> edit;
    std::string expected;
  };
  const auto rigs = [](ZuvoData& d) {
    RigFrameData r;
    r.rigs_metadata = RigsMetadata{1, 2, {RigDefinition{"rig", 2, 0, "left", {"left", "right"}}}};
    r.sensor_camera_indexes = {0, 0};
    // All-zero quaternions are good enough here, because the check looks at indexes and not at
    // poses.
    r.sensor_quaternions_wxyz = NdArray<double>::zeros({2, 4});
    r.sensor_translations_xyz = NdArray<double>::zeros({2, 3});
    r.frames_metadata.frame_count = 2;
    r.rig_indexes = {0, 0};
    r.image_sensor_indexes = {0, 1, 0};
    r.image_frame_indexes = {0, 0, 1};
    d.rig_frame_data = r;
  };
  const std::vector<Case> cases = {
      {[](ZuvoData&) {}, "ok"},
      {rigs, "ok"},
      {[](ZuvoData& d) { d.camera_indexes[1] = 1; },
       "Invalid format: images/camera_indexes row 1 = 1 is past the 1 cameras"},
      {[](ZuvoData& d) { d.image_indexes[4] = 3; },
       "Invalid format: tracks/image_indexes row 4 = 3 is past the 3 images"},
      {[](ZuvoData& d) { d.point_indexes[6] = 4; },
       "Invalid format: tracks/point_indexes row 6 = 4 is past the 4 points"},
      {[](ZuvoData& d) { d.point_indexes[5] = 1; },
       "Invalid format: tracks/observation_counts row 1 is 2, but tracks/point_indexes names point 1 3 "
       "times"},
      // The first row past its target, well into a long column, with a later one after it.
      {[](ZuvoData& d) {
         // The image column grows to 10000 rows while the point column keeps 7. The expected
         // sentence still names the image row, so that range is examined before anything that
         // would trip over the difference.
         d.image_indexes.assign(10000, 2);
         d.image_indexes[5000] = 7;
         d.image_indexes[9000] = 8;
       },
       "Invalid format: tracks/image_indexes row 5000 = 7 is past the 3 images"},
      // Grouped tracks with a point that has none.
      {[](ZuvoData& d) {
         d.point_indexes = {0, 0, 0, 2, 2, 3, 3};
         // A count of 0 passes this check because it equals the tally for point 1. The rule that
         // counts must be at least 1 belongs to validate_dimensions_with.
         d.observation_counts = {3, 0, 2, 2};
       },
       "ok"},
      {[](ZuvoData& d) {
         d.point_indexes = {0, 0, 0, 2, 2, 3, 3};
         // The tallies are 3, 0, 2, 2, so rows 1 and 2 are both wrong; the lower one is reported.
         d.observation_counts = {3, 1, 1, 2};
       },
       "Invalid format: tracks/observation_counts row 1 is 1, but tracks/point_indexes names point 1 0 times"},
      // Tracks in any order count the same as grouped ones.
      {[](ZuvoData& d) { d.point_indexes = {3, 0, 1, 0, 2, 1, 0}; }, "ok"},
      {[](ZuvoData& d) { d.point_indexes = {0, 0, 1, 0, 1, 3, 3}; },
       "Invalid format: tracks/observation_counts row 2 is 1, but tracks/point_indexes names point 2 0 times"},
      {[](ZuvoData& d) { d.point_indexes = {0, 0, 0, 1, 1, 2, 2}; },
       "Invalid format: tracks/observation_counts row 2 is 1, but tracks/point_indexes names point 2 2 times"},
      {[](ZuvoData& d) { d.point_indexes = {3, 0, 0, 0, 1, 2, 9}; },
       "Invalid format: tracks/point_indexes row 6 = 9 is past the 4 points"},
      // A row past the points outranks a count that came out wrong before it.
      {[](ZuvoData& d) { d.point_indexes = {0, 0, 0, 1, 1, 1, 9}; },
       "Invalid format: tracks/point_indexes row 6 = 9 is past the 4 points"},
      {[](ZuvoData& d) { d.point_indexes = {0, 0, 0, 2, 3, 3, 3}; },
       "Invalid format: tracks/observation_counts row 1 is 2, but tracks/point_indexes names point 1 0 times"},
      {[&](ZuvoData& d) {
         rigs(d);
         d.rig_frame_data->sensor_camera_indexes[1] = 7;
       },
       "Invalid format: rigs/sensor_camera_indexes row 1 = 7 is past the 1 cameras"},
      {[&](ZuvoData& d) {
         rigs(d);
         // Offset 1 plus 2 sensors ends at 3, past the 2 that exist. The end named in the sentence
         // is exclusive, so the rig would cover sensors 1 and 2.
         d.rig_frame_data->rigs_metadata.rigs[0].sensor_offset = 1;
       },
       "Invalid format: rig 'rig': sensors 1 to 3 are past the 2 sensors"},
      {[&](ZuvoData& d) {
         rigs(d);
         d.rig_frame_data->rig_indexes[0] = 1;
       },
       "Invalid format: frames/rig_indexes row 0 = 1 is past the 1 rigs"},
      {[&](ZuvoData& d) {
         rigs(d);
         d.rig_frame_data->image_sensor_indexes[2] = 2;
       },
       "Invalid format: frames/image_sensor_indexes row 2 = 2 is past the 2 sensors"},
      {[&](ZuvoData& d) {
         rigs(d);
         d.rig_frame_data->image_frame_indexes[2] = 2;
       },
       "Invalid format: frames/image_frame_indexes row 2 = 2 is past the 2 frames"},
  };
  for (const auto& c : cases) {
    ZuvoData d = small_sift_data();
    c.edit(d);
    EXPECT_EQ(error_text(validate_index_ranges(d)), c.expected);
  }
}

// Two kinds of refusal meet here: a non-finite parameter is a Json error, because JSON has no form
// for NaN, while an unusable spline is InvalidFormat.
TEST(ValidateRecordsReadable, NonFiniteNumbersAndUnusableSplines) {
  ZuvoData d = small_sift_data();
  EXPECT_EQ(error_text(validate_records_readable(d)), "ok");
  d.cameras[0].parameters["focal_length_x"] = std::numeric_limits<double>::quiet_NaN();
  // error() may be called only on a refusal, so this line relies on the NaN having been caught.
  EXPECT_EQ(validate_records_readable(d).error().kind, ZuvoError::Kind::Json);
  EXPECT_EQ(error_text(validate_records_readable(d)),
            "JSON error: camera 0 (" + d.cameras[0].model +
                ") has focal_length_x = NaN; a camera parameter must be a finite number");
  // A focal the rule would not project through is still a number the file holds.
  d.cameras[0].parameters["focal_length_x"] = -1.0;
  EXPECT_EQ(error_text(validate_records_readable(d)), "ok");

  d = small_sift_data();
  // Begins with a count of 1 and the single coefficient c0. The refusal is therefore about the
  // count itself, not about a missing coefficient.
  d.cameras[0] = ZuvoCamera{"ORVANE_PINHOLE",
                            10,
                            10,
                            {{"focal_length", 5},
                             {"principal_point_x", 5},
                             {"principal_point_y", 5},
                             {"bspline_rho_max", 1},
                             {"bspline_coeff_count", 1},
                             {"bspline_c0", 0}}};
  EXPECT_EQ(error_text(validate_records_readable(d)),
            "Invalid format: cameras[0]: ORVANE_PINHOLE bspline_coeff_count 1 is not a whole number of "
            "coefficients "
            "other than 1");
  // A count of 2 is acceptable and calls for c0 and c1. As c0 is already there, c1 is the one
  // reported missing.
  d.cameras[0].parameters["bspline_coeff_count"] = 2;
  EXPECT_EQ(error_text(validate_records_readable(d)),
            "Invalid format: cameras[0]: ORVANE_PINHOLE carries no bspline_c1 of its 2 coefficients");
  d.cameras[0].parameters["bspline_c1"] = 0.5;
  EXPECT_EQ(error_text(validate_records_readable(d)), "ok");
}

TEST(ValidateRecordsReadable, ParameterNameTheReaderWouldRefuse) {
  ZuvoData d = small_sift_data();
  // The byte 0xE9 opens a three-byte UTF-8 sequence, but the string ends right after it, so the
  // key is not valid UTF-8 even though its value is finite.
  d.cameras[0].parameters["caf\xe9"] = 1.0;
  EXPECT_EQ(error_text(validate_records_readable(d)),
            "JSON error: element 0: field `parameters`: key is not valid UTF-8");
}

TEST(ValidatePatchDimensions, Cases) {
  struct Case {
    std::function<void(ZuvoData&)> edit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {[](ZuvoData&) {}, "ok"},
      {[](ZuvoData& d) { d.patch_v_halfvec_xyz.reset(); },
       "Shape mismatch: patch_u_halfvec_xyz and patch_v_halfvec_xyz must be present together"},
      {[](ZuvoData& d) {
         d.patch_v_halfvec_xyz = NdArray<float>::zeros({4, 2});
       },
       "Shape mismatch: points3d/patch_v_halfvec_xyz shape [4, 2] != [4, 3]"},
      {[](ZuvoData& d) {
         // Dropping both halves is allowed by itself, so the refusal comes from bitmaps being
         // present without a frame.
         d.patch_u_halfvec_xyz.reset();
         d.patch_v_halfvec_xyz.reset();
         d.patch_bitmaps_y_x_rgba = NdArray<std::uint8_t>::zeros({4, 2, 2, 4});
       },
       "Shape mismatch: patch_bitmaps_y_x_rgba requires the patch frame (patch_u/v_halfvec_xyz)"},
      {[](ZuvoData& d) {
         // The bitmap must be square: 2 by 3 is refused, and since no fixed side is required the
         // sentence prints R instead of a number.
         d.patch_bitmaps_y_x_rgba = NdArray<std::uint8_t>::zeros({4, 2, 3, 4});
       },
       "Shape mismatch: points3d/patch_bitmaps_y_x_rgba shape [4, 2, 3, 4] != [4, R, R, 4]"},
      {[](ZuvoData& d) {
         d.patch_bitmaps_y_x_rgba = NdArray<std::uint8_t>::zeros({4, 8, 8, 4});
       },
       "ok"},
  };
  for (const auto& c : cases) {
    ZuvoData d = small_embedded_data();
    c.edit(d);
    EXPECT_EQ(error_text(validate_patch_dimensions(d, 4)), c.expected);
  }
}

// The result has two layers: the outer one tells refusal from success, and the inner one tells
// whether there is a triple to write. Data without constraints and data whose points are all free
// both succeed with nothing inside.
TEST(PointConstraintsToWrite, WritesOnlyWhenSomePointIsNotFree) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ZuvoData d = small_sift_data();
  // The argument order is P and then N, the reverse of the dimension checks, and swapping the two
  // would still compile.
  auto none = point_constraints_to_write(d, 4, 3);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // Code 0 is the free one. Four zeros are a complete, valid column that still gives nothing to
  // write.
  d.point_constraints = std::vector<std::uint8_t>{0, 0, 0, 0};
  d.constraint_distances = std::vector<double>{nan, nan, nan, nan};
  d.constraint_reference_images = std::vector<std::uint32_t>(4, kNoReferenceImage);
  auto free = point_constraints_to_write(d, 4, 3);
  ASSERT_TRUE(free);
  EXPECT_FALSE(free->has_value());

  (*d.point_constraints)[2] = 2;
  (*d.point_constraints)[3] = 1;
  (*d.constraint_distances)[3] = std::numeric_limits<double>::infinity();
  // Points 2 and 3 are now constrained, with a NaN distance for code 2 and an infinite one for
  // code 1. Neither has a reference image, and the triple is still accepted.
  auto some = point_constraints_to_write(d, 4, 3);
  ASSERT_TRUE(some) << some.error().message();
  ASSERT_TRUE(some->has_value());
  // The span covers all 4 points, free ones included, so its rows line up with the other point
  // columns.
  EXPECT_EQ((*some)->point_constraints.size(), 4u);

  (*d.point_constraints)[1] = 3;
  EXPECT_EQ(point_constraints_to_write(d, 4, 3).error().message(),
            "Invalid format: points3d/point_constraints row 1 is 3, past the 3 names its legend gives");
  (*d.point_constraints)[1] = 0;
  // Leaves two of the three columns, which is refused instead of being treated as no constraints.
  // The triple in `some` borrows from the column destroyed here, so it must not be read after this
  // line.
  d.constraint_reference_images.reset();
  EXPECT_EQ(point_constraints_to_write(d, 4, 3).error().kind, ZuvoError::Kind::InvalidFormat);

  // With no points the three empty columns pass.
  ZuvoData empty;
  // The columns are present but hold no rows, which differs from being absent. With P = 0 their
  // lengths match, and no point exists that could be constrained.
  empty.point_constraints = std::vector<std::uint8_t>{};
  empty.constraint_distances = std::vector<double>{};
  empty.constraint_reference_images = std::vector<std::uint32_t>{};
  auto e = point_constraints_to_write(empty, 0, 0);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->has_value());
}

}  // namespace
}  // namespace orvane_zuvo_format
