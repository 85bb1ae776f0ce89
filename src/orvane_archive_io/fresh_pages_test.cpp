#include "orvane_archive_io/fresh_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace orvane_archive_io {
namespace {

// The pieces cover every byte once, whatever the size, and mapping them in leaves every page resident and
// zero; a piece past the end maps nothing.
TEST(FreshPages, ThePiecesMapInEveryPageOfTheStorage) {
  EXPECT_EQ(page_pieces(0), 0u);
  EXPECT_EQ(page_pieces(1), 1u);
  EXPECT_EQ(page_pieces(kHugePageHintBytes), 1u);
  EXPECT_EQ(page_pieces(kHugePageHintBytes + 1), 2u);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t bytes = 2 * kHugePageHintBytes + 5 * page;  // the last piece a few pages long
  void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  for (std::size_t k = 0; k <= page_pieces(bytes); ++k) populate_piece(map, bytes, k);
  std::vector<unsigned char> resident((bytes + page - 1) / page);
  ASSERT_EQ(::mincore(map, bytes, resident.data()), 0);
#ifdef MADV_POPULATE_WRITE
  std::size_t in = 0;
  for (const unsigned char r : resident) in += r & 1;
  EXPECT_EQ(in, resident.size());
#endif
  const auto* bytes_in = static_cast<const std::uint8_t*>(map);
  for (std::size_t at = 0; at < bytes; at += page) EXPECT_EQ(bytes_in[at], 0u) << at;
  ::munmap(map, bytes);
}

}  // namespace
}  // namespace orvane_archive_io
