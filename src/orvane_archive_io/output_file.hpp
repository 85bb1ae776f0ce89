#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "orvane_archive_io/archive_io_error.hpp"

namespace orvane_archive_io {

// An open, seekable file written through its descriptor: the file a zip writer writes into and the
// temporary file of an atomic write. Owns the descriptor; move-only.
class OutputFile {
public:
  OutputFile() = default;
  explicit OutputFile(int fd) : fd_(fd) {}
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Creates (or truncates) `path` for writing, mode 0o644 before the umask.
  static std::expected<OutputFile, IoError> create(const std::filesystem::path& path);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Appends at the file position; retries short writes and EINTR.
  std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes);
  // Writes at an absolute offset without moving the file position.
  std::expected<void, IoError> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  std::expected<std::uint64_t, IoError> position() const;
  std::expected<void, IoError> seek(std::uint64_t offset);
  std::expected<void, IoError> truncate(std::uint64_t length);
  // Data and metadata to stable storage (fsync).
  std::expected<void, IoError> sync();
  std::expected<void, IoError> close();

private:
  int fd_ = -1;
};

}  // namespace orvane_archive_io
