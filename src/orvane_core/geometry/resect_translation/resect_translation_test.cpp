/*
 * Checks the translation solve on synthetic pinhole data with a known pose, one point behind the
 * camera, and inputs that must be refused.
 */
#include "orvane_core/geometry/resect_translation/resect_translation.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_core/camera/camera_test_models.hpp"
#include "orvane_core/geometry/test_scene.hpp"

namespace orvane_core::geometry::resect_translation {
namespace {

using test::Stream;

CameraIntrinsics pinhole() { return camera::testing::moderate_cameras()[0]; }

TEST(ResectTranslation, ExactDataSolvesInOneRoundAndPointsBehindAreDropped) {
  const CameraIntrinsics cam = pinhole();
  Stream s(3);
  const auto q = s.rotation(0.5);
  const Vec3 t{0.3, -0.2, -1.0};
  std::vector<Vec3> points;
  std::vector<Pixel> uv;
  for (int i = 0; i < 40; ++i) {
    const Vec3 c{s.uniform(-1, 1), s.uniform(-1, 1), s.uniform(-6, -3)};
    // Inverts the pose, so that rotating the point by q and adding t gives back c.
    points.push_back(q.inverse().rotate_vector(test::sub(c, t)));
    const auto px = cam.ray_to_pixel(c);
    uv.push_back(*px);
  }
  // One point behind the camera, observed where its mirror image would be.
  const Vec3 behind{0.1, 0.1, 4.0};
  points.push_back(q.inverse().rotate_vector(test::sub(behind, t)));
  // The mirror image lies on the same line through the camera centre, so this pair satisfies the
  // linear system exactly and does not disturb t; the front-side test in the gate is what drops
  // it.
  uv.push_back(*cam.ray_to_pixel({-0.1, -0.1, -4.0}));
  const auto r = resect_translation(cam, q, points, uv, 8.0, 10);
  ASSERT_TRUE(r);
  EXPECT_LT(test::length(test::sub(r->translation, t)), 1e-9);
  EXPECT_EQ(r->inliers.back(), 0);
  EXPECT_EQ(r->residual_norms.back(), 1000000.0);
  for (int i = 0; i < 40; ++i) EXPECT_LT(r->residual_norms[static_cast<std::size_t>(i)], 1e-6);
  // Refusals in turn: nine points against a minimum of ten, empty input with a minimum of zero,
  // and spans of unequal length.
  EXPECT_FALSE(resect_translation(cam, q, std::span(points).first(9), std::span(uv).first(9), 8.0, 10));
  EXPECT_FALSE(resect_translation(cam, q, {}, {}, 8.0, 0));
  EXPECT_FALSE(resect_translation(cam, q, points, std::span(uv).first(3), 8.0, 1));
}

}  // namespace
}  // namespace orvane_core::geometry::resect_translation
