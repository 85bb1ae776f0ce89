#pragma once

// Least squares under linear inequalities (after Lawson and Hanson): the spline refit's slope floor.
// Included only by the fit itself and its tests, so Eigen may appear here.

#include <optional>
#include <vector>

#include <Eigen/Dense>

namespace orvane_core::camera::refit_intrinsics::constrained_lsq {

struct LeastDistance {
  Eigen::VectorXd z;
  std::vector<bool> active;  // per row of E: its constraint holds with equality
};

// The shortest z with E·z ≥ h, by non-negative least squares on the dual; nothing when the constraints are
// incompatible or the inner solve does not converge.
std::optional<LeastDistance> least_distance(const Eigen::MatrixXd& e, const Eigen::VectorXd& h);

// The u ≥ 0 minimising ‖M·u − e‖ (active-set method; of equal multipliers the later index enters first);
// nothing when it does not converge within 3·max(columns, 1) outer steps.
std::optional<Eigen::VectorXd> nnls(const Eigen::MatrixXd& m, const Eigen::VectorXd& e);

// The least-squares solution of a·x ≈ b through a thin SVD, singular values below 1e-14 of the largest
// taken as zero; nothing when the result is not finite.
std::optional<Eigen::VectorXd> svd_solve(const Eigen::MatrixXd& a, const Eigen::VectorXd& b);

}  // namespace orvane_core::camera::refit_intrinsics::constrained_lsq
