/*
 * Paints the header's small icons by hand and reports clicks on them. Each button passes an id, a
 * hover text and a glyph painter to icon_button, which senses the pointer over a square, picks the
 * colour and calls the painter. Sizes follow the body text line, apart from fixed margins and line
 * widths.
 */
#include "vyo_explorer/track_view/header_buttons.hpp"

#include <imgui.h>

#include <functional>
#include <string>

#include "vyo_explorer/widgets/widgets.hpp"

namespace vyo_explorer::track_view {

namespace widgets = vyo_explorer::widgets;

namespace {

// The square of side H + 4 that senses clicks, its glyph painted in the hovered or the weak text colour.
bool icon_button(std::string_view id, std::string_view hover,
                 const std::function<void(ImDrawList*, ImVec2, float, ImU32)>& glyph) {
  const float h = ImGui::GetTextLineHeight();
  // Read before hit_area, because submitting an item moves the ImGui cursor and the glyph would
  // then miss its square.
  const ImVec2 corner = ImGui::GetCursorScreenPos();
  widgets::Options options;
  options.hover = hover;
  // ImGui shows the part before ## and hashes the whole, so two buttons with the same hover text
  // still differ by id.
  const std::string name = std::string(hover) + "##" + std::string(id);
  const widgets::Response r = widgets::hit_area(name, ImVec2(icon_button_width(), icon_button_width()), hover, options);
  if (ImGui::IsItemVisible()) {
    const ImU32 colour = ImGui::GetColorU32(r.hovered ? ImGuiCol_Text : ImGuiCol_TextDisabled);
    glyph(ImGui::GetWindowDrawList(), corner, h, colour);
  }
  return r.clicked;
}

}  // namespace

float icon_button_width() { return ImGui::GetTextLineHeight() + 4.0f; }

bool copy_button(std::string_view hover) {
  return icon_button("copy_button", hover, [](ImDrawList* painter, ImVec2 c, float h, ImU32 colour) {
    const ImVec2 size(0.55f * h, 0.65f * h);
    const ImVec2 back(c.x + 3.0f + 0.22f * h, c.y + 3.0f);
    const ImVec2 front(back.x - 0.22f * h, back.y + 0.22f * h);
    painter->AddRect(back, ImVec2(back.x + size.x, back.y + size.y), colour, 1.0f, 0, 1.0f);
    // Covers the back sheet's lines where the two sheets overlap, so it has to come between the
    // two outlines.
    painter->AddRectFilled(front, ImVec2(front.x + size.x, front.y + size.y), ImGui::GetColorU32(ImGuiCol_WindowBg), 1.0f);
    painter->AddRect(front, ImVec2(front.x + size.x, front.y + size.y), colour, 1.0f, 0, 1.0f);
  });
}

bool goto_button() {
  return icon_button("goto_button", kGotoHover, [](ImDrawList* painter, ImVec2 c, float h, ImU32 colour) {
    const float cx = c.x + (h + 4.0f) / 2.0f, cy = c.y + (h + 4.0f) / 2.0f;
    // For h = 20 the square is 24 wide with its centre at 12: the shaft runs from 6 to 15 and the
    // end bar stands at 18.
    painter->AddLine(ImVec2(cx - 0.3f * h, cy), ImVec2(cx + 0.15f * h, cy), colour, 1.0f);
    painter->AddLine(ImVec2(cx - 0.07f * h, cy - 0.22f * h), ImVec2(cx + 0.15f * h, cy), colour, 1.0f);
    painter->AddLine(ImVec2(cx - 0.07f * h, cy + 0.22f * h), ImVec2(cx + 0.15f * h, cy), colour, 1.0f);
    painter->AddLine(ImVec2(cx + 0.3f * h, cy - 0.32f * h), ImVec2(cx + 0.3f * h, cy + 0.32f * h), colour, 1.0f);
  });
}

void infinity_mark() {
  widgets::Options options;
  options.hover = kInfinityHover;
  widgets::label("∞", {}, options);
}

}  // namespace vyo_explorer::track_view
