/*
 * Opens a zip archive and reads its entries through a file descriptor. Opening finds the end
 * record at the tail of the file, follows a Zip64 locator if there is one, and parses the entire
 * central directory into a list and a name index; entry data is not touched until a read. A read
 * locates the data through the local header, loads it, inflates it if needed and checks size and
 * checksum. Inner functions return bare errors, and the public ones add the path and entry name
 * once. Sizes and offsets from the file are checked before they are used to allocate or seek.
 */
#include "orvane_archive_io/zip_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include "orvane_archive_io/crc32.hpp"
#include "orvane_archive_io/zip_format.hpp"

namespace orvane_archive_io {

namespace zf = zip_format;

namespace {

ArchiveIoError invalid(std::string detail) { return ArchiveIoError::from_zip(ZipError::invalid(std::move(detail))); }

// A short read, a bad checksum or a broken structure means the file itself is damaged; a system
// failure (errno), an unsupported feature or a missing name does not, and keeps its text alone.
ArchiveIoError with_damage(ArchiveIoError e, const std::string& context) {
  // Code 0 marks an error raised by this code itself, such as a short read, and not by a system
  // call.
  if (e.kind == ArchiveIoError::Kind::Io && e.io.code == 0) e.io.text += context;
  if (e.kind == ArchiveIoError::Kind::Zip && e.zip.kind == ZipError::Kind::InvalidArchive) e.zip.detail += context;
  return e;
}

// Reads exactly `size` bytes at `offset`; a short read is an I/O failure.
std::expected<void, IoError> read_exact(int fd, std::uint64_t offset, unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // pread takes its own offset and leaves the descriptor's position alone, so the const read
    // methods share no seek state. It may return fewer bytes than asked, hence the loop.
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // Zero means the end of the file. The custom error carries no errno, so the callers add the
    // damage text to it.
    if (n == 0) return std::unexpected(IoError::custom("unexpected end of file"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Deflate expands at most 1032:1; a declared size beyond that (with some slack for tiny inputs)
// cannot be what the stored bytes hold.
constexpr std::uint64_t kMaxInflateRatio = 1032;

std::expected<std::vector<std::uint8_t>, ArchiveIoError> inflate_raw(const std::vector<std::uint8_t>& in,
                                                                    std::uint64_t declared) {
  auto size_mismatch = [] {
    return std::unexpected(ArchiveIoError::from_io(IoError::custom("entry size does not match its header")));
  };
  // Upper bound for the output, pinned to UINT64_MAX where the product would overflow. For 10
  // stored bytes it is 10 * 1032 + 1024 = 11344, and any larger claim is refused before inflating.
  const std::uint64_t most = in.size() > (UINT64_MAX - 1024) / kMaxInflateRatio ? UINT64_MAX
                                                                                  : in.size() * kMaxInflateRatio + 1024;
  if (declared > most || declared > std::numeric_limits<std::size_t>::max()) return size_mismatch();
  const std::size_t cap = static_cast<std::size_t>(declared);

  z_stream zs{};
  // Negative window bits: zip stores raw deflate data with no zlib header or trailer.
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return std::unexpected(ArchiveIoError::from_io(IoError::custom("inflate failed")));
  std::vector<std::uint8_t> out;
  // Grow with the output actually produced, up to the declared size; never allocate from it alone.
  const std::size_t start = in.size() > (SIZE_MAX - 65536) / 4 ? SIZE_MAX : in.size() * 4 + 65536;
  out.resize(std::min(cap, start));
  // Set once; zlib moves next_in forward itself, and the loop just refills avail_in.
  zs.next_in = const_cast<Bytef*>(in.data());
  std::size_t in_left = in.size();
  std::size_t produced = 0;
  bool overrun = false;
  int ret = Z_OK;
  for (;;) {
    if (produced == out.size()) {
      // Also the first step when the declared size is 0. The stream must still be run to its end
      // here, since its end marker may not have been consumed when the last data byte came out.
      if (out.size() == cap) {
        // Full at the declared size: any further output means the header lied.
        unsigned char probe[64];
        zs.next_out = probe;
        zs.avail_out = sizeof probe;
        const uInt in_chunk = static_cast<uInt>(std::min<std::size_t>(in_left, 1u << 30));
        zs.avail_in = in_chunk;
        ret = inflate(&zs, Z_NO_FLUSH);
        in_left -= in_chunk - zs.avail_in;
        // A single byte written to the probe is enough to show that the data is longer than
        // declared.
        overrun = zs.avail_out != sizeof probe;
        break;
      }
      // Doubles without passing cap. With cap 100000 and 66016 bytes in use, the 33984 left are
      // fewer than a doubling needs, so it goes straight to cap.
      out.resize(out.size() > cap - out.size() ? cap : out.size() * 2);
    }
    // zlib counts in uInt, which is narrower than size_t on 64-bit systems, so input and output
    // are handed over in pieces of at most 1 GiB.
    const uInt in_chunk = static_cast<uInt>(std::min<std::size_t>(in_left, 1u << 30));
    const uInt out_chunk = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, 1u << 30));
    zs.avail_in = in_chunk;
    zs.next_out = out.data() + produced;
    zs.avail_out = out_chunk;
    ret = inflate(&zs, Z_NO_FLUSH);
    in_left -= in_chunk - zs.avail_in;
    produced += out_chunk - zs.avail_out;
    if (ret == Z_STREAM_END) break;
    // Z_BUF_ERROR only means that no progress was possible with the current buffers. More room or
    // more input can cure it, so it does not end the loop here.
    if (ret != Z_OK && ret != Z_BUF_ERROR) break;
    // No input left although there is room for output: the stream is cut off. ret keeps the error,
    // and the check below reports it as corrupt.
    if (ret == Z_BUF_ERROR && in_left == 0 && zs.avail_out > 0) break;
  }
  inflateEnd(&zs);
  // Checked before ret, because after an overrun the stream is often not at its end and would be
  // reported as corrupt instead of as the wrong size.
  if (overrun) return size_mismatch();
  if (ret != Z_STREAM_END) return std::unexpected(ArchiveIoError::from_io(IoError::custom("corrupt deflate stream")));
  // Catches a stream that ended properly but gave fewer bytes than declared.
  if (produced != declared) return size_mismatch();
  out.resize(produced);
  return out;
}

}  // namespace

// The empty test comes first because back() on an empty string is undefined.
bool ZipEntryInfo::is_directory() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

ZipReader::ZipReader(ZipReader&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(other.fd_),
      file_size_(other.file_size_),
      cd_offset_(other.cd_offset_),
      entries_(std::move(other.entries_)),
      by_name_(std::move(other.by_name_)) {
  // Ownership of the descriptor has moved; with -1 the other object's destructor does not close it
  // a second time.
  other.fd_ = -1;
}

ZipReader& ZipReader::operator=(ZipReader&& other) noexcept {
  // Without this test a self-move would close the descriptor the object goes on using.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    file_size_ = other.file_size_;
    cd_offset_ = other.cd_offset_;
    entries_ = std::move(other.entries_);
    by_name_ = std::move(other.by_name_);
    other.fd_ = -1;
  }
  return *this;
}

ZipReader::~ZipReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Gives, for example, " in entry a.zst of /tmp/t.zip: the file is damaged or cut short"; with an
// empty entry name it mentions the path alone.
std::string ZipReader::damage_context(const std::filesystem::path& path, std::string_view entry) {
  const std::string where = entry.empty() ? path.string() : "entry " + std::string(entry) + " of " + path.string();
  return " in " + where + ": the file is damaged or cut short";
}

std::expected<ZipReader, ArchiveIoError> ZipReader::open(const std::filesystem::path& path) {
  auto r = open_directory(path);
  if (!r) return std::unexpected(with_damage(std::move(r.error()), damage_context(path)));
  r->path_ = path;
  return r;
}

// Parses the directory and returns errors without context. On any early return the destructor of
// the local reader closes the descriptor.
std::expected<ZipReader, ArchiveIoError> ZipReader::open_directory(const std::filesystem::path& path) {
  ZipReader r;
  r.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (r.fd_ < 0) return std::unexpected(ArchiveIoError::from_io(IoError::from_errno(errno)));
  struct stat st {};
  if (::fstat(r.fd_, &st) != 0) return std::unexpected(ArchiveIoError::from_io(IoError::from_errno(errno)));
  // Opening a directory read-only succeeds on POSIX systems, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(ArchiveIoError::from_io(IoError::from_errno(EISDIR)));
  r.file_size_ = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t size = r.file_size_;

  // The end record lies in the last 22 + 65535 bytes (its comment may be that long).
  const std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, zf::kEndSize + 0xFFFF));
  std::vector<unsigned char> tail(tail_len);
  if (auto s = read_exact(r.fd_, size - tail_len, tail.data(), tail_len); !s) {
    return std::unexpected(ArchiveIoError::from_io(s.error()));
  }
  std::optional<std::size_t> end_at;
  // Searches from the back, so the last fitting record wins. A tail of 100 bytes is tried first at
  // 78, the last place where 22 bytes fit; a tail under 22 bytes skips the loop.
  for (std::size_t i = tail_len >= zf::kEndSize ? tail_len - zf::kEndSize + 1 : 0; i-- > 0;) {
    // The comment length at offset 20 must fit in what is left, which rules out many chance
    // matches of the signature.
    if (zf::get32(&tail[i]) == zf::kEndSig && i + zf::kEndSize + zf::get16(&tail[i + 20]) <= tail_len) {
      end_at = i;
      break;
    }
  }
  if (!end_at) return std::unexpected(invalid("Could not find central directory end"));
  const unsigned char* end = &tail[*end_at];
  const std::uint64_t end_offset = size - tail_len + *end_at;
  if (zf::get16(end + 4) != 0 || zf::get16(end + 6) != 0) {
    return std::unexpected(ArchiveIoError::from_zip(ZipError::unsupported("Support for multi-disk files is not implemented")));
  }
  std::uint64_t count = zf::get16(end + 10);
  std::uint64_t cd_size = zf::get32(end + 12);
  std::uint64_t cd_offset = zf::get32(end + 16);
  std::uint64_t cd_limit = end_offset;  // the directory ends before this

  // A Zip64 locator, if present, sits directly before the end record. Without its signature these
  // 20 bytes are ordinary data and are ignored.
  if (end_offset >= zf::kZip64LocatorSize) {
    unsigned char loc[zf::kZip64LocatorSize];
    if (auto s = read_exact(r.fd_, end_offset - zf::kZip64LocatorSize, loc, sizeof loc); !s) {
      return std::unexpected(ArchiveIoError::from_io(s.error()));
    }
    if (zf::get32(loc) == zf::kZip64LocatorSig) {
      const std::uint64_t end64_offset = zf::get64(loc + 8);
      // The first comparison keeps the subtraction in the second from wrapping; the second demands
      // room for the 56-byte record before the locator.
      if (end64_offset > end_offset - zf::kZip64LocatorSize ||
          end_offset - zf::kZip64LocatorSize - end64_offset < zf::kZip64EndSize) {
        return std::unexpected(invalid("Invalid Zip64 end of central directory locator"));
      }
      unsigned char e64[zf::kZip64EndSize];
      if (auto s = read_exact(r.fd_, end64_offset, e64, sizeof e64); !s) {
        return std::unexpected(ArchiveIoError::from_io(s.error()));
      }
      if (zf::get32(e64) != zf::kZip64EndSig) return std::unexpected(invalid("Invalid Zip64 end of central directory"));
      // The 64-bit values replace all three fields, and the directory must now end before the
      // Zip64 record.
      count = zf::get64(e64 + 32);
      cd_size = zf::get64(e64 + 40);
      cd_offset = zf::get64(e64 + 48);
      cd_limit = end64_offset;
    }
  }
  // Written as a subtraction because cd_offset + cd_size could overflow with values taken from the
  // file.
  if (cd_offset > cd_limit || cd_size > cd_limit - cd_offset) {
    return std::unexpected(invalid("Invalid central directory size or offset"));
  }
  // Each record takes at least 46 bytes, so this ties the count, and with it the reserve below, to
  // the real size of the directory.
  if (count > cd_size / zf::kCentralHeaderSize) return std::unexpected(invalid("Invalid central directory entry count"));
  r.cd_offset_ = cd_offset;

  std::vector<unsigned char> cd(static_cast<std::size_t>(cd_size));
  if (auto s = read_exact(r.fd_, cd_offset, cd.data(), cd.size()); !s) {
    return std::unexpected(ArchiveIoError::from_io(s.error()));
  }
  r.entries_.reserve(static_cast<std::size_t>(count));
  std::size_t at = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    // `at` never passes the end, because the full record length is checked before it is advanced,
    // so the subtraction cannot wrap.
    if (cd.size() - at < zf::kCentralHeaderSize || zf::get32(&cd[at]) != zf::kCentralHeaderSig) {
      return std::unexpected(invalid("Invalid Central Directory header"));
    }
    const unsigned char* h = &cd[at];
    ZipEntryInfo e;
    e.version_made_by = zf::get16(h + 4);
    e.flags = zf::get16(h + 8);
    e.method = zf::get16(h + 10);
    e.dos_time = zf::get16(h + 12);
    e.dos_date = zf::get16(h + 14);
    e.crc32 = zf::get32(h + 16);
    e.compressed_size = zf::get32(h + 20);
    e.uncompressed_size = zf::get32(h + 24);
    const std::size_t name_len = zf::get16(h + 28);
    const std::size_t extra_len = zf::get16(h + 30);
    const std::size_t comment_len = zf::get16(h + 32);
    e.external_attributes = zf::get32(h + 38);
    e.local_header_offset = zf::get32(h + 42);
    const std::size_t record = zf::kCentralHeaderSize + name_len + extra_len + comment_len;
    if (cd.size() - at < record) return std::unexpected(invalid("Invalid Central Directory header"));
    e.name.assign(reinterpret_cast<const char*>(h + zf::kCentralHeaderSize), name_len);
    // Zip64 extra: the fields that hold 0xFFFFFFFF above, in this order.
    const unsigned char* x = h + zf::kCentralHeaderSize + name_len;
    std::size_t xa = 0;
    while (xa + 4 <= extra_len) {
      const std::uint16_t id = zf::get16(x + xa);
      const std::size_t len = zf::get16(x + xa + 2);
      // An extra field that runs past its area ends the walk without an error; what was parsed
      // before it stays.
      if (xa + 4 + len > extra_len) break;
      if (id == zf::kZip64ExtraId) {
        const unsigned char* f = x + xa + 4;
        std::size_t fa = 0;
        // Only a field at 0xFFFFFFFF uses up 8 bytes. If just the header offset is at the maximum,
        // its value is the first in the extra field.
        auto take = [&](std::uint64_t& field) -> bool {
          if (field != zf::kMax32) return true;
          if (fa + 8 > len) return false;
          field = zf::get64(f + fa);
          fa += 8;
          return true;
        };
        // The order of the calls is the order of the values in the file, and || evaluates them
        // from left to right.
        if (!take(e.uncompressed_size) || !take(e.compressed_size) || !take(e.local_header_offset)) {
          return std::unexpected(invalid("Invalid Zip64 extra field"));
        }
      }
      xa += 4 + len;
    }
    // The local header must start at least 30 bytes before the directory; testing the offset first
    // keeps the subtraction from wrapping.
    if (e.local_header_offset > cd_offset || e.compressed_size > size ||
        cd_offset - e.local_header_offset < zf::kLocalHeaderSize) {
      return std::unexpected(invalid("Invalid entry offset or size: " + e.name));
    }
    at += record;
    // Must come before the push: entries_.size() is then the index of the new entry, and e.name
    // has not been moved away yet.
    r.by_name_.emplace(e.name, r.entries_.size());
    r.entries_.push_back(std::move(e));
  }
  return r;
}

std::optional<std::size_t> ZipReader::find(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

// An unknown name returns without the damage text; anything else goes through the overload by
// index, which adds it.
std::expected<std::vector<std::uint8_t>, ArchiveIoError> ZipReader::read(std::string_view name) const {
  auto index = find(name);
  if (!index) return std::unexpected(ArchiveIoError::from_zip(ZipError::not_found()));
  return read(*index);
}

// An index past the end throws from at() and does not come back as an error value.
std::expected<std::uint64_t, ArchiveIoError> ZipReader::data_offset(std::size_t index) const {
  auto r = local_data_offset(index);
  if (!r) return std::unexpected(with_damage(std::move(r.error()), damage_context(path_, entries_.at(index).name)));
  return r;
}

std::expected<std::vector<std::uint8_t>, ArchiveIoError> ZipReader::read(std::size_t index) const {
  auto r = read_entry(index);
  if (!r) return std::unexpected(with_damage(std::move(r.error()), damage_context(path_, entries_.at(index).name)));
  return r;
}

std::expected<std::uint64_t, ArchiveIoError> ZipReader::local_data_offset(std::size_t index) const {
  const ZipEntryInfo& e = entries_.at(index);
  unsigned char lh[zf::kLocalHeaderSize];
  if (auto s = read_exact(fd_, e.local_header_offset, lh, sizeof lh); !s) {
    return std::unexpected(ArchiveIoError::from_io(s.error()));
  }
  if (zf::get32(lh) != zf::kLocalHeaderSig) return std::unexpected(invalid("Invalid local file header"));
  // Name and extra lengths come from the local header, as its extra field may differ from the
  // central one. A header at 0 with a 17-byte name and no extra puts the data at 47.
  const std::uint64_t data_start = e.local_header_offset + zf::kLocalHeaderSize + zf::get16(lh + 26) + zf::get16(lh + 28);
  if (data_start > file_size_ || e.compressed_size > file_size_ - data_start) {
    return std::unexpected(invalid("Entry data extends beyond the end of the file: " + e.name));
  }
  return data_start;
}

std::expected<std::vector<std::uint8_t>, ArchiveIoError> ZipReader::read_entry(std::size_t index) const {
  const ZipEntryInfo& e = entries_.at(index);
  // Flags and method come from the directory, so unsupported entries are refused before anything
  // is read from the file.
  if (e.flags & 1) return std::unexpected(ArchiveIoError::from_zip(ZipError::unsupported("Encrypted files are not supported")));
  if (e.method != 0 && e.method != 8) {
    return std::unexpected(ArchiveIoError::from_zip(ZipError::unsupported("Compression method not supported")));
  }
  auto start = local_data_offset(index);
  if (!start) return std::unexpected(start.error());
  const std::uint64_t data_start = *start;
  if (e.method == 0 && e.compressed_size != e.uncompressed_size) {
    return std::unexpected(invalid("Stored entry sizes differ: " + e.name));
  }
  // local_data_offset() has shown that this many bytes lie within the file, so the allocation
  // cannot exceed the file size recorded at opening.
  std::vector<std::uint8_t> stored(static_cast<std::size_t>(e.compressed_size));
  if (auto s = read_exact(fd_, data_start, stored.data(), stored.size()); !s) {
    return std::unexpected(ArchiveIoError::from_io(s.error()));
  }
  std::vector<std::uint8_t> data;
  if (e.method == 8) {
    auto inflated = inflate_raw(stored, e.uncompressed_size);
    if (!inflated) return std::unexpected(inflated.error());
    data = std::move(*inflated);
  } else {
    data = std::move(stored);
  }
  // The checksum covers the uncompressed bytes, so it is taken after inflating and guards stored
  // and deflated entries alike.
  const std::uint32_t crc = crc32_update(0, data);
  if (crc != e.crc32) return std::unexpected(ArchiveIoError::from_io(IoError::custom("Invalid checksum")));
  return data;
}

}  // namespace orvane_archive_io
