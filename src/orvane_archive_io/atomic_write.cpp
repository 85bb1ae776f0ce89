#include "orvane_archive_io/atomic_write.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "orvane_archive_io/utf8.hpp"

namespace orvane_archive_io {

namespace {

std::atomic<std::uint64_t> TEMP_COUNTER{0};

// Bounds the search for a free name; each try takes a fresh counter value.
constexpr int kMaxNameAttempts = 1000;

std::uint32_t subsecond_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return static_cast<std::uint32_t>(ns % 1'000'000'000);
}

}  // namespace

std::string temporary_file_name(const std::string& base_name, std::uint32_t pid, std::uint64_t counter,
                                std::uint32_t stamp_ns) {
  return fmt::format("{}.tmp{:08x}{:08x}{:08x}", base_name, pid, counter, stamp_ns);
}

std::uint64_t peek_temp_counter() { return TEMP_COUNTER.load(); }

namespace atomic_detail {

std::expected<TempFile, IoError> create_temp_beside(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::string file = target.filename().string();
  const std::string base = (file.empty() || file == "." || file == "..") ? std::string("out") : lossy_utf8(file);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  for (int attempt = 0;; ++attempt) {
    const std::uint64_t counter = TEMP_COUNTER.fetch_add(1);
    std::filesystem::path path = dir / temporary_file_name(base, pid, counter, subsecond_nanos());
    // Exclusive and without following links: an existing file or link of that name is never reused.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile{std::move(path), OutputFile(fd)};
    if (errno != EEXIST || attempt + 1 >= kMaxNameAttempts) return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<void, IoError> commit(TempFile& temp, const std::filesystem::path& target) {
  if (auto s = temp.file.sync(); !s) {
    (void)temp.file.close();
    return s;
  }
  if (auto s = temp.file.close(); !s) return s;
  if (std::rename(temp.path.c_str(), target.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return sync_directory_of(target);
}

std::expected<void, IoError> sync_directory_of(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  // Some file systems cannot sync a directory at all; there is nothing more to make durable then.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return std::unexpected(IoError::from_errno(err));
  return {};
}

void remove_quietly(const std::filesystem::path& path) noexcept { (void)::unlink(path.c_str()); }

}  // namespace atomic_detail

}  // namespace orvane_archive_io
