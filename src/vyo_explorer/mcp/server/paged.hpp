#pragma once

// Request memory on pages of its own, given back to the system the moment it is freed. Left to malloc,
// what a flood of large heads freed together lands in the server thread's arena, and glibc gives back an
// arena's top only past a trim threshold that large frees elsewhere raise (to 64 MiB) and that
// malloc_trim does not lower: the request memory could stay resident long after the flood.

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <string>

namespace vyo_explorer::mcp::server {

// Below a page the ordinary heap serves: a mapping is not worth a small head or answer.
inline constexpr std::size_t PAGED_FROM = 4096;

template <class T>
struct PageAllocator {
  using value_type = T;

  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < PAGED_FROM) return static_cast<T*>(::operator new(bytes));
    void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(pages);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < PAGED_FROM) {
      ::operator delete(p, bytes);
    } else {
      ::munmap(p, bytes);
    }
  }

  template <class U>
  bool operator==(const PageAllocator<U>&) const noexcept {
    return true;
  }
};

using PagedString = std::basic_string<char, std::char_traits<char>, PageAllocator<char>>;

}  // namespace vyo_explorer::mcp::server
