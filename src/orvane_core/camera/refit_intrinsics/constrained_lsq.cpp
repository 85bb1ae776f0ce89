/*
 * Finds the shortest vector meeting a set of linear inequalities by recasting it as a non-negative
 * least-squares problem. least_distance stacks the constraints into one matrix, nnls fits the
 * multipliers, and the residual of that fit yields the vector. nnls grows and shrinks a set of
 * free columns, calling svd_solve on them at each pass. A failure in either solver reaches the
 * caller as an empty optional.
 */
#include "orvane_core/camera/refit_intrinsics/constrained_lsq.hpp"

#include <cmath>
#include <limits>

#include "orvane_core_base/numeric/eigen_instances.hpp"

namespace orvane_core::camera::refit_intrinsics::constrained_lsq {

std::optional<Eigen::VectorXd> svd_solve(const Eigen::MatrixXd& a, const Eigen::VectorXd& b) {
  // No columns is a success with an empty solution; nnls relies on this when its passive set
  // empties.
  if (a.cols() == 0) return Eigen::VectorXd();
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Eigen::VectorXd& sigma = svd.singularValues();
  const double cutoff = 1e-14 * (sigma.size() > 0 ? sigma(0) : 0.0);
  Eigen::VectorXd c = svd.matrixU().transpose() * b;
  // Dropping tiny singular values gives the minimum-norm solution for dependent columns; the test
  // against 0 covers an all-zero matrix, whose cutoff is also 0.
  for (Eigen::Index i = 0; i < c.size(); ++i) c(i) = sigma(i) >= cutoff && sigma(i) > 0 ? c(i) / sigma(i) : 0.0;
  Eigen::VectorXd x = svd.matrixV() * c;
  if (!x.allFinite()) return std::nullopt;
  return x;
}

std::optional<Eigen::VectorXd> nnls(const Eigen::MatrixXd& m, const Eigen::VectorXd& e) {
  const Eigen::Index rows = m.rows();
  const Eigen::Index cols = m.cols();
  Eigen::VectorXd u = Eigen::VectorXd::Zero(cols);
  std::vector<bool> passive(static_cast<std::size_t>(cols), false);
  std::vector<bool> excluded(static_cast<std::size_t>(cols), false);
  double tol = 0.0;
  if (cols > 0) {
    const double largest_column_sum = m.cwiseAbs().colwise().sum().maxCoeff();
    tol = 10.0 * std::numeric_limits<double>::epsilon() * largest_column_sum *
          static_cast<double>(rows > cols ? rows : cols);
  }
  const Eigen::Index limit = 3 * (cols > 1 ? cols : 1);
  Eigen::Index outer = 0;
  while (true) {
    const Eigen::VectorXd w = m.transpose() * (e - m * u);
    Eigen::Index t = -1;
    for (Eigen::Index j = 0; j < cols; ++j) {
      const auto sj = static_cast<std::size_t>(j);
      // Negated so that a NaN multiplier is skipped as well.
      if (passive[sj] || excluded[sj] || !(w(j) > tol)) continue;
      if (t < 0 || w(j) >= w(t)) t = j;  // on a tie the later index wins
    }
    if (t < 0) return u;
    ++outer;
    passive[static_cast<std::size_t>(t)] = true;
    bool first = true;
    while (true) {
      std::vector<Eigen::Index> set;
      for (Eigen::Index j = 0; j < cols; ++j)
        if (passive[static_cast<std::size_t>(j)]) set.push_back(j);
      Eigen::MatrixXd sub(rows, static_cast<Eigen::Index>(set.size()));
      for (std::size_t k = 0; k < set.size(); ++k) sub.col(static_cast<Eigen::Index>(k)) = m.col(set[k]);
      const auto solved = svd_solve(sub, e);
      if (!solved) return std::nullopt;
      const Eigen::VectorXd& z = *solved;
      bool all_positive = true;
      double z_t = 0.0;
      for (std::size_t k = 0; k < set.size(); ++k) {
        if (!(z(static_cast<Eigen::Index>(k)) > 0)) all_positive = false;
        if (set[k] == t) z_t = z(static_cast<Eigen::Index>(k));
      }
      if (all_positive) {
        u.setZero();
        for (std::size_t k = 0; k < set.size(); ++k) u(set[k]) = z(static_cast<Eigen::Index>(k));
        // u has changed and so will the multipliers, so rejected columns become eligible again.
        std::fill(excluded.begin(), excluded.end(), false);
        break;
      }
      // The entering column must come out positive on its first solve; otherwise rounding misled
      // its multiplier, and it sits out until u changes.
      if (first && !(z_t > 0)) {
        passive[static_cast<std::size_t>(t)] = false;
        excluded[static_cast<std::size_t>(t)] = true;
        break;
      }
      // Move from u towards z only until the first entry reaches zero: u = 1, z = -3 gives alpha =
      // 1/4.
      double alpha = std::numeric_limits<double>::infinity();
      Eigen::Index q = -1;
      Eigen::Index first_blocking = -1;
      for (std::size_t k = 0; k < set.size(); ++k) {
        const double zk = z(static_cast<Eigen::Index>(k));
        if (zk > 0) continue;
        if (first_blocking < 0) first_blocking = set[k];
        const double uj = u(set[k]);
        const double a = uj / (uj - zk);  // 0/0 (u = z = 0) is skipped below
        if (a < alpha) {
          alpha = a;
          q = set[k];
        }
      }
      // Every blocking ratio was NaN; dropping one column anyway shrinks the set, so the inner
      // loop ends.
      if (q < 0) {
        alpha = 0.0;
        q = first_blocking;
      }
      for (std::size_t k = 0; k < set.size(); ++k) {
        const Eigen::Index j = set[k];
        u(j) = u(j) + alpha * (z(static_cast<Eigen::Index>(k)) - u(j));
      }
      for (Eigen::Index j : set) {
        // q is zeroed explicitly because rounding may leave it slightly off zero.
        if (j == q || u(j) <= 0) {
          u(j) = 0;
          passive[static_cast<std::size_t>(j)] = false;
        }
      }
      first = false;
    }
    if (outer == limit) return std::nullopt;
  }
}

std::optional<LeastDistance> least_distance(const Eigen::MatrixXd& e, const Eigen::VectorXd& h) {
  const Eigen::Index m = e.rows();
  const Eigen::Index p = e.cols();
  Eigen::MatrixXd big(p + 1, m);
  big.topRows(p) = e.transpose();
  big.row(p) = h.transpose();
  Eigen::VectorXd target = Eigen::VectorXd::Zero(p + 1);
  target(p) = 1.0;
  const auto u = nnls(big, target);
  if (!u) return std::nullopt;
  const Eigen::VectorXd r = big * *u - target;
  // A zero residual means the constraints conflict: z ≥ 1 with -z ≥ 0 is fitted exactly by u = (1,
  // 1).
  if (std::abs(r(p)) <= 1e-12) return std::nullopt;
  LeastDistance out;
  // For rows (1, 0), (1, 1) and h = (1, 3), u = (0, 3/11) leaves r = (3, 3, -2)/11, so z = (1.5,
  // 1.5).
  out.z = -r.head(p) / r(p);
  out.active.resize(static_cast<std::size_t>(m));
  // Exact comparison works since nnls sets non-passive entries to exactly 0.
  for (Eigen::Index i = 0; i < m; ++i) out.active[static_cast<std::size_t>(i)] = (*u)(i) > 0;
  return out;
}

}  // namespace orvane_core::camera::refit_intrinsics::constrained_lsq
