/*
 * Tests the scoring of reconstruction points together with the ray helpers it builds on. The
 * scoring tests cover the order and wording of refusals, the empty list, near and far points, and
 * equal results across thread counts. The remaining two feed track_rays and is_usable_point
 * hand-made input, where the surviving rays and the accepted points can be counted directly. Most
 * scenes come from baseline_scene, whose row layout the edits depend on.
 */
#include "orvane_core/analysis/point_or_bearing/point_or_bearing.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <limits>
#include <vector>

#include "orvane_core/analysis/test_scene.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::analysis::point_or_bearing {
namespace {

using test_scene::ScenePoint;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two cameras one unit apart: a point five units off, one 10⁸ off, one seen by a single camera, one whose
// second pixel is unreadable.
reconstruction::ZuvoReconstruction baseline_scene() {
  auto r = test_scene::scene({{0, 0, 0}, {1, 0, 0}},
                          {ScenePoint{{0.5, 0.2, -5.0, 1.0}, {}}, ScenePoint{{0.5e8, 0.0, -1e8, 1.0}, {}},
                           ScenePoint{{0.3, 0.1, -4.0, 1.0}, {1}}, ScenePoint{{0.1, 0.0, -6.0, 1.0}, {}}});
  auto& kp = std::get<reconstruction::EmbeddedPatches>(r.point_set.observation_source).keypoints_xy;
  // Rows run point by point: 0 and 1, then 2 and 3, then 4 for the point with one camera, then 5
  // and 6. Row 6 is therefore the last point's second observation, and 2 * 6 is its x.
  kp.values[2 * 6] = std::numeric_limits<float>::quiet_NaN();
  return r;
}

TEST(PointOrBearingScores, RefusalsInTheirOrder) {
  auto r = baseline_scene();
  // Adds a fifth point without observations. Its zero count must be appended and the derived
  // fields rebuilt before scoring, which requires one more offset than there are points.
  r.point_set.points.resize(5, r.point_set.points.back());
  r.point_set.observation_counts.push_back(0);
  r.rebuild_derived_fields();
  const std::vector<std::size_t> past{1, 7};
  struct Case {
    std::optional<std::vector<std::size_t>> indexes;
    std::optional<double> sigma;
    std::string message;
  };
  // The first case is wrong twice, with index 7 and a NaN sigma, and must report the index. Index
  // 1 ahead of it is valid, so the whole list has to be searched.
  const std::vector<Case> cases = {
      {past, kNaN, "point index 7 is past the reconstruction's 5 points"},
      {std::nullopt, 0.0, "sigma_px must be finite and positive, got 0"},
      {std::nullopt, -1.0, "sigma_px must be finite and positive, got -1"},
      {std::nullopt, -1e-7, "sigma_px must be finite and positive, got -1e-7"},
      {std::nullopt, kInf, "sigma_px must be finite and positive, got inf"},
      {std::nullopt, kNaN, "sigma_px must be finite and positive, got NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::optional<std::span<const std::size_t>> named;
    // The span borrows the vector held in cases, which outlives the call.
    if (c.indexes) named = std::span<const std::size_t>(*c.indexes);
    const auto got = point_or_bearing_scores(r, named, c.sigma, std::nullopt);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
  }
  // The lower edge of what is accepted: a positive sigma passes however small, down to the
  // smallest subnormal, and is returned unchanged.
  for (const double ok : {1e-7, std::numeric_limits<double>::denorm_min()}) {
    const auto got = point_or_bearing_scores(r, std::nullopt, ok, std::nullopt);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->sigma_px, ok);
  }
}

TEST(PointOrBearingScores, NoNoiseLevelWithoutAFinitePoint) {
  auto r = baseline_scene();
  // With w = 0 throughout, no finite point is left to measure noise from.
  for (auto& p : r.point_set.points) p.position_xyzw[3] = 0.0;
  const std::vector<std::size_t> none;
  // Nothing is asked for, yet the call refuses: with no sigma given, the noise level is needed
  // before any point is scored.
  const auto got = point_or_bearing_scores(r, std::span<const std::size_t>(none), std::nullopt, PointFitOptions{});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, PointOrBearingError::Kind::NoNoiseLevel);
  EXPECT_EQ(got.error().message(),
            "no sigma_px was given, and the reconstruction has no observation of a finite point to measure the "
            "reprojection noise from");
  // With a level given, an empty list gives empty columns.
  const auto empty = point_or_bearing_scores(r, std::span<const std::size_t>(none), 1.0, PointFitOptions{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->scores.empty());
  // The fit column is present but empty, which differs from the absent column returned when no fit
  // is requested.
  ASSERT_TRUE(empty->fit.has_value());
  EXPECT_TRUE(empty->fit->empty());
}

TEST(PointOrBearingScores, NearIsFiniteFarIsABearingAndOneRayIsUnscored) {
  const auto r = baseline_scene();
  const auto got = point_or_bearing_scores(r, std::nullopt, 1.0, PointFitOptions{});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->point_indexes, (std::vector<std::size_t>{0, 1, 2, 3}));
  ASSERT_TRUE(got->scores[0] && got->scores[1]);
  EXPECT_TRUE(is_finite_verdict(*got->scores[0]));
  // At a distance of about 10⁸, a baseline of one unit turns the rays by about 10⁻⁸ rad, far below
  // a pixel, so a single bearing explains both views.
  EXPECT_FALSE(is_finite_verdict(*got->scores[1]));
  EXPECT_TRUE(got->scores[1]->bearing_in_front_of_all_cameras);
  // The point (0.5e8, 0, -1e8) normalises to x = 0.5 / sqrt(0.25 + 1), about 0.447.
  EXPECT_NEAR(got->scores[1]->bearing[0], 0.5 / std::sqrt(1.25), 1e-4);  // within the pixel offsets
  // Point 2 is seen by one camera, and point 3 is left with one ray after its NaN pixel is
  // dropped; two rays are the minimum for a score.
  EXPECT_FALSE(got->scores[2].has_value());
  EXPECT_FALSE(got->scores[3].has_value());
  EXPECT_FALSE((*got->fit)[2].has_value());
  ASSERT_TRUE((*got->fit)[0] && (*got->fit)[0]->point);
  EXPECT_NEAR((*(*got->fit)[0]->point)[2], -5.0, 0.05);
  // The measured level is the alternating offset's RMS.
  const auto measured = point_or_bearing_scores(r, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(measured.has_value());
  EXPECT_NEAR(measured->sigma_px, 0.5, 0.01);
  EXPECT_FALSE(measured->fit.has_value());
}

TEST(PointOrBearingScores, SameOnOneAndAllThreads) {
  std::vector<ScenePoint> points;
  // The remainders spread the points over different positions and depths from -3 to -14. Each
  // seventh point, 43 of the 300, has w = 0, so the run also covers fits without a finite start.
  for (int i = 0; i < 300; ++i)
    points.push_back({{0.01 * (i % 17) - 0.1, 0.02 * (i % 11) - 0.1, -3.0 - 0.5 * (i % 23), i % 7 == 0 ? 0.0 : 1.0}, {}});
  const auto r = test_scene::scene({{0, 0, 0}, {0.3, 0, 0}, {0.1, 0.2, 0}, {-0.2, 0, 0.1}}, points, 0.7);
  const auto all = point_or_bearing_scores(r, std::nullopt, std::nullopt, PointFitOptions{3.0, 20});
  std::optional<std::expected<PointOrBearingScores, PointOrBearingError>> one;
  {
    // The limit lasts as long as this object lives, so the inner block confines it to the second
    // run.
    tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    one = point_or_bearing_scores(r, std::nullopt, std::nullopt, PointFitOptions{3.0, 20});
  }
  ASSERT_TRUE(all.has_value() && one->has_value());
  ASSERT_EQ(all->scores.size(), (*one)->scores.size());
  for (std::size_t t = 0; t < all->scores.size(); ++t) {
    ASSERT_EQ(all->scores[t].has_value(), (*one)->scores[t].has_value());
    if (!all->scores[t]) continue;
    // Compared for equality and not within a tolerance: the thread count must not change even the
    // last digit, for example through a different order of summation.
    EXPECT_EQ(all->scores[t]->bearing_cost, (*one)->scores[t]->bearing_cost);
    EXPECT_EQ(all->scores[t]->depth_score, (*one)->scores[t]->depth_score);
    EXPECT_EQ((*all->fit)[t]->point_cost, (*(*one)->fit)[t]->point_cost);
  }
}

TEST(TrackRays, SkipsWhatGivesNoRayAndKeepsTrackOrder) {
  const auto r = baseline_scene();
  // In the first track, the second observation has a NaN pixel and the third names image 7 of a
  // two-camera scene, so one ray is left. The second track is empty and the third keeps both
  // observations, which gives the offsets 0, 1, 1, 3.
  const std::vector<ObservationPixel> obs = {
      {0, {320.0, 240.0}}, {1, {kNaN, 240.0}}, {7, {320.0, 240.0}}, {1, {100.0, 50.0}}, {0, {10.0, 10.0}}};
  const std::vector<std::size_t> offsets{0, 3, 3, 5};
  const RayBatch b = track_rays(r.image_table, obs, offsets, 1.0);
  EXPECT_EQ(b.offsets, (std::vector<std::size_t>{0, 1, 1, 3}));
  ASSERT_EQ(b.dirs.size(), 3u);
  EXPECT_NEAR(b.dirs[0][2], -1.0, 1e-12);
  // Camera 1 comes before camera 0 here, as in the input: rays follow the track and are not sorted
  // by image.
  EXPECT_EQ(b.centers[1], (Vec3{1.0, 0.0, 0.0}));
  EXPECT_EQ(b.centers[2], (Vec3{0.0, 0.0, 0.0}));
  // The weight scales as 1 / sigma.
  const RayBatch half = track_rays(r.image_table, obs, offsets, 0.5);
  EXPECT_NEAR(half.weights[0][0][0], 2.0 * b.weights[0][0][0], 1e-9);
  // Two broken offset lists: one steps back from 3 to 2, the other ends at 6 with just 5
  // observations. Both must throw instead of being skipped like a bad pixel.
  const std::vector<std::size_t> decreasing{0, 3, 2};
  EXPECT_THROW(track_rays(r.image_table, obs, decreasing, 1.0), orvane::ContractViolation);
  const std::vector<std::size_t> beyond{0, 6};
  EXPECT_THROW(track_rays(r.image_table, obs, beyond, 1.0), orvane::ContractViolation);
}

TEST(IsUsablePoint, InFrontAndClearOfEveryCentre) {
  const std::vector<Vec3> dirs{{0, 0, -1}, {0, 0, -1}};
  const std::vector<Vec3> centers{{0, 0, 0}, {1, 0, 0}};
  struct Case {
    Vec3 point;
    double min_distance;
    bool usable;
  };
  // Both rays look along negative z from centres one unit apart. In the fourth case the point lies
  // 0.05 ahead and about 0.5025 from either centre, both below the 0.6 limit. A NaN in the point
  // or in the limit must reject.
  const std::vector<Case> cases = {
      {{0.5, 0, -5}, 0.1, true},
      {{0.5, 0, 5}, 0.1, false},                 // behind
      {{0, 0, 0}, 0.0, false},                   // on a centre: the dot product is 0
      {{0.5, 0, -0.05}, 0.6, false},             // closer than the minimum depth
      {{kNaN, 0, -5}, 0.0, false},
      {{0.5, 0, -5}, kNaN, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_usable_point(c.point, dirs, centers, c.min_distance), c.usable);
  // With no rays there is nothing to violate, so the point counts as usable wherever it lies.
  EXPECT_TRUE(is_usable_point({1e9, -3, 2}, {}, {}, 1.0));
}

}  // namespace
}  // namespace orvane_core::analysis::point_or_bearing
