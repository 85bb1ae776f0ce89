#pragma once

#include <cstddef>
#include <string>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core_base::numeric {

// The broken contract of an overflowing size, out of line: the message is built only on that path.
[[noreturn]] void size_overflow(const char* what);

// Size arithmetic that never wraps: an overflowing sum or product is a broken contract whose message
// names `what` (the size being computed).
inline std::size_t checked_add(std::size_t a, std::size_t b, const char* what) {
  std::size_t r;
  if (__builtin_add_overflow(a, b, &r)) [[unlikely]]
    size_overflow(what);
  return r;
}

inline std::size_t checked_mul(std::size_t a, std::size_t b, const char* what) {
  std::size_t r;
  if (__builtin_mul_overflow(a, b, &r)) [[unlikely]]
    size_overflow(what);
  return r;
}

// Whether a·b (a + b) fits in a size; the result in `out` when it does.
inline bool mul_fits(std::size_t a, std::size_t b, std::size_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}
inline bool add_fits(std::size_t a, std::size_t b, std::size_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}

}  // namespace orvane_core_base::numeric
