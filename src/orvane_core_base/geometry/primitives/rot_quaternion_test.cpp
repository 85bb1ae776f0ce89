/*
 * Checks the quaternion type against closed-form values, against Eigen as an independent
 * reference, and through round trips over seeded random rotations. Most comparisons go through
 * expect_quat, which is strict about sign, while operator== is used where q and −q may both be
 * right. Exact equality is kept for results that should match bit for bit. The random inputs come
 * from random_quaternions, each test passing its own seed, so the tests share no state and can run
 * in any order.
 */
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace orvane_core_base::geometry {
namespace {

constexpr double kPi = std::numbers::pi;
const double kHalfSqrt2 = std::sqrt(0.5);

// Compares component by component, so −q does not pass for q. The tests of the sign rule need
// this, since operator== would accept either.
void expect_quat(const RotQuaternion& q, double w, double x, double y, double z, double tol = 1e-15) {
  EXPECT_NEAR(q.w, w, tol);
  EXPECT_NEAR(q.x, x, tol);
  EXPECT_NEAR(q.y, y, tol);
  EXPECT_NEAR(q.z, z, tol);
}

// Indexes by row and column, so the storage order of the Eigen matrix does not matter.
Mat3 from_eigen(const Eigen::Matrix3d& e) {
  Mat3 m;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i][j] = e(i, j);
  return m;
}

std::vector<RotQuaternion> random_quaternions(int n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  std::vector<RotQuaternion> out;
  // Four normal draws, normalised by the constructor, spread evenly over the rotations. The order
  // in which the arguments are evaluated is unspecified, so a seed may give different quaternions
  // on another compiler, and the tests must not depend on particular values.
  for (int i = 0; i < n; ++i) out.emplace_back(g(rng), g(rng), g(rng), g(rng));
  return out;
}

// The branch the trace rule takes decides which component must come out positive.
double sign_component(const Mat3& r, const RotQuaternion& q) {
  // These conditions repeat those of from_rotation_matrix, strict comparisons included. A change
  // to the branch order or to the ties there has to be made here too.
  if (r[0][0] + r[1][1] + r[2][2] > 0.0) return q.w;
  if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) return q.x;
  if (r[1][1] > r[2][2]) return q.y;
  return q.z;
}

TEST(RotQuaternion, ConstructorNormalisesAndZeroGivesNonFinite) {
  expect_quat(RotQuaternion(2, 0, 0, 0), 1, 0, 0, 0);
  // The sign survives normalisation: −3 becomes −1, not the equivalent +1.
  expect_quat(RotQuaternion::from_wxyz_array({0, 0, 0, -3}), 0, 0, 0, -1);
  expect_quat(RotQuaternion(1, 1, 1, 1), 0.5, 0.5, 0.5, 0.5);
  // No exception and no error value: the failure shows only in the components, which are 0/0.
  const RotQuaternion zero(0, 0, 0, 0);
  EXPECT_FALSE(std::isfinite(zero.w));
  EXPECT_FALSE(std::isfinite(zero.z));
  expect_quat(RotQuaternion::identity(), 1, 0, 0, 0);
}

TEST(RotQuaternion, ConstructorSurvivesTinyAndHugeComponents) {
  // Squares of these underflow to zero or overflow to infinity; the direction is still well defined.
  EXPECT_EQ(RotQuaternion(0, 0, 0, 1e-300).to_wxyz_array(), (std::array<double, 4>{0, 0, 0, 1}));
  // 1e-310 is subnormal. Dividing it by its own magnitude gives exactly −1, so exact equality is
  // possible here.
  EXPECT_EQ(RotQuaternion(-1e-310, 0, 0, 0).to_wxyz_array(), (std::array<double, 4>{-1, 0, 0, 0}));
  expect_quat(RotQuaternion(1e-300, 1e-300, 1e-300, 1e-300), 0.5, 0.5, 0.5, 0.5);
  expect_quat(RotQuaternion(1e200, 0, -1e200, 0), std::sqrt(0.5), 0, -std::sqrt(0.5), 0);
  // Scaling by 4e300 leaves 0.75 and 1, whose norm is 1.25, so the result is 0.6 and 0.8.
  expect_quat(RotQuaternion(0, 3e300, 0, 4e300), 0, 0.6, 0, 0.8);
}

TEST(RotQuaternion, ConstructorKeepsThePlainFormulaForOrdinaryInputs) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-10.0, 10.0);
  for (int i = 0; i < 2000; ++i) {
    const double w = u(rng), x = u(rng), y = u(rng), z = i % 3 == 0 ? 0.0 : u(rng);
    // With components within ±10 the sum of squares is at most 400, so the rescaling path is not
    // taken. The exact comparison below would notice if ordinary inputs began to be rescaled,
    // because the extra division can change the last bit.
    const double n = std::sqrt(w * w + x * x + y * y + z * z);
    const RotQuaternion q(w, x, y, z);
    EXPECT_EQ(q.to_wxyz_array(), (std::array<double, 4>{w / n, x / n, y / n, z / n}));
  }
}

TEST(RotQuaternion, FromAxisAngle) {
  // The axis has length 2, which must not affect the result: a quarter turn gives the half angle
  // π/4.
  const auto q = RotQuaternion::from_axis_angle({0, 0, 2}, kPi / 2);
  ASSERT_TRUE(q.has_value());
  expect_quat(*q, std::cos(kPi / 4), 0, 0, std::sin(kPi / 4));

  // The length 1e-13 is below the 1e-12 limit, so an error comes back in place of a quaternion.
  const auto tiny = RotQuaternion::from_axis_angle({0, 0, 1e-13}, 1.0);
  ASSERT_FALSE(tiny.has_value());
  EXPECT_EQ(tiny.error().message(), "axis vector must be non-zero");

  // Just above the threshold the axis is accepted and its length ignored.
  const auto small = RotQuaternion::from_axis_angle({0, 2e-12, 0}, kPi);
  ASSERT_TRUE(small.has_value());
  expect_quat(*small, std::cos(kPi / 2), 0, 1, 0);

  // A NaN length is not less than the limit, so the call succeeds and the NaN reaches the
  // components.
  const auto nan_axis = RotQuaternion::from_axis_angle({NAN, 0, 0}, 1.0);
  ASSERT_TRUE(nan_axis.has_value());
  EXPECT_TRUE(std::isnan(nan_axis->x));
}

TEST(RotQuaternion, MatrixMatchesIndependentRotation) {
  for (const RotQuaternion& q : random_quaternions(50, 1)) {
    const Mat3 m = q.to_rotation_matrix();
    // The Eigen constructor takes w first and does not normalise, so both sides work from
    // identical components.
    const Mat3 ref = from_eigen(Eigen::Quaterniond(q.w, q.x, q.y, q.z).toRotationMatrix());
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(m[i][j], ref[i][j], 1e-15);
    const Vec3 v{0.3, -1.2, 2.5};
    const Vec3 rv = q.rotate_vector(v);
    // rotate_vector works with cross products and does not build the matrix, so this ties the two
    // forms together.
    const Vec3 mv = mul(m, v);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(rv[k], mv[k], 1e-14);
  }
}

struct MatrixCase {
  const char* name;
  Mat3 r;
  std::array<double, 4> wxyz;
};

TEST(RotQuaternion, FromRotationMatrixBranchesAndSign) {
  const double s2 = kHalfSqrt2;
  // Half turns have w = 0 and trace −1, which reaches the branches for x, y and z. The expected
  // values carry the sign each branch chooses.
  const std::vector<MatrixCase> cases = {
      {"identity", mat3_identity(), {1, 0, 0, 0}},
      {"180 about z", {{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}}, {0, 0, 0, 1}},
      {"180 about x", {{{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}}, {0, 1, 0, 0}},
      {"180 about y", {{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}, {0, 0, 1, 0}},
      // R00 == R11 ties fall to the y branch.
      {"180 about (1,1,0)", {{{0, 1, 0}, {1, 0, 0}, {0, 0, -1}}}, {0, s2, s2, 0}},
      {"180 about (1,-1,0)", {{{0, -1, 0}, {-1, 0, 0}, {0, 0, -1}}}, {0, -s2, s2, 0}},
      // R11 == R22 ties fall to the z branch, which makes z positive.
      {"180 about (0,1,-1)", {{{-1, 0, 0}, {0, 0, -1}, {0, -1, 0}}}, {0, 0, -s2, s2}},
      // Trace exactly 0 is not positive: all diagonals tie, so the z branch.
      {"120 about (1,1,1)", {{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}}}, {0.5, 0.5, 0.5, 0.5}},
      // Not a rotation: not renormalised.
      {"2I", {{{2, 0, 0}, {0, 2, 0}, {0, 0, 2}}}, {std::sqrt(7.0) / 2, 0, 0, 0}},
  };
  for (const MatrixCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_quat(RotQuaternion::from_rotation_matrix(c.r), c.wxyz[0], c.wxyz[1], c.wxyz[2], c.wxyz[3]);
  }
}

TEST(RotQuaternion, MatrixRoundTripKeepsRotationAndFixesSign) {
  for (const RotQuaternion& q : random_quaternions(200, 2)) {
    // Both signs produce the same matrix, because its entries are products of two components. The
    // sign of the input is therefore lost, and the way back has to choose one by its own rule.
    for (const RotQuaternion& input : {q, RotQuaternion::unnormalized(-q.w, -q.x, -q.y, -q.z)}) {
      const Mat3 r = input.to_rotation_matrix();
      const RotQuaternion back = RotQuaternion::from_rotation_matrix(r);
      EXPECT_TRUE(back == input);
      EXPECT_GT(sign_component(r, back), 0.0);
      // from_rotation_matrix does not renormalise, so unit length has to follow from the matrix
      // being a rotation.
      EXPECT_NEAR(back.w * back.w + back.x * back.x + back.y * back.y + back.z * back.z, 1.0, 1e-14);
    }
  }
}

TEST(RotQuaternion, NearHalfTurnRoundTrips) {
  const std::vector<Vec3> axes = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}, {-1, 2, 0.5}, {0.3, -0.1, -2}};
  // The values straddle π. Just past it w turns slightly negative, and at π it is close to zero,
  // where dividing by w would fail.
  const std::vector<double> angles = {kPi, kPi - 1e-6, kPi - 1e-9, kPi - 1e-12, kPi + 1e-9};
  for (const Vec3& axis : axes) {
    for (double angle : angles) {
      // Dereferenced without a check, since these axes are far longer than the 1e-12 limit.
      const RotQuaternion q = *RotQuaternion::from_axis_angle(axis, angle);
      const RotQuaternion back = RotQuaternion::from_rotation_matrix(q.to_rotation_matrix());
      const double dot = q.w * back.w + q.x * back.x + q.y * back.y + q.z * back.z;
      EXPECT_NEAR(std::abs(dot), 1.0, 1e-14) << axis[0] << " " << axis[1] << " " << axis[2] << " " << angle;
      // angle() does not go beyond π, so the expected value is folded the same way: π + 1e-9
      // becomes π − 1e-9.
      EXPECT_NEAR(back.angle(), std::abs(std::remainder(angle, 2 * kPi)), 1e-7);
    }
  }
}

TEST(RotQuaternion, EulerAngles) {
  const RotQuaternion up90(std::cos(kPi / 4), 0, std::sin(kPi / 4), 0);
  ASSERT_EQ(up90.to_rotation_matrix()[2][0], -1.0);  // exactly the gimbal-lock branch
  const EulerAngles a = up90.to_euler_angles();
  EXPECT_NEAR(a.roll, 0, 1e-15);
  EXPECT_DOUBLE_EQ(a.pitch, kPi / 2);
  EXPECT_EQ(a.yaw, 0.0);

  // The components have the same magnitudes as up90 with y negated, so R20 is exactly +1 and the
  // last branch is taken.
  const EulerAngles b = RotQuaternion(std::cos(kPi / 4), 0, -std::sin(kPi / 4), 0).to_euler_angles();
  EXPECT_NEAR(b.roll, 0, 1e-15);
  EXPECT_DOUBLE_EQ(b.pitch, -kPi / 2);
  EXPECT_EQ(b.yaw, 0.0);

  const EulerAngles c = RotQuaternion::from_axis_angle({1, 0, 0}, 0.3)->to_euler_angles();
  EXPECT_NEAR(c.roll, 0.3, 1e-15);
  EXPECT_NEAR(c.pitch, 0, 1e-15);
  EXPECT_NEAR(c.yaw, 0, 1e-15);

  // Off gimbal lock the angles rebuild the matrix as Rz(yaw)·Ry(pitch)·Rx(roll).
  for (const RotQuaternion& q : random_quaternions(50, 3)) {
    // Angles are not compared directly. Rebuilding the matrix checks the axis order and the signs
    // together.
    const EulerAngles e = q.to_euler_angles();
    const Eigen::Matrix3d rebuilt = (Eigen::AngleAxisd(e.yaw, Eigen::Vector3d::UnitZ()) *
                                     Eigen::AngleAxisd(e.pitch, Eigen::Vector3d::UnitY()) *
                                     Eigen::AngleAxisd(e.roll, Eigen::Vector3d::UnitX()))
                                        .toRotationMatrix();
    const Mat3 m = q.to_rotation_matrix();
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(rebuilt(i, j), m[i][j], 1e-12);
  }
}

TEST(RotQuaternion, AngleIsSignInsensitive) {
  EXPECT_EQ(RotQuaternion::identity().angle(), 0.0);
  EXPECT_DOUBLE_EQ(RotQuaternion(0, 1, 0, 0).angle(), kPi);
  for (const RotQuaternion& q : random_quaternions(20, 4)) {
    const double a = q.angle();
    // Exact equality holds because the squares and the absolute value of w discard the sign before
    // any rounding.
    EXPECT_EQ(a, RotQuaternion::unnormalized(-q.w, -q.x, -q.y, -q.z).angle());
    EXPECT_GE(a, 0.0);
    EXPECT_LE(a, kPi);
  }
  EXPECT_NEAR(RotQuaternion::from_axis_angle({0, 1, 0}, 2.0)->angle(), 2.0, 1e-15);
}

TEST(RotQuaternion, Slerp) {
  const RotQuaternion p = *RotQuaternion::from_axis_angle({0, 0, 1}, 0.2);
  const RotQuaternion q = *RotQuaternion::from_axis_angle({1, 1, 0}, 1.1);
  for (double t : {-0.5, 0.0, 0.3, 1.0, 2.0}) {
    // slerp returns its own quaternion unchanged once the dot product reaches 1, so t has no
    // effect, even outside [0, 1].
    const RotQuaternion same = q.slerp(q, t);
    EXPECT_EQ(same.w, q.w);
    EXPECT_EQ(same.x, q.x);
  }
  const RotQuaternion neg_q = RotQuaternion::unnormalized(-q.w, -q.x, -q.y, -q.z);
  // A positive dot product makes q the nearer of the two signs. Interpolating to neg_q must then
  // end at q, not at neg_q.
  ASSERT_GT(p.w * q.w + p.x * q.x + p.y * q.y + p.z * q.z, 0.0);
  expect_quat(p.slerp(neg_q, 1.0), q.w, q.x, q.y, q.z, 1e-15);
  expect_quat(p.slerp(q, 0.0), p.w, p.x, p.y, p.z, 1e-15);

  // The path is the constant-speed geodesic: halfway is half the relative angle, about the same axis.
  const RotQuaternion a = RotQuaternion::identity();
  const RotQuaternion b = *RotQuaternion::from_axis_angle({0, 1, 0}, 1.0);
  // Half of a 1 rad turn is 0.5 rad, and the quaternion holds half of that, hence 0.25. At t = 2
  // the turn is 2 rad and the half angle 1.
  expect_quat(a.slerp(b, 0.5), std::cos(0.25), 0, std::sin(0.25), 0, 1e-15);
  expect_quat(a.slerp(b, 2.0), std::cos(1.0), 0, std::sin(1.0), 0, 1e-15);  // extrapolates
  expect_quat(a.slerp(neg_q, 0.5), a.slerp(q, 0.5).w, a.slerp(q, 0.5).x, a.slerp(q, 0.5).y, a.slerp(q, 0.5).z,
              1e-15);
}

TEST(RotQuaternion, ProductInverseAndEquality) {
  const auto qs = random_quaternions(20, 5);
  for (std::size_t i = 0; i + 1 < qs.size(); ++i) {
    const RotQuaternion &a = qs[i], &b = qs[i + 1];
    const RotQuaternion ab = a * b;
    const Eigen::Quaterniond ref = Eigen::Quaterniond(a.w, a.x, a.y, a.z) * Eigen::Quaterniond(b.w, b.x, b.y, b.z);
    // Eigen uses the same Hamilton convention, so the product has to agree in sign as well as in
    // rotation.
    expect_quat(ab, ref.w(), ref.x(), ref.y(), ref.z(), 1e-15);
    // b acts first.
    const Vec3 v{1.5, -0.5, 0.25};
    const Vec3 lhs = ab.rotate_vector(v), rhs = a.rotate_vector(b.rotate_vector(v));
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(lhs[k], rhs[k], 1e-14);
    const RotQuaternion inv = a.inverse(), conj = a.conjugate();
    EXPECT_EQ(inv.w, conj.w);
    EXPECT_EQ(inv.x, conj.x);
    EXPECT_EQ(inv.y, conj.y);
    EXPECT_EQ(inv.z, conj.z);
    // The conjugate is the inverse only at unit length; for a longer quaternion the product would
    // be its squared norm.
    EXPECT_TRUE(a * inv == RotQuaternion::identity());
  }

  const RotQuaternion q(0.5, 0.5, -0.5, 0.5);
  EXPECT_TRUE(q == RotQuaternion::unnormalized(-0.5, -0.5, 0.5, -0.5));
  // An offset of 1e-13 lies inside the 1e-12 tolerance and 2e-12 outside it, for the same sign and
  // for the opposite one.
  EXPECT_TRUE(q == RotQuaternion::unnormalized(0.5 + 1e-13, 0.5, -0.5, 0.5));
  EXPECT_FALSE(q == RotQuaternion::unnormalized(0.5 + 2e-12, 0.5, -0.5, 0.5));
  EXPECT_FALSE(q == RotQuaternion::unnormalized(-0.5 - 2e-12, -0.5, 0.5, -0.5));
  // Half the components matching q and half matching −q is neither.
  EXPECT_FALSE(q == RotQuaternion::unnormalized(0.5, 0.5, 0.5, -0.5));
  const RotQuaternion nan_q = RotQuaternion::unnormalized(NAN, 0, 0, 0);
  // Comparisons with NaN are false, so equality is not reflexive for such a quaternion.
  EXPECT_FALSE(nan_q == nan_q);
}

TEST(RotQuaternion, CameraCenter) {
  const Vec3 c = RotQuaternion::identity().camera_center({1, 2, 3});
  EXPECT_EQ(c, (Vec3{-1, -2, -3}));
  // The centre maps to the camera origin under the pose.
  const RotQuaternion q = random_quaternions(1, 6)[0];
  const Vec3 t{0.4, -2, 7};
  // Substituting −Rᵀ·t into R·X + t gives −t + t, so what is left is rounding error.
  const Vec3 origin = q.rotate_vector(q.camera_center(t)) + t;
  for (double v : origin) EXPECT_NEAR(v, 0.0, 1e-14);
}

}  // namespace
}  // namespace orvane_core_base::geometry
