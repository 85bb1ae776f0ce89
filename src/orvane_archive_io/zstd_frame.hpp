#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_archive_io/fresh_pages.hpp"
#include "orvane_archive_io/archive_io_error.hpp"

namespace orvane_archive_io {

using Bytes = std::vector<std::uint8_t>;

// Largest payload a JSON entry may decode to; a larger one is refused before it is all in memory.
inline constexpr std::size_t kMaxJsonPayloadBytes = std::size_t{1} << 30;
// A JSON entry is also refused once its text exceeds both of these: no valid file comes near them,
// and a few kilobytes of crafted frame cannot claim a gigabyte.
inline constexpr std::size_t kJsonBombFloorBytes = std::size_t{64} << 20;
inline constexpr std::size_t kJsonBombRatio = 1000;

// One zstd frame of `bytes` at `level` (zstd's own meaning: 0 default, negative fast). The frame
// records its content size, has no checksum and no dictionary. InvalidFormat
// "zstd compression failed: <zstd's message>".
std::expected<Bytes, ArchiveIoError> zstd_compress(std::span<const std::uint8_t> bytes, int level);
// The same frame in this thread's reused scratch, valid until the thread's next compression (the
// writers hand it straight to the zip layer: no buffer is allocated or zeroed per entry).
std::expected<std::span<const std::uint8_t>, ArchiveIoError> zstd_compress_scratch(std::span<const std::uint8_t> bytes,
                                                                                 int level);
// The same frame written into `out`, which holds at least ZSTD_compressBound(bytes.size()) bytes
// (zstd_frame_bound); gives the frame's length. Uses this thread's reused context.
std::expected<std::size_t, ArchiveIoError> zstd_compress_into(std::span<const std::uint8_t> bytes, int level,
                                                             std::span<std::uint8_t> out);
// zstd's worst-case frame length for `size` input bytes.
std::size_t zstd_frame_bound(std::size_t size);

// Streams every concatenated frame of `stored` into one payload. `entry_name` serves the sentences
// only. InvalidFormat "zstd decompression failed for <name>: <cause>" ("incomplete frame" for empty
// or truncated input, else zstd's message). The payload is bounded by the entry's name so that a small
// crafted file cannot claim unbounded memory: an array name allows twice its shape's bytes plus
// 1 MiB (a payload of the wrong length still reaches the caller's own length check), more is
// ShapeMismatch "<name>: expected <n> bytes, got <m> bytes" (or "got more than <limit> bytes" when
// the frames do not record their size), decoded no further; a ".json.zst" name allows
// json_payload_limit(stored size), more is InvalidFormat "... : payload exceeds <limit> bytes"; any
// other name allows bomb_limit(stored size), with the same sentence.
// Memory grows with the bytes actually produced, never with the sizes the frames declare.
std::expected<Bytes, ArchiveIoError> decode_zst(std::string_view entry_name, std::span<const std::uint8_t> stored);
// As decode_zst, with the JSON limit taken from `stored_size` (the entry's size in the archive, which
// may be smaller than `stored` when the zip layer deflated it).
std::expected<Bytes, ArchiveIoError> decode_zst(std::string_view entry_name, std::span<const std::uint8_t> stored,
                                               std::uint64_t stored_size);

// The payload length of an entry that no reader takes, decoded through a small scratch buffer and
// kept nowhere. Whatever its name declares, it may decode to bomb_limit(stored_size) bytes; past that,
// and for damaged frames, the errors of decode_zst for an entry without a shape.
std::expected<std::uint64_t, ArchiveIoError> check_zst(std::string_view entry_name,
                                                       std::span<const std::uint8_t> stored,
                                                       std::uint64_t stored_size);

// The most bytes a JSON entry of `stored_size` stored bytes may decode to:
// min(kMaxJsonPayloadBytes, max(kJsonBombFloorBytes, kJsonBombRatio * stored_size)).
std::size_t json_payload_limit(std::uint64_t stored_size);
// The most bytes an entry without a shape may decode to: max(kJsonBombFloorBytes,
// kJsonBombRatio * stored_size).
std::size_t bomb_limit(std::uint64_t stored_size);

// As decode_zst for a payload expected to hold `expected_bytes`, with the limit of
// payload_limit_for_size: a payload within it is returned whatever its length (the caller checks the
// length with its own sentence); beyond it, ShapeMismatch "<name>: expected <n> bytes, got <m> bytes".
std::expected<Bytes, ArchiveIoError> decode_zst_bounded(std::string_view entry_name,
                                                       std::span<const std::uint8_t> stored,
                                                       std::size_t expected_bytes);

// The most bytes decode_zst decodes for a name: 2 * shape bytes + 1 MiB for array names,
// kMaxJsonPayloadBytes for JSON names (json_payload_limit when the stored size is known), SIZE_MAX
// for any other name.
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

// Storage the decoder writes into: `grow` makes room for at least `bytes` bytes in all (keeping what
// is there) and returns the whole writable region. Never asked for more than the decode's limit.
class DecodeTarget {
public:
  virtual std::span<std::uint8_t> grow(std::size_t bytes) = 0;
  // Sets aside address space for `bytes` in all without committing memory to it, so that growing up
  // to there never copies; false when the target cannot (or that much cannot be had).
  virtual bool reserve(std::size_t bytes) {
    (void)bytes;
    return false;
  }

protected:
  ~DecodeTarget() = default;
};
struct DecodeOutcome {
  std::size_t produced = 0;
  bool over_limit = false;  // more than `limit` bytes would come out; `produced` == limit then
  std::optional<std::uint64_t> declared_size;
};
// Streams every frame of `stored` into `target`, growing it with the bytes produced (geometrically,
// from a start bounded by the stored size) up to `limit` bytes, and stops as soon as more would come.
// With `exact_size` the payload's length is already known to be `limit`, and the target grows to it
// at once.
std::expected<DecodeOutcome, ArchiveIoError> decode_into(std::string_view entry_name,
                                                         std::span<const std::uint8_t> stored, std::size_t limit,
                                                         DecodeTarget& target, bool exact_size = false);
// Stored bytes handed to the decoder piece by piece, so that an entry is never held whole.
class StoredChunks {
public:
  // The next piece, empty at the end; nullopt when reading fails.
  virtual std::optional<std::span<const std::uint8_t>> next() = 0;

protected:
  ~StoredChunks() = default;
};
// The payload's length when every frame that `chunks` feeds decodes completely into `target` within
// `limit` bytes (start and growth as decode_into). Anything else (a read failure, a zstd error, a
// truncated frame, a payload that may run past `limit`) gives nullopt: the caller then decodes the
// whole entry through decode_into, which names the fault.
std::optional<std::size_t> decode_chunks_into(StoredChunks& chunks, std::uint64_t stored_size, std::size_t limit,
                                              DecodeTarget& target);
// The payload's length, decoded through a small scratch buffer: over_limit once it passes `limit`.
std::expected<DecodeOutcome, ArchiveIoError> count_decoded(std::string_view entry_name,
                                                           std::span<const std::uint8_t> stored, std::size_t limit);
// A byte vector as a decode target.
class BytesTarget final : public DecodeTarget {
public:
  explicit BytesTarget(Bytes& out) : out_(out) {}
  std::span<std::uint8_t> grow(std::size_t bytes) override {
    size_fresh(out_, bytes);
    return out_;
  }
  bool reserve(std::size_t bytes) override { return reserve_fresh(out_, bytes); }

private:
  Bytes& out_;
};

// A vector of T as a decode target; its size stays a whole number of elements.
template <class T>
class VectorTarget final : public DecodeTarget {
public:
  explicit VectorTarget(std::vector<T>& out) : out_(out) {}
  std::span<std::uint8_t> grow(std::size_t bytes) override {
    size_fresh(out_, (bytes + sizeof(T) - 1) / sizeof(T));
    return {reinterpret_cast<std::uint8_t*>(out_.data()), out_.size() * sizeof(T)};
  }
  bool reserve(std::size_t bytes) override { return reserve_fresh(out_, (bytes + sizeof(T) - 1) / sizeof(T)); }

private:
  std::vector<T>& out_;
};

// Decodes exactly `count` elements of T: ShapeMismatch "<name>: expected <n> bytes (<count>
// elements), got <m> bytes" (or "(<count> hashes)" when `hashes`) as soon as more bytes come out,
// with the frames' recorded size as <m> when they record one ("got more than <n> bytes" otherwise),
// and the same sentence with the bytes produced when fewer come out.
template <class T>
std::expected<std::vector<T>, ArchiveIoError> decode_elements(std::string_view entry_name,
                                                              std::span<const std::uint8_t> stored,
                                                              std::uint64_t count, bool hashes = false);
ArchiveIoError element_count_error(std::string_view entry_name, std::uint64_t count, std::size_t element_size,
                                   bool hashes, std::string_view got);
std::size_t exact_limit(std::uint64_t count, std::size_t element_size);
// "<name>: expected <n> bytes, got <m> bytes" / "got more than <limit> bytes".
ArchiveIoError over_limit_error(std::string_view entry_name, std::uint64_t expected_bytes, const Decoded& decoded,
                                std::size_t limit);
// The length checks of decode_elements on a finished decode into `out`, which is then returned:
// `count` values of `value_size` bytes each, held as elements of T (a whole number of values each).
template <class T>
std::expected<std::vector<T>, ArchiveIoError> finish_elements(std::string_view entry_name, std::uint64_t count,
                                                              std::size_t value_size, bool hashes,
                                                              const DecodeOutcome& outcome, std::size_t limit,
                                                              std::vector<T>& out) {
  if (outcome.over_limit) {
    const bool recorded = outcome.declared_size && *outcome.declared_size > limit;
    return std::unexpected(element_count_error(
        entry_name, count, value_size, hashes,
        recorded ? std::to_string(*outcome.declared_size) : "more than " + std::to_string(limit)));
  }
  if (outcome.produced != limit || static_cast<unsigned __int128>(count) * value_size != limit ||
      limit % sizeof(T) != 0) {
    return std::unexpected(element_count_error(entry_name, count, value_size, hashes, std::to_string(outcome.produced)));
  }
  out.resize(limit / sizeof(T));
  return std::move(out);
}
template <class T>
std::expected<std::vector<T>, ArchiveIoError> decode_elements(std::string_view entry_name,
                                                              std::span<const std::uint8_t> stored,
                                                              std::uint64_t count, bool hashes) {
  std::vector<T> out;
  VectorTarget<T> target(out);
  const std::size_t limit = exact_limit(count, sizeof(T));
  auto outcome = decode_into(entry_name, stored, limit, target);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return finish_elements(entry_name, count, sizeof(T), hashes, *outcome, limit, out);
}

}  // namespace zstd_detail

}  // namespace orvane_archive_io
