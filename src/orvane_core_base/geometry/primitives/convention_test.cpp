/*
 * Checks the convention conversions in three ways: against values worked out by hand, against
 * matrix products formed independently from the local kS and kW, and by converting there and back.
 * Vector results are compared exactly because they involve only swaps and sign changes, while
 * rotations get a small tolerance because they pass through a matrix and back into a quaternion.
 */
#include "orvane_core_base/geometry/primitives/convention.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace orvane_core_base::geometry {
namespace {

// cos 45° = sin 45°, the size of both nonzero quaternion components of a quarter turn.
const double kH = std::sqrt(0.5);
constexpr Mat3 kS{{{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}};
constexpr Mat3 kW{{{1, 0, 0}, {0, 0, 1}, {0, -1, 0}}};

// Compares component by component, so q and −q count as different here although they are the same
// rotation.
void expect_quat(const RotQuaternion& q, const std::array<double, 4>& want) {
  EXPECT_NEAR(q.w, want[0], 1e-15);
  EXPECT_NEAR(q.x, want[1], 1e-15);
  EXPECT_NEAR(q.y, want[2], 1e-15);
  EXPECT_NEAR(q.z, want[3], 1e-15);
}

void expect_mat(const Mat3& a, const Mat3& b, double tol) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(a[i][j], b[i][j], tol);
}

std::vector<RigidTransform> random_poses(int n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  std::vector<RigidTransform> out;
  // Four normal draws, normalised by the constructor, give a rotation with no preferred direction.
  // The tests use properties that hold for any pose, not particular drawn values.
  for (int i = 0; i < n; ++i) out.push_back({RotQuaternion(g(rng), g(rng), g(rng), g(rng)), {g(rng), g(rng), g(rng)}});
  return out;
}

TEST(Convention, WorldVectors) {
  EXPECT_EQ(world_rotate_w(Vec3{1, 2, 3}), (Vec3{1, 3, -2}));
  EXPECT_EQ(world_rotate_w_inverse(Vec3{1, 2, 3}), (Vec3{1, -3, 2}));
  EXPECT_EQ(world_rotate_w_inverse(world_rotate_w(Vec3{1, 2, 3})), (Vec3{1, 2, 3}));
  EXPECT_EQ(world_rotate_w(world_rotate_w_inverse(Vec3{-4, 5, 6})), (Vec3{-4, 5, 6}));
  // Ties the hand-written permutation to the matrix form: both give (0.5, 2, 7).
  EXPECT_EQ(world_rotate_w(Vec3{0.5, -7, 2}), mul(kW, Vec3{0.5, -7, 2}));
  // Homogeneous points: w is carried; a point at infinity stays one.
  EXPECT_EQ(world_rotate_w(Vec4{1, 2, 3, 0}), (Vec4{1, 3, -2, 0}));
  EXPECT_EQ(world_rotate_w(Vec4{1, 2, 3, 1}), (Vec4{1, 3, -2, 1}));
  EXPECT_EQ(world_rotate_w_inverse(Vec4{1, 3, -2, 0}), (Vec4{1, 2, 3, 0}));
}

TEST(Convention, SinglePrecisionWorldVectorsMatchDoubleBitForBit) {
  using F3 = std::array<float, 3>;
  EXPECT_EQ(world_rotate_w(F3{1, 2, 3}), (F3{1, 3, -2}));
  EXPECT_EQ(world_rotate_w_inverse(F3{1, 2, 3}), (F3{1, -3, 2}));
  // The magnitudes are far apart and 0.1f is already rounded, so any arithmetic beyond a swap or
  // negation could show up as a changed bit.
  const F3 v{0.1f, -2.5e-8f, 3.3e7f};
  EXPECT_EQ(world_rotate_w_inverse(world_rotate_w(v)), v);
  const Vec3 d = world_rotate_w(Vec3{v[0], v[1], v[2]});
  const F3 f = world_rotate_w(v);
  // Widening a float to double is exact, so the two results can be compared without a tolerance.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(static_cast<double>(f[k]), d[k]);
}

// One conversion under test, with the quaternion it must give for the identity rotation.
struct PoseCase {
  const char* name;
  RigidTransform (*convert)(const RotQuaternion&, const Vec3&);
  std::array<double, 4> wxyz;
};

TEST(Convention, IdentityPoseConverts) {
  const std::vector<PoseCase> cases = {
      {"colmap to canonical", pose_colmap_to_canonical, {kH, -kH, 0, 0}},
      {"canonical to colmap", pose_canonical_to_colmap, {kH, kH, 0, 0}},
      {"flip camera", flip_camera_pose_s, {0, 1, 0, 0}},
      {"relative", relative_pose_conjugate_s, {1, 0, 0, 0}},
  };
  for (const PoseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RigidTransform p = c.convert(RotQuaternion::identity(), {1, 2, 3});
    expect_quat(p.rotation, c.wxyz);
    // The same translation fits all the cases because each conversion applies S to it, and sign
    // flips are exact.
    EXPECT_EQ(p.translation, (Vec3{1, -2, -3}));
  }
  // The canonical rotation of the identity COLMAP pose is W itself, and it converts back.
  const RigidTransform canon = pose_colmap_to_canonical(RotQuaternion::identity(), {1, 2, 3});
  expect_mat(canon.to_rotation_matrix(), kW, 1e-15);
  const RigidTransform back = pose_canonical_to_colmap(canon.rotation, canon.translation);
  expect_quat(back.rotation, {1, 0, 0, 0});
  EXPECT_EQ(back.translation, (Vec3{1, 2, 3}));
}

TEST(Convention, ConversionsMatchMatrixProductsAndRoundTrip) {
  for (const RigidTransform& pose : random_poses(50, 21)) {
    const Mat3 r = pose.to_rotation_matrix();
    const RigidTransform canon = pose_colmap_to_canonical(pose.rotation, pose.translation);
    expect_mat(canon.to_rotation_matrix(), mul(mul(kS, r), transpose(kW)), 1e-14);
    // RigidTransform's operator== allows 1e-12 per translation component, so the rounding of two
    // quaternion conversions need not cancel exactly.
    EXPECT_TRUE(pose_canonical_to_colmap(canon.rotation, canon.translation) == pose);

    const RigidTransform colmap = pose_canonical_to_colmap(pose.rotation, pose.translation);
    expect_mat(colmap.to_rotation_matrix(), mul(mul(kS, r), kW), 1e-14);
    EXPECT_TRUE(pose_colmap_to_canonical(colmap.rotation, colmap.translation) == pose);

    const RigidTransform flipped = flip_camera_pose_s(pose.rotation, pose.translation);
    expect_mat(flipped.to_rotation_matrix(), mul(kS, r), 1e-14);
    // S·S = I, so applying the same function a second time must restore the pose; the relative
    // conjugation below works the same way.
    EXPECT_TRUE(flip_camera_pose_s(flipped.rotation, flipped.translation) == pose);

    const RigidTransform rel = relative_pose_conjugate_s(pose.rotation, pose.translation);
    expect_mat(rel.to_rotation_matrix(), mul(mul(kS, r), kS), 1e-14);
    const RigidTransform rel2 = relative_pose_conjugate_s(rel.rotation, rel.translation);
    EXPECT_TRUE(rel2 == pose);
  }
}

TEST(Convention, SignFollowsTheMatrixRuleNotTheInput) {
  const RigidTransform pose = random_poses(1, 22)[0];
  // Built without normalising, so the components are exact negatives. Both quaternions describe
  // one rotation and give one matrix, hence the exact comparisons below.
  const RotQuaternion neg = RotQuaternion::unnormalized(-pose.rotation.w, -pose.rotation.x, -pose.rotation.y,
                                                        -pose.rotation.z);
  const RigidTransform a = pose_colmap_to_canonical(pose.rotation, pose.translation);
  const RigidTransform b = pose_colmap_to_canonical(neg, pose.translation);
  EXPECT_EQ(a.rotation.w, b.rotation.w);
  EXPECT_EQ(a.rotation.x, b.rotation.x);
  EXPECT_EQ(a.rotation.y, b.rotation.y);
  EXPECT_EQ(a.rotation.z, b.rotation.z);
}

TEST(Convention, PointsStayInFrontAndCameraCoordinatesFlip) {
  for (const RigidTransform& pose : random_poses(20, 23)) {
    const RigidTransform canon = pose_colmap_to_canonical(pose.rotation, pose.translation);
    // A COLMAP point at camera coordinates x (z > 0, in front).
    const Vec3 x{0.3, -0.2, 4.0};
    // Inverts x = R·X + t as X = Rᵀ·(x − t), giving the world point that this pose sees at x.
    const Vec3 world = pose.rotation.conjugate().rotate_vector(x - pose.translation);
    // Converting the world point and the pose separately must agree with flipping the camera
    // coordinates: (0.3, −0.2, 4) becomes (0.3, 0.2, −4).
    const Vec3 seen = canon.transform_point(world_rotate_w(world));
    EXPECT_NEAR(seen[0], x[0], 1e-13);
    EXPECT_NEAR(seen[1], -x[1], 1e-13);
    EXPECT_NEAR(seen[2], -x[2], 1e-13);
    // Canonical cameras look along −Z, so a visible point has negative depth.
    EXPECT_LT(seen[2], 0.0);
  }
}

TEST(Convention, StoredQuaternionIsNormalisedFirst) {
  // A stored (2, 0, 0, 0) read through the normalising constructor is the identity.
  const RigidTransform p = pose_colmap_to_canonical(RotQuaternion(2, 0, 0, 0), {0, 0, 0});
  // Same result as for the identity pose, so the stored length 2 has no effect.
  expect_quat(p.rotation, {kH, -kH, 0, 0});
}

}  // namespace
}  // namespace orvane_core_base::geometry
