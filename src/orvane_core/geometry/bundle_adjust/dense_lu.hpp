#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvane_core/geometry/bundle_adjust/tile_layout.hpp"

// The dense kernels of the reduced camera system. Each has an AVX2 and a baseline form chosen once per
// process; both evaluate every entry with the same operations in the same order, so their bits agree.
namespace orvane_core::geometry::bundle_adjust {

// Solves a·x = b in place (a row-major n×n, destroyed; b becomes x) by LU with partial pivoting, the
// first largest magnitude on ties. False when a pivot is exactly zero or not finite: the matrix counts
// as singular.
bool lu_solve_in_place(std::vector<double>& a, std::vector<double>& b, std::size_t n);

// The same on the caller's storage, in panels of fixed width; with `parallel` the updates outside each
// panel run on the pool. Every entry receives the same operations in the same order as above, so the
// bits do not depend on `parallel` or on the thread count.
bool lu_solve_blocked(double* a, double* b, std::size_t n, bool parallel);

// A run of consecutive columns of the reduced matrix, fed from consecutive entries of a point's rows.
struct SchurSegment {
  std::uint32_t dst = 0;  // first column
  std::uint32_t src = 0;  // first entry
  std::uint32_t len = 0;
};

// One eliminated point's share of the upper triangle of the Schur complement. The point's entries are
// sorted by column; `first[r]` is the first entry on the column of entry r. For every row r and every
// entry c from first[r] on (through the segments, in order):
// s[rows[r]·n + column(c)] −= (zx[r]·wx[c] + zy[r]·wy[c]) + zz[r]·wz[c]. The strict lower triangle is
// left for the caller to mirror. `rows`, `first` and the z rows may cover any run of the point's rows
// (w and the segments always cover the whole point): runs that share no column give the whole update's
// bits, in any order.
void schur_point_update(double* s, std::size_t n, std::span<const std::uint32_t> rows,
                        const std::uint32_t* first, const double* zx, const double* zy, const double* zz,
                        const double* wx, const double* wy, const double* wz,
                        std::span<const SchurSegment> segments);

// The same update into a matrix stored in tiles; no segment may run past the end of its column
// group. Every entry receives the same operations in the same order as in the row-major form.
void schur_point_update_tiled(double* s, const TileLayout& layout, std::span<const std::uint32_t> rows,
                              const std::uint32_t* first, const double* zx, const double* zy, const double* zz,
                              const double* wx, const double* wy, const double* wz,
                              std::span<const SchurSegment> segments);

}  // namespace orvane_core::geometry::bundle_adjust
