#pragma once

// Lineage of a reconstruction: which ancestor files its point rows came from, and how rows map.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvane_archive_io/json_record.hpp"

namespace orvane_zuvo_format {

// The ancestor had `source_rows` rows; `deleted` (ancestor numbering, ascending) were removed and
// `created` (this file's numbering, ascending) are new; the other rows survive in their old order.
struct MonotoneLineage {
  std::uint32_t source_rows = 0;
  std::vector<std::uint32_t> deleted;
  std::vector<std::uint32_t> created;
  bool operator==(const MonotoneLineage&) const = default;
};

// One element per ancestor row: the row it became here, or none.
struct DenseLineage {
  std::vector<std::optional<std::uint32_t>> rows;
  bool operator==(const DenseLineage&) const = default;
};

// The row map from an ancestor's point rows to this file's point rows. JSON: an object tagged by
// "form" ("monotone" or "dense"), written first; read with the tag at any position.
struct LineageMap {
  std::variant<MonotoneLineage, DenseLineage> form;

  // This file's row for ancestor row `row`, or none when it has none here. Relies on the monotone
  // lists being ascending (not checked).
  std::optional<std::uint32_t> forward(std::uint32_t row) const;

  bool operator==(const LineageMap&) const = default;
};

// One ancestor: its content hash (content_xxh128), the kind of edit (a free label) and the row map.
struct LineageEntry {
  std::string hash;
  std::string kind;
  LineageMap map;
  bool operator==(const LineageEntry&) const = default;
};

}  // namespace orvane_zuvo_format

template <>
struct orvane_archive_io::JsonCodec<orvane_zuvo_format::LineageMap> {
  static void write(JsonWriter& w, const orvane_zuvo_format::LineageMap& v);
  static JsonStatus read(JsonReader& r, orvane_zuvo_format::LineageMap& v);
  static std::optional<std::string> check(const orvane_zuvo_format::LineageMap&) { return std::nullopt; }
  static std::string expecting() { return "internally tagged enum LineageMap"; }
};

template <>
struct orvane_archive_io::JsonRecord<orvane_zuvo_format::LineageEntry> {
  static constexpr std::string_view name = "LineageEntry";
  static constexpr auto fields = std::tuple{json_field("hash", &orvane_zuvo_format::LineageEntry::hash),
                                            json_field("kind", &orvane_zuvo_format::LineageEntry::kind),
                                            json_field("map", &orvane_zuvo_format::LineageEntry::map)};
};
