#pragma once

// Archives written on the fly for the archive layer's tests (test helper only).

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>

#include "orvane_archive_io/output_file.hpp"
#include "orvane_archive_io/zip_reader.hpp"
#include "orvane_archive_io/zip_writer.hpp"

namespace orvane_archive_io::testing {

inline std::span<const std::uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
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
