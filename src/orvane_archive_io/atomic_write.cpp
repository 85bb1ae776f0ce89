/*
 * Supplies the steps behind an atomic file write: a new file or folder is made in the target's own
 * directory, and a file is later moved over the target by commit. Sharing the directory matters
 * because a rename cannot cross file systems. Names draw on one process-wide counter, so
 * concurrent writers get different values, and exclusive creation skips names that already exist.
 * commit takes an open, fully written temporary and closes it whether or not the sync succeeds.
 */
#include "orvane_archive_io/atomic_write.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvane_archive_io/folder_exchange.hpp"
#include "orvane_archive_io/utf8.hpp"

namespace orvane_archive_io {

namespace {

std::atomic<std::uint64_t> TEMP_COUNTER{0};

// Bounds the search for a free name; each try takes a fresh counter value.
constexpr int kMaxNameAttempts = 1000;

std::uint32_t subsecond_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would give a negative remainder, which the unsigned cast would turn
  // into a huge number.
  if (since.count() < 0) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return static_cast<std::uint32_t>(ns % 1'000'000'000);
}

}  // namespace

std::uint64_t peek_temp_counter() { return TEMP_COUNTER.load(); }

namespace atomic_detail {

static std::filesystem::path directory_of(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

std::string temporary_base_of(const std::filesystem::path& target) {
  const std::string file = target.filename().string();
  // A path such as "dir/" has an empty final component, and "." and ".." name directories, so all
  // three use the fallback.
  return (file.empty() || file == "." || file == "..") ? std::string("out") : lossy_utf8(file);
}

std::string next_temporary_name(const std::string& base_name) {
  return temporary_file_name(base_name, current_temp_owner(), TEMP_COUNTER.fetch_add(1), subsecond_nanos());
}

std::expected<std::filesystem::path, IoError> create_temp_dir_beside(const std::filesystem::path& target) {
  const std::filesystem::path dir = directory_of(target);
  const std::string base = temporary_base_of(target);
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path path = dir / next_temporary_name(base);
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    // Only a taken name justifies another try; ENOENT or EACCES would recur with any name.
    // Attempts 0 to 999 run, and EEXIST on the last one is returned.
    if (errno != EEXIST || attempt + 1 >= kMaxNameAttempts) return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<TempFile, IoError> create_temp_beside(const std::filesystem::path& target) {
  const std::filesystem::path dir = directory_of(target);
  const std::string base = temporary_base_of(target);
  (void)remove_stale_temporaries(dir, base);
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path path = dir / next_temporary_name(base);
    // Exclusive and without following links: an existing file or link of that name is never reused.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile{std::move(path), OutputFile(fd)};
    if (errno != EEXIST || attempt + 1 >= kMaxNameAttempts) return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<void, IoError> commit(TempFile& temp, const std::filesystem::path& target) {
  // Syncing before the rename keeps a crash from leaving the target's name on a file whose data
  // never reached the disk.
  if (auto s = temp.file.sync(); !s) {
    (void)temp.file.close();
    return s;
  }
  // Some file systems report a failed write only at close, so the target is not touched until this
  // succeeds.
  if (auto s = temp.file.close(); !s) return s;
  if (std::rename(temp.path.c_str(), target.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return sync_directory_of(target);
}

std::expected<void, IoError> sync_directory_of(const std::filesystem::path& target) {
  const std::filesystem::path dir = target.parent_path();
  return orvane_archive_io::sync_directory(dir.empty() ? std::filesystem::path(".") : dir);
}

void remove_quietly(const std::filesystem::path& path) noexcept { (void)::unlink(path.c_str()); }

}  // namespace atomic_detail

}  // namespace orvane_archive_io
