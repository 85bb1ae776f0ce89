#pragma once

// The `.sift` feature file: a zip archive of seven zstd entries, in this order:
//   1 "feature_tool_metadata.json.zst"              FeatureToolMetadata as compact JSON
//   2 "metadata.json.zst"                           SiftMetadata as compact JSON
//   3 "features/positions_xy.<N>.2.float32.zst"     N x 2 float32 (x, y)
//   4 "features/affine_shapes.<N>.2.2.float32.zst"  N x 2 x 2 float32, [[m00, m01], [m10, m11]]
//   5 "features/descriptors.<N>.128.uint8.zst"      N x 128 uint8
//   6 "thumbnail_y_x_rgb.128.128.3.uint8.zst"       128 x 128 x 3 uint8, [y][x][R, G, B]
//   7 "content_hash.json.zst"                       SiftContentHash as compact JSON
// N is the metadata's feature_count. Array payloads are raw little-endian values, row-major.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "orvane_archive_io/json_record.hpp"
#include "orvane_archive_io/json_value.hpp"
#include "orvane_sift_format/sift_array.hpp"

namespace orvane_sift_format {

// The only format version written and read.
inline constexpr std::uint32_t SIFT_FORMAT_VERSION = 1;
// Bytes per descriptor.
inline constexpr std::size_t DESCRIPTOR_LENGTH = 128;
// Edge of the square thumbnail in pixels.
inline constexpr std::size_t THUMBNAIL_SIZE = 128;
// Bytes of the thumbnail payload (128 x 128 x 3).
inline constexpr std::size_t THUMBNAIL_BYTES = THUMBNAIL_SIZE * THUMBNAIL_SIZE * 3;

inline constexpr std::string_view FEATURE_TOOL_ENTRY = "feature_tool_metadata.json.zst";
inline constexpr std::string_view METADATA_ENTRY = "metadata.json.zst";
inline constexpr std::string_view CONTENT_HASH_ENTRY = "content_hash.json.zst";
inline constexpr std::string_view THUMBNAIL_ENTRY = "thumbnail_y_x_rgb.128.128.3.uint8.zst";

// Array entry names for N features ("features/positions_xy.0.2.float32.zst" for none).
std::string positions_entry_name(std::uint64_t feature_count);
std::string shapes_entry_name(std::uint64_t feature_count);
std::string descriptors_entry_name(std::uint64_t feature_count);

// Record of entry "metadata.json.zst": which photograph the features belong to.
struct SiftMetadata {
  std::uint32_t version = SIFT_FORMAT_VERSION;
  std::string image_name;
  std::string image_file_xxh128;  // the producer's digest of the photograph, stored unchanged
  std::uint64_t image_file_size = 0;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
  std::uint32_t feature_count = 0;

  bool operator==(const SiftMetadata&) const = default;
};

// Record of entry "feature_tool_metadata.json.zst": the extractor and its options.
struct FeatureToolMetadata {
  std::string feature_tool;
  std::string feature_type;
  orvane_archive_io::JsonValue feature_options;  // any JSON value; objects written in key order

  bool operator==(const FeatureToolMetadata&) const = default;
};

// Record of entry "content_hash.json.zst": 32-digit lower-case XXH3-128 digests of the metadata
// text, of the feature-tool text, and of both texts plus the four array payloads (in file order).
struct SiftContentHash {
  std::string metadata_xxh128;
  std::string feature_tool_xxh128;
  std::string content_xxh128;

  bool operator==(const SiftContentHash&) const = default;
};

// One whole file in memory.
struct SiftData {
  FeatureToolMetadata feature_tool_metadata;
  SiftMetadata metadata;
  SiftContentHash content_hash;             // ignored by the writer, which computes the digests afresh
  NdArray<float> positions_xy;              // (N, 2)
  NdArray<float> affine_shapes;             // (N, 2, 2)
  NdArray<std::uint8_t> descriptors;        // (N, 128)
  NdArray<std::uint8_t> thumbnail_y_x_rgb;  // (128, 128, 3)

  bool operator==(const SiftData&) const = default;
};

using Position = std::array<float, 2>;                    // (x, y)
using AffineShape = std::array<std::array<float, 2>, 2>;  // [[m00, m01], [m10, m11]]

// The features of a file, as feature reads return them.
struct SiftFeatures {
  SiftContentHash content_hash;
  std::vector<Position> positions_xy;
  std::vector<AffineShape> affine_shapes;
  std::vector<std::uint8_t> descriptors;  // N x 128, feature after feature

  bool operator==(const SiftFeatures&) const = default;
};

// Positions and shapes of the first features; both lists have the same length.
struct SiftKeypoints {
  std::vector<Position> positions_xy;
  std::vector<AffineShape> affine_shapes;

  bool operator==(const SiftKeypoints&) const = default;
};

// The three JSON records of a file.
struct SiftRecords {
  FeatureToolMetadata feature_tool_metadata;
  SiftMetadata metadata;
  SiftContentHash content_hash;

  bool operator==(const SiftRecords&) const = default;
};

// The thumbnail with the records that identify it.
struct SiftThumbnail {
  SiftMetadata metadata;
  SiftContentHash content_hash;
  NdArray<std::uint8_t> thumbnail_y_x_rgb;  // (128, 128, 3)

  bool operator==(const SiftThumbnail&) const = default;
};

}  // namespace orvane_sift_format

template <>
struct orvane_archive_io::JsonRecord<orvane_sift_format::SiftMetadata> {
  using T = orvane_sift_format::SiftMetadata;
  static constexpr std::string_view name = "SiftMetadata";
  static constexpr auto fields = std::tuple{json_field("version", &T::version),
                                            json_field("image_name", &T::image_name),
                                            json_field("image_file_xxh128", &T::image_file_xxh128),
                                            json_field("image_file_size", &T::image_file_size),
                                            json_field("image_width", &T::image_width),
                                            json_field("image_height", &T::image_height),
                                            json_field("feature_count", &T::feature_count)};
};

template <>
struct orvane_archive_io::JsonRecord<orvane_sift_format::FeatureToolMetadata> {
  using T = orvane_sift_format::FeatureToolMetadata;
  static constexpr std::string_view name = "FeatureToolMetadata";
  static constexpr auto fields =
      std::tuple{json_field("feature_tool", &T::feature_tool), json_field("feature_type", &T::feature_type),
                 json_field("feature_options", &T::feature_options)};
};

template <>
struct orvane_archive_io::JsonRecord<orvane_sift_format::SiftContentHash> {
  using T = orvane_sift_format::SiftContentHash;
  static constexpr std::string_view name = "SiftContentHash";
  static constexpr auto fields = std::tuple{json_field("metadata_xxh128", &T::metadata_xxh128),
                                            json_field("feature_tool_xxh128", &T::feature_tool_xxh128),
                                            json_field("content_xxh128", &T::content_xxh128)};
};
