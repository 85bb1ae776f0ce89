/*
 * Checks the values behind the projection plot without drawing it: axis ticks, marker angles and
 * labels, axis ranges and legend wording. The camera cases follow the plot's own data path, where
 * Derived::compute feeds ranges(), and the resulting theta_end then bounds markers(). ranges() can
 * be empty, so its result is asserted before it is dereferenced.
 */
#include "vyo_explorer/intrinsics_detail/projection_plot.hpp"

#include <gtest/gtest.h>

namespace vyo_explorer::intrinsics_detail::projection_plot {
namespace {

namespace ci = orvane_core::camera::intrinsics;
using M = ci::CameraModel;

std::vector<std::string> labels(const std::vector<Marker>& marks) {
  std::vector<std::string> out;
  for (const auto& m : marks) out.push_back(m.label);
  return out;
}

TEST(ProjectionPlot, TicksStepByOneTwoOrFiveTimesAPowerOfTen) {
  // The raw spacing goes up to the next 1, 2 or 5 step: 73.5 / 8 ≈ 9.2 gives 10, and 1 / 4 = 0.25
  // gives 0.5 although 0.2 is nearer.
  EXPECT_EQ(ticks(0, 73.5, 8), (std::vector<double>{0, 10, 20, 30, 40, 50, 60, 70}));
  EXPECT_EQ(ticks(0, 1, 4), (std::vector<double>{0, 0.5, 1}));
  EXPECT_EQ(ticks(-1.12, 1.12, 4), (std::vector<double>{-1, 0, 1}));  // raw 0.56 steps by 1
  EXPECT_TRUE(ticks(3, 3, 4).empty());
  EXPECT_TRUE(ticks(5, 1, 4).empty());
}

TEST(ProjectionPlot, MarkersForEdgesCornersSplinesAndTheAsymptote) {
  {
    // A square image: both edge angles agree, so one "edge".
    const ci::CameraIntrinsics square{M::SimplePinhole{500, 400, 400}, 800, 800};
    const auto d = derived::Derived::compute(square);
    const auto r = ranges(d);
    ASSERT_TRUE(r);
    const auto marks = markers(square, d, r->theta_end);
    EXPECT_EQ(labels(marks), (std::vector<std::string>{"edge", "corner"}));
    EXPECT_EQ(legend_text(square), "ideal r = f·tan θ");
    EXPECT_EQ(reference_name(square), "a pinhole");
    EXPECT_FALSE(d.varies_with_azimuth);  // no band
  }
  {
    // The edges lie at atan(400/30) ≈ 85.7° and atan(500/30) ≈ 86.6°, the corner at about 87.3°,
    // so theta_end has to reach 90° for the asymptote to be listed.
    const ci::CameraIntrinsics wide{M::Pinhole{30, 30, 500, 400}, 1000, 800};
    const auto d = derived::Derived::compute(wide);
    const auto r = ranges(d);
    ASSERT_TRUE(r);
    const auto marks = markers(wide, d, r->theta_end);
    EXPECT_EQ(labels(marks), (std::vector<std::string>{"v edge", "h edge", "corner", "90° asymptote"}));
    EXPECT_EQ(marks.back().theta_deg, 90.0);
  }
  {
    const ci::CameraIntrinsics spline{M::OrvaneFisheye{300, 400, 300, 1.2, {0.01, -0.02}}, 800, 600};
    const auto d = derived::Derived::compute(spline);
    const auto r = ranges(d);
    ASSERT_TRUE(r);
    const auto marks = markers(spline, d, r->theta_end);
    ASSERT_FALSE(marks.empty());
    // Marker compares its angle exactly, so the conversion from 1.2 rad (about 68.75°) must give
    // the same double as this product.
    EXPECT_NE(std::find(marks.begin(), marks.end(), Marker{"spline domain", 1.2 * 57.29577951308232}), marks.end());
    EXPECT_EQ(legend_text(spline), "ideal r = f·θ");
  }
}

TEST(ProjectionPlot, RangesTrustAndFlatDifferences) {
  const ci::CameraIntrinsics flat{M::SimplePinhole{500, 320, 240}, 640, 480};
  const auto r = ranges(derived::Derived::compute(flat));
  ASSERT_TRUE(r);
  // An ideal pinhole has no difference to show, yet the axis keeps a nonzero height.
  EXPECT_DOUBLE_EQ(r->delta_lo, -1.12);
  EXPECT_DOUBLE_EQ(r->delta_hi, 1.12);
  EXPECT_EQ(r->trusted, derived::PROFILE_SAMPLES);
  // Nothing to span.
  EXPECT_EQ(ranges(derived::Derived::compute(ci::CameraIntrinsics{M::SimplePinhole{500, 0, 0}, 0, 0})), std::nullopt);
  // A fisheye polynomial that folds inside the frame: only the samples up to its trustworthy angle count.
  const ci::CameraIntrinsics folding{M::OpenCvFisheye{300, 300, 640, 480, -0.2, 0.0, 0.0, 0.0}, 1280, 960};
  // With θ(1 − 0.2θ²) the radius peaks at θ = √(1/0.6) ≈ 1.29 rad, about 74°, only some 258 px
  // from the centre.
  const auto d = derived::Derived::compute(folding);
  if (d.trustworthy_deg) {
    const auto fr = ranges(d);
    ASSERT_TRUE(fr);
    EXPECT_LT(fr->trusted, d.profile.size());
    for (std::size_t i = 0; i < fr->trusted; ++i) EXPECT_LE(d.profile[i].theta_deg, *d.trustworthy_deg);
  }
}

}  // namespace
}  // namespace vyo_explorer::intrinsics_detail::projection_plot
