#pragma once

#include <cstdint>
#include <span>

namespace orvane_archive_io {

// The zip CRC-32 (zlib's) of `data` continued from `crc` (0 to start). Carry-less multiply folding
// where the CPU has it: the checksum of every stored entry is on the path of each read and write.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data);

}  // namespace orvane_archive_io
