#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "orvane_core/geometry/bundle_adjust/tile_layout.hpp"

// An eliminated point's share of the reduced camera system, taken tile by tile from its observations'
// coupling rows instead of from a list of rows sorted by column: a pose tile between two images is six
// rows of six, updated in registers with each image's rows loaded once. Every entry receives the same
// operations in the same order as the sorted-row form (schur_point_update), so the bits agree; a
// spline's twelve-column block sums its lens rows by column first (schur_point_update_rows).
namespace orvane_core::geometry::bundle_adjust {

// Doubles per observation in the coupling rows of an N-column block: x of the six pose columns and of the
// N − 6 lens columns, then y, then z, in that layout.
template <std::size_t N>
inline constexpr std::size_t obs_row_stride = 3 * N;

// A lens column of one of the point's observations: observation k's lens slot a (below N − 6) on `column`.
struct SchurLensEntry {
  std::uint32_t column = 0;
  std::uint32_t observation = 0;
  std::uint32_t slot = 0;
};

// One point's observations, in their solve order: `w` holds obs_row_stride<N> doubles each, `pose` the
// first pose column of each one's image; `by_image` lists the observations by pose column, stably (so
// repeated images keep their order); `lens` the lens entries that take part, stably by column. A
// frozen pose column must have zero rows: the entries it touches are overwritten by the caller, and
// every other entry receives exactly the terms the sorted-row form gives it.
struct SchurPointRows {
  const double* w = nullptr;
  const std::uint32_t* pose = nullptr;
  const std::uint32_t* by_image = nullptr;
  std::size_t count = 0;
  std::span<const SchurLensEntry> lens;
  // Only rows [row_lo, row_hi) of s and b are formed: each in the same order as with all of them, so that
  // row bands of one point set, formed apart, hold the bits the whole update would.
  std::uint32_t row_lo = 0, row_hi = 0xffffffffu;
};

// With y = V⁻¹·g and z = wᵀ·V⁻¹ for every row w (vi row-major): b[col(w)] −= w·y for every row, and,
// for every pair of rows r, c whose columns satisfy col(r) ≤ col(c),
// s[col(r), col(c)] −= (z_r,x·w_c,x + z_r,y·w_c,y) + z_r,z·w_c,z, into the tiled upper triangle, in the
// order of the sorted-row form. The lower entries of a diagonal tile are left as they are. N is 8 (focal
// and k1) or 12 (focal, k1 and four spline coefficients, which may repeat a column); with 12 the rows of
// one lens column are first summed into one, in the entries' order (a point's observations share the
// camera's columns, and the update is bilinear in its rows), so that a spline's many entries cost a few.
template <std::size_t N>
void schur_point_update_rows(double* s, double* b, const TileLayout& layout, const SchurPointRows& rows,
                             const double* vi, const double* y);

// One observation's terms of U's upper triangle and of g_c, for a block of eight columns whose six
// pose columns [pose, pose + 6) all take part: `camera` holds the eight column pairs (d_x, d_y) (the
// two lens columns, then the pose columns), `residual` the weighted residual; lens slot a on column
// lens + a takes part when bit a of lens_live is set. Each entry (r, c), r ≤ c, of the image's diagonal
// tile and of the taking lens rows gets += camera_r,x·camera_c,x + camera_r,y·camera_c,y, and g_c[k] +=
// camera_k,x·residual_x + camera_k,y·residual_y, as the column-by-column form gives them.
void camera_terms_update(double* u, double* g, const TileLayout& layout, const double* camera,
                         const double* residual, std::uint32_t lens, unsigned lens_live, std::uint32_t pose);

}  // namespace orvane_core::geometry::bundle_adjust
