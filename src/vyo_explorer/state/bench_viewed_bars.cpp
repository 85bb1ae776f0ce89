// Stand-in for the viewed-track module's phrase of the viewed bars, until that module is in the viewer:
// the bars that differ from their defaults by their names.

#include <fmt/format.h>

#include "vyo_explorer/state/bench_items.hpp"

namespace vyo_explorer::state {

std::string viewed_bars_phrase(const orvane_core::bench::Thresholds& bars) {
  const orvane_core::bench::Thresholds d;
  std::string out;
  const auto piece = [&](std::string_view name, double value, double fallback) {
    if (value == fallback) return;
    out += fmt::format("{}{} {}", out.empty() ? "" : ", ", name, value);
  };
  piece("min_zncc", bars.min_zncc, d.min_zncc);
  piece("min_zncc_middle", bars.min_zncc_middle, d.min_zncc_middle);
  piece("max_shift_px", bars.max_shift_px, d.max_shift_px);
  piece("max_zncc_self_similarity_radius", bars.max_zncc_self_similarity_radius, d.max_zncc_self_similarity_radius);
  piece("max_projection_error_px", bars.max_projection_error_px, d.max_projection_error_px);
  piece("geometry_search_min_relative_zncc", bars.geometry_search_min_relative_zncc,
        d.geometry_search_min_relative_zncc);
  return out;
}

}  // namespace vyo_explorer::state
