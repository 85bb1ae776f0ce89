/*
 * Runs the gestures on small hand-made tracks and checks the returned track together with its
 * report. patch_track supplies a framed track-stage track and seed_track a one-observation
 * cluster, so a step can be tried at the stage it accepts and refused at the other. The steps take
 * the track by const reference, which lets a test go on comparing the result with its untouched
 * input. Expected numbers follow from the scene: at the patch one unit spans 100 px, and image 0
 * sees the origin at (320, 240).
 */
#include "orvane_core/bench/placement.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "orvane_core/bench/bench_test_support.hpp"

namespace orvane_core::bench {
namespace {

namespace rc = orvane_core::reconstruction;
using testing::track_observation;

// A 0.1-unit patch on z = 0 at the origin, seen by the three cameras above it at their projections.
EditableTrack patch_track() {
  // The frame has u along +x, v along +y and the normal along +z, so the expected centres and axes
  // below can be read directly as world coordinates.
  EditableTrack t;
  TrackStage ts;
  ts.position = Vec3{0, 0, 0};
  ts.frame = OrientedPatch::from_center_normal({0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0.1, 0.1});
  // The bitmap is 2 × 2 × 4 = 16 bytes. It is set so that tests can see a gesture drop it.
  ts.bitmap = PatchBitmap({2, 2, 4}, std::vector<std::uint8_t>(16, 7));
  t.stage = ts;
  t.observations = {track_observation(0, {320, 240}, 0.9, Verdict::In), track_observation(1, {220, 240}, 0.8, Verdict::In),
                    track_observation(2, {320, 340}, 0.7, Verdict::In)};
  // Only observation 1 carries a reprojection error. Tests that check for its removal have to look
  // at that one.
  t.observations[1].track->reprojection_error = 0.5;
  return t;
}

// The track holds one observation with a cluster seed and no track slot. The stage keeps its
// default, which the track-stage steps refuse as a cluster.
EditableTrack seed_track(Vec2d at, Shape2 shape) {
  EditableTrack t;
  Observation o;
  o.image = 0;
  o.verdict = Verdict::In;
  o.cluster = ClusterMeasurement::seed(at, shape);
  t.observations.push_back(o);
  return t;
}

TEST(Placement, EdgeNames) {
  EXPECT_EQ(Edge::parse("-v")->sign, -1);
  EXPECT_EQ(Edge::parse("-v")->axis, 1);
  // The sign is mandatory: a bare "u" is refused rather than read as "+u".
  EXPECT_EQ(Edge::parse("u").error(), "\"u\" is not an edge; use +u, -u, +v or -v");
}

TEST(Placement, SpinTurnsTheAxesOnly) {
  const EditableTrack t = patch_track();
  // A turn of 1e-10 rad is too small to count. The track comes back equal as a whole, so its
  // readings and bitmap survive.
  const auto [same, r0] = *spin_patch(t, 1e-10);
  EXPECT_FALSE(r0.changed);
  EXPECT_EQ(same, t);
  const auto [spun, r1] = *spin_patch(t, 0.5);
  EXPECT_EQ(r1.degrees, 28.64788975654116);
  EXPECT_TRUE(r1.changed);
  const TrackStage& ts = *spun.track_stage();
  EXPECT_EQ(ts.frame->center, t.track_stage()->frame->center);
  // A right-handed turn about +z takes u from (1, 0, 0) to (cos 0.5, sin 0.5, 0).
  EXPECT_NEAR(ts.frame->u_axis[0], std::cos(0.5), 1e-15);
  EXPECT_NEAR(ts.frame->u_axis[1], std::sin(0.5), 1e-15);
  EXPECT_FALSE(ts.bitmap);
  for (std::size_t i = 0; i < t.observations.size(); ++i) {
    EXPECT_EQ(spun.observations[i].track->keypoint, t.observations[i].track->keypoint);  // bit for bit
    EXPECT_FALSE(spun.observations[i].track->zncc);
  }
  EXPECT_FALSE(spun.observations[1].track->reprojection_error);
  EXPECT_EQ(spin_patch(t, NAN).error().message(), "NaN is not an angle");
  EXPECT_EQ(spin_patch(seed_track({1, 1}, kIdentityShape), 0.5).error().message(),
            "that is a track-stage step and this track is a cluster");
  EditableTrack unframed = t;
  // A track-stage track may have no frame, and that gets a different refusal from a cluster.
  unframed.track_stage()->frame.reset();
  EXPECT_EQ(spin_patch(unframed, 0.5).error().message(), "this track has no patch yet; fit it first");
}

TEST(Placement, TiltIsCappedByTheCameras) {
  const rc::EditedReconstruction edited(testing::small_base());
  const EditableTrack t = patch_track();
  // The length of the requested normal does not matter: (0, 0, 2) is the direction the patch
  // already has, so nothing is dropped.
  const auto [same, r0] = *tilt_patch(t, edited, {0, 0, 2});
  EXPECT_FALSE(r0.changed);
  EXPECT_EQ(same, t);
  // Straight away from the cameras: a half turn about u, stopped where a camera would pass 80°.
  const auto [tilted, r1] = *tilt_patch(t, edited, {0, 0, -1});
  ASSERT_TRUE(r1.stopped);
  EXPECT_TRUE(r1.changed);
  // A camera straight along the old normal would allow a full 80° turn. Stopping short of that
  // means the limiting camera began off the normal.
  EXPECT_LT(r1.degrees, 80.0);
  EXPECT_GT(r1.degrees, 70.0);
  const Vec3 centre = edited.base().image_table.images[r1.stopped->image].camera_center();
  const double cn = orvane_core_base::geometry::norm(centre);
  const Vec3 l{centre[0] / cn, centre[1] / cn, centre[2] / cn};
  // The patch centre is the origin, so the normalised camera centre is the direction from patch to
  // camera. At the stop its angle to the new normal is the limit itself.
  EXPECT_NEAR(std::acos(orvane_core_base::geometry::dot(r1.normal, l)) * 180.0 / M_PI, 80.0, 1e-9);
  EXPECT_NEAR(r1.normal[1], 0.0, 1e-12);  // toward u, about v
  EXPECT_FALSE(tilted.track_stage()->bitmap);
  EXPECT_EQ(r1.placed, 3u);
  // The sighting at the centre stays at the centre's projection.
  EXPECT_NEAR((*tilted.observations[0].track->keypoint)[0], 320.0f, 1e-3);
  EXPECT_EQ(tilted.track_stage()->position, t.track_stage()->position);

  EditableTrack far = t;
  // A zero w alone makes the frame one at infinity for this check; the stage's at_infinity flag is
  // left as it was.
  far.track_stage()->frame->w = 0.0;
  EXPECT_EQ(tilt_patch(far, edited, {1, 0, 0}).error().message(),
            "this track is at infinity and its normal is fixed by its bearing");
  EXPECT_EQ(tilt_patch(t, edited, {0, 0, 0}).error().message(), "(0, 0, 0) is not a direction");
}

TEST(Placement, TranslateCarriesTheKeypoints) {
  const rc::EditedReconstruction edited(testing::small_base());
  const EditableTrack t = patch_track();
  // A displacement of 1e-8 units is reported as no change.
  EXPECT_FALSE(translate_patch(t, edited, {1e-8, 0, 0})->second.changed);
  const auto [moved, r] = *translate_patch(t, edited, {1, 0, 0});
  EXPECT_EQ(r.center, (Vec3{1, 0, 0}));
  EXPECT_EQ(moved.track_stage()->position, (Vec3{1, 0, 0}));
  EXPECT_EQ(r.moved, 1.0);
  EXPECT_EQ(r.placed, 3u);
  // f 500 at depth 5: one unit is 100 px.
  EXPECT_NEAR((*moved.observations[0].track->keypoint)[0], 420.0f, 1e-3);
  EXPECT_NEAR((*moved.observations[1].track->keypoint)[0], 320.0f, 1e-3);
  EXPECT_FALSE(moved.track_stage()->bitmap);

  EditableTrack far = t;
  far.track_stage()->frame = OrientedPatch::from_infinity_direction({0, 0, -1}, {0, 1, 0}, {0.1, 0.1});
  far.track_stage()->at_infinity = true;
  // At infinity a move along the normal is refused, while the in-plane move below is accepted.
  EXPECT_EQ(translate_patch(far, edited, {0, 0, 1}).error().message(),
            "this track is at infinity and its normal is fixed by its bearing");
  const auto [turned, rf] = *translate_patch(far, edited, {0.5, 0, 0});
  // The centre of a patch at infinity is a unit direction. Adding 0.5 along u would stretch it to
  // √1.25 ≈ 1.118, so the step has to normalise it again.
  EXPECT_NEAR(orvane_core_base::geometry::norm(turned.track_stage()->frame->center), 1.0, 1e-15);
  EXPECT_EQ(translate_patch(t, edited, {NAN, 0, 0}).error().message(), "(NaN, 0, 0) is not a displacement");
}

TEST(Placement, TranslateToPixelMovesTheCentreUnderThePointer) {
  const rc::EditedReconstruction edited(testing::small_base());
  const auto [moved, r] = *translate_patch_to_pixel(patch_track(), edited, Viewpoint::image(0), {370, 240});
  // The pointer is 50 px right of the centre's projection, and 50 / 100 = 0.5 units.
  EXPECT_NEAR(r.center[0], 0.5, 1e-12);
  EXPECT_EQ(r.pixel, (Vec2d{370, 240}));
  const auto [again, r2] = *translate_patch_to_pixel(patch_track(), edited, Viewpoint::observation(0), {330, 240});
  ASSERT_TRUE(r2.pixel);
  // Seen from an observation, the reported pixel is compared with a tolerance, unlike the exact
  // match for an image viewpoint above.
  EXPECT_NEAR((*r2.pixel)[0], 330.0, 1e-3);
  EXPECT_EQ(translate_patch_to_pixel(patch_track(), edited, Viewpoint::image(9), {1, 1}).error().message(),
            "image 9 is not in this reconstruction");
}

TEST(Placement, ResizeAboutTheCentreOrHoldingAnEdge) {
  const rc::EditedReconstruction edited(testing::small_base());
  const EditableTrack t = patch_track();
  EXPECT_FALSE(resize_patch(t, edited, 0.1, std::nullopt)->second.changed);
  // Zero is refused like a negative size; it is not raised to some minimum.
  EXPECT_EQ(resize_patch(t, edited, 0, std::nullopt).error().message(), "0 is not a size");
  EXPECT_EQ(resize_patch(t, edited, -1, std::nullopt).error().message(), "-1 is not a size");
  const auto [bigger, r] = *resize_patch(t, edited, 0.2, std::nullopt);
  EXPECT_EQ(bigger.track_stage()->frame->half_extent, (Vec2d{0.2, 0.2}));
  // Resizing about the centre leaves the sightings exactly as they were, because the centre they
  // are tied to has not moved.
  EXPECT_EQ(bigger.observations[0].track->keypoint, t.observations[0].track->keypoint);
  EXPECT_EQ(r.was, 0.1);
  const auto [edged, re] = *resize_patch(t, edited, 0.2, *Edge::parse("+u"));
  // The −u edge stays at x = −0.1.
  EXPECT_NEAR(edged.track_stage()->frame->center[0], 0.1, 1e-15);
  EXPECT_NEAR(edged.track_stage()->frame->center[0] - 0.2, -0.1, 1e-15);
  // Holding an edge moves the centre by 0.1 units, so the keypoint follows by 10 px, from 320 to
  // 330.
  EXPECT_NEAR((*edged.observations[0].track->keypoint)[0], 330.0f, 1e-3);
  // Dragging the +v edge to 20 px above the centre in image 0: the −v edge holds at 10 px below.
  const auto [dragged, rd] = *resize_patch_to_pixel(t, edited, Viewpoint::observation(0), *Edge::parse("+v"), {320, 220});
  // Pixel row 220 lies at y = 0.2 and the held edge at y = −0.1. Half of the 0.3 between them is
  // 0.15, and their midpoint is 0.05.
  EXPECT_NEAR(rd.half, 0.15, 1e-12);
  EXPECT_NEAR(dragged.track_stage()->frame->center[1], 0.05, 1e-12);
}

TEST(Placement, ClusterOutlineGestures) {
  const rc::EditedReconstruction edited(testing::small_base());
  const EditableTrack c = seed_track({100, 100}, kIdentityShape);
  // The outline spans 6 px each side of x = 100. Dragging +u to 94 puts it on the held −u edge and
  // leaves no width.
  EXPECT_EQ(resize_patch_to_pixel(c, edited, Viewpoint::observation(0), *Edge::parse("+u"), {94, 100}).error().message(),
            "0 is not a size");
  // The new width is 112 − 94 = 18 px, so the half-width is 9 and the factor 9 / 6 = 1.5. It
  // scales both columns of the shape, and the seed moves to the midpoint, 103.
  const auto [grown, r] = *resize_patch_to_pixel(c, edited, Viewpoint::observation(0), *Edge::parse("+u"), {112, 100});
  // G = 1.5: the +u edge reaches x 112, the −u edge stays at 94.
  EXPECT_EQ(grown.observations[0].cluster->seed_shape, (Shape2{{{1.5, 0}, {0, 1.5}}}));
  EXPECT_EQ(grown.observations[0].cluster->seed_position, (Vec2d{103, 100}));
  EXPECT_EQ(r.half, 9.0);
  EXPECT_EQ(r.was, 6.0);
  // A cluster has no common patch to drag, so the viewpoint must name the observation whose
  // outline is meant.
  EXPECT_EQ(resize_patch_to_pixel(c, edited, Viewpoint::image(0), *Edge::parse("+u"), {1, 1}).error().message(),
            "that is a track-stage step and this track is a cluster");

  EXPECT_FALSE(shape_observation(c, 0, kIdentityShape)->second.changed);
  // The determinant is 1·4 − 2·2 = 0: the columns are parallel and the outline collapses to a
  // line.
  EXPECT_EQ(shape_observation(c, 0, {{{1, 2}, {2, 4}}}).error().message(), "the shape [[1, 2], [2, 4]] spans no area");
  EXPECT_EQ(shape_observation(patch_track(), 0, kIdentityShape).error().message(),
            "that is a cluster-stage step and this track is a track");
  EditableTrack refined = c;
  // A refined position differing from the seed at (100, 100) shows which of the two the new seed
  // takes. The score must go, since it was measured with the old shape.
  refined.observations[0].cluster->position = Vec2d{101, 102};
  refined.observations[0].cluster->zncc = 0.9;
  const auto [reshaped, rs] = *shape_observation(refined, 0, {{{2, 0}, {0, 2}}});
  EXPECT_TRUE(rs.changed);
  EXPECT_EQ(*reshaped.observations[0].cluster,
            ClusterMeasurement::seed({101, 102}, {{{2, 0}, {0, 2}}}));  // re-seeded where it is drawn
  // The first column has length 2, and 2 × 6 px = 12.
  EXPECT_EQ(rs.half_px, 12.0);
  EXPECT_EQ(rs.was_half_px, 6.0);
}

TEST(Placement, SightClampsAndPins) {
  const rc::EditedReconstruction edited(testing::small_base());
  const EditableTrack t = patch_track();
  const auto [sighted, r] = *sight_observation(t, edited, 1, {1000, -5});
  EXPECT_TRUE(r.clamped);
  EXPECT_EQ(r.clamped_from, (Vec2d{1000, -5}));
  // The valid range is half open, so x = 1000 lands on the largest double below the width of 640,
  // and y = −5 on 0.
  EXPECT_EQ(r.pixel, (Vec2d{std::nextafter(640.0, 0.0), 0.0}));
  EXPECT_TRUE(sighted.observations[1].pinned);
  EXPECT_FALSE(sighted.observations[1].track->reprojection_error);
  // A shift of 0.0005 px does not count as a change, yet the observation is still pinned. Callers
  // cannot use changed to tell whether a pin was set.
  const auto [still, r2] = *sight_observation(t, edited, 0, {320.0005, 240});
  EXPECT_FALSE(r2.changed);
  EXPECT_TRUE(still.observations[0].pinned);
  // Indices start at 0, so 3 is the first one past three observations.
  EXPECT_EQ(sight_observation(t, edited, 3, {1, 1}).error().message(),
            "observation 3 is past the 3 observations of this track");

  const EditableTrack c = seed_track({100, 100}, {{{2, 0}, {0, 2}}});
  const auto [moved, rc2] = *sight_observation(c, edited, 0, {50, 60});
  // Moving a cluster sighting seeds it afresh at the pixel but keeps its shape.
  EXPECT_EQ(*moved.observations[0].cluster, ClusterMeasurement::seed({50, 60}, {{{2, 0}, {0, 2}}}));
  EXPECT_NEAR(rc2.moved_px, std::hypot(50.0, 40.0), 1e-12);
}

}  // namespace
}  // namespace orvane_core::bench
