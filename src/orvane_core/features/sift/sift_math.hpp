#pragma once

// Saturating float-to-integer steps shared by the SIFT stages.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace orvane_core::features::sift {

// v as a 32-bit integer with saturation; not-a-number gives 0.
inline std::int32_t saturate_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// Rounded half away from zero.
inline std::int32_t round_i32(float v) { return saturate_i32(std::round(v)); }
inline std::int32_t floor_i32(float v) { return saturate_i32(std::floor(v)); }

// The offsets [lo, hi] of a window of `radius` around `centre` whose pixels lie strictly inside an
// extent (never the first or last row or column), so that huge windows cost only the image.
inline void interior_span(std::int64_t centre, std::int64_t radius, std::int64_t extent, std::int64_t& lo,
                          std::int64_t& hi) {
  lo = std::max(-radius, 1 - centre);
  hi = std::min(radius, extent - 2 - centre);
}

}  // namespace orvane_core::features::sift
