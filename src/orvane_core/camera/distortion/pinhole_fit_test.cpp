/*
 * Checks both fits against focal lengths that can be worked out by hand, for an undistorted source
 * and a barrel-distorted one, and against the refusals of unusable and non-perspective cameras.
 * Where a refusal is expected, its message is compared as well as the missing value. An empty
 * source image covers the search in which no focal is ever accepted.
 */
#include "orvane_core/camera/distortion/pinhole_fit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "orvane_core/camera/camera_usable.hpp"

namespace orvane_core::camera::distortion::pinhole_fit {
namespace {

using intrinsics::CameraModel;

const CameraModel::Pinhole* as_pinhole(const CameraIntrinsics& c) {
  return c.model.get_if<CameraModel::Pinhole>();
}

TEST(BestFitPinhole, PinholeSourceFitsHalfAPixelInsideItsEdges) {
  const CameraIntrinsics src{CameraModel::Pinhole{500, 500, 320, 240}, 640, 480};
  const auto inside = best_fit_inside_pinhole(src, 640, 480);
  const auto outside = best_fit_outside_pinhole(src, 640, 480);
  ASSERT_TRUE(inside && outside);
  for (const auto* c : {&*inside, &*outside}) {
    const auto* p = as_pinhole(*c);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->fx, p->fy);
    EXPECT_EQ(p->cx, 320.0);
    EXPECT_EQ(p->cy, 240.0);
    EXPECT_EQ(c->width, 640u);
    EXPECT_EQ(c->height, 480u);
  }
  // The left and right probes decide: they lie 319.5 from the centre and may reach 320 in the
  // source, so f = 500 · 319.5 / 320 = 499.21875. The top and bottom would allow 498.96.
  EXPECT_NEAR(as_pinhole(*inside)->fx, 499.21875, 1e-9);
  EXPECT_GE(as_pinhole(*inside)->fx, 499.21875);  // the bisection keeps an accepted upper end
  // The outermost source probes undistort to x = ±319.5 / 500 = ±0.639 and must stay within 320 of
  // the centre, so f is at most 320 / 0.639, about 500.78.
  EXPECT_NEAR(as_pinhole(*outside)->fx, 500.0 * 640 / 639, 1e-9);
  EXPECT_LE(as_pinhole(*outside)->fx, 500.0 * 640 / 639);

  // The principal point follows the requested size, not the source's 320 and 240.
  const auto smaller = best_fit_inside_pinhole(src, 320, 200);
  ASSERT_TRUE(smaller);
  EXPECT_EQ(as_pinhole(*smaller)->cx, 160.0);
  EXPECT_EQ(as_pinhole(*smaller)->cy, 100.0);
}

TEST(BestFitPinhole, ACameraTheRuleRefusesIsRefusedWithItsSentence) {
  // A focal of 1e308 overflows the projection arithmetic; -1 and NaN are no focal at all.
  for (const double f : {1e308, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    const CameraIntrinsics src{CameraModel::Pinhole{f, 500, 320, 240}, 640, 480};
    // The expected sentence comes from the rule itself, so the test holds the fits to passing it
    // on unchanged and does not fix its wording.
    const auto rule = orvane_core::camera::usable::unusable_camera(src);
    ASSERT_TRUE(rule.has_value()) << f;
    for (const auto& fit : {best_fit_inside_pinhole(src, 640, 480), best_fit_outside_pinhole(src, 640, 480)}) {
      ASSERT_FALSE(fit.has_value()) << f;
      EXPECT_EQ(fit.error().kind, orvane_core::camera::intrinsics::CameraIntrinsicsError::Kind::UnusableCamera);
      EXPECT_EQ(fit.error().message(), *rule);
    }
  }
}

TEST(BestFitPinhole, BarrelDistortionNarrowsBothAndOutsideMost) {
  const CameraIntrinsics src{CameraModel::OpenCv{500, 500, 320, 240, -0.2, 0, 0, 0}, 640, 480};
  // The temporary fit lives until the end of the full expression, so fx is read while the pointer
  // is still valid.
  const double inside = as_pinhole(*best_fit_inside_pinhole(src, 640, 480))->fx;
  const double outside = as_pinhole(*best_fit_outside_pinhole(src, 640, 480))->fx;
  // The middles of the top and bottom edges decide: y = 239.5 / 473.42 = 0.5059, shrunk by 1 − 0.2
  // · 0.2559 to 0.48, and 500 · 0.48 is the 240 available.
  EXPECT_NEAR(inside, 473.42, 0.01);
  // The corners decide here: (0.639, 0.479) undistorts to about (0.797, 0.598), and 320 / 0.7974
  // is about 401.3.
  EXPECT_NEAR(outside, 401.32, 0.01);
}

TEST(BestFitPinhole, RefusesNonPerspectiveModels) {
  const double pi = std::numbers::pi;
  const CameraIntrinsics refused[] = {
      {CameraModel::OrvaneFisheye{300, 320, 240, 1.6, {}}, 640, 480},
      {CameraModel::EquidistantFisheye{300, 320, 240}, 640, 480},
      {CameraModel::Equirectangular{640 / (2 * pi), 480 / pi, 320, 240}, 640, 480},
      {CameraModel::OpenCvFisheye{300, 300, 320, 240, 0, 0, 0, 0}, 640, 480},
  };
  for (const auto& c : refused) {
    for (const auto& r : {best_fit_inside_pinhole(c, 640, 480), best_fit_outside_pinhole(c, 640, 480)}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "camera model '" + std::string(c.model.name()) +
                    "' is not a perspective projection and cannot be converted to a pinhole");
    }
  }
  const CameraIntrinsics spline{CameraModel::OrvanePinhole{500, 320, 240, 1.2, {}}, 640, 480};
  EXPECT_TRUE(best_fit_inside_pinhole(spline, 640, 480));
  EXPECT_TRUE(best_fit_outside_pinhole(spline, 640, 480));
}

TEST(BestFitPinhole, SourceWithoutImageGivesTheWidestUpperBound) {
  // With width and height 0 no finite coordinate is inside, so 4 · 400 is rejected, hi becomes 16
  // · 400 and each midpoint only raises lo. As hi is never replaced, the comparison below can be
  // exact.
  const CameraIntrinsics empty{CameraModel::SimplePinhole{400, 0, 0}, 0, 0};
  const auto inside = best_fit_inside_pinhole(empty, 100, 100);
  ASSERT_TRUE(inside);
  EXPECT_EQ(as_pinhole(*inside)->fx, 16 * 400.0);
}

}  // namespace
}  // namespace orvane_core::camera::distortion::pinhole_fit
