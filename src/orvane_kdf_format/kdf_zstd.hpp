#pragma once

// zstd as the `.kdf` library drives it itself: one-shot frames with a content checksum (so a damaged
// frame fails to decode), and decoding into a buffer of fixed capacity with one context per thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "orvane_archive_io/archive_io_error.hpp"

namespace orvane_kdf_format {

using Bytes = std::vector<std::uint8_t>;

// One compression context at a fixed level; created on first use, reused for every frame after.
class FrameCompressor {
public:
  explicit FrameCompressor(int level) : level_(level) {}
  FrameCompressor(FrameCompressor&& other) noexcept : level_(other.level_), ctx_(other.ctx_) { other.ctx_ = nullptr; }
  FrameCompressor(const FrameCompressor&) = delete;
  FrameCompressor& operator=(const FrameCompressor&) = delete;
  FrameCompressor& operator=(FrameCompressor&&) = delete;
  ~FrameCompressor();

  // One frame holding `bytes`; the I/O error carries zstd's message.
  std::expected<Bytes, orvane_archive_io::IoError> compress(std::span<const std::uint8_t> bytes);

private:
  int level_;
  void* ctx_ = nullptr;
};

// The calling thread's compressor for `level`, kept until the thread ends (one context per worker,
// never shared between threads).
FrameCompressor& thread_compressor(int level);

// Decodes `frame` into a buffer of exactly `capacity` bytes with the calling thread's context and
// returns it cut to the decoded length; output that does not fit fails with zstd's message.
std::expected<Bytes, orvane_archive_io::IoError> decode_frame(std::span<const std::uint8_t> frame, std::size_t capacity);

// Why a bounded decode failed: zstd's text, and whether the payload would only have passed the bound.
struct BoundedDecodeError {
  std::string text;
  bool too_long = false;
};

// Decodes a payload whose size is only bounded by `capacity`. Its length is found first through a
// small scratch buffer, so that a payload past the bound costs no memory whatever it declares, and
// the result is then decoded once into storage of exactly that length.
std::expected<Bytes, BoundedDecodeError> decode_bounded(std::span<const std::uint8_t> payload,
                                                        std::size_t capacity);

}  // namespace orvane_kdf_format
