/*
 * Checks the metrics against values worked out independently on a small synthetic scene: one
 * pinhole camera model shared by images spaced one unit apart along x. Projection and angle are
 * redone by hand, and the condition number is rebuilt from the eigenvalues of the rays' normal
 * matrix. The inverse depth is compared with a direct call to the triangulation library, so that
 * part tests the rays and noise passed in, not the library's formula. The remaining cases cover
 * input for which NaN or a shorter list is expected.
 */
#include "vyo_explorer/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "orvane_core/reconstruction/triangulation/bundle_triangulation.hpp"

namespace vyo_explorer::metrics {
namespace {

namespace rc = orvane_core::reconstruction;
using orvane_core::camera::intrinsics::CameraModel;
using orvane_core::camera::intrinsics::CameraIntrinsics;

// Pinhole fx 800, fy 810, principal point (320, 240); camera k at (k, 0, 0) looking down −Z.
rc::ImageTable table(int images) {
  rc::ImageTable t;
  t.cameras.push_back(CameraIntrinsics{CameraModel{CameraModel::Pinhole{800.0, 810.0, 320.0, 240.0}}, 640, 480});
  for (int k = 0; k < images; ++k) {
    rc::ZuvoImage image;
    image.name = "i" + std::to_string(k);
    // The translation is the negated centre because a world point maps to R·X + t and the images
    // are unrotated.
    image.translation_xyz = {-double(k), 0.0, 0.0};
    t.images.push_back(image);
  }
  return t;
}

// In front of the cameras, at depth 5 along −Z, and off both axes so that a swapped or flipped
// coordinate shows up.
const Vec3d X{0.2, -0.1, -5.0};

TEST(ObservationMetrics, ErrorAndAngleAgainstHandProjection) {
  const auto t = table(1);
  // x right, y down: u = cx + fx·X/−Z, v = cy − fy·Y/−Z.
  const double u = 320.0 + 800.0 * 0.2 / 5.0, v = 240.0 - 810.0 * -0.1 / 5.0;
  const auto [zero_error, zero_angle] =
      compute_observation_metrics({X[0], X[1], X[2], 1.0}, t.images[0], t.cameras[0], {float(u), float(v)});
  EXPECT_NEAR(zero_error, 0.0f, 1e-3f);
  // Looser than the pixel check: near zero angle the cosine is flat, so a tiny rounding error in
  // it grows through `acos`.
  EXPECT_NEAR(zero_angle, 0.0f, 1e-2f);

  const std::array<float, 2> seen{float(u + 3.0), float(v - 4.0)};
  const auto [error, angle] = compute_observation_metrics({X[0], X[1], X[2], 1.0}, t.images[0], t.cameras[0], seen);
  // Recomputed from the stored floats, since rounding keeps the offset from being exactly (3, −4)
  // and the error from being exactly 5.
  const double du = u - double(seen[0]), dv = v - double(seen[1]);
  EXPECT_NEAR(error, std::sqrt(du * du + dv * dv), 1e-4);
  // Undoes the projection at depth 1. The y term changes sign because pixel rows grow downwards
  // while the camera's y points up.
  const Vec3d r{(double(seen[0]) - 320.0) / 800.0, -(double(seen[1]) - 240.0) / 810.0, -1.0};
  const double nr = std::hypot(r[0], r[1], r[2]), nx = std::hypot(X[0], X[1], X[2]);
  const double c = (r[0] * X[0] + r[1] * X[1] + r[2] * X[2]) / (nr * nx);
  EXPECT_NEAR(angle, std::acos(c) * 180.0 / std::numbers::pi, 1e-4);

  // A direction at infinity is measured without the translation.
  auto moved = t.images[0];
  // If the translation were applied, this shift would move the projection by 100 · 800 / 5 = 16000
  // px, far outside the tolerance.
  moved.translation_xyz = {100.0, 0.0, 0.0};
  EXPECT_NEAR(compute_observation_metrics({X[0], X[1], X[2], 0.0}, moved, t.cameras[0], {float(u), float(v)}).first,
              0.0f, 1e-3f);
  // Behind the camera, and at the centre: no measure.
  for (const std::array<double, 4> p : {std::array<double, 4>{0.0, 0.0, 5.0, 1.0}, {0.0, 0.0, 0.0, 1.0}}) {
    const auto [e, a] = compute_observation_metrics(p, t.images[0], t.cameras[0], {1.0f, 1.0f});
    EXPECT_TRUE(std::isnan(e) && std::isnan(a));
  }
}

// The eigenvalues of a symmetric 3×3 matrix, closed form.
std::array<double, 3> eigenvalues(const double a[3][3]) {
  const double p1 = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
  const double q = (a[0][0] + a[1][1] + a[2][2]) / 3.0;
  const double p2 = std::pow(a[0][0] - q, 2) + std::pow(a[1][1] - q, 2) + std::pow(a[2][2] - q, 2) + 2.0 * p1;
  const double p = std::sqrt(p2 / 6.0);
  double b[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) b[i][j] = (a[i][j] - (i == j ? q : 0.0)) / p;
  const double det = b[0][0] * (b[1][1] * b[2][2] - b[1][2] * b[2][1]) - b[0][1] * (b[1][0] * b[2][2] - b[1][2] * b[2][0]) +
                     b[0][2] * (b[1][0] * b[2][1] - b[1][1] * b[2][0]);
  // Rounding can push det / 2 slightly past ±1, where `acos` would return NaN.
  const double phi = std::acos(std::clamp(det / 2.0, -1.0, 1.0)) / 3.0;
  const double e1 = q + 2.0 * p * std::cos(phi), e3 = q + 2.0 * p * std::cos(phi + 2.0 * std::numbers::pi / 3.0);
  // Ascending order, which the caller relies on for its ratio. The middle value follows from the
  // trace, 3q, being the sum of all three.
  return {e3, 3.0 * q - e1 - e3, e1};
}

TEST(PointDiagnostics, ConditionNumberAndInverseDepthOfASyntheticPoint) {
  const auto t = table(3);
  const std::uint32_t images[] = {0, 2, 7};  // 7 is beyond the table and skipped
  const auto [condition, z] = compute_position_diagnostics(t, X, images, 2.5);

  // Sum of I − d·dᵀ over the rays, the normal matrix of the least-squares point. Its largest
  // eigenvalue over its smallest is the expected condition number.
  double a[3][3] = {};
  std::vector<rc::triangulation::Vec3> dirs, centers;
  // The centres of images 0 and 2, the two listed indices that exist in the table of three.
  for (const double cx : {0.0, 2.0}) {
    const Vec3d v{X[0] - cx, X[1], X[2]};
    const double n = std::hypot(v[0], v[1], v[2]);
    const Vec3d d{v[0] / n, v[1] / n, v[2] / n};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) a[i][j] += (i == j ? 1.0 : 0.0) - d[i] * d[j];
    dirs.push_back(d);
    centers.push_back({cx, 0.0, 0.0});
  }
  const auto e = eigenvalues(a);
  // Comparing the quotient with 1 makes the tolerance relative, which suits a result returned as
  // float.
  EXPECT_NEAR(condition / (e[2] / e[0]), 1.0, 1e-5);

  // The noise is 2.5 px over the larger focal length, 810.
  const std::size_t offsets[] = {0, 2};
  const auto tris = rc::triangulation::triangulate_batch(dirs, centers, offsets);
  const double sigma[] = {2.5 / 810.0, 2.5 / 810.0};
  const auto depth = rc::triangulation::depth_uncertainty_batch(tris, dirs, centers, offsets, sigma);
  EXPECT_NEAR(z, depth[0].inverse_depth_z, 1e-5 * std::abs(depth[0].inverse_depth_z));
  // The rays were aimed at X, so triangulating them has to lead back to it.
  EXPECT_NEAR(tris[0].point[0], X[0], 1e-9);

  // Noise below 1 px, or not finite, counts as 1 px.
  const auto one = compute_position_diagnostics(t, X, images, 1.0);
  for (const double s : {0.25, std::nan("")}) EXPECT_EQ(compute_position_diagnostics(t, X, images, s), one);
  // Shows that the noise really reaches the depth figure; otherwise the equalities above would
  // hold trivially.
  EXPECT_NE(one.second, z);
}

TEST(PointDiagnostics, TooFewRaysAndPointsAtInfinity) {
  const auto t = table(3);
  const std::uint32_t one[] = {1};
  const auto a = compute_position_diagnostics(t, X, one, 1.0);
  EXPECT_TRUE(std::isnan(a.first) && std::isnan(a.second));
  // The second camera sits on the position itself.
  const std::uint32_t both[] = {0, 1};
  // The camera at (1, 0, 0) has distance zero and is skipped, leaving one ray, too few for a
  // measure.
  const auto b = compute_position_diagnostics(t, {1.0, 0.0, 0.0}, both, 1.0);
  EXPECT_TRUE(std::isnan(b.first) && std::isnan(b.second));

  const Vec3d dir{0.0, 0.0, -1.0};
  // Index 9 is beyond the table. The direction at infinity is still repeated three times, while
  // the finite case returns two rays, so `rays[1]` belongs to image 2.
  const std::uint32_t listed[] = {0, 9, 2};
  EXPECT_EQ(observation_rays(t, dir, true, listed), (std::vector<Vec3d>(3, dir)));
  const auto rays = observation_rays(t, X, false, listed);
  ASSERT_EQ(rays.size(), 2u);
  EXPECT_NEAR(std::hypot(rays[1][0], rays[1][1], rays[1][2]), 1.0, 1e-12);
  EXPECT_NEAR(rays[1][0], (X[0] - 2.0) / std::hypot(X[0] - 2.0, X[1], X[2]), 1e-12);
}

}  // namespace
}  // namespace vyo_explorer::metrics
