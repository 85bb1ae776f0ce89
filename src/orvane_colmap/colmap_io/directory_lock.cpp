/*
 * Takes a flock on a directory's own descriptor and keeps that descriptor for as long as the lock
 * is wanted; a failed open or flock gives an object that reports not held, never an error.
 */
#include "orvane_colmap/colmap_io/directory_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace orvane_colmap::colmap_io {

DirectoryLock DirectoryLock::take(const std::filesystem::path& dir, int operation) {
  // An empty path, which parent_path() gives for a bare name, stands for the working directory.
  const std::filesystem::path where = dir.empty() ? std::filesystem::path(".") : dir;
  const int fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return DirectoryLock(-1, false);
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return DirectoryLock(fd, rc == 0);
}

DirectoryLock DirectoryLock::shared(const std::filesystem::path& dir) { return take(dir, LOCK_SH); }
DirectoryLock DirectoryLock::exclusive(const std::filesystem::path& dir) { return take(dir, LOCK_EX); }

DirectoryLock::~DirectoryLock() {
  // Closing the descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace orvane_colmap::colmap_io
