/*
 * Checks the camera models' distortion code with GoogleTest: parameter lists, the forward maps
 * from rays and ideal points to distorted points, their inverses, and the conditions under which a
 * ray has no image. Expected values come from closed forms, from carrying a point through
 * undistort and distort, or from comparing models that must agree. Several tests walk the list
 * from testing::moderate_cameras(), whose order matches the numeric model kinds, so indices such
 * as 8 and 9 select particular models. The last two tests pass cameras with altered focal lengths
 * to the usable:: checks and compare the refusal texts word for word.
 */
#include "orvane_core/camera/camera_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "orvane_core/camera/camera_test_models.hpp"
#include "orvane_core/camera/camera_usable.hpp"
#include "orvane_core/camera/parameter_registry.hpp"
#include "orvane_core/camera/distortion/kernels/equidistant.hpp"

namespace orvane_core::camera::intrinsics {
namespace {

using M = CameraModel;
constexpr double kPi = std::numbers::pi;

// Angle in radians from the length of the cross product and the dot product. Neither vector needs
// unit length, since both arguments of atan2 scale alike, and tiny angles stay accurate where acos
// of a value near 1 would lose digits.
double angle_between(const Vec3& a, const Vec3& b) {
  const Vec3 c{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  return std::atan2(std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]),
                    a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
}

TEST(CameraModelCatalogue, NamesNumbersAndParameterLists) {
  const auto cams = testing::moderate_cameras();
  // The two spline models have five fixed entries (focal length, principal point, theta_max,
  // coefficient count) and then one per coefficient, so their totals depend on how many
  // coefficients the listed cameras carry.
  const std::array<std::size_t, 15> counts{4, 3, 4, 5, 8, 8, 4, 5, 12, 16, 12, 4, 3, 5 + 5, 5 + 4};
  const std::array<std::string_view, 15> names{"PINHOLE",
                                               "SIMPLE_PINHOLE",
                                               "SIMPLE_RADIAL",
                                               "RADIAL",
                                               "OPENCV",
                                               "OPENCV_FISHEYE",
                                               "SIMPLE_RADIAL_FISHEYE",
                                               "RADIAL_FISHEYE",
                                               "THIN_PRISM_FISHEYE",
                                               "RAD_TAN_THIN_PRISM_FISHEYE",
                                               "FULL_OPENCV",
                                               "EQUIRECTANGULAR",
                                               "EQUIDISTANT_FISHEYE",
                                               "ORVANE_FISHEYE",
                                               "ORVANE_PINHOLE"};
  for (std::size_t i = 0; i < 15; ++i) {
    const CameraModel& m = cams[i].model;
    // List position and enum value must agree, because other tests pick models by index.
    EXPECT_EQ(static_cast<std::size_t>(m.kind()), i);
    EXPECT_EQ(m.name(), names[i]);
    const ParameterNames p = m.parameter_names();
    EXPECT_EQ(p.size(), counts[i]) << names[i];
    EXPECT_EQ(p[0] == "focal_length", is_single_focal(m.kind())) << names[i];
  }
  const ParameterNames spline = cams[13].model.parameter_names();
  EXPECT_EQ(spline.to_vector(),
            (std::vector<std::string>{"focal_length", "principal_point_x", "principal_point_y",
                                      "bspline_theta_max", "bspline_coeff_count", "bspline_c0", "bspline_c1",
                                      "bspline_c2", "bspline_c3", "bspline_c4"}));
  EXPECT_EQ(cams[9].model.parameter_names()[10], "tangential_distortion_p0");
  EXPECT_EQ(cams[8].model.parameter_names()[11], "thin_prism_sy1");
  const auto fp = cams[1].model.focal_principal();
  EXPECT_EQ(fp.fx, 500);
  EXPECT_EQ(fp.fy, 500);
  EXPECT_EQ(fp.cx, 410);
  EXPECT_EQ(fp.cy, 290);
}

TEST(CameraModelDistortion, IdentityModelsAndZeroCoefficients) {
  const Vec2 p{0.3, -0.2};
  // With zero coefficients the result must equal the input exactly, not just within a tolerance.
  EXPECT_EQ(CameraModel(M::OpenCv{1, 1, 0, 0, 0, 0, 0, 0}).distort(p), p);
  for (const CameraModel& m : {CameraModel(M::Pinhole{1, 2, 3, 4}), CameraModel(M::SimplePinhole{1, 2, 3}),
                               CameraModel(M::Equirectangular{1, 1, 0, 0})})
    EXPECT_EQ(m.undistort({2.5, -7.0}), (Vec2{2.5, -7.0}));
}

TEST(CameraModelDistortion, RaysOnAndBehindTheCameraPlaneHaveNoPerspectiveImage) {
  for (const auto& cam : testing::moderate_cameras()) {
    if (!is_perspective(cam.model.kind())) continue;
    // The camera looks along −Z, so z = 0 lies in the camera plane and z = 0.5 behind it; the
    // perspective division has no valid image for either.
    EXPECT_FALSE(cam.model.distort_ray({0.1, 0.2, 0.0})) << cam.model.name();
    EXPECT_FALSE(cam.model.distort_ray({0.1, 0.2, 0.5})) << cam.model.name();
  }
  const CameraModel fisheye = M::OpenCvFisheye{1, 1, 0, 0, 0, 0, 0, 0};
  const auto side = fisheye.distort_ray({1, 0, 0});
  ASSERT_TRUE(side);
  // The ray is 90° off axis and, with zero coefficients, the distorted radius is the angle itself.
  EXPECT_NEAR((*side)[0], kPi / 2, 1e-15);
  EXPECT_EQ((*side)[1], 0.0);
  // Straight behind the camera the azimuth is undefined; the expected result is the centre.
  EXPECT_EQ(fisheye.distort_ray({0, 0, 1}), (Vec2{0, 0}));
  // The canonical frame's Y is up, image y is down.
  const auto up = fisheye.distort_ray({0, 1, -1});
  ASSERT_TRUE(up);
  EXPECT_NEAR((*up)[1], -kPi / 4, 1e-15);
}

TEST(CameraModelDistortion, PolynomialInverseVersusWideAngleBlend) {
  const double k1 = -0.02;
  // Both models hold the same polynomial θ(1 − 0.02θ²), since the second coefficient of the other
  // one is 0. A difference between their rays for one point therefore comes from how they invert
  // it, not from the curve.
  const CameraModel simple = M::SimpleRadialFisheye{1, 0, 0, k1};
  const CameraModel radial = M::RadialFisheye{1, 0, 0, k1, 0};
  const Vec2 d{1.65, 0};  // between π/2 and 100°
  const Vec3 a = simple.undistort_to_ray(d);
  const Vec3 b = radial.undistort_to_ray(d);
  EXPECT_GT(angle_between(a, b), 1e-6);
  // The simple model's ray is the polynomial's exact inverse.
  const auto back = simple.distort_ray(a);
  ASSERT_TRUE(back);
  EXPECT_NEAR((*back)[0], 1.65, 1e-9);
  // With zero coefficients the polynomial and equidistant rays coincide, so the blend is the equidistant ray.
  const CameraModel plain = M::OpenCvFisheye{1, 1, 0, 0, 0, 0, 0, 0};
  for (double rho : {1.6, 1.7, 1.74}) {
    const Vec3 r = plain.undistort_to_ray({rho, 0});
    EXPECT_NEAR(r[0], std::sin(rho), 1e-12);
    EXPECT_NEAR(r[2], -std::cos(rho), 1e-12);
  }
  // With coefficients the blend moves smoothly from the polynomial ray at π/2 to the equidistant one at 100°.
  const CameraModel bent = M::OpenCvFisheye{1, 1, 0, 0, 0.05, 0, 0, 0};
  // π/2 and 100° in radians: the ends of the blend, measured on the distorted radius and not on
  // the recovered angle.
  const double lo = 1.5707963267948966, hi = 1.7453292519943295;
  const auto theta = distortion::kernels::equidistant::recover_theta_equidistant(lo, 0.05, 0, 0, 0);
  // At the lower end the ray is still purely the polynomial's. It must match the angle that solves
  // θ(1 + 0.05θ²) = π/2, about 1.426 rad, and not π/2 itself.
  EXPECT_NEAR(bent.undistort_to_ray({lo, 0})[0], std::sin(theta.theta), 1e-12);
  EXPECT_NEAR(bent.undistort_to_ray({hi, 0})[0], std::sin(hi), 1e-12);
  EXPECT_NEAR(bent.undistort_to_ray({1.8, 0})[0], std::sin(1.8), 1e-12);  // beyond 100°: equidistant only
  Vec3 previous = bent.undistort_to_ray({lo, 0});
  // Over the band the ray turns from about 1.426 to 1.745 rad, roughly 0.0064 rad a step on
  // average, so the bound of 0.01 leaves room for an uneven blend but catches a jump.
  for (int i = 1; i <= 50; ++i) {
    const double rho = lo + (hi - lo) * i / 50.0;
    const Vec3 r = bent.undistort_to_ray({rho, 0});
    EXPECT_LT(angle_between(r, previous), 0.01);  // no jump anywhere in the blend
    previous = r;
  }
}

TEST(CameraModelDistortion, FoldedFisheye) {
  const CameraModel folded = M::OpenCvFisheye{1, 1, 0, 0, -0.5, 0, 0, 0};
  const double t = 120.0 * kPi / 180.0;
  // At 120° the polynomial θ(1 − 0.5θ²) is about −2.5, a negative radius, and the ray must get no
  // image.
  EXPECT_FALSE(folded.distort_ray({std::sin(t), 0, -std::cos(t)}));
  const double fold = std::sqrt(2.0 / 3.0);  // 1 − 1.5θ² = 0
  const double height = fold * (1 - 0.5 * fold * fold);
  // The curve peaks at about 0.544, so no angle near the fold gives a radius 0.05 above that.
  // Recovery reports this through ok but still returns the fold angle, about 0.816 rad.
  const auto rec = distortion::kernels::equidistant::recover_theta_equidistant(height + 0.05, -0.5, 0, 0, 0);
  EXPECT_FALSE(rec.ok);
  EXPECT_NEAR(rec.theta, fold, 1e-9);
  // A radius of 0.4 lies under the peak, so a root exists at about 0.444 rad; putting the angle
  // back through the polynomial must return the radius.
  const auto below = distortion::kernels::equidistant::recover_theta_equidistant(0.4, -0.5, 0, 0, 0);
  EXPECT_TRUE(below.ok);
  EXPECT_NEAR(below.theta * (1 - 0.5 * below.theta * below.theta), 0.4, 1e-12);
  // Starting beyond the fold (slope not positive at the first guess) still finds the root below it.
  const auto far = distortion::kernels::equidistant::recover_theta_equidistant(0.5, -0.5, 0, 0, 0);
  EXPECT_TRUE(far.ok);
  EXPECT_NEAR(far.theta * (1 - 0.5 * far.theta * far.theta), 0.5, 1e-9);
}

TEST(CameraModelDistortion, OnAxisAndBehindRays) {
  for (const auto& cam : testing::moderate_cameras()) {
    const Vec3 r = cam.model.undistort_to_ray({0, 0});
    EXPECT_EQ(r[0], 0.0) << cam.model.name();
    EXPECT_EQ(r[1], 0.0) << cam.model.name();
    EXPECT_EQ(r[2], -1.0) << cam.model.name();
    if (is_angle_based(cam.model.kind())) {
      EXPECT_EQ(cam.model.distort_ray({0, 0, 3}), (Vec2{0, 0})) << cam.model.name();
    }
  }
  // Radius π means 180° off axis in the equidistant model, so the ray (sin π, 0, −cos π) points
  // straight back along +Z.
  const Vec3 behind = CameraModel(M::EquidistantFisheye{1, 0, 0}).undistort_to_ray({kPi, 0});
  EXPECT_NEAR(behind[0], 0.0, 1e-15);
  EXPECT_NEAR(behind[2], 1.0, 1e-15);
}

TEST(CameraModelDistortion, FixedPointUndistortion) {
  const CameraModel m = M::SimpleRadial{1, 0, 0, -0.1};
  const Vec2 d{0.4, -0.3};
  // Mapping forward again checks the inverse without a closed form for the root: the distorted
  // radius 0.5 belongs to an ideal radius of about 0.5135.
  const Vec2 back = m.distort(m.undistort(d));
  EXPECT_NEAR(back[0], d[0], 1e-10);
  EXPECT_NEAR(back[1], d[1], 1e-10);
  // A diverging iteration stops after its 100 steps and returns its last point.
  const CameraModel wild = M::SimpleRadial{1, 0, 0, -1};
  const Vec2 last = wild.undistort({2, 0});
  // The negated less-than lets NaN pass as well as infinity or a large number, since a diverging
  // iteration can end in any of them.
  EXPECT_FALSE(std::abs(last[0]) < 10.0);
}

TEST(CameraModelDistortion, ForwardInvertibility) {
  // The forward radius is r(1 − r²), whose slope 1 − 3r² reaches zero at r = √(1/3) ≈ 0.5774. The
  // points 0.5 and 0.57 lie before that turn, and the third point lies past it by a relative
  // 1e-12.
  const CameraModel m = M::SimpleRadial{1, 0, 0, -1};
  EXPECT_TRUE(m.forward_projection_invertible({0.5, 0}));
  EXPECT_TRUE(m.forward_projection_invertible({0.57, 0}));
  EXPECT_FALSE(m.forward_projection_invertible({std::sqrt(1.0 / 3.0) * (1 + 1e-12), 0}));
  EXPECT_FALSE(m.forward_projection_invertible({0.8, 0.3}));
  // At r = 0.8 the formula still gives an ordinary radius, 0.8(1 − 0.64) = 0.288, but a smaller
  // ideal radius gives the same value. Refusing the ray keeps the two from sharing one image
  // point.
  EXPECT_FALSE(m.distort_ray({0.8, 0, -1}));
  // OPENCV: the numeric determinant turns negative before the radial factor does.
  const CameraModel cv = M::OpenCv{1, 1, 0, 0, -0.3, 0, 0, 0};
  // At r = 1 the slope 1 − 0.9 = 0.1 is still positive. At 1.1 it is about −0.089 although the
  // radial factor 1 − 0.3 · 1.21 = 0.637 remains positive, so a test of the factor alone would
  // accept the second point.
  EXPECT_TRUE(cv.forward_projection_invertible({1.0, 0}));
  EXPECT_FALSE(cv.forward_projection_invertible({1.1, 0}));  // 1 − 0.9r² < 0 at r² > 1/0.9
}

TEST(CameraModelDistortion, HasDistortionThreshold) {
  // 1e-13 counts as zero and 1e-11 as distortion, which places the cut-off between them.
  EXPECT_FALSE(CameraModel(M::SimpleRadial{1, 0, 0, 1e-13}).has_distortion());
  EXPECT_TRUE(CameraModel(M::SimpleRadial{1, 0, 0, 1e-11}).has_distortion());
  // Just the last of the sixteen parameters exceeds the threshold, so the check has to reach the
  // end of the list.
  EXPECT_TRUE(CameraModel(M::RadTanThinPrismFisheye{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1e-11})
                  .has_distortion());
  EXPECT_FALSE(CameraModel(M::EquidistantFisheye{1, 0, 0}).has_distortion());
  // A spline with a single coefficient, or with a range of 0, does not count as distortion even
  // though its coefficients are non-zero.
  EXPECT_FALSE(CameraModel(M::OrvaneFisheye{1, 0, 0, 1.5, {0.3}}).has_distortion());
  EXPECT_FALSE(CameraModel(M::OrvanePinhole{1, 0, 0, 0.0, {0.3, 0.2}}).has_distortion());
  EXPECT_TRUE(CameraModel(M::OrvanePinhole{1, 0, 0, 1.0, {0.0, 0.2}}).has_distortion());
}

TEST(CameraModelDistortion, InactiveSplinesAreTheIdealModels) {
  const CameraModel equi = M::EquidistantFisheye{1, 0, 0};
  const CameraModel pin = M::SimplePinhole{1, 0, 0};
  // Two ways for a spline to be inactive: a single coefficient, or several that are all zero.
  for (const std::vector<double>& c : {std::vector<double>{0.3}, std::vector<double>{0, 0, 0}}) {
    const CameraModel fish = M::OrvaneFisheye{1, 0, 0, 1.5, c};
    const CameraModel spin = M::OrvanePinhole{1, 0, 0, 1.0, c};
    for (const Vec2 p : {Vec2{0.3, -0.4}, Vec2{1.2, 0.5}}) {
      EXPECT_EQ(fish.distort(p), equi.distort(p));
      EXPECT_EQ(fish.undistort(p), equi.undistort(p));
      EXPECT_EQ(fish.undistort_to_ray(p), equi.undistort_to_ray(p));
      EXPECT_EQ(spin.distort(p), pin.distort(p));
      EXPECT_EQ(spin.undistort(p), pin.undistort(p));
    }
    // z = 0.5 is behind the camera plane, where the fisheye pair still has an image and the
    // pinhole pair has none, so there is no matching check for spin.
    EXPECT_EQ(fish.distort_ray({1, 2, 0.5}), equi.distort_ray({1, 2, 0.5}));
  }
}

TEST(CameraModelDistortion, SplineFisheyeLimits) {
  // Falling end: x − 1.2(x/1.5)³ reaches zero again at θ ≈ 1.714 on the continuation.
  const CameraModel m = M::OrvaneFisheye{1, 0, 0, 1.5, {0.0, -1.2}};
  // At θ = 1 the curve gives 1 − 1.2(1/1.5)³ ≈ 0.644. Past 1.5 it continues along its end slope of
  // −1.4, so at 1.9 it has fallen to 0.3 − 0.56 = −0.26 and the ray has no image.
  EXPECT_TRUE(m.distort_ray({std::sin(1.0), 0, -std::cos(1.0)}));
  EXPECT_FALSE(m.distort_ray({std::sin(1.9), 0, -std::cos(1.9)}));
  // A radius above the end value 0.3 with a non-positive end slope is taken as the angle itself.
  const Vec3 r = m.undistort_to_ray({0.5, 0});
  EXPECT_NEAR(r[0], std::sin(0.5), 1e-15);
  EXPECT_NEAR(r[2], -std::cos(0.5), 1e-15);
  // Spline pinhole whose curve never gets above zero: undistort leaves the point alone.
  const CameraModel p = M::OrvanePinhole{1, 0, 0, 1.0, {0.0, -1.5}};
  EXPECT_EQ(p.undistort({0.4, 0.1}), (Vec2{0.4, 0.1}));
}

TEST(CameraModelDistortion, ThinPrismNewtonInvertsTheForwardMap) {
  const auto cams = testing::moderate_cameras();
  for (int i : {8, 9}) {
    const CameraModel& m = cams[i].model;
    // A moderate point, one farther out at radius 1.14, and one where the radius is nearly zero.
    for (const Vec2 p : {Vec2{0.3, -0.2}, Vec2{-0.9, 0.7}, Vec2{1e-3, 2e-3}}) {
      const Vec2 back = m.distort(m.undistort(p));
      EXPECT_NEAR(back[0], p[0], 1e-10) << m.name();
      EXPECT_NEAR(back[1], p[1], 1e-10) << m.name();
    }
  }
}

// The camera with every focal length set to `focal`.
CameraIntrinsics with_focal(const CameraIntrinsics& camera, double focal) {
  // Going through the record of names and values lets one helper serve the different models; the
  // prefix match also covers focal names that continue after focal_length.
  auto record = registry::zuvo_camera_from(camera);
  for (auto& [name, value] : record.parameters)
    if (name.starts_with("focal_length")) value = focal;
  auto out = CameraIntrinsics::try_from(record);
  // A failed conversion is recorded as a test failure and the unchanged camera returned, so the
  // caller continues without an empty optional being read.
  EXPECT_TRUE(out) << camera.model.name();
  return out ? *out : camera;
}

TEST(CameraUsable, EverySaneFocalIsUsableAndOneThePixelsOverflowIsNamed) {
  for (const auto& cam : testing::moderate_cameras()) {
    const std::string model(cam.model.name());
    // A focal of 5 puts the corners of 800 x 600 far beyond every fisheye's field; 1e9 is huge but sane.
    for (const double focal : {5.0, 500.0, 1e9})
      EXPECT_EQ(usable::unusable_camera(with_focal(cam, focal)), std::nullopt) << model << " " << focal;
    // 1e308 maps the pixels to rays and back, but the squared derivatives the solvers form overflow.
    const std::string first(cam.model.parameter_names()[0]);
    // with_focal changes the focal lengths alike, and the message names the first of them. The
    // index argument becomes "camera 3" in the text.
    EXPECT_EQ(usable::unusable_camera(3, with_focal(cam, 1e308)),
              "camera 3 (" + model + ") has " + first + " = 1e308; with it the camera's pixels do not map to finite "
              "rays and back");
  }
}

TEST(CameraUsable, ATableIsJudgedByTheCamerasNamedAndACameraOfSeveralByItsName) {
  const CameraIntrinsics good = testing::moderate_cameras().front();
  const CameraIntrinsics bent = with_focal(good, -1.0);
  const std::string model(good.model.name()), first(good.model.parameter_names()[0]);
  const std::string tail = " (" + model + ") has " + first + " = -1; a focal length must be a finite number greater than 0";
  const std::vector<CameraIntrinsics> table{good, bent, bent};
  // An unnamed camera is not looked at, nor an entry past the table; the first named one refused is.
  EXPECT_EQ(usable::unusable_camera_among(table, std::vector<std::uint32_t>{0, 0, 7}), std::nullopt);
  // Entries 1 and 2 are both refused and 2 is listed earlier, yet camera 1 is reported: the order
  // of the table decides, not the order of the naming.
  EXPECT_EQ(usable::unusable_camera_among(table, std::vector<std::uint32_t>{0, 2, 1}), "camera 1" + tail);
  EXPECT_EQ(usable::unusable_camera_named("dst", bent), "camera dst" + tail);
  EXPECT_EQ(usable::unusable_camera(bent), "the camera" + tail);
}

}  // namespace
}  // namespace orvane_core::camera::intrinsics
