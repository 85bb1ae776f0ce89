#pragma once

// Fresh storage that is about to be filled. Its page faults otherwise cost as much as filling it
// (one trap per 4 KiB page, far dearer on virtual machines), so a large buffer asks for huge pages
// and has its pages mapped in with one call first. Both are hints: a kernel without them leaves the
// pages to the faults.

#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>

namespace orvane_archive_io {

inline constexpr std::size_t kHugePageHintBytes = std::size_t{2} << 20;
inline constexpr std::size_t kPopulateHintBytes = std::size_t{256} << 10;

// Asks for huge pages on the whole 2 MiB pages inside [data, data + bytes), before anything touches them.
void advise_huge_pages(void* data, std::size_t bytes);
// Maps in the whole pages of [data, data + bytes) in one call.
void populate_pages(void* data, std::size_t bytes);
// Both, as the size earns them, for `bytes` of fresh storage at `data` that will all be written.
void prepare_fresh(void* data, std::size_t bytes);

// The huge-page pieces of `bytes` of fresh storage, for a caller that maps them in on threads of its own
// (populate_piece(data, bytes, k) for every k below page_pieces(bytes)): a fresh page costs far more than
// its first write (on a virtual machine, a trap to the host), and threads share those costs.
inline std::size_t page_pieces(std::size_t bytes) { return (bytes + kHugePageHintBytes - 1) / kHugePageHintBytes; }
void populate_piece(void* data, std::size_t bytes, std::size_t k);

// Sizes `v` to `n` elements; fresh storage (a first allocation, or the untouched part of one reserved
// ahead) is prepared before it is filled.
template <class V>
void size_fresh(V& v, std::size_t n) {
  using T = typename V::value_type;
  if (v.empty() && v.capacity() < n) {
    v.reserve(n);
    prepare_fresh(v.data(), n * sizeof(T));
  } else if (n > v.size() && n <= v.capacity()) {
    prepare_fresh(v.data() + v.size(), (n - v.size()) * sizeof(T));
  }
  v.resize(n);
}

// Reserves room for `n` elements in the empty `v` without touching it, so that growing it up to `n`
// never moves what it holds, and asks for huge pages on it; false (and `v` unchanged) when that much
// address space cannot be had.
template <class V>
bool reserve_fresh(V& v, std::size_t n) {
  if (!v.empty()) return false;
  try {
    v.reserve(n);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  advise_huge_pages(v.data(), n * sizeof(typename V::value_type));
  return true;
}

// `n` uninitialised elements, prepared to be written.
template <class T>
std::unique_ptr<T[]> make_fresh(std::size_t n) {
  auto p = std::make_unique_for_overwrite<T[]>(n);
  prepare_fresh(p.get(), n * sizeof(T));
  return p;
}

}  // namespace orvane_archive_io
