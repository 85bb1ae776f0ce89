#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace orvane_core_base::numeric {

// Solves the n × n system a·x = b (a row-major) by LU decomposition with partial pivoting (largest
// magnitude in the column, the first on ties). Nothing when a pivot is zero or not finite, or when an
// entry of the solution is not finite, so a singular system is reported rather than solved into
// infinities. A matrix or right-hand side of the wrong size is a contract break.
std::optional<std::vector<double>> dense_lu_solve(std::vector<double> a, std::vector<double> b, std::size_t n);

}  // namespace orvane_core_base::numeric
