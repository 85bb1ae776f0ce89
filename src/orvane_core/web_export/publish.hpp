#pragma once

// Publishing the files of a web export into a folder so that a kill at any moment leaves the old export
// or the new one whole, as the binary model's publish does: the files are written into a fresh sibling
// folder, which then trades places with the export folder in one renameat2(RENAME_EXCHANGE). The other
// entries of the folder (the viewer page, a user's files) come along as hard links, so nothing of them
// is copied or lost; the old folder is emptied afterwards and anything created in it meanwhile goes back.
// The working directory trades places too: the process follows it into the new folder. A folder that
// cannot (a mount point or one holding one, a fifo, socket or device file inside it, extended
// attributes, a folder or parent the process cannot write, a folder of another owner or files it may not
// hard-link, a file system without the exchange) gets its files as temporaries renamed one by one, pages
// first and scene.json last. Staging folders of killed writers are cleared by the next write.

#include <expected>
#include <filesystem>
#include <span>

#include "orvane_core/web_export/export_types.hpp"

namespace orvane_core::web_export {

// Writes `files` (bare names) into `out_dir`, creating it and its parents when missing. A folder at a
// file's name fails with Io (EISDIR) naming that path, before anything is written; any other entry there
// is replaced, and any failure before the publish leaves the folder as it was. Pages of an earlier export beyond
// the new page counts are not carried over.
std::expected<void, WebExportError> publish_export(const std::filesystem::path& out_dir,
                                                   std::span<const WebExportFile> files);

}  // namespace orvane_core::web_export
