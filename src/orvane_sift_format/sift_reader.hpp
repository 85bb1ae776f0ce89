#pragma once

// Readers of `.sift` files. Each opens the file for the call only, reads just the entries it needs,
// checks the format version as soon as the metadata is parsed, and does not check digests (see
// verify_sift). Failures: "Failed to open file '<path>': ..." when the file cannot be opened, Zip for
// a missing entry or a damaged archive, InvalidFormat for a corrupt frame or an unsupported version,
// Json for a record that does not parse, ShapeMismatch for a payload of the wrong length.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_archive_io/zip_reader.hpp"
#include "orvane_sift_format/sift_error.hpp"
#include "orvane_sift_format/sift_layout.hpp"

namespace orvane_sift_format {

// The whole file.
std::expected<SiftData, SiftError> read_sift(const std::filesystem::path& path);

// The records, the thumbnail and the first min(count, N) features; feature_count and content_hash
// still describe the whole file.
std::expected<SiftData, SiftError> read_sift_partial(const std::filesystem::path& path, std::size_t count);

// The three JSON records only.
std::expected<SiftRecords, SiftError> read_sift_metadata(const std::filesystem::path& path);

// The content hash and all feature arrays (no feature-tool record, no thumbnail).
std::expected<SiftFeatures, SiftError> read_sift_features(const std::filesystem::path& path);

// The first min(maximum, N) positions, fewer when the entry holds fewer whole rows. Pass one more
// than the largest index to look up, or SIZE_MAX for all.
std::expected<std::vector<Position>, SiftError> read_sift_positions(const std::filesystem::path& path,
                                                                    std::size_t maximum);

// The first min(maximum, N) positions and shapes, as many as both entries hold.
std::expected<SiftKeypoints, SiftError> read_sift_keypoints(const std::filesystem::path& path,
                                                            std::size_t maximum);

// The metadata, the content hash and the thumbnail.
std::expected<SiftThumbnail, SiftError> read_sift_thumbnail(const std::filesystem::path& path);

// read_sift_features of every path on the process-wide pool, results in the order of `paths`. A failure
// is returned as "<path>: <error sentence>" of the first failing path in that order, whatever the timing:
// files after a failed one are not started, files before it still are.
std::expected<std::vector<SiftFeatures>, std::string> read_sift_features_parallel(
    std::span<const std::filesystem::path> paths);

// ---- building blocks, also used by the writer and the verifier ----

// Nothing for version 1; InvalidFormat "unsupported .sift format version <v> (this build reads
// versions 1 to 1)" otherwise.
std::expected<void, SiftError> check_version(const SiftMetadata& metadata);

// Opens the archive: IoWithPath "Failed to open file" when the file cannot be opened, Zip when it is
// not a zip archive.
std::expected<orvane_archive_io::ZipReader, SiftError> open_sift_archive(const std::filesystem::path& path);

// The whole file from an open archive, or with `limit` only its first min(limit, N) features.
std::expected<SiftData, SiftError> read_sift_from_archive(const orvane_archive_io::ZipReader& zip,
                                                          std::optional<std::size_t> limit);

// The first min(rows, stored_rows) rows of a float32 entry of `stored_rows` rows of `columns`
// columns. The entry must hold exactly its shape, as for read_sift: ShapeMismatch "<name>: expected
// <n> bytes (<count> elements), got <m> bytes" otherwise, so that every column read has one length.
std::expected<NdArray<float>, SiftError> read_partial_f32_array(const orvane_archive_io::ZipReader& zip,
                                                                std::string_view name, std::size_t stored_rows,
                                                                std::size_t rows, std::size_t columns);

// The first min(rows, stored_rows) descriptor rows of 128 bytes, with the same length check.
std::expected<NdArray<std::uint8_t>, SiftError> read_partial_u8_array(const orvane_archive_io::ZipReader& zip,
                                                                      std::string_view name,
                                                                      std::size_t stored_rows, std::size_t rows);

}  // namespace orvane_sift_format
