/*
 * Checks the checksum against zlib on repeatable pseudo-random bytes, at many lengths and start
 * offsets, and then in uneven pieces whose running value must equal that of the whole.
 */
#include "orvane_archive_io/crc32.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

namespace orvane_archive_io {
namespace {

std::vector<std::uint8_t> noise(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  // The state must not start at zero, because shifts and exclusive ors would keep it there.
  std::uint64_t s = 0x9E3779B97F4A7C15ULL;
  for (auto& b : out) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    b = static_cast<std::uint8_t>(s);
  }
  return out;
}

std::uint32_t zlib_crc(std::uint32_t crc, std::span<const std::uint8_t> data) {
  return static_cast<std::uint32_t>(crc32_z(crc, data.data(), data.size()));
}

TEST(Crc32, MatchesZlibAtEveryLengthAroundTheFoldingWidths) {
  const auto data = noise(70000);
  for (std::size_t n : {0, 1, 3, 15, 16, 17, 31, 63, 64, 65, 127, 255, 256, 257, 1023, 4096, 4099, 65536, 70000}) {
    for (std::size_t offset : {0, 1, 7}) {
      // The buffer has 70000 bytes, so the longest length is tested at offset 0 only.
      if (offset + n > data.size()) continue;
      const std::span<const std::uint8_t> part(data.data() + offset, n);
      EXPECT_EQ(crc32_update(0, part), zlib_crc(0, part)) << n << " bytes at " << offset;
    }
  }
}

TEST(Crc32, KnownValueAndPiecewiseUpdateEqualsWhole) {
  const std::uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // This is the standard check value of CRC-32 for the nine ASCII digits.
  EXPECT_EQ(crc32_update(0, text), 0xCBF43926u);
  const auto data = noise(300000);
  const std::span<const std::uint8_t> all(data);
  std::uint32_t crc = 0;
  for (std::size_t at = 0; at < data.size();) {
    // Pieces are 1 to 65537 bytes long, so the loop always advances: the first is 1 byte, the next
    // 1 + 7919 = 7920.
    const std::size_t n = std::min<std::size_t>(data.size() - at, 1 + (at * 7919) % 65537);
    crc = crc32_update(crc, all.subspan(at, n));
    at += n;
  }
  EXPECT_EQ(crc, zlib_crc(0, all));
  EXPECT_EQ(crc32_update(crc, {}), crc);
}

}  // namespace
}  // namespace orvane_archive_io
