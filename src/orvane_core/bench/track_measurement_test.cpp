/*
 * Checks the track slot for a scored reading, for a refusal with its own reason and for a blank
 * reading, then the cluster drift against hand-computed values. The slot cases share one view of a
 * synthetic texture and one patch at the origin.
 */
#include "orvane_core/bench/track_measurement.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "orvane_core/bench/bench_test_support.hpp"

namespace orvane_core::bench {
namespace {

using testing::track_observation;

// The values run from 7.5 to 247.5, so the cast to a byte cannot overflow. The phase shift per
// channel makes the three channels differ.
camera::image::ImageU8Pyramid textured(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> bytes(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (std::uint32_t c = 0; c < 3; ++c)
        bytes[(std::size_t{y} * w + x) * 3 + c] =
            static_cast<std::uint8_t>(127.5 + 120.0 * std::sin(0.31 * x + 0.7 * c) * std::cos(0.23 * y + 0.05 * x));
  return camera::image::ImageU8Pyramid::from_image(camera::image::ImageU8(w, h, 3, std::move(bytes)), 4);
}

TEST(TrackMeasurement, WritesTheReadingAndTheGeometry) {
  const testing::SmallViews v;
  const auto pyramid = textured(640, 480);
  const ProjectedImage view{v.views[0].camera, v.views[0].cam_from_world, pyramid};
  const OrientedPatch patch = OrientedPatch::from_center_normal({0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0.1, 0.1});
  Observation o = track_observation(0, {330, 240});
  o.track->walked_px = 3.0;
  o.track->walked_to = Vec2d{1, 2};
  // A stale value that must not survive: the new slot has to compute its own error.
  o.track->reprojection_error = 99.0;
  // The NaN middle score must become an empty optional without costing the reading its measured
  // flag.
  const Reading reading{0.93, NAN, {}, 1.5};
  const auto [m, measured] = track_measurement(o, reading, std::nullopt, view, patch, Vec3{0.1, 0, 0}, 24);
  EXPECT_TRUE(measured);
  EXPECT_EQ(m.zncc, 0.93);
  EXPECT_FALSE(m.zncc_middle);
  EXPECT_FALSE(m.reason);
  EXPECT_EQ(m.seed_shift_px, 1.5);
  EXPECT_EQ(m.keypoint, o.track->keypoint);
  EXPECT_EQ(m.walked_px, 3.0);
  EXPECT_EQ(m.walked_to, (Vec2d{1, 2}));
  EXPECT_NEAR(*m.projection_offset_px, 10.0, 1e-9);
  EXPECT_NEAR(*m.reprojection_error, 0.0, 1e-9);
  // Looser than the pixel checks because acos is steep near 1: a cosine off by 1e-16 already gives
  // about 1e-6 degrees.
  EXPECT_NEAR(*m.ray_angle_deg, 0.0, 1e-5);
  ASSERT_TRUE(m.self_similarity.radius);
  EXPECT_LE(*m.self_similarity.radius, 3.0);
  ASSERT_TRUE(m.self_similarity.ellipse);
  EXPECT_TRUE(m.self_similarity.ellipse->image_px);

  // With no reading the supplied reason is kept as it is, and with no position the reprojection
  // error stays empty.
  const auto [far, far_measured] = track_measurement(o, std::nullopt, Unmeasured{unmeasured::SeedTooFar{70, 64}}, view,
                                                     patch, std::nullopt, 24);
  EXPECT_FALSE(far_measured);
  EXPECT_EQ(far.reason, Unmeasured(unmeasured::SeedTooFar{70, 64}));
  EXPECT_FALSE(far.reprojection_error);
  const Reading nothing{NAN, NAN, {}, NAN};
  // A reading is present but NaN and no reason is given, so the fallback reason applies. The
  // default observation has no site, hence no offset.
  const auto [blank, blank_measured] = track_measurement(Observation{}, nothing, std::nullopt, view, patch, std::nullopt, 24);
  EXPECT_FALSE(blank_measured);
  EXPECT_EQ(blank.reason, Unmeasured(unmeasured::Unscored{}));
  EXPECT_FALSE(blank.projection_offset_px);
  EXPECT_FALSE(blank.seed_shift_px);
}

TEST(TrackMeasurement, ClusterShiftInTheSeedsFrame) {
  // One pixel of drift times 25 / (2·6) gives 25/12 grid pixels.
  EXPECT_NEAR(*cluster_shift_px({10, 10}, kIdentityShape, {11, 10}, 6.0, 25), 25.0 / 12.0, 1e-15);
  // A seed twice the size halves the drift in its own frame.
  EXPECT_NEAR(*cluster_shift_px({10, 10}, {{{2, 0}, {0, 2}}}, {10, 12}, 6.0, 25), 25.0 / 12.0, 1e-15);
  // The determinant is 1·4 − 2·2 = 0, so the shape has no inverse.
  EXPECT_FALSE(cluster_shift_px({10, 10}, {{{1, 2}, {2, 4}}}, {11, 10}, 6.0, 25));
  EXPECT_FALSE(cluster_shift_px({10, 10}, kIdentityShape, {11, 10}, 0.0, 25));
}

}  // namespace
}  // namespace orvane_core::bench
