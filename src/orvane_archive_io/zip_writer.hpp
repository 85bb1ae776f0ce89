#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "orvane_archive_io/archive_io_error.hpp"
#include "orvane_archive_io/output_file.hpp"

namespace orvane_archive_io {

// Per-entry options. Everything else is fixed for every entry: stored (method 0), MS-DOS date 0x0021
// time 0x0000 (1980-01-01 00:00:00), Unix mode 0o100644 (external attributes 0x81A40000), host Unix,
// no encryption, no padding, no extra field but Zip64's, no comments.
struct ZipEntryOptions {
  // Zip64 sizes for this entry; without it an entry's data may not exceed 4,294,967,295 bytes.
  bool large_file = false;
};

// Writes a zip archive into an open file, entry after entry, in call order. The archive is complete
// only after finish(); after any failed call the archive must be abandoned (not finished or kept).
class ZipWriter {
public:
  // Writes from the file's offset 0; the file should be empty.
  explicit ZipWriter(OutputFile& file);

  // Stores one whole entry. Zip error "invalid Zip archive: Duplicate filename: <name>" for a name
  // already written; Io "Large file option has not been set" for data over 2^32 - 1 bytes without
  // `large_file` (nothing of the entry stays in the file); Io with the system's message otherwise.
  std::expected<void, ArchiveIoError> add_entry(std::string_view name, std::span<const std::uint8_t> data,
                                                ZipEntryOptions options = {});

  // The same in pieces, for writers whose data does not sit in one buffer: start, write any number
  // of times, finish_entry. Starting another entry or finish() finishes an open one first.
  std::expected<void, ArchiveIoError> start_entry(std::string_view name, ZipEntryOptions options = {});
  std::expected<void, ArchiveIoError> write(std::span<const std::uint8_t> data);
  std::expected<void, ArchiveIoError> finish_entry();

  // Writes the central directory (with Zip64 end records when counts or offsets need them).
  std::expected<void, ArchiveIoError> finish();

  bool contains(std::string_view name) const;
  std::size_t entry_count() const { return entries_.size(); }

private:
  struct Entry {
    std::string name;
    std::uint32_t crc32 = 0;
    std::uint64_t size = 0;
    std::uint64_t local_offset = 0;
    bool large_file = false;
  };
  std::expected<void, ArchiveIoError> abandon_open_entry(IoError error);

  OutputFile* file_;
  std::uint64_t offset_ = 0;
  std::vector<Entry> entries_;
  std::unordered_set<std::string> names_;
  bool entry_open_ = false;
  bool finished_ = false;
  Entry open_;
};

}  // namespace orvane_archive_io
