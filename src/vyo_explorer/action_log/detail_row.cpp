/*
 * Turns an entry's stored details into display rows and flattens a row to text. The count and the
 * row lookup both treat the "elsewhere" time as one extra row spliced into the details, so an
 * index holds only for the view whose count it was checked against. Rows are built afresh on each
 * call and own their strings.
 */
#include "vyo_explorer/action_log/detail_row.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "orvane_core_base/numeric/check.hpp"
#include "vyo_explorer/action_log/action_log.hpp"

namespace vyo_explorer::action_log::panel {

namespace {

bool is_overhead(const progress::Detail& d) {
  const auto* phase = std::get_if<progress::Phase>(&d);
  return phase != nullptr && phase->name == overhead_name;
}

// Where the "elsewhere" row stands among the rows.
std::size_t elsewhere_position(const DetailView& view) {
  // With no overhead phase this gives the number of details, which puts "elsewhere" last.
  const auto it = std::find_if(view.details.begin(), view.details.end(), is_overhead);
  return static_cast<std::size_t>(it - view.details.begin());
}

DetailRow row_of(const progress::Detail& d) {
  DetailRow row;
  if (const auto* m = std::get_if<progress::Message>(&d)) {
    row.label = m->text;
    row.marker = m->warning ? "!" : "•";
    row.indent = 2 * std::size_t{m->depth};
    row.warning = m->warning;
    return row;
  }
  // std::get throws when the detail holds another alternative, so a new kind of detail needs its
  // own branch above.
  const auto& p = std::get<progress::Phase>(d);
  row.took = format_took(p.elapsed);
  row.label = p.name;
  if (p.runs > 1) row.label += fmt::format(" x{}", p.runs);
  if (p.note) {
    row.label += "  " + *p.note;
    if (p.last_note) row.label += " ... " + *p.last_note;
  }
  row.indent = 2 * std::size_t{p.depth};
  row.overhead = p.name == overhead_name;
  return row;
}

}  // namespace

std::size_t detail_row_count(const DetailView& view) {
  return view.details.size() + (view.elsewhere ? 1 : 0);
}

DetailRow detail_row(const DetailView& view, std::size_t index) {
  ORVANE_CHECK(index < detail_row_count(view), "breakdown row past the end");
  if (!view.elsewhere) return row_of(view.details[index]);
  const std::size_t at = elsewhere_position(view);
  if (index == at) {
    DetailRow row;
    row.took = format_took(*view.elsewhere);
    row.label = "elsewhere";
    return row;
  }
  // Rows after the inserted one sit one too high. With the overhead phase at 2, row 1 reads
  // details[1], row 2 is "elsewhere" and row 3 reads details[2].
  return row_of(view.details[index < at ? index : index - 1]);
}

std::string detail_text(const DetailRow& row) {
  std::string text(row.indent, ' ');
  if (!row.marker.empty()) text += row.marker + " ";
  text += row.label;
  return text;
}

}  // namespace vyo_explorer::action_log::panel
