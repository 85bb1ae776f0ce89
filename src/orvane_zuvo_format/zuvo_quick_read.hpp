#pragma once

// Cheap reads of a `.zuvo` file (metadata, content hash) and the resolution of its workspace.

#include <expected>
#include <filesystem>
#include <string_view>

#include "orvane_archive_io/zip_reader.hpp"
#include "orvane_zuvo_format/zuvo_error.hpp"
#include "orvane_zuvo_format/zuvo_records.hpp"

namespace orvane_zuvo_format {

// Opens a `.zuvo` file as a zip archive: IoWithPath "Failed to open file '<path>': ..." when the file
// cannot be opened, Zip when it is not a readable zip archive.
std::expected<orvane_archive_io::ZipReader, ZuvoError> open_zuvo_archive(const std::filesystem::path& path);

// The top-level metadata with the write time of "written.json.zst" restored. Decompresses only those
// two entries; no version test (the caller judges `version`).
std::expected<ZuvoMetadata, ZuvoError> read_zuvo_metadata(const std::filesystem::path& path);

// The content-hash record as stored; no version test and no digest check.
std::expected<ContentHash, ZuvoError> read_zuvo_content_hash(const std::filesystem::path& path);

// When the archive has "written.json.zst", its timestamp replaces the metadata's; otherwise the
// metadata is left alone. A failure to read or parse the entry leaves the metadata unchanged.
std::expected<void, ZuvoError> restore_write_timestamp(const orvane_archive_io::ZipReader& zip,
                                                       ZuvoMetadata& metadata);

// The workspace directory of the `.zuvo` file at `zuvo_path`: the recorded relative path from the
// file's directory (returned canonical), then the recorded absolute path (returned as recorded), then
// the nearest directory at or above the file's directory; each must hold ".vyo-workspace.json"
// (existence only, links followed). InvalidFormat "Could not resolve workspace directory for ..."
// naming what was tried.
std::expected<std::filesystem::path, ZuvoError> resolve_workspace_dir(const std::filesystem::path& zuvo_path,
                                                                      const ZuvoMetadata& metadata);

// True when the name begins with "frames/" (bytewise, case-sensitive).
bool is_frames_entry_name(std::string_view name);
// True when some entry of the archive belongs to the frames section.
bool has_frames_entry(const orvane_archive_io::ZipReader& zip);

}  // namespace orvane_zuvo_format
