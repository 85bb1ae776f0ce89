#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvane_archive_io/archive_io_error.hpp"

namespace orvane_archive_io {

// One central-directory record, with sizes and offsets already taken from Zip64 fields where present
// and checked against the file's size.
struct ZipEntryInfo {
  std::string name;
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;  // 0 stored, 8 deflated; others are refused on reading
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::uint32_t external_attributes = 0;

  // Names ending in "/" or "\".
  bool is_directory() const;
};

// Reads a zip archive from a file: the central directory once at open, then entries by index or by
// exact name with positional reads. Reading an entry does not disturb reading others.
class ZipReader {
public:
  // Io when the file cannot be opened or read (a format reports it as "Failed to open file");
  // Zip "invalid Zip archive: ..." when it is not a readable zip archive. A damaged or short archive's
  // message ends with damage_context(): the file, and the entry where one was being read.
  static std::expected<ZipReader, ArchiveIoError> open(const std::filesystem::path& path);

  ZipReader(ZipReader&& other) noexcept;
  ZipReader& operator=(ZipReader&& other) noexcept;
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;
  ~ZipReader();

  std::size_t size() const { return entries_.size(); }
  const std::vector<ZipEntryInfo>& entries() const { return entries_; }
  const ZipEntryInfo& entry(std::size_t index) const { return entries_[index]; }
  std::uint64_t file_size() const { return file_size_; }
  std::uint64_t central_directory_offset() const { return cd_offset_; }

  // The file offset where entry `index`'s stored data starts (after its local header), checked to lie
  // with its compressed size inside the file; Zip "invalid Zip archive: ..." otherwise.
  std::expected<std::uint64_t, ArchiveIoError> data_offset(std::size_t index) const;
  // The descriptor the reader holds (for positional reads of stored data by callers).
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  // Index of the first entry named exactly `name` (byte for byte, case-sensitive).
  std::optional<std::size_t> find(std::string_view name) const;

  // The entry's data read to its end: inflated when deflated, CRC-32 checked. Zip for a bad local
  // header or an unsupported method or encryption; Io for a failed read or "Invalid checksum".
  std::expected<std::vector<std::uint8_t>, ArchiveIoError> read(std::size_t index) const;
  // As read(index); Zip "specified file not found in archive" when no entry has that name.
  std::expected<std::vector<std::uint8_t>, ArchiveIoError> read(std::string_view name) const;

  // " in {path}: the file is damaged or cut short", or with the entry: " in entry {name} of {path}: ...".
  static std::string damage_context(const std::filesystem::path& path, std::string_view entry = {});

private:
  ZipReader() = default;
  static std::expected<ZipReader, ArchiveIoError> open_directory(const std::filesystem::path& path);
  std::expected<std::uint64_t, ArchiveIoError> local_data_offset(std::size_t index) const;
  std::expected<std::vector<std::uint8_t>, ArchiveIoError> read_entry(std::size_t index) const;
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t file_size_ = 0;
  std::uint64_t cd_offset_ = 0;
  std::vector<ZipEntryInfo> entries_;
  std::unordered_map<std::string, std::size_t> by_name_;
};

}  // namespace orvane_archive_io
