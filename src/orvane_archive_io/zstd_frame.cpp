#include "orvane_archive_io/zstd_frame.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <zstd.h>

#include "orvane_archive_io/entry_name.hpp"

namespace orvane_archive_io {

namespace {
constexpr std::size_t kMiB = std::size_t{1} << 20;

ArchiveIoError decompression_failed(std::string_view name, std::string_view cause) {
  return ArchiveIoError::invalid_format(fmt::format("zstd decompression failed for {}: {}", name, cause));
}

// The sum of the content sizes the frames record; nullopt when a frame records none or is malformed.
std::optional<std::uint64_t> recorded_content_size(std::span<const std::uint8_t> stored) {
  std::uint64_t total = 0;
  std::size_t at = 0;
  while (at < stored.size()) {
    const unsigned long long size = ZSTD_getFrameContentSize(stored.data() + at, stored.size() - at);
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
    const std::size_t frame = ZSTD_findFrameCompressedSize(stored.data() + at, stored.size() - at);
    if (ZSTD_isError(frame) || frame == 0) return std::nullopt;
    if (size > UINT64_MAX - total) return std::nullopt;
    total += size;
    at += frame;
  }
  return total;
}

struct DCtx {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  ~DCtx() { ZSTD_freeDCtx(ctx); }
};
}  // namespace

std::expected<Bytes, ArchiveIoError> zstd_compress(std::span<const std::uint8_t> bytes, int level) {
  Bytes out(ZSTD_compressBound(bytes.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), level);
  if (ZSTD_isError(n)) {
    return std::unexpected(
        ArchiveIoError::invalid_format(fmt::format("zstd compression failed: {}", ZSTD_getErrorName(n))));
  }
  out.resize(n);
  return out;
}

std::size_t payload_limit_for_size(std::uint64_t expected_bytes) {
  const std::uint64_t max = std::numeric_limits<std::size_t>::max();
  if (expected_bytes > (max - kMiB) / 2) return max;
  return static_cast<std::size_t>(2 * expected_bytes + kMiB);
}

std::size_t payload_limit_for_name(std::string_view entry_name) {
  if (is_json_entry_name(entry_name)) return kMaxJsonPayloadBytes;
  if (auto shape = parse_array_entry_name(entry_name)) {
    if (auto bytes = shape->byte_length()) return payload_limit_for_size(*bytes);
  }
  return std::numeric_limits<std::size_t>::max();
}

namespace zstd_detail {

std::expected<Decoded, ArchiveIoError> decode_limited(std::string_view entry_name,
                                                      std::span<const std::uint8_t> stored, std::size_t limit) {
  Decoded result;
  if (stored.empty()) return std::unexpected(decompression_failed(entry_name, "incomplete frame"));

  result.declared_size = recorded_content_size(stored);

  // The buffer never grows past limit + 1 bytes: one byte more than allowed tells an overrun.
  const std::size_t cap = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  std::size_t initial = result.declared_size ? static_cast<std::size_t>(std::min<std::uint64_t>(*result.declared_size + 1, cap))
                                             : std::min(std::max<std::size_t>(stored.size() * 4, 64 * 1024), cap);
  Bytes& out = result.payload;
  out.resize(std::max<std::size_t>(initial, 1));

  DCtx dctx;
  if (dctx.ctx == nullptr) return std::unexpected(decompression_failed(entry_name, "out of memory"));
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  std::size_t produced = 0;
  std::size_t last = 1;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= cap) {
        result.over_limit = true;
        return result;
      }
      const std::size_t grow = std::max<std::size_t>(out.size(), 64 * 1024);
      out.resize(out.size() > cap - grow ? cap : out.size() + grow);
    }
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    last = ZSTD_decompressStream(dctx.ctx, &ob, &in);
    if (ZSTD_isError(last)) return std::unexpected(decompression_failed(entry_name, ZSTD_getErrorName(last)));
    produced = ob.pos;
    if (produced > limit) {
      result.over_limit = true;
      out.resize(limit);
      return result;
    }
    if (in.pos == in.size && ob.pos < ob.size) break;
  }
  if (last != 0) return std::unexpected(decompression_failed(entry_name, "incomplete frame"));
  out.resize(produced);
  return result;
}

ArchiveIoError over_limit_error(std::string_view entry_name, std::uint64_t expected_bytes, const Decoded& decoded,
                                std::size_t limit) {
  if (decoded.declared_size && *decoded.declared_size > limit) {
    return ArchiveIoError::shape_mismatch(
        fmt::format("{}: expected {} bytes, got {} bytes", entry_name, expected_bytes, *decoded.declared_size));
  }
  return ArchiveIoError::shape_mismatch(
      fmt::format("{}: expected {} bytes, got more than {} bytes", entry_name, expected_bytes, limit));
}

}  // namespace zstd_detail

std::expected<Bytes, ArchiveIoError> decode_zst(std::string_view entry_name, std::span<const std::uint8_t> stored) {
  const std::size_t limit = payload_limit_for_name(entry_name);
  auto decoded = zstd_detail::decode_limited(entry_name, stored, limit);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->over_limit) {
    if (is_json_entry_name(entry_name)) {
      return std::unexpected(decompression_failed(entry_name, fmt::format("payload exceeds {} bytes", limit)));
    }
    const auto shape = parse_array_entry_name(entry_name);
    const std::uint64_t expected = shape ? shape->byte_length().value_or(0) : 0;
    return std::unexpected(zstd_detail::over_limit_error(entry_name, expected, *decoded, limit));
  }
  return std::move(decoded->payload);
}

std::expected<Bytes, ArchiveIoError> decode_zst_bounded(std::string_view entry_name,
                                                       std::span<const std::uint8_t> stored,
                                                       std::size_t expected_bytes) {
  const std::size_t limit = payload_limit_for_size(expected_bytes);
  auto decoded = zstd_detail::decode_limited(entry_name, stored, limit);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->over_limit) return std::unexpected(zstd_detail::over_limit_error(entry_name, expected_bytes, *decoded, limit));
  return std::move(decoded->payload);
}

}  // namespace orvane_archive_io
