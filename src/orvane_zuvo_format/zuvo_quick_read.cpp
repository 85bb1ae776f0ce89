/*
 * Reads single records out of a `.zuvo` archive without loading the rest, and finds the workspace
 * directory a file belongs to. Each quick read opens the archive itself, parses the entry it needs
 * and turns archive errors into ZuvoError. The workspace search works on the given path and
 * already loaded metadata, trying the recorded locations before it walks up the directory tree.
 */
#include "orvane_zuvo_format/zuvo_quick_read.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/workspace.hpp"
#include "orvane_zuvo_format/zuvo_layout.hpp"

namespace orvane_zuvo_format {

namespace fs = std::filesystem;
using orvane_archive_io::ZipReader;

std::expected<ZipReader, ZuvoError> open_zuvo_archive(const fs::path& path) {
  auto zip = ZipReader::open(path);
  if (!zip) return std::unexpected(ZuvoError::from_open_failure(path, std::move(zip.error())));
  return std::move(*zip);
}

std::expected<void, ZuvoError> restore_write_timestamp(const ZipReader& zip, ZuvoMetadata& metadata) {
  if (!zip.find(entries::kWritten)) return {};
  auto record = orvane_archive_io::read_json_entry<WriteRecord>(zip, entries::kWritten);
  if (!record) return std::unexpected(ZuvoError::from_archive(std::move(record.error())));
  // Assigned only after the record has parsed, which is what keeps the old timestamp on failure.
  metadata.timestamp = std::move(record->timestamp);
  return {};
}

std::expected<ZuvoMetadata, ZuvoError> read_zuvo_metadata(const fs::path& path) {
  auto zip = open_zuvo_archive(path);
  if (!zip) return std::unexpected(std::move(zip.error()));
  auto metadata = orvane_archive_io::read_json_entry<ZuvoMetadata>(*zip, entries::kMetadata);
  if (!metadata) return std::unexpected(ZuvoError::from_archive(std::move(metadata.error())));
  // A write record that is present but broken fails the whole read, even though the metadata
  // itself was parsed.
  if (auto s = restore_write_timestamp(*zip, *metadata); !s) return std::unexpected(std::move(s.error()));
  return std::move(*metadata);
}

std::expected<ContentHash, ZuvoError> read_zuvo_content_hash(const fs::path& path) {
  auto zip = open_zuvo_archive(path);
  if (!zip) return std::unexpected(std::move(zip.error()));
  return orvane_archive_io::as_format_result<ZuvoError>(
      orvane_archive_io::read_json_entry<ContentHash>(*zip, entries::kContentHash));
}

namespace {

// Whether the file system reports metadata for the path, links followed; any failure is "no".
bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Tests the marker through stat, so a dangling link or a directory that cannot be searched counts
// as having no marker.
bool holds_marker(const fs::path& dir) {
  return exists_following_links(dir / orvane_archive_io::kWorkspaceMarker);
}

}  // namespace

std::expected<fs::path, ZuvoError> resolve_workspace_dir(const fs::path& zuvo_path, const ZuvoMetadata& metadata) {
  const auto& record = metadata.workspace;
  fs::path base = zuvo_path.parent_path();
  // A bare file name has an empty parent, which stands for the current directory.
  if (base.empty()) base = ".";
  {
    std::error_code ec;
    // The upward walk drops one path component at a time, so it needs an absolute path: from "."
    // it could not climb. When this fails, base stays as given and the search goes on with it.
    fs::path canonical = fs::canonical(base, ec);
    if (!ec) base = std::move(canonical);
  }

  if (!record.relative_path.empty()) {
    std::error_code ec;
    // fs::canonical fails for a path that does not exist, so a stale relative path falls through
    // to the next attempt.
    fs::path candidate = fs::canonical(base / record.relative_path, ec);
    if (!ec && holds_marker(candidate)) return candidate;
  }

  if (!record.absolute_path.empty()) {
    const fs::path recorded(record.absolute_path);
    if (exists_following_links(recorded) && holds_marker(recorded)) return recorded;
  }

  // From /ws/a/b this tests /ws/a/b, /ws/a, /ws and then /, so the nearest marker wins.
  for (fs::path dir = base;;) {
    if (holds_marker(dir)) return dir;
    if (!dir.has_relative_path()) break;  // the root (or nothing) is the last directory tested
    fs::path up = dir.parent_path();
    // Ends the walk for a base that stayed relative: the parent of "a" is empty.
    if (up.empty() || up == dir) break;
    dir = std::move(up);
  }

  const auto or_not_specified = [](const std::string& s) -> std::string { return s.empty() ? "not specified" : s; };
  return std::unexpected(ZuvoError::invalid_format(fmt::format(
      "Could not resolve workspace directory for {}. Tried:\n1. Relative path from .zuvo: {}\n2. Absolute path: "
      "{}\n3. Searching upward from .zuvo file: no workspace found",
      zuvo_path.string(), or_not_specified(record.relative_path), or_not_specified(record.absolute_path))));
}

bool is_frames_entry_name(std::string_view name) { return name.starts_with(entries::kFramesPrefix); }

// Looks at entry names only and stops at the first match; nothing is decompressed.
bool has_frames_entry(const ZipReader& zip) {
  for (const auto& entry : zip.entries()) {
    if (is_frames_entry_name(entry.name)) return true;
  }
  return false;
}

}  // namespace orvane_zuvo_format
