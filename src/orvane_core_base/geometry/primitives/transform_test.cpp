/*
 * Checks similarity and rigid transforms against 4×4 matrices that Eigen builds from the same
 * axis, angle, translation and scale. A shared table of similarities and a shared list of points
 * drive most comparisons, so a new table row reaches several tests at once. The remaining cases
 * pin down edge behaviour: zero and NaN scales, a zero axis, flat arrays with spare or missing
 * entries, and the tolerance of pose equality.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <vector>

#include "orvane_core_base/geometry/primitives/rigid_transform.hpp"
#include "orvane_core_base/geometry/primitives/se3_transform.hpp"
#include "orvane_core_base/geometry/primitives/transform.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core_base::geometry {
namespace {

// Homogeneous 4×4 matrix of a similarity, built from axis-angle by Eigen, independently of our types.
struct Sim {
  // Need not have unit length, since both conversions normalise it, but it must not be zero:
  // ours() dereferences the result without checking for an error.
  Eigen::Vector3d axis;
  double angle;
  Eigen::Vector3d t;
  double s;

  Eigen::Matrix4d matrix() const {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    // The scale multiplies only the rotation block. The translation column stays unscaled, which
    // matches rotate, then scale, then translate.
    m.topLeftCorner<3, 3>() = s * Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
    m.topRightCorner<3, 1>() = t;
    return m;
  }
  Se3Transform ours() const {
    return Se3Transform{*RotQuaternion::from_axis_angle({axis.x(), axis.y(), axis.z()}, angle),
                        {t.x(), t.y(), t.z()},
                        s};
  }
};

// The rows cover the identity, growth, shrinking, a negative scale and a turn just short of π. No
// scale is zero, because the inverse test expects each row to be invertible. FlatPoseArrays picks
// its transform by index, so reordering rows changes what it tests.
const std::vector<Sim>& sims() {
  static const std::vector<Sim> v = {
      {{0, 0, 1}, 0.0, {0, 0, 0}, 1.0},
      {{1, 0, 0}, 0.7, {1, -2, 3}, 2.0},
      {{1, 2, 3}, -1.9, {0.5, 0.5, -4}, 0.25},
      {{-0.3, 0.1, 1}, 3.0, {-7, 2, 0.1}, -1.5},
      {{0, 1, 0}, 3.14159, {10, 0, 0}, 3.0},
  };
  return v;
}

// The origin isolates the translation, as rotation and scale leave it in place; the last point has
// large coordinates.
const std::vector<Vec3> kPoints = {{0, 0, 0}, {1, 2, 3}, {-4, 0.5, 9}, {1e3, -2e2, 7}};

void expect_maps_like(const Se3Transform& t, const Eigen::Matrix4d& m, double tol) {
  for (const Vec3& p : kPoints) {
    const Vec3 got = t.apply_to_point(p);
    const Eigen::Vector4d ref = m * Eigen::Vector4d(p[0], p[1], p[2], 1.0);
    // The bound is absolute near zero and relative for large values: with tol = 1e-14, a reference
    // of 1000 allows an error of about 1e-11.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], ref[k], tol * (1.0 + std::abs(ref[k])));
  }
}

TEST(Se3Transform, ApplyMatchesMatrix) {
  for (const Sim& s : sims()) {
    const Se3Transform t = s.ours();
    expect_maps_like(t, s.matrix(), 1e-14);
    const std::vector<Vec3> batch = t.apply_to_points(kPoints);
    ASSERT_EQ(batch.size(), kPoints.size());
    // Exact equality is intended: the batch and the single call evaluate the same expression.
    for (std::size_t i = 0; i < kPoints.size(); ++i) EXPECT_EQ(batch[i], t.apply_to_point(kPoints[i]));
  }
}

TEST(Se3Transform, ComposeAppliesSelfFirst) {
  for (const Sim& a : sims()) {
    for (const Sim& b : sims()) {
      // Matrices act on column vectors, so applying a first puts a's matrix on the right.
      expect_maps_like(a.ours().compose(b.ours()), b.matrix() * a.matrix(), 1e-13);
    }
  }
  // Scale 2 then translate by x differs from the other order.
  const Se3Transform a = Se3Transform{*RotQuaternion::from_axis_angle({0, 0, 1}, 0.5), {0, 1, 0}, 2.0};
  const Se3Transform b = Se3Transform{RotQuaternion::identity(), {1, 0, 0}, 1.0};
  const Vec3 p{1, 1, 1};
  const Vec3 expect = a.apply_to_point(p) + Vec3{1, 0, 0};
  const Vec3 ab = a.compose(b).apply_to_point(p);
  const Vec3 ba = b.compose(a).apply_to_point(p);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(ab[k], expect[k], 1e-15);
  // With b first, its unit shift along x is rotated by 0.5 and doubled to about (1.76, 0.96)
  // instead of staying (1, 0). The two results therefore differ by about 1.71 in total, well above
  // the bound.
  EXPECT_GT(std::abs(ba[0] - ab[0]) + std::abs(ba[1] - ab[1]), 0.5);
}

TEST(Se3Transform, InverseMatchesMatrixInverse) {
  for (const Sim& s : sims()) {
    const auto inv = s.ours().inverse();
    ASSERT_TRUE(inv.has_value());
    expect_maps_like(*inv, s.matrix().inverse(), 1e-13);
    // The round trip applies the transform and then its inverse, so each point should come back to
    // itself.
    const Se3Transform round = s.ours().compose(*inv);
    for (const Vec3& p : kPoints) {
      const Vec3 back = round.apply_to_point(p);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(back[k], p[k], 1e-12 * (1.0 + std::abs(p[k])));
    }
  }
  const auto neg = Se3Transform{RotQuaternion::identity(), {1, 2, 3}, -2.0}.inverse();
  ASSERT_TRUE(neg.has_value());
  // 1 / −2 is exact in binary, so no tolerance is needed.
  EXPECT_EQ(neg->scale, -0.5);
  for (double zero : {0.0, -0.0}) {
    const auto r = Se3Transform{RotQuaternion::identity(), {1, 2, 3}, zero}.inverse();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "transform with scale=0 cannot be inverted");
  }
  // NaN == 0.0 is false, so the zero test lets it through and a value comes back, whose scale is
  // NaN too.
  const auto nan_scale = Se3Transform{RotQuaternion::identity(), {0, 0, 0}, NAN}.inverse();
  EXPECT_TRUE(nan_scale.has_value());
}

TEST(Se3Transform, FromAxisAngle) {
  // An axis of length 3 must give the same rotation as the unit axis: its length does not affect
  // the angle.
  const auto t = Se3Transform::from_axis_angle({0, 0, 3}, 1.0);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->scale, 1.0);
  EXPECT_EQ(t->translation, (Vec3{0, 0, 0}));
  EXPECT_TRUE(t->rotation == *RotQuaternion::from_axis_angle({0, 0, 1}, 1.0));
  const auto bad = Se3Transform::from_axis_angle({0, 0, 0}, 1.0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "axis vector must be non-zero");
}

TEST(Se3Transform, MovingCameraPoseKeepsPixelsAndScalesDepth) {
  const std::vector<RigidTransform> poses = {
      RigidTransform::identity(),
      {*RotQuaternion::from_axis_angle({1, 2, -1}, 0.8), {0.5, -1, -6}},
      {*RotQuaternion::from_axis_angle({0, 1, 0}, 2.5), {3, 0, 1}},
  };
  const std::vector<Vec3> world = {{0.1, 0.2, -5}, {2, -1, 3}, {-3, 4, 8}};
  for (const Sim& s : sims()) {
    const Se3Transform sim = s.ours();
    for (const RigidTransform& pose : poses) {
      const RigidTransform moved = sim.apply_to_camera_pose(pose);
      for (const Vec3& x : world) {
        const Vec3 before = pose.transform_point(x);
        const Vec3 after = moved.transform_point(sim.apply_to_point(x));
        // Moving the point and the camera together multiplies camera coordinates by s. For s = 2,
        // a point at depth 4 ends up at depth 8.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(after[k], s.s * before[k], 1e-12 * (1 + std::abs(after[k])));
        // A negative scale flips the sign of the depth and puts the point on the other side of the
        // camera, so the projected ratios are compared only for positive scales.
        if (s.s > 0) {
          EXPECT_NEAR(after[0] / after[2], before[0] / before[2], 1e-12);
          EXPECT_NEAR(after[1] / after[2], before[1] / before[2], 1e-12);
        }
      }
      // Closed form: R′ = R_c·R_sᵀ, t′ = s·t_c − R′·t_s.
      const Eigen::Matrix3d rc = Eigen::Quaterniond(pose.rotation.w, pose.rotation.x, pose.rotation.y,
                                                    pose.rotation.z)
                                     .toRotationMatrix();
      // Holds the rotation without the scale, so that r_new remains a pure rotation; s enters only
      // through the translation.
      const Eigen::Matrix3d rs = Eigen::AngleAxisd(s.angle, s.axis.normalized()).toRotationMatrix();
      const Eigen::Matrix3d r_new = rc * rs.transpose();
      const Eigen::Vector3d tc(pose.translation[0], pose.translation[1], pose.translation[2]);
      const Eigen::Vector3d t_new = s.s * tc - r_new * s.t;
      const Mat3 got = moved.to_rotation_matrix();
      for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(moved.translation[i], t_new[i], 1e-12 * (1 + std::abs(t_new[i])));
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(got[i][j], r_new(i, j), 1e-14);
      }
    }
  }
}

TEST(Se3Transform, FlatPoseArrays) {
  const Se3Transform sim = sims()[2].ours();
  // Nine quaternion entries: two poses, the ninth entry ignored; (2, 0, 0, 0) counts as the identity.
  const std::vector<double> q_in = {2, 0, 0, 0, 0.5, 0.5, -0.5, 0.5, 99};
  const std::vector<double> t_in = {1, 2, 3, -1, 0, 4};
  // Sized for exactly two poses and filled with −7, so an entry left unwritten would show up in
  // the comparisons below.
  std::vector<double> q_out(8, -7.0), t_out(6, -7.0);
  sim.apply_to_camera_poses_flat(q_in, t_in, q_out, t_out);
  for (int i = 0; i < 2; ++i) {
    const RotQuaternion q(q_in[4 * i], q_in[4 * i + 1], q_in[4 * i + 2], q_in[4 * i + 3]);
    // Uses the same constructor and the same single-pose method as the flat call, which is why the
    // results can be compared exactly.
    const RigidTransform expect = sim.apply_to_camera_pose(q, {t_in[3 * i], t_in[3 * i + 1], t_in[3 * i + 2]});
    EXPECT_EQ(q_out[4 * i], expect.rotation.w);
    EXPECT_EQ(q_out[4 * i + 1], expect.rotation.x);
    EXPECT_EQ(q_out[4 * i + 2], expect.rotation.y);
    EXPECT_EQ(q_out[4 * i + 3], expect.rotation.z);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(t_out[3 * i + k], expect.translation[k]);
  }
  // Confirms that the input (2, 0, 0, 0) was normalised, by passing a true identity rotation with
  // the same translation.
  const RigidTransform first = sim.apply_to_camera_pose(RotQuaternion::identity(), {1, 2, 3});
  EXPECT_EQ(q_out[0], first.rotation.w);

  // The free function normalises its rotation array and gives the same bits.
  const std::array<double, 4> r4 = {sim.rotation.w * 3, sim.rotation.x * 3, sim.rotation.y * 3, sim.rotation.z * 3};
  std::vector<double> q_out2(8), t_out2(6);
  apply_se3_to_camera_poses(r4, sim.translation, sim.scale, q_in, t_in, q_out2, t_out2);
  // Tripling the quaternion and normalising it again can round differently in the last bits, so
  // these comparisons allow a small tolerance.
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(q_out2[i], q_out[i], 1e-15);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(t_out2[i], t_out[i], 1e-13);
}

TEST(Se3Transform, ShortFlatArraysAreAContractBreak) {
  const Se3Transform sim = Se3Transform::identity();
  // Eight entries make two poses, which need 6 input translations, 8 output quaternion entries and
  // 6 output translations. Each throwing call below makes exactly one of those arrays one entry
  // too short.
  const std::vector<double> q_in(8, 0.5);
  std::vector<double> five(5), six(6), seven(7), eight(8);
  EXPECT_THROW(sim.apply_to_camera_poses_flat(q_in, five, eight, six), orvane::ContractViolation);
  EXPECT_THROW(sim.apply_to_camera_poses_flat(q_in, six, seven, six), orvane::ContractViolation);
  EXPECT_THROW(sim.apply_to_camera_poses_flat(q_in, six, eight, five), orvane::ContractViolation);
  // Here six serves as both input and output translations, which works because each pose is read
  // before it is written.
  EXPECT_NO_THROW(sim.apply_to_camera_poses_flat(q_in, six, eight, six));
}

TEST(RigidTransform, BasicsAndEquality) {
  const RigidTransform id = RigidTransform::from_wxyz_translation({2, 0, 0, 0}, {1, 2, 3});
  EXPECT_TRUE(id.rotation == RotQuaternion::identity());
  EXPECT_EQ(id.rotation.w, 1.0);
  // Without rotation the camera centre −Rᵀ·t is simply −t.
  EXPECT_EQ(id.inverse_translation_origin(), (Vec3{-1, -2, -3}));
  EXPECT_EQ(id.transform_point({1, 1, 1}), (Vec3{2, 3, 4}));

  const RotQuaternion q(0.1, -0.7, 0.3, 0.5);
  const RigidTransform a{q, {1, 2, 3}};
  // q and −q describe the same rotation, so equality must ignore the overall sign. The two offsets
  // bracket the translation tolerance: 5e-13 still counts as equal, 2e-12 does not.
  const RigidTransform b{RotQuaternion::unnormalized(-q.w, -q.x, -q.y, -q.z), {1, 2, 3 + 5e-13}};
  const RigidTransform c{RotQuaternion::unnormalized(-q.w, -q.x, -q.y, -q.z), {1, 2, 3 + 2e-12}};
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_FALSE((a == RigidTransform{RotQuaternion::identity(), {1, 2, 3}}));
}

TEST(RigidTransform, ComposeAndInverseMatchMatrices) {
  for (const Sim& sa : sims()) {
    for (const Sim& sb : sims()) {
      // Rigid transforms carry no scale, so the table's scales are replaced by 1 before the
      // reference matrices are built.
      const Sim ra{sa.axis, sa.angle, sa.t, 1.0}, rb{sb.axis, sb.angle, sb.t, 1.0};
      const RigidTransform a{ra.ours().rotation, ra.ours().translation};
      const RigidTransform b{rb.ours().rotation, rb.ours().translation};
      // As with similarities, a.compose(b) applies a first, hence b's matrix on the left.
      const Eigen::Matrix4d ab = rb.matrix() * ra.matrix();
      const Eigen::Matrix4d a_inv = ra.matrix().inverse();
      for (const Vec3& p : kPoints) {
        const Eigen::Vector4d hp(p[0], p[1], p[2], 1.0);
        const Vec3 got = a.compose(b).transform_point(p);
        const Vec3 got_inv = a.inverse().transform_point(p);
        const Eigen::Vector4d want = ab * hp, want_inv = a_inv * hp;
        for (int k = 0; k < 3; ++k) {
          EXPECT_NEAR(got[k], want[k], 1e-12 * (1 + std::abs(want[k])));
          EXPECT_NEAR(got_inv[k], want_inv[k], 1e-12 * (1 + std::abs(want_inv[k])));
        }
      }
      const RigidTransform round = a.compose(a.inverse());
      EXPECT_TRUE(round.rotation == RotQuaternion::identity());
      EXPECT_LT(norm(round.translation), 1e-12);
    }
  }
}

}  // namespace
}  // namespace orvane_core_base::geometry
