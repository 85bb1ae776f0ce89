/*
 * Checks the frustum geometry against hand-computed corners and distances, and the volume
 * estimator against a sequential rewrite of its steps. Nearly every case starts from one standard
 * camera, varied by depth range and pose, so expected numbers follow from its two slopes.
 * Estimator results are compared bit by bit, along with the generator's final state, since callers
 * sharing a stream depend on both.
 */
#include "orvane_core/camera/camera_frustum.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <cmath>

#include "orvane_core_base/geometry/primitives/rotation.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::camera::frustum {
namespace {

using namespace orvane_core_base::geometry::vec_ops;
using intrinsics::CameraIntrinsics;
using intrinsics::CameraModel;

const Mat3 kIdentity = orvane_core_base::geometry::mat3_identity();

// With focal length 500 and the principal point at the centre of 640×480, the half-width at depth
// z is 0.64·z and the half-height 0.48·z; the literals in the tests follow from these.
FrustumCorners standard_corners(double near, double far, const Vec3& c = {0, 0, 0},
                                const Mat3& r = kIdentity) {
  return compute_frustum_corners(c, r, 640, 480, 500, 500, 320, 240, near, far);
}

// Repeats the plane formula because the library's own helper is local to its source file.
double dist(const Plane& p, const Vec3& x) { return p[0] * x[0] + p[1] * x[1] + p[2] * x[2] + p[3]; }

// Volume of the standard frustum between two depths: the cross-section is (1.28·z)·(0.96·z).
double standard_volume(double near, double far) {
  // Integrates the cross-section over depth: from 1 to 2 it is 1.2288·(8 − 1)/3 ≈ 2.867.
  return 1.28 * 0.96 * (far * far * far - near * near * near) / 3;
}

TEST(FrustumCorners, FollowPixelCornersAtNearThenFar) {
  const auto c = standard_corners(1, 3);
  const std::array<Vec3, 8> expected{{{-0.64, 0.48, -1},
                                      {0.64, 0.48, -1},
                                      {0.64, -0.48, -1},
                                      {-0.64, -0.48, -1},
                                      {-1.92, 1.44, -3},
                                      {1.92, 1.44, -3},
                                      {1.92, -1.44, -3},
                                      {-1.92, -1.44, -3}}};
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(c[i][k], expected[i][k], 1e-12) << i << "," << k;

  // A posed camera puts its corners at Rᵀ·p + C.
  const Mat3 r = orvane_core_base::geometry::axis_angle_to_rotation_matrix({0, 1, 0}, 0.3);
  const Vec3 centre{1, 2, 3};
  const auto posed = standard_corners(1, 3, centre, r);
  for (int i = 0; i < 8; ++i) {
    // Undoes the pose with R·(x − C), so the posed corners can be held against the same table.
    const Vec3 back = orvane_core_base::geometry::mul(r, posed[i] - centre);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(back[k], expected[i][k], 1e-12);
  }
}

TEST(FrustumPlanes, AreUnitInwardAndPassThroughTheirCorners) {
  const Mat3 r = orvane_core_base::geometry::axis_angle_to_rotation_matrix({0.6, 0.0, 0.8}, 1.1);
  // The second frustum is moved and turned, so the planes are not checked only where normals align
  // with the axes.
  for (const auto& corners : {standard_corners(1, 4), standard_corners(0.5, 2, {3, -1, 2}, r)}) {
    const auto planes = compute_frustum_planes(corners);
    for (const Plane& p : planes) EXPECT_NEAR(std::hypot(p[0], p[1], p[2]), 1.0, 1e-12);
    for (const Vec3& x : corners) {
      int on = 0;
      for (const Plane& p : planes) {
        EXPECT_GE(dist(p, x), -1e-12);
        if (std::abs(dist(p, x)) < 1e-12) ++on;
      }
      // A corner of a six-faced solid lies on exactly three faces, so a wrong corner index in the
      // face table shows up as another count.
      EXPECT_EQ(on, 3);
    }
  }
}

TEST(FrustumPlanes, MirroredCornersAreReoriented) {
  auto corners = standard_corners(1, 2);
  for (auto& c : corners) c[0] = -c[0];  // swaps handedness: raw normals point outwards
  // Mirroring leaves the solid's shape valid but reverses each raw normal, so only the reference
  // corner check can turn them inwards.
  const auto planes = compute_frustum_planes(corners);
  // The mean of the corners of a convex solid lies strictly inside it, so each distance must be
  // positive.
  Vec3 centroid{0, 0, 0};
  for (const auto& c : corners) centroid = centroid + 0.125 * c;
  for (const Plane& p : planes) EXPECT_GT(dist(p, centroid), 0.0);
}

TEST(PointsInFrustum, CountsPointsJustOutsideWithinTolerance) {
  const auto corners = standard_corners(1, 2);
  const auto planes = compute_frustum_planes(corners);
  // The tolerance is 1e-10, so the second point fails and the third passes. The near face reaches
  // only x = 0.64, which leaves 0.7 outside.
  const std::vector<double> pts{0,     0,    -1.5,          // centroid region
                                0,     0,    -1.0 + 2e-10,  // 2e-10 in front of the near plane
                                0,     0,    -1.0 + 5e-11,  // 5e-11 in front of it
                                0.7,   0,    -1.0,          // beside the near face
                                0,     0,    -2.5,          // beyond far
                                -1.28, 0.96, -2.0};         // a far corner
  // The last point is a corner, at distance 0 from three planes apart from rounding; the tolerance
  // keeps it in.
  EXPECT_THAT(points_in_frustum(pts, 6, planes), ::testing::ElementsAre(1, 0, 1, 0, 0, 1));
  EXPECT_TRUE(points_in_frustum(pts, 0, planes).empty());
  // Five values hold only one whole point, fewer than the two asked for.
  EXPECT_THROW(points_in_frustum(std::span(pts).first(5), 2, planes), orvane::ContractViolation);
}

TEST(FrustumsCanIntersect, SeparatesOnlyWhenAllCornersAreStrictlyOutside) {
  const auto a = standard_corners(1, 2);
  const auto pa = compute_frustum_planes(a);
  EXPECT_TRUE(frustums_can_intersect(a, pa, a, pa));

  // At depth 2 the frustum is only 1.28 wide to each side, so a shift of 100 puts all of B beyond
  // one side plane of A.
  const auto far_away = standard_corners(1, 2, {100, 0, 0});
  EXPECT_FALSE(frustums_can_intersect(a, pa, far_away, compute_frustum_planes(far_away)));

  // B starts exactly on A's far plane: signed distance 0 is not outside.
  const auto touching = standard_corners(1, 2, {0, 0, -1});
  EXPECT_TRUE(frustums_can_intersect(a, pa, touching, compute_frustum_planes(touching)));
  // The separation test has no tolerance, so a gap of 1e-9 is enough to part the two.
  const auto beyond = standard_corners(1, 2, {0, 0, -1 - 1e-9});
  EXPECT_FALSE(frustums_can_intersect(a, pa, beyond, compute_frustum_planes(beyond)));

  // NaN corners count as outside.
  FrustumCorners nan_corners;
  nan_corners.fill({NAN, NAN, NAN});
  // Valid planes go in for the second frustum, so the verdict can come only from the NaN corners.
  EXPECT_FALSE(frustums_can_intersect(a, pa, nan_corners, pa));
}

TEST(DistortedFrustumGrid, PerspectiveAtDepthFisheyeAtDistance) {
  const Mat3 r = orvane_core_base::geometry::axis_angle_to_rotation_matrix({1, 0, 0}, 0.4);
  const Vec3 centre{0.5, -2, 1};
  const CameraIntrinsics opencv{CameraModel::OpenCv{500, 480, 320, 240, -0.2, 0.05, 0.001, 0.002}, 640, 480};
  const CameraIntrinsics fisheye{CameraModel::EquidistantFisheye{200, 320, 240}, 640, 480};
  // The two cameras cover both scalings: the perspective model must land on a plane, the fisheye
  // on a sphere around the centre.
  for (const auto* cam : {&opencv, &fisheye}) {
    const auto grid = compute_distorted_frustum_grid(centre, r, *cam, 6, 2.5);
    ASSERT_EQ(grid.side, 7u);
    ASSERT_EQ(grid.points.size(), 3u * 49);
    for (std::size_t i = 0; i < 49; ++i) {
      const Vec3 w{grid.points[3 * i], grid.points[3 * i + 1], grid.points[3 * i + 2]};
      // Back in the camera frame the depth is −z, and the distance from the camera is the plain
      // norm.
      const Vec3 p = orvane_core_base::geometry::mul(r, w - centre);
      if (cam == &opencv)
        EXPECT_NEAR(p[2], -2.5, 1e-12);
      else
        EXPECT_NEAR(orvane_core_base::geometry::norm(p), 2.5, 1e-12);
    }
  }
  // With n = 1 the four points are the image corners, rows first.
  const auto one = compute_distorted_frustum_grid({0, 0, 0}, kIdentity, fisheye, 1, 1.0);
  // With an identity pose and distance 1 each grid point is the pixel's ray itself.
  const std::array<intrinsics::Vec2, 4> px{{{0, 0}, {640, 0}, {0, 480}, {640, 480}}};
  for (int i = 0; i < 4; ++i) {
    const Vec3 ray = fisheye.pixel_to_ray(px[i]);
    for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(one.points[3 * i + k], ray[k]);
  }
}

// The estimator's steps written out sequentially, as an independent reference.
double sequential_estimate(const FrustumCorners& ca, const FrustumPlanes& pa, const FrustumPlanes& pb,
                           std::size_t n, orvane_core_base::numeric::ChaCha12Rng& rng, double volume) {
  Vec3 lo = ca[0], hi = ca[0];
  for (const auto& c : ca)
    for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], c[k]), hi[k] = std::max(hi[k], c[k]);
  std::vector<Vec3> taken;
  // Runs through all 4·n candidates even once n are taken, so the generator ends where the
  // estimator leaves it.
  for (std::size_t i = 0; i < 4 * n; ++i) {
    Vec3 p;
    for (int k = 0; k < 3; ++k)
      p[k] = lo[k] + static_cast<double>(rng.next_u64() >> 12) * 0x1.0p-52 * (hi[k] - lo[k]);
    // The size test keeps the first n points inside A in draw order, the same selection the
    // block-wise version makes.
    if (taken.size() < n && points_in_frustum(p, 1, pa)[0]) taken.push_back(p);
  }
  if (taken.empty()) return 0;
  std::size_t count = 0;
  for (const auto& p : taken) count += points_in_frustum(p, 1, pb)[0];
  return volume * (static_cast<double>(count) / taken.size());
}

TEST(FrustumIntersectionVolume, ReproducesItsStreamWhateverTheThreadCount) {
  const auto a = standard_corners(1, 2);
  const auto b = standard_corners(1.5, 2);
  const auto pa = compute_frustum_planes(a), pb = compute_frustum_planes(b);
  const std::size_t n = 20000;
  const double volume_a = standard_volume(1, 2);

  // A task arena limits the parallel loops inside it to the given number of threads.
  auto run = [&](int threads, orvane_core_base::numeric::ChaCha12Rng& rng) {
    double v = 0;
    tbb::task_arena(threads).execute(
        [&] { v = estimate_frustum_intersection_volume(a, pa, pb, n, rng, volume_a); });
    return v;
  };
  auto r1 = orvane_core_base::numeric::ChaCha12Rng::seed_from_u64(11);
  auto r4 = orvane_core_base::numeric::ChaCha12Rng::seed_from_u64(11);
  auto rs = orvane_core_base::numeric::ChaCha12Rng::seed_from_u64(11);
  r1.next_u32();  // any start position, even mid-output
  r4.next_u32();
  rs.next_u32();
  const double v1 = run(1, r1), v4 = run(4, r4);
  const double vs = sequential_estimate(a, pa, pb, n, rs, volume_a);
  // Comparing bit patterns lets no rounding difference through, which a changed summation or draw
  // order could cause.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(v1), std::bit_cast<std::uint64_t>(v4));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(v1), std::bit_cast<std::uint64_t>(vs));
  // One word from the next_u32 call plus 4·n candidates of six words each: 1 + 480000.
  EXPECT_EQ(r1.word_pos(), 1 + 24 * n);
  EXPECT_EQ(r1, r4);
  EXPECT_EQ(r1, rs);
  // B covers 4.625/7 ≈ 66% of A, so the relative standard deviation at 20000 samples is about
  // 0.5%; the 3% bound leaves roughly six of them.
  EXPECT_NEAR(v1, standard_volume(1.5, 2), 0.03 * standard_volume(1.5, 2));

  // The same seed again gives the same bits; another seed another sample.
  auto again = orvane_core_base::numeric::ChaCha12Rng::seed_from_u64(11);
  again.next_u32();
  EXPECT_EQ(std::bit_cast<std::uint64_t>(run(4, again)), std::bit_cast<std::uint64_t>(v1));
  auto other = orvane_core_base::numeric::ChaCha12Rng::seed_from_u64(12);
  EXPECT_NE(run(4, other), v1);
}

TEST(FrustumIntersectionVolume, ManyCandidatesGiveTheSequentialBits) {
  // Enough samples that the candidates are drawn and tested in several blocks.
  const auto a = standard_corners(1, 2);
  const auto b = standard_corners(1.5, 2);
  const auto pa = compute_frustum_planes(a), pb = compute_frustum_planes(b);
  const std::size_t n = 150000;
  auto r = orvane_core_base::numeric::ChaCha12Rng::seed_from_u64(5);
  auto rs = orvane_core_base::numeric::ChaCha12Rng::seed_from_u64(5);
  const double v = estimate_frustum_intersection_volume(a, pa, pb, n, r, standard_volume(1, 2));
  const double vs = sequential_estimate(a, pa, pb, n, rs, standard_volume(1, 2));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(v), std::bit_cast<std::uint64_t>(vs));
  // Equal generators show that the stream moved past unused candidates as well.
  EXPECT_EQ(r, rs);
}

TEST(FrustumIntersectionVolume, EdgeCases) {
  const auto a = standard_corners(1, 2);
  const auto pa = compute_frustum_planes(a);
  // The same camera with a wider depth range, so it contains A and shares its four side planes.
  const auto big = standard_corners(0.5, 10);
  const auto pbig = compute_frustum_planes(big);
  auto rng = orvane_core_base::numeric::ChaCha12Rng::seed_from_u64(3);

  EXPECT_EQ(estimate_frustum_intersection_volume(a, pa, pbig, 0, rng, 7.0), 0.0);
  EXPECT_EQ(rng.word_pos(), 0u);  // n = 0 draws nothing

  // A inside B: every taken point is inside B.
  EXPECT_EQ(estimate_frustum_intersection_volume(a, pa, pbig, 500, rng, 2.5), 2.5);
  EXPECT_EQ(rng.word_pos(), 24u * 500);

  const auto far_away = standard_corners(1, 2, {100, 0, 0});
  // Points are kept from A here, but none lies in B, so the zero comes from the count and not from
  // an empty sample.
  EXPECT_EQ(estimate_frustum_intersection_volume(a, pa, compute_frustum_planes(far_away), 100, rng, 2.5),
            0.0);

  // Non-finite corners cannot be sampled: 0, with the generator still moved on.
  auto bad = a;
  // The NaN sits in a later corner, where the running minimum and maximum would pass over it; only
  // the explicit check on the corners finds it.
  bad[3][0] = NAN;
  const auto before = rng.word_pos();
  EXPECT_EQ(estimate_frustum_intersection_volume(bad, pa, pbig, 10, rng, 2.5), 0.0);
  // Ten samples mean 40 candidates of six words, 240 in all.
  EXPECT_EQ(rng.word_pos(), before + 240);
}

}  // namespace
}  // namespace orvane_core::camera::frustum
