#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "orvane_archive_io/archive_io_error.hpp"

namespace orvane_archive_io {

using Bytes = std::vector<std::uint8_t>;

// Largest payload a JSON entry may decode to; a larger one is refused before it is all in memory.
inline constexpr std::size_t kMaxJsonPayloadBytes = std::size_t{1} << 30;

// One zstd frame of `bytes` at `level` (zstd's own meaning: 0 default, negative fast). The frame
// records its content size, has no checksum and no dictionary. InvalidFormat
// "zstd compression failed: <zstd's message>".
std::expected<Bytes, ArchiveIoError> zstd_compress(std::span<const std::uint8_t> bytes, int level);

// Streams every concatenated frame of `stored` into one payload. `entry_name` serves the sentences
// only. InvalidFormat "zstd decompression failed for <name>: <cause>" ("incomplete frame" for empty
// or truncated input, else zstd's message). The payload is bounded by the entry's name so that a small
// crafted file cannot claim unbounded memory: an array name allows twice its shape's bytes plus
// 1 MiB (a payload of the wrong length still reaches the caller's own length check), more is
// ShapeMismatch "<name>: expected <n> bytes, got <m> bytes" (or "got more than <limit> bytes" when
// the frames do not record their size), decoded no further; a ".json.zst" name allows
// kMaxJsonPayloadBytes, more is InvalidFormat "... : payload exceeds <limit> bytes".
std::expected<Bytes, ArchiveIoError> decode_zst(std::string_view entry_name, std::span<const std::uint8_t> stored);

// As decode_zst for a payload expected to hold `expected_bytes`, with the limit of
// payload_limit_for_size: a payload within it is returned whatever its length (the caller checks the
// length with its own sentence); beyond it, ShapeMismatch "<name>: expected <n> bytes, got <m> bytes".
std::expected<Bytes, ArchiveIoError> decode_zst_bounded(std::string_view entry_name,
                                                       std::span<const std::uint8_t> stored,
                                                       std::size_t expected_bytes);

// The most bytes decode_zst decodes for a name: 2 * shape bytes + 1 MiB for array names,
// kMaxJsonPayloadBytes for JSON names, SIZE_MAX for any other name.
std::size_t payload_limit_for_name(std::string_view entry_name);
// The decode limit for a payload expected to hold `expected_bytes`: 2 * expected + 1 MiB, saturating.
std::size_t payload_limit_for_size(std::uint64_t expected_bytes);

namespace zstd_detail {
// The result of a decode that stopped at its limit: `payload` holds the first bytes only, and
// `declared_size` the frames' recorded total when every frame records one.
struct Decoded {
  Bytes payload;
  bool over_limit = false;
  std::optional<std::uint64_t> declared_size;
};
std::expected<Decoded, ArchiveIoError> decode_limited(std::string_view entry_name,
                                                      std::span<const std::uint8_t> stored, std::size_t limit);
// "<name>: expected <n> bytes, got <m> bytes" / "got more than <limit> bytes".
ArchiveIoError over_limit_error(std::string_view entry_name, std::uint64_t expected_bytes, const Decoded& decoded,
                                std::size_t limit);
}  // namespace zstd_detail

}  // namespace orvane_archive_io
