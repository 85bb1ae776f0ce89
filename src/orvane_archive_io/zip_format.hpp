/*
 * Defines the signatures, fixed sizes and field values of zip records, with helpers that append
 * integers to a string or load them from raw bytes. Both directions work byte by byte, so the
 * host's byte order and alignment do not matter.
 */
#pragma once

// Record layouts shared by the zip writer and reader (little-endian fields).

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane_archive_io::zip_format {

// Stored little-endian, so the file shows 50 4B 03 04, starting with "PK".
inline constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
inline constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
inline constexpr std::uint32_t kEndSig = 0x06054b50;
inline constexpr std::uint32_t kZip64EndSig = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
inline constexpr std::uint16_t kZip64ExtraId = 0x0001;

// Fixed parts only; names, extra fields and comments come on top.
inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kCentralHeaderSize = 46;
inline constexpr std::size_t kEndSize = 22;
inline constexpr std::size_t kZip64EndSize = 56;
inline constexpr std::size_t kZip64LocatorSize = 20;

inline constexpr std::uint16_t kDosTime = 0x0000;
// Month 1 in bits 5 to 8, day 1 in bits 0 to 4, year 0 above.
inline constexpr std::uint16_t kDosDate = 0x0021;              // 1980-01-01
inline constexpr std::uint32_t kExternalAttributes = 0x81A40000;  // Unix mode 0o100644
inline constexpr std::uint16_t kHostUnix = 3;
inline constexpr std::uint16_t kFlagUtf8 = 0x0800;
inline constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
inline constexpr std::uint16_t kMax16 = 0xFFFF;

inline void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
inline void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// The getters check no bounds; callers must guarantee the bytes.
inline std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t get32(const unsigned char* p) {
  // Widened before shifting: a byte of 0x80 or more shifted by 24 would overflow int.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t get64(const unsigned char* p) {
  return static_cast<std::uint64_t>(get32(p)) | (static_cast<std::uint64_t>(get32(p + 4)) << 32);
}

}  // namespace orvane_archive_io::zip_format
