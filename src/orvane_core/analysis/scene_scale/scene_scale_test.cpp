#include "orvane_core/analysis/scene_scale/scene_scale.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"

namespace orvane_core::analysis::scene_scale {
namespace scene_scale_test {

using reconstruction::Point3D;
using reconstruction::ZuvoImage;

Point3D at(double x, double y, double z, double w = 1.0) {
  Point3D p;
  p.position_xyzw = {x, y, z, w};
  return p;
}

ZuvoImage camera_at(double x, double y, double z) {
  ZuvoImage im;
  // Identity rotation: the centre is −t.
  im.translation_xyz = {-x, -y, -z};
  return im;
}

TEST(SceneBounds, FixedResultsBelowTwoFinitePoints) {
  for (const std::vector<Point3D>& pts :
       {std::vector<Point3D>{}, {at(5, 5, 5)}, {at(5, 5, 5), at(1, 2, 3, 0.0), at(9, 9, 9, 0.0)}}) {
    const SceneBounds b = compute_scene_bounds(pts);
    EXPECT_EQ(b.center, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(b.radius, 1.0);
    EXPECT_EQ(compute_auto_point_size(pts), 0.03f);
  }
}

TEST(SceneBounds, TwoPointsTakeTheUpperMiddleOnEachAxis) {
  const SceneBounds b =
      compute_scene_bounds(std::vector<Point3D>{at(0, 5, 1), at(4, 2, 3), at(100, 100, 100, 0.0)});
  EXPECT_EQ(b.center, (std::array<double, 3>{4, 5, 3}));
  // Index ⌊8/5⌋ = 1: the larger distance, that of (0, 5, 1).
  EXPECT_DOUBLE_EQ(b.radius, std::sqrt(16.0 + 4.0));
}

TEST(SceneBounds, OneSpotAndNonFiniteCoordinates) {
  const std::vector<Point3D> spot(7, at(1, 1, 1));
  EXPECT_EQ(compute_scene_bounds(spot).radius, 0.1);
  EXPECT_EQ(compute_auto_point_size(spot), 0.03f);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Outside the contract, but neither a crash nor an undefined sort.
  const SceneBounds b =
      compute_scene_bounds(std::vector<Point3D>{at(nan, 0, 0), at(1, 0, 0), at(nan, nan, 1, nan)});
  EXPECT_GE(b.radius, 0.1);
}

TEST(AutoPointSize, RegularGridGivesItsSpacing) {
  std::vector<Point3D> grid;
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 12; ++j) grid.push_back(at(0.25 * i, 0.25 * j, 2.0));
  grid.push_back(at(1e6, 0, 0, 0.0));  // at infinity: ignored
  EXPECT_FLOAT_EQ(compute_auto_point_size(grid), 0.25f * 1.1f);
}

TEST(AutoPointSize, LargeScenesAreSampledTheSameOnEveryRun) {
  std::vector<Point3D> pts;
  for (int k = 0; k < 30000; ++k) {
    // A spiral of unequal spacings, so that the sample decides the answer.
    const double t = 0.001 * k * k;
    pts.push_back(at(std::cos(t) * (1 + 0.0001 * k), std::sin(t) * (1 + 0.0001 * k), 0.0003 * k));
  }
  const float first = compute_auto_point_size(pts);
  EXPECT_GT(first, 0.0f);
  for (int run = 0; run < 3; ++run) EXPECT_EQ(compute_auto_point_size(pts), first);
}

TEST(CameraSpacing, Cases) {
  EXPECT_FALSE(compute_camera_nn_scale(std::vector<ZuvoImage>{camera_at(0, 0, 0)}));
  EXPECT_FALSE(compute_camera_nn_scale(std::vector<ZuvoImage>{camera_at(1, 2, 3), camera_at(1, 2, 3)}));
  EXPECT_EQ(compute_camera_nn_scale(std::vector<ZuvoImage>{camera_at(0, 0, 0), camera_at(3, 0, 0)}), 3.0f);
  // Distances per image: 1, 1, 1 (the shared centre once per image) and 10: index ⌊9·4/10⌋ = 3 is 10.
  // Seven more images at the shared centre weigh it in: index ⌊9·11/10⌋ = 9 of ten 1s and one 10 is 1.
  std::vector<ZuvoImage> images{camera_at(0, 0, 0), camera_at(0, 0, 0), camera_at(1, 0, 0),
                                camera_at(11, 0, 0)};
  EXPECT_EQ(compute_camera_nn_scale(images), 10.0f);
  for (int k = 0; k < 6; ++k) images.push_back(camera_at(0, 0, 0));
  EXPECT_EQ(compute_camera_nn_scale(images), 10.0f);  // ten values: index 9 is the 10
  images.push_back(camera_at(0, 0, 0));
  EXPECT_EQ(compute_camera_nn_scale(images), 1.0f);
}

}  // namespace scene_scale_test
}  // namespace orvane_core::analysis::scene_scale
