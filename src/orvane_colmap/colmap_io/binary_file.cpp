/*
 * Moves bytes between files and 8 KiB buffers, reporting failures as ColmapIoError. On the read
 * side, refill() replaces the buffered window from pos_ to end_, so both read methods call it just
 * when that window is empty. On the write side, write_bytes() gathers bytes and flush() hands them
 * to the file and then to the hash. finish() has to come last: until then the digest leaves out
 * bytes still buffered, while size() already counts them.
 */
#include "orvane_colmap/colmap_io/binary_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orvane_colmap::colmap_io {

using orvane_archive_io::IoError;

std::expected<BinaryReader, ColmapIoError> BinaryReader::open(const std::filesystem::path& path) {
  return open(path, path);
}

std::expected<BinaryReader, ColmapIoError> BinaryReader::open(const std::filesystem::path& path,
                                                              const std::filesystem::path& shown) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(
        ColmapIoError::file_access(kFailedToOpenFile, shown.string(), IoError::from_errno(errno)));
  struct stat st {};
  const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return BinaryReader(fd, size);
}

BinaryReader::BinaryReader(BinaryReader&& other) noexcept
    : fd_(other.fd_),
      size_(other.size_),
      buffer_(std::move(other.buffer_)),
      pos_(other.pos_),
      end_(other.end_) {
  // The descriptor now belongs to the new reader; without the -1 both destructors would close it.
  other.fd_ = -1;
}

BinaryReader::~BinaryReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<bool, ColmapIoError> BinaryReader::refill() {
  // The size must not be zero, since a zero-length read returns 0, which counts as the end of the
  // file below.
  if (buffer_.empty()) buffer_.resize(kBufferSize);
  while (true) {
    const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
    if (got < 0) {
      // A signal interrupted the call before it read anything, so it can be repeated.
      if (errno == EINTR) continue;
      return std::unexpected(ColmapIoError::io_error(IoError::from_errno(errno)));
    }
    pos_ = 0;
    end_ = static_cast<std::size_t>(got);
    return got > 0;
  }
}

std::expected<void, ColmapIoError> BinaryReader::read_bytes(void* out, std::size_t n) {
  auto* dst = static_cast<std::uint8_t*>(out);
  // If the file ends midway, the bytes copied so far stay in out.
  while (n > 0) {
    if (pos_ == end_) {
      COLMAP_TRY(more, refill());
      if (!more) return std::unexpected(ColmapIoError::io_error(IoError::custom(kUnexpectedEof)));
    }
    // With full refills, a 10000-byte request on an empty buffer takes 8192 bytes, then 1808.
    const std::size_t take = std::min(n, end_ - pos_);
    std::memcpy(dst, buffer_.data() + pos_, take);
    pos_ += take;
    dst += take;
    n -= take;
  }
  return {};
}

std::expected<std::string, ColmapIoError> BinaryReader::read_until_zero() {
  std::string out;
  while (true) {
    if (pos_ == end_) {
      COLMAP_TRY(more, refill());
      if (!more) return std::unexpected(ColmapIoError::io_error(IoError::custom(kUnexpectedEof)));
    }
    const auto* begin = buffer_.data() + pos_;
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(begin, 0, end_ - pos_));
    if (zero != nullptr) {
      out.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(zero - begin));
      // The extra 1 steps over the zero, so the next read starts at the following field.
      pos_ += static_cast<std::size_t>(zero - begin) + 1;
      return out;
    }
    // The string may span refills; its first part must be saved before the buffer is overwritten.
    out.append(reinterpret_cast<const char*>(begin), end_ - pos_);
    pos_ = end_;
  }
}

BinaryWriter::BinaryWriter(orvane_archive_io::OutputFile file) : file_(std::move(file)) {
  buffer_.reserve(kBufferSize);
}

std::expected<void, ColmapIoError> BinaryWriter::flush() {
  if (buffer_.empty()) return {};
  if (auto w = file_.write_all(buffer_); !w) return std::unexpected(ColmapIoError::io_error(w.error()));
  hash_.update(buffer_);
  buffer_.clear();
  return {};
}

std::expected<void, ColmapIoError> BinaryWriter::write_bytes(const void* data, std::size_t n) {
  const auto* src = static_cast<const std::uint8_t*>(data);
  size_ += n;
  while (n > 0) {
    // A buffer that is exactly full waits here until more bytes arrive or finish() runs.
    if (buffer_.size() == kBufferSize) COLMAP_TRY_VOID(flush());
    const std::size_t take = std::min(n, kBufferSize - buffer_.size());
    buffer_.insert(buffer_.end(), src, src + take);
    src += take;
    n -= take;
  }
  return {};
}

std::expected<void, ColmapIoError> BinaryWriter::finish() {
  COLMAP_TRY_VOID(flush());
  // The sync needs the open descriptor, so it precedes the close; if it fails, its error is the
  // one reported.
  if (auto s = file_.sync(); !s) {
    (void)file_.close();
    return std::unexpected(ColmapIoError::io_error(s.error()));
  }
  if (auto c = file_.close(); !c) return std::unexpected(ColmapIoError::io_error(c.error()));
  return {};
}

}  // namespace orvane_colmap::colmap_io
