#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "orvane_core/patch/keypoint_localize/params.hpp"

// Fallible reservations of the working buffers whose size follows an option: a request that cannot be
// met is reported as OutOfMemory with the bytes asked for, never an abort.
namespace orvane_core::patch::keypoint_localize {

namespace detail {
inline std::atomic<std::uint64_t> reservation_limit{std::numeric_limits<std::uint64_t>::max()};
}

// For tests: while set, a fallible reservation of more than `bytes` fails as if memory had run out.
// Process-wide; reset with the largest value.
inline void set_reservation_limit_for_testing(std::uint64_t bytes) { detail::reservation_limit.store(bytes); }

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

namespace detail {
// `op(n)` on `v` for a request of `count` elements, or the byte count that could not be had.
template <class T, class Op>
std::expected<void, LocalizeError> try_sized(std::vector<T>& v, std::uint64_t count, const Op& op) {
  const std::uint64_t bytes = saturating_mul(count, sizeof(T));
  const auto fail = [&] { return std::unexpected(LocalizeError{OutOfMemory{bytes}}); };
  if (bytes > reservation_limit.load(std::memory_order_relaxed) || count > v.max_size()) return fail();
  try {
    op(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    return fail();
  } catch (const std::length_error&) {
    return fail();
  }
  return {};
}
}  // namespace detail

// Makes `v` hold `count` value-initialised elements, or reports the byte count that could not be had
// (the largest u64 when count·sizeof(T) overflows).
template <class T>
std::expected<void, LocalizeError> try_assign(std::vector<T>& v, std::uint64_t count) {
  return detail::try_sized(v, count, [&](std::size_t n) { v.assign(n, T{}); });
}

// Makes `v` hold `count` elements, keeping what the first of them held (new ones value-initialised), for
// a caller that writes every element; or reports the byte count that could not be had.
template <class T>
std::expected<void, LocalizeError> try_resize(std::vector<T>& v, std::uint64_t count) {
  return detail::try_sized(v, count, [&](std::size_t n) { v.resize(n); });
}

// Makes room for `count` elements without changing the contents, or reports the bytes asked for.
template <class T>
std::expected<void, LocalizeError> try_reserve(std::vector<T>& v, std::uint64_t count) {
  return detail::try_sized(v, count, [&](std::size_t n) { v.reserve(n); });
}

}  // namespace orvane_core::patch::keypoint_localize
