/*
 * Checks rectifying rotations and projections for stereo pairs against hand-worked matrices and
 * against the geometry they must satisfy. The early cases use simple baselines whose expected rows
 * can be read off directly, while the random poses test the defining properties instead. The last
 * test chains both functions: it projects known points into two differing cameras, feeds the
 * pixels with the computed rotations and projections to the point mapping, and compares the
 * resulting rows.
 */
#include "orvane_core/camera/stereo_rectification.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvane_core_base/geometry/primitives/rotation.hpp"
#include "orvane_core_base/numeric/splitmix64.hpp"

namespace orvane_core::camera::rectification {
namespace {

const Mat3 kK{{{500, 0, 320}, {0, 500, 240}, {0, 0, 1}}};
const Mat3 kI = orvane_core_base::geometry::mat3_identity();

void expect_mat_near(const Mat3& a, const Mat3& b, double tol = 1e-12) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(a[i][j], b[i][j], tol) << i << "," << j;
}

TEST(StereoRectification, SidewaysBaselineKeepsTheCameras) {
  const auto s = compute_stereo_rectification(kK, kK, kI, {1, 0, 0}, 640, 480);
  expect_mat_near(s.r1, kI);
  expect_mat_near(s.r2, kI);
  const Mat3x4 p1{{{500, 0, 320, 0}, {0, 500, 240, 0}, {0, 0, 1, 0}}};
  EXPECT_EQ(s.p1, p1);
  EXPECT_EQ(s.p2[0][3], -500.0);
  EXPECT_EQ(s.p2[1][3], 0.0);
  EXPECT_EQ(s.p2[2][3], 0.0);
}

TEST(StereoRectification, BaselineDirectionCases) {
  struct Case {
    Vec3 t;
    Mat3 r1;
  };
  // With no relative rotation, the first row of each expected matrix is t / |t|: (0, 0, -2) gives
  // (0, 0, -1), and its length of 2 makes the p2 entry -500 · 2 = -1000.
  const Case cases[] = {
      {{0, 0, 1}, {{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}}}},  // along the optical axis: the fallback
      {{0, 0, -2}, {{{0, 0, -1}, {-1, 0, 0}, {0, 1, 0}}}},
      {{0, 1, 0}, {{{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}}},
  };
  for (const Case& c : cases) {
    const auto s = compute_stereo_rectification(kK, kK, kI, c.t, 640, 480);
    expect_mat_near(s.r1, c.r1);
    EXPECT_NEAR(s.p2[0][3], -500.0 * orvane_core_base::geometry::norm(c.t), 1e-9);
  }
}

TEST(StereoRectification, RandomPosesGiveParallelFramesAndAHorizontalBaseline) {
  std::uint64_t state = 17;
  auto uniform = [&] {
    // Dropping 11 of the 64 bits leaves 53, as many as a double holds exactly; scaling by 2⁻⁵³
    // gives [0, 1), and the last step stretches that to [-1, 1).
    return static_cast<double>(orvane_core_base::numeric::splitmix64_next(state) >> 11) * 0x1.0p-53 * 2 - 1;
  };
  for (int trial = 0; trial < 50; ++trial) {
    const Vec3 axis{uniform(), uniform(), uniform()};
    const double len = orvane_core_base::geometry::norm(axis);
    // The angle stays within ±3 rad, short of the half turn at π where halving a rotation becomes
    // ambiguous.
    const Mat3 r = orvane_core_base::geometry::axis_angle_to_rotation_matrix({axis[0] / len, axis[1] / len, axis[2] / len},
                                                           3.0 * uniform());
    const Vec3 t{3 * uniform(), 3 * uniform(), 3 * uniform()};
    const auto s = compute_stereo_rectification(kK, kK, r, t, 640, 480);
    // With x2 = R·x1 + t, the rectified frames differ by the rotation r2·R·r1ᵀ, which has to be
    // the identity if they are parallel; r2·t is the remaining offset and must lie along X.
    expect_mat_near(orvane_core_base::geometry::mul(orvane_core_base::geometry::mul(s.r2, r), orvane_core_base::geometry::transpose(s.r1)), kI, 1e-12);
    const Vec3 rt = orvane_core_base::geometry::mul(s.r2, t);
    EXPECT_NEAR(rt[0], orvane_core_base::geometry::norm(t), 1e-12);
    EXPECT_NEAR(rt[1], 0.0, 1e-12);
    EXPECT_NEAR(rt[2], 0.0, 1e-12);
  }
}

TEST(StereoRectification, SharedIntrinsicsAreMeansWithoutSkew) {
  const Mat3 k1{{{400, 3, 300}, {0, 420, 200}, {0, 0, 1}}};
  const Mat3 k2{{{600, 0, 340}, {0, 580, 260}, {0, 0, 1}}};
  // Means by hand: fx is (400 + 600) / 2 = 500 and cy is (200 + 260) / 2 = 230; the baseline of 2
  // then gives -500 · 2 = -1000. The 0 × 0 size shows that it has no influence.
  const auto s = compute_stereo_rectification(k1, k2, kI, {2, 0, 0}, 0, 0);
  const Mat3x4 expected{{{500, 0, 320, 0}, {0, 500, 230, 0}, {0, 0, 1, 0}}};
  EXPECT_EQ(s.p1, expected);
  EXPECT_EQ(s.p2[0][3], -1000.0);
}

TEST(StereoRectification, ZeroTranslationIsNotFinite) {
  const auto s = compute_stereo_rectification(kK, kK, kI, {0, 0, 0}, 640, 480);
  EXPECT_FALSE(std::isfinite(s.r1[0][0]));
  EXPECT_FALSE(std::isfinite(s.r2[0][0]));
}

TEST(RectifyPoints, IdentityKeepsPixelsAndCorrespondencesShareARow) {
  const std::vector<double> px{0, 0, 10.5, -3, 639, 479};
  const Mat3x4 p{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
  EXPECT_EQ(rectify_points(px, 3, kI, kI, p), px);
  EXPECT_TRUE(rectify_points(px, 0, kI, kI, p).empty());

  // A point seen by two cameras (pixels K·x / z) lands on the same rectified row in both.
  const Mat3 k1{{{520, 0, 310}, {0, 515, 250}, {0, 0, 1}}};
  const Mat3 k2{{{480, 0, 330}, {0, 490, 235}, {0, 0, 1}}};
  const Mat3 r = orvane_core_base::geometry::axis_angle_to_rotation_matrix({0.2, 0.9, 0.387298334620742}, 0.15);
  const Vec3 t{-1.0, 0.1, 0.05};
  const auto s = compute_stereo_rectification(k1, k2, r, t, 640, 480);
  const Mat3 k1_inv{{{1 / 520.0, 0, -310 / 520.0}, {0, 1 / 515.0, -250 / 515.0}, {0, 0, 1}}};
  const Mat3 k2_inv{{{1 / 480.0, 0, -330 / 480.0}, {0, 1 / 490.0, -235 / 490.0}, {0, 0, 1}}};
  for (const Vec3& x1 : {Vec3{0.3, -0.2, 4}, Vec3{-1, 0.5, 6}, Vec3{0.1, 0.9, 3}}) {
    const Vec3 x2 = [&] {
      const Vec3 q = orvane_core_base::geometry::mul(r, x1);
      return Vec3{q[0] + t[0], q[1] + t[1], q[2] + t[2]};
    }();
    const Vec3 h1 = orvane_core_base::geometry::mul(k1, x1), h2 = orvane_core_base::geometry::mul(k2, x2);
    const auto a = rectify_points(std::vector<double>{h1[0] / h1[2], h1[1] / h1[2]}, 1, k1_inv, s.r1, s.p1);
    const auto b = rectify_points(std::vector<double>{h2[0] / h2[2], h2[1] / h2[2]}, 1, k2_inv, s.r2, s.p2);
    // Only the rows have to agree; the columns vary with depth, so a[0] and b[0] are not compared.
    EXPECT_NEAR(a[1], b[1], 1e-9);
  }
}

}  // namespace
}  // namespace orvane_core::camera::rectification
