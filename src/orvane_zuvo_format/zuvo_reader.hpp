#pragma once

// Reads a whole `.zuvo` reconstruction file of any format version from 0 to 11.

#include <expected>
#include <filesystem>

#include "orvane_zuvo_format/zuvo_error.hpp"
#include "orvane_zuvo_format/zuvo_records.hpp"

namespace orvane_zuvo_format {

// The whole file as one ZuvoData. Checks the version (12 and later are refused) and every section's
// count against the top-level metadata, reads each optional column only when the file says it carries
// it, turns older entry names and shapes into the current ones (w = 1 for files before version 2),
// maps point-constraint codes to the canonical numbering, recounts `infinity_point_count`, restores
// the write time, and refuses an index that points past what it indexes. Poses are returned exactly as
// stored (files of version 4 and older keep their COLMAP convention); no digest is verified.
// `workspace_dir` is filled when the workspace can be resolved. The first problem is returned.
std::expected<ZuvoData, ZuvoError> read_zuvo(const std::filesystem::path& path);

}  // namespace orvane_zuvo_format
