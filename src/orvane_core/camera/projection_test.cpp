/*
 * Checks the camera projections in three ways: against values worked out by hand, against
 * independent calculations such as central differences and the C library's atan2 and asin, and
 * against each other. The single-element methods act as the reference for the batch and per-point
 * loops, which are mostly compared with them bit for bit, with NaN and missing pixels handled
 * apart. Many tests loop over the shared moderate_cameras list, and the bitwise ones add lenses
 * and inputs chosen for folds, spline edges, poles, overflow and signed zeros. Contract tests at
 * the end of the batch cases expect a throw when the output length differs from the input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/camera/camera_test_models.hpp"
#include "orvane_core/camera/projection_loops.hpp"
#include "orvane_core_base/geometry/primitives/rigid_transform.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::camera::intrinsics {
namespace {

using M = CameraModel;

// Returns the centres of a 17 × 13 division of the image, 221 pixels that stay off the border. The
// middle one, i = 8 and j = 6, is exactly the image centre: for 800 × 600 that is (400, 300), so
// lenses centred there are also tested on their axis.
std::vector<Vec2> pixel_grid(const CameraIntrinsics& cam) {
  std::vector<Vec2> out;
  for (int j = 0; j <= 12; ++j)
    for (int i = 0; i <= 16; ++i)
      out.push_back({cam.width * (i + 0.5) / 17.0, cam.height * (j + 0.5) / 13.0});
  return out;
}

Vec3 scaled(const Vec3& v, double s) { return {v[0] * s, v[1] * s, v[2] * s}; }

// Central differences of ray_to_pixel, independent of the camera's own Jacobian code.
std::optional<Mat2x3> differences(const CameraIntrinsics& cam, const Vec3& p) {
  // The step is ten times the one the camera's own numeric Jacobian uses, so for the models
  // without a closed form the two sides do not repeat the same arithmetic.
  const double h = 1e-5 * std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
  Mat2x3 j{};
  for (int k = 0; k < 3; ++k) {
    Vec3 a = p, b = p;
    a[k] += h;
    b[k] -= h;
    const auto pa = cam.ray_to_pixel(a), pb = cam.ray_to_pixel(b);
    // The caller asserts that a result exists, so a probe that leaves the lens's domain fails the
    // test instead of passing unnoticed.
    if (!pa || !pb) return std::nullopt;
    for (int r = 0; r < 2; ++r) j[r][k] = ((*pa)[r] - (*pb)[r]) / (2 * h);
  }
  return j;
}

// For every model, over a grid of pixels: the pixel's ray comes back to the pixel, the ray is a unit
// vector, and the Jacobian at points along it (at several depths) matches central differences.
TEST(CameraProjection, EveryModelRoundTripsAndHasMatchingJacobians) {
  std::vector<CameraIntrinsics> cams;
  for (const auto& c : testing::moderate_cameras()) cams.push_back(c);
  // Image corners at about 115° from the axis, for the angle-based models that need no blend there.
  cams.push_back({M::SimpleRadialFisheye{250, 400, 300, -0.02}, 800, 600});
  // The corner farthest from (410, 290) is (0, 600), about 514 px away, and 514 / 250 = 2.06 rad
  // or 118°, well behind the camera plane.
  cams.push_back({M::EquidistantFisheye{250, 410, 290}, 800, 600});
  cams.push_back({M::OrvaneFisheye{250, 400, 300, 2.2, {0.02, -0.03, 0.05, 0.04}}, 800, 600});
  // Spline domains that end inside the image, so that the outer pixels use the straight continuation.
  cams.push_back({M::OrvaneFisheye{400, 400, 300, 0.9, {0.01, -0.02, 0.03}}, 800, 600});
  // The image corner lies 500 px from the centre, a distorted radius of 500 / 500 = 1, which is
  // past the domain end of 0.6.
  cams.push_back({M::OrvanePinhole{500, 400, 300, 0.6, {0.005, -0.01, 0.02}}, 800, 600});
  for (const CameraIntrinsics& cam : cams) {
    SCOPED_TRACE(std::string(cam.model.name()));
    // These are the kinds for which ray_to_pixel_with_jacobian stays empty while pixel_jacobian
    // still answers by differences.
    const bool analytic =
        !is_polynomial_fisheye(cam.model.kind()) && cam.model.kind() != CameraModelKind::Equirectangular;
    for (const Vec2& px : pixel_grid(cam)) {
      const Vec3 ray = cam.pixel_to_ray(px);
      EXPECT_NEAR(ray[0] * ray[0] + ray[1] * ray[1] + ray[2] * ray[2], 1.0, 1e-12);
      const auto back = cam.ray_to_pixel(ray);
      // An assertion, because the lines after it dereference the optional.
      ASSERT_TRUE(back) << px[0] << ", " << px[1];
      EXPECT_NEAR((*back)[0], px[0], 1e-6);
      EXPECT_NEAR((*back)[1], px[1], 1e-6);

      // The pixel is the same at both depths, but the Jacobian falls with distance: its entries at
      // 0.5 are six times those at 3. A missing or wrong power of the depth would show here.
      for (double depth : {0.5, 3.0}) {
        const Vec3 p = scaled(ray, depth);
        const auto j = cam.pixel_jacobian(p);
        const auto d = differences(cam, p);
        ASSERT_TRUE(j);
        ASSERT_TRUE(d);
        // The entries grow with focal length over depth, so the tolerance grows with them; the 1
        // keeps it from vanishing where both diagonal entries are near zero.
        const double scale = 1.0 + std::abs((*d)[0][0]) + std::abs((*d)[1][1]);
        for (int r = 0; r < 2; ++r)
          for (int k = 0; k < 3; ++k) EXPECT_NEAR((*j)[r][k], (*d)[r][k], 1e-5 * scale) << r << k;
        const auto pj = cam.ray_to_pixel_with_jacobian(p);
        // Checks both directions: a closed form must be present for the analytic kinds and absent
        // for the rest.
        ASSERT_EQ(pj.has_value(), analytic);
        if (pj) {
          // Compared with the pixel of the unit ray, since moving along a ray must not move its
          // pixel.
          EXPECT_NEAR(pj->point[0], (*back)[0], 1e-9);
          EXPECT_NEAR(pj->point[1], (*back)[1], 1e-9);
        }
      }
    }
  }
}

TEST(CameraProjection, SimplePinholeWorkedValues) {
  const CameraIntrinsics cam{M::SimplePinhole{100, 50, 40}, 100, 80};
  const double s = 1 / std::sqrt(2.0);
  // The pixel is 150 − 50 = 100 px right of the centre, one focal length, so the ray leans 45° to
  // the right: (1, 0, −1) / √2.
  const Vec3 a = cam.pixel_to_ray({150, 40});
  EXPECT_NEAR(a[0], s, 1e-15);
  EXPECT_EQ(a[1], 0.0);
  EXPECT_NEAR(a[2], -s, 1e-15);
  // Here the pixel is 100 px below the centre. Pixel y grows downwards and ray y upwards, so the
  // ray's y is negative.
  const Vec3 b = cam.pixel_to_ray({50, 140});
  EXPECT_EQ(b[0], 0.0);
  EXPECT_NEAR(b[1], -s, 1e-15);
  EXPECT_NEAR(b[2], -s, 1e-15);
  EXPECT_EQ(cam.pixel_to_ray({50, 40}), (Vec3{0, 0, -1}));
  EXPECT_EQ(cam.ray_to_pixel({1, 0, -1}), (Vec2{150, 40}));
  EXPECT_FALSE(cam.ray_to_pixel({0, 0, 1}));
  // A ray in the camera plane has Z = 0 and is refused like one behind; the limit is Z < 0, not Z
  // ≤ 0.
  EXPECT_FALSE(cam.ray_to_pixel({1, 0, 0}));

  const CameraIntrinsics fish{M::EquidistantFisheye{100, 50, 40}, 100, 80};
  // Straight behind, no image direction is defined, and the expected answer is the principal point
  // rather than an empty result or a point on the circle at angle π.
  EXPECT_EQ(fish.ray_to_pixel({0, 0, 1}), (Vec2{50, 40}));
  const auto side = fish.ray_to_pixel({1, 0, 0});
  ASSERT_TRUE(side);
  // The ray is 90° off the axis, so it lands 100 · π/2 ≈ 157 px to the right of the centre.
  EXPECT_NEAR((*side)[0], 50 + 100 * std::numbers::pi / 2, 1e-12);
  EXPECT_EQ((*side)[1], 40.0);
}

TEST(CameraProjection, ProjectAndUnprojectUseTheCanonicalPlane) {
  for (const CameraIntrinsics& cam : testing::moderate_cameras()) {
    // The comparison takes the plane point (0.2, 0.1) as the ray (0.2, 0.1, −1), a reading this
    // test applies to the perspective kinds alone.
    if (!is_perspective(cam.model.kind())) continue;
    const auto r = cam.ray_to_pixel({0.2, 0.1, -1});
    ASSERT_TRUE(r);
    const Vec2 p = cam.project({0.2, 0.1});
    EXPECT_NEAR(p[0], (*r)[0], 1e-12) << cam.model.name();
    EXPECT_NEAR(p[1], (*r)[1], 1e-12) << cam.model.name();
    // Looser than the projection checks above, as the distorted models have to invert their
    // distortion here.
    const Vec2 back = cam.unproject(p);
    EXPECT_NEAR(back[0], 0.2, 1e-9) << cam.model.name();
    EXPECT_NEAR(back[1], 0.1, 1e-9) << cam.model.name();
  }
  const CameraIntrinsics pin{M::Pinhole{100, 120, 50, 40}, 100, 80};
  // Unequal focal lengths would expose a swap of fx and fy, and without distortion the round trip
  // has to hold almost to the last bit.
  const Vec2 u = pin.unproject(pin.project({0.2, 0.1}));
  EXPECT_NEAR(u[0], 0.2, 1e-15);
  EXPECT_NEAR(u[1], 0.1, 1e-15);
  EXPECT_LT(pin.project({0.2, 0.1})[1], 40.0);  // y up in the plane is up in the image
}

TEST(CameraProjection, HomogeneousPoints) {
  using orvane_core_base::geometry::RigidTransform;
  const CameraIntrinsics pin{M::Pinhole{100, 100, 50, 40}, 100, 80};
  const CameraIntrinsics fish{M::EquidistantFisheye{100, 50, 40}, 100, 80};
  const auto q = orvane_core_base::geometry::RotQuaternion::from_axis_angle({0, 1, 0}, 0.3).value();
  // Same rotation, different translations: the pair is there to show that a direction ignores
  // where the camera stands.
  const RigidTransform a{q, {1, 2, 3}}, b{q, {-5, 0, 9}};
  const Vec3 dir{0.1, 0.2, -1};
  // With w = 0 the translation is multiplied by zero and adds nothing, so the two pixels are
  // compared for exact equality.
  const auto pa = pin.project_homogeneous(a, dir, 0.0), pb = pin.project_homogeneous(b, dir, 0.0);
  ASSERT_TRUE(pa);
  ASSERT_TRUE(pb);
  EXPECT_EQ(*pa, *pb);
  // A finite point: the same as projecting R·X + t, and w scales like dividing the point by w.
  const Vec3 x{0.3, -0.2, -4};
  const auto direct = pin.ray_to_pixel(a.transform_point(x));
  // This is x doubled with w = 2, so the camera-frame point is 2·(R·x + t), which lies on the same
  // ray as the direct one.
  const auto viaw = pin.project_homogeneous(a, {0.6, -0.4, -8}, 2.0);
  ASSERT_TRUE(direct);
  ASSERT_TRUE(viaw);
  EXPECT_NEAR((*direct)[0], (*viaw)[0], 1e-9);
  EXPECT_NEAR((*direct)[1], (*viaw)[1], 1e-9);
  // On the camera plane: no pinhole pixel, but a fisheye one.
  const RigidTransform id{};
  EXPECT_FALSE(pin.project_homogeneous(id, {1, 0, 0}, 1.0));
  // At 90° from the axis the equidistant lens still has a pixel, so the Z test in
  // project_homogeneous must apply to perspective kinds alone.
  EXPECT_TRUE(fish.project_homogeneous(id, {1, 0, 0}, 1.0));
}

TEST(CameraProjection, JacobianWorkedValuesAndAbsences) {
  const CameraIntrinsics pin{M::Pinhole{100, 100, 0, 0}, 100, 80};
  // By hand with Z² = 16: fx / 4 = 25 and fx·1 / 16 = 6.25 in the first row, fy / −4 = −25 and
  // −fy·2 / 16 = −12.5 in the second. All of these are exact in binary, so equality can be tested.
  const auto j = pin.pixel_jacobian({1, 2, -4});
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, (Mat2x3{{{25, 0, 6.25}, {0, -25, -12.5}}}));
  const CameraIntrinsics fish{M::OpenCvFisheye{100, 100, 0, 0, 0.1, 0, 0, 0}, 100, 80};
  const CameraIntrinsics equi{M::Equirectangular{100, 100, 0, 0}, 100, 80};
  EXPECT_FALSE(pin.pixel_jacobian({0, 0, 0}));
  // The zero vector has no length from which to scale a difference step, so numeric refuses it.
  EXPECT_FALSE(fish.pixel_jacobian({0, 0, 0}));
  // The ray is in front of both cameras and has a pixel; the result is empty because these models
  // have no closed-form Jacobian.
  EXPECT_FALSE(fish.ray_to_pixel_with_jacobian({0.1, 0.2, -1}));
  EXPECT_FALSE(equi.ray_to_pixel_with_jacobian({0.1, 0.2, -1}));
  EXPECT_TRUE(equi.pixel_jacobian({0.1, 0.2, -1}));
  // Angle-based analytic Jacobians also hold beside and behind the camera.
  const CameraIntrinsics srf{M::SimpleRadialFisheye{100, 0, 0, -0.02}, 100, 80};
  // The first point has Z = 0, exactly beside the camera, and the second has Z > 0, behind it. A
  // perspective lens would be empty for both.
  for (const Vec3 p : {Vec3{1, 0.5, 0}, Vec3{0.7, -0.4, 0.8}}) {
    const auto a = srf.pixel_jacobian(p);
    const auto d = differences(srf, p);
    ASSERT_TRUE(a);
    ASSERT_TRUE(d);
    for (int r = 0; r < 2; ++r)
      for (int k = 0; k < 3; ++k) EXPECT_NEAR((*a)[r][k], (*d)[r][k], 1e-4);
  }
  // On the axis in front: the pinhole Jacobian; straight behind: none.
  const auto axis = srf.ray_to_pixel_with_jacobian({0, 0, -2});
  ASSERT_TRUE(axis);
  EXPECT_EQ(axis->jacobian, (Mat2x3{{{50, 0, 0}, {0, -50, 0}}}));
  EXPECT_FALSE(srf.ray_to_pixel_with_jacobian({0, 0, 2}));
}

TEST(CameraProjection, PixelRadiusToAngleAndWorld) {
  const CameraIntrinsics pin{M::SimplePinhole{500, 0, 0}, 100, 80};
  // 5 px at focal length 500 is 0.01 rad, and at depth 2 the same 5 px span 0.02 units.
  EXPECT_NEAR(pin.pixel_radius_to_angle({0, 0, -2}, 5), 0.01, 1e-15);
  EXPECT_NEAR(pin.pixel_radius_to_world({0, 0, -2}, 5), 0.02, 1e-15);
  // A zero vector has no direction for the cosine term, so the answer comes from the last
  // fallback, the first parameter, which is the focal length here.
  EXPECT_EQ(pin.pixel_radius_to_angle({0, 0, 0}, 5), 5.0 / 500);
  const CameraIntrinsics equi{M::EquidistantFisheye{300, 0, 0}, 100, 80};
  // The mapping is linear in the angle, so the answer is the same in front, behind and for a zero
  // vector, exactly.
  for (const Vec3 p : {Vec3{0, 0, -1}, Vec3{3, 1, 2}, Vec3{0, 0, 0}})
    EXPECT_EQ(equi.pixel_radius_to_angle(p, 6), 6.0 / 300);
  // The point's distance of 1e-9 is below the floor, so 1e-6 takes its place in the product.
  EXPECT_EQ(equi.pixel_radius_to_world({0, 0, 1e-9}, 6), 6.0 * 1e-6 / 300);
  // Through the Jacobian: a pinhole with unequal focal lengths is limited by its smaller focal length.
  const CameraIntrinsics wide{M::Pinhole{400, 500, 0, 0}, 100, 80};
  // At depth 2 the eigenvalues of J·Jᵀ are 200² and 250². The smaller gives 200 px per unit, so 4
  // px are 0.02 units or 0.01 rad.
  EXPECT_NEAR(wide.pixel_radius_to_angle({0, 0, -2}, 4), 4.0 / 400, 1e-12);
  EXPECT_NEAR(wide.pixel_radius_to_world({0, 0, -2}, 4), 4.0 * 2 / 400, 1e-12);
  // Behind a pinhole there is no Jacobian: the first focal length decides.
  EXPECT_EQ(wide.pixel_radius_to_angle({0, 0, 2}, 4), 4.0 / 400);
  // The world fallback multiplies by the point's distance of 2, which the angle fallback above
  // does not need.
  EXPECT_EQ(wide.pixel_radius_to_world({0, 0, 2}, 4), 4.0 * 2 / 400);
}

TEST(CameraProjection, BatchesKeepOrderAndMatchSingleElements) {
  const CameraIntrinsics pin{M::SimplePinhole{100, 50, 40}, 100, 80};
  // One ray in front and one behind, so that a swapped order or a dropped entry would be seen at
  // once.
  const std::vector<Vec3> two{{0, 0, -1}, {0, 0, 1}};
  const auto r = pin.ray_to_pixel_batch(two);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], (Vec2{50, 40}));
  EXPECT_FALSE(r[1]);
  EXPECT_TRUE(pin.ray_to_pixel_batch({}).empty());

  for (const CameraIntrinsics& cam : testing::moderate_cameras()) {
    std::vector<Vec2> pixels;
    // 20000 pixels are well over the piece size of 4096, so the work can be divided among threads
    // and a mistake in a piece's offset would show.
    for (int i = 0; i < 20000; ++i) pixels.push_back({(i * 37) % 800 + 0.25, (i * 11) % 600 + 0.75});
    const auto rays = cam.pixel_to_ray_batch(pixels);
    const auto back = cam.ray_to_pixel_batch(rays);
    const auto projected = cam.project_batch(pixels);
    const auto unprojected = cam.unproject_batch(pixels);
    ASSERT_EQ(rays.size(), pixels.size());
    // A stride of 97 takes samples from the whole range and, being one more than a multiple of
    // four, steps through all four positions within a group of lanes.
    for (std::size_t i = 0; i < pixels.size(); i += 97) {
      EXPECT_EQ(rays[i], cam.pixel_to_ray(pixels[i]));
      EXPECT_EQ(back[i], cam.ray_to_pixel(rays[i]));
      EXPECT_EQ(projected[i], cam.project(pixels[i]));
      EXPECT_EQ(unprojected[i], cam.unproject(pixels[i]));
    }
  }
}

// The buffer batch of the perspective and fisheye lenses runs several rays at a time; every pixel must
// keep the single-element method's bits, including rays behind the camera, rays on the axis, rays past
// the lens's fold (strong distortion, wide angles), NaN and infinite components, and lengths that are
// not a multiple of the lane count.
// Spline lenses for the bitwise batch tests: moderate, with many knot spans, with domains that end
// inside the image, with curves that fold back, with a NaN coefficient on the last span, with a domain
// too small for its knot spacing, and inactive.
std::vector<CameraIntrinsics> spline_cameras() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The coefficient counts run from none to twelve, so the number of knot spans varies as well as
  // the curve's shape. Both spline models are present, as their domain is an angle in one and a
  // radius in the other.
  return {
      {M::OrvaneFisheye{400, 400, 300, 1.6, {0.01, -0.02, 0.03, -0.01, 0.02}}, 800, 600},
      {M::OrvaneFisheye{250, 400, 300, 0.9, {0.01, -0.02, 0.03, 0.05, -0.04, 0.02, 0.01, -0.03}}, 800, 600},
      {M::OrvaneFisheye{300, 400, 300, 2.4,
                        {0.01, -0.02, 0.03, 0.05, -0.04, 0.02, 0.01, -0.03, 0.02, 0.04, -0.01, 0.03}},
       800, 600},
      {M::OrvaneFisheye{400, 400, 300, 1.5, {0.0, -1.2}}, 800, 600},
      {M::OrvaneFisheye{300, 400, 300, 2.0, {0.05, -0.1, -0.6}}, 800, 600},
      {M::OrvaneFisheye{400, 400, 300, 3.0, {0.01, -0.02, 0.03, nan}}, 800, 600},
      {M::OrvaneFisheye{400, 400, 300, 1e-320, {0.01, 0.02}}, 800, 600},
      {M::OrvaneFisheye{400, 400, 300, 1.5, {0.0, 0.0, 0.0}}, 800, 600},
      {M::OrvaneFisheye{400, 400, 300, 1.5, {0.3}}, 800, 600},
      {M::OrvanePinhole{500, 400, 300, 1.2, {0.005, -0.01, 0.01, -0.02}}, 800, 600},
      {M::OrvanePinhole{500, 400, 300, 0.5, {0.02, -0.01, 0.03, 0.01, -0.02, 0.04, 0.0, 0.01, -0.01}}, 800, 600},
      {M::OrvanePinhole{500, 400, 300, 1.4, {0.01, -0.02, 0.03, 0.0, -0.01, 0.02, 0.01, -0.03, 0.02, 0.01}}, 800,
       600},
      {M::OrvanePinhole{500, 400, 300, 1.0, {0.0, -0.9}}, 800, 600},
      {M::OrvanePinhole{500, 400, 300, 2.0, {0.0, -2.5}}, 800, 600},
      {M::OrvanePinhole{500, 400, 300, 0.0, {0.3, 0.2}}, 800, 600},
      {M::OrvanePinhole{500, 400, 300, 1.0, {}}, 800, 600},
  };
}

TEST(CameraProjection, BufferBatchHasTheSingleElementBitsOnEveryRay) {
  std::vector<CameraIntrinsics> cams{
      {M::Pinhole{500, 480, 400, 300}, 800, 600},
      {M::SimplePinhole{500, 410, 290}, 800, 600},
      {M::SimpleRadial{500, 400, 300, -0.3}, 800, 600},
      {M::SimpleRadial{500, 400, 300, 0.2}, 800, 600},
      {M::Radial{500, 400, 300, -0.3, 0.02}, 800, 600},
      {M::OpenCv{500, 480, 400, 300, -0.35, 0.05, 0.01, -0.02}, 800, 600},
      {M::FullOpenCv{500, 480, 400, 300, -0.3, 0.03, 0.01, -0.005, 0.003, 0.1, -0.05, 0.01}, 800, 600},
      {M::OpenCvFisheye{500, 500, 640, 480, 0.05, 0.03, 0.0, -0.01}, 1280, 960},
      {M::OpenCvFisheye{500, 480, 640, 480, -0.3, 0.03, 0.01, -0.004}, 1280, 960},
      {M::SimpleRadialFisheye{400, 400, 300, -0.05}, 800, 600},
      {M::RadialFisheye{400, 400, 300, -0.25, 0.005}, 800, 600},
      {M::EquidistantFisheye{400, 400, 300}, 800, 600},
      {M::ThinPrismFisheye{400, 410, 400, 300, 0.05, -0.01, 0.001, -0.0005, 0.002, -0.0003, 0.0005, -0.0004}, 800,
       600},
      {M::RadTanThinPrismFisheye{400, 410, 400, 300, 0.09, 0.02, 0.0, -0.009, 0.0001, -0.00002, 0.001, -0.0005,
                                 0.0005, -0.0001, 0.0003, -0.0001},
       800, 600},
      {M::Equirectangular{800 / (2 * std::numbers::pi), 600 / std::numbers::pi, 400, 300}, 800, 600},
  };
  for (const CameraIntrinsics& cam : spline_cameras()) cams.push_back(cam);
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Vec3> rays;
  testing::UnitSequence next(0x2545F4914F6CDD1Dull);
  // The edges of the lanes' range test (2^1000, squares that overflow or underflow), where the lanes take
  // blocks of rays.
  for (const Vec3& edge : std::vector<Vec3>{{0x1p1000, 0, -1},
                                            {0, 0x1p1000, -1},
                                            {1, 0x1p1000, 1e-300},
                                            {0x1p511, -0x1p511, -1},
                                            {0x1p600, 0, 1},
                                            {4e-320, 0, -0.0},
                                            {4e-320, 1, 0},
                                            {1e-160, 1e-160, -1e-160}}) {
    rays.push_back(edge);
  }
  // Z = 1.2·next() − 1 leans to the front: a drawn value of 0.5 gives Z = −0.4, and values above
  // about 0.83 put the ray behind the camera.
  for (int i = 0; i < 3993; ++i) rays.push_back({4 * next() - 2, 4 * next() - 2, 1.2 * next() - 1.0});
  for (const Vec3& odd : std::vector<Vec3>{{0, 0, -1}, {0, 0, 0}, {1, 1, 0}, {0, 0, 1}, {nan, 0, -1}, {0, 0, nan},
                                           {inf, 0, -1}, {0, 0, -inf}, {1e300, 1e300, -1e-300}, {-0.0, 0, -1},
                                           {1e-16, 0, -1}, {1e-16, 1e-16, 1}, {1, 0, 0}, {0, -1, 1e-300},
                                           // poles, the longitude's cut behind, and signed zeros
                                           {0, 1, 0}, {0, -3, 0}, {-0.0, -1, -0.0}, {0, 2, 1e-300}, {0, 0.5, 1},
                                           {-0.0, 0.5, 1}, {0, 0, 1}, {-0.0, 0, 1}, {0, -0.0, 0}, {-0.0, 0, 0},
                                           {1, 2, inf}, {-inf, 1, 1}, {inf, 0, inf}, {0, inf, -1}, {0, 1, nan},
                                           {-0.0, 0, -inf}, {1e-170, 1e-170, 1e-170}, {1e200, 1e200, -1}}) {
    rays.push_back(odd);
  }
  for (const CameraIntrinsics& cam : cams) {
    SCOPED_TRACE(cam.model.name());
    // With 8 edge, 3993 drawn and 32 odd rays the full list has 4033, one more than a multiple of
    // four. Sizes 1 and 3 do not fill a group of four, while 6 and 70 leave two over.
    for (std::size_t n : {rays.size(), std::size_t{1}, std::size_t{3}, std::size_t{6}, std::size_t{70}}) {
      // Small sizes take the end of the list, so they consist of the odd rays; a size of 70 covers
      // all 32 of them.
      const std::span<const Vec3> in(rays.data() + rays.size() - n, n);
      // The fill value of 7 makes an entry that the batch never wrote differ from the expected
      // pixel.
      std::vector<Vec2> out(n, Vec2{7, 7});
      cam.ray_to_pixel_batch(in, out);
      std::size_t with_pixel = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const auto one = cam.ray_to_pixel(in[i]);
        if (one && (std::isnan((*one)[0]) || std::isnan((*one)[1]))) {
          // A NaN component stays NaN; its sign bit is not part of the result.
          EXPECT_EQ(std::isnan(out[i][0]), std::isnan((*one)[0])) << "ray " << i;
          EXPECT_EQ(std::isnan(out[i][1]), std::isnan((*one)[1])) << "ray " << i;
        } else if (one) {
          ++with_pixel;
          // Bytes are compared because == would accept +0 for −0.
          EXPECT_EQ(std::memcmp(out[i].data(), one->data(), sizeof(Vec2)), 0) << "ray " << i;
        } else {
          // An empty optional must appear in the buffer as NaN in both components, not in just
          // one.
          EXPECT_TRUE(std::isnan(out[i][0]) && std::isnan(out[i][1])) << "ray " << i;
        }
      }
      if (n == rays.size()) {
        // Guards against a test that passes without testing: more than a twentieth of the rays
        // must give a finite or infinite pixel, and at least one must not.
        EXPECT_GT(with_pixel, n / 20);
        EXPECT_LT(with_pixel, n);
      }
    }
  }
}

// The equirectangular pixel is (cx + fx·atan2(X, −Z), cy + fy·asin(−Y / |ray|)), computed here from the
// C library: within rounding on ordinary rays (closer near the poles, where asin magnifies the
// quotient's rounding), exactly on the poles and the cut behind the camera, and NaN where the ray has
// no direction.
TEST(CameraProjection, EquirectangularIsLongitudeAndLatitude) {
  const CameraIntrinsics cam{M::Equirectangular{100, 90, 320, 160}, 640, 320};
  const auto reference = [](const Vec3& r) {
    const double len = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    // Rounding can push −Y / |ray| slightly past 1, where asin would return NaN, so the quotient
    // is clamped. The focal lengths 100 and 90 differ so that a swap of the axes would show.
    return Vec2{320 + 100 * std::atan2(r[0], -r[2]), 160 + 90 * std::asin(std::clamp(-r[1] / len, -1.0, 1.0))};
  };
  testing::UnitSequence next(0x853C49E6748FEA9Bull);
  for (int i = 0; i < 20000; ++i) {
    const Vec3 r{4 * next() - 2, 4 * next() - 2, 4 * next() - 2};
    const auto p = cam.ray_to_pixel(r);
    ASSERT_TRUE(p);
    const Vec2 want = reference(r);
    // The slope of asin grows without bound towards ±1, so a rounding error in the quotient is
    // enlarged there. Rays above 0.9, about 64° of latitude, therefore get 1e-6 and the others
    // 1e-12.
    const double lat_slack = std::abs(r[1]) > 0.9 * std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]) ? 1e-6 : 1e-12;
    EXPECT_NEAR((*p)[0], want[0], 1e-12) << i;
    EXPECT_NEAR((*p)[1], want[1], lat_slack) << i;
  }
  constexpr double pi = std::numbers::pi, inf = std::numeric_limits<double>::infinity();
  // Both angles are in radians, and lat is positive downwards like the pixel's y, so a ray
  // pointing up has −π/2.
  struct Exact {
    Vec3 ray;
    double lon, lat;
  };
  // The sign of zero decides the longitude: with X = 0, Z = −0.0 gives atan2(0, +0) = 0, while Z =
  // +0 gives atan2(0, −0) = π. Likewise X = −0.0 straight behind lands on −π, the other edge of
  // the image.
  for (const Exact& e : {Exact{{0, -2, -0.0}, 0, pi / 2}, Exact{{0, -2, 0}, pi, pi / 2},
                         Exact{{0, 3, -0.0}, 0, -pi / 2}, Exact{{0, 0, 1}, pi, 0}, Exact{{-0.0, 0, 2}, -pi, 0},
                         Exact{{1, 0, 0}, pi / 2, 0}, Exact{{0, 0, -1}, 0, 0}, Exact{{-inf, 1, 1}, -pi / 2, 0}}) {
    const auto p = cam.ray_to_pixel(e.ray);
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)[0], 320 + 100 * e.lon) << e.ray[0] << " " << e.ray[1] << " " << e.ray[2];
    EXPECT_EQ((*p)[1], 160 + 90 * e.lat) << e.ray[0] << " " << e.ray[1] << " " << e.ray[2];
  }
  // For these the optional is filled and the latitude is NaN: the quotient is 0/0, ∞/∞ or contains
  // a NaN. Callers that test only for an empty optional would let such pixels through.
  for (const Vec3& r : {Vec3{0, 0, 0}, Vec3{1, inf, -1}, Vec3{0, -inf, 0}, Vec3{1, 0, std::nan("")}}) {
    const auto p = cam.ray_to_pixel(r);
    ASSERT_TRUE(p);
    EXPECT_TRUE(std::isnan((*p)[1]));
  }
}

// The same for the pixel rays of the Newton-undistorted lenses, over pixels inside and far outside the
// image (where the solve folds and the fixed-point fallback answers) and non-finite ones.
TEST(CameraProjection, PixelRayBatchHasTheSingleElementBitsOnEveryPixel) {
  std::vector<CameraIntrinsics> cams{
      {M::SimpleRadial{500, 400, 300, -0.3}, 800, 600},
      {M::SimpleRadial{500, 400, 300, 0.6}, 800, 600},
      {M::Radial{500, 400, 300, -0.3, 0.02}, 800, 600},
      {M::OpenCv{500, 480, 400, 300, -0.35, 0.05, 0.01, -0.02}, 800, 600},
      {M::FullOpenCv{500, 500, 400, 300, 0.3, 0.03, 0.0, 0.0, 0.0, -0.1, -0.05, 0.0}, 800, 600},
      {M::FullOpenCv{500, 480, 400, 300, -0.3, 0.03, 0.01, -0.005, 0.003, 0.1, -0.05, 0.01}, 800, 600},
      // The fisheyes: moderate, wide (far past π/2 and the blend), folding within the image, rising to π.
      {M::OpenCvFisheye{400, 410, 400, 300, 0.05, -0.01, 0.002, -0.0005}, 800, 600},
      {M::OpenCvFisheye{300, 300, 400, 300, -0.2, 0.01, 0.0, 0.0}, 800, 600},
      {M::OpenCvFisheye{200, 220, 400, 300, 0.02, 0.001, 0.0, 0.0}, 800, 600},
      {M::SimpleRadialFisheye{400, 400, 300, -0.05}, 800, 600},
      {M::SimpleRadialFisheye{300, 400, 300, -0.15}, 800, 600},
      {M::SimpleRadialFisheye{400, 400, 300, 0.0}, 800, 600},
      {M::SimpleRadialFisheye{150, 400, 300, 0.2}, 800, 600},
      {M::RadialFisheye{400, 400, 300, -0.05, 0.005}, 800, 600},
      {M::RadialFisheye{250, 400, 300, 0.1, -0.02}, 800, 600},
      {M::ThinPrismFisheye{400, 410, 400, 300, 0.05, -0.01, 0.001, -0.0005, 0.002, -0.0003, 0.0005, -0.0004}, 800, 600},
      {M::ThinPrismFisheye{250, 260, 400, 300, -0.15, 0.01, 0.004, -0.002, 0.0, 0.0, 0.003, -0.002}, 800, 600},
      {M::RadTanThinPrismFisheye{400, 410, 400, 300, 0.02, -0.01, 0.002, -0.0005, 0.0001, -0.00002, 0.001, -0.0005,
                                 0.0005, -0.0001, 0.0003, -0.0001},
       800, 600},
      {M::RadTanThinPrismFisheye{250, 250, 400, 300, -0.08, 0.004, 0.0, 0.0, 0.0, 0.0, 0.003, 0.002, 0.001, 0.0,
                                 -0.001, 0.0},
       800, 600},
      // Folded by its prism terms within the image, before its radial part folds.
      {M::RadTanThinPrismFisheye{320, 320, 400, 300, 0.0965, -0.0247, 0.0048, -0.0024, -0.00047, -0.00027,
                                 0.0013, -0.0126, -0.0024, 0.0167, 0.0031, 0.0116},
       800, 600},
      {M::ThinPrismFisheye{300, 300, 400, 300, 0.09, 0.02, -0.02, 0.015, 0.0, -0.009, 0.02, -0.01}, 800, 600},
      {M::EquidistantFisheye{400, 400, 300}, 800, 600},
      {M::EquidistantFisheye{60, 400, 300}, 800, 600},
      {M::Equirectangular{800 / (2 * std::numbers::pi), 600 / std::numbers::pi, 400, 300}, 800, 600},
      {M::Equirectangular{3, 2, 400, 300}, 800, 600},
  };
  for (const CameraIntrinsics& cam : spline_cameras()) cams.push_back(cam);
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Vec2> pixels;
  testing::UnitSequence next(0x9E3779B97F4A7C15ull);
  // Drawn values from 0 to 1 give x from −800 to 1600 and y from −600 to 1200, an image's width or
  // height beyond each side.
  for (int i = 0; i < 3001; ++i) pixels.push_back({2400 * next() - 800, 1800 * next() - 600});
  // The offsets of 1e-13 to 1e-10 px sit next to the principal point, where the radius is almost
  // zero and a division by it is most delicate. The large ones reach far past any fold.
  for (const Vec2& odd : std::vector<Vec2>{{400, 300}, {nan, 300}, {inf, 0}, {-inf, inf}, {1e12, -1e12}, {0, 0},
                                           {400 + 1e-13, 300}, {400, 300 - 1e-12}, {400, 300 - 1e-10}, {1e7, 300},
                                           {400, 1e6}}) {
    pixels.push_back(odd);
  }
  for (const CameraIntrinsics& cam : cams) {
    SCOPED_TRACE(cam.model.name());
    // The full list has 3012 pixels, a multiple of four, so the sizes 2 and 5 are what test an
    // unfilled group and a remainder of one.
    for (std::size_t n : {pixels.size(), std::size_t{2}, std::size_t{5}}) {
      const std::span<const Vec2> in(pixels.data() + pixels.size() - n, n);
      std::vector<Vec3> out(n, Vec3{7, 7, 7});
      cam.pixel_to_ray_batch(in, out);
      for (std::size_t i = 0; i < n; ++i) {
        const Vec3 one = cam.pixel_to_ray(in[i]);
        // Each component is judged by itself, so a NaN in one does not excuse the other two from
        // matching bit for bit.
        for (int c = 0; c < 3; ++c) {
          if (std::isnan(one[c])) {
            EXPECT_TRUE(std::isnan(out[i][c])) << "pixel " << i;
          } else {
            EXPECT_EQ(std::memcmp(&out[i][c], &one[c], sizeof(double)), 0) << "pixel " << i << " component " << c;
          }
        }
      }
    }
  }
}

TEST(CameraProjection, BatchesIntoACallersBuffer) {
  for (const CameraIntrinsics& cam : testing::moderate_cameras()) {
    SCOPED_TRACE(cam.model.name());
    std::vector<Vec2> pixels;
    // 9000 elements are more than two pieces of 4096, so the caller's buffer can be filled by
    // several tasks.
    for (int i = 0; i < 9000; ++i) pixels.push_back({(i * 53) % 800 + 0.5, (i * 7) % 600 + 0.5});
    std::vector<Vec3> rays(pixels.size());
    cam.pixel_to_ray_batch(pixels, rays);
    // The two overloads must agree exactly on all elements, not just on the sampled ones below.
    EXPECT_EQ(rays, cam.pixel_to_ray_batch(pixels));
    rays[5] = {0, 0, 1};  // behind: no pixel for the perspective models
    std::vector<Vec2> back(rays.size()), projected(pixels.size()), unprojected(pixels.size());
    cam.ray_to_pixel_batch(rays, back);
    cam.project_batch(pixels, projected);
    cam.unproject_batch(pixels, unprojected);
    // The optional form tells the two outcomes apart: where it holds a pixel the buffer must hold
    // the same one, and where it is empty the buffer must hold NaN.
    const auto optional_back = cam.ray_to_pixel_batch(rays);
    for (std::size_t i = 0; i < pixels.size(); i += 31) {
      if (i != 5) {
        EXPECT_EQ(rays[i], cam.pixel_to_ray(pixels[i]));
      }
      EXPECT_EQ(projected[i], cam.project(pixels[i]));
      EXPECT_EQ(unprojected[i], cam.unproject(pixels[i]));
      if (optional_back[i]) {
        EXPECT_EQ(back[i], *optional_back[i]);
      } else {
        EXPECT_TRUE(std::isnan(back[i][0]) && std::isnan(back[i][1]));
      }
    }
  }
  const CameraIntrinsics pin{M::SimplePinhole{100, 50, 40}, 100, 80};
  // The old contents of 7 must be overwritten in all three entries, including the one for the ray
  // behind the camera.
  std::vector<Vec2> out(3, Vec2{7, 7});
  const std::vector<Vec3> rays{{0, 0, -1}, {0, 0, 1}, {1, 0, -1}};
  pin.ray_to_pixel_batch(rays, out);
  EXPECT_EQ(out[0], (Vec2{50, 40}));
  EXPECT_TRUE(std::isnan(out[1][0]) && std::isnan(out[1][1]));
  // The ray (1, 0, −1) lands one focal length right of the centre: 50 + 100 = 150.
  EXPECT_EQ(out[2], (Vec2{150, 40}));
  // The buffer must be as long as the input.
  std::vector<Vec2> short_out(2);
  // Two entries for three rays: the length check has to throw before anything is written past the
  // end. The next line asks the same of project_batch, which has no lane form.
  EXPECT_THROW(pin.ray_to_pixel_batch(rays, short_out), orvane::ContractViolation);
  EXPECT_THROW(pin.project_batch(std::vector<Vec2>(3), short_out), orvane::ContractViolation);
  pin.project_batch({}, std::span<Vec2>{});  // empty in, empty out
}

TEST(CameraProjection, PerPointLoopsMatchTheSingleElementMethods) {
  for (const CameraIntrinsics& cam : testing::moderate_cameras()) {
    SCOPED_TRACE(cam.model.name());
    std::vector<Vec3> rays;
    // Z cycles through −1, −0.7, −0.4, −0.1 and 0.2, so one ray in five is behind the camera. The
    // periods 17, 13 and 5 share no factor, so no ray repeats within 300.
    for (int i = 0; i < 300; ++i)
      rays.push_back({(i % 17 - 8) * 0.07, (i % 13 - 6) * 0.06, -1.0 + (i % 5) * 0.3});
    rays.push_back({0, 0, 0});
    rays.push_back({0.2, 0.1, 1.0});  // behind
    // NaN is not caught by a test such as Z ≥ 0, so this ray checks that both paths carry it
    // through in the same way.
    rays.push_back({NAN, 0, -1});
    std::vector<std::optional<Vec2>> px(rays.size());
    std::vector<std::optional<PointJacobian>> pj(rays.size());
    ray_to_pixel_each(cam, rays, px);
    ray_to_pixel_with_jacobian_each(cam, rays, pj);
    for (std::size_t i = 0; i < rays.size(); ++i) {
      const auto want = cam.ray_to_pixel(rays[i]);
      // The two must agree on whether a pixel exists before either is dereferenced.
      ASSERT_EQ(px[i].has_value(), want.has_value()) << i;
      if (want) {
        // Both sides run the same single-element template here, so a NaN is held to the same bytes
        // too, unlike in the buffer tests.
        EXPECT_EQ(std::memcmp(px[i]->data(), want->data(), sizeof(Vec2)), 0) << i;
      }
      const auto want_j = cam.ray_to_pixel_with_jacobian(rays[i]);
      ASSERT_EQ(pj[i].has_value(), want_j.has_value()) << i;
      if (want_j) {
        // The point and the Jacobian are compared separately, so a failure tells which of the two
        // differs.
        EXPECT_EQ(std::memcmp(&pj[i]->point, &want_j->point, sizeof(Vec2)), 0) << i;
        EXPECT_EQ(std::memcmp(&pj[i]->jacobian, &want_j->jacobian, sizeof(Mat2x3)), 0) << i;
      }
    }
  }
  const CameraIntrinsics pin{M::SimplePinhole{100, 50, 40}, 100, 80};
  std::vector<std::optional<Vec2>> short_px(1);
  std::vector<std::optional<PointJacobian>> short_pj(1);
  const std::vector<Vec3> two{{0, 0, -1}, {1, 0, -1}};
  // One output for two inputs must throw in both loops, as they index the output by the input's
  // position.
  EXPECT_THROW(ray_to_pixel_each(pin, two, short_px), orvane::ContractViolation);
  EXPECT_THROW(ray_to_pixel_with_jacobian_each(pin, two, short_pj), orvane::ContractViolation);
}

TEST(CameraProjection, IntrinsicMatrixAndFocalReplacement) {
  // The indices used below depend on the order of moderate_cameras; inserting a lens there would
  // shift them.
  const auto cams = testing::moderate_cameras();
  EXPECT_EQ(cams[0].intrinsic_matrix(), (Mat3{{{500, 0, 400}, {0, 480, 300}, {0, 0, 1}}}));
  // A model with a single focal length repeats it on the diagonal, where the matrix above has 500
  // and 480.
  EXPECT_EQ(cams[2].intrinsic_matrix(), (Mat3{{{500, 0, 400}, {0, 500, 300}, {0, 0, 1}}}));

  const std::vector<double> five{0.1, 0.2, 0.3, 0.4, 0.5};
  EXPECT_EQ(cams[3].with_focal_bspline(999, five), cams[3]);  // RADIAL is not touched
  EXPECT_EQ(cams[2].with_focal_bspline(999, five), cams[2]);
  EXPECT_EQ(cams[12].with_focal_bspline(999, five).model.focal_principal().fx, 999);
  // Eight coefficients are replaced by five, so the number is free to change along with the
  // values.
  const CameraIntrinsics eight{M::OrvaneFisheye{300, 1, 2, 1.5, {1, 2, 3, 4, 5, 6, 7, 8}}, 10, 20};
  const CameraIntrinsics out = eight.with_focal_bspline(250, five);
  const auto* m = out.model.get_if<M::OrvaneFisheye>();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->f, 250);
  EXPECT_EQ(m->coefficients, five);
  // The domain end, the principal point and the image size carry over; the focal length and the
  // coefficients are what changes.
  EXPECT_EQ(m->theta_max, 1.5);
  EXPECT_EQ(m->cx, 1);
  EXPECT_EQ(out.height, 20u);
  // One coefficient is an inactive spline: stored as none, so the camera stays readable from its record.
  const CameraIntrinsics single = eight.with_focal_bspline(250, std::vector<double>{0.4});
  EXPECT_TRUE(single.model.get_if<M::OrvaneFisheye>()->coefficients.empty());
  // The shortened model must still pass the checked construction with the same image size.
  EXPECT_TRUE(CameraIntrinsics::checked(single.model, 10, 20));
}

}  // namespace
}  // namespace orvane_core::camera::intrinsics
