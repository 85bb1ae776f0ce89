/*
 * Tests plane guessing and visibility on two points lying on the optical axis of image 0, at
 * depths 5 and 10. The plane tests hand-build their neighbours and use the index only to look up
 * positions. The visibility tests place cameras on either side of the angle limit, then move a
 * point along the axis to switch occlusion on and off. Since both points are seen in image 0
 * alone, only that image can report a nearer depth.
 */
#include "orvane_core/bench/track_at_pixel/members/sweep_hypotheses.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "orvane_core/bench/nearby/nearby_test_support.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_zuvo_format/zuvo_test_data.hpp"

namespace orvane_core::bench::track_at_pixel::members {
namespace sweep_hypotheses_test {

namespace zf = orvane_zuvo_format;
namespace rc = orvane_core::reconstruction;
using nearby::test_rig::look_at;
using neighbourhood::NearbyObservation;

// Points 0 at the origin and 1 at (0, 0, −5), seen only in image 0.
std::shared_ptr<const rc::ZuvoReconstruction> two_points() {
  zf::ZuvoData d = zf::testing::small_embedded_data();
  // The metadata counts and the arrays replaced below are all brought down to two points with one
  // observation each.
  d.metadata.point_count = 2;
  d.metadata.observation_count = 2;
  d.keypoints_xy = zf::NdArray<float>({2, 2}, {320, 240, 330, 240});
  d.image_indexes = {0, 0};
  d.point_indexes = {0, 1};
  d.observation_counts = {1, 1};
  d.positions_xyzw = zf::NdArray<double>({2, 4}, {0, 0, 0, 1, 0, 0, -5, 1});
  d.colors_rgb = zf::NdArray<std::uint8_t>::zeros({2, 3});
  d.reprojection_errors = {0.5f, 0.5f};
  // Zero patches are enough here: normals and footprints come from neighbour(), and the visibility
  // test reads only depths.
  d.patch_u_halfvec_xyz = zf::NdArray<float>::zeros({2, 3});
  d.patch_v_halfvec_xyz = zf::NdArray<float>::zeros({2, 3});
  return std::make_shared<const rc::ZuvoReconstruction>(*rc::from_zuvo_data(d));
}

// The depth is the same for each neighbour because surface_hypotheses takes positions from the
// index by point number, not from this field.
NearbyObservation neighbour(std::uint32_t point, const Vec3& normal, double distance_px, double half_px) {
  NearbyObservation o;
  o.point = point;
  o.normal = normal;
  o.distance_px = distance_px;
  o.half_px = half_px;
  o.depth = 5.0;
  return o;
}

// A camera centre on a circle of radius 5 around the origin in the XZ plane. The angle is measured
// from +Z, so it equals the viewing angle of a surface at the origin that faces +Z.
Vec3 at_angle(double deg) {
  const double r = deg * std::numbers::pi / 180.0;
  return {5.0 * std::sin(r), 0.0, 5.0 * std::cos(r)};
}

// Images 1 and 2 stand at 71° and 69°, one degree either side of the 70° limit under test. As each
// member is built from an earlier one, their order matters.
struct Scene {
  std::shared_ptr<const rc::ZuvoReconstruction> base = two_points();
  rc::EditedReconstruction edited{base};
  neighbourhood::ObservationIndex index{edited};
  nearby::test_rig::Rig rig{{look_at({0.0, 0.0, 5.0}, {0.0, 0.0, 0.0}), look_at(at_angle(71.0), {0.0, 0.0, 0.0}),
                             look_at(at_angle(69.0), {0.0, 0.0, 0.0})}};
};

using Modes = std::vector<std::vector<NearbyObservation>>;

TEST(SurfaceHypotheses, APlanePerModeMetByThePixelsRay) {
  const Scene s;
  const auto& view = s.rig.views()[0];
  const neighbourhood::Vec2 pixel{320.0, 240.0};
  // A normal turned away from the camera is reversed.
  const Modes one{{neighbour(0, {0.0, 0.0, -1.0}, 1.0, 10.0)}};
  const auto h = surface_hypotheses(s.index, view, pixel, one, SweepOptions{});
  ASSERT_EQ(h.size(), 1U) << "the only mode yields even with one neighbour";
  EXPECT_NEAR(h[0].point[2], 0.0, 1e-9);
  // The given normal has a dot product of −5 with the direction to the camera, so it is flipped to
  // +Z.
  EXPECT_NEAR(h[0].normal[2], 1.0, 1e-12);
  EXPECT_EQ(h[0].radius_px, 10.0);
  // Radius 10 px, depth 5 and focal length 500 give 0.1.
  EXPECT_NEAR(h[0].half_size, 10.0 * 5.0 / 500.0, 1e-12);
  EXPECT_EQ(h[0].support, 1U);
  EXPECT_EQ(h[0].nearest_px, 1.0);

  // Edge-on, the point lies at the centroid's distance along the ray.
  const Modes grazing{{neighbour(1, {1.0, 0.0, 0.0}, 3.0, std::nan(""))}};
  // The normal is at right angles to the ray, so no plane intersection is used. The point lies 10
  // units from the camera at z = 5, which puts the result at z = −5.
  const auto g = surface_hypotheses(s.index, view, pixel, grazing, SweepOptions{});
  ASSERT_EQ(g.size(), 1U);
  EXPECT_NEAR(g[0].point[2], -5.0, 1e-9);
  EXPECT_EQ(g[0].radius_px, 8.0) << "no footprint: the default";

  // With two modes a single neighbour yields nothing; a vanishing normal yields nothing.
  const Modes two{{neighbour(0, {0.0, 0.0, 1.0}, 1.0, 10.0)},
                  {neighbour(1, {0.0, 0.0, 1.0}, 2.0, 10.0), neighbour(1, {0.0, 0.0, 1.0}, 3.0, 10.0)}};
  // Only the second mode survives: both of its neighbours refer to point 1, so its plane passes
  // through z = −5.
  const auto t = surface_hypotheses(s.index, view, pixel, two, SweepOptions{});
  ASSERT_EQ(t.size(), 1U);
  EXPECT_EQ(t[0].support, 2U);
  EXPECT_NEAR(t[0].point[2], -5.0, 1e-9);
  // Being the only mode, it passes the size test and is dropped for its zero-length normal alone.
  const Modes flat{{neighbour(0, {0.0, 0.0, 0.0}, 1.0, 10.0)}};
  EXPECT_TRUE(surface_hypotheses(s.index, view, pixel, flat, SweepOptions{}).empty());
}

TEST(VisibleViews, TheAngleBarHoldsAt70Degrees) {
  const Scene s;
  Hypothesis h;
  h.point = {0.0, 0.0, 0.0};
  h.normal = {0.0, 0.0, 1.0};
  // cos 70° is about 0.342; image 2 at 69° reaches 0.358 and passes, while image 1 at 71° reaches
  // only 0.326.
  const auto views = visible_views(s.index, s.rig.views(), 0, h, std::cos(70.0 * std::numbers::pi / 180.0));
  ASSERT_EQ(views.size(), 1U);
  EXPECT_EQ(views[0].image, 2U);
  EXPECT_NEAR(views[0].angle_deg, 69.0, 1e-9);
  EXPECT_NEAR(views[0].pixel[0], 320.0, 1e-6);
  // Both others, smallest angle first, under a wider bar.
  const auto wide = visible_views(s.index, s.rig.views(), 1, h, std::cos(80.0 * std::numbers::pi / 180.0));
  ASSERT_EQ(wide.size(), 2U);
  EXPECT_EQ(wide[0].image, 0U);
  EXPECT_EQ(wide[1].image, 2U);
}

TEST(VisibleViews, ANearerStatedDepthHidesThePoint) {
  const Scene s;
  const auto sees_image_0 = [](const std::vector<VisibleView>& views) {
    return std::any_of(views.begin(), views.end(), [](const VisibleView& v) { return v.image == 0; });
  };
  // In image 0 points 0 and 1 (depths 5 and 10, median 7.5) lie within 12 px of the projection of
  // (0, 0, −5), at depth 10: hidden.
  Hypothesis h;
  h.point = {0.0, 0.0, -5.0};
  h.normal = {0.0, 0.0, 1.0};
  // A cosine limit of 0 admits angles up to 90°, and image 0 looks straight at the point, so
  // occlusion alone decides. The threshold is 0.93 × 10 = 9.3, above the median 7.5.
  EXPECT_FALSE(sees_image_0(visible_views(s.index, s.rig.views(), 2, h, 0.0)));
  // At depth 5.3 the median 7.5 is not below 0.93 × 5.3.
  h.point = {0.0, 0.0, -0.3};
  // The projection has not moved, so the same two depths are found; only the threshold changes, to
  // about 4.93.
  EXPECT_TRUE(sees_image_0(visible_views(s.index, s.rig.views(), 2, h, 0.0)));
}

}  // namespace sweep_hypotheses_test
}  // namespace orvane_core::bench::track_at_pixel::members
