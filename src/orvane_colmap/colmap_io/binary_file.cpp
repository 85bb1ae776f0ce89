#include "orvane_colmap/colmap_io/binary_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace orvane_colmap::colmap_io {

using orvane_archive_io::IoError;

std::filesystem::path temporary_path_beside(const std::filesystem::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1);
  std::filesystem::path out = target;
  out += fmt::format(".tmp{:08x}{:08x}", static_cast<std::uint32_t>(::getpid()), n);
  return out;
}

std::expected<BinaryReader, ColmapIoError> BinaryReader::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(
        ColmapIoError::file_access(kFailedToOpenFile, path.string(), IoError::from_errno(errno)));
  std::error_code ec;
  std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) size = 0;
  return BinaryReader(fd, size);
}

BinaryReader::BinaryReader(BinaryReader&& other) noexcept
    : fd_(other.fd_),
      size_(other.size_),
      buffer_(std::move(other.buffer_)),
      pos_(other.pos_),
      end_(other.end_) {
  other.fd_ = -1;
}

BinaryReader::~BinaryReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<bool, ColmapIoError> BinaryReader::refill() {
  if (buffer_.empty()) buffer_.resize(kBufferSize);
  while (true) {
    const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
    if (got < 0) {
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
  while (n > 0) {
    if (pos_ == end_) {
      COLMAP_TRY(more, refill());
      if (!more) return std::unexpected(ColmapIoError::io_error(IoError::custom(kUnexpectedEof)));
    }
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
      pos_ += static_cast<std::size_t>(zero - begin) + 1;
      return out;
    }
    out.append(reinterpret_cast<const char*>(begin), end_ - pos_);
    pos_ = end_;
  }
}

AtomicBinaryWriter::AtomicBinaryWriter(int fd, std::filesystem::path temp, std::filesystem::path target)
    : fd_(fd), temp_(std::move(temp)), target_(std::move(target)) {
  buffer_.reserve(kBufferSize);
}

std::expected<AtomicBinaryWriter, ColmapIoError> AtomicBinaryWriter::create(
    const std::filesystem::path& target) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path temp = temporary_path_beside(target);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return AtomicBinaryWriter(fd, std::move(temp), target);
    if (errno != EEXIST)
      return std::unexpected(
          ColmapIoError::file_access(kFailedToCreateFile, target.string(), IoError::from_errno(errno)));
  }
  return std::unexpected(
      ColmapIoError::file_access(kFailedToCreateFile, target.string(), IoError::from_errno(EEXIST)));
}

AtomicBinaryWriter::AtomicBinaryWriter(AtomicBinaryWriter&& other) noexcept
    : fd_(other.fd_),
      temp_(std::move(other.temp_)),
      target_(std::move(other.target_)),
      buffer_(std::move(other.buffer_)),
      committed_(other.committed_) {
  other.fd_ = -1;
  other.committed_ = true;
}

AtomicBinaryWriter::~AtomicBinaryWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) {
    std::error_code ec;
    std::filesystem::remove(temp_, ec);
  }
}

std::expected<void, ColmapIoError> AtomicBinaryWriter::flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t put = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ColmapIoError::io_error(IoError::from_errno(errno)));
    }
    done += static_cast<std::size_t>(put);
  }
  buffer_.clear();
  return {};
}

std::expected<void, ColmapIoError> AtomicBinaryWriter::write_bytes(const void* data, std::size_t n) {
  const auto* src = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    if (buffer_.size() == kBufferSize) COLMAP_TRY_VOID(flush());
    const std::size_t take = std::min(n, kBufferSize - buffer_.size());
    buffer_.insert(buffer_.end(), src, src + take);
    src += take;
    n -= take;
  }
  return {};
}

std::expected<void, ColmapIoError> AtomicBinaryWriter::commit() {
  COLMAP_TRY_VOID(flush());
  if (::fsync(fd_) != 0) return std::unexpected(ColmapIoError::io_error(IoError::from_errno(errno)));
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return std::unexpected(ColmapIoError::io_error(IoError::from_errno(errno)));
  if (::rename(temp_.c_str(), target_.c_str()) != 0)
    return std::unexpected(ColmapIoError::io_error(IoError::from_errno(errno)));
  committed_ = true;
  return {};
}

}  // namespace orvane_colmap::colmap_io
