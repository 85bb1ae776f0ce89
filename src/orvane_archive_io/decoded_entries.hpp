#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/archive_io_error.hpp"
#include "orvane_archive_io/zip_reader.hpp"

namespace orvane_archive_io {

// The entries a reader will look up, each with the payload bytes that the format's counts give it
// (none for a JSON entry, which the JSON limit bounds).
using ExpectedEntries = std::map<std::string, std::optional<std::uint64_t>, std::less<>>;

// Every entry of an archive, read in one sequential pass and decompressed in parallel, then served
// by exact name with the same errors and sentences as the single-entry readers. Immutable once made;
// its accessors may be called from several threads.
class DecodedEntries {
public:
  // Reads all entries in directory order (directory entries, names ending in "/" or "\", are left
  // out), decodes them on the process-wide pool, and gives the table or the first error in directory
  // order: Zip/Io from reading (returned at once), InvalidFormat/ShapeMismatch from decoding. Each
  // payload is bounded by its name as in decode_zst. A repeated name keeps the later payload.
  static std::expected<DecodedEntries, ArchiveIoError> read_all(const ZipReader& zip);
  // As read_all, keeping only the entries `expected` names: an array entry may decode to twice its
  // expected bytes plus 1 MiB (decode_zst_bounded), a JSON entry as decode_zst allows. Every other
  // entry is still decoded, so that a damaged one fails the read, but only counted (check_zst), so its
  // name cannot claim memory, and it is left out of the table.
  static std::expected<DecodedEntries, ArchiveIoError> read_all(const ZipReader& zip,
                                                                const ExpectedEntries& expected);

  std::size_t size() const { return table_.size(); }
  bool contains(std::string_view name) const;

  // Borrows the payload; Zip "specified file not found in archive" when absent.
  std::expected<std::span<const std::uint8_t>, ArchiveIoError> zst_entry(std::string_view name) const;

  // The payload parsed as one T; Json when it does not fit.
  template <class T>
  std::expected<T, ArchiveIoError> json_entry(std::string_view name) const {
    auto payload = zst_entry(name);
    if (!payload) return std::unexpected(payload.error());
    return parse_json_payload<T>(*payload);
  }

  // `count` elements of T; ShapeMismatch "<name>: expected <n> bytes (<count> elements), got <m> bytes".
  template <class T>
    requires std::is_trivially_copyable_v<T>
  std::expected<std::vector<T>, ArchiveIoError> binary_array(std::string_view name, std::uint64_t count) const {
    auto payload = zst_entry(name);
    if (!payload) return std::unexpected(payload.error());
    if (auto s = check_array_length(name, payload->size(), count, sizeof(T)); !s) return std::unexpected(s.error());
    return copy_elements<T>(*payload);
  }

  // `count` 16-byte digests; ShapeMismatch "<name>: expected <n> bytes (<count> hashes), got <m> bytes".
  std::expected<std::vector<DigestBytes>, ArchiveIoError> uint128_array(std::string_view name,
                                                                       std::uint64_t count) const;

private:
  static std::expected<DecodedEntries, ArchiveIoError> read_entries(const ZipReader& zip,
                                                                    const ExpectedEntries* expected);

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Bytes, Hash, std::equal_to<>> table_;
};

}  // namespace orvane_archive_io
