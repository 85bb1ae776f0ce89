/*
 * Checks the report functions on cameras whose answers can be worked out by hand. Two small
 * builders supply a centred pinhole and an OPENCV_FISHEYE whose normalised radius is θ(1 + k1θ² +
 * k2θ⁴); other models are built in place. Expected values are arctangents for the pinhole, the
 * polynomial for the fisheye, and its peak or its crossing of π/2 for the fold and trust limits.
 * The extent tests recompute the maximum and the count from the returned samples.
 */
#include "orvane_core/camera/camera_report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace orvane_core::camera::report {
namespace {

using intrinsics::CameraModel;

CameraIntrinsics pinhole(double f, std::uint32_t w, std::uint32_t h) {
  return {CameraModel::Pinhole{f, f, w / 2.0, h / 2.0}, w, h};
}
CameraIntrinsics opencv_fisheye(double k1, double k2 = 0) {
  return {CameraModel::OpenCvFisheye{300, 300, 320, 240, k1, k2, 0, 0}, 640, 480};
}

TEST(CameraReport, CameraWithoutImage) {
  // The height and the distortion are real, so the empty results below come from the missing width
  // alone.
  const CameraIntrinsics c{CameraModel::OpenCv{500, 500, 0, 0, -0.1, 0, 0, 0}, 0, 480};
  EXPECT_FALSE(field_of_view(c));
  EXPECT_TRUE(radial_profile(c, 16, 0).empty());
  EXPECT_FALSE(equiv_focal_length_35mm(CameraIntrinsics{c.model, 0, 0}));
  const auto extent = distortion_extent(c, 16);
  EXPECT_TRUE(extent.samples.empty());
  EXPECT_EQ(extent.max_displacement_px, 0.0);
  EXPECT_EQ(extent.columns, 16u);
  EXPECT_EQ(extent.rows, 16u);  // no width: as many rows as columns
}

TEST(CameraReport, PinholeFieldOfViewAndFocalEquivalent) {
  const auto fov = field_of_view(pinhole(500, 1000, 600));
  ASSERT_TRUE(fov);
  EXPECT_NEAR(fov->horizontal_deg, 90.0, 1e-9);
  // Half the height over the focal length is 300 / 500 = 0.6; half the width gives 500 / 500 = 1,
  // hence 45° on each side above.
  EXPECT_NEAR(fov->vertical_deg, 2 * std::atan(0.6) * kDegreesPerRadian, 1e-9);
  EXPECT_NEAR(fov->diagonal_deg, 2 * std::atan(std::hypot(1.0, 0.6)) * kDegreesPerRadian, 1e-9);
  EXPECT_NEAR(fov->max_corner_off_axis_deg, fov->diagonal_deg / 2, 1e-9);

  // Decentred: the total is the angle between the edge rays, whatever the axis.
  const CameraIntrinsics shifted{CameraModel::Pinhole{500, 500, 300, 300}, 1000, 600};
  // From the principal point at 300 the left edge is 300 / 500 = 0.6 away and the right edge 700 /
  // 500 = 1.4. The image centre's ray lies between them in the same plane, so the two partial
  // angles add up to this total.
  EXPECT_NEAR(field_of_view(shifted)->horizontal_deg, (std::atan(1.4) + std::atan(0.6)) * kDegreesPerRadian,
              1e-9);
  EXPECT_GT(field_of_view(shifted)->max_corner_off_axis_deg, fov->max_corner_off_axis_deg);

  EXPECT_NEAR(*equiv_focal_length_35mm(pinhole(1000, 4000, 3000)), 1000 * kFullFrameDiagonalMm / 5000, 1e-12);
  EXPECT_FALSE(equiv_focal_length_35mm(opencv_fisheye(0.1)));
  EXPECT_FALSE(equiv_focal_length_35mm({CameraModel::Equirectangular{100, 100, 320, 240}, 640, 480}));
}

TEST(CameraReport, RadialProfileAgainstTheReference) {
  const auto one = radial_profile(opencv_fisheye(-0.1), 1, 30);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].theta_deg, 0.0);
  EXPECT_EQ(one[0].radius_px, 0.0);
  EXPECT_EQ(one[0].reference_radius_px, 0.0);

  const auto cam = opencv_fisheye(-0.1);
  const auto profile = radial_profile(cam, 9, 45);
  // Nine entries show that no angle up to the corner's was skipped.
  ASSERT_EQ(profile.size(), 9u);
  EXPECT_NEAR(profile.back().theta_deg, field_of_view(cam)->max_corner_off_axis_deg, 1e-12);
  for (const auto& s : profile) {
    const double t = s.theta_deg * kRadiansPerDegree;
    EXPECT_NEAR(s.reference_radius_px, 300 * t, 1e-9);            // equidistant
    EXPECT_NEAR(s.radius_px, 300 * t * (1 - 0.1 * t * t), 1e-9);  // the polynomial
  }
  // A pinhole has no distortion: both radii are f·tan θ.
  for (const auto& s : radial_profile(pinhole(500, 640, 480), 5, 10))
    EXPECT_NEAR(s.radius_px, s.reference_radius_px, 1e-9);
}

TEST(CameraReport, DisplacementAndReferenceProjection) {
  const CameraIntrinsics barrel{CameraModel::OpenCv{500, 500, 320, 240, -0.2, 0, 0, 0}, 640, 480};
  const auto s = displacement_at(barrel, 600, 400);
  ASSERT_TRUE(s);
  EXPECT_NEAR(s->x, 600, 1e-6);  // the pixel carried to its ray and back
  EXPECT_NEAR(s->y, 400, 1e-6);
  // A negative k1 pulls image points inwards, so the undistorted reference pixel lies farther out
  // than the pixel itself.
  EXPECT_GT(std::hypot(s->reference_x - 320, s->reference_y - 240), std::hypot(600.0 - 320, 400.0 - 240));
  EXPECT_NEAR(s->off_axis_deg, off_axis_angle_deg(barrel, 600, 400), 1e-12);

  EXPECT_FALSE(reference_project(barrel, {0, 0, 1}));  // behind a perspective camera
  const auto behind = reference_project(opencv_fisheye(0), {1, 0, 0.5});
  ASSERT_TRUE(behind);
  // The ray is about 116.6° off axis, so its radius is 300 · 2.034 ≈ 610 px and x about 930. That
  // is outside the 640 px image: the projection does not clip.
  EXPECT_NEAR((*behind)[0], 320 + 300 * std::atan2(1.0, -0.5), 1e-9);
  EXPECT_EQ(*reference_project(opencv_fisheye(0), {0, 0, -1}), (Vec2{320, 240}));
  const auto up = reference_project(pinhole(500, 640, 480), {0, 0.1, -1});
  EXPECT_NEAR((*up)[1], 240 - 50, 1e-12);  // camera Y up is image y down
}

TEST(CameraReport, DistortionExtentGrid) {
  const CameraIntrinsics big{CameraModel::OpenCv{2000, 2000, 2000, 1500, -0.05, 0, 0, 0}, 4000, 3000};
  const auto e = distortion_extent(big, 16);
  EXPECT_EQ(e.columns, 16u);
  EXPECT_EQ(e.rows, 12u);
  EXPECT_EQ(e.samples.size(), 16u * 12);
  // OPENCV has no fold test, so there is no limit for a sample to be beyond.
  EXPECT_FALSE(e.trusted_max_theta_deg);
  EXPECT_EQ(e.beyond_trust, 0u);
  double worst = 0;
  for (const auto& s : e.samples) worst = std::max(worst, s.displacement());
  EXPECT_EQ(e.max_displacement_px, worst);
  EXPECT_GT(worst, 1.0);
  // The first sample is the centre of the top-left cell.
  EXPECT_NEAR(e.samples[0].x, 4000 * 0.5 / 16, 1e-6);
  EXPECT_NEAR(e.samples[0].y, 3000 * 0.5 / 12, 1e-6);

  // 0 columns are raised to 1, and 1 · 3000 / 4000 = 0.75 rounds to one row.
  const auto zero = distortion_extent(big, 0);
  EXPECT_EQ(zero.columns, 1u);
  EXPECT_EQ(zero.rows, 1u);
  EXPECT_TRUE(distortion_extent(pinhole(500, 640, 480), 16).samples.empty());
}

TEST(CameraReport, FoldAndTrustedAngleOfPolynomialFisheyes) {
  // θ(1 − 0.5θ²) peaks at θ = √(2/3).
  const auto folding = opencv_fisheye(-0.5);
  const double peak = std::sqrt(2.0 / 3.0) * kDegreesPerRadian;
  ASSERT_TRUE(forward_fold_deg(folding));
  // The curve is flat at its peak, where comparing radii locates the angle less sharply than a
  // root search would; the tolerance is 1e-3 degrees.
  EXPECT_NEAR(*forward_fold_deg(folding), peak, 1e-3);
  // Both functions run the same search on the same bracket. The radius peaks near 0.544, well
  // short of π/2, so the fold is what ends the trusted range.
  EXPECT_NEAR(*trustworthy_max_theta_deg(folding), *forward_fold_deg(folding), 1e-9);
  EXPECT_NEAR(*max_distorted_radius(folding, peak), 0.544, 1e-3);

  // Without distortion, or for models without a fold test: nothing.
  const auto plain = opencv_fisheye(0);
  EXPECT_FALSE(forward_fold_deg(plain));
  EXPECT_FALSE(trustworthy_max_theta_deg(plain));
  EXPECT_TRUE(distortion_extent(plain, 16).samples.empty());
  // With −0.5 the polynomial folds and with 0.3 it grows, yet this model yields no limit in either
  // case.
  for (double k1 : {-0.5, 0.3}) {
    const CameraIntrinsics srf{CameraModel::SimpleRadialFisheye{300, 320, 240, k1}, 640, 480};
    EXPECT_FALSE(forward_fold_deg(srf));
    EXPECT_FALSE(trustworthy_max_theta_deg(srf));
  }

  // A growing polynomial is trusted up to where its radius reaches π/2.
  const auto growing = opencv_fisheye(0.1);
  const auto trusted = trustworthy_max_theta_deg(growing);
  ASSERT_TRUE(trusted);
  const double t = *trusted * kRadiansPerDegree;
  // The solution is about 1.334 rad, or 76.4°.
  EXPECT_NEAR(t * (1 + 0.1 * t * t), std::numbers::pi / 2, 1e-9);
  // Strictly less, because the bisection returns its lower end.
  EXPECT_LT(*max_distorted_radius(growing, *trusted), std::numbers::pi / 2);

  // The trusted angle splits the extent's samples.
  const CameraIntrinsics wide{CameraModel::OpenCvFisheye{150, 150, 320, 240, -0.5, 0, 0, 0}, 640, 480};
  // At focal length 150 the corners have a normalised radius of 400 / 150 ≈ 2.67, far past the
  // peak of 0.544, while samples near the centre stay under it. Both sides of the limit therefore
  // hold samples.
  const auto e = distortion_extent(wide, 16);
  ASSERT_TRUE(e.trusted_max_theta_deg);
  std::uint32_t beyond = 0;
  // The same negated comparison as in distortion_extent, so a NaN angle would be counted alike.
  for (const auto& s : e.samples) beyond += !(s.off_axis_deg <= *e.trusted_max_theta_deg);
  EXPECT_EQ(e.beyond_trust, beyond);
  EXPECT_GT(beyond, 0u);
  EXPECT_LT(beyond, e.samples.size());
}

TEST(CameraReport, MaxDistortedRadius) {
  // tan 45° = 1, and the focal length cancels because the radius is normalised.
  EXPECT_NEAR(*max_distorted_radius(pinhole(500, 640, 480), 45), 1.0, 1e-12);
  EXPECT_FALSE(max_distorted_radius(pinhole(500, 640, 480), 100));  // no pixel beside a pinhole
  // fx is 0 while fy is not: one zero focal length is enough to give nothing.
  EXPECT_FALSE(max_distorted_radius({CameraModel::Pinhole{0, 500, 320, 240}, 640, 480}, 10));
  EXPECT_EQ(*max_distorted_radius(opencv_fisheye(0), 0), 0.0);
}

}  // namespace
}  // namespace orvane_core::camera::report
