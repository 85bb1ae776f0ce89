/*
 * Checks the cached pose, the projections and the classification of camera models on single
 * synthetic views. The pose test goes from a pixel to a ray and back, which ties ray, centre,
 * project and depth_of together. The margin test sets a pinhole beside a fisheye, because the two
 * projection methods differ only in how they treat wide models near and behind the image plane.
 */
#include "orvane_core/bench/track_at_pixel/neighbourhood/view_camera.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"

namespace orvane_core::bench::track_at_pixel::neighbourhood {
namespace view_camera_test {

using camera::image::ImageU8;
using camera::image::ImageU8Pyramid;
using camera::intrinsics::CameraIntrinsics;
using camera::intrinsics::CameraModel;
using camera::intrinsics::CameraModelKind;
using orvane_core_base::geometry::RigidTransform;
using orvane_core_base::geometry::RotQuaternion;

// The member order matters: view is initialised from camera, pose and pyramid, so they must be
// declared before it. A ViewCamera points at view, so the OneView must outlive it.
struct OneView {
  CameraIntrinsics camera;
  RigidTransform pose;
  ImageU8Pyramid pyramid = ImageU8Pyramid::from_image(ImageU8(4, 4, 1, std::vector<std::uint8_t>(16, 0)), 1);
  ProjectedImage view{camera, pose, pyramid};

  explicit OneView(CameraModel model, RigidTransform p = {}) : camera{std::move(model), 640, 480}, pose(p) {}
};

TEST(ViewCamera, CachesThePoseAndTheFocalLengths) {
  RigidTransform pose;
  // A half angle of 0.3 gives a turn of 0.6 rad about the y axis. With the uneven translation, a
  // transposed rotation or a wrong sign in the centre would show up.
  pose.rotation = RotQuaternion::from_wxyz_array({std::cos(0.3), 0.0, std::sin(0.3), 0.0});
  pose.translation = {1.0, -2.0, 3.0};
  const OneView v(CameraModel::Pinhole{500.0, 520.0, 320.0, 240.0}, pose);
  const ViewCamera cam(v.view);
  // The mean of the two focal lengths, (500 + 520) / 2.
  EXPECT_EQ(cam.mean_focal_px, 510.0);
  EXPECT_EQ(cam.width, 640u);
  EXPECT_FALSE(cam.wide);
  // The centre maps to the camera origin.
  const Vec3 c = orvane_core_base::geometry::mul(cam.rotation, cam.centre);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(c[k] + cam.translation[k], 0.0, 1e-12);
  // A pixel's ray, walked out from the centre, projects back onto the pixel.
  const Vec3 d = cam.ray({100.0, 400.0});
  // Any positive distance along the ray must give the same pixel; 7 is also the factor expected in
  // the depth check below.
  const Vec3 x{cam.centre[0] + 7 * d[0], cam.centre[1] + 7 * d[1], cam.centre[2] + 7 * d[2]};
  const auto p = cam.project(x);
  ASSERT_TRUE(p);
  EXPECT_NEAR((*p)[0], 100.0, 1e-9);
  EXPECT_NEAR((*p)[1], 400.0, 1e-9);
  // R · centre + t is zero, so the camera z of x is just 7 times the z of the rotated ray, and the
  // depth is its negative.
  EXPECT_NEAR(cam.depth_of(x), -7.0 * orvane_core_base::geometry::mul(cam.rotation, d)[2], 1e-9);
  EXPECT_GT(cam.depth_of(x), 0.0);
}

TEST(ViewCamera, WideModelsAreTheFisheyesAndTheEquirectangular) {
  // Fixes the answer for fifteen kinds, eight of them wide. The narrow ones matter too, since
  // is_wide reaches them only through its default branch.
  const std::vector<std::pair<CameraModelKind, bool>> table{{CameraModelKind::Pinhole, false},
                                                            {CameraModelKind::SimplePinhole, false},
                                                            {CameraModelKind::SimpleRadial, false},
                                                            {CameraModelKind::Radial, false},
                                                            {CameraModelKind::OpenCv, false},
                                                            {CameraModelKind::OpenCvFisheye, true},
                                                            {CameraModelKind::SimpleRadialFisheye, true},
                                                            {CameraModelKind::RadialFisheye, true},
                                                            {CameraModelKind::ThinPrismFisheye, true},
                                                            {CameraModelKind::RadTanThinPrismFisheye, true},
                                                            {CameraModelKind::FullOpenCv, false},
                                                            {CameraModelKind::Equirectangular, true},
                                                            {CameraModelKind::EquidistantFisheye, true},
                                                            {CameraModelKind::OrvaneFisheye, true},
                                                            {CameraModelKind::OrvanePinhole, false}};
  for (const auto& [kind, wide] : table) EXPECT_EQ(is_wide(kind), wide) << static_cast<int>(kind);
}

TEST(ViewCamera, TheInFrontMarginHoldsForEveryModelButWideDirections) {
  const OneView pinhole(CameraModel::Pinhole{500.0, 500.0, 320.0, 240.0});
  const OneView fisheye(CameraModel::EquidistantFisheye{300.0, 320.0, 240.0});
  const ViewCamera p(pinhole.view), f(fisheye.view);
  // Its z is negative, so by sign alone it lies in front, but −1e-13 is not below the margin of
  // −1e-12. The pose is the identity, so these world coordinates are also camera coordinates.
  const Vec3 inside_margin{0.2, 0.1, -1e-13};
  // project refuses it for every model.
  EXPECT_FALSE(p.project(inside_margin));
  EXPECT_FALSE(f.project(inside_margin));
  // Ten times the margin in front is enough, which shows that the refusal above came from the
  // margin and not from the steep angle.
  EXPECT_TRUE(f.project({0.2, 0.1, -1e-11}));
  // project_homogeneous hands it to a wide model only.
  EXPECT_FALSE(p.project_homogeneous(inside_margin, 1.0));
  // A wide model skips the margin test, so the same point that project refused now gets a pixel.
  EXPECT_TRUE(f.project_homogeneous(inside_margin, 1.0));
  EXPECT_TRUE(f.project_homogeneous({0.2, 0.1, 0.5}, 0.0));  // a direction behind the image plane
  EXPECT_FALSE(p.project_homogeneous({0.2, 0.1, 0.5}, 0.0));
  // The camera centre itself has no image, even for a wide camera.
  EXPECT_FALSE(f.project_homogeneous({0.0, 0.0, 0.0}, 1.0));
  // A direction ignores the translation.
  const OneView moved(CameraModel::Pinhole{500.0, 500.0, 320.0, 240.0},
                      RigidTransform{RotQuaternion{}, {5.0, 0.0, 0.0}});
  // With w = 0 the translation (5, 0, 0) is multiplied away, so both cameras see the same
  // camera-frame vector and the pixels match exactly.
  const auto a = ViewCamera(moved.view).project_homogeneous({0.1, 0.0, -1.0}, 0.0);
  const auto b = p.project_homogeneous({0.1, 0.0, -1.0}, 0.0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // x / −z is 0.1, so the pixel is 500 · 0.1 + 320 = 370, up to the rounding from normalising the
  // vector.
  EXPECT_DOUBLE_EQ((*b)[0], 370.0);
}

}  // namespace view_camera_test
}  // namespace orvane_core::bench::track_at_pixel::neighbourhood
