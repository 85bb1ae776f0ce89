/*
 * Holds helpers for checking the JSON documents of archive sections: tests on counts and flags, an
 * overflow-checked element count, and the wording of error sentences. The section parser walks the
 * whole text but keeps only a fixed set of keys, with oversized arrays and objects reduced to
 * empty ones. The count and flag helpers then query such a document by key, and a key outside that
 * set looks absent to them.
 */
#include "orvane_zuvo_format/zuvo_read_common.hpp"

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "orvane_archive_io/json_reader.hpp"

#include <fmt/format.h>

#include "orvane_zuvo_format/zuvo_layout.hpp"
#include "orvane_zuvo_format/zuvo_records.hpp"
#include "orvane_zuvo_format/zuvo_text.hpp"

namespace orvane_zuvo_format::read_common {

using orvane_archive_io::JsonValue;

bool count_matches(const JsonValue& doc, std::string_view key, std::uint64_t expected) {
  auto value = non_negative_integer(doc, key);
  return value && *value == expected;
}

bool points_count_matches(const JsonValue& doc, std::uint64_t expected) {
  // A present point_count decides, whatever points3d_count holds.
  if (doc.find("point_count")) return count_matches(doc, "point_count", expected);
  // Reached only when point_count is absent. A point_count of the wrong type has already given
  // false above, even if points3d_count would match.
  return count_matches(doc, "points3d_count", expected);
}

bool flag_set(const JsonValue& doc, std::string_view key) {
  const JsonValue* v = doc.find(key);
  // Only a JSON true counts; an absent key, a number or a string gives false.
  return v && v->is_bool() && v->as_bool();
}

bool thumbnails_expected(const JsonValue& images_doc) {
  const JsonValue* v = images_doc.find("has_thumbnails");
  // The default is the opposite of flag_set: only an explicit false turns thumbnails off, while an
  // absent or non-boolean value means they are expected.
  return !(v && v->is_bool() && !v->as_bool());
}

std::optional<std::uint64_t> non_negative_integer(const JsonValue& doc, std::string_view key) {
  const JsonValue* v = doc.find(key);
  if (!v || !v->is_u64()) return std::nullopt;
  return v->as_u64();
}

std::optional<std::uint64_t> checked_element_count(std::span<const std::uint64_t> dims, std::size_t element_size) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::size_t>::max() < std::numeric_limits<std::uint64_t>::max()
                                     ? std::numeric_limits<std::size_t>::max()
                                     : std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 1;
  for (std::uint64_t d : dims) {
    // Dividing first keeps the product from wrapping. With a 64-bit limit, {2^40, 2^40} is refused
    // because 2^40 exceeds kMax / 2^40, which is 2^24 - 1. A zero dimension skips the division and
    // makes n 0, after which later dimensions pass.
    if (d != 0 && n > kMax / d) return std::nullopt;
    n *= d;
  }
  // The size in bytes must fit too, although the result counts elements: dims {3, 4} with 8-byte
  // elements give 12.
  if (element_size != 0 && n > kMax / element_size) return std::nullopt;
  return n;
}

std::string too_large_sentence(std::string_view name, std::span<const std::uint64_t> dims) {
  std::vector<std::size_t> shape(dims.begin(), dims.end());
  return fmt::format("{}: shape {} is too large to address", name, format_shape(shape));
}

std::string camera_count_sentence(std::uint64_t metadata_count, std::uint64_t list_length) {
  return fmt::format("Camera count mismatch: metadata says {}, got {}", metadata_count, list_length);
}

// The list length comes first here, while the camera and rig sentences take the recorded count
// first. The parameters share one type, so swapped arguments would compile and only the message
// would be wrong.
std::string image_names_count_sentence(std::uint64_t list_length, std::uint64_t image_count) {
  return fmt::format("image names count {} != image_count {}", list_length, image_count);
}

std::string rig_count_sentence(std::uint64_t rig_count, std::uint64_t rigs_length) {
  return fmt::format("rigs/metadata.json.zst rig_count {} doesn't match rigs array length {}", rig_count, rigs_length);
}

std::string unsupported_version_sentence(std::uint64_t version) {
  return fmt::format("unsupported .zuvo format version {} (this build supports up to {})", version,
                     kZuvoFormatVersion);
}

std::string unknown_feature_source_sentence(std::string_view feature_source) {
  return fmt::format("unknown feature_source {} (expected {} or {})", orvane_zuvo_format::quoted(feature_source), orvane_zuvo_format::quoted(kSiftFiles),
                     orvane_zuvo_format::quoted(kEmbeddedPatches));
}

}  // namespace orvane_zuvo_format::read_common

namespace orvane_zuvo_format::read_common {

namespace {
// The keys that parse_section_document keeps. A key that is to be looked up in its result must be
// listed here, or flag_set would report it as not set and non_negative_integer as missing.
constexpr std::string_view kConsultedKeys[] = {
    "has_feature_indexes", "has_keypoints_xy",      "has_normal_confidence",   "has_normals",
    "has_observation_confidence", "has_patch_bitmaps", "has_point_constraints", "has_thumbnails",
    "has_uv_frames",       "image_count",           "observation_count",       "patch_bitmap_resolution",
    "point_constraint_names", "point_count",        "points3d_count",          "thumbnail_size",
};

bool consulted(std::string_view key) {
  for (std::string_view k : kConsultedKeys) {
    if (k == key) return true;
  }
  return false;
}

// Gives the first character that is not JSON whitespace, or none for blank text. This is enough to
// tell an object or array from other values.
std::optional<char> first_token(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
  }
  return std::nullopt;
}
}  // namespace

std::expected<JsonValue, orvane_archive_io::ArchiveIoError> parse_section_document(
    std::span<const std::uint8_t> payload) {
  using orvane_archive_io::ArchiveIoError;
  using orvane_archive_io::JsonReader;
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto fail = [](orvane_archive_io::JsonError e) { return std::unexpected(ArchiveIoError::from_json(std::move(e))); };
  JsonReader reader(text);
  // Text that does not start an object is still checked in full for syntax, then gives a default
  // JsonValue without keys.
  if (first_token(text) != '{') {
    if (auto s = reader.skip_value(); !s) return fail(std::move(s.error()));
    if (auto s = reader.finish(); !s) return fail(std::move(s.error()));
    return JsonValue();
  }
  JsonValue doc = JsonValue::object();
  if (auto s = reader.begin_object("a map"); !s) return fail(std::move(s.error()));
  std::string key;
  for (;;) {
    auto more = reader.next_key(key);
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    // Values of other keys are passed over without being built, so their size costs no memory
    // here, but broken syntax in them still fails the parse.
    if (!consulted(key)) {
      if (auto s = reader.skip_value(); !s) return fail(std::move(s.error()));
      continue;
    }
    // Skip first to learn the value's extent, then build it from its own text when it is small.
    const std::size_t before = reader.offset();
    if (auto s = reader.skip_value(); !s) return fail(std::move(s.error()));
    std::string_view value_text = text.substr(before, reader.offset() - before);
    // The key's ':' may still lie ahead of the value.
    if (const std::size_t colon = value_text.find_first_not_of(" \t\n\r");
        colon != std::string_view::npos && value_text[colon] == ':') {
      value_text.remove_prefix(colon + 1);
    }
    const auto kind = first_token(value_text);
    JsonValue value;
    // Only arrays and objects are cut down, and only above the limit; a long string is still built
    // in full. The empty container keeps its kind, so type tests hold, but its length says nothing
    // about the stored value.
    if ((kind == '[' || kind == '{') && value_text.size() > kSectionValueTextLimit) {
      value = kind == '[' ? JsonValue::array() : JsonValue::object();
    } else {
      auto parsed = orvane_archive_io::parse_json_value(value_text);
      if (!parsed) return fail(std::move(parsed.error()));
      value = std::move(*parsed);
    }
    // When a key is repeated, the last value wins: image_count 1 followed by image_count 2 leaves
    // 2.
    doc.as_object().insert_or_assign(key, std::move(value));
  }
  if (auto s = reader.end_object(); !s) return fail(std::move(s.error()));
  if (auto s = reader.finish(); !s) return fail(std::move(s.error()));
  return doc;
}

}  // namespace orvane_zuvo_format::read_common
