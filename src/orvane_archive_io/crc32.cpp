/*
 * Continues a zip CRC-32 by passing the bytes to libdeflate.
 */
#include "orvane_archive_io/crc32.hpp"

#include <libdeflate.h>

namespace orvane_archive_io {

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data) {
  // An empty span may hold a null pointer, for which libdeflate returns 0 and the running value
  // would be lost.
  if (data.empty()) return crc;
  return libdeflate_crc32(crc, data.data(), data.size());
}

}  // namespace orvane_archive_io
