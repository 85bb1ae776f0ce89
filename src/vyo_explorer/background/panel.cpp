#include "vyo_explorer/background/panel.hpp"

#include <fmt/format.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "vyo_explorer/action_log/detail_row.hpp"
#include "vyo_explorer/action_log/panel.hpp"
#include "vyo_explorer/widgets/elide.hpp"
#include "vyo_explorer/widgets/fitted.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/progress/task_rows.hpp"

namespace vyo_explorer::background::panel {

namespace {

namespace ui = vyo_explorer::widgets;
using ui::elide_between_words;
using ui::fit_words;
using ui::fitted_label;
using ui::only_ellipsis;
using action_log::panel::RowColours;

float rest_width() { return std::max(ImGui::GetContentRegionAvail().x - time_column, 0.0f); }

// Paints `text` at `at`, clipped to the box from `at` of `size`.
void paint(ImVec2 at, ImVec2 size, std::string_view text, const ImVec4& colour) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->PushClipRect(at, ImVec2(at.x + size.x, at.y + size.y), true);
  draw->AddText(at, ImGui::ColorConvertFloat4ToU32(colour), text.data(), text.data() + text.size());
  draw->PopClipRect();
}

// Records a control the widget layer has no wrapper for, so the widget listing still names it.
void record(std::string name, std::string label, ui::Value value) {
  ui::Registry* registry = ui::current_registry();
  if (registry == nullptr) return;
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  registry->add(ui::Record{ImGui::GetID(name.c_str()), g.CurrentWindow != nullptr ? g.CurrentWindow->Name : "",
                           std::move(name),
                           std::move(label), ui::Role::Label, ui::Rect{min.x, min.y, size.x, size.y},
                           std::move(value), true, {}, ImGui::IsItemHovered()});
}

// The count's numbers: done, and "/" and the total when it is known.
std::string count_numbers(const progress::Count& count) {
  return count.total ? fmt::format("{}/{}", count.done, *count.total) : fmt::format("{}", count.done);
}

}  // namespace

std::string bar_text(const std::optional<progress::Count>& count) {
  if (!count) return {};
  return fmt::format("{} {}", count->unit, count_numbers(*count));
}

void show_bar(std::optional<std::string_view> phase_name, Instant now) {
  const float size = ImGui::GetTextLineHeight();
  ImGui::Dummy(ImVec2(size, size));
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 centre(min.x + size / 2, min.y + size / 2);
  // One turn a second, read from the injected clock so that frames are reproducible.
  const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  const float start = static_cast<float>(std::fmod(seconds, 1.0) * 2 * std::numbers::pi);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->PathArcTo(centre, size * 0.4f, start, start + static_cast<float>(std::numbers::pi) * 1.5f, 16);
  draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, std::max(1.5f, size / 8));
  record("##spinner", "", std::monostate{});
  if (phase_name) {
    ImGui::SameLine();
    ui::label(*phase_name, {.weak = true});
  }
}

namespace {

// How a phase row is laid out in `width`: its text broken between its words in the room beside its time,
// or, where a word of it would not fit there, over the whole width with the time on a line below it; no
// word, count or time of it is cut or left out.
struct PhaseLayout {
  std::string lines;
  float text_width = 0.0f;
  bool time_below = false;
  int line_count = 1;
};

PhaseLayout phase_layout(std::string_view text, float width) {
  const auto measure = [](std::string_view t) { return ImGui::CalcTextSize(t.data(), t.data() + t.size()).x; };
  // The lines after the first keep the row's indent, so that a phase's text reads as one block under it.
  const std::string_view indent = text.substr(0, std::min(text.find_first_not_of(' '), text.size()));
  PhaseLayout layout;
  layout.text_width = std::max(width - time_column, 0.0f);
  const float beside = layout.text_width - ImGui::GetStyle().ItemSpacing.x - measure(indent);
  if (ui::widest_word(text) > beside) {
    layout.time_below = true;
    layout.text_width = width;
  }
  const float room = layout.time_below ? width - 1.0f - measure(indent) : beside;
  const std::string wrapped = elide::wrap_words(text.substr(indent.size()), measure, std::max(room, 1.0f));
  layout.lines = std::string(indent);
  for (const char c : wrapped) {
    layout.lines += c;
    if (c == '\n') layout.lines += indent;
  }
  layout.line_count = 1 + static_cast<int>(std::count(layout.lines.begin(), layout.lines.end(), '\n')) +
                      (layout.time_below ? 1 : 0);
  return layout;
}

// One phase row as drawn: its text and how it lies in the width, made once a frame.
struct PhaseRow {
  action_log::panel::DetailRow row;
  std::string text;
  PhaseLayout layout;
};

PhaseRow phase_row(std::span<const progress::Detail> rows, std::size_t index, float width) {
  PhaseRow out{action_log::panel::detail_row({rows, std::nullopt}, index), {}, {}};
  out.text = action_log::panel::detail_text(out.row);
  out.layout = phase_layout(out.text, width);
  return out;
}

void show_phase_row(const PhaseRow& phase, std::size_t index, float width, bool open) {
  const RowColours colours = RowColours::from_style();
  const float h = action_log::panel::row_height();
  const PhaseLayout& layout = phase.layout;
  const float height = h * static_cast<float>(layout.line_count);
  const std::string time = open ? phase.row.took + " \u25B6" : phase.row.took;
  ui::hit_area(fmt::format("##phase{}", index), ImVec2(width, height),
               phase.text + (time.empty() ? "" : "  " + time), {.enabled = false});
  const ImVec2 min = ImGui::GetItemRectMin();
  paint(min, ImVec2(layout.text_width, height), layout.lines, phase.row.warning ? colours.error : colours.normal);
  const float time_y = layout.time_below ? min.y + h * static_cast<float>(layout.line_count - 1) : min.y;
  paint(ImVec2(min.x + width - time_column, time_y), ImVec2(time_column, h), time, colours.weak);
}

}  // namespace

void show_phases(std::span<const progress::Detail> rows, std::span<const std::size_t> open,
                 std::string_view scroll_id, bool stick) {
  const std::string id(scroll_id);
  if (ImGui::BeginChild(id.c_str())) {
    const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
    // Only the rows in view are drawn; a row whose text takes more lines in the panel's width is taller.
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    const float h = action_log::panel::row_height();
    const float top = ImGui::GetScrollY(), bottom = top + ImGui::GetWindowHeight();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    float y = ImGui::GetCursorPosY();
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const PhaseRow phase = phase_row(rows, r, width);
      const float height = h * static_cast<float>(phase.layout.line_count);
      if (y + height >= top && y <= bottom) {
        ImGui::SetCursorPosY(y);
        show_phase_row(phase, r, width, std::find(open.begin(), open.end(), r) != open.end());
      }
      y += height;
    }
    // A zero-high item at the list's end gives the scroll area the whole list's extent.
    ImGui::SetCursorPosY(y);
    ImGui::Dummy(ImVec2(0, 0));
    ImGui::PopStyleVar();
    if (stick && at_end) ImGui::SetScrollHereY(1.0f);
  }
  ImGui::EndChild();
}

namespace {

// The outcome line, shortened in the middle so that its start and its end both stay in view, its words
// whole.
void outcome_label(std::string_view text, float width) {
  const std::string shown = elide_between_words(text, std::max(width, 0.0f));
  ui::label(shown, {.weak = true}, {.hover = shown == text ? std::string_view() : text});
}

}  // namespace

bool show_running(BackgroundTask& task, Instant now) {
  const std::optional<std::string> refusal =
      task.operation.cancellable ? std::nullopt : std::optional<std::string>(cancel_refusal(task.operation));
  // One snapshot a frame; each read takes the collector's lock once.
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(now - task.started, Instant::duration{0}));
  const progress::Live live = task.collector.live();
  const std::optional<std::string> status = task.collector.status();
  const std::optional<float> fraction = task.collector.fraction();
  const std::optional<progress::Count> count = task.collector.count();

  fitted_label(task.operation.name, {}, ImGui::GetContentRegionAvail().x);
  fitted_label(task.label, {.weak = true}, ImGui::GetContentRegionAvail().x);
  if (fraction) {
    const std::string overlay = bar_text(count);
    // Where the text is wider than the bar the toolkit shifts it off the bar's left end: the count alone, or
    // none, is shown there; the record keeps the whole text.
    const auto fits = [](const std::string& text) {
      return ImGui::CalcTextSize(text.c_str()).x + ImGui::GetStyle().ItemInnerSpacing.x <=
             ImGui::GetContentRegionAvail().x;
    };
    std::string shown = overlay;
    if (!fits(shown) && count) shown = count_numbers(*count);
    if (!fits(shown)) shown.clear();
    ImGui::ProgressBar(std::clamp(*fraction, 0.0f, 1.0f), ImVec2(-1, 0), shown.c_str());
    record("##progress", overlay, static_cast<double>(*fraction));
  } else {
    std::optional<std::string_view> innermost;
    if (!live.open.empty() && live.open.back() < live.details.size()) {
      if (const auto* p = std::get_if<progress::Phase>(&live.details[live.open.back()])) innermost = p->name;
    }
    show_bar(innermost, now);
  }
  if (status) fitted_label(*status, {.weak = true}, ImGui::GetContentRegionAvail().x);
  ImGui::AlignTextToFramePadding();
  ui::label(action_log::format_took(elapsed) + std::string(elapsed_suffix), {.weak = true});
  // Below the time where the two do not fit side by side, rather than off the panel's edge.
  ui::same_line_if_fits(ImGui::CalcTextSize("Cancel").x + 2 * ImGui::GetStyle().FramePadding.x);
  const bool clicked = progress::task_rows::cancel_button(refusal ? std::optional<std::string_view>(*refusal)
                                                                  : std::nullopt);
  ImGui::Separator();
  show_phases(live.details, live.open, running_list_id, true);
  return clicked && !refusal && !task.request_cancel();
}

void show_idle(const FinishedTask& last) {
  const float h = ImGui::GetTextLineHeight();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float name_width = rest_width();
  const float name_room = name_width - ImGui::GetStyle().ItemSpacing.x;
  const std::string name_shown = fit_words(last.operation.name, std::max(name_room - 1.0f, 0.0f));
  if (name_shown.empty() || only_ellipsis(name_shown)) {
    // Too narrow for a word of the name beside the time: the name on its line, the time below it.
    fitted_label(last.operation.name, {.weak = true}, ImGui::GetContentRegionAvail().x);
    ui::label(action_log::format_took(last.elapsed), {.weak = true});
  } else {
    // The name keeps to its own column, clear of the time, shortened rather than cut.
    fitted_label(last.operation.name, {.weak = true}, name_room);
    ImGui::SameLine(0, 0);
    ImGui::SetCursorScreenPos(ImVec2(start.x + name_width, start.y));
    ui::label(action_log::format_took(last.elapsed), {.weak = true});
    ImGui::SetCursorScreenPos(ImVec2(start.x, std::max(ImGui::GetCursorScreenPos().y, start.y + h)));
  }
  outcome_label(last.outcome.sentence, ImGui::GetContentRegionAvail().x);
  if (!last.stages.empty()) {
    ImGui::Separator();
    show_phases(last.stages, {}, finished_list_id, false);
  }
}

Outcome show(BackgroundTask* running, const FinishedTask* last, Instant now) {
  Outcome outcome;
  if (running != nullptr) {
    outcome.cancel_requested = show_running(*running, now);
    outcome.repaint_within = repaint_interval;
  } else if (last != nullptr) {
    show_idle(*last);
  } else {
    ui::label(nothing_running, {.weak = true});
  }
  return outcome;
}

}  // namespace vyo_explorer::background::panel
