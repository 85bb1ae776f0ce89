/*
 * Checks the prior against a small scene whose depths, footprints and normals can be worked out by
 * hand, then the disc radius against a known image size. The scene puts two points near depth 5
 * and two near depth 10, so that mode choice, the edge flag and the weighting all show in the
 * result. The remaining cases cover a pixel with no neighbours and an image with no keypoints.
 */
#include "orvane_core/bench/track_at_pixel/members/local_prior.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "orvane_core/bench/nearby/nearby_test_support.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_zuvo_format/zuvo_test_data.hpp"

namespace orvane_core::bench::track_at_pixel::members {
namespace local_prior_test {

namespace zf = orvane_zuvo_format;
namespace rc = orvane_core::reconstruction;
using neighbourhood::ProjectedImage;

// Image 0 looks down −Z from z = 5. Four points seen only there, nearest the pixel (321, 240) first:
// depth 5 facing +Z (footprint 10 px), depth 5.25 facing −Y (footprint 0.2·500/5.25 px), depths 10 and
// 10.5 facing +Z.
std::shared_ptr<const rc::ZuvoReconstruction> four_points() {
  zf::ZuvoData d = zf::testing::small_embedded_data();
  d.metadata.observation_count = 4;
  // Measured from the queried pixel (321, 240), these lie 1, 9, 21 and 29 px away, in point order.
  d.keypoints_xy = zf::NdArray<float>({4, 2}, {320, 240, 330, 240, 300, 240, 350, 240});
  d.image_indexes = {0, 0, 0, 0};
  d.point_indexes = {0, 1, 2, 3};
  d.observation_counts = {1, 1, 1, 1};
  // With the camera at z = 5, a point's depth is 5 − z: 5, 5.25, 10 and 10.5.
  d.positions_xyzw = zf::NdArray<double>({4, 4}, {0, 0, 0, 1, 0, 0, -0.25, 1, 0, 0, -5, 1, 0, 0, -5.5, 1});
  d.patch_u_halfvec_xyz = zf::NdArray<float>({4, 3}, {0.1f, 0, 0, 0.2f, 0, 0, 0.1f, 0, 0, 0.1f, 0, 0});
  // The normals follow from u × v: x × y gives +Z, while the second point's x × z gives −Y.
  d.patch_v_halfvec_xyz = zf::NdArray<float>({4, 3}, {0, 0.1f, 0, 0, 0, 0.2f, 0, 0.1f, 0, 0, 0.1f, 0});
  return std::make_shared<const rc::ZuvoReconstruction>(*rc::from_zuvo_data(d));
}

// Members are initialised in declaration order, and each of edited and index is built from the one
// before it, so base must stay first.
struct Scene {
  std::shared_ptr<const rc::ZuvoReconstruction> base = four_points();
  rc::EditedReconstruction edited{base};
  neighbourhood::ObservationIndex index{edited};
  nearby::test_rig::Rig rig{{nearby::test_rig::look_at({0.0, 0.0, 5.0}, {0.0, 0.0, 0.0})}};
};

TEST(LocalPrior, TheModeOfTheNearestNeighbourShapesThePrior) {
  const Scene s;
  const ConstellationOptions options;
  const stage::Prior p = local_prior(s.index, s.rig.views()[0], 0, {321.0, 240.0}, options);
  EXPECT_EQ(p.neighbours, 4U);
  ASSERT_EQ(p.depth_modes.size(), 2U);
  // With an even count the median is the mean of the middle two: (5 + 5.25) / 2.
  EXPECT_NEAR(p.depth_modes[0].first, 5.125, 1e-9);
  EXPECT_EQ(p.depth_modes[0].second, 2U);
  EXPECT_NEAR(p.depth_modes[1].first, 10.25, 1e-9);
  // Both modes hold two points, which is the least that counts towards an edge.
  EXPECT_TRUE(p.edge);
  ASSERT_TRUE(p.depth.has_value());
  EXPECT_NEAR(*p.depth, 5.125, 1e-9);
  ASSERT_TRUE(p.half_px.has_value());
  // The second footprint is about 19.05 px, so the median of the two is about 14.52 px, and the
  // radius limits leave it unchanged.
  const double half = (10.0 + 0.2 * 500.0 / 5.25) / 2.0;
  EXPECT_NEAR(*p.half_px, half, 1e-5);
  EXPECT_NEAR(p.radius_px, half, 1e-5);
  // (0, 0, 1)/2 + (0, −1, 0)/10 lies atan(0.2) from the first and 90° − atan(0.2) from the second normal.
  ASSERT_TRUE(p.normal.has_value());
  EXPECT_NEAR((*p.normal)[1], -0.1 / std::sqrt(0.26), 1e-6);
  EXPECT_NEAR((*p.normal)[2], 0.5 / std::sqrt(0.26), 1e-6);
  ASSERT_TRUE(p.normal_spread_deg.has_value());
  // atan(0.2) is about 11.31°, so the two angles are 11.31° and 78.69°, with mean 45°.
  EXPECT_NEAR(*p.normal_spread_deg, 45.0, 1e-4);

  ConstellationOptions one = options;
  // With a single neighbour the prior is that point's own depth and footprint, and its normal has
  // no spread.
  one.prior_k = 1;
  const stage::Prior q = local_prior(s.index, s.rig.views()[0], 0, {321.0, 240.0}, one);
  EXPECT_NEAR(*q.depth, 5.0, 1e-9);
  EXPECT_NEAR(*q.half_px, 10.0, 1e-5);
  EXPECT_NEAR(*q.normal_spread_deg, 0.0, 1e-6);
}

TEST(LocalPrior, NoNeighbourLeavesTheDefaultRadius) {
  const Scene s;
  // The closest keypoint, (350, 240), is almost 297 px from this pixel.
  const stage::Prior p = local_prior(s.index, s.rig.views()[0], 0, {600.0, 400.0}, ConstellationOptions{});
  EXPECT_EQ(p.neighbours, 0U);
  EXPECT_FALSE(p.depth || p.half_px || p.normal || p.normal_spread_deg);
  EXPECT_TRUE(p.depth_modes.empty());
  EXPECT_FALSE(p.edge);
  EXPECT_EQ(p.radius_px, 8.0);
}

TEST(ConstellationRadius, EnclosesTheTargetAtTheMeanDensity) {
  camera::intrinsics::CameraIntrinsics big{camera::intrinsics::CameraModel::Pinhole{3000.0, 3000.0, 2000.0, 1500.0},
                                           4000, 3000};
  const nearby::test_rig::RigidTransform pose;
  // The pixels play no part in the radius, so a 2×2 image is enough; the 4000×3000 size comes from
  // the intrinsics.
  const camera::image::ImageU8Pyramid pyramid =
      camera::image::ImageU8Pyramid::from_image(camera::image::ImageU8(2, 2, 1, {0, 0, 0, 0}), 1);
  const ProjectedImage image{big, pose, pyramid};
  const neighbourhood::ViewCamera view(image);
  // 12,000,000 · 50 / (120,000 · π) is about 1591.5, whose square root is 39.894.
  EXPECT_NEAR(constellation_radius(view, 120000, 50), 39.894, 1e-3);
  EXPECT_EQ(constellation_radius(view, 0, 50), 0.0F);
}

}  // namespace local_prior_test
}  // namespace orvane_core::bench::track_at_pixel::members
