/*
 * Exercises the move, its report, the residual quantiles and the sampling of edited
 * reconstructions on one small synthetic scene. The scene's keypoints come from a projection
 * written out here, so expected positions and errors do not depend on the library's own camera
 * code. Most checks follow from the scene's layout: which images see which point, and in which row
 * an observation lands. Changing the order of points or images in scene() therefore changes the
 * expected counts and indexes further down.
 */
#include "orvane_core/edit/move_camera/move_camera.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "orvane_core/reconstruction/edited/row_map.hpp"

namespace orvane_core::edit::move_camera {

using orvane_core::reconstruction::DigestBytes;
using orvane_core::reconstruction::EditedReconstruction;
using orvane_core::reconstruction::EmbeddedPatches;
using orvane_core::reconstruction::inline_keypoints;
using orvane_core::reconstruction::NdArray;
using orvane_core::reconstruction::Point3D;
using orvane_core::reconstruction::SiftFiles;
using orvane_core::reconstruction::ZuvoImage;
namespace {

using camera::intrinsics::CameraIntrinsics;
using camera::intrinsics::CameraModel;
namespace g = orvane_core_base::geometry;

// Both focal lengths are equal, and the principal point is the middle of the 640 by 480 image.
constexpr double kF = 500, kCx = 320, kCy = 240;

// Identity-rotation pinhole cameras at x = 0, 0.5, 1 looking down −Z (image y down).
std::array<double, 2> project(const std::array<double, 4>& p, double cam_x) {
  // Cameras look down -Z, so a visible point has negative z and positive depth. Multiplying cam_x
  // by w removes the camera's offset for a bearing, whose w is 0. Point (0.1, 0.2, -5, 1) seen
  // from x = 0 lands at (320 + 10, 240 - 20) = (330, 220).
  const double depth = -p[2];
  const double x = p[0] - cam_x * p[3];
  return {kCx + kF * x / depth, kCy - kF * p[1] / depth};
}

// Points 0..3 finite, seen by all three images; point 4 finite seen by image 0 only; point 5 a bearing
// seen by image 0 only; point 6 a bearing seen by images 0 and 1. Keypoints at the exact projections,
// point 0's in image 2 off by (3, 4).
ZuvoReconstruction scene() {
  // Under the identity rotation the stored translation is minus the centre, so -0.5 * i places
  // image i at x = 0.5 * i.
  ZuvoReconstruction r;
  r.image_table.cameras.push_back(CameraIntrinsics{CameraModel::Pinhole{kF, kF, kCx, kCy}, 640, 480});
  for (int i = 0; i < 3; ++i)
    r.image_table.images.push_back(ZuvoImage{"im" + std::to_string(i) + ".jpg", 0, {1, 0, 0, 0}, {-0.5 * i, 0, 0}});
  const std::vector<std::array<double, 4>> pos{{0.1, 0.2, -5, 1}, {-0.4, 0.1, -6, 1}, {0.3, -0.3, -4, 1},
                                               {0.0, 0.0, -7, 1}, {0.2, 0.2, -5, 1}, {0.1, 0.0, -1, 0},
                                               {0.0, 0.1, -1, 0}};
  const std::vector<std::vector<std::uint32_t>> seen{{0, 1, 2}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}, {0}, {0}, {0, 1}};
  auto& ps = r.point_set;
  std::vector<float> xy;
  for (std::size_t p = 0; p < pos.size(); ++p) {
    Point3D point;
    point.position_xyzw = pos[p];
    // Bearings are stored at unit length. Their projection does not change with length, so
    // normalising them leaves the keypoints alone.
    if (pos[p][3] == 0) {
      const double n = std::hypot(pos[p][0], pos[p][1], pos[p][2]);
      for (int k = 0; k < 3; ++k) point.position_xyzw[k] /= n;
    }
    ps.points.push_back(point);
    for (const auto i : seen[p]) {
      // Observations are appended track by track, with the keypoint pushed in the same step, which
      // keeps rows aligned. Point 0 owns rows 0 to 2.
      ps.observations.push_back({i, static_cast<std::uint32_t>(p)});
      auto px = project(point.position_xyzw, 0.5 * i);
      // A (3, 4) offset is a residual of 5 px at the original position, the one deliberate
      // disagreement in the scene.
      if (p == 0 && i == 2) px = {px[0] + 3, px[1] + 4};
      xy.insert(xy.end(), {static_cast<float>(px[0]), static_cast<float>(px[1])});
    }
    ps.observation_counts.push_back(static_cast<std::uint32_t>(seen[p].size()));
  }
  ps.observation_source = EmbeddedPatches{std::vector<DigestBytes>(3), NdArray<float>({ps.observations.size(), 2}, xy)};
  ps.patch_u_halfvec_xyz = NdArray<float>({pos.size(), 3}, std::vector<float>(3 * pos.size(), 0.1f));
  ps.patch_v_halfvec_xyz = NdArray<float>({pos.size(), 3}, std::vector<float>(3 * pos.size(), 0.1f));
  r.rebuild_derived_fields();
  return r;
}

// Builds the quaternion without normalising it, so tests can hand over norms on either side of the
// tolerance.
g::RigidTransform placement(std::array<double, 4> wxyz, g::Vec3 centre) {
  g::RigidTransform t;
  t.rotation = g::RotQuaternion::unnormalized(wxyz[0], wxyz[1], wxyz[2], wxyz[3]);
  t.translation = centre;
  return t;
}

TEST(MoveCamera, RefusalsInOrderAndTheUnitTolerance) {
  auto r = scene();
  EXPECT_EQ(move_camera(r, 3, placement({1, 0, 0, 0}, {0, 0, 0})).error().message(),
            "image 3 is past the 3 images of the reconstruction");
  const std::string finite =
      "the pose is not a finite placement: its rotation must be a unit quaternion and its translation finite";
  // A norm of 1 + 2e-6 is outside the 1e-6 tolerance; the NaN and infinite cases cover the other
  // two ways a placement fails.
  EXPECT_EQ(move_camera(r, 0, placement({1 + 2e-6, 0, 0, 0}, {0, 0, 0})).error().message(), finite);
  EXPECT_EQ(move_camera(r, 0, placement({NAN, 0, 0, 0}, {0, 0, 0})).error().message(), finite);
  EXPECT_EQ(move_camera(r, 0, placement({1, 0, 0, 0}, {0, INFINITY, 0})).error().message(), finite);
  // Both the stored pose and the requested placement are bad here, so the message shows that the
  // stored pose is judged first.
  auto broken = r;
  broken.image_table.images[1].translation_xyz[2] = NAN;
  EXPECT_EQ(move_camera(broken, 1, placement({1 + 2e-6, 0, 0, 0}, {0, 0, 0})).error().message(),
            "image 1 carries no pose to move");

  // Half the tolerance, so the move is accepted, and the scale factor must survive in the stored
  // quaternion.
  const double s = 1 + 5e-7;
  const auto moved = move_camera(r, 1, placement({s * 0.6, s * 0.8, 0, 0}, {0.5, 0, 0}));
  ASSERT_TRUE(moved.has_value());
  // Exact equality shows there was no renormalising, and the flipped sign of x is the conjugate
  // from camera-to-world to world-to-camera. The negated zeros still compare equal to 0.
  EXPECT_EQ(moved->first.image_table.images[1].quaternion_wxyz, (std::array<double, 4>{s * 0.6, -s * 0.8, 0, 0}));
  // Image 1 started at the identity, so the reported angle is that of the new rotation, about
  // 106.26 degrees.
  EXPECT_NEAR(moved->second.rotation_deg, 2 * std::atan2(0.8, 0.6) * 180 / std::numbers::pi, 1e-4);
}

TEST(MoveCamera, MovedToItsOwnPoseKeepsPointsAndCountsEveryObservedPoint) {
  const auto r = scene();
  const auto [out, report] = *move_camera(r, 0, placement({1, 0, 0, 0}, {0, 0, 0}));
  // Image 0 sees all seven points: the four seen by three images are re-triangulated, and the
  // other three fall into the remaining two outcomes.
  EXPECT_EQ(report.observed, 7u);
  EXPECT_EQ(report.retriangulated, 4u);
  EXPECT_EQ(report.rotated_bearings, 1u);  // point 5
  EXPECT_EQ(report.kept, 2u);              // point 4 (one view), point 6 (a bearing seen twice)
  EXPECT_EQ(report.retriangulated + report.kept + report.rotated_bearings, report.observed);
  EXPECT_DOUBLE_EQ(report.translation, 0.0);
  EXPECT_NEAR(report.rotation_deg, 0.0, 1e-12);
  ASSERT_TRUE(report.translation_scene);
  // Points 1..3 are observed at their projections (rounded to float), so they come back where they were;
  // point 0 is pulled by its offset; the kept points do not move at all.
  for (std::size_t p = 1; p < 7; ++p)
    for (int k = 0; k < 4; ++k)
      EXPECT_NEAR(out.point_set.points[p].position_xyzw[k], r.point_set.points[p].position_xyzw[k], 1e-5) << p;
  // Whole records are compared exactly, so a kept point may not change in any compared field, its
  // error included.
  EXPECT_EQ(out.point_set.points[4], r.point_set.points[4]);
  EXPECT_EQ(out.point_set.points[6], r.point_set.points[6]);
  // The stored error is the RMS of the point's residual norms, computed here from the projection alone.
  const auto& p0 = out.point_set.points[0].position_xyzw;
  const auto* kp = inline_keypoints(out.point_set.observation_source);
  double sum = 0;
  // Point 0 has the first track, so rows 0 to 2 are its observations by images 0 to 2 and the row
  // also gives the camera position.
  for (std::size_t row = 0; row < 3; ++row) {
    const auto px = project(p0, 0.5 * static_cast<double>(row));
    sum += std::pow(px[0] - kp->values[2 * row], 2) + std::pow(px[1] - kp->values[2 * row + 1], 2);
  }
  EXPECT_NEAR(out.point_set.points[0].error, std::sqrt(sum / 3), 1e-4);
  ASSERT_TRUE(report.residual_before_px && report.residual_after_px);
  // Image 0's keypoints are exact up to float rounding; the shifted keypoint belongs to image 2
  // and does not enter this figure.
  EXPECT_NEAR(report.residual_before_px->first, 0.0, 1e-3);
  // The input is unchanged.
  const auto fresh = scene();
  EXPECT_EQ(r.point_set.points, fresh.point_set.points);
  EXPECT_EQ(r.image_table.images, fresh.image_table.images);
}

TEST(MoveCamera, ResidualQuantilesAndAbsentKeypoints) {
  const CameraIntrinsics cam{CameraModel::Pinhole{kF, kF, kCx, kCy}, 640, 480};
  std::vector<ReprojectionSample> samples;
  // The point lies on the optical axis and projects to the principal point, so shifting the
  // keypoint by d gives a residual of exactly that length.
  for (double d : {1.0, 2.0, 3.0, 4.0}) samples.push_back({{0, 0, -1}, {kCx + d, kCy}, false});
  const auto q = residual_quantiles_px(cam, g::Se3Transform{}, samples);
  ASSERT_TRUE(q);
  EXPECT_NEAR(q->first, 2.5, 1e-9);
  // Position 0.9 * 3 = 2.7 between the third and fourth lengths gives 3 + 0.7 = 3.7.
  EXPECT_NEAR(q->second, 3.7, 1e-9);
  const auto one = residual_quantiles_px(cam, g::Se3Transform{}, std::span(samples).first(1));
  EXPECT_NEAR(one->first, 1.0, 1e-9);
  EXPECT_NEAR(one->second, 1.0, 1e-9);
  EXPECT_FALSE(residual_quantiles_px(cam, g::Se3Transform{}, {}));

  auto r = scene();
  // With a SiftFiles source there are no inline keypoints: the pose still moves, but every
  // observed point is kept and both residual figures stay empty.
  r.point_set.observation_source = SiftFiles{std::vector<std::uint32_t>(r.observation_count()), std::vector<DigestBytes>(3),
                                             std::vector<DigestBytes>(3), {}};
  r.rebuild_derived_fields();
  const auto [out, report] = *move_camera(r, 0, placement({1, 0, 0, 0}, {0.1, 0, 0}));
  EXPECT_EQ(report.kept, report.observed);
  EXPECT_FALSE(report.residual_before_px);
  EXPECT_FALSE(report.residual_after_px);
  EXPECT_NEAR(out.image_table.images[0].translation_xyz[0], -0.1, 1e-15);
}

// Order matters and the numbers are compared exactly, since both sides are expected to copy the
// same stored values.
bool same_samples(const std::vector<ReprojectionSample>& a, const std::vector<ReprojectionSample>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].position != b[i].position || a[i].observed_px != b[i].observed_px || a[i].at_infinity != b[i].at_infinity)
      return false;
  return true;
}

TEST(MoveCamera, EditedSamplesAreThoseOfTheMaterialisedReconstruction) {
  const auto base = std::make_shared<const ZuvoReconstruction>(scene());
  EditedReconstruction e(base);
  // Unedited: the base's own samples.
  for (std::size_t image = 0; image < 3; ++image)
    EXPECT_TRUE(same_samples(edited_image_reprojection_samples(e, image), image_reprojection_samples(*base, image)));

  // Delete a base point, add two (one a bearing seen twice by image 1), delete an added one.
  ASSERT_TRUE(e.delete_point(1));
  auto bearing = e.point(6)->to_record();
  // Observation 1 of point 6 is image 1's, so the copy makes image 1 see the new bearing twice;
  // the distinct keypoint (7, 8) lets the second sighting be recognised.
  bearing.observations.push_back(bearing.observations[1]);
  bearing.observations.back().keypoint_xy = std::array<float, 2>{7.0f, 8.0f};
  const auto added = e.add_point(bearing);
  ASSERT_TRUE(added) << added.error().message();
  const auto gone = e.add_point(e.point(0)->to_record());
  ASSERT_TRUE(gone);
  // Deleting an added point leaves an unused index in the middle of the additions, which sampling
  // has to step over.
  ASSERT_TRUE(e.delete_point(*gone));
  ASSERT_TRUE(e.add_point(e.point(3)->to_record()));

  const auto [materialised, rows] = reconstruction::materialize(e);
  // Image 3 is past the last image on purpose; both functions then return no samples.
  for (std::size_t image = 0; image < 4; ++image) {
    const auto edited = edited_image_reprojection_samples(e, image);
    EXPECT_TRUE(same_samples(edited, image_reprojection_samples(materialised, image))) << image;
  }
  const auto one = edited_image_reprojection_samples(e, 1);
  // In index order the samples are points 0, 2, 3 and 6 at positions 0 to 3, the bearing at 4 and
  // 5, and the copy of point 3 at 6.
  ASSERT_EQ(one.size(), 7u);  // points 0, 2, 3 and 6, the bearing twice, point 3's copy
  EXPECT_EQ(one[5].observed_px, (std::array<double, 2>{7.0, 8.0}));
  EXPECT_TRUE(one[5].at_infinity);

  // A replacement samples its new position and keypoints, in index order (materialising keeps it in its
  // base point's row instead).
  auto moved = e.point(2)->to_record();
  moved.point.position_xyzw = {0.3, -0.2, -4, 1};
  // Both coordinates are exactly representable as float, so they can be compared exactly once
  // widened to double.
  moved.observations[1].keypoint_xy = std::array<float, 2>{100.5f, 200.25f};
  ASSERT_TRUE(e.replace_point(2, moved));
  const auto after = edited_image_reprojection_samples(e, 1);
  ASSERT_EQ(after.size(), one.size());
  EXPECT_EQ(after.back().observed_px, (std::array<double, 2>{100.5, 200.25}));
  EXPECT_EQ(after.back().position, (std::array<double, 3>{0.3, -0.2, -4}));
  // The replaced point 2 leaves position 1 and reappears last. The five samples between the first
  // and last of after must therefore equal one from position 2 onwards.
  EXPECT_TRUE(same_samples(std::vector(after.begin() + 1, after.end() - 1),
                           std::vector(one.begin() + 2, one.end())));

  // Without inline keypoints there is nothing to sample.
  auto sift = scene();
  sift.point_set.observation_source = SiftFiles{std::vector<std::uint32_t>(sift.observation_count()),
                                                std::vector<DigestBytes>(3), std::vector<DigestBytes>(3), {}};
  sift.rebuild_derived_fields();
  const EditedReconstruction plain(std::make_shared<const ZuvoReconstruction>(std::move(sift)));
  EXPECT_TRUE(edited_image_reprojection_samples(plain, 0).empty());
}

}  // namespace
}  // namespace orvane_core::edit::move_camera
