#include <gtest/gtest.h>

#include <cmath>

#include "orvane_core/patch/synthetic_scene_test_support.hpp"

namespace orvane_core::patch::test_scene {
namespace synthetic_scene_test {

TEST(PlaneScene, PhotographsShowTheTextureWhereThePlaneProjects) {
  PlaneSceneOptions o;
  o.cameras = 3;
  o.width = 80;
  o.height = 60;
  o.focal = 70.0;
  o.plane_center = {1.0, -2.0, 0.5};
  o.plane_normal = {0.0, 0.6, 0.8};
  const PlaneScene scene(o);
  ASSERT_EQ(scene.size(), 3u);
  ASSERT_EQ(scene.views().size(), 3u);
  using orvane_core_base::geometry::cross;
  using orvane_core_base::geometry::dot;
  using orvane_core_base::geometry::norm;
  // A right-handed orthonormal plane frame; every camera looks at the plane centre from its front.
  EXPECT_NEAR(norm(scene.u_axis()), 1.0, 1e-12);
  EXPECT_NEAR(dot(scene.u_axis(), scene.v_axis()), 0.0, 1e-12);
  const auto n = cross(scene.u_axis(), scene.v_axis());
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(n[k], scene.normal()[k], 1e-12);
  const OrientedPatch patch = scene.patch(0.3, 0.2, -0.1);
  for (std::size_t i = 0; i < scene.size(); ++i) {
    EXPECT_TRUE(patch.is_front_facing(scene.poses()[i]));
    const auto centre_px = scene.cameras()[i].project_homogeneous(scene.poses()[i], scene.center(), 1.0);
    ASSERT_TRUE(centre_px);
    EXPECT_NEAR((*centre_px)[0], 40.0, 1e-9);
    EXPECT_NEAR((*centre_px)[1], 30.0, 1e-9);
    // Pixels show the texture of the plane point they see, to a few grey levels of filtering.
    const auto& image = scene.pyramids()[i][0];
    double worst = 0.0;
    for (double a = -0.4; a <= 0.4; a += 0.2)
      for (double b = -0.4; b <= 0.4; b += 0.2) {
        const auto px = scene.cameras()[i].project_homogeneous(scene.poses()[i], scene.point(a, b), 1.0);
        ASSERT_TRUE(px);
        const auto x = static_cast<std::uint32_t>((*px)[0]), y = static_cast<std::uint32_t>((*px)[1]);
        ASSERT_LT(x, image.width());
        ASSERT_LT(y, image.height());
        // The texture at the plane point of the pixel's centre.
        const auto ray = scene.cameras()[i].pixel_to_ray({x + 0.5, y + 0.5});
        const auto rt = orvane_core_base::geometry::transpose(scene.poses()[i].rotation.to_rotation_matrix());
        const auto d = orvane_core_base::geometry::mul(rt, ray);
        const auto c = scene.camera_center(i);
        const double lambda =
            (dot(scene.center(), scene.normal()) - dot(c, scene.normal())) / dot(d, scene.normal());
        using namespace orvane_core_base::geometry::vec_ops;
        const auto hit = (c + lambda * d) - scene.center();
        const auto colour = scene.colour(dot(hit, scene.u_axis()), dot(hit, scene.v_axis()));
        for (int k = 0; k < 3; ++k)
          worst = std::max(worst, std::abs(colour[k] - image.bytes()[(y * image.width() + x) * 3 + k]));
      }
    EXPECT_LT(worst, 12.0) << i;
  }
  // A grey scene repeats one channel; the same seed gives the same photographs.
  o.channels = 1;
  const PlaneScene grey(o), again(o);
  EXPECT_EQ(grey.pyramids()[1][0].channels(), 1u);
  EXPECT_EQ(grey.pyramids()[1][0], again.pyramids()[1][0]);
  EXPECT_EQ(grey.colour(0.1, 0.2)[0], grey.colour(0.1, 0.2)[2]);
}

}  // namespace synthetic_scene_test
}  // namespace orvane_core::patch::test_scene
