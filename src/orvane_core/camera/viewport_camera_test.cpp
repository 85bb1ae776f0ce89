/*
 * Checks the viewer camera against poses worked out by hand, then against relations that must hold
 * for random poses. The hand cases cover the neutral view, the minimum orbit distance and the
 * fallback axes; the random ones require that the quaternion conversions, the view matrix and the
 * axis getters agree on one pose. The last test pins down the result when eye and target coincide.
 */
#include "orvane_core/camera/viewport_camera.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace orvane_core::camera {
namespace {

using namespace orvane_core_base::geometry::vec_ops;
using orvane_core_base::geometry::Mat4;
using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Vec3;

void expect_vec(const Vec3& a, const Vec3& b, double tol = 1e-15) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], tol) << "component " << k;
}

Vec3 map_point(const Mat4& m, const Vec3& p) {
  Vec3 r;
  for (int i = 0; i < 3; ++i) r[i] = m[i][0] * p[0] + m[i][1] * p[1] + m[i][2] * p[2] + m[i][3];
  return r;
}

TEST(ViewportCamera, LookAtDownNegativeZ) {
  const Camera c = Camera::look_at({0, 0, 5}, {0, 0, 0}, {0, 1, 0});
  EXPECT_TRUE(c.orientation == RotQuaternion::identity());
  EXPECT_EQ(c.distance, 5.0);
  expect_vec(c.target(), {0, 0, 0});
  expect_vec(c.forward(), {0, 0, -1});
  expect_vec(c.right(), {1, 0, 0});
  expect_vec(c.up(), {0, 1, 0});
  const Mat4 v = c.view_matrix();
  const Mat4 want = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, -5}, {0, 0, 0, 1}}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(v[i][j], want[i][j], 1e-15);
}

TEST(ViewportCamera, CloseTargetKeepsMinimumDistance) {
  // The eye is 0.05 from the target, so the distance is raised to 0.1 and target() would return z
  // = 3.1 rather than 3.05; only the direction still matches the request.
  const Camera c = Camera::look_at({1, 2, 3}, {1, 2, 3.05}, {0, 1, 0});
  EXPECT_EQ(c.distance, 0.1);
  expect_vec(c.forward(), {0, 0, 1});
  EXPECT_EQ(c.position, (Vec3{1, 2, 3}));
}

struct FallbackCase {
  const char* name;
  Vec3 forward, up;
  Vec3 want_right, want_up;
};

TEST(ViewportCamera, ParallelUpFallbacks) {
  // The expected axes follow from the fallback: forward (1, 0, 0) has |f.x| ≥ 0.9, so right is f ×
  // Y = (0, 0, 1) and up is right × f = (0, 1, 0). A zero up lands here as well, because its cross
  // product vanishes.
  const std::vector<FallbackCase> cases = {
      {"looking straight down", {0, -1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}},
      {"forward along x, up along x", {1, 0, 0}, {1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
      {"zero up", {0, 0, -1}, {0, 0, 0}, {0, -1, 0}, {1, 0, 0}},
  };
  for (const FallbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Camera cam{Camera::orientation_from_forward(c.forward, c.up), {0, 0, 0}, 1.0};
    expect_vec(cam.right(), c.want_right);
    expect_vec(cam.up(), c.want_up);
    expect_vec(cam.forward(), c.forward);
  }
  const Camera down = Camera::look_at({0, 5, 0}, {0, 0, 0}, {0, 1, 0});
  expect_vec(down.right(), {0, 0, 1});
  expect_vec(down.up(), {1, 0, 0});
}

TEST(ViewportCamera, TransformsAreConsistent) {
  std::mt19937_64 rng(31);
  std::normal_distribution<double> g;
  for (int n = 0; n < 30; ++n) {
    const Vec3 eye{3 * g(rng), 3 * g(rng), 3 * g(rng)};
    const Vec3 target{g(rng), g(rng), g(rng)};
    const Camera c = Camera::look_at(eye, target, {0, 1, 0});
    // This holds only while the eye is more than 0.1 from the target; a closer draw would have its
    // distance raised.
    expect_vec(c.target(), target, 1e-13);
    const Vec3 f = orvane_core_base::geometry::norm(target - eye) > 0 ? (1.0 / orvane_core_base::geometry::norm(target - eye)) * (target - eye) : Vec3{};
    expect_vec(c.forward(), f, 1e-14);
    // The axes are orthonormal and right-handed (right × up = −forward, i.e. the camera's +Z points back).
    expect_vec(orvane_core_base::geometry::cross(c.right(), c.up()), -c.forward(), 1e-14);
    // For the requested (0, 1, 0), up.y equals √(1 - f.y²), which is positive unless the view is
    // vertical.
    EXPECT_GT(c.up()[1], 0.0);  // up stays on the side of the requested up
    const Mat4 v = c.view_matrix();
    expect_vec(map_point(v, c.position), {0, 0, 0}, 1e-13);
    expect_vec(map_point(v, c.target()), {0, 0, -c.distance}, 1e-13);
    for (int k = 0; k < 5; ++k) {
      const Vec3 w{5 * g(rng), 5 * g(rng), 5 * g(rng)};
      // The round trip tests the two quaternion paths against each other, the next line the matrix
      // against the quaternion.
      expect_vec(c.camera_to_world(c.world_to_camera(w)), w, 1e-13);
      expect_vec(map_point(v, w), c.world_to_camera(w), 1e-13);
    }
  }
}

TEST(ViewportCamera, EyeAtTargetIsNotFiniteButKeepsDistance) {
  const Camera c = Camera::look_at({1, 1, 1}, {1, 1, 1}, {0, 1, 0});
  EXPECT_EQ(c.distance, 0.1);
  EXPECT_FALSE(std::isfinite(c.orientation.w) && std::isfinite(c.orientation.x) && std::isfinite(c.orientation.y) &&
               std::isfinite(c.orientation.z));
}

}  // namespace
}  // namespace orvane_core::camera
