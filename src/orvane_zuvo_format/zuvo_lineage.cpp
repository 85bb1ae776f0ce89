#include "orvane_zuvo_format/zuvo_lineage.hpp"

#include <algorithm>
#include <array>

namespace orvane_zuvo_format {

std::optional<std::uint32_t> LineageMap::forward(std::uint32_t row) const {
  if (const auto* dense = std::get_if<DenseLineage>(&form)) {
    if (row < dense->rows.size()) return dense->rows[row];
    return std::nullopt;
  }
  const auto& m = std::get<MonotoneLineage>(form);
  if (row >= m.source_rows) return std::nullopt;
  if (std::binary_search(m.deleted.begin(), m.deleted.end(), row)) return std::nullopt;
  const auto removed_below = std::lower_bound(m.deleted.begin(), m.deleted.end(), row) - m.deleted.begin();
  std::uint32_t out = row - static_cast<std::uint32_t>(removed_below);
  for (std::uint32_t c : m.created) {
    if (c > out) break;
    ++out;
  }
  return out;
}

}  // namespace orvane_zuvo_format

namespace orvane_archive_io {

using orvane_zuvo_format::DenseLineage;
using orvane_zuvo_format::LineageMap;
using orvane_zuvo_format::MonotoneLineage;

void JsonCodec<LineageMap>::write(JsonWriter& w, const LineageMap& v) {
  w.begin_object();
  w.key("form");
  if (const auto* m = std::get_if<MonotoneLineage>(&v.form)) {
    w.string("monotone");
    w.key("source_rows");
    JsonCodec<std::uint32_t>::write(w, m->source_rows);
    w.key("deleted");
    JsonCodec<std::vector<std::uint32_t>>::write(w, m->deleted);
    w.key("created");
    JsonCodec<std::vector<std::uint32_t>>::write(w, m->created);
  } else {
    w.string("dense");
    w.key("rows");
    JsonCodec<std::vector<std::optional<std::uint32_t>>>::write(w, std::get<DenseLineage>(v.form).rows);
  }
  w.end_object();
}

// The tag may stand anywhere, so every key of either form is read as it comes and the form chosen
// at the end; the two forms share no key.
JsonStatus JsonCodec<LineageMap>::read(JsonReader& r, LineageMap& v) {
  static constexpr std::array<std::string_view, 2> kForms = {"monotone", "dense"};
  if (auto s = r.begin_object(expecting()); !s) return s;
  std::optional<std::size_t> form;
  MonotoneLineage mono;
  DenseLineage dense;
  bool seen_source = false, seen_deleted = false, seen_created = false, seen_rows = false;
  std::string key;
  auto once = [&](bool& seen, std::string_view name) -> JsonStatus {
    if (seen) return std::unexpected(r.error_after_whitespace("duplicate field `" + std::string(name) + "`"));
    seen = true;
    return {};
  };
  for (;;) {
    auto more = r.next_key(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    JsonStatus s{};
    if (key == "form") {
      if (form) return std::unexpected(r.error_after_whitespace("duplicate field `form`"));
      std::size_t index = 0;
      s = read_string_variant(r, kForms, index);
      if (s) form = index;
    } else if (key == "source_rows") {
      s = once(seen_source, key);
      if (s) s = JsonCodec<std::uint32_t>::read(r, mono.source_rows);
    } else if (key == "deleted") {
      s = once(seen_deleted, key);
      if (s) s = JsonCodec<std::vector<std::uint32_t>>::read(r, mono.deleted);
    } else if (key == "created") {
      s = once(seen_created, key);
      if (s) s = JsonCodec<std::vector<std::uint32_t>>::read(r, mono.created);
    } else if (key == "rows") {
      s = once(seen_rows, key);
      if (s) s = JsonCodec<std::vector<std::optional<std::uint32_t>>>::read(r, dense.rows);
    } else {
      s = r.skip_value();
    }
    if (!s) return s;
  }
  if (auto s = r.end_object(); !s) return s;
  if (!form) return std::unexpected(r.error_here("missing field `form`"));
  if (*form == 0) {
    if (!seen_source) return std::unexpected(r.error_here("missing field `source_rows`"));
    if (!seen_deleted) return std::unexpected(r.error_here("missing field `deleted`"));
    if (!seen_created) return std::unexpected(r.error_here("missing field `created`"));
    v.form = std::move(mono);
  } else {
    if (!seen_rows) return std::unexpected(r.error_here("missing field `rows`"));
    v.form = std::move(dense);
  }
  return {};
}

}  // namespace orvane_archive_io
