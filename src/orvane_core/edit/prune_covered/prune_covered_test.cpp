/*
 * Exercises the whole prune and the band grouping on small reconstructions whose projected radii
 * are chosen directly. fixture() turns a list of radii and pixels into a reconstruction,
 * covering_scene() supplies the standard case of a coarse point covered by a fine one, and most
 * tests vary that scene. With the default options a footprint reaches half the radius, a finer
 * neighbour must be at least twice as small, and a point needs two observations to survive. Point
 * indexes in the expectations are positions in the fixture list.
 */
#include "orvane_core/edit/prune_covered/prune_covered.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

namespace orvane_core::edit::prune_covered {

using orvane_core::reconstruction::DigestBytes;
using orvane_core::reconstruction::EmbeddedPatches;
using orvane_core::reconstruction::kNoImage;
using orvane_core::reconstruction::NdArray;
using orvane_core::reconstruction::Point3D;
using orvane_core::reconstruction::PointConstraintColumns;
using orvane_core::reconstruction::PointSet;
using orvane_core::reconstruction::SiftFiles;
using orvane_core::reconstruction::ZuvoImage;
namespace {

using camera::intrinsics::CameraIntrinsics;
using camera::intrinsics::CameraModel;

// One point of the fixture: fronto-parallel at depth 4 before identity cameras at the origin, so that its
// projected radius is 125·s pixels for half-vectors of length s.
struct FixturePoint {
  double radius_px;
  // Image index and pixel of each observation; the pixel is stored as given and need not agree
  // with where the point projects.
  std::vector<std::pair<std::uint32_t, std::array<float, 2>>> seen;
  // Copied into the point constraint column: 0 is free, 1 is ranged.
  std::uint8_t constraint = 0;
};

// Passing false for `frames` leaves both half-vector columns out, which is how the refusal for
// absent patch frames is reached.
ZuvoReconstruction fixture(const std::vector<FixturePoint>& points, bool frames = true) {
  ZuvoReconstruction r;
  r.image_table.cameras.push_back(CameraIntrinsics{CameraModel::Pinhole{500, 500, 320, 240}, 640, 480});
  for (int i = 0; i < 3; ++i) r.image_table.images.push_back(ZuvoImage{"im" + std::to_string(i) + ".jpg", 0, {1, 0, 0, 0}, {0, 0, 0}});
  PointSet& ps = r.point_set;
  std::vector<float> keypoints, u, v;
  PointConstraintColumns constraints;
  for (std::size_t p = 0; p < points.size(); ++p) {
    Point3D point;
    // The cameras look along negative z, so this is 4 units in front of each of them.
    point.position_xyzw = {0, 0, -4, 1};
    ps.points.push_back(point);
    // A radius of 8 gives s = 0.064, and 0.064 · 500 / 4 = 8 pixels again. Both half-vectors have
    // length s, so the mean of the two projected lengths is the radius itself.
    const auto s = static_cast<float>(points[p].radius_px / 125.0);
    u.insert(u.end(), {s, 0, 0});
    v.insert(v.end(), {0, -s, 0});
    for (const auto& [image, pixel] : points[p].seen) {
      ps.observations.push_back({image, static_cast<std::uint32_t>(p)});
      keypoints.insert(keypoints.end(), {pixel[0], pixel[1]});
    }
    ps.observation_counts.push_back(static_cast<std::uint32_t>(points[p].seen.size()));
    constraints.point_constraints.push_back(points[p].constraint);
    // A ranged point carries a distance, here its depth of 4, and a reference image; a free one
    // has NaN and kNoImage in those columns.
    constraints.constraint_distances.push_back(points[p].constraint == 1 ? 4.0 : std::nan(""));
    constraints.constraint_reference_images.push_back(points[p].constraint == 1 ? 0 : kNoImage);
  }
  const std::size_t m = ps.observations.size(), n = ps.points.size();
  ps.observation_source = EmbeddedPatches{std::vector<DigestBytes>(3), NdArray<float>({m, 2}, keypoints)};
  if (frames) {
    ps.patch_u_halfvec_xyz = NdArray<float>({n, 3}, u);
    ps.patch_v_halfvec_xyz = NdArray<float>({n, 3}, v);
  }
  ps.constraints = constraints;
  r.rebuild_derived_fields();
  return r;
}

EditedReconstruction edited(ZuvoReconstruction r) {
  return EditedReconstruction(std::make_shared<const ZuvoReconstruction>(std::move(r)));
}

// A coarse point 0 (radius 8) and a fine point 1 (radius 2) one pixel apart in images 0 and 1, and a
// point 2 elsewhere in images 1 and 2.
std::vector<FixturePoint> covering_scene(std::uint8_t coarse_constraint = 0) {
  // Point 0 reaches 0.5 · 8 = 4 px, and point 1 lies 1 px away with a radius 8 / 2 = 4 times
  // smaller, so it covers both rows of point 0. Point 2 is more than 400 px from the others in
  // image 1 and alone in image 2.
  return {{8.0, {{0, {320, 240}}, {1, {100, 100}}}, coarse_constraint},
          {2.0, {{0, {321, 240}}, {1, {100, 101}}}},
          {4.0, {{1, {500, 400}}, {2, {50, 60}}}}};
}

// The lock lets the sink's callback append regardless of which thread reports.
struct Messages {
  std::mutex mutex;
  std::vector<std::string> texts;
};

// Both rows of point 0 go, leaving it with none, so the point goes as well: 6 − 2 = 4 observations
// on 3 − 1 = 2 points.
TEST(PruneCovered, RetiresTheCoarseSideAndDropsThePointItEmpties) {
  const EditedReconstruction before = edited(fixture(covering_scene()));
  const auto result = prune_covered_observations(before, {}, orvane_progress::Progress::none());
  ASSERT_TRUE(result) << result.error().message();
  const auto& [after, report] = *result;
  EXPECT_TRUE(report.changed);
  EXPECT_EQ(report.points_before, 3u);
  EXPECT_EQ(report.points_after, 2u);
  EXPECT_EQ(report.observations_before, 6u);
  EXPECT_EQ(report.observations_after, 4u);
  EXPECT_EQ(report.census.rows_flagged, 2u);
  EXPECT_EQ(report.census.owners_dropped_all_covered, 1u);
  EXPECT_EQ(report.degenerate_rows, 0u);
  // Radii 8, 4 and 2 halve twice from the coarsest, so they fill bands 0, 1 and 2; the retired
  // rows and the dropped point all belong to band 0.
  ASSERT_EQ(report.bands.size(), 3u);
  EXPECT_EQ(report.bands[0].rows_retired, 2u);
  EXPECT_EQ(report.bands[0].points_dropped, 1u);
  EXPECT_EQ(report.bands[0].upper_px, 8.0);
  EXPECT_EQ(report.map.kind(), "chain");
  EXPECT_EQ(report.map.forward(0), std::nullopt);
  EXPECT_EQ(report.map.forward(1), 0u);
  EXPECT_EQ(report.map.forward(2), 1u);
  const ZuvoReconstruction& r = after.base();
  EXPECT_EQ(r.point_set.observation_counts, (std::vector<std::uint32_t>{2, 2}));
  // The first row of each column must now belong to the former point 1, which shows that frames
  // and keypoints were narrowed together with the points.
  EXPECT_EQ(r.point_set.patch_u_halfvec_xyz->values[0], static_cast<float>(2.0 / 125.0));
  EXPECT_EQ(std::get<EmbeddedPatches>(r.point_set.observation_source).keypoints_xy.values[0], 321.0f);
  EXPECT_FALSE(after.overlay().points.size());
  // A second prune finds nothing left to retire.
  const auto again = prune_covered_observations(after, {}, orvane_progress::Progress::none());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->second.changed);
}

TEST(PruneCovered, NothingCoveredGivesTheSameVersionBack) {
  auto scene = covering_scene();
  // Point 1 moves far outside the 4 px footprints of point 0, and in image 1 it stays 100 px from
  // point 2.
  scene[1].seen = {{0, {10, 10}}, {1, {600, 400}}};
  EditedReconstruction before = edited(fixture(scene));
  // The pending deletion forces a materialisation inside the prune, so the test can show that it
  // does not leak into the returned version.
  ASSERT_TRUE(before.delete_point(2));
  Messages heard;
  orvane_progress::CallbackSink sink([&](orvane_progress::Event e) {
    if (const auto* m = std::get_if<orvane_progress::Message>(&e)) {
      std::lock_guard lock(heard.mutex);
      heard.texts.emplace_back(m->text);
    }
  });
  const auto result = prune_covered_observations(before, {}, orvane_progress::Progress::create(&sink, nullptr));
  ASSERT_TRUE(result);
  const auto& [after, report] = *result;
  EXPECT_FALSE(report.changed);
  EXPECT_EQ(report.map.kind(), "chain");
  // The identity map answers for the deleted point too, because indexes still refer to the
  // unchanged base.
  EXPECT_EQ(report.map.forward(2), 2u);
  EXPECT_TRUE(after.is_deleted(2));
  // Compares the shared base itself, so a copy with equal content would not pass.
  EXPECT_EQ(after.shared_base(), before.shared_base());
  EXPECT_EQ(report.points_after, report.points_before);
  EXPECT_EQ(heard.texts, std::vector<std::string>{"nothing was covered, so nothing was retired"});
}

// Point 0 is now ranged. The fine point would retire both of its rows, but they are spared and
// keep taking part as possible covers.
TEST(PruneCovered, RangedPointsLoseNothingAndStillCover) {
  auto scene = covering_scene(1);
  // A coarser free point under the ranged one in image 0 is retired by it.
  scene.push_back({32.0, {{0, {322, 240}}, {2, {300, 300}}}});
  const auto result = prune_covered_observations(edited(fixture(scene)), {}, orvane_progress::Progress::none());
  ASSERT_TRUE(result);
  const auto& report = result->second;
  EXPECT_EQ(report.protected_rows, 2u);
  EXPECT_EQ(report.protected_rows_spared, 2u);
  // Point 3, with radius 32, reaches 16 px and loses its row in image 0. The single row left in
  // image 2 is below the minimum of two observations, so the point is dropped and three of four
  // remain.
  EXPECT_EQ(report.points_after, 3u);
  EXPECT_EQ(result->first.base().point_set.observation_counts, (std::vector<std::uint32_t>{2, 2, 2}));
  // The constraint column must shrink with the points and keep the ranged one in first place.
  EXPECT_EQ(result->first.base().point_set.constraints->point_constraints, (std::vector<std::uint8_t>{1, 0, 0}));
}

TEST(PruneCovered, ARunAfterEditsChainsTheMaterialisation) {
  auto scene = covering_scene();
  // The extra point shifts the covering scene by one: the coarse point is now 1, the fine one 2
  // and the distant one 3.
  scene.insert(scene.begin(), FixturePoint{4.0, {{2, {10, 10}}, {2, {20, 20}}}});
  EditedReconstruction before = edited(fixture(scene));
  ASSERT_TRUE(before.delete_point(0));
  const auto result = prune_covered_observations(before, {}, orvane_progress::Progress::none());
  ASSERT_TRUE(result);
  const auto& map = result->second.map;
  // One map for the merged deletion and one for the prune.
  EXPECT_EQ(std::get<PointMap::Chain>(map.value).maps.size(), 2u);
  EXPECT_EQ(map.forward(0), std::nullopt);
  EXPECT_EQ(map.forward(1), std::nullopt);
  // Input point 2 becomes 1 once point 0 is gone, then 0 once the coarse point is pruned; point 3
  // goes to 2 and then 1.
  EXPECT_EQ(map.forward(2), 0u);
  EXPECT_EQ(map.forward(3), 1u);
}

TEST(PruneCovered, BandsHalveFromTheCoarsestRadius) {
  Measured m;
  // From a coarsest radius of 8, both 8 and 5 land in band 0, 4 sits on an edge and opens band 1,
  // and 1 falls in band 3. Band 2 stays in the list although it is empty, and the NaN row is not
  // counted.
  m.radius_px = {8, 5, 4, 1, std::numeric_limits<double>::quiet_NaN()};
  m.rows = 5;
  m.owner_of_row = {0, 1, 2, 3, 3};
  const auto b = bands(m, {true, false, false, false, false}, {true, true, true, false});
  ASSERT_EQ(b.size(), 4u);
  const std::vector<std::size_t> rows{2, 1, 0, 1};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(b[k].band, k);
    EXPECT_EQ(b[k].rows, rows[k]);
    EXPECT_EQ(b[k].upper_px, 8.0 / std::exp2(k));
    EXPECT_EQ(b[k].lower_px, 4.0 / std::exp2(k));
  }
  EXPECT_EQ(b[0].rows_retired, 1u);
  // Point 3 owns the row of radius 1 and the NaN row; the readable one alone decides its band.
  EXPECT_EQ(b[3].points_dropped, 1u);
  // With no readable radius there is no coarsest one to start from, so the list is empty.
  m.radius_px = {std::numeric_limits<double>::quiet_NaN()};
  m.rows = 1;
  m.owner_of_row = {0};
  EXPECT_TRUE(bands(m, {false}, {true}).empty());
}

// Several inputs are wrong at once or in turn, which pins both the wording and which refusal comes
// first.
TEST(PruneCovered, RefusalsInOrder) {
  const auto refusal = [](const EditedReconstruction& e, PruneCoveredOptions o = {}) {
    const auto r = prune_covered_observations(e, o, orvane_progress::Progress::none());
    // A run that should have been refused yields "accepted", so it fails as a readable text
    // mismatch.
    return r ? std::string("accepted") : r.error().message();
  };
  // The fraction is invalid as well, yet the absent patch frames must be the error reported, as
  // they are checked earlier.
  PruneCoveredOptions bad;
  bad.footprint_fraction = 0.0;
  EXPECT_EQ(refusal(edited(fixture(covering_scene(), false)), bad),
            "pruning covered observations needs a patch frame per point to read each observation's footprint off, "
            "and this reconstruction carries none");
  auto sift = fixture(covering_scene());
  // One feature index per observation of the scene, with no inline keypoints.
  sift.point_set.observation_source = SiftFiles{std::vector<std::uint32_t>(6, 0), {}, {}, std::nullopt};
  EXPECT_EQ(refusal(edited(sift)),
            "pruning covered observations needs a pixel per observation, and this reconstruction's observations are "
            ".sift feature indexes with no inline keypoints");
  auto unposed = fixture(covering_scene());
  // A NaN translation component makes an image count as unposed.
  for (auto& im : unposed.image_table.images) im.translation_xyz[0] = std::nan("");
  EXPECT_EQ(refusal(edited(unposed)), "no image of this reconstruction carries a pose");
  const EditedReconstruction good = edited(fixture(covering_scene()));
  for (const auto& [value, text] : std::vector<std::pair<double, std::string>>{
           {0.0, "0"}, {-0.5, "-0.5"}, {std::nan(""), "NaN"}, {std::numeric_limits<double>::infinity(), "inf"}}) {
    bad.footprint_fraction = value;
    EXPECT_EQ(refusal(good, bad), "the footprint fraction must be finite and above zero, and " + text + " is not");
  }
  PruneCoveredOptions ratio;
  // The ratio is not checked by the prune itself; this sentence comes from the covering rule and
  // passes through the Rule error.
  ratio.ratio = 0.5;
  EXPECT_EQ(refusal(good, ratio), "the scale ratio must be finite and at least 1, and 0.5 is not");
  // Set before the call, so the very first check returns and no work is done.
  std::atomic<bool> stop{true};
  const auto cancelled = prune_covered_observations(good, {}, orvane_progress::Progress::create(nullptr, &stop));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "the prune was asked to stop before it had an answer, so nothing was written back");
}

TEST(PruneCovered, AFrameThatDoesNotProjectIsDegenerate) {
  auto r = fixture(covering_scene());
  // Its frame cannot be projected, so both of its observations get a NaN radius. The prune still
  // succeeds.
  r.point_set.points[2].position_xyzw = {0, 0, 4, 1};  // behind every camera
  const auto result = prune_covered_observations(edited(r), {}, orvane_progress::Progress::none());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->second.degenerate_rows, 2u);
  // Summed over the bands, the six observations less the two without a radius leave four.
  std::size_t banded = 0;
  for (const auto& b : result->second.bands) banded += b.rows;
  EXPECT_EQ(banded, 4u);
}

}  // namespace
}  // namespace orvane_core::edit::prune_covered
