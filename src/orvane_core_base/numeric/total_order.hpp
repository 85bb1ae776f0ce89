#pragma once

#include <bit>
#include <cstdint>

namespace orvane_core_base::numeric {

// A signed key whose integer order is the IEEE 754 total order of the doubles (negative NaNs < −∞ < … <
// −0 < +0 < … < +∞ < positive NaNs), so that sorts over data that may hold NaN stay well defined.
inline std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  // Negative values: flip every bit but the sign, so that larger magnitudes sort lower.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

inline bool total_order_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

// The same for floats, as an unsigned key (negatives first), so that it packs above another key.
inline std::uint32_t total_order_key_f32(float x) {
  const auto bits = std::bit_cast<std::int32_t>(x);
  const auto ordered = bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  return static_cast<std::uint32_t>(ordered) ^ 0x80000000u;
}

}  // namespace orvane_core_base::numeric
