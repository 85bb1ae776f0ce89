#pragma once

// JSON and array entries: one zstd frame per zip entry, stored with the fixed entry options.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "orvane_archive_io/archive_io_error.hpp"
#include "orvane_archive_io/digest.hpp"
#include "orvane_archive_io/json_record.hpp"
#include "orvane_archive_io/zip_reader.hpp"
#include "orvane_archive_io/zip_writer.hpp"
#include "orvane_archive_io/zstd_frame.hpp"

namespace orvane_archive_io {

static_assert(std::endian::native == std::endian::little, "array payloads are little-endian in memory");

// The bytes of any contiguous run of plain elements, as handed to write_binary_entry.
template <class T>
  requires std::is_trivially_copyable_v<T>
std::span<const std::uint8_t> as_bytes_of(std::span<const T> elements) {
  return {reinterpret_cast<const std::uint8_t*>(elements.data()), elements.size_bytes()};
}
template <class T>
  requires std::is_trivially_copyable_v<T>
std::span<const std::uint8_t> as_bytes_of(const std::vector<T>& elements) {
  return as_bytes_of(std::span<const T>(elements));
}

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---- writing ----

// Compresses `payload` at `level` and stores the frame as entry `name`. Nothing is written when
// compression fails (InvalidFormat); Zip for a duplicate name; Io when writing fails.
std::expected<void, ArchiveIoError> write_binary_entry(ZipWriter& zip, std::string_view name,
                                                       std::span<const std::uint8_t> payload, int level);

// write_binary_entry, then feeds `payload` into `state`; `state` is untouched when the write fails.
std::expected<void, ArchiveIoError> write_binary_entry_hashed(ZipWriter& zip, std::string_view name,
                                                              std::span<const std::uint8_t> payload, int level,
                                                              Xxh3Stream& state);

// The compact JSON text of `record`; Json when the record's reader would refuse it (a non-finite
// required number), so that no file holds a record its reader cannot read back.
template <class T>
std::expected<std::string, ArchiveIoError> json_entry_bytes(const T& record) {
  auto text = to_json_text_checked(record);
  if (!text) return std::unexpected(ArchiveIoError::from_json(text.error()));
  return std::move(*text);
}

// Stores already-made JSON text as entry `name` (".json.zst" included) and gives the text back.
std::expected<std::string, ArchiveIoError> write_json_text_entry(ZipWriter& zip, std::string_view name,
                                                                std::string text, int level);

// Serialises `record` (json_entry_bytes), stores it as entry `name` and returns the uncompressed text,
// whose XXH3-128 is the entry digest.
template <class T>
std::expected<std::string, ArchiveIoError> write_json_entry(ZipWriter& zip, std::string_view name, const T& record,
                                                            int level) {
  auto text = json_entry_bytes(record);
  if (!text) return std::unexpected(text.error());
  return write_json_text_entry(zip, name, std::move(*text), level);
}

// ---- reading ----

// The decompressed payload of the entry named exactly `name`. Zip "specified file not found in
// archive" when absent; Io for a failed read or "Invalid checksum"; InvalidFormat from decode_zst.
// The payload is bounded by the name (see decode_zst).
std::expected<Bytes, ArchiveIoError> read_zst_entry(const ZipReader& zip, std::string_view name);
// As read_zst_entry for an array of exactly `count` elements of `element_size` bytes: ShapeMismatch
// "<name>: expected <n> bytes (<count> elements), got <m> bytes" (decoding stops as soon as the
// payload is longer).
std::expected<Bytes, ArchiveIoError> read_zst_entry_sized(const ZipReader& zip, std::string_view name,
                                                          std::uint64_t count, std::size_t element_size);

// The payload parsed as exactly one T (whitespace around it allowed); Json when it does not fit.
template <class T>
std::expected<T, ArchiveIoError> parse_json_payload(std::span<const std::uint8_t> payload) {
  auto value = from_json_text<T>(as_text(payload));
  if (!value) return std::unexpected(ArchiveIoError::from_json(value.error()));
  return std::move(*value);
}

template <class T>
std::expected<T, ArchiveIoError> read_json_entry(const ZipReader& zip, std::string_view name) {
  auto payload = read_zst_entry(zip, name);
  if (!payload) return std::unexpected(payload.error());
  return parse_json_payload<T>(*payload);
}

// ShapeMismatch "<name>: expected <count*size> bytes (<count> elements), got <len> bytes" when
// `payload_length` differs from count * element_size; empty otherwise.
std::expected<void, ArchiveIoError> check_array_length(std::string_view name, std::size_t payload_length,
                                                       std::uint64_t count, std::size_t element_size);
// The same with "(<count> hashes)" for 16-byte digests.
std::expected<void, ArchiveIoError> check_hash_array_length(std::string_view name, std::size_t payload_length,
                                                            std::uint64_t count);

namespace entry_detail {
// The stored bytes of entry `name` and the size the archive records for them.
struct StoredEntry {
  Bytes bytes;
  std::uint64_t stored_size = 0;
};
std::expected<StoredEntry, ArchiveIoError> read_stored(const ZipReader& zip, std::string_view name);
// Decodes entry `name` into `target` with at most `limit` bytes, as decode_into on its stored bytes.
// A plain stored entry is streamed from the file in pieces (its CRC-32 checked at the end), so the
// stored frame is never held whole; any irregularity reads the entry whole and decodes it again,
// which gives exactly the errors of read_stored followed by decode_into.
std::expected<zstd_detail::DecodeOutcome, ArchiveIoError> decode_entry_into(const ZipReader& zip,
                                                                            std::string_view name, std::size_t limit,
                                                                            zstd_detail::DecodeTarget& target);
// decode_elements on entry `name` for `count` values of `value_size` bytes held as elements of T,
// its stored bytes streamed as decode_entry_into does.
template <class T>
std::expected<std::vector<T>, ArchiveIoError> read_elements(const ZipReader& zip, std::string_view name,
                                                            std::uint64_t count, std::size_t value_size,
                                                            bool hashes) {
  std::vector<T> out;
  zstd_detail::VectorTarget<T> target(out);
  const std::size_t limit = zstd_detail::exact_limit(count, value_size);
  auto outcome = decode_entry_into(zip, name, limit, target);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return zstd_detail::finish_elements(name, count, value_size, hashes, *outcome, limit, out);
}
// Reads entry `name`, decoding at most count*element_size bytes (a longer payload stops early with
// the ShapeMismatch sentence of `hashes` or elements), and checks the exact length.
std::expected<Bytes, ArchiveIoError> read_sized_payload(const ZipReader& zip, std::string_view name,
                                                        std::uint64_t count, std::size_t element_size, bool hashes);
}  // namespace entry_detail

// Copies a payload already checked to hold count*sizeof(T) bytes into a fresh, aligned vector.
template <class T>
std::vector<T> copy_elements(std::span<const std::uint8_t> payload) {
  std::vector<T> out(payload.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), payload.data(), out.size() * sizeof(T));
  return out;
}

// The payload of `name` as `count` elements of T (uint8_t, uint32_t, float, double, std::array<float, 2>,
// std::array<float, 4> for 2x2 row-major, ...); `count` counts T's. ShapeMismatch
// "<name>: expected <n> bytes (<count> elements), got <m> bytes" on a length that differs. The frame
// is decoded straight into the returned vector, which never grows past count elements.
template <class T>
  requires std::is_trivially_copyable_v<T>
std::expected<std::vector<T>, ArchiveIoError> read_binary_array(const ZipReader& zip, std::string_view name,
                                                                std::uint64_t count) {
  return entry_detail::read_elements<T>(zip, name, count, sizeof(T), false);
}

// The payload of `name` as `value_count` values of `value_size` bytes, grouped into elements of T
// (std::array<float, 2> from float values, ...), decoded straight into the returned vector; the
// ShapeMismatch sentence counts values as read_binary_array would for the values' own type.
template <class T>
  requires std::is_trivially_copyable_v<T>
std::expected<std::vector<T>, ArchiveIoError> read_grouped_array(const ZipReader& zip, std::string_view name,
                                                                 std::uint64_t value_count, std::size_t value_size) {
  return entry_detail::read_elements<T>(zip, name, value_count, value_size, false);
}

// The payload of `name` as `count` 16-byte digests, bytes as stored. ShapeMismatch
// "<name>: expected <n> bytes (<count> hashes), got <m> bytes".
std::expected<std::vector<DigestBytes>, ArchiveIoError> read_uint128_array(const ZipReader& zip,
                                                                          std::string_view name, std::uint64_t count);

// Splits a payload into `count` digests after the same length check as read_uint128_array.
std::expected<std::vector<DigestBytes>, ArchiveIoError> bytes_to_uint128(std::string_view name,
                                                                        std::span<const std::uint8_t> payload,
                                                                        std::uint64_t count);

// A payload seen as little-endian uint32 values: borrowed when 4-byte aligned, copied otherwise.
// size() is payload length / 4; a trailing 1 to 3 bytes are ignored. Must not outlive the payload.
class U32View {
public:
  U32View() = default;
  U32View(U32View&&) noexcept = default;  // a moved vector keeps its buffer, so the view stays valid
  U32View& operator=(U32View&&) noexcept = default;
  U32View(const U32View&) = delete;
  U32View& operator=(const U32View&) = delete;

  std::span<const std::uint32_t> values() const { return view_; }
  std::size_t size() const { return view_.size(); }
  std::uint32_t operator[](std::size_t i) const { return view_[i]; }
  bool borrowed() const { return owned_.empty() && !view_.empty(); }

private:
  friend U32View raw_to_u32(std::span<const std::uint8_t> payload);
  std::span<const std::uint32_t> view_;
  std::vector<std::uint32_t> owned_;
};
U32View raw_to_u32(std::span<const std::uint8_t> payload);

}  // namespace orvane_archive_io
