#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

// The sampling and fitting kernels shared by relative pose from rays and the focal vote's scans.
namespace orvane_core::geometry::focal_vote::column_scan {

using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::Vec3;
using Row9 = std::array<double, 9>;

// r = x2 ⊗ x1 per pair (x2 major), so that r·e = x2ᵀ·E·x1 for E read row by row.
std::vector<Row9> epipolar_rows(std::span<const Vec3> rays1, std::span<const Vec3> rays2);

// The unit eigenvector of the smallest eigenvalue of Σ r·rᵀ over the selected rows, as a row-major 3×3
// matrix; nothing for no rows, all-zero or non-finite rows. Selection by index list, in list order.
std::optional<Mat3> null_from_rows(std::span<const Row9> rows, std::span<const std::size_t> selection);
// The same over the rows whose mask entry is true, ascending.
std::optional<Mat3> null_from_rows(std::span<const Row9> rows, std::span<const std::uint8_t> mask);

// The proper rotation R that best maps the listed rays1 onto rays2 (uncentred cross-covariance, SVD,
// reflection fixed on the smallest axis); nothing for degenerate or non-finite input.
std::optional<Mat3> kabsch(std::span<const Vec3> rays1, std::span<const Vec3> rays2,
                           std::span<const std::size_t> indexes);

// m samples of k distinct indexes below n, flat, drawn from the caller's SplitMix64 state (a repeated
// index is drawn again; every draw advances the state). k > n, or n = 0 with work to do, is a contract
// break.
std::vector<std::size_t> draw_samples(std::uint64_t& state, std::size_t n, std::size_t k, std::size_t m);

}  // namespace orvane_core::geometry::focal_vote::column_scan
