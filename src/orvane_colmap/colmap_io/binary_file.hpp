#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "orvane_archive_io/digest.hpp"
#include "orvane_archive_io/output_file.hpp"
#include "orvane_colmap/colmap_io/types.hpp"

namespace orvane_colmap::colmap_io {

// Propagates the error of an expected expression, else binds its value.
#define COLMAP_TRY(var, expr)                                      \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

#define COLMAP_TRY_VOID(expr)                                                            \
  do {                                                                                   \
    auto colmap_try_void_result = (expr);                                                \
    if (!colmap_try_void_result) return std::unexpected(colmap_try_void_result.error()); \
  } while (false)

static_assert(std::endian::native == std::endian::little, "the COLMAP files are little-endian");

inline constexpr std::size_t kBufferSize = 8192;

// The text every read past the end of a file reports (after "I/O error: ").
inline constexpr const char* kUnexpectedEof = "unexpected end of file";

// A little-endian file read through an 8 KiB buffer.
class BinaryReader {
 public:
  // Opens `path` read-only; FileAccess "Failed to open file" on failure. `size` is the file's size in
  // bytes from its metadata (0 when that cannot be read).
  static std::expected<BinaryReader, ColmapIoError> open(const std::filesystem::path& path);
  // The same for the file at `path` that holds the content of `shown`, the path a failure names.
  static std::expected<BinaryReader, ColmapIoError> open(const std::filesystem::path& path,
                                                         const std::filesystem::path& shown);
  BinaryReader(BinaryReader&& other) noexcept;
  BinaryReader& operator=(BinaryReader&&) = delete;
  BinaryReader(const BinaryReader&) = delete;
  ~BinaryReader();

  std::uint64_t size() const { return size_; }

  std::expected<void, ColmapIoError> read_bytes(void* out, std::size_t n);
  template <class T>
  std::expected<T, ColmapIoError> read() {
    T value{};
    COLMAP_TRY_VOID(read_bytes(&value, sizeof(T)));
    return value;
  }
  // Bytes up to (not including) the next zero byte.
  std::expected<std::string, ColmapIoError> read_until_zero();

 private:
  explicit BinaryReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::expected<bool, ColmapIoError> refill();

  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// A file written through an 8 KiB buffer into an open file, counting and digesting the bytes written so
// that a commit marker can name them.
class BinaryWriter {
 public:
  explicit BinaryWriter(orvane_archive_io::OutputFile file);
  BinaryWriter(BinaryWriter&&) noexcept = default;
  BinaryWriter& operator=(BinaryWriter&&) = delete;
  BinaryWriter(const BinaryWriter&) = delete;

  std::expected<void, ColmapIoError> write_bytes(const void* data, std::size_t n);
  template <class T>
  std::expected<void, ColmapIoError> put(T value) {
    return write_bytes(&value, sizeof(T));
  }
  // Writes what is buffered, syncs the file to stable storage and closes it.
  std::expected<void, ColmapIoError> finish();

  std::uint64_t size() const { return size_; }
  orvane_archive_io::Digest digest() const { return hash_.digest(); }

 private:
  std::expected<void, ColmapIoError> flush();

  orvane_archive_io::OutputFile file_;
  std::vector<std::uint8_t> buffer_;
  orvane_archive_io::Xxh3Stream hash_;
  std::uint64_t size_ = 0;
};

}  // namespace orvane_colmap::colmap_io
