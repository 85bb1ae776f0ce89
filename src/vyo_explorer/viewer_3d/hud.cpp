// The viewport's display controls: placement in the top-right corner, the open panel and its sections.

#include "vyo_explorer/viewer_3d/hud.hpp"

#include <fmt/format.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/viewer_3d/viewer_3d.hpp"

namespace vyo_explorer::viewer_3d {

namespace hud {

namespace {

const ImVec4 strong_text(1.0f, 1.0f, 1.0f, 1.0f);

// The result is a printf format, as the slider needs: 1 gives "%.1f" and 0 gives "%.0f".
std::string decimals_format(int decimals) { return fmt::format("%.{}f", decimals); }

// The window fill with its premultiplied channels scaled by 0.88, back in Dear ImGui's straight form.
ImVec4 faded_window_fill() {
  const ImVec4 c = ImGui::GetStyleColorVec4(ImGuiCol_WindowBg);
  auto byte = [](float v) { return std::clamp(std::lround(v * 255.0f), 0L, 255L); };
  // Works in whole bytes: an alpha of 0.94 is 240, and 240 · 0.88 rounds to 211.
  const long a = std::clamp(std::lround(static_cast<double>(byte(c.w)) * 0.88), 0L, 255L);
  // A fully transparent fill has no colour to recover, and channel would divide by zero.
  if (a == 0) return ImVec4(0, 0, 0, 0);
  auto channel = [&](float v) {
    // Multiplied by the old alpha, scaled, then divided by the new one. A channel of 0.06 at alpha
    // 0.94 becomes 14, then 12, and 12 / 211 is about 0.057.
    const long premultiplied = std::clamp(std::lround(static_cast<double>(byte(v * c.w)) * 0.88), 0L, 255L);
    // The cap matters for a style channel above 1, which could otherwise come out above 1 as well.
    return std::min(1.0f, static_cast<float>(premultiplied) / static_cast<float>(a));
  };
  return ImVec4(channel(c.x), channel(c.y), channel(c.z), static_cast<float>(a) / 255.0f);
}

// The icon's glyph when the font has it, otherwise a drawing of it; the text stays the accessible label.
bool font_has(ImWchar c) { return ImGui::GetFont()->FindGlyphNoFallback(c) != nullptr; }

void draw_cross(const ImRect& r, ImU32 colour) {
  const ImVec2 c = r.GetCenter();
  // The half width of the cross; a button with a shorter side of 20 gives 4.4, so the strokes span
  // 8.8.
  const float h = std::min(r.GetWidth(), r.GetHeight()) * 0.22f;
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddLine(ImVec2(c.x - h, c.y - h), ImVec2(c.x + h, c.y + h), colour, 1.5f);
  list->AddLine(ImVec2(c.x - h, c.y + h), ImVec2(c.x + h, c.y - h), colour, 1.5f);
}

// Eight teeth at 45° steps, with a ring drawn last over their inner parts. For a shorter side of
// 20, outer is 6.4, the teeth run from 3.8 to 7.4 and the ring has a radius of 4.8.
void draw_gear(const ImRect& r, ImU32 colour) {
  const ImVec2 c = r.GetCenter();
  const float outer = std::min(r.GetWidth(), r.GetHeight()) * 0.32f;
  ImDrawList* list = ImGui::GetWindowDrawList();
  for (int k = 0; k < 8; ++k) {
    const float a = static_cast<float>(k) * std::numbers::pi_v<float> / 4.0f;
    const ImVec2 d(std::cos(a), std::sin(a));
    list->AddLine(ImVec2(c.x + d.x * outer * 0.6f, c.y + d.y * outer * 0.6f),
                  ImVec2(c.x + d.x * outer * 1.15f, c.y + d.y * outer * 1.15f), colour, 2.0f);
  }
  list->AddCircle(c, outer * 0.75f, colour, 16, 2.0f);
}

// A button labelled by an icon: the glyph when the font carries it, else drawn over an invisible label.
vyo_explorer::widgets::Response hud_icon_button(std::string_view icon, ImWchar glyph,
                                                void (*draw)(const ImRect&, ImU32), std::string_view hover) {
  const bool drawn = !font_has(glyph);
  // A transparent text colour hides the label but leaves the button's size, id and click behaviour
  // as they are.
  if (drawn) ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0, 0, 0, 0));
  const vyo_explorer::widgets::Response r =
      vyo_explorer::widgets::button(icon, {.hover = hover, .enabled = true});
  if (drawn) {
    // Popped before the drawing, because GetColorU32 below reads the current text colour and would
    // otherwise return the transparent one.
    ImGui::PopStyleColor();
    // The item rectangle is that of the last widget submitted, so no other widget may come between
    // the button and this call.
    draw(ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()), ImGui::GetColorU32(ImGuiCol_Text));
  }
  return r;
}

}  // namespace

// Both limits have to be met, and both are inclusive: 471 by 1000 is not big.
bool is_big(float width, float height) { return height >= 300.0f && width >= 472.0f; }

// Draws the header in strong text and runs body at once when the section is open. body is not
// kept, so callers may capture locals by reference.
void section(std::string_view key, std::string_view title, bool open_by_default, const std::function<void()>& body) {
  const std::string id = "viewport_hud_section" + std::string(key);
  ImGui::PushStyleColor(ImGuiCol_Text, strong_text);
  // The title follows the triangle without the usual padding.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0.0f, ImGui::GetStyle().FramePadding.y));
  bool open = false;
  vyo_explorer::widgets::section(id, title, open_by_default, open);
  // Both styles are undone before body runs, so its widgets get the normal text and padding, and
  // before the early return, so the style stacks stay balanced.
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  if (!open) return;
  // Keeps equal labels in different sections apart: "Points" is a checkbox under Layers and a
  // slider under Size, and without this scope the two could share an id.
  ImGui::PushID(id.c_str());
  body();
  ImGui::PopID();
}

vyo_explorer::widgets::Response checkbox(action_log::ActionLog& log, bool& value, std::string_view label,
                                const vyo_explorer::widgets::Options& options) {
  const vyo_explorer::widgets::Response r = vyo_explorer::widgets::checkbox(label, value, options);
  // The widget has already written value, so the text handed to the log describes the new state.
  // The response goes along on each call, changed or not.
  log.changed(r, action_log::Kind::Display, vyo_explorer::widgets::visible_label(label),
              action_log::checkbox_text(label, value));
  return r;
}

// The label on screen and the name in the log are separate: a slider shown as "Points" is logged
// under the row's key "Point size".
vyo_explorer::widgets::Response slider(action_log::ActionLog& log, float& value, float min, float max,
                                       std::string_view text, const SliderRow& row, int decimals,
                                       bool logarithmic) {
  const std::string format = decimals_format(decimals);
  // Applies to the next widget alone, so it has to come directly before the slider.
  ImGui::SetNextItemWidth(kSliderWidth);
  const vyo_explorer::widgets::Response r =
      vyo_explorer::widgets::slider_float(text, value, min, max, format.c_str(), logarithmic);
  log.changed(r, action_log::Kind::Display, row.key, action_log::control_text(row.control, value));
  return r;
}

}  // namespace hud

namespace {

// Both half vectors and the bitmaps are needed; a reconstruction with just some of them does not
// count.
bool carries_patch_bitmaps(const scene::SceneNode& node) {
  const auto& points = node.recon().point_set;
  return points.patch_u_halfvec_xyz.has_value() && points.patch_v_halfvec_xyz.has_value() &&
         points.patch_bitmaps_y_x_rgba != nullptr;
}

// A reset comes from a button, whose response says nothing about the slider. The entry is
// therefore written directly, under the slider's key and control, with the current wall time.
void record_reset(action_log::ActionLog& log, std::string_view key, action_log::Control control, double value) {
  log.record_at(log.clock().wall(), action_log::Kind::Display, key, false, action_log::control_text(control, value));
}

}  // namespace

void Viewer3D::show_hud(state::AppState& app, const ScreenRect& r,
                        std::optional<std::array<std::uint32_t, 4>> gesture_counters, bool touchpad_ok) {
  const float width = r.max.x - r.min.x, height = r.max.y - r.min.y;
  // Written as a negated test so that a NaN size also counts as no area. Clearing hud_rect keeps
  // an earlier frame's rectangle from staying in use.
  if (!(width > 0.0f && height > 0.0f)) {
    hud_rect.reset();
    return;
  }
  const bool big = hud::is_big(width, height);
  // A small viewport shows the panel only if it was opened while small. A panel opened in a big
  // viewport shrinks to the gear when the viewport does, and comes back when it grows, since
  // hud_expanded stays true.
  const bool open = big ? hud_expanded : hud_expanded && hud_opened_small;
  const ImGuiStyle& style = ImGui::GetStyle();

  // The area's size: the gear button alone, or the fixed-width panel as tall as it was last frame.
  ImVec2 size;
  if (open) {
    // Used until the panel has been measured once; the measurement at the end of the panel then
    // replaces it.
    const float fallback = ImGui::GetFrameHeightWithSpacing() * 12.0f;
    size = ImVec2(hud::kContentWidth + 2.0f * style.WindowPadding.x, hud_height_ > 0.0f ? hud_height_ : fallback);
  } else {
    const ImVec2 label = ImGui::CalcTextSize("⚙");
    size = ImVec2(label.x + 2.0f * style.FramePadding.x + 2.0f * style.WindowPadding.x,
                  label.y + 2.0f * style.FramePadding.y + 2.0f * style.WindowPadding.y);
  }
  // Limiting the size first keeps the lower bound of the clamps below from exceeding the upper
  // one, which std::clamp does not allow.
  size.x = std::min(size.x, width);
  size.y = std::min(size.y, height);
  ImVec2 corner(r.max.x - 8.0f - size.x, r.min.y + 8.0f);
  // The 8 point margin gives way when there is no room: a panel as wide as the viewport starts at
  // its left edge.
  corner.x = std::clamp(corner.x, r.min.x, r.max.x - size.x);
  corner.y = std::clamp(corner.y, r.min.y, r.max.y - size.y);

  // Saved and put back at the end, so the controls do not shift the layout of whatever the caller
  // draws next.
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(corner);
  // One colour and two style variables are pushed here and popped after EndChild; the counts have
  // to stay equal.
  ImGui::PushStyleColor(ImGuiCol_ChildBg, open ? hud::faded_window_fill() : ImVec4(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, style.WindowRounding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, style.WindowPadding);
  // The border argument follows open, so the gear alone gets none. EndChild has to be called
  // whatever this returns.
  ImGui::BeginChild("viewport_hud", size, open, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoSavedSettings);
  if (!open) {
    if (hud::hud_icon_button("⚙", 0x2699, hud::draw_gear, "Display controls").clicked) {
      hud_expanded = true;
      // Notes whether the panel was opened in a small viewport, which is what the test for open
      // asks for there.
      hud_opened_small = !big;
    }
  } else {
    ImGui::PushItemWidth(hud::kSliderWidth);
    // Start of the content, from which its height is measured below.
    const float top = ImGui::GetCursorPosY();
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
    vyo_explorer::widgets::label("Display");
    ImGui::PopStyleColor();
    const float button = ImGui::CalcTextSize("🗙").x + 2.0f * style.FramePadding.x;
    // The offset counts from the window's left edge, so the padding is added to bring the button's
    // right side to the end of the content width.
    ImGui::SameLine(style.WindowPadding.x + hud::kContentWidth - button);
    // The glyph argument is 0, not the icon's code, so the font is asked for character 0; where it
    // has none, the cross is drawn.
    if (hud::hud_icon_button("🗙", 0, hud::draw_cross, "Collapse display controls").clicked) {
      // Both flags are cleared, so the panel stays closed whether the viewport is then big or
      // small.
      hud_expanded = false;
      hud_opened_small = false;
    }
    ImGui::Separator();
    hud_sections(app, gesture_counters, touchpad_ok);
    ImGui::PopItemWidth();
    // The cursor already stands one item spacing below the last widget, and that gap is not
    // content.
    const float content = ImGui::GetCursorPosY() - top - style.ItemSpacing.y;
    const float wanted = content + 2.0f * style.WindowPadding.y;
    // The new height takes effect in the next frame, so one is requested. The half point tolerance
    // keeps rounding differences from requesting frames without end.
    if (std::abs(wanted - hud_height_) > 0.5f) {
      hud_height_ = wanted;
      repaint = true;
    }
  }
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  // Built from the size used in this frame, not from the height just measured.
  hud_rect = ScreenRect{corner, ImVec2(corner.x + size.x, corner.y + size.y)};
  ImGui::SetCursorScreenPos(cursor);
}

void Viewer3D::hud_sections(state::AppState& app, std::optional<std::array<std::uint32_t, 4>> gesture_counters,
                            bool touchpad_ok) {
  using action_log::Control;
  action_log::ActionLog& log = app.action_log;
  // One node with patch bitmaps is enough to enable the checkbox and show the Patches section.
  const bool patches =
      std::any_of(app.nodes.begin(), app.nodes.end(), [](const scene::SceneNode& n) { return carries_patch_bitmaps(n); });

  hud::section("layers", "Layers", true, [&] {
    hud::checkbox(log, app.layer_points, "Points");
    hud::checkbox(log, app.layer_camera_images, "Camera Images");
    hud::checkbox(log, app.layer_grid, "Grid");
    // The reason matters only while the checkbox is disabled; bitmaps still in the making are
    // named before missing ones.
    const char* why = !app.patch_bitmap_tasks.empty() ? "The patch bitmaps are still being made"
                                                      : "This reconstruction carries no patch bitmaps";
    hud::checkbox(log, app.layer_patches, "Patches", {.hover = patches ? "" : why, .enabled = patches});
    hud::checkbox(log, app.layer_points_at_infinity, "Points at ∞",
                  {.hover = "Draw w = 0 points — directions with no parallax", .enabled = true});
  });
  hud::section("size", "Size", true, [&] {
    hud::slider(log, app.point_size_log2, -3.0f, 3.0f, "Points", {"Point size", Control::PointSize}, 1);
    if (vyo_explorer::widgets::button("Reset point size").clicked) {
      // The slider above has already been drawn, so it shows the reset value in the next frame.
      app.point_size_log2 = 0.0f;
      record_reset(log, "Point size", Control::PointSize, 0.0);
    }
    hud::slider(log, app.infinity_point_px, 1.0f, 16.0f, "∞ (px)", {"∞ point size", Control::InfinityPointSize}, 1);
    // The range spans five powers of ten, so the slider is logarithmic, and three decimals are
    // needed to show its low end of 0.001.
    hud::slider(log, app.length_scale, 0.001f, 100.0f, "Scene", {"Scene scale", Control::SceneScale}, 3, true);
  });
  // Without patch bitmaps the section is left out altogether, while the checkbox above stays
  // visible but disabled.
  if (patches) {
    hud::section("patches", "Patches", false, [&] {
      hud::slider(log, app.patch_opacity, 0.0f, 1.0f, "Opacity", {"Patch opacity", Control::PatchOpacity}, 2);
      hud::slider(log, app.patch_size_log2, -3.0f, 3.0f, "Size", {"Patch size", Control::PatchSize}, 1);
      hud::slider(log, app.patch_edge_cutoff, 0.0f, 1.0f, "Edge cutoff",
                  {"Patch edge cutoff", Control::PatchEdgeCutoff}, 2);
    });
  }
  hud::section("camera", "Camera", true, [&] {
    hud::checkbox(log, maintain_z_up, "Maintain Z-up",
                  {.hover = "Turn the view back to +Z up whenever it is not looking through a camera. Q and E turn "
                            "this off.",
                   .enabled = true});
    // The camera keeps radians in double, and the slider edits a float copy in degrees.
    float degrees = static_cast<float>(camera.fov_short_axis * 180.0 / std::numbers::pi);
    const vyo_explorer::widgets::Response fov =
        hud::slider(log, degrees, 10.0f, 120.0f, "FOV °", {"Field of view", Control::FieldOfView}, 0);
    // Written back only on a change; doing it in each frame would replace the stored double with
    // one rounded through float.
    if (fov.changed) camera.fov_short_axis = static_cast<double>(degrees) * std::numbers::pi / 180.0;
    if (vyo_explorer::widgets::button("Reset FOV").clicked) {
      // π/4 is the 45° recorded below, so the two have to be changed together.
      camera.fov_short_axis = std::numbers::pi / 4.0;
      record_reset(log, "Field of view", Control::FieldOfView, 45.0);
    }
  });
  hud::section("advanced", "Advanced", false, [&] {
    hud::slider(log, app.edl_radius, 0.5f, 8.0f, "EDL width", {"EDL width", Control::EdlWidth}, 1);
    // On a logarithmic scale from 0.05 to 5 the middle of the slider is 0.5, which leaves fine
    // control over small sizes.
    hud::slider(log, app.frustum_size, 0.05f, 5.0f, "Frustum", {"Frustum size", Control::FrustumSize}, 2, true);
    hud::slider(log, app.target_size, 0.05f, 5.0f, "Target", {"Target size", Control::TargetSize}, 2, true);
    hud::slider(log, app.target_fog, 0.5f, 100.0f, "Target fog", {"Target fog", Control::TargetFog}, 1, true);
  });
  hud::section("debug", "Debug", false, [&] {
    hud::checkbox(log, app.show_controls_help, "Controls help");
    hud::checkbox(log, app.show_frame_rate, "Frame rate");
    ImGui::Separator();
    vyo_explorer::widgets::label(std::string("Touchpad: ") + (touchpad_ok ? "OK" : "FAIL"), {},
                        {.hover = touchpad_ok ? hud::TOUCHPAD_OK_HOVER : hud::TOUCHPAD_FAIL_HOVER});
    // The counters are optional, and these two rows appear only when the caller passes them.
    if (gesture_counters) {
      const auto& c = *gesture_counters;
      vyo_explorer::widgets::label(fmt::format("H={} C={}", c[0], c[1]));
      vyo_explorer::widgets::label(fmt::format("U={} G={}", c[2], c[3]));
    }
  });
}

}  // namespace vyo_explorer::viewer_3d
