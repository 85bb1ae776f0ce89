#include "vyo_explorer/scene_renderer/overlays.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "orvane_core/reconstruction/demo.hpp"

namespace vyo_explorer::scene_renderer::overlays {
namespace {

namespace rc = orvane_core::reconstruction;
using orvane_core_base::geometry::Se3Transform;
using Vec3 = std::array<double, 3>;
using Keypoints = std::vector<std::array<float, 2>>;

Vec3 f64(const std::array<float, 3>& v) { return {v[0], v[1], v[2]}; }
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }

// Point k of the demo is seen in images k % 8 and (k + 1) % 8 with feature k; every cached feature sits at
// the principal point, so each ray runs along its camera's optical axis.
struct Fixture {
  std::shared_ptr<rc::ZuvoReconstruction> base = std::make_shared<rc::ZuvoReconstruction>(rc::demo(6));
  Keypoints at_centre = Keypoints(6, {960.0f, 540.0f});
  KeypointLookup only_image(std::uint32_t image) const {
    return [this, image](std::uint32_t i) -> std::optional<std::span<const std::array<float, 2>>> {
      if (i != image) return std::nullopt;
      return std::span(at_centre);
    };
  }
};

TEST(TrackRays, RaysEndAtTheFootOfThePointAndSkipUncachedImages) {
  Fixture fx;
  const auto& p = fx.base->point_set.points[2].position_xyzw;
  const Vec3 point{p[0], p[1], p[2]};
  const rc::EditedReconstruction edited(fx.base);
  const auto rays = build_track_rays(edited, 2, fx.only_image(2), Se3Transform::identity());
  ASSERT_EQ(rays.size(), 1u);  // image 3 has no cached keypoints
  const Vec3 c = fx.base->image_table.images[2].camera_center();
  const Vec3 a = f64(rays[0].endpoint_a), b = f64(rays[0].endpoint_b);
  EXPECT_LT(norm(sub(a, c)), 1e-5);
  EXPECT_NEAR(dot(sub(point, b), sub(b, a)), 0.0, 1e-4);
  EXPECT_GT(norm(sub(b, a)), 1.0);
  // A feature past the cached keypoints gets no ray.
  const Keypoints short_list(1, {960.0f, 540.0f});
  const KeypointLookup one = [&](std::uint32_t) { return std::optional(std::span(short_list)); };
  EXPECT_TRUE(build_track_rays(edited, 3, one, Se3Transform::identity()).empty());
  EXPECT_EQ(build_track_rays(edited, 0, one, Se3Transform::identity()).size(), 2u);
  // No such point: no rays.
  EXPECT_TRUE(build_track_rays(edited, 99, one, Se3Transform::identity()).empty());
  // Both ends follow the display transform.
  Se3Transform moved = Se3Transform::identity();
  moved.translation = {1, 2, 3};
  const auto shifted = build_track_rays(edited, 2, fx.only_image(2), moved);
  ASSERT_EQ(shifted.size(), 1u);
  EXPECT_NEAR(shifted[0].endpoint_b[2], rays[0].endpoint_b[2] + 3.0f, 1e-4);
  EXPECT_NEAR(shifted[0].endpoint_a[0], rays[0].endpoint_a[0] + 1.0f, 1e-4);
}

TEST(TrackRays, InfinityAndBehindTheCamera) {
  Fixture fx;
  // Cameras on a circle of radius 5 at one height: the box's diagonal is √200.
  fx.base->point_set.points[2].position_xyzw = {0, 0, 1, 0};
  const Vec3 c = fx.base->image_table.images[2].camera_center();
  // Point 4 seen by image 4: put it behind that camera, on its optical axis.
  const Vec3 c4 = fx.base->image_table.images[4].camera_center();
  const Vec3 back{c4[0] * 1.5, c4[1] * 1.5, c4[2]};
  fx.base->point_set.points[4].position_xyzw = {back[0], back[1], back[2], 1};
  const rc::EditedReconstruction edited(fx.base);
  const auto far = build_track_rays(edited, 2, fx.only_image(2), Se3Transform::identity());
  ASSERT_EQ(far.size(), 1u);
  EXPECT_NEAR(norm(sub(f64(far[0].endpoint_b), c)), 2.0 * std::sqrt(200.0), 1e-3);
  const auto behind = build_track_rays(edited, 4, fx.only_image(4), Se3Transform::identity());
  ASSERT_EQ(behind.size(), 1u);
  EXPECT_EQ(behind[0].endpoint_a, behind[0].endpoint_b);
}

TEST(TargetIndicator, AlignmentAndSpin) {
  using M = std::array<std::array<double, 3>, 3>;
  const auto expect_m = [](const M& got, const M& want) {
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[r][c], want[r][c], 1e-12) << r << "," << c;
  };
  expect_m(indicator_rotation({0, 0, 1}, 0.0), M{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}});
  expect_m(indicator_rotation({0, 0, -1}, 0.0), M{{{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}});
  // A quarter spin about +Z turns the compass's x onto y.
  expect_m(indicator_rotation({0, 0, 2}, std::numbers::pi / 2), M{{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}});
  // Up along +X: the compass's axis (column 2) follows it.
  const M x_up = indicator_rotation({1, 0, 0}, 0.3);
  EXPECT_NEAR(x_up[0][2], 1.0, 1e-12);
  EXPECT_NEAR(x_up[1][2], 0.0, 1e-12);
  EXPECT_NEAR(x_up[2][2], 0.0, 1e-12);
  EXPECT_EQ(sizeof(TargetUniforms), 208u);
  EXPECT_EQ(sizeof(EdgeInstance), 24u);
}

}  // namespace
}  // namespace vyo_explorer::scene_renderer::overlays
