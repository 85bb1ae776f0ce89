#pragma once

// Publishing a whole folder at once: a sibling made ready beside it trades places with it in one
// renameat2(RENAME_EXCHANGE), so that a reader (or a kill) sees the old folder or the new one, never a
// mixture. The writers of multi-file outputs share these steps.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "orvane_archive_io/archive_io_error.hpp"

namespace orvane_archive_io {

// fsync of a folder, so that renames into it survive a power loss; a file system that cannot sync a
// folder is no failure.
std::expected<void, IoError> sync_directory(const std::filesystem::path& dir);

// The names in `dir` but "." and ".."; empty when it cannot be read.
std::vector<std::string> directory_entries(const std::filesystem::path& dir);

// True when the folder `real` may trade places with a new sibling: a folder on the file system of its
// `parent` (so not a mount point), not the working directory, writable, and without extended
// attributes (ACLs, labels) that a new folder would not carry. Its entries are the caller's to judge.
// A caller that moves the process into the new folder afterwards may allow the working directory.
bool folder_may_trade_places(const std::filesystem::path& real, const std::filesystem::path& parent,
                             bool working_directory_allowed = false);

// Gives the folder `staging` the owner and permission bits of `real`; false when it cannot.
bool take_owner_and_mode(const std::filesystem::path& staging, const std::filesystem::path& real);

// Swaps the two folders' names atomically; false (errno set) when the file system cannot.
bool exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace orvane_archive_io
