/*
 * Builds a zip archive of uncompressed entries by assembling header bytes in strings and writing
 * them in sequence. A whole buffer goes through add_entry, which knows its CRC and size before the
 * header is written; data in pieces goes through start_entry, write and finish_entry, which writes
 * a header with zeros and patches it afterwards. Both paths share offset_, the running file
 * position, names_, which refuses duplicates, and entries_, from which finish builds the central
 * directory. A recorded local_offset is right only while offset_ matches the bytes really written,
 * so it advances after a write succeeds.
 */
#include "orvane_archive_io/zip_writer.hpp"

#include "orvane_archive_io/crc32.hpp"

#include "orvane_archive_io/zip_format.hpp"

namespace orvane_archive_io {

namespace zf = zip_format;

namespace {

// The span borrows the string's storage, so the string must stay alive and unchanged until the
// write returns; the callers here pass named locals.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The same test serves the local header and the central record, so the two agree on how the name
// is encoded. Pure ASCII needs no flag.
std::uint16_t entry_flags(std::string_view name) { return is_ascii(name) ? 0 : zf::kFlagUtf8; }

ArchiveIoError io_error(IoError e) { return ArchiveIoError::from_io(std::move(e)); }

std::uint32_t crc_update(std::uint32_t crc, std::span<const std::uint8_t> data) {
  return crc32_update(crc, data);
}

// The local header; with `large_file` its sizes live in a Zip64 extra field.
std::string local_header(std::string_view name, bool large_file, std::uint32_t crc, std::uint64_t size) {
  std::string h;
  zf::put32(h, zf::kLocalHeaderSig);
  // Version needed to extract: 4.5 is the first with Zip64, 1.0 is enough for a plain stored
  // entry.
  zf::put16(h, large_file ? 45 : 10);
  zf::put16(h, entry_flags(name));
  zf::put16(h, 0);  // stored
  zf::put16(h, zf::kDosTime);
  zf::put16(h, zf::kDosDate);
  zf::put32(h, crc);
  zf::put32(h, large_file ? zf::kMax32 : static_cast<std::uint32_t>(size));
  zf::put32(h, large_file ? zf::kMax32 : static_cast<std::uint32_t>(size));
  zf::put16(h, static_cast<std::uint16_t>(name.size()));
  // Length of the Zip64 extra field: 2 bytes of id, 2 of length and two 8-byte sizes make 20,
  // while the field's own length counts only the 16 bytes after its head.
  zf::put16(h, large_file ? 20 : 0);
  h += name;
  if (large_file) {
    zf::put16(h, zf::kZip64ExtraId);
    zf::put16(h, 16);
    // Uncompressed then compressed size; they are equal because the data is stored as it is.
    zf::put64(h, size);
    zf::put64(h, size);
  }
  return h;
}

constexpr std::uint64_t kMaxStored = zf::kMax32;

}  // namespace

ZipWriter::ZipWriter(OutputFile& file) : file_(&file) {}

bool ZipWriter::contains(std::string_view name) const { return names_.contains(std::string(name)); }

std::expected<void, ArchiveIoError> ZipWriter::add_entry(std::string_view name, std::span<const std::uint8_t> data,
                                                         ZipEntryOptions options) {
  if (entry_open_) {
    if (auto s = finish_entry(); !s) return s;
  }
  // Checked, like the name length and the size below, before the first byte is written, so a
  // refusal leaves the file and offset_ as they were.
  if (names_.contains(std::string(name))) {
    return std::unexpected(ArchiveIoError::from_zip(ZipError::invalid("Duplicate filename: " + std::string(name))));
  }
  // The header holds the name's length in 16 bits; a longer name would be recorded with a
  // truncated length.
  if (name.size() > zf::kMax16) return std::unexpected(ArchiveIoError::from_zip(ZipError::invalid("Filename too long")));
  if (!options.large_file && data.size() > kMaxStored) {
    return std::unexpected(io_error(IoError::custom("Large file option has not been set")));
  }
  Entry e;
  e.name = std::string(name);
  e.crc32 = crc_update(0, data);
  e.size = data.size();
  e.local_offset = offset_;
  e.large_file = options.large_file;
  const std::string header = local_header(name, e.large_file, e.crc32, e.size);
  if (auto s = file_->write_all(bytes_of(header)); !s) return std::unexpected(io_error(s.error()));
  if (auto s = file_->write_all(data); !s) return std::unexpected(io_error(s.error()));
  offset_ += header.size() + data.size();
  // The name is copied into the set before the entry is moved away on the next line.
  names_.insert(e.name);
  entries_.push_back(std::move(e));
  return {};
}

std::expected<void, ArchiveIoError> ZipWriter::start_entry(std::string_view name, ZipEntryOptions options) {
  if (entry_open_) {
    if (auto s = finish_entry(); !s) return s;
  }
  if (names_.contains(std::string(name))) {
    return std::unexpected(ArchiveIoError::from_zip(ZipError::invalid("Duplicate filename: " + std::string(name))));
  }
  if (name.size() > zf::kMax16) return std::unexpected(ArchiveIoError::from_zip(ZipError::invalid("Filename too long")));
  open_ = Entry{};
  open_.name = std::string(name);
  open_.local_offset = offset_;
  open_.large_file = options.large_file;
  // CRC and size are still unknown and go in as zeros; finish_entry overwrites them in place. The
  // Zip64 field must be reserved now, since it could not be inserted once data follows it.
  const std::string header = local_header(name, open_.large_file, 0, 0);
  if (auto s = file_->write_all(bytes_of(header)); !s) return std::unexpected(io_error(s.error()));
  offset_ += header.size();
  names_.insert(open_.name);
  entry_open_ = true;
  return {};
}

// Never returns success: the result is the given error, or the system's error when the file cannot
// be cut back. The name is released too, so contains() no longer reports it.
std::expected<void, ArchiveIoError> ZipWriter::abandon_open_entry(IoError error) {
  // Cut the unfinished entry off the file so the archive holds only complete entries.
  entry_open_ = false;
  names_.erase(open_.name);
  offset_ = open_.local_offset;
  if (auto s = file_->truncate(offset_); !s) return std::unexpected(io_error(s.error()));
  // Cutting a file does not by itself move its write position, which would leave a gap before the
  // next bytes written.
  if (auto s = file_->seek(offset_); !s) return std::unexpected(io_error(s.error()));
  return std::unexpected(io_error(std::move(error)));
}

std::expected<void, ArchiveIoError> ZipWriter::write(std::span<const std::uint8_t> data) {
  if (!entry_open_) return std::unexpected(io_error(IoError::custom("No file has been started")));
  // Tested against the total so far, before the piece is written: with 4,294,967,290 bytes stored,
  // a piece of 5 fits and one of 6 drops the whole entry.
  if (!open_.large_file && open_.size + data.size() > kMaxStored) {
    return abandon_open_entry(IoError::custom("Large file option has not been set"));
  }
  if (auto s = file_->write_all(data); !s) return std::unexpected(io_error(s.error()));
  // The checksum continues from the previous pieces, so the result is the same however the data is
  // divided.
  open_.crc32 = crc_update(open_.crc32, data);
  open_.size += data.size();
  offset_ += data.size();
  return {};
}

std::expected<void, ArchiveIoError> ZipWriter::finish_entry() {
  if (!entry_open_) return {};
  entry_open_ = false;
  // Patch the CRC and sizes into the local header now that they are known.
  std::string fields;
  zf::put32(fields, open_.crc32);
  zf::put32(fields, open_.large_file ? zf::kMax32 : static_cast<std::uint32_t>(open_.size));
  zf::put32(fields, open_.large_file ? zf::kMax32 : static_cast<std::uint32_t>(open_.size));
  // The CRC sits 14 bytes into the header, after the 4-byte signature and five 16-bit fields; the
  // two 32-bit sizes follow directly, so one 12-byte write covers all three. offset_ stays put, as
  // these bytes are already counted.
  if (auto s = file_->write_at(open_.local_offset + 14, bytes_of(fields)); !s) return std::unexpected(io_error(s.error()));
  if (open_.large_file) {
    std::string sizes;
    zf::put64(sizes, open_.size);
    zf::put64(sizes, open_.size);
    // Past the 30 fixed bytes, the name and the extra field's 4-byte head. With a 5-byte name the
    // sizes start 39 bytes after the entry's offset.
    const std::uint64_t at = open_.local_offset + zf::kLocalHeaderSize + open_.name.size() + 4;
    if (auto s = file_->write_at(at, bytes_of(sizes)); !s) return std::unexpected(io_error(s.error()));
  }
  entries_.push_back(std::move(open_));
  open_ = Entry{};
  return {};
}

// A repeated call after success writes nothing. The directory is built whole in memory and written
// once, right behind the last entry.
std::expected<void, ArchiveIoError> ZipWriter::finish() {
  if (entry_open_) {
    if (auto s = finish_entry(); !s) return s;
  }
  if (finished_) return {};
  std::string cd;
  for (const Entry& e : entries_) {
    const bool big_offset = e.local_offset >= zf::kMax32;
    const bool zip64 = e.large_file || big_offset;
    std::string extra;
    if (zip64) {
      // Zip64 values appear in a fixed order, and only those whose 32-bit field holds the all-ones
      // marker. The data is 16 bytes for sizes alone, 8 for the offset alone and 24 for both.
      if (e.large_file) {
        zf::put64(extra, e.size);
        zf::put64(extra, e.size);
      }
      if (big_offset) zf::put64(extra, e.local_offset);
      std::string head;
      zf::put16(head, zf::kZip64ExtraId);
      zf::put16(head, static_cast<std::uint16_t>(extra.size()));
      extra = head + extra;
    }
    zf::put32(cd, zf::kCentralHeaderSig);
    zf::put16(cd, static_cast<std::uint16_t>((zf::kHostUnix << 8) | (zip64 ? 45 : 20)));
    zf::put16(cd, zip64 ? 45 : 10);
    zf::put16(cd, entry_flags(e.name));
    zf::put16(cd, 0);
    zf::put16(cd, zf::kDosTime);
    zf::put16(cd, zf::kDosDate);
    zf::put32(cd, e.crc32);
    zf::put32(cd, e.large_file ? zf::kMax32 : static_cast<std::uint32_t>(e.size));
    zf::put32(cd, e.large_file ? zf::kMax32 : static_cast<std::uint32_t>(e.size));
    zf::put16(cd, static_cast<std::uint16_t>(e.name.size()));
    zf::put16(cd, static_cast<std::uint16_t>(extra.size()));
    zf::put16(cd, 0);  // comment
    zf::put16(cd, 0);  // disk
    zf::put16(cd, 0);  // internal attributes
    zf::put32(cd, zf::kExternalAttributes);
    zf::put32(cd, big_offset ? zf::kMax32 : static_cast<std::uint32_t>(e.local_offset));
    cd += e.name;
    cd += extra;
  }
  const std::uint64_t cd_offset = offset_;
  // Taken before the end records are appended to the same string, because the recorded size must
  // cover the central records only.
  const std::uint64_t cd_size = cd.size();
  const std::uint64_t count = entries_.size();
  // The all-ones value is itself the marker for "see the Zip64 record", so a count of exactly
  // 65,535 already needs that record.
  const bool zip64_end = count >= zf::kMax16 || cd_size >= zf::kMax32 || cd_offset >= zf::kMax32;
  if (zip64_end) {
    const std::uint64_t end64_offset = cd_offset + cd_size;
    zf::put32(cd, zf::kZip64EndSig);
    // The record's size field leaves out its own 8 bytes and the 4-byte signature: 56 bytes are
    // written, 44 recorded.
    zf::put64(cd, zf::kZip64EndSize - 12);
    zf::put16(cd, static_cast<std::uint16_t>((zf::kHostUnix << 8) | 45));
    zf::put16(cd, 45);
    zf::put32(cd, 0);
    zf::put32(cd, 0);
    zf::put64(cd, count);
    zf::put64(cd, count);
    zf::put64(cd, cd_size);
    zf::put64(cd, cd_offset);
    zf::put32(cd, zf::kZip64LocatorSig);
    zf::put32(cd, 0);
    // The locator points back to the Zip64 end record, which starts where the central records
    // stop.
    zf::put64(cd, end64_offset);
    zf::put32(cd, 1);
  }
  zf::put32(cd, zf::kEndSig);
  zf::put16(cd, 0);
  zf::put16(cd, 0);
  zf::put16(cd, static_cast<std::uint16_t>(count >= zf::kMax16 ? zf::kMax16 : count));
  zf::put16(cd, static_cast<std::uint16_t>(count >= zf::kMax16 ? zf::kMax16 : count));
  zf::put32(cd, cd_size >= zf::kMax32 ? zf::kMax32 : static_cast<std::uint32_t>(cd_size));
  zf::put32(cd, cd_offset >= zf::kMax32 ? zf::kMax32 : static_cast<std::uint32_t>(cd_offset));
  zf::put16(cd, 0);
  if (auto s = file_->write_all(bytes_of(cd)); !s) return std::unexpected(io_error(s.error()));
  offset_ += cd.size();
  finished_ = true;
  return {};
}

}  // namespace orvane_archive_io
