#include "vyo_explorer/intrinsics_detail/parameters.hpp"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <span>

#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/intrinsics_detail/format.hpp"

namespace vyo_explorer::intrinsics_detail::parameters {

namespace w = vyo_explorer::widgets;

namespace {

// A striped two-column grid, 12 points between columns and 2 between rows; false when not drawn. With
// `wrapped_values` the value column takes the rest of the panel, and values wrap at its edge.
// Given the widths of its columns, a grid wider than the panel scrolls sideways inside it.
bool begin_grid(const char* id, bool wrapped_values = false, std::span<const float> widths = {},
                std::size_t rows = 0, float label_width = 0.0f) {
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6.0f, 1.0f));
  const auto [sideways, outer] =
      widths.empty() ? std::pair{ImGuiTableFlags(ImGuiTableFlags_None), ImVec2(0, 0)} : format::sideways_grid(widths, rows);
  const bool open = ImGui::BeginTable(id, 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit | sideways, outer);
  if (!open) ImGui::PopStyleVar();
  if (open && wrapped_values) {
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, label_width);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
  }
  return open;
}

void end_grid() {
  ImGui::EndTable();
  ImGui::PopStyleVar();
}

// Room the two columns' cell padding and the grid's edge take beside their texts.
constexpr float GRID_PADDING = 4 * 6.0f + 2.0f;

// One striped column for rows whose label and value cannot share a line: each label on a line of its
// own, its value indented below it, so that neither is cut.
template <class Label, class Value>
void stacked_grid(const char* id, std::size_t rows, Label&& label, Value&& value) {
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6.0f, 1.0f));
  if (!ImGui::BeginTable(id, 1, ImGuiTableFlags_RowBg)) {
    ImGui::PopStyleVar();
    return;
  }
  for (std::size_t i = 0; i < rows; ++i) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    label(i);
    ImGui::Indent(8.0f);
    value(i);
    ImGui::Unindent(8.0f);
  }
  end_grid();
}

}  // namespace

void show_parameters(const orvane_core::camera::intrinsics::CameraIntrinsics& camera) {
  w::label("Parameters");
  const auto parameters = camera.parameters();
  std::array<float, 2> widths{};
  for (const auto& [name, value] : parameters) {
    widths[0] = std::max(widths[0], format::mono_text_width(name));
    widths[1] = std::max(widths[1], format::mono_text_width(format::parameter(name, value)));
  }
  // A number cut at the panel's edge reads as another number: a narrow panel puts each value under its name.
  if (widths[0] + widths[1] + GRID_PADDING > ImGui::GetContentRegionAvail().x) {
    stacked_grid(
        "intrinsics_parameters_stacked", parameters.size(), [&](std::size_t i) { format::mono_label(parameters[i].first); },
        [&](std::size_t i) { format::mono_label(format::parameter(parameters[i].first, parameters[i].second)); });
    return;
  }
  if (!begin_grid("intrinsics_parameters", false, widths, parameters.size())) return;
  for (const auto& [name, value] : parameters) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    format::mono_label(name);
    ImGui::TableSetColumnIndex(1);
    format::mono_label(format::parameter(name, value));
  }
  end_grid();
}

void show_derived(const orvane_core::camera::intrinsics::CameraIntrinsics& camera, const derived::Derived& d) {
  w::label("Derived");
  const auto rows = derived::rows(camera, d);
  // The labels give way, wrapping between their words, so that the values' longest word keeps a line.
  float widest = 0.0f, longest_word = 0.0f, longest_label_word = 0.0f;
  for (const derived::Row& row : rows) {
    widest = std::max(widest, ImGui::CalcTextSize(row.label.c_str()).x);
    for (std::size_t at = 0; at < row.label.size();) {
      const std::size_t end = std::min(row.label.find(' ', at), row.label.size());
      longest_label_word =
          std::max(longest_label_word, ImGui::CalcTextSize(row.label.data() + at, row.label.data() + end).x);
      at = end + 1;
    }
    for (std::size_t at = 0; at < row.value.size();) {
      const std::size_t end = std::min(row.value.find(' ', at), row.value.size());
      longest_word = std::max(longest_word, format::mono_text_width(std::string_view(row.value).substr(at, end - at)));
      at = end + 1;
    }
  }
  const float avail = ImGui::GetContentRegionAvail().x;
  const float padding = GRID_PADDING;
  // Where a label's word and a value's word cannot share a line, each label takes a line of its own above
  // its value, so that no word is broken between its characters.
  if (longest_label_word + longest_word + padding > avail) {
    stacked_grid(
        "intrinsics_derived_stacked", rows.size(),
        [&](std::size_t i) {
          ImGui::PushTextWrapPos(0.0f);
          w::label(rows[i].label);
          ImGui::PopTextWrapPos();
        },
        [&](std::size_t i) {
          ImGui::PushTextWrapPos(0.0f);
          ImGui::PushFont(format::monospace_font());
          w::label(rows[i].value, {}, {.hover = rows[i].tooltip});
          ImGui::PopFont();
          ImGui::PopTextWrapPos();
        });
    return;
  }
  const float label_width =
      std::min(widest, std::max({avail - longest_word - padding, avail * 0.3f, longest_label_word + 1.0f}));
  if (!begin_grid("intrinsics_derived", true, {}, 0, label_width)) return;
  for (const derived::Row& row : rows) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::PushTextWrapPos(0.0f);
    w::label(row.label);
    ImGui::PopTextWrapPos();
    ImGui::TableSetColumnIndex(1);
    ImGui::PushFont(format::monospace_font());
    ImGui::PushTextWrapPos(0.0f);
    w::label(row.value, {}, {.hover = row.tooltip});
    ImGui::PopTextWrapPos();
    ImGui::PopFont();
  }
  end_grid();
}

void show_k(const orvane_core::camera::intrinsics::CameraIntrinsics& camera) {
  w::label("K");
  format::Matrix k;
  for (const auto& r : camera.intrinsic_matrix()) k.push_back({r[0], r[1], r[2]});
  format::matrix_grid("intrinsics_k", k);
  ImGui::PushTextWrapPos(0.0f);
  ImGui::SetWindowFontScale(0.9f);
  w::label(K_NOTE, {.weak = true});
  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopTextWrapPos();
}

}  // namespace vyo_explorer::intrinsics_detail::parameters
