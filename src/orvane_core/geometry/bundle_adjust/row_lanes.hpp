#pragma once

// Four lanes of plain IEEE arithmetic for the dense solvers' row updates: the same operations as the
// scalar loop, element by element. Always inlined, so no call passes a vector across the ABI.

#include <cstddef>
#include <cstring>

namespace orvane_core::geometry::bundle_adjust::row_lanes {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double V4 __attribute__((vector_size(32)));

[[gnu::always_inline]] inline V4 load4(const double* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void store4(double* p, V4 v) { std::memcpy(p, &v, sizeof v); }

// row[c] −= f·pivot_row[c] for c in [0, n).
[[gnu::always_inline]] inline void sub_scaled(double* row, const double* pivot_row, double f, std::size_t n) {
  const V4 fv = {f, f, f, f};
  std::size_t c = 0;
  for (; c + 4 <= n; c += 4) store4(row + c, load4(row + c) - fv * load4(pivot_row + c));
  for (; c < n; ++c) row[c] -= f * pivot_row[c];
}
#pragma GCC diagnostic pop

}  // namespace orvane_core::geometry::bundle_adjust::row_lanes
