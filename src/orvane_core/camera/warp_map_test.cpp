/*
 * Checks warp maps against source positions and derivatives that can be worked out by hand. The
 * tests build small cameras, patches or literal coordinate arrays, then compute the Jacobians or
 * singular values before reading them, because the getters refuse to run on empty caches.
 * Hand-filled maps and repeated builds are compared exactly, while projected positions mostly get
 * a tolerance. The last test also requires that running inside a pool task changes no bit of the
 * result.
 */
#include "orvane_core/camera/warp_map.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "orvane_core/camera/oriented_patch.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/pool_task.hpp"

namespace orvane_core::camera::warp_map {
namespace {

using intrinsics::CameraModel;
using oriented_patch::OrientedPatch;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

CameraIntrinsics pinhole(double fx, double fy, double cx, double cy, std::uint32_t w, std::uint32_t h) {
  return {CameraModel::Pinhole{fx, fy, cx, cy}, w, h};
}

// Compares bytes rather than values: NaN entries with the same bits count as equal, which == would
// deny, and 0 and −0 count as different.
bool same_bits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(WarpMapTest, IdenticalPinholesMapToPixelCentres) {
  const auto cam = pinhole(300, 300, 32, 24, 64, 48);
  WarpMap map = WarpMap::from_cameras(cam, cam);
  ASSERT_EQ(map.width(), 64u);
  ASSERT_EQ(map.height(), 48u);
  EXPECT_FALSE(map.wrap_period());
  for (std::uint32_t y = 0; y < 48; y += 7)
    for (std::uint32_t x = 0; x < 64; x += 5) {
      // Coordinates are row-major pairs, so pixel (5, 7) starts at index 2·(7·64 + 5) = 906 and
      // should hold its own centre, (5.5, 7.5).
      EXPECT_NEAR(map.coordinates()[2 * (y * 64 + x)], x + 0.5f, 1e-4f);
      EXPECT_NEAR(map.coordinates()[2 * (y * 64 + x) + 1], y + 0.5f, 1e-4f);
    }
  // Computing the SVD leaves the Jacobians cached as well, so get_jacobian() needs no call of its
  // own.
  map.compute_svd();
  const auto j = map.get_jacobian(10, 10);
  EXPECT_NEAR(j[0], 1.0f, 1e-4f);
  EXPECT_NEAR(j[1], 0.0f, 1e-4f);
  EXPECT_NEAR(j[3], 1.0f, 1e-4f);
  const auto s = map.get_svd(10, 10);
  EXPECT_NEAR(s.major, 1.0f, 1e-4f);
  EXPECT_NEAR(s.minor, 1.0f, 1e-4f);
  // With two equal singular values every direction is stretched alike; this pins the choice to the
  // x axis, with either sign.
  EXPECT_NEAR(std::fabs(s.direction[0]), 1.0f, 1e-3f);
}

TEST(WarpMapTest, AnisotropicFocalLengths) {
  struct Case {
    double fx, fy;
    float j00, j11;
    std::array<float, 2> direction;
  };
  // For pinholes with the same orientation the Jacobian is the ratio of focal lengths: 300/100 = 3
  // along one axis and 100/100 = 1 along the other. Swapping the axes must swap the direction but
  // keep the major value at 3.
  for (const Case& c : {Case{300, 100, 3, 1, {1, 0}}, Case{100, 300, 1, 3, {0, 1}}}) {
    const auto dst = pinhole(100, 100, 20, 20, 40, 40);
    const auto src = pinhole(c.fx, c.fy, 60, 60, 120, 120);
    WarpMap map = WarpMap::from_cameras(src, dst);
    map.compute_svd();
    const auto j = map.get_jacobian(20, 20);
    EXPECT_NEAR(j[0], c.j00, 1e-3f);
    EXPECT_NEAR(j[3], c.j11, 1e-3f);
    EXPECT_NEAR(j[1], 0.0f, 1e-3f);
    const auto s = map.get_svd(20, 20);
    EXPECT_NEAR(s.major, 3.0f, 1e-3f);
    EXPECT_NEAR(s.minor, 1.0f, 1e-3f);
    // A singular vector is defined only up to its sign, so magnitudes are compared.
    EXPECT_NEAR(std::fabs(s.direction[0]), c.direction[0], 1e-3f);
    EXPECT_NEAR(std::fabs(s.direction[1]), c.direction[1], 1e-3f);
  }
}

TEST(WarpMapTest, SourceBoundsAreHalfOpen) {
  // Destination pixel 0 lands on source x = 0 (valid), the last one on x = source width (none).
  const auto dst = pinhole(128, 128, 4, 2, 8, 4);
  // Destination centre 0.5 lands on (0.5 − 4)·128/128 + 3.5 = 0 and centre 7.5 on (7.5 − 4) + 3.5
  // = 7, the source width. Dividing by 128 is exact in binary, so both land precisely on the
  // bounds.
  const auto src = pinhole(128, 128, 3.5, 2, 7, 4);
  const WarpMap map = WarpMap::from_cameras(src, dst);
  EXPECT_EQ(map.coordinates()[0], 0.0f);
  EXPECT_TRUE(std::isnan(map.coordinates()[2 * 7]));
  EXPECT_TRUE(std::isnan(map.coordinates()[2 * 7 + 1]));
}

TEST(WarpMapTest, FiniteDifferenceJacobians) {
  // 4 × 3 map with sx = x², sy = 10·y and no source at (2, 1).
  std::vector<float> c;
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      c.push_back(static_cast<float>(x * x));
      c.push_back(static_cast<float>(10 * y));
    }
  // Only sx of the pixel becomes NaN and its sy stays 10, so one missing half is enough to make a
  // neighbour unusable.
  c[2 * (1 * 4 + 2)] = kNaN;
  WarpMap map(4, 3, c);
  map.compute_jacobians();
  EXPECT_FALSE(map.has_svd());
  struct Case {
    std::uint32_t x, y;
    std::array<float, 4> j;
  };
  const Case cases[] = {
      {0, 0, {1, 0, 0, 10}},  // forward differences, divisor 1
      {1, 2, {2, 0, 0, 10}},  // central along x: (4 − 0)/2; backward along y
      {3, 0, {5, 0, 0, 10}},  // backward along x: 9 − 4
      {1, 1, {1, 0, 0, 1}},   // NaN right neighbour: identity
      {2, 1, {4, 0, 0, 10}},  // its own NaN is not read
  };
  // The interior case (2, 1) takes (9 − 1)/2 = 4 along x and (20 − 0)/2 = 10 along y, both from
  // neighbours only.
  for (const Case& k : cases) EXPECT_EQ(map.get_jacobian(k.x, k.y), k.j) << k.x << "," << k.y;
  // One row or one column: identity everywhere.
  WarpMap thin(3, 1, {0, 0, 5, 0, 9, 0});
  // Columns alone would give (9 − 0)/2 = 4.5 along x, but without a second row there is no
  // derivative along y, and the whole Jacobian falls back to identity.
  thin.compute_svd();
  EXPECT_EQ(thin.get_jacobian(1, 0), (std::array<float, 4>{1, 0, 0, 1}));
  // A zero Jacobian has zero singular values and direction (1, 0).
  WarpMap flat(2, 2, std::vector<float>(8, 3.0f));
  flat.compute_svd();
  const auto s = flat.get_svd(0, 0);
  EXPECT_EQ(s.major, 0.0f);
  EXPECT_EQ(s.minor, 0.0f);
  EXPECT_EQ(s.direction, (std::array<float, 2>{1, 0}));
}

TEST(WarpMapTest, ContractBreaks) {
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  WarpMap bare(2, 2, std::vector<float>(8, 1.0f));
  // The copy has caches of its own, so computing its SVD leaves `bare` without any and both kinds
  // of failure can be provoked.
  WarpMap full = bare;
  full.compute_svd();
  const Case cases[] = {
      {[] { WarpMap(2, 2, std::vector<float>(7)); }, "WarpMap data length must be 2 * width * height"},
      {[&] { bare.get_svd(0, 0); }, "SVD not computed; call compute_svd() first"},
      {[&] { bare.get_jacobian(0, 0); }, "Jacobians not computed; call compute_jacobians() or compute_svd() first"},
      {[&] { full.get_svd(2, 0); }, nullptr},
      {[&] { full.get_jacobian(0, 2); }, nullptr},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no contract break";
    } catch (const orvane::ContractViolation& e) {
      // A null message marks the out-of-range pixels, where the type of the exception matters and
      // its wording is left open. Valid indices of these 2 × 2 maps are 0 and 1.
      if (c.message) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
}

TEST(WarpMapTest, EquirectangularSeamIsUnwrapped) {
  // 400 pixels span a full turn of 2π, which makes the source repeat every 400 pixels; that is the
  // wrap period expected below.
  const double fx = 400 / (2 * std::numbers::pi);
  const CameraIntrinsics eq{CameraModel::Equirectangular{fx, 200 / std::numbers::pi, 200, 100}, 400, 200};
  // Half a turn about the vertical axis puts the source seam in the middle of the destination.
  const auto rot = *RotQuaternion::from_axis_angle({0, 1, 0}, std::numbers::pi + 0.001);
  WarpMap map = WarpMap::from_cameras_with_rotation(eq, eq, rot);
  ASSERT_TRUE(map.wrap_period());
  EXPECT_NEAR(*map.wrap_period(), 400.0, 1e-9);
  map.compute_jacobians();
  int straddling = 0;
  for (std::uint32_t x = 1; x + 1 < 400; ++x) {
    const float l = map.coordinates()[2 * (100 * 400 + x - 1)];
    const float r = map.coordinates()[2 * (100 * 400 + x + 1)];
    if (std::isnan(l) || std::isnan(r)) continue;
    // Pixels two apart normally differ by about 2 in source x; across the seam they differ by
    // about 398. Anything over half the period therefore means the pair straddles it.
    if (std::fabs(r - l) > 200) ++straddling;
    // At the seam the raw difference of about −398 has to be brought back by one period, (−398 +
    // 400)/2 = 1, to match the other columns.
    EXPECT_NEAR(map.get_jacobian(x, 100)[0], 1.0f, 1e-3f) << x;
  }
  // Without at least one straddling pair the loop would pass and prove nothing about unwrapping.
  EXPECT_GE(straddling, 1);
}

TEST(WarpMapTest, PatchGrid) {
  const auto cam = pinhole(500, 500, 400, 300, 800, 600);
  const OrientedPatch p = OrientedPatch::from_center_normal({0, 0, -10}, {0, 0, 1}, {0, 1, 0}, {1, 1});
  const RigidTransform identity;
  const WarpMap one = WarpMap::from_patch(p, cam, identity, 0);
  ASSERT_EQ(one.width(), 1u);
  EXPECT_NEAR(one.coordinates()[0], 400.0f, 1e-3f);
  EXPECT_NEAR(one.coordinates()[1], 300.0f, 1e-3f);
  // Resolution 2: (s, t) = (−0.5, +0.5), (0.5, 0.5), (−0.5, −0.5), (0.5, −0.5); v up is image up.
  const WarpMap two = WarpMap::from_patch(p, cam, identity, 2);
  // The camera looks along −z, so the patch is 10 in front of it, and half a unit off centre
  // projects to 500·0.5/10 = 25 pixels from (400, 300).
  const float expected[8] = {375, 275, 425, 275, 375, 325, 425, 325};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(two.coordinates()[i], expected[i], 1e-3f) << i;
  // Wholly behind the camera: nothing.
  const OrientedPatch behind = OrientedPatch::from_center_normal({0, 0, 10}, {0, 0, -1}, {0, 1, 0}, {1, 1});
  const WarpMap none = WarpMap::from_patch(behind, cam, identity, 4);
  for (float v : none.coordinates()) EXPECT_TRUE(std::isnan(v));
  // At infinity the translation plays no part.
  const OrientedPatch inf = OrientedPatch::from_infinity_direction({0.01, 0, -1}, {0, 1, 0}, {0.02, 0.02});
  RigidTransform moved;
  moved.translation = {3, -2, 7};
  EXPECT_TRUE(same_bits(WarpMap::from_patch(inf, cam, identity, 5).coordinates(),
                        WarpMap::from_patch(inf, cam, moved, 5).coordinates()));
  // One-cell Jacobian of a fronto-parallel patch: 2·e·f/(N·z) on the diagonal.
  const auto j = patch_grid_jacobian(p, cam, identity, 8);
  ASSERT_TRUE(j);
  // One of 8 cells across a patch 2 units wide is 0.25 units, hence 500·0.25/10 = 12.5 pixels.
  EXPECT_NEAR((*j)[0], 2 * 1 * 500.0 / (8 * 10), 1e-3);
  EXPECT_NEAR((*j)[3], 2 * 1 * 500.0 / (8 * 10), 1e-3);
  EXPECT_NEAR((*j)[1], 0.0, 1e-9);
  // Resolution 0 yields no Jacobian here, whereas from_patch takes it as 1.
  EXPECT_FALSE(patch_grid_jacobian(p, cam, identity, 0));
  EXPECT_FALSE(patch_grid_jacobian(behind, cam, identity, 4));
}

TEST(WarpMapTest, PoseMapsAndRowRule) {
  const auto dst = pinhole(60, 60, 23, 22.5, 46, 45);   // 2070 pixels: parallel rows outside a pool task
  const auto src = pinhole(70, 65, 30, 30, 60, 60);
  RigidTransform a, b;
  a.rotation = RotQuaternion(0.99, 0.05, 0.03, -0.02);
  a.translation = {0.1, 0, 0.2};
  b.rotation = RotQuaternion(0.995, -0.02, 0.04, 0.01);
  b.translation = {-0.1, 0.05, 0};
  // Goes from destination camera to world and then to source camera, the direction
  // from_cameras_with_rotation expects.
  const RotQuaternion rel = a.rotation * b.rotation.inverse();
  const WarpMap rot = WarpMap::from_cameras_with_rotation(src, dst, rel);
  // Infinity and NaN are both non-finite depths, so each must ignore the translations and match
  // the rotation-only map.
  for (double depth : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    const WarpMap pose = WarpMap::from_cameras_with_pose(src, dst, a, b, depth);
    ASSERT_EQ(pose.coordinates().size(), rot.coordinates().size());
    for (std::size_t i = 0; i < rot.coordinates().size(); ++i) {
      const float p = pose.coordinates()[i], r = rot.coordinates()[i];
      // A tolerance check fails on NaN, so pixels without a source are compared by their absence
      // instead.
      if (std::isnan(r) || std::isnan(p)) {
        EXPECT_EQ(std::isnan(r), std::isnan(p));
      } else {
        EXPECT_NEAR(p, r, 1e-3f);
      }
    }
  }
  const WarpMap finite = WarpMap::from_cameras_with_pose(src, dst, a, b, 5.0);
  WarpMap outside = WarpMap::from_cameras(src, dst);
  outside.compute_svd();
  // Repeated calls on filled caches must leave the values as they are; the comparisons below would
  // show a change.
  outside.compute_svd();
  outside.compute_jacobians();
  // The mark holds until the end of the test, so the maps built below follow the pool-task path,
  // while `outside` and `finite` were computed before it.
  orvane_core_base::numeric::PoolTaskMark mark;
  WarpMap inside = WarpMap::from_cameras(src, dst);
  inside.compute_svd();
  EXPECT_TRUE(same_bits(outside.coordinates(), inside.coordinates()));
  EXPECT_TRUE(same_bits(outside.jacobians(), inside.jacobians()));
  EXPECT_TRUE(same_bits(outside.svd()->major, inside.svd()->major));
  EXPECT_TRUE(same_bits(outside.svd()->direction, inside.svd()->direction));
  EXPECT_TRUE(same_bits(finite.coordinates(), WarpMap::from_cameras_with_pose(src, dst, a, b, 5.0).coordinates()));
}

}  // namespace
}  // namespace orvane_core::camera::warp_map
