#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "orvane_archive_io/json_record.hpp"
#include "orvane_archive_io/json_value.hpp"

namespace orvane_archive_io {

// The file whose presence marks a workspace root. Never created, never read.
inline constexpr std::string_view kWorkspaceMarker = ".vyo-workspace.json";

// How a workspace's features were made and where each image's feature file lies.
struct WorkspaceContents {
  std::string feature_tool;
  std::string feature_type;
  JsonValue feature_options;       // uninterpreted; object keys written in byte order
  std::string feature_prefix_dir;  // relative to each image's directory
  friend bool operator==(const WorkspaceContents&, const WorkspaceContents&) = default;
};

// Where the workspace was when a file was written, and its contents record. "" for a path means
// none recorded.
struct WorkspaceMetadata {
  std::string absolute_path;
  std::string relative_path;  // from the file's directory, "/" separated; "." for the root itself
  WorkspaceContents contents;
  friend bool operator==(const WorkspaceMetadata&, const WorkspaceMetadata&) = default;
};

template <>
struct JsonRecord<WorkspaceContents> {
  static constexpr std::string_view name = "WorkspaceContents";
  static constexpr auto fields = std::tuple{
      json_field("feature_tool", &WorkspaceContents::feature_tool),
      json_field("feature_type", &WorkspaceContents::feature_type),
      json_field("feature_options", &WorkspaceContents::feature_options),
      json_field("feature_prefix_dir", &WorkspaceContents::feature_prefix_dir)};
};

template <>
struct JsonRecord<WorkspaceMetadata> {
  static constexpr std::string_view name = "WorkspaceMetadata";
  static constexpr auto fields = std::tuple{json_field("absolute_path", &WorkspaceMetadata::absolute_path),
                                            json_field("relative_path", &WorkspaceMetadata::relative_path),
                                            json_field("contents", &WorkspaceMetadata::contents)};
};

// True when `dir` holds an entry named ".vyo-workspace.json" (any kind of entry).
bool has_workspace_marker(const std::filesystem::path& dir);

// The workspace of the file at `file_path`, tried in this order: the recorded relative path from the
// file's (canonical) directory, made canonical; the recorded absolute path as recorded; the nearest
// directory at or above the file's directory holding the marker. nullopt when none has a marker.
std::optional<std::filesystem::path> find_workspace(const std::filesystem::path& file_path,
                                                    const WorkspaceMetadata& record);

// The base directory the search starts from: the file's parent made canonical, the parent as is when
// that fails, "." when there is none.
std::filesystem::path workspace_base_directory(const std::filesystem::path& file_path);

}  // namespace orvane_archive_io
