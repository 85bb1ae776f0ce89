#pragma once

#include <expected>
#include <filesystem>

#include "orvane_archive_io/output_file.hpp"
#include "orvane_sift_format/sift_error.hpp"
#include "orvane_sift_format/sift_layout.hpp"

namespace orvane_sift_format {

// Checks `data` and writes it to `path` all or nothing (temporary file, sync, rename), every entry
// compressed at zstd `level`. Refuses, before any file is created: a version other than 1; arrays
// whose shapes are not (N, 2), (N, 2, 2), (N, 128) and (128, 128, 3) for N = metadata.feature_count;
// arrays whose value count differs from their shape; records whose JSON text the reader would
// refuse. The stored digests are computed from what is written; `data.content_hash` is ignored.
std::expected<void, SiftError> write_sift(const std::filesystem::path& path, const SiftData& data, int level);

// Writes the seven entries of `data` into `file` (open, empty, seekable) and finishes the archive.
// Does not check the data; write_sift is the checked entry point.
std::expected<void, SiftError> write_sift_into(orvane_archive_io::OutputFile& file, const SiftData& data,
                                               int level);

}  // namespace orvane_sift_format
