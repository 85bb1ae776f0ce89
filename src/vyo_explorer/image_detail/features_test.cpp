/*
 * Checks how Image Detail's keypoints are gathered, filtered, given diagnostics and hit-tested,
 * without opening a window. The filter and hit tests use hand-made features, so expected sizes,
 * indices and distances can be worked out on paper. The diagnostics and embedded-keypoint tests
 * build an edited reconstruction, then add or delete points in it and call the functions again.
 * Feature lists are plain snapshots that hold point indices, so a list built before an edit
 * doesn't follow it.
 */
#include "vyo_explorer/image_detail/features.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"

namespace vyo_explorer::image_detail {
namespace {

// Features stored largest first: feature i has size 20 − i.
state::CachedSiftFeatures sized_features(std::size_t n) {
  // Keep n at 20 or below: feature 20 would have size 0, and later ones would grow again in column
  // length, breaking the largest-first order.
  state::CachedSiftFeatures c;
  for (std::size_t i = 0; i < n; ++i) {
    const float s = 20.0f - float(i);
    c.positions_xy.push_back({float(10 * i), 5.0f});
    // Both columns of this diagonal matrix have length s, so their mean, the feature size, is
    // exactly s.
    c.affine_shapes.push_back({{{s, 0.0f}, {0.0f, s}}});
  }
  c.count = n;
  return c;
}

// The offset of 100 keeps point indices apart from feature indices, so a filter that stored the
// feature's own index would fail the test.
std::optional<std::uint32_t> even_tracked(std::uint32_t f) {
  return f % 2 == 0 ? std::optional<std::uint32_t>(100 + f) : std::nullopt;
}

TEST(DisplayFeatures, SiftFiltersCutTheLargestFirst) {
  const state::CachedSiftFeatures cached = sized_features(16);
  // Of the 10 largest (sizes 20..11), a maximum of 13 keeps 3 (13, 12, 11), though smaller ones follow.
  FeatureSettings s{10, std::nullopt, 13.0f, false};
  std::vector<DisplayFeature> got = filtered_sift_features(cached, s, even_tracked);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FLOAT_EQ(feature_size(got[0].shape), 13.0f);
  // Features 7, 8 and 9: the odd ones are untracked.
  EXPECT_EQ(got[0].point, UNTRACKED);
  EXPECT_EQ(got[1].point, 108u);
  // A minimum above every size keeps nothing.
  EXPECT_TRUE(filtered_sift_features(cached, {std::nullopt, 25.0f, std::nullopt, false}, even_tracked).empty());
  // Tracked only drops the features no point observes.
  got = filtered_sift_features(cached, {std::nullopt, std::nullopt, std::nullopt, true}, even_tracked);
  // With no size or count limit all 16 features reach the tracked test, and the even ones from 0
  // to 14 remain.
  EXPECT_EQ(got.size(), 8u);
  for (const DisplayFeature& f : got) EXPECT_TRUE(f.tracked());
}

TEST(DisplayFeatures, HitTestsPreferATrackedFeatureNearby) {
  std::vector<DisplayFeature> features(3);
  features[0].position = {100.0f, 100.0f};  // untracked, nearest
  features[1].position = {104.0f, 100.0f};
  features[1].point = 7;
  features[2].position = {300.0f, 300.0f};
  features[2].point = 9;
  const FeatureTree tree = build_feature_tree(features);
  // The untracked feature is 0.5 pixels away and the tracked one 3.5, both inside the radius of 8,
  // so tracking outweighs distance.
  EXPECT_EQ(overlay::feature_at(features, tree, {100.5f, 100.0f}, 8.0f), overlay::Hit(overlay::Tracked{7}));
  // Here the untracked feature is 5 pixels away, inside the radius of 6, while the nearest tracked
  // one is 9 away.
  EXPECT_EQ(overlay::feature_at(features, tree, {95.0f, 100.0f}, 6.0f), overlay::Hit(overlay::Untracked{}));
  EXPECT_EQ(overlay::feature_at(features, tree, {200.0f, 200.0f}, 8.0f), overlay::Hit(std::monostate{}));
  const std::vector<DisplayFeature> none;
  EXPECT_EQ(overlay::feature_at(none, build_feature_tree(none), {0, 0}, 8.0f), overlay::Hit(std::monostate{}));
}

TEST(DisplayFeatures, APointAtInfinityHasNoAngleAndNoDepthDiagnostics) {
  orvane_core::reconstruction::EditedReconstruction edited(
      std::make_shared<const orvane_core::reconstruction::ZuvoReconstruction>(orvane_core::reconstruction::demo(30)));
  auto record = edited.point(0)->to_record();
  ASSERT_GE(record.observations.size(), 2u);
  // A homogeneous w of 0 makes the position a direction along z. The observations stay those of
  // point 0, so only the position differs between the two points.
  record.point.position_xyzw = {0.0, 0.0, 1.0, 0.0};
  const auto far = edited.add_point(record);
  ASSERT_TRUE(far);
  std::vector<DisplayFeature> features(3);
  features[0].point = 0;
  features[1].point = *far;
  features[2].point = UNTRACKED;
  populate_feature_diagnostics(features, edited, state::OverlayMode::MaxTrackAngle);
  EXPECT_GT(features[0].max_angle, 0.0f);
  // Zero, unlike NaN, shows that the angle was filled in for this point.
  EXPECT_EQ(features[1].max_angle, 0.0f);
  EXPECT_TRUE(std::isnan(features[2].max_angle));
  populate_feature_diagnostics(features, edited, state::OverlayMode::DepthReliability);
  EXPECT_TRUE(std::isnan(features[1].depth_z));
  EXPECT_TRUE(std::isnan(features[1].condition));
  // A point deleted since keeps NaN.
  ASSERT_TRUE(edited.delete_point(0));
  // A fresh feature starts with NaN, so no angle from the earlier calls can linger here.
  std::vector<DisplayFeature> gone(1);
  gone[0].point = 0;
  populate_feature_diagnostics(gone, edited, state::OverlayMode::MaxTrackAngle);
  EXPECT_TRUE(std::isnan(gone[0].max_angle));
}

TEST(DisplayFeatures, EmbeddedKeypointsInPointOrderFilteredBeforeTheCut) {
  orvane_core::reconstruction::EditedReconstruction edited(
      std::make_shared<const orvane_core::reconstruction::ZuvoReconstruction>(testing::four_cameras()));
  std::vector<DisplayFeature> all = embedded_image_features(edited, 0);
  ASSERT_EQ(all.size(), 25u);  // every point is seen by image 0
  for (std::uint32_t p = 0; p < 25; ++p) {
    EXPECT_EQ(all[p].point, p);
    const auto view = edited.point(p);
    // The search has no end check; it relies on image 0 observing each point.
    std::size_t k = 0;
    while (view->observations()[k].image_index != 0) ++k;
    EXPECT_EQ(all[p].position, *view->keypoint_xy(k));
    EXPECT_TRUE(std::isnan(all[p].depth_z));
  }
  // A deleted point drops out; the cut keeps the first of equal sizes; a size bound comes first.
  ASSERT_TRUE(edited.delete_point(2));
  all = embedded_image_features(edited, 0);
  ASSERT_EQ(all.size(), 24u);
  // Deletion leaves the other indices unchanged, so point 3 moves up to position 2.
  EXPECT_EQ(all[2].point, 3u);
  const auto cut = filtered_embedded_features(all, {10, std::nullopt, std::nullopt, true});
  ASSERT_EQ(cut.size(), 10u);
  // The ten kept are points 0, 1 and 3 to 10, since 2 is gone.
  EXPECT_EQ(cut[9].point, 10u);
  EXPECT_TRUE(filtered_embedded_features(all, {10, 0.5f, std::nullopt, true}).empty());
  // A reconstruction that keeps its keypoints in .sift files has none to give.
  const orvane_core::reconstruction::EditedReconstruction sift(
      std::make_shared<const orvane_core::reconstruction::ZuvoReconstruction>(orvane_core::reconstruction::demo(30)));
  EXPECT_TRUE(embedded_image_features(sift, 0).empty());
}

}  // namespace
}  // namespace vyo_explorer::image_detail
