/*
 * Compares the blocked pose estimate with the serial one on synthetic scenes, bit for bit. Each
 * scene is built from a seed, solved once by estimate_absolute_pose, then solved again off the
 * pool and inside arenas of several sizes. A tolerance would hide a hypothesis replayed out of
 * order, so the comparison works on the bytes of the doubles.
 */
#include "orvane_core/geometry/batch_resection/pose_ransac.hpp"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "orvane_core/geometry/test_scene.hpp"

namespace orvane_core::geometry::batch_resection {
namespace {

namespace ap = orvane_core::geometry::absolute_pose;
using orvane_core_base::geometry::RotQuaternion;
using test::Stream;
using namespace orvane_core_base::geometry::vec_ops;

struct Correspondences {
  std::vector<Vec3> bearings, points;
};

// Unit bearings of points in front of a camera, `outliers` of them pointing anywhere.
Correspondences correspondences(std::size_t n, double outliers, std::uint64_t seed) {
  Stream s(seed);
  const RotQuaternion q = s.rotation(0.3);
  // The points lie within 2·sqrt(3), about 3.46, of the origin, so a depth of 6 keeps each at
  // least 2.5 in front of the camera under any rotation.
  const Vec3 t{s.uniform(-0.5, 0.5), s.uniform(-0.5, 0.5), 6.0};
  Correspondences c;
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3 x{s.uniform(-2, 2), s.uniform(-2, 2), s.uniform(-2, 2)};
    Vec3 b = q.rotate_vector(x) + t;
    if (s.uniform(0, 1) < outliers) b = {s.uniform(-1, 1), s.uniform(-1, 1), s.uniform(0.5, 1)};
    // The noise is added before normalising: at most about 1.4e-3 sideways at depth 2.5 or more,
    // under 6e-4 radians, which leaves true bearings inside the tests' 2e-3 bound.
    b[0] += s.uniform(-1e-3, 1e-3);
    b[1] += s.uniform(-1e-3, 1e-3);
    const double len = std::sqrt(orvane_core_base::geometry::dot(b, b));
    c.bearings.push_back({b[0] / len, b[1] / len, b[2] / len});
    c.points.push_back(x);
  }
  return c;
}

// Stricter than ==: 0.0 and -0.0 differ here, while a NaN matches a NaN of the same bits.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_same(const std::optional<ap::AbsolutePoseEstimate>& want,
                 const std::optional<ap::AbsolutePoseEstimate>& got) {
  // ASSERT leaves the function on a mismatch, so `got` is dereferenced below only when it holds a
  // value.
  ASSERT_EQ(want.has_value(), got.has_value());
  if (!want) return;
  EXPECT_EQ(want->iterations, got->iterations);
  EXPECT_EQ(want->inliers, got->inliers);
  const RotQuaternion& a = want->rotation;
  const RotQuaternion& b = got->rotation;
  EXPECT_TRUE(same_bits(a.w, b.w) && same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.z, b.z));
  for (std::size_t k = 0; k < 3; ++k) EXPECT_TRUE(same_bits(want->translation[k], got->translation[k])) << k;
}

// Clean data stops after a few hypotheses, heavy outliers run several blocks, a small cap stops
// mid-block, and without refits every new best is the raw minimal solution.
TEST(PoseRansacTest, BlockedEstimateIsTheSerialOneOnAnyThreadCount) {
  struct Case {
    std::size_t n;
    double outliers;
    std::uint32_t max_iterations;
    bool local_optimization;
    std::size_t min_inliers;
  };
  // The 60-point case expects about 3 true bearings against a minimum of 50, which aims at the
  // no-estimate answer; the last case allows a single hypothesis.
  const Case cases[] = {{200, 0.0, 50000, true, 6},  {400, 0.3, 50000, true, 6},  {300, 0.7, 50000, true, 6},
                        {300, 0.6, 45, true, 6},     {250, 0.5, 50000, false, 6}, {3, 0.0, 50000, true, 3},
                        {60, 0.95, 3000, true, 50}, {40, 0.2, 1, true, 6}};
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    const Case& k = cases[c];
    const Correspondences data = correspondences(k.n, k.outliers, 11 + c);
    ap::AbsolutePoseOptions o;
    o.max_angular_error = 2e-3;
    o.max_iterations = k.max_iterations;
    o.local_optimization = k.local_optimization;
    o.min_inliers = k.min_inliers;
    o.seed = 97 * c + 5;
    const auto want = ap::estimate_absolute_pose(data.bearings, data.points, o);
    SCOPED_TRACE(c);
    expect_same(want, estimate_pose_blocked(data.bearings, data.points, o, false));
    for (int threads : {1, 2, 4, 8}) {
      SCOPED_TRACE(threads);
      // The arena caps the threads that work started inside it can use, so one machine covers all
      // four counts.
      tbb::task_arena arena(threads);
      arena.execute([&] { expect_same(want, estimate_pose_blocked(data.bearings, data.points, o, true)); });
    }
  }
}

// estimate_pose_blocked checks nothing itself, so both refusals must come from the code it calls.
TEST(PoseRansacTest, TooFewOrUnequalCorrespondencesGiveNothing) {
  const Correspondences data = correspondences(10, 0.0, 3);
  ap::AbsolutePoseOptions o;
  o.max_angular_error = 2e-3;
  EXPECT_FALSE(estimate_pose_blocked(std::span(data.bearings).first(2), std::span(data.points).first(2), o, true));
  EXPECT_FALSE(estimate_pose_blocked(data.bearings, std::span(data.points).first(9), o, true));
}

}  // namespace
}  // namespace orvane_core::geometry::batch_resection
