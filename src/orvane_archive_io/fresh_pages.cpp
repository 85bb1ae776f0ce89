/*
 * Gives the kernel advice about buffers that are about to be written, rounding each range to whole
 * pages first. The result of madvise is ignored, so a refusal changes speed and not behaviour.
 */
#include "orvane_archive_io/fresh_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace orvane_archive_io {
namespace {
// The masks need `unit` to be a power of two. The start rounds up and the end down, so memory
// around the buffer is left alone: 10000 bytes at address 5000 with unit 4096 give 8192 to 12288,
// one page.
void advise_whole(void* data, std::size_t bytes, std::uintptr_t unit, int advice) {
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (at + unit - 1) & ~(unit - 1);
  const std::uintptr_t end = (at + bytes) & ~(unit - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, advice);
}
}  // namespace

void advise_huge_pages(void* data, std::size_t bytes) { advise_whole(data, bytes, kHugePageHintBytes, MADV_HUGEPAGE); }

void populate_pages(void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  advise_whole(data, bytes, static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)), MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

void populate_piece(void* data, std::size_t bytes, std::size_t k) {
  // For 5 MiB, pieces 0, 1 and 2 start at 0, 2 and 4 MiB, the last being 1 MiB long; piece 3 does
  // nothing.
  const std::size_t lo = k * kHugePageHintBytes;
  if (lo < bytes) populate_pages(static_cast<std::uint8_t*>(data) + lo, std::min(kHugePageHintBytes, bytes - lo));
}

void prepare_fresh(void* data, std::size_t bytes) {
  if (bytes < kPopulateHintBytes) return;
  // This must precede populate_pages(), which would otherwise map in small pages.
  if (bytes >= kHugePageHintBytes) advise_huge_pages(data, bytes);
  populate_pages(data, bytes);
}

}  // namespace orvane_archive_io
