/*
 * Tests the ray solver and its depth uncertainty in two ways: against small bundles whose answers
 * can be worked out by hand, and against the same formulas evaluated with Eigen. The remaining
 * tests cover how offsets cut the rays into bundles, which calls must stop on a broken contract,
 * and the small eigen solver underneath. Bundles that cannot fix a point or a depth get particular
 * attention, since they must yield defined values such as infinity or zero.
 */
#include "orvane_core/reconstruction/triangulation/bundle_triangulation.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane_core/reconstruction/triangulation/contract_test_support.hpp"
#include "orvane_core/reconstruction/triangulation/symmetric_eigen.hpp"
#include "orvane_core_base/numeric/eigen_instances.hpp"

namespace orvane_core::reconstruction::triangulation {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using triangulation::testing::expect_contract;

// One bundle with its expected result; the eigenvalues are listed in ascending order, as the
// solver returns them.
struct Worked {
  const char* name;
  std::vector<Vec3> dirs, centers;
  Vec3 point, eigenvalues;
  double condition;
  bool in_front;
};

TEST(TriangulateBatch, WorkedBundles) {
  // A lone ray along z leaves z free, so the minimum-norm point has z = 0 whatever the centre's z;
  // a centre at −4 then has it 4 ahead, one at +4 has it 4 behind. Three parallel rays average
  // their centres across the view: x = (1 + 2 + 3) / 3 = 2 and y = 3 / 3 = 1, with eigenvalue 3
  // for each of those axes. In the next case the third ray looks down from z = 0 at a point at z =
  // 2, a depth of −2.
  const std::vector<Worked> cases = {
      {"crossing x and y rays", {{1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}, {3, 0, 2}}, {3, 1, 2}, {1, 1, 2}, 2.0, true},
      {"one ray along z, centre behind the origin", {{0, 0, 1}}, {{2, -3, -4}}, {2, -3, 0}, {0, 1, 1}, kInf, true},
      {"one ray along z, centre past the origin", {{0, 0, 1}}, {{2, -3, 4}}, {2, -3, 0}, {0, 1, 1}, kInf, false},
      {"three rays along z", {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}}, {{1, 0, -1}, {2, 0, -2}, {3, 3, -3}},
       {2, 1, 0}, {0, 3, 3}, kInf, true},
      {"one ray sees the point behind",
       {{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}, {{0, 1, 2}, {3, 0, 2}, {3, 1, 0}}, {3, 1, 2}, {2, 2, 2}, 1.0, false},
      {"empty bundle", {}, {}, {0, 0, 0}, {0, 0, 0}, kInf, false},
  };
  for (const Worked& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty case becomes the offsets 0, 0: still one bundle with one result, not zero bundles.
    const std::vector<std::size_t> offsets{0, c.dirs.size()};
    const auto out = triangulate_batch(c.dirs, c.centers, offsets);
    ASSERT_EQ(out.size(), 1u);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(out[0].point[k], c.point[k], 1e-12);
      EXPECT_NEAR(out[0].eigenvalues[k], c.eigenvalues[k], 1e-12);
    }
    // The difference of two infinities is NaN, so an infinite value is tested by kind and not by a
    // tolerance.
    if (std::isinf(c.condition)) {
      EXPECT_TRUE(std::isinf(out[0].condition_number));
    } else {
      EXPECT_NEAR(out[0].condition_number, c.condition, 1e-12);
    }
    EXPECT_EQ(out[0].in_front_of_all_cameras, c.in_front);
    const auto track = triangulate_track(c.dirs, c.centers);
    // The points in the table are all finite, so a track is returned exactly when the other two
    // conditions hold.
    EXPECT_EQ(track.has_value(), c.in_front && std::isfinite(c.condition));
  }
}

TEST(TriangulateBatch, NotANumberDepthIsNotInFront) {
  // A NaN centre poisons the point; the bundle must not count as in front.
  const std::vector<Vec3> dirs{{1, 0, 0}, {0, 1, 0}};
  // The NaN reaches all three components of the projected centre, because 0 · NaN is NaN as well.
  // The matrix depends on directions alone and stays finite, so the condition number is still 2
  // and the rejection has to come from the point and the depths.
  const std::vector<Vec3> centers{{0, 1, 2}, {3, kNaN, 2}};
  const std::vector<std::size_t> offsets{0, 2};
  const auto out = triangulate_batch(dirs, centers, offsets);
  EXPECT_FALSE(out[0].in_front_of_all_cameras);
  EXPECT_FALSE(triangulate_track(dirs, centers).has_value());
}

TEST(TriangulateBatch, OffsetsShapeTheBundles) {
  const std::vector<Vec3> dirs{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const std::vector<Vec3> centers{{0, 1, 2}, {3, 0, 2}, {5, 6, -1}};
  EXPECT_TRUE(triangulate_batch(dirs, centers, std::vector<std::size_t>{}).empty());
  // One offset marks a start without an end, so there is no bundle.
  EXPECT_TRUE(triangulate_batch(dirs, centers, std::vector<std::size_t>{2}).empty());
  // A decreasing pair is an empty bundle and the next bundle starts from its second entry.
  const auto out = triangulate_batch(dirs, centers, std::vector<std::size_t>{2, 0, 2, 3});
  // The pairs are 2 to 0, which is empty, 0 to 2, which takes the first two rays, and 2 to 3,
  // which takes the last. The empty one must not shift the others: bundle 1 still meets at (3, 1,
  // 2), and bundle 2 is a lone z ray with z = 0.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_FALSE(out[0].in_front_of_all_cameras);
  EXPECT_EQ(out[0].eigenvalues, (Vec3{0, 0, 0}));
  EXPECT_NEAR(out[1].point[0], 3.0, 1e-12);
  EXPECT_NEAR(out[1].point[1], 1.0, 1e-12);
  EXPECT_NEAR(out[2].point[0], 5.0, 1e-12);
  EXPECT_NEAR(out[2].point[2], 0.0, 1e-12);
}

TEST(TriangulateBatch, ContractStops) {
  const std::vector<Vec3> two{{1, 0, 0}, {0, 1, 0}}, one{{0, 0, 0}};
  // `beyond` asks for a third ray where there are two. Each call below breaks a single rule, so
  // the message shows which check stopped it.
  const std::vector<std::size_t> offsets{0, 2}, beyond{0, 3};
  const std::vector<Triangulation> tris(1);
  const std::vector<double> sigma{0.1, 0.1}, short_sigma{0.1};
  expect_contract([&] { triangulate_batch(two, one, offsets); }, "dirs and centers must have equal length");
  expect_contract([&] { triangulate_batch(two, two, beyond); }, "index out of range");
  expect_contract([&] { depth_uncertainty_batch(tris, two, one, offsets, sigma); },
                  "dirs and centers must have equal length");
  expect_contract([&] { depth_uncertainty_batch(tris, two, two, offsets, short_sigma); },
                  "sigma_rad must have one entry per ray");
  expect_contract([&] { depth_uncertainty_batch({}, two, two, offsets, sigma); },
                  "tris must have one entry per track");
  expect_contract([&] { depth_uncertainty_batch(tris, two, two, beyond, sigma); }, "index out of range");
}

// The argument must not be the zero vector, whose length would make the division 0 / 0.
Vec3 unit(const Vec3& v) {
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return {v[0] / n, v[1] / n, v[2] / n};
}

TEST(TriangulateBatch, RandomBundlesMatchAnIndependentEigenSolve) {
  // The fixed seed makes a run repeatable with the same standard library.
  std::mt19937_64 rng(7);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_int_distribution<int> count(2, 7);
  std::vector<Vec3> dirs, centers;
  std::vector<std::size_t> offsets{0};
  for (int t = 0; t < 200; ++t) {
    // Points lie near z = −10 and centres scatter about the origin, so with at least two rays the
    // bundles see depth. The 0.05 jitter makes the rays miss each other, which gives the
    // least-squares solve a real residual to minimise.
    const Vec3 x{3 * gauss(rng), 3 * gauss(rng), -10 + gauss(rng)};
    const int n = count(rng);
    for (int i = 0; i < n; ++i) {
      const Vec3 c{2 * gauss(rng), 2 * gauss(rng), 2 * gauss(rng)};
      dirs.push_back(unit({x[0] - c[0] + 0.05 * gauss(rng), x[1] - c[1] + 0.05 * gauss(rng),
                           x[2] - c[2] + 0.05 * gauss(rng)}));
      centers.push_back(c);
    }
    offsets.push_back(dirs.size());
  }
  const auto out = triangulate_batch(dirs, centers, offsets);
  ASSERT_EQ(out.size(), 200u);
  for (std::size_t t = 0; t < out.size(); ++t) {
    Eigen::Matrix3d a = Eigen::Matrix3d::Zero();
    Eigen::Vector3d b = Eigen::Vector3d::Zero();
    for (std::size_t i = offsets[t]; i < offsets[t + 1]; ++i) {
      const Eigen::Vector3d d(dirs[i][0], dirs[i][1], dirs[i][2]);
      const Eigen::Vector3d c(centers[i][0], centers[i][1], centers[i][2]);
      const Eigen::Matrix3d p = Eigen::Matrix3d::Identity() - d * d.transpose();
      a += p;
      b += p * c;
    }
    // Eigen returns the eigenvalues in increasing order, so they can be compared index by index
    // with the solver's. The sum below divides by all three without a cutoff, which works only
    // because these bundles are well conditioned.
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(a);
    Eigen::Vector3d x = Eigen::Vector3d::Zero();
    for (int k = 0; k < 3; ++k)
      x += eig.eigenvectors().col(k) * (eig.eigenvectors().col(k).dot(b) / eig.eigenvalues()(k));
    for (int k = 0; k < 3; ++k) {
      // Tolerances scale with the size of the result, as rounding error does.
      EXPECT_NEAR(out[t].point[k], x(k), 1e-10 * x.norm());
      EXPECT_NEAR(out[t].eigenvalues[k], eig.eigenvalues()(k), 1e-10 * eig.eigenvalues()(2));
    }
    EXPECT_NEAR(out[t].condition_number, eig.eigenvalues()(2) / eig.eigenvalues()(0),
                1e-9 * out[t].condition_number);
    const auto track = triangulate_track(std::span(dirs).subspan(offsets[t], offsets[t + 1] - offsets[t]),
                                         std::span(centers).subspan(offsets[t], offsets[t + 1] - offsets[t]));
    // The condition numbers are finite here, so being in front is all that decides whether a track
    // is returned.
    EXPECT_EQ(track.has_value(), out[t].in_front_of_all_cameras);
  }
}

TEST(DepthUncertainty, MatchesTheInformationMatrix) {
  // Two cameras 2 apart looking at a point 10 away, 1 mrad of noise each.
  const Vec3 x{0.3, 0.2, -10.0};
  const std::vector<Vec3> centers{{-1, 0, 0}, {1, 0, 0}};
  std::vector<Vec3> dirs;
  for (const Vec3& c : centers) dirs.push_back(unit({x[0] - c[0], x[1] - c[1], x[2] - c[2]}));
  const std::vector<std::size_t> offsets{0, 2};
  // The second ray has twice the noise of the first, so at a similar distance it weighs about a
  // quarter as much; equal weights in the code under test would show up in sigma.
  const std::vector<double> sigma{1e-3, 2e-3};
  const auto tris = triangulate_batch(dirs, centers, offsets);
  const auto du = depth_uncertainty_batch(tris, dirs, centers, offsets, sigma);
  ASSERT_EQ(du.size(), 1u);

  Eigen::Matrix3d aw = Eigen::Matrix3d::Zero();
  Eigen::Vector3d m = Eigen::Vector3d::Zero();
  for (int i = 0; i < 2; ++i) {
    const Eigen::Vector3d d(dirs[i][0], dirs[i][1], dirs[i][2]);
    const Eigen::Vector3d c(centers[i][0], centers[i][1], centers[i][2]);
    const double r = (Eigen::Vector3d(x[0], x[1], x[2]) - c).norm() * sigma[i];
    aw += (Eigen::Matrix3d::Identity() - d * d.transpose()) / (r * r);
    m += d;
  }
  m.normalize();
  // A direct inverse is possible because the two rays are not parallel; the code under test
  // reaches the same number through eigenvectors.
  const double variance = m.dot(aw.inverse() * m);
  // The centres (−1, 0, 0) and (1, 0, 0) average to the origin, so nothing needs subtracting from
  // x.
  const double depth = m.dot(Eigen::Vector3d(x[0], x[1], x[2]));
  EXPECT_NEAR(du[0].depth, depth, 1e-9);
  EXPECT_NEAR(du[0].sigma, std::sqrt(variance), 1e-9 * std::sqrt(variance));
  EXPECT_NEAR(du[0].inverse_depth_z, depth / std::sqrt(variance), 1e-6);
  // Centre offsets (±1, 0, 0) nearly across the view: spread √(Σ|p|²/2) over √(mean σ²).
  double spread = 0.0;
  for (const Vec3& c : centers) {
    const Eigen::Vector3d off(c[0], c[1], c[2]);
    spread += (off - off.dot(m) * m).squaredNorm();
  }
  EXPECT_NEAR(du[0].resolvable_distance, 2.0 * std::sqrt(spread / 2) / std::sqrt((1e-6 + 4e-6) / 2), 1e-6);
}

TEST(DepthUncertainty, DegenerateBundles) {
  struct Case {
    const char* name;
    std::vector<Vec3> dirs, centers;
    std::vector<double> sigma;
    Vec3 point;
    double depth, sigma_out, z, resolvable;
  };
  // The empty bundle falls back to the +z direction and a centre at the origin, so (1, 2, 3) has
  // depth 3. Without noise all weights are 0, the matrix vanishes and depth counts as unseen,
  // while the resolvable distance is infinite. In the last case the mean centre is (0, 0, −0.5),
  // giving depth 4.5; the centres have no spread across the view, so the resolvable distance is 0.
  const std::vector<Case> cases = {
      {"empty bundle", {}, {}, {}, {1, 2, 3}, 3.0, kInf, 0.0, 0.0},
      {"no noise", {{0, 0, -1}, {0, 0, -1}}, {{0, 0, 0}, {1, 0, 0}}, {0, 0}, {0.5, 0, -4}, 4.0, kInf, 0.0, kInf},
      // Opposite rays: the first ray's direction is the mean; the centres' mean is (0.5, 0, 0).
      {"opposite rays", {{0, 0, -1}, {0, 0, 1}}, {{0, 0, 0}, {1, 0, 0}}, {1, 1}, {0.5, 0, -2}, 2.0, kInf, 0.0,
       1.0},
      {"centres on the viewing line", {{0, 0, -1}, {0, 0, -1}}, {{0, 0, 0}, {0, 0, -1}}, {1e-3, 1e-3},
       {0, 0, -5}, 4.5, kInf, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::size_t> offsets{0, c.dirs.size()};
    std::vector<Triangulation> tris(1);
    // The point is set by hand, so the expected depths do not depend on the solver.
    tris[0].point = c.point;
    const auto du = depth_uncertainty_batch(tris, c.dirs, c.centers, offsets, c.sigma);
    ASSERT_EQ(du.size(), 1u);
    EXPECT_NEAR(du[0].depth, c.depth, 1e-12);
    // Exact comparison suits these values: infinity equals itself, and the zero score is assigned,
    // not computed.
    EXPECT_EQ(du[0].sigma, c.sigma_out);
    EXPECT_EQ(du[0].inverse_depth_z, c.z);
    if (std::isinf(c.resolvable)) {
      EXPECT_TRUE(std::isinf(du[0].resolvable_distance));
    } else {
      EXPECT_NEAR(du[0].resolvable_distance, c.resolvable, 1e-12);
    }
  }
  const std::vector<Vec3> none;
  // One offset means no bundles, and so an empty `tris` has the right length.
  EXPECT_TRUE(depth_uncertainty_batch({}, none, none, std::vector<std::size_t>{0}, {}).empty());
}

// Equal values keep their index order: for (1, 1, 0) index 2 comes first, then 0 before 1. This
// makes the result the same for every run of ties.
TEST(SymmetricEigen, AscendingOrderKeepsTies) {
  struct Case {
    Vec3 values;
    std::array<int, 3> order;
  };
  for (const Case& c : {Case{{0, 1, 2}, {0, 1, 2}}, Case{{3, 1, 2}, {1, 2, 0}}, Case{{1, 1, 0}, {2, 0, 1}},
                        Case{{2, 2, 2}, {0, 1, 2}}, Case{{1, 0, 1}, {1, 0, 2}}, Case{{2, 1, 1}, {1, 2, 0}}}) {
    EXPECT_EQ(ascending_order(c.values), c.order);
  }
}

TEST(SymmetricEigen, DecomposesAndStopsOnNonFiniteInput) {
  const Mat3 a{{{4, 1, -2}, {1, 3, 0.5}, {-2, 0.5, 1}}};
  const SymmetricEigen3 e = symmetric_eigen3(a);
  // Checks A·v = λ·v for each pair instead of fixed vectors, because an eigenvector is determined
  // only up to its sign.
  for (int k = 0; k < 3; ++k) {
    const Vec3& v = e.vectors[k];
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(a[i][0] * v[0] + a[i][1] * v[1] + a[i][2] * v[2], e.values[k] * v[i], 1e-14);
  }
  // Must return rather than rotate for ever.
  (void)symmetric_eigen3({{{kNaN, 1, 0}, {1, 1, 0}, {0, 0, 1}}});
  (void)symmetric_eigen3({{{kInf, 1, 0}, {1, -kInf, 0}, {0, 0, 1}}});
}

}  // namespace
}  // namespace orvane_core::reconstruction::triangulation
