#pragma once

// Helpers the reader and the verifier share, so that both judge a file by the same rules.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_archive_io/archive_io_error.hpp"
#include "orvane_archive_io/json_value.hpp"

namespace orvane_zuvo_format::read_common {

// A count key matches only when it holds a non-negative JSON integer equal to `expected`; a missing
// key, another type, a negative number or one written with a fraction or exponent does not.
bool count_matches(const orvane_archive_io::JsonValue& doc, std::string_view key, std::uint64_t expected);

// The points document's count: `point_count`, or `points3d_count` only when `point_count` is absent.
bool points_count_matches(const orvane_archive_io::JsonValue& doc, std::uint64_t expected);

// A flag is set only when its key holds JSON true.
bool flag_set(const orvane_archive_io::JsonValue& doc, std::string_view key);

// Thumbnails are carried unless `has_thumbnails` holds JSON false.
bool thumbnails_expected(const orvane_archive_io::JsonValue& images_doc);

// The value of a key that holds a non-negative JSON integer.
std::optional<std::uint64_t> non_negative_integer(const orvane_archive_io::JsonValue& doc, std::string_view key);

// The product of the dimensions, nullopt when it (or its byte size) overflows 64 bits or size_t.
std::optional<std::uint64_t> checked_element_count(std::span<const std::uint64_t> dims, std::size_t element_size);

// "<name>: shape [a, b, ...] is too large to address".
std::string too_large_sentence(std::string_view name, std::span<const std::uint64_t> dims);

// The reader's refusal sentences that the verifier also reports.
std::string camera_count_sentence(std::uint64_t metadata_count, std::uint64_t list_length);
std::string image_names_count_sentence(std::uint64_t list_length, std::uint64_t image_count);
std::string rig_count_sentence(std::uint64_t rig_count, std::uint64_t rigs_length);
inline constexpr std::string_view kImagesCountSentence =
    "images/metadata.json.zst image_count doesn't match top-level metadata";
inline constexpr std::string_view kPointsCountSentence =
    "points3d/metadata.json.zst point count doesn't match top-level metadata";
inline constexpr std::string_view kTracksCountSentence =
    "tracks/metadata.json.zst observation_count doesn't match top-level metadata";
inline constexpr std::string_view kBitmapResolutionSentence =
    "points3d/metadata.json.zst has_patch_bitmaps but no patch_bitmap_resolution";
inline constexpr std::string_view kFramesWithoutRigsSentence =
    "the frames/ section is present without a rigs/ section; the two must be present together";
std::string unsupported_version_sentence(std::uint64_t version);
std::string unknown_feature_source_sentence(std::string_view feature_source);

}  // namespace orvane_zuvo_format::read_common

namespace orvane_zuvo_format::read_common {

// A section document (images/, points3d/ or tracks/metadata.json) parsed as strictly as a generic
// JSON value, keeping only the keys the reader and verifier consult: every other value is checked
// and skipped without being built, and a consulted key holding a container of more than
// kSectionValueTextLimit bytes of text keeps an empty container of its kind (it can only be a value
// the reader refuses or ignores). Memory stays proportional to what is kept, not to the text. A
// document that is not an object gives null, in which no key is found.
inline constexpr std::size_t kSectionValueTextLimit = 64 * 1024;
std::expected<orvane_archive_io::JsonValue, orvane_archive_io::ArchiveIoError> parse_section_document(
    std::span<const std::uint8_t> payload);

}  // namespace orvane_zuvo_format::read_common
