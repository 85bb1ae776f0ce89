#include "orvane_core/patch/view_selection/visibility.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "orvane_core/camera/image.hpp"

namespace orvane_core::patch::view_selection {
namespace visibility_test {

using camera::intrinsics::CameraModel;
using orvane_core_base::geometry::Vec3;

TEST(ViewCouldSeePatch, Cases) {
  // The identity pose: a camera at the origin looking along −Z, 100 × 100 pixels, f 100, centre (50, 50).
  const RigidTransform pose{};
  const CameraIntrinsics pinhole{CameraModel::Pinhole{100, 100, 50, 50}, 100, 100};
  const CameraIntrinsics fisheye{CameraModel::EquidistantFisheye{30, 50, 50}, 100, 100};
  auto facing = [](const Vec3& centre, double half) {
    return OrientedPatch::from_center_normal(centre, {0, 0, 1}, {0, 1, 0}, {half, half});
  };
  struct Case {
    std::string name;
    OrientedPatch patch;
    const CameraIntrinsics* camera;
    bool want;
  };
  // A patch at depth 10 whose footprint ends 5 px left of the image: its grid step is 2.5 px, so the
  // margin is 3.5 px and it is out; 3 px left of the image it is in.
  const std::vector<Case> cases{
      {"in view", facing({0, 0, -10}, 1), &pinhole, true},
      {"facing away", OrientedPatch::from_center_normal({0, 0, -10}, {0, 0, -1}, {0, 1, 0}, {1, 1}), &pinhole,
       false},
      {"behind a pinhole", facing({0, 0, 10}, 1), &pinhole, false},
      {"on the camera plane of a pinhole",
       OrientedPatch::from_center_normal({5, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {1, 1}), &pinhole, false},
      {"beside a fisheye, within its field",
       OrientedPatch::from_center_normal({5, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {1, 1}), &fisheye, true},
      {"left of the image beyond the margin", facing({-5.0 - 0.5 - 1.0, 0, -10}, 1), &pinhole, false},
      {"left of the image within the margin", facing({-5.0 - 0.3 - 1.0, 0, -10}, 1), &pinhole, true},
      // Its grid crosses the image plane: some points have no pixel, so it stays possible.
      {"crossing the image plane",
       OrientedPatch::from_center_normal({40, 0, -1}, {-1, 0, 0.2}, {0, 1, 0}, {3, 1}), &pinhole, true},
  };
  for (const Case& c : cases) EXPECT_EQ(view_could_see_patch(c.patch, *c.camera, pose), c.want) << c.name;
}

TEST(AffineSigmaMajor, Table) {
  EXPECT_DOUBLE_EQ(affine_sigma_major(2, 0, 0, 1), 2.0);
  EXPECT_DOUBLE_EQ(affine_sigma_major(0, 1, 1, 0), 1.0);
  for (double a : {0.0, 0.3, 1.7, -2.5})
    EXPECT_NEAR(affine_sigma_major(std::cos(a), -std::sin(a), std::sin(a), std::cos(a)), 1.0, 1e-15);
  EXPECT_NEAR(affine_sigma_major(3, 1, -2, 4), std::sqrt(15.0 + std::sqrt(29.0)),
              1e-12);  // AᵀA = [[13, −5], [−5, 17]]
}

TEST(ProjectedPatchFrame, FrontoParallelOnTheAxis) {
  const RigidTransform pose{};
  const CameraIntrinsics camera{CameraModel::Pinhole{200, 150, 60, 40}, 120, 80};
  const camera::image::ImageU8Pyramid pyramid = camera::image::ImageU8Pyramid::from_image(
      camera::image::ImageU8(120, 80, 1, std::vector<std::uint8_t>(9600)), 1);
  const ProjectedImage view{camera, pose, pyramid};
  const OrientedPatch patch = OrientedPatch::from_center_normal({0, 0, -8}, {0, 0, 1}, {0, 1, 0}, {0.4, 0.2});
  const auto f = projected_patch_frame(patch, view);
  ASSERT_TRUE(f);
  EXPECT_NEAR(f->center[0], 60.0, 1e-12);
  EXPECT_NEAR(f->center[1], 40.0, 1e-12);
  // Columns: +u to the right, +v up (pixel y down); orthogonal, of lengths f·half_extent/d.
  EXPECT_NEAR(f->shape[0][0], 200 * 0.4 / 8, 1e-12);
  EXPECT_NEAR(f->shape[1][0], 0.0, 1e-12);
  EXPECT_NEAR(f->shape[0][1], 0.0, 1e-12);
  EXPECT_NEAR(f->shape[1][1], -150 * 0.2 / 8, 1e-12);
  // Behind the camera nothing projects.
  EXPECT_FALSE(projected_patch_frame(
      OrientedPatch::from_center_normal({0, 0, 8}, {0, 0, -1}, {0, 1, 0}, {0.4, 0.2}), view));
}

}  // namespace visibility_test
}  // namespace orvane_core::patch::view_selection
