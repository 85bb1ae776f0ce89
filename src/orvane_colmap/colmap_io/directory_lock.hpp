#pragma once

#include <filesystem>

namespace orvane_colmap::colmap_io {

// An advisory lock (flock) on a directory, held while the object lives. Model writers hold it
// exclusively on the model folder's parent while they publish, readers shared while they open the
// files, so that a reader never opens half of one publish. Where the file system has no such locks
// the object holds nothing and the callers go on without it.
class DirectoryLock {
 public:
  static DirectoryLock shared(const std::filesystem::path& dir);
  static DirectoryLock exclusive(const std::filesystem::path& dir);
  DirectoryLock(DirectoryLock&& other) noexcept : fd_(other.fd_), held_(other.held_) { other.fd_ = -1; }
  DirectoryLock& operator=(DirectoryLock&&) = delete;
  DirectoryLock(const DirectoryLock&) = delete;
  ~DirectoryLock();

  bool held() const { return held_; }

 private:
  DirectoryLock(int fd, bool held) : fd_(fd), held_(held) {}
  static DirectoryLock take(const std::filesystem::path& dir, int operation);

  int fd_ = -1;
  bool held_ = false;
};

}  // namespace orvane_colmap::colmap_io
