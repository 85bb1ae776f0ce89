/*
 * Checks reading, anchoring, refitting and shaping on a synthetic plane whose true points and
 * normal are known. Pixels are made by projecting a chosen plane point, so each result can be
 * measured against that point. Refusals and inputs with nothing to shape are covered too.
 */
#include "orvane_core/bench/track_at_pixel/finish/anchor.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvane_core/bench/placement.hpp"
#include "orvane_core/bench/track_at_pixel/median_zncc.hpp"
#include "orvane_core/bench/track_at_pixel/plane_world_test_support.hpp"

namespace orvane_core::bench::track_at_pixel::finish {
namespace anchor_test {

using plane_world::PlaneWorld;

// Built on first use and then shared by the tests, which only read it.
const PlaneWorld& world() {
  static const PlaneWorld w;
  return w;
}

double distance(const Vec3& a, const Vec3& b) { return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]); }
double dot3(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

TEST(AnchorHelpers, ReadingATrackOnThePlaneScoresEveryViewAndLeavesTheInput) {
  const Ctx ctx = world().ctx();
  const EditableTrack track = world().track_at(world().scene().point(0.05, 0.02));
  const auto r = read(ctx, track);
  ASSERT_TRUE(r) << r.error();
  // The input is compared with a freshly built twin, which shows that read() left it alone.
  EXPECT_EQ(track, world().track_at(world().scene().point(0.05, 0.02)));
  for (const Observation& o : r->observations) {
    ASSERT_TRUE(o.track && o.track->zncc);
    EXPECT_GT(*o.track->zncc, 0.9);
  }
  EXPECT_GT(median_zncc(r->observations), 0.9);
}

TEST(AnchorHelpers, AnchoringPutsThePatchCentreUnderThePixel) {
  const Ctx ctx = world().ctx();
  // The start and the target both lie on the plane, so sliding the patch within its own plane can
  // reach the target exactly.
  const Vec3 target = world().scene().point(-0.1, 0.12);
  const Vec2 pixel = world().pixel(0, target);
  const auto anchored = anchor(ctx, world().track_at(world().scene().point(0.05, 0.02)), 0, pixel);
  ASSERT_TRUE(anchored) << anchored.error();
  const auto& frame = *anchored->track_stage()->frame;
  EXPECT_LT(distance(frame.center, target), 1e-6);
  EXPECT_TRUE(anchored->observations[0].track->zncc);

  // Zero refits is the anchoring alone.
  const auto zero = anchored_fit(ctx, world().track_at(world().scene().point(0.05, 0.02)), 0, pixel, 0, false);
  ASSERT_TRUE(zero);
  // Whole-track equality also covers the readings, so evaluating the same patch twice must give
  // identical numbers.
  EXPECT_EQ(*zero, *anchored);
}

TEST(AnchorHelpers, AnAnchoringRefusalIsThePatchStepsSentence) {
  const Ctx ctx = world().ctx();
  // This track has observations but no track stage, hence no patch that could be slid.
  EditableTrack cluster;
  cluster.observations.push_back(world().track_at(world().scene().center()).observations[0]);
  const auto refused = anchor(ctx, cluster, 0, {30.0, 30.0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            translate_patch_to_pixel(cluster, ctx.edited, Viewpoint::observation(0), {30.0, 30.0}).error().message());
  // Neither the two refits nor `keep_first` can rescue a failed first anchoring, because it
  // returns before the rounds begin.
  const auto fitted = anchored_fit(ctx, cluster, 0, {30.0, 30.0}, 2, true);
  ASSERT_FALSE(fitted);
  EXPECT_EQ(fitted.error(), refused.error());
}

TEST(AnchorHelpers, AnAnchoredFitLandsOnTheRayPlanePoint) {
  const Ctx ctx = world().ctx();
  const Vec3 truth = world().scene().point(0.08, -0.06);
  const Vec2 pixel = world().pixel(0, truth);
  // Start off the plane, its sightings where the wrong point projects.
  using namespace orvane_core_base::geometry::vec_ops;
  // The start is 0.08 off along the normal. Sliding within the shifted plane cannot remove that
  // error, so only the refits can bring the point back to the surface.
  const Vec3 off = truth + 0.08 * world().scene().normal();
  const auto once = anchored_fit(ctx, world().track_at(off), 0, pixel, 0, false);
  const auto fitted = anchored_fit(ctx, world().track_at(off), 0, pixel, 2, false);
  ASSERT_TRUE(once && fitted);
  const Vec3& x = *fitted->track_stage()->position;
  // The bound scales with the camera baseline, so it does not depend on the size of the world.
  EXPECT_LT(distance(x, truth), 0.01 * world().baseline());
  // Follows from the acceptance rule: once the in observations are all read, a round is taken only
  // if its median is no lower.
  EXPECT_GE(median_zncc(fitted->observations), median_zncc(once->observations));
  EXPECT_GT(median_zncc(fitted->observations), 0.9);
}

TEST(ShapeTrack, TiltsTowardTheNormalFacingTheCameraAndResizes) {
  const Ctx ctx = world().ctx();
  EditableTrack track = world().track_at(world().scene().center());
  // A frame turned away from the plane by a small angle about u.
  auto& frame = *track.track_stage()->frame;
  using namespace orvane_core_base::geometry::vec_ops;
  const Vec3 n = world().scene().normal(), v = world().scene().v_axis();
  // The mix of cosine and sine turns the normal by 0.3 rad, about 17 degrees, towards v.
  frame = OrientedPatch::from_center_normal(frame.center, std::cos(0.3) * n + std::sin(0.3) * v, v, frame.half_extent);
  // The normal handed over points away from camera 0, so it is flipped first.
  const Vec3 away = -1.0 * n;
  const EditableTrack shaped = shape_track(ctx, track, away, 0.45);
  const auto& out = *shaped.track_stage()->frame;
  // The untouched frame would score cos 0.3, about 0.955, and fail; 0.999 allows roughly 2.6
  // degrees of error.
  EXPECT_GT(dot3(out.normal(), n), 0.999);
  EXPECT_NEAR(out.half_extent[0], 0.45, 1e-12);
  EXPECT_NEAR(out.half_extent[1], 0.45, 1e-12);

  // Nothing to tilt or resize: a cluster, and a track at infinity.
  EditableTrack cluster;
  cluster.observations.push_back(track.observations[0]);
  // A cluster has no position to tilt at, and the refused resize is dropped, so the track comes
  // back equal.
  EXPECT_EQ(shape_track(ctx, cluster, n, 0.5), cluster);
  EditableTrack far = track;
  far.track_stage()->at_infinity = true;
  // The flag alone stops the shaping: this track still has the frame that was tilted and resized
  // above.
  EXPECT_EQ(shape_track(ctx, far, n, 0.5), far);
  // Without a normal or a positive size nothing changes.
  EXPECT_EQ(shape_track(ctx, track, std::nullopt, 0.0), track);
}

}  // namespace anchor_test
}  // namespace orvane_core::bench::track_at_pixel::finish
