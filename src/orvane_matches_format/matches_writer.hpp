#pragma once

#include <expected>
#include <filesystem>

#include "orvane_archive_io/output_file.hpp"
#include "orvane_matches_format/matches_types.hpp"

namespace orvane_matches_format {

// Checks `data` against every rule of the format (the first broken rule is refused with its
// sentence, before anything on disk is touched), creates the parent directory chain, then writes the
// file all or nothing with every entry at zstd `level`. The stored version is 6 and the digests are
// computed from what is written; `data.content_hash` and `data.metadata.version` are not read.
std::expected<void, MatchesError> write_matches(const std::filesystem::path& path, const MatchesData& data,
                                                int level);

// The validation of write_matches alone.
std::expected<void, MatchesError> validate_matches(const MatchesData& data);

// Writes every section of an already validated record into `file` (open, empty, seekable) and
// finishes the archive.
std::expected<void, MatchesError> write_matches_into(orvane_archive_io::OutputFile& file,
                                                     const MatchesData& data, int level);

}  // namespace orvane_matches_format
