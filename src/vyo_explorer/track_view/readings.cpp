#include "vyo_explorer/track_view/readings.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <fmt/format.h>
#include <numbers>
#include <vector>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <unordered_map>

#include "vyo_explorer/widgets/widgets.hpp"

namespace vyo_explorer::track_view::body {

namespace bench = orvane_core::bench;
using orvane_core::patch::self_similarity::PatchEllipseKind;

namespace {

const std::string kDash = "-";
const std::string kNan = "NaN";

int decade(long double v) {
  const long double e = std::floor(std::log10(std::fabs(v)));
  if (std::isnan(e)) return 0;
  if (e >= static_cast<long double>(INT_MAX)) return INT_MAX;
  if (e <= static_cast<long double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(e);
}

int decimals_for(int e) { return e >= 1 ? 0 : static_cast<int>(std::min<long long>(INT_MAX, 1LL - e)); }

std::string fixed(double v, int decimals) { return fmt::format("{:.{}f}", v, decimals); }

std::string optional_px(const std::optional<double>& v, int decimals, std::string_view suffix) {
  if (!v) return kDash;
  if (!std::isfinite(*v)) return kNan;
  return fixed(*v, decimals) + std::string(suffix);
}

std::string two_lines(const std::string& whole, const std::string& middle) {
  return whole + " whole\n" + middle + " mid";
}

std::size_t chars(std::string_view s) {
  // Code points, so that "×", "°" and "µ" count once in the monospace table.
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string padded(std::string s, std::size_t width) {
  const std::size_t n = chars(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

std::string rtrim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// 2.5e-4: one decimal of mantissa, the exponent without a plus sign or leading zeros.
std::string exponent_form(double v) {
  std::string s = fmt::format("{:.1e}", v);
  const auto e = s.find('e');
  if (e == std::string::npos) return s;
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  bool negative = false;
  std::size_t i = 0;
  if (i < exponent.size() && (exponent[i] == '+' || exponent[i] == '-')) negative = exponent[i++] == '-';
  while (i + 1 < exponent.size() && exponent[i] == '0') ++i;
  return mantissa + "e" + (negative ? "-" : "") + exponent.substr(i);
}

}  // namespace

std::string significant(double x) {
  if (std::isnan(x)) return kNan;
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0.0) return "0";
  const int d1 = decimals_for(decade(x));
  double y = 0.0;
  const double scale = std::pow(10.0, d1);
  if (std::isfinite(scale) && std::isfinite(x * scale)) {
    y = std::round(x * scale) / scale;
  } else {
    // Far below the normal range 10^d1 overflows a double; the wider type keeps the digits.
    const long double wide = std::pow(10.0L, static_cast<long double>(d1));
    y = static_cast<double>(std::roundl(static_cast<long double>(x) * wide) / wide);
  }
  if (y == 0.0) return fixed(y, d1);
  const int d2 = decimals_for(decade(y));
  return fixed(y, std::min(d1, d2));
}

std::string bounded_number(double x, bool at_least) {
  std::string s = std::isfinite(x) ? significant(x) : kNan;
  if (at_least) s += "+";
  return s;
}

std::string radius_number(double r) {
  if (!std::isfinite(r)) return kNan;
  if (r >= 3.0) return "3+";
  return fixed(r, 1);
}

std::string finite_or_nan(double r) {
  if (!std::isfinite(r)) return kNan;
  return radius_number(r) + " px";
}

std::string zncc_percent(double v) {
  if (!std::isfinite(v)) return kNan;
  return fixed(v * 100.0, 0) + "%";
}

std::string self_similarity_text(std::optional<double> whole, std::optional<double> middle) {
  if (!whole) return kDash;
  return two_lines(finite_or_nan(*whole), middle ? finite_or_nan(*middle) : kDash);
}

std::string zncc_text(std::optional<double> whole, std::optional<double> middle) {
  if (!whole) return kDash;
  return two_lines(zncc_percent(*whole), middle ? zncc_percent(*middle) : kDash);
}

std::string zncc_sentence(std::optional<double> whole, std::optional<double> middle) {
  if (!whole) return kDash;
  return zncc_percent(*whole) + " / " + (middle ? zncc_percent(*middle) : kDash);
}

Cells measured(const bench::Observation& observation, bool track_stage) {
  const std::string not_evaluated = "not evaluated";
  if (track_stage) {
    if (!observation.track) return {kDash, kDash, kDash, kDash, not_evaluated};
    const bench::TrackMeasurement& m = *observation.track;
    Cells cells;
    cells[0] = zncc_text(m.zncc, m.zncc_middle);
    cells[1] = optional_px(m.seed_shift_px, 2, " px");
    const std::string error = optional_px(m.reprojection_error ? m.reprojection_error : m.projection_offset_px, 2, " px");
    const std::string angle = optional_px(m.ray_angle_deg, 2, "°");
    cells[2] = (error == kDash && angle == kDash) ? kDash : error + "\n" + angle;
    cells[3] = self_similarity_text(m.self_similarity.radius, m.self_similarity.radius_middle);
    if (m.walked_px) {
      std::string status = "walked " + fixed(*m.walked_px, 0) + " grid px";
      if (m.walked_zncc && std::isfinite(*m.walked_zncc)) {
        status += " (ZNCC " + zncc_sentence(m.walked_zncc, m.walked_zncc_middle) + " there)";
      }
      cells[4] = status + ", kept at seed";
    } else if (m.zncc) {
      cells[4] = "localized";
    } else if (m.reason) {
      cells[4] = bench::unmeasured_message(*m.reason);
    } else {
      cells[4] = not_evaluated;
    }
    return cells;
  }
  if (!observation.cluster) return {kDash, kDash, kDash, kDash, not_evaluated};
  const bench::ClusterMeasurement& c = *observation.cluster;
  return {zncc_text(c.zncc, c.zncc_middle), optional_px(c.shift_px, 2, " px"), kDash,
          self_similarity_text(c.self_similarity.radius, c.self_similarity.radius_middle),
          c.status ? std::string(bench::member_status_label(*c.status)) : not_evaluated};
}

Cells measurements(const bench::Observation& observation, bool track_stage, const EvaluationStatus& status) {
  if (std::holds_alternative<evaluation::Refused>(status) || std::holds_alternative<evaluation::Failed>(status)) {
    return {kDash, kDash, kDash, kDash, "not evaluated"};
  }
  Cells cells = measured(observation, track_stage);
  if (std::holds_alternative<evaluation::Evaluating>(status)) cells[4] = "Evaluating…";
  return cells;
}

std::string position_text(const bench::EditableTrack& track) {
  const bench::TrackStage* stage = track.track_stage();
  if (!stage || !stage->position) return "No position: nothing has triangulated this track yet";
  const auto& p = *stage->position;
  return fmt::format("{} ({:.3f}, {:.3f}, {:.3f}){}", stage->at_infinity ? "Bearing" : "Position", p[0], p[1], p[2],
                     stage->at_infinity ? ", at infinity" : "");
}

std::string ellipse_text(const SelfSimilarityEllipse& ellipse, const AxisFormatter& axis, std::string_view unit_suffix) {
  std::string s = axis(ellipse.axes[0], ellipse.axes_is_at_least[0]) + " × " +
                  axis(ellipse.axes[1], ellipse.axes_is_at_least[1]) + std::string(unit_suffix);
  if (std::isfinite(ellipse.major_angle)) {
    const double degrees = std::round(ellipse.major_angle * 180.0 / std::numbers::pi);
    std::int64_t whole = 0;
    if (degrees >= 9.2e18) {
      whole = INT64_MAX;
    } else if (degrees <= -9.2e18) {
      whole = INT64_MIN;
    } else {
      whole = static_cast<std::int64_t>(degrees);
    }
    std::int64_t folded = whole % 180;
    if (folded < 0) folded += 180;
    s += fmt::format(" at {}°", folded);
  }
  return s;
}

std::optional<std::string> self_similarity_ellipse_text(const std::optional<SelfSimilarityEllipseUnits>& whole,
                                                        const std::optional<SelfSimilarityEllipseUnits>& middle,
                                                        const std::optional<std::string>& world_unit) {
  if (!whole && !middle) return std::nullopt;
  const std::array<const std::optional<SelfSimilarityEllipseUnits>*, 2> sets{&whole, &middle};

  bool any_angle = false;
  std::optional<double> largest;
  for (const auto* set : sets) {
    if (!*set || !(*set)->patch) continue;
    const auto& patch = *(*set)->patch;
    if (patch.kind == PatchEllipseKind::Angle) {
      any_angle = true;
    } else if (std::isfinite(patch.ellipse.axes[0])) {
      largest = largest ? std::max(*largest, patch.ellipse.axes[0]) : patch.ellipse.axes[0];
    }
  }
  const std::string third_label = any_angle ? "angle" : (world_unit ? "world" : "scene units");

  // The display unit of lengths on the patch.
  double scale = 1.0;
  bool tiny = false;
  std::optional<std::string> unit = world_unit;
  const double m = largest.value_or(0.0);
  if (!world_unit) {
    tiny = largest && m > 0.0 && m < 0.001;
  } else if ((*world_unit == "m" || *world_unit == "mm" || *world_unit == "cm") && largest && m > 0.0) {
    const double f = *world_unit == "m" ? 1.0 : (*world_unit == "mm" ? 0.001 : 0.01);
    if (!(m >= 1.0 && m < 1000.0)) {
      const double v = m * f;
      const auto fits = [](double x) { return x >= 1.0 && x < 1000.0; };
      double worth = 0.0;
      if (fits(v)) {
        unit = "m", worth = 1.0;
      } else if (fits(v / 0.001)) {
        unit = "mm", worth = 0.001;
      } else if (fits(v / 1e-6)) {
        unit = "µm", worth = 1e-6;
      } else if (v >= 1000.0) {
        unit = "m", worth = 1.0;
      } else {
        unit = "µm", worth = 1e-6;
      }
      scale = f / worth;
    }
  } else if (*world_unit == "ft" && largest && m > 0.0 && m < 1.0) {
    unit = "in", scale = 12.0;
  }

  const AxisFormatter grid_axis = [](double v, bool at_least) {
    return v >= 3.0 ? std::string("3+") : bounded_number(v, at_least);
  };
  const AxisFormatter image_axis = [](double v, bool at_least) { return bounded_number(v, at_least); };
  const AxisFormatter angle_axis = [](double v, bool at_least) { return bounded_number(v, at_least) + "°"; };
  const AxisFormatter length_axis = [scale, tiny](double v, bool at_least) {
    const double shown = v * scale;
    std::string s = !std::isfinite(shown) ? kNan : (tiny ? exponent_form(shown) : significant(shown));
    if (at_least) s += "+";
    return s;
  };
  const std::string length_suffix = unit ? " " + *unit : "";

  std::array<std::array<std::string, 2>, 3> cells;
  for (std::size_t c = 0; c < 2; ++c) {
    const auto& set = *sets[c];
    if (!set) {
      for (auto& row : cells) row[c] = kDash;
      continue;
    }
    cells[0][c] = ellipse_text(set->grid_px, grid_axis, "");
    cells[1][c] = set->image_px ? ellipse_text(*set->image_px, image_axis, "") : kDash;
    if (!set->patch) {
      cells[2][c] = kDash;
    } else if (set->patch->kind == PatchEllipseKind::Angle) {
      cells[2][c] = ellipse_text(set->patch->ellipse, angle_axis, "");
    } else {
      cells[2][c] = ellipse_text(set->patch->ellipse, length_axis, length_suffix);
    }
  }

  const std::array<std::string, 3> labels{"grid px", "image px", third_label};
  std::size_t label_width = 0;
  std::size_t cell_width = 5;
  for (std::size_t r = 0; r < 3; ++r) {
    label_width = std::max(label_width, chars(labels[r]));
    cell_width = std::max(cell_width, chars(cells[r][0]));
  }
  label_width += 3;
  cell_width += 3;
  std::string text = rtrim(padded("", label_width) + padded("whole", cell_width) + "mid");
  for (std::size_t r = 0; r < 3; ++r) {
    text += "\n" + rtrim(padded(labels[r], label_width) + padded(cells[r][0], cell_width) + cells[r][1]);
  }
  return text;
}

std::optional<double> parse_percent(std::string_view text) {
  const auto trim = [](std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
  };
  std::string_view s = trim(text);
  while (!s.empty() && s.back() == '%') s.remove_suffix(1);
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value / 100.0;
}

NumberField percent(NumberField field) {
  field.min = 0.0;
  field.max = 1.0;
  field.speed = 0.005;
  field.shown_scale = 100.0;
  field.decimals = 0;
  field.parse = parse_percent;
  return field;
}

namespace {

// A threshold box whose text is being typed: the text, kept apart from the value until the edit ends.
struct Typing {
  std::string text;
  bool started = false;
  int frames = 0;
};

std::unordered_map<ImGuiID, Typing>& typing_boxes() {
  static std::unordered_map<ImGuiID, Typing> boxes;  // window thread only
  return boxes;
}

// Draws the typed text of a box; true and the text once its edit has ended.
std::optional<std::string> typed_text(const NumberField& field, Typing& typing,
                                      const vyo_explorer::widgets::Options& options) {
  namespace widgets = vyo_explorer::widgets;
  if (!typing.started && typing.frames == 0) ImGui::SetKeyboardFocusHere();
  ++typing.frames;
  ImGui::InputText(field.id.c_str(), &typing.text, ImGuiInputTextFlags_AutoSelectAll);
  const bool active = ImGui::IsItemActive();
  if (widgets::Registry* registry = widgets::current_registry()) {
    const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
    registry->add(widgets::Record{ImGui::GetItemID(), ImGui::GetCurrentWindow()->Name, field.id,
                                  std::string(widgets::visible_label(field.id)), widgets::Role::TextInput,
                                  widgets::Rect{min.x, min.y, size.x, size.y}, typing.text, true,
                                  std::string(options.hover), ImGui::IsItemHovered()});
  }
  if (active) typing.started = true;
  if (ImGui::IsItemDeactivated() || (typing.started && !active)) return typing.text;
  // Focus never arrived: give the box back to dragging.
  if (!typing.started && typing.frames > 3) return std::string();
  return std::nullopt;
}

}  // namespace

BarBoxResult bar_box(NumberField& field, bool locked, std::string_view hover) {
  namespace widgets = vyo_explorer::widgets;
  if (!field.value) return {};
  const bool disabled = locked;
  widgets::Options options;
  options.hover = hover;
  options.enabled = !disabled;
  BarBoxResult result;
  const ImGuiID id = ImGui::GetID(field.id.c_str());
  auto& boxes = typing_boxes();
  if (auto it = boxes.find(id); it != boxes.end() && !disabled) {
    const auto text = typed_text(field, it->second, options);
    if (!text) return result;
    boxes.erase(it);
    std::optional<double> value;
    if (field.parse) {
      value = field.parse(*text);
    } else if (double v = 0.0; !text->empty() &&
               std::from_chars(text->data(), text->data() + text->size(), v).ec == std::errc()) {
      value = v / field.shown_scale;
    }
    // Text that does not read leaves the value as it was.
    if (value && *value != *field.value) {
      *field.value = *value;
      result.committed = true;
    }
    return result;
  }
  boxes.erase(id);

  double shown = *field.value * field.shown_scale;
  const double before = shown;
  const std::string format = fmt::format("%.{}f", std::max(0, field.decimals));
  // A value outside the range is left alone until the user moves it: the field clamps only what it edits.
  const double lo = field.min * field.shown_scale;
  const double hi = field.max * field.shown_scale;
  const widgets::Response r = widgets::drag_double(field.id, shown, static_cast<float>(field.speed * field.shown_scale),
                                                   lo, hi, format.c_str(), options);
  if (disabled) return result;
  if (ImGui::TempInputIsActive(id)) {
    // A double-click or Ctrl+click asks for typing: the box takes the text over, so that the value changes
    // only when the edit ends and the text reads through the field's own parser.
    ImGui::ClearActiveID();
    boxes[id] = Typing{fmt::format("{:.{}f}", before, std::max(0, field.decimals))};
    return result;
  }
  if (shown != before) *field.value = shown / field.shown_scale;
  result.dragging = r.active && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0.0f);
  result.committed = (r.changed && !r.active) || r.drag_ended;
  return result;
}

}  // namespace vyo_explorer::track_view::body
