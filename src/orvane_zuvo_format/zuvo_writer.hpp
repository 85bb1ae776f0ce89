#pragma once

// Writes a ZuvoData as a `.zuvo` file of the current version, and computes its content hash with or
// without writing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>

#include "orvane_archive_io/output_file.hpp"
#include "orvane_zuvo_format/zuvo_error.hpp"
#include "orvane_zuvo_format/zuvo_layout.hpp"
#include "orvane_zuvo_format/zuvo_records.hpp"

namespace orvane_zuvo_format {

struct WriteOptions {
  int zstd_level = kDefaultZstdLevel;       // level of every entry, passed to zstd unchanged
  bool skip_recompute_depth_stats = false;  // write the data's own depth statistics
};

// write_zuvo_with_options with the default options.
std::expected<void, ZuvoError> write_zuvo(const std::filesystem::path& path, ZuvoData& data);

// Checks the data (nothing is created when a check refuses), creates the parent directory, then writes
// the file atomically: a temporary file beside the target, synced and renamed over it. Leaves in the
// data: the observations sorted, version 11, infinity_point_count recounted, the write timestamp.
std::expected<void, ZuvoError> write_zuvo_with_options(const std::filesystem::path& path, ZuvoData& data,
                                                       const WriteOptions& options);

// Writes the whole archive into an open, empty file and returns the ContentHash written. Changes the
// data as write_zuvo_with_options does.
std::expected<ContentHash, ZuvoError> write_zuvo_into(ZuvoData& data, const WriteOptions& options,
                                                      orvane_archive_io::OutputFile& file);

// The ContentHash write_zuvo_into would write, computed without compressing or writing anything;
// only skip_recompute_depth_stats matters. Changes the data likewise, except the timestamp.
std::expected<ContentHash, ZuvoError> content_hash_of(ZuvoData& data, const WriteOptions& options);

// The normals to write: `stored` with every row of squared length <= 1e-6 replaced by the row of
// `computed` (NaN rows stay); `computed` whole when the shapes differ.
NdArray<float> merge_preserving_normals(const NdArray<float>& stored, const NdArray<float>& computed);

// The local time as RFC 3339 text with a numeric offset ("2026-01-02T03:04:05.5+01:00"), the fraction
// only when not zero, with 3, 6 or 9 digits.
std::string write_timestamp_now();

}  // namespace orvane_zuvo_format
