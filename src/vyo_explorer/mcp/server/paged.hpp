#pragma once

// Request memory on pages of its own, which the server gives back to the system once the requests that
// held it are gone. Left to malloc, what a flood of large heads freed lands in the server thread's arena,
// and glibc gives back an arena's top only past a trim threshold that large frees elsewhere raise (to
// 64 MiB) and that malloc_trim does not lower: the request memory could stay resident long after the flood.

#include <cstddef>
#include <new>
#include <string>

namespace vyo_explorer::mcp::server {

// Below a page the ordinary heap serves: a mapping is not worth a small head or answer.
inline constexpr std::size_t PAGED_FROM = 4096;

// Whole pages for `bytes`, taken from those freed lately when a block of the same size waits.
void* paged_allocate(std::size_t bytes);
void paged_deallocate(void* block, std::size_t bytes) noexcept;
// Unmaps the freed blocks that no allocation took since the last call: under a steady load they are
// reused, and once it ends two calls give them all back. Returns the bytes still kept for reuse.
std::size_t release_paged_memory();

template <class T>
struct PageAllocator {
  using value_type = T;

  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    return static_cast<T*>(bytes < PAGED_FROM ? ::operator new(bytes) : paged_allocate(bytes));
  }

  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < PAGED_FROM) {
      ::operator delete(p, bytes);
    } else {
      paged_deallocate(p, bytes);
    }
  }

  template <class U>
  bool operator==(const PageAllocator<U>&) const noexcept {
    return true;
  }
};

using PagedString = std::basic_string<char, std::char_traits<char>, PageAllocator<char>>;

}  // namespace vyo_explorer::mcp::server
