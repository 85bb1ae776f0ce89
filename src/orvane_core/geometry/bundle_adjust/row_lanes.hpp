#pragma once

// Four lanes of plain IEEE arithmetic for the dense solvers' row updates and the adjustment's
// per-observation forms: the same operations as the scalar code, element by element. Always inlined, so
// no call passes a vector across the ABI.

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

// R·v of four quaternions (w, x, y, z) and vectors, as RotQuaternion::rotate_vector forms it: c = 2(u × v),
// then v + w·c + u × c.
[[gnu::always_inline]] inline void rotate4(const V4& w, const V4& x, const V4& y, const V4& z, V4& v0, V4& v1,
                                           V4& v2) {
  const V4 c0 = 2.0 * (y * v2 - z * v1), c1 = 2.0 * (z * v0 - x * v2), c2 = 2.0 * (x * v1 - y * v0);
  const V4 r0 = (v0 + w * c0) + (y * c2 - z * c1);
  const V4 r1 = (v1 + w * c1) + (z * c0 - x * c2);
  const V4 r2 = (v2 + w * c2) + (x * c1 - y * c0);
  v0 = r0, v1 = r1, v2 = r2;
}
#pragma GCC diagnostic pop

}  // namespace orvane_core::geometry::bundle_adjust::row_lanes
