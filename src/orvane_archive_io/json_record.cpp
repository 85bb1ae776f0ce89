/*
 * Reads strings and objects that pick one of a fixed list of variants, giving the pick as an index
 * into that list. Both readers share one builder for the refusal text and set their outputs only
 * on success. The object reader buffers every member before it looks at the tag, so the tag may
 * stand anywhere in the object.
 */
#include "orvane_archive_io/json_record.hpp"

namespace orvane_archive_io {

std::string unknown_variant_text(std::string_view found, std::span<const std::string_view> names) {
  std::string s = "unknown variant `";
  s += found;
  s += "`, ";
  // With no names, a found `x` gives "unknown variant `x`, there are no variants".
  if (names.empty()) return s + "there are no variants";
  s += "expected ";
  if (names.size() == 1) return s + "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return s + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  s += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += ", ";
    s += "`";
    s += names[i];
    s += "`";
  }
  return s;
}

JsonStatus read_string_variant(JsonReader& reader, std::span<const std::string_view> names, std::size_t& index) {
  std::string value;
  if (auto s = reader.read_string(value); !s) return s;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == value) {
      index = i;
      return {};
    }
  }
  return std::unexpected(reader.error_here(unknown_variant_text(value, names)));
}

JsonStatus read_tagged_object(JsonReader& reader, std::string_view tag, std::span<const std::string_view> names,
                              std::string_view expecting, std::size_t& index, JsonValue& object) {
  if (auto s = reader.begin_object(expecting); !s) return s;
  JsonValue::Object members;
  std::string key;
  for (;;) {
    auto more = reader.next_key(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    JsonValue v;
    if (auto s = reader.read_value(v); !s) return s;
    // A repeated key keeps its last value, the tag included.
    members.insert_or_assign(key, std::move(v));
  }
  if (auto s = reader.end_object(); !s) return s;
  auto it = members.find(tag);
  if (it == members.end()) return std::unexpected(reader.error_here("missing field `" + std::string(tag) + "`"));
  if (!it->second.is_string()) {
    // Let the reader describe the tag's value the way it describes any other.
    const std::string text = json_value_text(it->second);
    JsonReader inner(text);
    // Only the text comes from the inner reader: its position would count within the tag's value,
    // not the outer input.
    return std::unexpected(reader.error_here(inner.invalid_type("variant identifier").text));
  }
  const std::string& value = it->second.as_string();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == value) {
      index = i;
      // The tag member stays in the object, so a later decode sees it too.
      object = JsonValue(std::move(members));
      return {};
    }
  }
  return std::unexpected(reader.error_here(unknown_variant_text(value, names)));
}

}  // namespace orvane_archive_io
