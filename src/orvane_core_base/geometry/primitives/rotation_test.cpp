/*
 * Checks the two projections onto rotations and the axis-angle conversions with hand-computed
 * diagonals, seeded random matrices and the quaternion type as a second route to the same
 * rotation. Where an axis may come out with either sign, the rebuilt matrices are compared instead
 * of the axes. The cases concentrate on reflections, non-finite entries and angles near 0 and π,
 * where the code changes branch.
 */
#include "orvane_core_base/geometry/primitives/rotation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"

namespace orvane_core_base::geometry {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kInf = std::numeric_limits<double>::infinity();

void expect_mat(const Mat3& a, const Mat3& b, double tol) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(a[i][j], b[i][j], tol) << "entry " << i << "," << j;
}

void expect_rotation(const Mat3& r) {
  expect_mat(mul(transpose(r), r), mat3_identity(), 1e-14);
  EXPECT_NEAR(determinant(r), 1.0, 1e-14);
}

Mat3 diag(double a, double b, double c) { return {{{a, 0, 0}, {0, b, 0}, {0, 0, c}}}; }

TEST(PolarRotation, ReflectionsAndScales) {
  // U·Vᵀ is diag(1, 1, −1) here, with determinant −1. Negating it all gives a half turn about z,
  // while flipping only the direction of singular value 1 gives the identity.
  const auto p = polar_rotation(diag(3, 2, -1));
  ASSERT_TRUE(p.has_value());
  expect_mat(*p, diag(-1, -1, 1), 1e-15);  // the whole matrix negated
  expect_mat(orthonormalized(diag(3, 2, -1)), mat3_identity(), 1e-15);  // smallest direction flipped

  const Mat3 twice = diag(2, 2, 2);
  expect_mat(orthonormalized(twice), mat3_identity(), 1e-15);
  ASSERT_TRUE(polar_rotation(twice).has_value());
  expect_mat(*polar_rotation(twice), mat3_identity(), 1e-15);
}

TEST(PolarRotation, RecoversRotationFromStretchAndNoise) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> g;
  for (int n = 0; n < 30; ++n) {
    const RotQuaternion q(g(rng), g(rng), g(rng), g(rng));
    const Mat3 r = q.to_rotation_matrix();
    // r·S with S symmetric positive definite has polar factor r.
    const Mat3 a{{{g(rng), g(rng), g(rng)}, {g(rng), g(rng), g(rng)}, {g(rng), g(rng), g(rng)}}};
    // AᵀA has no negative eigenvalues, and adding 0.5 to the diagonal lifts them to at least 0.5.
    // This makes the stretch positive definite, so the polar factor is unique and must be r.
    Mat3 s = mul(transpose(a), a);
    for (int k = 0; k < 3; ++k) s[k][k] += 0.5;
    const auto polar = polar_rotation(mul(r, s));
    ASSERT_TRUE(polar.has_value());
    expect_mat(*polar, r, 1e-12);
    expect_mat(orthonormalized(mul(r, s)), r, 1e-12);

    Mat3 noisy = r;
    for (auto& row : noisy)
      for (double& v : row) v += 1e-3 * g(rng);
    // The noisy matrix has no exact answer to compare with, so only the properties of a rotation
    // are checked.
    expect_rotation(orthonormalized(noisy));
    expect_rotation(*polar_rotation(noisy));
  }
}

TEST(PolarRotation, NonFiniteInputGivesNothingOrInputBack) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Mat3> bad = {
      {{{nan, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
      {{{1, 0, 0}, {0, kInf, 0}, {0, 0, 1}}},
      {{{1, 2, 3}, {4, 5, 6}, {7, 8, -kInf}}},
  };
  for (const Mat3& m : bad) {
    EXPECT_FALSE(polar_rotation(m).has_value());
    const Mat3 o = orthonormalized(m);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        // NaN differs from itself, so those entries need their own test; the rest must come back
        // exactly.
        if (std::isnan(m[i][j]))
          EXPECT_TRUE(std::isnan(o[i][j]));
        else
          EXPECT_EQ(o[i][j], m[i][j]);
      }
  }
  // Huge but finite entries still decompose.
  const auto huge = polar_rotation(diag(1e300, 1e300, 1e300));
  // The determinant is taken of U·Vᵀ and not of the input, whose own determinant of 1e900 would
  // overflow.
  ASSERT_TRUE(huge.has_value());
  expect_mat(*huge, mat3_identity(), 1e-15);
  // The zero matrix decomposes too (U·Vᵀ of the trivial SVD).
  EXPECT_TRUE(polar_rotation(diag(0, 0, 0)).has_value());
}

TEST(AxisAngle, RodriguesMatchesQuaternion) {
  for (const Vec3& axis : std::vector<Vec3>{{1, 0, 0}, {0, 0.6, 0.8}, {-2, 1, 3}}) {
    // axis_angle_to_rotation_matrix needs a unit axis, while from_axis_angle divides by the length
    // itself and gets the raw one.
    const Vec3 u = (1.0 / norm(axis)) * axis;
    for (double angle : {0.0, 0.3, -1.2, 2.9, kPi}) {
      expect_mat(axis_angle_to_rotation_matrix(u, angle),
                 RotQuaternion::from_axis_angle(axis, angle)->to_rotation_matrix(), 1e-15);
    }
  }
  // The axis is used as passed: length 2 is not a rotation.
  const Mat3 r = axis_angle_to_rotation_matrix({0, 0, 2}, kPi / 2);
  // K and K² grow by factors of 2 and 4, so the upper block is about {−3, −2; 2, −3} and the
  // determinant about 13.
  EXPECT_GT(std::abs(determinant(r) - 1.0), 0.5);
}

struct AxisAngleCase {
  const char* name;
  Mat3 r;
  Vec3 axis;
  double angle;
};

TEST(AxisAngle, FromMatrixCases) {
  // sin θ is about 1e-16 at π, below the 1e-10 limit, so the axis is read from the columns of R +
  // I.
  const Mat3 half_y = axis_angle_to_rotation_matrix({0, 1, 0}, kPi);
  const Mat3 half_x = axis_angle_to_rotation_matrix({1, 0, 0}, kPi);
  const std::vector<AxisAngleCase> cases = {
      {"identity", mat3_identity(), {1, 0, 0}, 0.0},
      {"1e-13 rad", axis_angle_to_rotation_matrix({0, 0, 1}, 1e-13), {1, 0, 0}, 0.0},
      {"half turn about y", half_y, {0, 1, 0}, kPi},
      {"half turn about x", half_x, {1, 0, 0}, kPi},
      {"half turn about z", diag(-1, -1, 1), {0, 0, 1}, kPi},
      {"0.5 about -z", axis_angle_to_rotation_matrix({0, 0, -1}, 0.5), {0, 0, -1}, 0.5},
  };
  for (const AxisAngleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const AxisAngle got = rotation_matrix_to_axis_angle(c.r);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got.axis[k], c.axis[k], 1e-15);
    EXPECT_NEAR(got.angle, c.angle, 1e-15);
  }
}

TEST(AxisAngle, RoundTripsIncludingNearHalfTurn) {
  const std::vector<Vec3> axes = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}, {-0.2, 0.9, 0.4}, {3, -1, 2}};
  // π − 1e-6 still uses the antisymmetric part, while π − 1e-11 falls to the column method.
  const std::vector<double> angles = {1e-6, 0.5, 2.0, kPi - 1e-6, kPi - 1e-11, kPi};
  for (const Vec3& a : axes) {
    const Vec3 u = (1.0 / norm(a)) * a;
    for (double angle : angles) {
      const AxisAngle got = rotation_matrix_to_axis_angle(axis_angle_to_rotation_matrix(u, angle));
      EXPECT_NEAR(norm(got.axis), 1.0, 1e-15);
      // The arccosine is steep near ±1: a rounding error of 1e-16 in the cosine moves the angle by
      // about 1e-8.
      EXPECT_NEAR(got.angle, angle, 1e-8);
      // Near π the axis sign is free; the rotation it describes must match.
      expect_mat(axis_angle_to_rotation_matrix(got.axis, got.angle), axis_angle_to_rotation_matrix(u, angle), 1e-8);
    }
  }
}

}  // namespace
}  // namespace orvane_core_base::geometry
