/*
 * Wraps a POSIX descriptor so that it has one owner and failures come back as IoError values. Both
 * write methods share write_fully, which loops until the whole span is written or an error stops
 * it; bytes written before an error stay in the file. write_all, position and seek work on the
 * descriptor's file position, while write_at leaves it alone.
 */
#include "orvane_archive_io/output_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace orvane_archive_io {

namespace {

// Writes all of `bytes` through `write_some(data, size, done)` (one write call for the rest, `done`
// bytes in), retrying short writes and EINTR.
template <class WriteSome>
std::expected<void, IoError> write_fully(std::span<const std::uint8_t> bytes, WriteSome write_some) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write_some(bytes.data() + done, bytes.size() - done, done);
    if (n < 0) {
      // Interrupted before anything was written: done is unchanged, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // A write of zero bytes sets no errno and makes no progress, so it is reported as EIO instead
    // of looping forever.
    if (n == 0) return std::unexpected(IoError::from_errno(EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  // Without this test a self-move would close the descriptor and leave the object empty.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

OutputFile::~OutputFile() {
  // A close error is lost here; call close() first to learn of it.
  if (fd_ >= 0) ::close(fd_);
}

std::expected<OutputFile, IoError> OutputFile::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return OutputFile(fd);
}

std::expected<void, IoError> OutputFile::write_all(std::span<const std::uint8_t> bytes) {
  return write_fully(bytes, [&](const std::uint8_t* data, std::size_t size, std::size_t) {
    return ::write(fd_, data, size);
  });
}

std::expected<void, IoError> OutputFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  return write_fully(bytes, [&](const std::uint8_t* data, std::size_t size, std::size_t done) {
    // pwrite does not advance by itself: after 3 of 10 bytes at offset 100, the rest must go to
    // 103.
    return ::pwrite(fd_, data, size, static_cast<off_t>(offset + done));
  });
}

std::expected<std::uint64_t, IoError> OutputFile::position() const {
  const off_t p = ::lseek(fd_, 0, SEEK_CUR);
  if (p < 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(p);
}

std::expected<void, IoError> OutputFile::seek(std::uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<void, IoError> OutputFile::truncate(std::uint64_t length) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<void, IoError> OutputFile::sync() {
  if (::fsync(fd_) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<void, IoError> OutputFile::close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Cleared before the call so that, even if closing fails, the destructor cannot close a number
  // that may by then belong to another file.
  fd_ = -1;
  // Linux has already released the descriptor when close reports EINTR, so that counts as closed.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace orvane_archive_io
