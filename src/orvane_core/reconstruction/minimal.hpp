#pragma once

// Workspace paths recorded by a save, and the minimal copy meant to travel between machines.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "orvane_archive_io/json_value.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_core::reconstruction {

// Both paths canonical when both can be canonicalised, otherwise both as given.
std::pair<std::filesystem::path, std::filesystem::path> comparable(const std::filesystem::path& a,
                                                                   const std::filesystem::path& b);

// The POSIX text a save to `target` records as the relative workspace path: from the target's directory
// to the workspace ("" when they are the same, ".." components when the target lies inside it), or
// nothing when no such path can be formed.
std::optional<std::string> measured_workspace_path(const ZuvoReconstruction& reconstruction,
                                                   const std::filesystem::path& target);

// The relative workspace path set to `text` with backslashes made slashes.
void set_workspace_relative_path(ZuvoReconstruction& reconstruction, const std::string& text);

// Empties the absolute workspace path, the lineage and the tool options.
void clear_minimal_metadata(ZuvoReconstruction& reconstruction);

// A copy without thumbnails, bitmaps, content hash, absolute path or lineage, stamped for `target`, with
// exactly `tool_options` as its tool options.
ZuvoReconstruction to_minimal(const ZuvoReconstruction& reconstruction, const std::filesystem::path& target,
                              const SaveStamp& stamp, orvane_archive_io::JsonValue tool_options);

}  // namespace orvane_core::reconstruction
