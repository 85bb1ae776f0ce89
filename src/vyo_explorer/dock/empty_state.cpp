/*
 * Draws the placeholder text of an empty panel at the cursor of the current ImGui window, so a
 * window has to be open when a function here is called. Each placement reads the cursor and the
 * free width, moves the cursor and then draws, and the next line starts from wherever that left
 * it. Nothing is kept between frames.
 */
#include "vyo_explorer/dock/empty_state.hpp"

#include <imgui.h>

#include <algorithm>

#include "vyo_explorer/widgets/widgets.hpp"

namespace vyo_explorer::dock::empty_state {

namespace {

namespace ui = vyo_explorer::widgets;

constexpr float heading_scale = 1.6f;

ImVec2 line_size(std::string_view text) { return ImGui::CalcTextSize(text.data(), text.data() + text.size()); }

// One line centred horizontally in the available width, then the cursor on the next line.
void centred_line(std::string_view text, const ui::LabelStyle& style = {}) {
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - line_size(text).x) / 2));
  ui::label(text, style);
}

// Blank space in front of the next item, beyond the usual item spacing.
void space(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points); }

}  // namespace

void show_no_reconstruction() {
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImVec2 size = line_size(no_reconstruction);
  const ImVec2 at = ImGui::GetCursorPos();
  ImGui::SetCursorPos(ImVec2(at.x + std::max(0.0f, (avail.x - size.x) / 2),
                             at.y + std::max(0.0f, (avail.y - size.y) / 2)));
  ui::label(no_reconstruction);
}

void show_welcome(std::optional<std::string_view> notice, std::optional<std::string_view> status) {
  space(100);
  if (notice) {
    centred_line(*notice, {.colour = ImVec4(1.0f, 0.25f, 0.25f, 1.0f)});
    space(20);
  }
  if (status) {
    centred_line(*status, {.weak = true});
    space(20);
  }
  // The heading style: the body font drawn larger.
  ImGui::SetWindowFontScale(heading_scale);
  centred_line(welcome_title);
  // The scale belongs to the window and would otherwise stay on for the body lines below.
  ImGui::SetWindowFontScale(1.0f);
  space(20);
  centred_line(welcome_body);
  space(10);
  centred_line(welcome_open);
  centred_line(welcome_demo);
}

void show_opening(std::string_view sentence, std::optional<float> fraction, std::optional<std::string_view> status) {
  space(100);
  centred_line(sentence);
  space(10);
  const float avail = ImGui::GetContentRegionAvail().x;
  const float width = std::min(avail, 320.0f);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - width) / 2));
  // An unknown fraction draws an empty bar.
  ImGui::ProgressBar(std::clamp(fraction.value_or(0.0f), 0.0f, 1.0f), ImVec2(width, 0));
  if (status) centred_line(*status, {.weak = true});
}

}  // namespace vyo_explorer::dock::empty_state
