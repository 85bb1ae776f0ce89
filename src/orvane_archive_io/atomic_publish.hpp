#pragma once

// The atomic write with a choice of how the finished file is published: over an existing target
// (as write_atomically does), or only where nothing exists yet, decided by the kernel at the moment
// of the rename so that a file created meanwhile by someone else is never replaced.

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orvane_archive_io/atomic_write.hpp"

namespace orvane_archive_io {

enum class Publish {
  Replace,    // rename over the target
  NoReplace,  // fail when the target exists (renameat2 RENAME_NOREPLACE, or link then unlink)
};

// The sentence of a NoReplace publish that found the target already there.
inline constexpr std::string_view kDestinationExistsPrefix = "destination already exists: ";

// True for the IoError that write_atomically(path, Publish::NoReplace, ...) reports when the target
// exists: code EEXIST and the text "destination already exists: <path>".
bool is_destination_exists(const IoError& error);

namespace atomic_detail {
// fsync, close, then move `temp` to `target` without ever replacing a file there.
std::expected<void, IoError> commit_no_replace(TempFile& temp, const std::filesystem::path& target);
}  // namespace atomic_detail

// write_atomically with the publish mode chosen. With NoReplace an existing target is left untouched
// and the I/O error "destination already exists: <path>" (EEXIST) comes back through E.
template <class Step>
auto write_atomically(const std::filesystem::path& path, Publish publish, Step&& step)
    -> std::invoke_result_t<Step&, OutputFile&> {
  if (publish == Publish::Replace) return write_atomically(path, std::forward<Step>(step));
  using Result = std::invoke_result_t<Step&, OutputFile&>;
  using E = typename atomic_detail::expected_parts<Result>::error_type;
  auto temp = atomic_detail::create_temp_beside(path);
  if (!temp) return std::unexpected(atomic_detail::error_from_io<E>(std::move(temp.error())));
  atomic_detail::Remove guard(temp->path);
  Result result = step(temp->file);
  if (!result) {
    (void)temp->file.close();
    return result;
  }
  if (auto committed = atomic_detail::commit_no_replace(*temp, path); !committed) {
    return std::unexpected(atomic_detail::error_from_io<E>(std::move(committed.error())));
  }
  guard.disarm();
  return result;
}

}  // namespace orvane_archive_io
