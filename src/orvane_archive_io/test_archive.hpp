#pragma once

// Archives written on the fly for the archive layer's tests (test helper only).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane_archive_io/output_file.hpp"
#include "orvane_archive_io/zip_reader.hpp"
#include "orvane_archive_io/zip_writer.hpp"

namespace orvane_archive_io::testing {

inline std::span<const std::uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One zstd frame of `total` bytes `value` that records no size, made by hand of 128 KiB RLE blocks
// of 4 bytes each: a few kilobytes that decode to gigabytes.
inline std::vector<std::uint8_t> rle_bomb(std::uint8_t value, std::uint64_t total) {
  constexpr std::uint64_t kBlock = std::uint64_t{1} << 17;
  // Magic, a descriptor without size, checksum or dictionary, and a 128 KiB window.
  std::vector<std::uint8_t> out{0x28, 0xB5, 0x2F, 0xFD, 0x00, (17 - 10) << 3};
  for (std::uint64_t left = total; left > 0;) {
    const std::uint64_t size = std::min(kBlock, left);
    left -= size;
    const std::uint32_t header = (left == 0 ? 1u : 0u) | (1u << 1) | static_cast<std::uint32_t>(size << 3);
    out.insert(out.end(), {static_cast<std::uint8_t>(header), static_cast<std::uint8_t>(header >> 8),
                           static_cast<std::uint8_t>(header >> 16), value});
  }
  return out;
}

// Writes an archive at `p` with `fill(ZipWriter&)`, then opens it for reading.
template <class Fill>
ZipReader make_archive(const std::filesystem::path& p, Fill fill) {
  auto file = OutputFile::create(p);
  EXPECT_TRUE(file);
  ZipWriter zip(*file);
  fill(zip);
  EXPECT_TRUE(zip.finish());
  auto r = ZipReader::open(p);
  EXPECT_TRUE(r);
  return std::move(*r);
}

}  // namespace orvane_archive_io::testing
