/*
 * Checks inspect_point on a small scene whose expected angles and distances can be worked out by
 * hand. One test follows a point with two good rays through geometry, verdict and noise floor; the
 * other covers points left with one ray or none. Both start from inspected_scene, which returns a
 * fresh reconstruction, so a test may alter its pixels freely.
 */
#include "orvane_core/analysis/point_inspect/point_inspect.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "orvane_core/analysis/test_scene.hpp"

namespace orvane_core::analysis::point_inspect {
namespace {

using test_scene::ScenePoint;

// Two cameras one unit apart; point 0 straight ahead of camera 0, point 1 seen once, point 2 with
// unreadable pixels.
reconstruction::ZuvoReconstruction inspected_scene() {
  auto r = test_scene::scene({{0, 0, 0}, {1, 0, 0}},
                             {ScenePoint{{0.0, 0.0, -4.0, 1.0}, {}}, ScenePoint{{0.2, 0.1, -5.0, 1.0}, {0}},
                              ScenePoint{{0.5, 0.0, -3.0, 1.0}, {}}},
                             0.0);
  auto& kp = std::get<reconstruction::EmbeddedPatches>(r.point_set.observation_source).keypoints_xy;
  // Point 0 owns rows 0 and 1, point 1 row 2, and point 2 rows 3 and 4. Spoiling x alone is
  // enough, because a ray needs both coordinates finite.
  for (std::size_t row = 3; row < 5; ++row) kp.values[2 * row] = std::numeric_limits<float>::quiet_NaN();
  r.point_set.points[0].error = 0.25f;
  return r;
}

TEST(InspectPoint, GeometryOfAWellSeenPoint) {
  auto r = inspected_scene();
  // A measurable noise for the verdict.
  auto& kp = std::get<reconstruction::EmbeddedPatches>(r.point_set.observation_source).keypoints_xy;
  // Values 2 and 3 are x and y of row 1, the second camera's view of point 0. Half a pixel off in
  // each is small enough for the loose tolerances below.
  kp.values[2] += 0.5f;
  kp.values[3] -= 0.5f;
  const auto got = inspect_point(r, 0, 1.0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->w, 1.0);
  EXPECT_EQ(got->position, (Vec3{0.0, 0.0, -4.0}));
  EXPECT_EQ(got->color, (std::array<std::uint8_t, 3>{10, 20, 30}));
  ASSERT_EQ(got->observations.size(), 2u);
  EXPECT_FALSE(got->observations[0].feature_index.has_value());
  EXPECT_EQ(got->observations[1].image_name, "img_1.jpg");
  EXPECT_EQ(got->observations[0].incidence_deg, 0.0);  // along the optical axis
  const double angle = std::atan(1.0 / 4.0) * 180.0 / std::numbers::pi;
  EXPECT_NEAR(got->observations[1].incidence_deg, angle, 0.1);
  // With two unit rays the mean direction bisects them, so each lies half of the 14.04 degrees
  // away from it, about 7.02.
  EXPECT_NEAR(got->max_ray_angle_deg, angle / 2.0, 0.1);
  EXPECT_DOUBLE_EQ(got->baseline_span, 1.0);
  EXPECT_DOUBLE_EQ(got->finite_horizon, 1.0);
  EXPECT_NEAR(got->triangulated_point[2], -4.0, 0.05);
  EXPECT_TRUE(got->in_front);
  ASSERT_TRUE(got->verdict.has_value());
  EXPECT_TRUE(*got->verdict);
  EXPECT_TRUE(got->sigma_px && got->score && got->fit);
  // A larger noise floor widens the depth uncertainty in proportion.
  const auto wider = inspect_point(r, 0, 2.0);
  // Point 0 stores an error of 0.25, so the floors of the two calls are 2.0 and 1.0 and sigma
  // doubles.
  EXPECT_NEAR(wider->sigma, 2.0 * got->sigma, 1e-9 * got->sigma);
  const auto below = inspect_point(r, 0, 0.1);  // the stored error 0.25 is the floor
  EXPECT_NEAR(below->sigma, 0.25 * got->sigma, 1e-9 * got->sigma);
}

// Point 1 has one ray and point 2 has none. The inspection must still succeed, with the four
// verdict fields empty together.
TEST(InspectPoint, FewRaysGiveNoVerdict) {
  const auto r = inspected_scene();
  for (const std::size_t p : {1u, 2u}) {
    SCOPED_TRACE(p);
    const auto got = inspect_point(r, p, 1.0);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->verdict || got->sigma_px || got->score || got->fit);
    EXPECT_EQ(got->max_ray_angle_deg, 0.0);
  }
  // The records of unreadable pixels survive with NaN angles, while the span is 0 because no
  // camera centre was collected.
  const auto blind = inspect_point(r, 2, 1.0);
  EXPECT_TRUE(std::isnan(blind->observations[0].incidence_deg));
  EXPECT_TRUE(std::isnan(blind->observations[1].incidence_deg));
  EXPECT_EQ(blind->baseline_span, 0.0);
}

}  // namespace
}  // namespace orvane_core::analysis::point_inspect
