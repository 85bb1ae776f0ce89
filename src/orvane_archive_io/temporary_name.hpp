#pragma once

// The names of the temporary files (and folders) of atomic writes, and the proof that one was left by a
// writer that no longer runs, so that the next write of the same target may remove it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane_archive_io {

// The process that makes a temporary. `start_ticks` (field 22 of /proc/<pid>/stat, clock ticks since
// boot) tells a reused process id apart; `system` tags the host and pid namespace and `boot` the boot,
// so that an id is only ever compared with processes of the same kernel. 0 marks a tag that could not
// be read; such a temporary is never proven stale.
struct TempOwner {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;
  std::uint32_t system = 0;
  std::uint32_t boot = 0;
  bool operator==(const TempOwner&) const = default;
};

// The calling process, read from /proc once per process id (a forked child reads its own).
TempOwner current_temp_owner();

// base + ".tmp" + lower-case hexadecimal fields with nothing between them: pid (8 digits), counter (at
// least 8), stamp (sub-second nanoseconds, 8), start ticks (16), system (8), boot (8). ("scene.zuvo",
// {12345, 0x1234abcd, 0xdeadbeef, 7}, 0, 171908128) gives
// "scene.zuvo.tmp00003039000000000a3f1c20000000001234abcddeadbeef00000007".
std::string temporary_file_name(const std::string& base_name, const TempOwner& owner, std::uint64_t counter,
                                std::uint32_t stamp_ns);

struct TemporaryName {
  TempOwner owner;
  std::uint64_t counter = 0;
  std::uint32_t stamp_ns = 0;
  std::string_view suffix;  // what follows the digits (empty for the temporary itself)
};

// The fields of `name` when it is a temporary name of `base_name` followed by `suffix`-free text or by
// a suffix that does not start with a hexadecimal digit; nothing otherwise.
std::optional<TemporaryName> parse_temporary_name(std::string_view name, std::string_view base_name);

// True only when the owner provably runs no more: it ran on this system and either in an earlier boot
// (and the file is older than this boot) or no process with its id and start time exists now (a zombie
// counts as gone). `file_mtime_sec` is the temporary's modification time in seconds since the epoch.
bool temp_owner_is_gone(const TempOwner& owner, std::int64_t file_mtime_sec);

enum class TempKind { File, Directory };

// The names in `dir` of the temporaries of `base_name` (with one of `suffixes` after the digits; the
// empty suffix for the plain temporary) that are of `kind`, not a link, and whose owner is gone.
std::vector<std::string> stale_temporaries(const std::filesystem::path& dir, std::string_view base_name,
                                           std::span<const std::string_view> suffixes, TempKind kind);

// Deletes the stale temporary files of `base_name` in `dir` (see stale_temporaries); returns how many.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir, std::string_view base_name,
                                     std::span<const std::string_view> suffixes = {});

}  // namespace orvane_archive_io
