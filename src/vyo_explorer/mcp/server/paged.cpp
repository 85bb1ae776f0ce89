#include "vyo_explorer/mcp/server/paged.hpp"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "vyo_explorer/mcp/server/server.hpp"

namespace vyo_explorer::mcp::server {

namespace paged_blocks {

constexpr std::size_t PAGE = 4096;
// Blocks up to a whole body's size wait for reuse, by their page count; a larger one (a screenshot's
// answer) is rare and goes back at once.
constexpr std::size_t KEPT_PAGES = BODY_LIMIT / PAGE + 1;
// At most this much waits, beside the request memory in use: bodies of many sizes would otherwise
// keep a round's worth of them.
constexpr std::size_t KEPT_BYTES = 16 * 1024 * 1024;

struct Freed {
  void* block;
  std::uint64_t round;  // of release_paged_memory, when it was freed
};

struct Kept {
  std::mutex mutex;
  std::array<std::vector<Freed>, KEPT_PAGES + 1> by_pages;
  std::uint64_t round = 0;
  std::size_t bytes = 0;
};

// Never destroyed: a static answer is freed after every other static.
Kept& kept() {
  static Kept* const blocks = new Kept;
  return *blocks;
}

std::size_t pages_of(std::size_t bytes) { return (bytes + PAGE - 1) / PAGE; }

}  // namespace paged_blocks

void* paged_allocate(std::size_t bytes) {
  using namespace paged_blocks;
  const std::size_t pages = pages_of(bytes);
  if (pages <= KEPT_PAGES) {
    Kept& k = kept();
    const std::lock_guard lock(k.mutex);
    auto& freed = k.by_pages[pages];
    if (!freed.empty()) {
      void* block = freed.back().block;
      freed.pop_back();
      k.bytes -= pages * PAGE;
      return block;
    }
  }
  void* block = ::mmap(nullptr, pages * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

void paged_deallocate(void* block, std::size_t bytes) noexcept {
  using namespace paged_blocks;
  const std::size_t pages = pages_of(bytes);
  if (pages <= KEPT_PAGES) {
    Kept& k = kept();
    const std::lock_guard lock(k.mutex);
    if (k.bytes + pages * PAGE <= KEPT_BYTES) {
      try {
        k.by_pages[pages].push_back({block, k.round});
        k.bytes += pages * PAGE;
        return;
      } catch (const std::bad_alloc&) {
        // No room to note it: it goes back now.
      }
    }
  }
  ::munmap(block, pages * PAGE);
}

std::size_t release_paged_memory() {
  using namespace paged_blocks;
  std::vector<std::pair<void*, std::size_t>> gone;
  std::size_t left = 0;
  {
    Kept& k = kept();
    const std::lock_guard lock(k.mutex);
    for (std::size_t pages = 1; pages <= KEPT_PAGES; ++pages) {
      auto& freed = k.by_pages[pages];
      // Reuse takes the newest, so the ones that waited a whole round are at the front.
      std::size_t old = 0;
      while (old < freed.size() && freed[old].round < k.round) ++old;
      for (std::size_t i = 0; i < old; ++i) gone.emplace_back(freed[i].block, pages * PAGE);
      freed.erase(freed.begin(), freed.begin() + static_cast<std::ptrdiff_t>(old));
      k.bytes -= old * pages * PAGE;
    }
    ++k.round;
    left = k.bytes;
  }
  for (const auto& [block, size] : gone) ::munmap(block, size);
  return left;
}

}  // namespace vyo_explorer::mcp::server
