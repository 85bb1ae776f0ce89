#include "orvane_core/camera/refit_intrinsics/constrained_lsq.hpp"

#include <gtest/gtest.h>

namespace orvane_core::camera::refit_intrinsics::constrained_lsq {
namespace {

TEST(Nnls, EqualMultipliersLetTheLaterIndexEnter) {
  // Columns 0 and 1 are equal, so their multipliers tie; the later one enters and the earlier stays 0.
  Eigen::MatrixXd m(2, 2);
  m << 1, 1, 0, 0;
  Eigen::VectorXd e(2);
  e << 2, 0;
  const auto u = nnls(m, e);
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)(0), 0.0);
  EXPECT_DOUBLE_EQ((*u)(1), 2.0);
}

TEST(Nnls, MatchesTheBestNonNegativeSubsetSolution) {
  Eigen::MatrixXd m(5, 3);
  m << 1, 0.2, -0.5, 0.3, 1, 0.1, -0.2, 0.4, 1, 0.7, -0.3, 0.2, 0.1, 0.9, -0.4;
  Eigen::VectorXd e(5);
  e << 1, -2, 0.5, 0.3, -1;
  const auto u = nnls(m, e);
  ASSERT_TRUE(u);
  // Brute force: every subset's unconstrained solution that is non-negative; keep the best.
  double best = std::numeric_limits<double>::infinity();
  for (int mask = 0; mask < 8; ++mask) {
    std::vector<int> cols;
    for (int j = 0; j < 3; ++j)
      if (mask & (1 << j)) cols.push_back(j);
    Eigen::VectorXd x = Eigen::VectorXd::Zero(3);
    if (!cols.empty()) {
      Eigen::MatrixXd sub(5, static_cast<Eigen::Index>(cols.size()));
      for (std::size_t k = 0; k < cols.size(); ++k) sub.col(static_cast<Eigen::Index>(k)) = m.col(cols[k]);
      const Eigen::VectorXd z = sub.colPivHouseholderQr().solve(e);
      if ((z.array() < 0).any()) continue;
      for (std::size_t k = 0; k < cols.size(); ++k) x(cols[k]) = z(static_cast<Eigen::Index>(k));
    }
    best = std::min(best, (m * x - e).squaredNorm());
  }
  EXPECT_TRUE(((*u).array() >= 0).all());
  EXPECT_NEAR((m * *u - e).squaredNorm(), best, 1e-12);
}

TEST(LeastDistance, ShortestFeasiblePointAndIncompatibleConstraints) {
  // z0 ≥ 1 and z0 + z1 ≥ 3: the shortest point is (1.5, 1.5), with only the second row active.
  Eigen::MatrixXd e(2, 2);
  e << 1, 0, 1, 1;
  Eigen::VectorXd h(2);
  h << 1, 3;
  const auto r = least_distance(e, h);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->z(0), 1.5, 1e-12);
  EXPECT_NEAR(r->z(1), 1.5, 1e-12);
  EXPECT_EQ(r->active, (std::vector<bool>{false, true}));

  // z ≥ 1 and −z ≥ 0 cannot both hold.
  Eigen::MatrixXd bad(2, 1);
  bad << 1, -1;
  Eigen::VectorXd hb(2);
  hb << 1, 0;
  EXPECT_FALSE(least_distance(bad, hb));
}

}  // namespace
}  // namespace orvane_core::camera::refit_intrinsics::constrained_lsq
