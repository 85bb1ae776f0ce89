/*
 * Checks that selecting images or points keeps all columns of a reconstruction in step. A shared
 * fixture gives each image, feature, point and frame recognisable values, so an expected column
 * shows which old rows survived and how they were renumbered. Image selection renumbers images and
 * frames, and points too when unseen ones are dropped; point filtering renumbers points and leaves
 * the image table as it was. The last test covers the same point filter on bare track lists.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/data/row_selection.hpp"
#include "orvane_core/reconstruction/filter/point_filter.hpp"
#include "orvane_core/reconstruction/recompute.hpp"
#include "orvane_core/reconstruction/similarity_transform.hpp"
#include "orvane_core/reconstruction/triangulation/contract_test_support.hpp"
#include "orvane_zuvo_format/zuvo_test_data.hpp"

namespace orvane_core::reconstruction {
namespace {

namespace zf = orvane_zuvo_format;
namespace g = orvane_core_base::geometry;

// Three images, four points with seven observations (point 0 in images 0, 1, 2 with features 0, 1, 2;
// point 1 in images 0, 1 with 3, 4; point 2 in image 2 with 5; point 3 in image 0 with 6), constraints,
// confidences, rig frames, thumbnails and patch frames.
ZuvoReconstruction fixture(bool embedded = false) {
  auto d = embedded ? zf::testing::small_embedded_data() : zf::testing::small_sift_data();
  // Feature f lies at (f, f), so a keypoint that survives a selection names its feature.
  if (!embedded) d.keypoints_xy = NdArray<float>({7, 2}, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6});
  d.point_constraints = std::vector<std::uint8_t>{1, 1, 2, 0};
  d.constraint_distances = std::vector<double>{3.0, 4.0, 0.5, 0.0};
  // Points 0 and 1 refer to images 2 and 1, so dropping either image touches one constraint. Point
  // 2 has a distance but no reference image.
  d.constraint_reference_images = std::vector<std::uint32_t>{2, 1, kNoImage, kNoImage};
  d.observation_confidence = std::vector<std::uint8_t>{10, 11, 12, 13, 14, 15, 16};
  auto r = *from_zuvo_data(d);
  // The half-vectors of point p have length p + 1, which tells the rows apart after filtering.
  r.point_set.patch_u_halfvec_xyz = NdArray<float>({4, 3}, {1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0});
  r.point_set.patch_v_halfvec_xyz = NdArray<float>({4, 3}, {0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0});
  auto thumbs = NdArray<std::uint8_t>::zeros({3, 2, 2, 3});
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t k = 0; k < 12; ++k) thumbs.values[i * 12 + k] = static_cast<std::uint8_t>(100 + i);
  r.image_table.thumbnails_y_x_rgb = std::make_shared<const NdArray<std::uint8_t>>(std::move(thumbs));
  zf::RigFrameData rig;
  rig.sensor_translations_xyz = NdArray<double>({2, 3}, {0.1, 0.2, 0.3, 1.0, 2.0, 3.0});
  rig.frames_metadata.frame_count = 3;
  rig.rig_indexes = {5, 6, 7};
  // Images 1 and 2 share frame 2 and no image uses frame 1, so even a selection of every image has
  // a frame to drop.
  rig.image_frame_indexes = {0, 2, 2};
  rig.image_sensor_indexes = {0, 1, 1};
  r.image_table.rig_frame_data = rig;
  r.image_table.depth_statistics.images[1].observed.median_z = 4.5;
  return r;
}

// Each pair is an image index followed by a point index.
std::vector<TrackObservation> obs(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> l) {
  std::vector<TrackObservation> out;
  for (auto [i, p] : l) out.push_back({i, p});
  return out;
}

// A column that lost step with the image table is never followed past its end: measurements are left
// out, identities refused in a sentence.
TEST(SubsetByImages, ColumnsThatDoNotCoverEveryImageAreLeftOutOrRefused) {
  // The first selection lies within the shortened columns and the second reaches past their end.
  // Both must give the same outcome, so the length of the column decides and not the images asked
  // for.
  for (const auto& keep : {std::vector<std::uint32_t>{0, 1}, std::vector<std::uint32_t>{2}}) {
    auto r = fixture();
    r.image_table.depth_statistics.images.pop_back();
    r.image_table.observed_depth_histogram_counts.resize(2);
    const auto s = r.subset_by_image_indices(keep, true);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->image_count(), keep.size());
    // The whole column goes, including the rows that are still there: a partial one could no
    // longer be matched to the images.
    EXPECT_TRUE(s->image_table.depth_statistics.images.empty());
    EXPECT_TRUE(s->image_table.observed_depth_histogram_counts.empty());
  }
  struct Case {
    std::string what;
    std::function<void(ZuvoReconstruction&)> damage;
    std::string message;
  };
  const std::vector<Case> cases{
      {"feature tool hashes",
       [](ZuvoReconstruction& r) {
         std::get<SiftFiles>(r.point_set.observation_source).feature_tool_hashes.pop_back();
       },
       "cannot select images: the feature tool hashes hold 2 entries, but the reconstruction has 3 images"},
      {"sift hashes",
       [](ZuvoReconstruction& r) {
         // Too many entries are refused just like too few, since either way a row cannot be tied
         // to its image.
         std::get<SiftFiles>(r.point_set.observation_source).sift_content_hashes.resize(4);
       },
       "cannot select images: the .sift content hashes hold 4 entries, but the reconstruction has 3 images"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = fixture();
    c.damage(r);
    for (const auto& keep : {std::vector<std::uint32_t>{0, 1}, std::vector<std::uint32_t>{2}}) {
      const auto s = r.subset_by_image_indices(keep, true);
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.message);
    }
  }
}

TEST(SubsetByImages, RenumbersTracksFramesAndConstraints) {
  const auto r = fixture();
  // The file record serves as a snapshot for the comparison after the selection.
  const auto before = to_zuvo_data(r);
  // Keep image 1 only and drop the points it does not see.
  auto s = r.subset_by_image_indices(std::vector<std::uint32_t>{1}, true);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(to_zuvo_data(r), before);  // the input is untouched
  EXPECT_EQ(s->image_count(), 1u);
  EXPECT_EQ(s->image_table.images[0].name, "b.jpg");
  // Image 1 sees point 0 through feature 1 and point 1 through feature 4, which are observation
  // rows 1 and 4. All per-observation columns below must pick these two rows.
  EXPECT_EQ(s->point_set.observations, obs({{0, 0}, {0, 1}}));
  EXPECT_EQ(s->point_set.observation_counts, (std::vector<std::uint32_t>{1, 1}));
  EXPECT_EQ(s->point_set.observation_offsets, (std::vector<std::size_t>{0, 1, 2}));
  const auto& sift = std::get<SiftFiles>(s->point_set.observation_source);
  EXPECT_EQ(sift.feature_indexes, (std::vector<std::uint32_t>{1, 4}));
  EXPECT_EQ(sift.keypoints_xy->values, (std::vector<float>{1, 1, 4, 4}));
  EXPECT_EQ(sift.sift_content_hashes, std::vector<DigestBytes>{zf::testing::digest_bytes(5)});
  // The lookup from feature to point is rebuilt under the new numbers: old image 1 is now image 0.
  EXPECT_EQ(s->point_set.feature_to_point[0].find(4), std::optional<std::uint32_t>(1));
  EXPECT_EQ(s->point_set.max_feature_index, std::vector<std::uint32_t>{4});
  EXPECT_EQ(*s->point_set.observation_confidence, (std::vector<std::uint8_t>{11, 14}));
  EXPECT_EQ(s->point_set.patch_u_halfvec_xyz->values, (std::vector<float>{1, 0, 0, 2, 0, 0}));
  // Point 0's reference image 2 is gone: it is freed; point 1's image 1 becomes image 0.
  const auto& c = *s->point_set.constraints;
  // A constraint cannot stand without its reference image, so its kind becomes 0 and its distance
  // NaN, not a stale 3.0.
  EXPECT_EQ(c.point_constraints, (std::vector<std::uint8_t>{0, 1}));
  EXPECT_TRUE(std::isnan(c.constraint_distances[0]));
  EXPECT_EQ(c.constraint_distances[1], 4.0);
  EXPECT_EQ(c.constraint_reference_images, (std::vector<std::uint32_t>{kNoImage, 0}));
  EXPECT_EQ(s->point_set.points[0].position_xyzw, r.point_set.points[0].position_xyzw);
  // The only direction, point 3, is seen by image 0 alone and leaves with it.
  EXPECT_EQ(s->point_set.infinity_point_count, 0u);
  EXPECT_EQ(s->image_table.thumbnails_y_x_rgb->shape, (std::vector<std::size_t>{1, 2, 2, 3}));
  EXPECT_EQ(s->image_table.thumbnails_y_x_rgb->values[0], 101);
  EXPECT_EQ(s->image_table.depth_statistics.images[0].observed.median_z, 4.5);
  EXPECT_EQ(s->image_table.observed_depth_histogram_counts.size(), 1u);
  // Frame 2 is the only one used.
  const auto& rig = *s->image_table.rig_frame_data;
  EXPECT_EQ(rig.frames_metadata.frame_count, 1u);
  // Rig index 7 belonged to old frame 2, which is now frame 0.
  EXPECT_EQ(rig.rig_indexes, std::vector<std::uint32_t>{7});
  EXPECT_EQ(rig.image_frame_indexes, std::vector<std::uint32_t>{0});
  // Sensors are not renumbered, so index 1 still fits the sensor table, which is kept whole.
  EXPECT_EQ(rig.image_sensor_indexes, std::vector<std::uint32_t>{1});
  EXPECT_EQ(rig.sensor_translations_xyz, r.image_table.rig_frame_data->sensor_translations_xyz);
  // The selection leaves the metadata alone; its counts are brought up to date when to_zuvo_data
  // builds the file record.
  EXPECT_EQ(s->metadata, r.metadata);
}

TEST(SubsetByImages, ReverseOrderKeepsOrphansWithoutDropping) {
  const auto r = fixture(true);
  // The order of the selection sets the new numbers: old image 2 becomes image 0 and old image 0
  // becomes image 1.
  auto s = r.subset_by_image_indices(std::vector<std::uint32_t>{2, 0}, false);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->image_table.images[0].name, "c.jpg");
  // Stored order kept: within point 0 the new image indexes descend.
  EXPECT_EQ(s->point_set.observations, obs({{1, 0}, {0, 0}, {1, 1}, {0, 2}, {1, 3}}));
  EXPECT_EQ(s->point_set.observation_counts, (std::vector<std::uint32_t>{2, 1, 1, 1}));
  const auto& e = std::get<EmbeddedPatches>(s->point_set.observation_source);
  EXPECT_EQ(e.keypoints_xy.values, (std::vector<float>{320, 240, 320, 140, 500, 240, 320, 240, 10, 10}));
  EXPECT_EQ(e.image_file_hashes[0], zf::testing::digest_bytes(9));
  const auto& rig = *s->image_table.rig_frame_data;
  EXPECT_EQ(rig.frames_metadata.frame_count, 2u);
  EXPECT_EQ(rig.rig_indexes, (std::vector<std::uint32_t>{5, 7}));
  // Used frames keep their old order whatever the image order: frame 0 stays 0 and frame 2 becomes
  // 1, so the first image here refers to frame 1.
  EXPECT_EQ(rig.image_frame_indexes, (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(s->point_set.constraints->constraint_reference_images,
            (std::vector<std::uint32_t>{0, kNoImage, kNoImage, kNoImage}));
  EXPECT_EQ(s->image_table.thumbnails_y_x_rgb->values[0], 102);
  // Bitmaps go with points, and no point was dropped.
  EXPECT_EQ(s->point_set.patch_bitmaps_y_x_rgba, r.point_set.patch_bitmaps_y_x_rgba);

  // Image 1 only, without dropping: points 2 and 3 stay with no observations.
  auto one = r.subset_by_image_indices(std::vector<std::uint32_t>{1}, false);
  EXPECT_EQ(one->point_set.observation_counts, (std::vector<std::uint32_t>{1, 1, 0, 0}));
  // The count follows the points and not their observations, so the unseen direction still counts.
  EXPECT_EQ(one->point_set.infinity_point_count, 1u);

  // Nothing selected.
  for (bool drop : {false, true}) {
    auto none = r.subset_by_image_indices({}, drop);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->image_count(), 0u);
    EXPECT_EQ(none->observation_count(), 0u);
    EXPECT_EQ(none->point_count(), drop ? 0u : 4u);
    // An empty selection is valid. Only the image dimension becomes 0; the thumbnail size and
    // channels remain.
    EXPECT_EQ(none->image_table.thumbnails_y_x_rgb->shape, (std::vector<std::size_t>{0, 2, 2, 3}));
    EXPECT_EQ(none->image_table.rig_frame_data->frames_metadata.frame_count, 0u);
    EXPECT_TRUE(none->image_table.rig_frame_data->rig_indexes.empty());
  }
  // Every image in order: the same model.
  auto all = r.subset_by_image_indices(std::vector<std::uint32_t>{0, 1, 2}, false);
  // Frame 1 is used by no image, so only the frames are renumbered.
  EXPECT_EQ(all->image_table.rig_frame_data->image_frame_indexes, (std::vector<std::uint32_t>{0, 1, 1}));
  auto a = to_zuvo_data(*all), b = to_zuvo_data(r);
  a.rig_frame_data.reset();
  b.rig_frame_data.reset();
  // The frame count in the metadata comes from the columns, 2 against 3 here, so it would differ
  // for the same reason as the rig data.
  a.metadata = b.metadata;
  EXPECT_EQ(a, b);
}

// Indices are checked in order and the first bad one decides the message: {1, 3, 1} stops at the 3
// before the second 1 is reached, while {1, 1, 3} stops at the duplicate.
TEST(SubsetByImages, Refusals) {
  const auto r = fixture();
  struct Case {
    std::vector<std::uint32_t> indices;
    const char* message;
  } cases[] = {
      {{2, 2}, "duplicate image index 2 in selection"},
      {{0, 7}, "image index 7 out of bounds (image_count=3)"},
      {{1, 3, 1}, "image index 3 out of bounds (image_count=3)"},
      {{1, 1, 3}, "duplicate image index 1 in selection"},
  };
  for (const auto& c : cases) {
    auto s = r.subset_by_image_indices(c.indices, true);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.message);
  }
}

TEST(FilterPoints, KeepsMaskedPointsAndRenumbers) {
  const auto r = fixture();
  // Old points 1 and 2 become 0 and 1, and observation rows 3, 4 and 5 remain.
  const auto f = r.filter_points_by_mask({false, true, true, false});
  EXPECT_EQ(f.point_set.observations, obs({{0, 0}, {1, 0}, {2, 1}}));
  EXPECT_EQ(f.point_set.observation_counts, (std::vector<std::uint32_t>{2, 1}));
  const auto& sift = std::get<SiftFiles>(f.point_set.observation_source);
  EXPECT_EQ(sift.feature_indexes, (std::vector<std::uint32_t>{3, 4, 5}));
  EXPECT_EQ(sift.keypoints_xy->values, (std::vector<float>{3, 3, 4, 4, 5, 5}));
  EXPECT_EQ(f.point_set.feature_to_point[2].find(5), std::optional<std::uint32_t>(1));
  // Feature 0 of image 0 belonged to the dropped point 0, so the lookup must forget it.
  EXPECT_FALSE(f.point_set.feature_to_point[0].find(0).has_value());
  // The maximum is taken again over the remaining rows: image 0 falls from 6 to 3 because feature
  // 6 went with point 3.
  EXPECT_EQ(f.point_set.max_feature_index, (std::vector<std::uint32_t>{3, 4, 5}));
  EXPECT_EQ(*f.point_set.observation_confidence, (std::vector<std::uint8_t>{13, 14, 15}));
  EXPECT_EQ(f.point_set.constraints->point_constraints, (std::vector<std::uint8_t>{1, 2}));
  // Filtering points renumbers no images, so reference image 1 stays 1.
  EXPECT_EQ(f.point_set.constraints->constraint_reference_images, (std::vector<std::uint32_t>{1, kNoImage}));
  EXPECT_EQ(f.point_set.patch_v_halfvec_xyz->values, (std::vector<float>{0, 2, 0, 0, 3, 0}));
  EXPECT_EQ(f.point_set.infinity_point_count, 0u);
  // These are shared pointers, so equality means that both reconstructions share one thumbnail
  // block.
  EXPECT_EQ(f.image_table.thumbnails_y_x_rgb, r.image_table.thumbnails_y_x_rgb);
  EXPECT_EQ(f.image_table.rig_frame_data, r.image_table.rig_frame_data);

  EXPECT_EQ(to_zuvo_data(r.filter_points_by_mask({true, true, true, true})), to_zuvo_data(r));
  const auto none = r.filter_points_by_mask({false, false, false, false});
  EXPECT_EQ(none.point_count(), 0u);
  EXPECT_EQ(none.observation_count(), 0u);
  EXPECT_EQ(none.image_count(), 3u);
  // An image left without observations reports 0, the same value as one whose highest feature is
  // 0.
  EXPECT_EQ(none.point_set.max_feature_index, (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_TRUE(none.point_set.feature_to_point[1].empty());
  // The mask length is a precondition. Breaking it is a contract failure, whereas a bad image
  // selection returns an error.
  triangulation::testing::expect_contract([&] { (void)r.filter_points_by_mask({true}); },
                                          "mask length (1) must match point count (4)");
}

// The row with point 3 lies past the three-entry mask and is dropped like a masked one. Points 0
// and 2 become 0 and 1, so the points 2, 0, 2 of the kept rows turn into 1, 0, 1 in unchanged row
// order.
TEST(FilterTracks, DropsMaskedAndOutsidePoints) {
  const std::vector<bool> mask{true, false, true};
  const std::vector<std::uint32_t> images{0, 1, 2, 3, 4}, features{10, 11, 12, 13, 14}, points{2, 1, 0, 3, 2};
  const auto out = filter_tracks_by_point_mask(mask, images, features, points);
  EXPECT_EQ(out.image_indexes, (std::vector<std::uint32_t>{0, 2, 4}));
  EXPECT_EQ(out.feature_indexes, (std::vector<std::uint32_t>{10, 12, 14}));
  EXPECT_EQ(out.point_indexes, (std::vector<std::uint32_t>{1, 0, 1}));
  triangulation::testing::expect_contract(
      [&] { (void)filter_tracks_by_point_mask(mask, std::vector<std::uint32_t>{0}, features, points); },
      "the image and feature lists cover the point list");
}

}  // namespace
}  // namespace orvane_core::reconstruction
