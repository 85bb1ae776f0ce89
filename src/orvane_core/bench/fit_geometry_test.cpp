/*
 * Checks the geometric steps of a fit against values that can be worked out by hand. The tests
 * share framed, which builds a track-stage track around the origin, and most take their cameras
 * from SmallViews. The unequal extents in framed become 0.2 in fitting_patch, and the pixel and
 * grid distances expected further down follow from that size.
 */
#include "orvane_core/bench/fit_geometry.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "orvane_core/bench/bench_test_support.hpp"

namespace orvane_core::bench {
namespace {

namespace rc = orvane_core::reconstruction;
using testing::track_observation;

EditableTrack framed(std::vector<Observation> observations) {
  EditableTrack t;
  TrackStage ts;
  ts.position = Vec3{0, 0, 0};
  ts.frame = OrientedPatch::from_center_normal({0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0.1, 0.4});
  t.stage = ts;
  t.observations = std::move(observations);
  return t;
}

TEST(FitGeometry, Preconditions) {
  EXPECT_FALSE(fit_preconditions(EditableTrack{}));
  // The second observation is left at the helper's default verdict, which does not count as in.
  EditableTrack one = framed({track_observation(0, {1, 1}, 0.9, Verdict::In), track_observation(1, {1, 1})});
  EXPECT_EQ(fit_preconditions(one)->message(), "1 observations are in, and the track stage needs two or more");
  // The track still has only one observation in, so this also shows that a missing frame is
  // reported ahead of the count.
  one.track_stage()->frame.reset();
  EXPECT_EQ(fit_preconditions(one)->kind, FitError::Kind::NoPatchFrame);
  EXPECT_EQ(fitting_patch(*framed({}).track_stage()->frame).half_extent, (Vec2d{0.2, 0.2}));
  const rc::EditedReconstruction edited(testing::small_base());
  // A given level is judged on its own: zero is refused and does not fall back to the measured
  // noise.
  EXPECT_EQ(settle_noise(0.0, edited).error().message(),
            "the track cannot be classified as a point or a bearing: a noise level of 0 px weights no ray");
  EXPECT_EQ(settle_noise(0.75, edited), 0.75);
}

TEST(FitGeometry, TriangulatesTheSightings) {
  const testing::SmallViews v;
  const auto t = triangulate_rays(v.sightings_of({0.3, 0.2, 0.1}, 1.0), v.views, 0.5);
  ASSERT_TRUE(t);
  EXPECT_NEAR(t->triangulation.point[0], 0.3, 1e-9);
  EXPECT_NEAR(t->triangulation.point[2], 0.1, 1e-9);
  EXPECT_EQ(t->rays.directions.size(), 3u);
  const std::vector<Sighting> one{{{320, 240}, 0}};
  EXPECT_EQ(triangulate_rays(one, v.views, 0.5).error().kind, FitError::Kind::TooFewIn);
  // Two sightings pass the first count, but the NaN pixel yields no ray, so the second count
  // refuses.
  const std::vector<Sighting> broken{{{320, 240}, 0}, {{NAN, 240}, 1}};
  EXPECT_EQ(triangulate_rays(broken, v.views, 0.5).error().message(),
            "only 1 of the 2 in observations give a ray the camera model takes back to its pixel, and the track "
            "stage needs two or more");
  // The third observation is not in. Its pixel (1, 1) must not affect the point, which the first
  // two rays place at x = 0.
  const EditableTrack seeds = framed({track_observation(0, {320, 240}, 0.9, Verdict::In),
                                      track_observation(1, {220, 240}, 0.9, Verdict::In), track_observation(2, {1, 1})});
  EXPECT_NEAR(triangulate_in_seeds(seeds, v.views, 0.5)->triangulation.point[0], 0.0, 1e-9);
}

TEST(FitGeometry, FarFitsStayAtTheirSeed) {
  const testing::SmallViews v;
  EditableTrack t = framed({track_observation(0, {320, 240}), track_observation(0, {330, 240}), Observation{}});
  // Plants an old walk that the update has to clear, as checked below.
  t.observations[0].track->walked_px = 9.0;
  const OrientedPatch patch = fitting_patch(*t.track_stage()->frame);
  // Fits are keyed by observation index, not by image; the first two observations share image 0.
  Fits fits;
  fits[0] = Fit{{322.5, 240}, 0.9, 0.8, std::nullopt};  // 1.5 grid px at R 24: moves
  fits[1] = Fit{{350, 240}, 0.7, std::nullopt, std::nullopt};  // 12 grid px: stays
  // The patch spans 40 px in view 0, so 24 cells give 0.6 grid px per image px: a shift of 2.5 px
  // is 1.5 and a shift of 20 px is 12.
  const std::size_t kept = update_observations(t, fits, v.views, patch, 24);
  EXPECT_EQ(kept, 1u);
  EXPECT_EQ(t.observations[0].track->keypoint, (std::array<float, 2>{322.5f, 240}));
  EXPECT_FALSE(t.observations[0].track->walked_px);
  EXPECT_EQ(t.observations[1].track->keypoint, (std::array<float, 2>{330, 240}));
  EXPECT_NEAR(*t.observations[1].track->walked_px, 12.0, 1e-9);
  EXPECT_EQ(t.observations[1].track->walked_to, (Vec2d{350, 240}));
  EXPECT_EQ(t.observations[1].track->walked_zncc, 0.7);
  ASSERT_TRUE(t.observations[2].track);  // a blank slot, no site
  EXPECT_FALSE(t.observations[2].track->keypoint);
}

TEST(FitGeometry, PlacedFramesKeepTheirProjectedSize) {
  const testing::SmallViews v;
  const OrientedPatch fitting = fitting_patch(*framed({}).track_stage()->frame);
  const std::uint32_t in[] = {0, 1, 2};
  // Averages logarithms as place_frame does, so the means can agree closely even where the size in
  // a single view changes.
  const auto mean_size = [&](const OrientedPatch& p) {
    double s = 0;
    for (std::uint32_t i : in) s += std::log(*projected_size_px(p, v.views[i]));
    return std::exp(s / 3);
  };
  EXPECT_NEAR(*projected_size_px(fitting, v.views[0]), 20.0, 1e-9);  // 0.2 at depth 5 under f 500
  // Moving a point keeps its axes and extents, so any change in mean size here is made up by the
  // final rescaling.
  const OrientedPatch moved = place_frame(fitting, {0.1, 0.0, 0.0}, false, v.views, in);
  EXPECT_EQ(moved.center, (Vec3{0.1, 0.0, 0.0}));
  EXPECT_NEAR(mean_size(moved), mean_size(fitting), 1e-9);
  EXPECT_EQ(moved.half_extent[0], moved.half_extent[1]);
  // The point turns into a bearing, which covers the division by camera distance followed by the
  // rescaling.
  const OrientedPatch far = place_frame(fitting, {0.0, 0.0, -1.0}, true, v.views, in);
  EXPECT_EQ(far.w, 0.0);
  EXPECT_NEAR(mean_size(far), mean_size(fitting), 1e-6);
  // A bearing that stays a bearing keeps its half extent.
  const OrientedPatch still = place_frame(far, {0.0, 0.1, -1.0}, true, v.views, in);
  // Exact equality holds because this branch copies the extent without arithmetic; it relies on
  // far being square.
  EXPECT_EQ(still.half_extent, far.half_extent);
}

}  // namespace
}  // namespace orvane_core::bench
