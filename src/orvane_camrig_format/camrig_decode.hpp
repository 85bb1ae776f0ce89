#pragma once

// Parsing of entry payloads already in memory, shared by the reader and the verifier so that both
// refuse the same bytes with the same sentences.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_archive_io/zip_reader.hpp"
#include "orvane_archive_io/zstd_frame.hpp"
#include "orvane_camrig_format/camrig_error.hpp"
#include "orvane_camrig_format/camrig_types.hpp"

namespace orvane_camrig_format::decode {

// Opens the container; Io failures become IoWithPath "Failed to open file" with the path.
std::expected<orvane_archive_io::ZipReader, CamRigError> open_archive(const std::filesystem::path& path);
// The decompressed payload of entry `name`; the archive layer's failures kind for kind.
std::expected<orvane_archive_io::Bytes, CamRigError> read_entry(const orvane_archive_io::ZipReader& zip,
                                                                std::string_view name);

std::expected<CamRigMetadata, CamRigError> metadata(std::span<const std::uint8_t> payload);
std::expected<CamRigContentHash, CamRigError> content_hash(std::span<const std::uint8_t> payload);
std::expected<std::vector<CamRigCamera>, CamRigError> cameras(std::span<const std::uint8_t> payload);
std::expected<std::vector<std::string>, CamRigError> image_patterns(std::span<const std::uint8_t> payload);
// `sensor_count` uint32 values; ShapeMismatch with the archive layer's sentence on another length.
std::expected<std::vector<std::uint32_t>, CamRigError> camera_indexes(std::string_view entry,
                                                                      std::span<const std::uint8_t> payload,
                                                                      std::uint64_t sensor_count);
// A sensor_count × cols array of doubles; ShapeMismatch on another length.
std::expected<RowMajorArray, CamRigError> pose_array(std::string_view entry,
                                                     std::span<const std::uint8_t> payload,
                                                     std::uint64_t sensor_count, std::size_t cols);

}  // namespace orvane_camrig_format::decode
