/*
 * Maps a row number of an ancestor to its row in the current file, and converts that map to and
 * from tagged JSON. The lookup indexes a dense table directly, while the monotone form is worked
 * out from two sorted lists. Reading JSON takes two passes: the first walks the object and marks
 * where the known keys stand, the second parses the marks of the chosen form. The target map is
 * assigned only once the second pass has succeeded, so a failed read leaves it unchanged.
 */
#include "orvane_zuvo_format/zuvo_lineage.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace orvane_zuvo_format {

std::optional<std::uint32_t> LineageMap::forward(std::uint32_t row) const {
  if (const auto* dense = std::get_if<DenseLineage>(&form)) {
    if (row < dense->rows.size()) return dense->rows[row];
    return std::nullopt;
  }
  const auto& m = std::get<MonotoneLineage>(form);
  if (row >= m.source_rows) return std::nullopt;
  if (std::binary_search(m.deleted.begin(), m.deleted.end(), row)) return std::nullopt;
  // Each deleted row below this one moves it down by one. With deleted {1}, row 4 has one such row
  // and becomes survivor 3.
  const auto removed_below = std::lower_bound(m.deleted.begin(), m.deleted.end(), row) - m.deleted.begin();
  std::uint32_t out = row - static_cast<std::uint32_t>(removed_below);
  // Each created row at or below the current position pushes the survivor up by one. The test must
  // use the updated position and needs ascending order: from position 1 with created {0, 2}, 0
  // moves it to 2 and then 2 moves it to 3.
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

// The tag may stand anywhere, so each key of either form is only marked where it stands and skipped;
// once the form is known, its own keys are read from their marks and the other form's are ignored.
JsonStatus JsonCodec<LineageMap>::read(JsonReader& r, LineageMap& v) {
  static constexpr std::array<std::string_view, 2> kForms = {"monotone", "dense"};
  static constexpr std::array<std::string_view, 4> kKeys = {"source_rows", "deleted", "created", "rows"};
  // Index of `rows` in kKeys. The indexes below it are the monotone keys, so the order of kKeys
  // must stay in step with the switch and the last loop.
  constexpr std::size_t kDenseKey = 3;
  struct Mark {
    std::size_t key = 0;
    JsonReader at;  // positioned at the key's value
  };
  if (auto s = r.begin_object(expecting()); !s) return s;
  std::optional<std::size_t> form;
  std::vector<Mark> marks;
  std::string key;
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
    } else {
      const auto named = std::find(kKeys.begin(), kKeys.end(), key);
      // The mark copies the reader before the value is skipped, so the value can be parsed from
      // there later while r moves on.
      if (named != kKeys.end()) marks.push_back({static_cast<std::size_t>(named - kKeys.begin()), r});
      s = r.skip_value();
    }
    if (!s) return s;
  }
  if (auto s = r.end_object(); !s) return s;
  if (!form) return std::unexpected(r.error_here("missing field `form`"));
  const bool dense_form = *form == 1;
  MonotoneLineage mono;
  DenseLineage dense;
  std::array<bool, 4> seen{};
  for (Mark& m : marks) {
    if ((m.key == kDenseKey) != dense_form) continue;
    if (seen[m.key])
      return std::unexpected(m.at.error_after_whitespace("duplicate field `" + std::string(kKeys[m.key]) + "`"));
    seen[m.key] = true;
    JsonStatus s{};
    switch (m.key) {
      case 0: s = JsonCodec<std::uint32_t>::read(m.at, mono.source_rows); break;
      case 1: s = JsonCodec<std::vector<std::uint32_t>>::read(m.at, mono.deleted); break;
      case 2: s = JsonCodec<std::vector<std::uint32_t>>::read(m.at, mono.created); break;
      default: s = JsonCodec<std::vector<std::optional<std::uint32_t>>>::read(m.at, dense.rows); break;
    }
    if (!s) return s;
  }
  if (dense_form) {
    if (!seen[kDenseKey]) return std::unexpected(r.error_here("missing field `rows`"));
    v.form = std::move(dense);
    return {};
  }
  // Missing monotone keys are reported in kKeys order, so an object with none of them names
  // `source_rows`.
  for (std::size_t k = 0; k < kDenseKey; ++k)
    if (!seen[k]) return std::unexpected(r.error_here("missing field `" + std::string(kKeys[k]) + "`"));
  v.form = std::move(mono);
  return {};
}

}  // namespace orvane_archive_io
