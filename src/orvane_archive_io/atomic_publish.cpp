/*
 * Gives a finished temporary file its target name only when that name is free. The data is synced
 * and the file closed first; then a single kernel call both tests for the name and takes it, which
 * leaves no gap between check and move. A taken name is reported as EEXIST plus a fixed text
 * prefix, and the predicate needs both.
 */
#include "orvane_archive_io/atomic_publish.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "orvane_archive_io/utf8.hpp"

namespace orvane_archive_io {

bool is_destination_exists(const IoError& error) {
  return error.code == EEXIST && std::string_view(error.text).starts_with(kDestinationExistsPrefix);
}

namespace atomic_detail {

namespace {

IoError exists_error(const std::filesystem::path& target) {
  return IoError{EEXIST, std::string(kDestinationExistsPrefix) + lossy_utf8(target.string())};
}

}  // namespace

std::expected<void, IoError> commit_no_replace(TempFile& temp, const std::filesystem::path& target) {
  if (auto s = temp.file.sync(); !s) {
    (void)temp.file.close();
    return s;
  }
  if (auto s = temp.file.close(); !s) return s;
  if (::renameat2(AT_FDCWD, temp.path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err == EEXIST) return std::unexpected(exists_error(target));
  // These three codes mean the flag itself is unsupported here, so the link route is worth trying.
  // Another code, such as EACCES, is final.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return std::unexpected(IoError::from_errno(err));
  // The file system has no exclusive rename: a hard link fails just as atomically on an existing name.
  if (::link(temp.path.c_str(), target.c_str()) != 0) {
    const int link_err = errno;
    if (link_err == EEXIST) return std::unexpected(exists_error(target));
    return std::unexpected(IoError::from_errno(link_err));
  }
  (void)::unlink(temp.path.c_str());
  // The target is complete once the link exists, so the result of removing the temporary's name
  // does not change the outcome.
  return {};
}

}  // namespace atomic_detail

}  // namespace orvane_archive_io
