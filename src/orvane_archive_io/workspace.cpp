/*
 * Finds the directory that holds the workspace marker for a file, from the recorded paths first
 * and then by walking up. Filesystem errors are collected in error codes and lead to a fallback or
 * a skipped candidate.
 */
#include "orvane_archive_io/workspace.hpp"

#include <system_error>

namespace orvane_archive_io {

bool has_workspace_marker(const std::filesystem::path& dir) {
  std::error_code ec;
  // Any directory entry of that name counts, a dangling link included.
  return std::filesystem::symlink_status(dir / kWorkspaceMarker, ec).type() != std::filesystem::file_type::not_found &&
         !ec;
}

std::filesystem::path workspace_base_directory(const std::filesystem::path& file_path) {
  const std::filesystem::path parent = file_path.parent_path();
  // A bare file name has an empty parent, which cannot be made canonical, so the current directory
  // stands in.
  if (parent.empty()) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(".", ec);
    return ec ? std::filesystem::path(".") : canonical;
  }
  std::error_code ec;
  auto canonical = std::filesystem::canonical(parent, ec);
  return ec ? parent : canonical;
}

std::optional<std::filesystem::path> find_workspace(const std::filesystem::path& file_path,
                                                    const WorkspaceMetadata& record) {
  const std::filesystem::path base = workspace_base_directory(file_path);
  // An empty path must be skipped: joined to the base it would name the base itself and put the
  // walk's first step ahead of the absolute path.
  if (!record.relative_path.empty()) {
    std::error_code ec;
    auto candidate = std::filesystem::canonical(base / record.relative_path, ec);
    if (!ec && has_workspace_marker(candidate)) return candidate;
  }
  if (!record.absolute_path.empty()) {
    const std::filesystem::path recorded(record.absolute_path);
    std::error_code ec;
    if (std::filesystem::exists(recorded, ec) && !ec && has_workspace_marker(recorded)) return recorded;
  }
  std::filesystem::path dir = base;
  for (;;) {
    if (has_workspace_marker(dir)) return dir;
    std::filesystem::path up = dir.parent_path();
    // The root is its own parent and a relative base runs out to an empty path; either ends the
    // walk.
    if (up.empty() || up == dir) break;
    dir = up;
  }
  return std::nullopt;
}

}  // namespace orvane_archive_io
