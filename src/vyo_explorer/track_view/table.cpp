#include "vyo_explorer/track_view/table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/track_view/readings.hpp"

namespace vyo_explorer::track_view::body::table {

namespace bench = orvane_core::bench;

std::vector<std::optional<Judgement>> judgements(const bench::EditableTrack& track) {
  const auto proposals = bench::verdicts_if_unpinned(track);
  std::vector<std::optional<Judgement>> out(track.observations.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto checks = bench::bar_checks(track.observations[i], track.stage_kind(), track.thresholds);
    if (!checks) continue;
    const bool proposed_in = i < proposals.size() && proposals[i] == bench::Verdict::In;
    out[i] = Judgement{proposed_in ? bench::Verdict::In : bench::Verdict::Out, *checks};
  }
  return out;
}

std::string proposal_reason(const std::optional<Judgement>& judgement, std::uint32_t image) {
  if (!judgement) return "Nothing at this stage has measured it, so the bars propose nothing.";
  if (judgement->proposal == bench::Verdict::In) return "The bars propose keeping it: it clears every bar.";
  const BarChecks& c = judgement->checks;
  const std::pair<BarCheck, const char*> reasons[] = {
      {c.zncc, "ZNCC whole is under the bar"},
      {c.zncc_middle, "ZNCC mid is under the bar"},
      {c.shift, "Shift is over the bar"},
      {c.self_similarity_radius, "Self-similarity whole is over the bar"},
      {c.projection_error, "Proj. err is over the bar"},
  };
  std::string joined;
  for (const auto& [check, text] : reasons) {
    if (check != BarCheck::Fail) continue;
    if (!joined.empty()) joined += "; ";
    joined += text;
  }
  if (joined.empty()) {
    return fmt::format(
        "The bars propose turning it out: it clears every bar, but another sighting in image {} is kept, and a "
        "track keeps one sighting per image.",
        image);
  }
  return "The bars propose turning it out: " + joined + ".";
}

ImU32 check_colour(BarCheck check, bool dark, float opacity, ImU32 ordinary) {
  if (check == BarCheck::NotApplied) return ordinary;
  const bool passed = check == BarCheck::Pass;
  const std::array<int, 3> rgb = dark ? (passed ? std::array{110, 205, 125} : std::array{240, 115, 105})
                                      : (passed ? std::array{25, 125, 50} : std::array{195, 40, 35});
  const auto scaled = [opacity](int c) {
    return static_cast<ImU32>(std::clamp(std::lround(static_cast<double>(c) * opacity), 0L, 255L));
  };
  return IM_COL32(scaled(rgb[0]), scaled(rgb[1]), scaled(rgb[2]), scaled(255));
}

std::pair<ImU32, ImU32> check_colours(BarCheck first, BarCheck second, bool dark, float opacity, ImU32 ordinary) {
  return {check_colour(first, dark, opacity, ordinary), check_colour(second, dark, opacity, ordinary)};
}

CellMarks cell_marks(const std::array<orvane_core::patch::self_similarity::SelfSimilarityEllipse, 9>& ellipses) {
  CellMarks marks;
  for (std::size_t i = 0; i < 9; ++i) {
    const auto& e = ellipses[i];
    const double major = e.axes[0];
    const double ratio = e.axes[1] / major;
    const double elongation = 1.0 - ratio * ratio;
    if (major > 0.0 && std::isfinite(e.major_angle) && !std::isnan(elongation) && elongation >= 0.5) {
      marks[i] = ImVec2(static_cast<float>(std::cos(e.major_angle) * 4.0), static_cast<float>(std::sin(e.major_angle) * 4.0));
    }
  }
  return marks;
}

std::string grid_numbers(const std::array<double, 9>& values, GridKind kind) {
  std::string text;
  for (std::size_t row = 0; row < 3; ++row) {
    if (row) text += "\n";
    for (std::size_t col = 0; col < 3; ++col) {
      const double v = values[row * 3 + col];
      std::string cell;
      if (!std::isfinite(v)) {
        cell = "-";
      } else if (kind == GridKind::SelfSimilarityRadius) {
        cell = radius_number(v);
      } else {
        cell = fmt::format("{:.0f}", v * 100.0);
      }
      if (col) text += " ";
      text += fmt::format("{:>5}", cell);
    }
  }
  return text;
}

std::string plot_caption(std::optional<double> radius, double tolerance) {
  const auto three = [](double v) { return std::isnan(v) ? std::string("NaN") : fmt::format("{:.3f}", v); };
  return fmt::format(
      "ZNCC of the patch against itself at every shift up to 3 px along each axis. The contour is at {}, one "
      "minus the tolerance {}; the dots are the whole-pixel shifts inside it. Radius {}: the semi-major axis of "
      "the ellipse with the same spread about the centre as the region inside the contour, read up to 3 px.",
      three(1.0 - tolerance), three(tolerance), radius ? radius_number(*radius) : std::string("-"));
}

std::optional<std::string> accepted_walk(const bench::Observation& observation) {
  if (!observation.track || !observation.track->walked_to) return std::nullopt;
  const bench::TrackMeasurement& m = *observation.track;
  const auto scored = [](const std::optional<double>& whole, const std::optional<double>& middle) {
    return whole && std::isfinite(*whole) ? zncc_sentence(whole, middle) : std::string("not scored");
  };
  const auto one = [](double v) { return std::isnan(v) ? std::string("NaN") : fmt::format("{:.1f}", v); };
  return fmt::format(
      "Move this sighting {} grid px, to ({}, {}), where the last fit's walk would have put it. ZNCC {} "
      "at the seed, {} at the walked peak. Pins it, as a hand placement does.",
      one(m.walked_px.value_or(std::nan(""))), one((*m.walked_to)[0]), one((*m.walked_to)[1]), scored(m.zncc, m.zncc_middle),
      scored(m.walked_zncc, m.walked_zncc_middle));
}

std::vector<std::size_t> selected_pinned_rows(const bench::EditableTrack& track, std::span<const std::size_t> selection) {
  std::vector<std::size_t> rows;
  for (const std::size_t row : selection) {
    if (row < track.observations.size() && track.observations[row].pinned) rows.push_back(row);
  }
  return rows;
}

bool unpin_entry(std::string_view label, bool enabled, std::string_view disabled_text) {
  namespace widgets = vyo_explorer::widgets;
  widgets::Options options;
  options.enabled = enabled;
  options.hover = enabled ? std::string_view(
                                "Clear the verdict set by hand, and give the observation the one the thresholds propose")
                          : disabled_text;
  const widgets::Response r = widgets::menu_item(label, {}, false, options);
  return enabled && r.clicked;
}

void paint_pushpin(ImDrawList* painter, ImU32 colour, bool solid, ImVec2 c) {
  const ImVec2 cap_min(c.x - 4.0f, c.y - 7.5f), cap_max(c.x + 4.0f, c.y - 4.5f);
  const ImVec2 body_min(c.x - 2.5f, c.y - 4.5f), body_max(c.x + 2.5f, c.y + 1.5f);
  if (solid) {
    painter->AddRectFilled(cap_min, cap_max, colour, 1.0f);
    painter->AddRectFilled(body_min, body_max, colour, 1.0f);
  } else {
    painter->AddRect(cap_min, cap_max, colour, 1.0f, 0, 1.2f);
    painter->AddRect(body_min, body_max, colour, 1.0f, 0, 1.2f);
  }
  painter->AddLine(ImVec2(c.x - 5.5f, c.y + 1.5f), ImVec2(c.x + 5.5f, c.y + 1.5f), colour, 1.6f);
  painter->AddLine(ImVec2(c.x, c.y + 1.5f), ImVec2(c.x, c.y + 8.0f), colour, 1.2f);
}

}  // namespace vyo_explorer::track_view::body::table
