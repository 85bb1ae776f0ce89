/*
 * Wraps the Linux calls used to replace a folder in one step. The functions share no state, so the
 * order is the caller's: the check and the copying of owner and mode belong before the exchange,
 * and the sync of the containing folder after it.
 */
#include "orvane_archive_io/folder_exchange.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace orvane_archive_io {

std::expected<void, IoError> sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  int rc;
  // A signal can interrupt fsync, which is then repeated.
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // close() may overwrite errno, so the value left by fsync is kept first.
  const int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return std::unexpected(IoError::from_errno(err));
  return {};
}

std::vector<std::string> directory_entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

bool folder_may_trade_places(const std::filesystem::path& real, const std::filesystem::path& parent,
                             bool working_directory_allowed) {
  struct stat rs {};
  struct stat ps {};
  struct stat cs {};
  // lstat does not follow a symbolic link, so a link to a folder is refused. The parent may be
  // reached through one.
  if (::lstat(real.c_str(), &rs) != 0 || !S_ISDIR(rs.st_mode) || ::stat(parent.c_str(), &ps) != 0) return false;
  if (rs.st_dev != ps.st_dev) return false;
  // Device and inode together identify a folder, whatever path leads to it.
  if (!working_directory_allowed && ::stat(".", &cs) == 0 && cs.st_dev == rs.st_dev && cs.st_ino == rs.st_ino)
    return false;
  if (::access(real.c_str(), W_OK) != 0) return false;
  // With size 0 the call returns just the length of the name list. A file system without
  // attributes (ENOTSUP) counts as having none; other failures refuse the swap.
  const ssize_t xattrs = ::llistxattr(real.c_str(), nullptr, 0);
  return !(xattrs > 0 || (xattrs < 0 && errno != ENOTSUP));
}

bool take_owner_and_mode(const std::filesystem::path& staging, const std::filesystem::path& real) {
  struct stat rs {};
  struct stat ss {};
  if (::stat(real.c_str(), &rs) != 0 || ::stat(staging.c_str(), &ss) != 0) return false;
  // chown usually needs privileges, so it is skipped when owner and group already match.
  if ((rs.st_uid != ss.st_uid || rs.st_gid != ss.st_gid) && ::chown(staging.c_str(), rs.st_uid, rs.st_gid) != 0)
    return false;
  // The mask drops the file type bits that st_mode also carries.
  return ::chmod(staging.c_str(), rs.st_mode & 07777) == 0;
}

// Both paths must exist. Neither folder is deleted: the old one stays under the other name.
bool exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace orvane_archive_io
