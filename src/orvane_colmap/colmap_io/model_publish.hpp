#pragma once

// Publishing the files of a binary model so that a kill at any moment leaves the folder with the old
// model or the new one whole.
//
// When the folder holds nothing but the model's files (and is an ordinary folder we may replace), the
// files are written into a fresh sibling folder, which then trades places with the model folder in one
// renameat2(RENAME_EXCHANGE); COLMAP too then only ever sees one model. The old files are removed
// afterwards. Anything else in the folder (a user's files, a project.ini, another writer's
// temporaries) could not come along in that exchange, so there the files are written as temporaries
// beside their targets and published through the commit marker of model_commit.hpp, which the reader
// checks. Temporaries and staging folders of killed writers are removed by the next write.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>

#include "orvane_colmap/colmap_io/binary_file.hpp"

namespace orvane_colmap::colmap_io {

// Writes file `index` (of kModelFileNames) of the model.
using FillModelFile = std::function<std::expected<void, ColmapIoError>(std::size_t index, BinaryWriter& out)>;

// Writes the five files through `fill` and publishes them into the existing folder `dir`. A file that
// cannot be created fails with FileAccess "Failed to create file" and `dir` / its name; a failure before
// the publish leaves the old model as it was and no temporary behind.
std::expected<void, ColmapIoError> publish_model(const std::filesystem::path& dir, const FillModelFile& fill);

// One file written all or nothing through `fill`: a temporary beside `path`, synced and renamed over it.
std::expected<void, ColmapIoError> write_file_atomically(
    const std::filesystem::path& path,
    const std::function<std::expected<void, ColmapIoError>(BinaryWriter&)>& fill);

}  // namespace orvane_colmap::colmap_io
