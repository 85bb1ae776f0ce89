#include "vyo_explorer/viewer_3d/viewer_3d.hpp"

#include "vyo_explorer/widgets/elide.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "orvane_core/edit/move_camera/move_camera.hpp"
#include <imgui_internal.h>

#include "orvane_core_base/numeric/check.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/scene_renderer/scene_renderer.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/viewport_camera/righting.hpp"
#include "vyo_explorer/viewport_camera/vector_math.hpp"

namespace vyo_explorer::viewer_3d {

namespace {

constexpr ImU32 overlay_grey = IM_COL32(141, 141, 141, 180);
constexpr ImU32 banner_gold = IM_COL32(235, 215, 150, 255);
constexpr std::array<ImU32, 3> axis_colours = {IM_COL32(255, 0, 0, 255), IM_COL32(0, 255, 0, 255),
                                               IM_COL32(80, 80, 255, 255)};

// Dear ImGui blends straight alpha; the grid's colour is given premultiplied.
ImU32 from_premultiplied(int r, int g, int b, int a) {
  if (a == 0) return 0;
  auto un = [a](int c) { return std::min(255, static_cast<int>(std::lround(c * 255.0 / a))); };
  return IM_COL32(un(r), un(g), un(b), a);
}

// A GUI coordinate in physical pixels from the panel's corner, saturated to the u32 range.
std::uint32_t to_pixel(float offset_points, float scale) {
  const double v = static_cast<double>(offset_points) * scale;
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

PanelPixel pixel_of(const ScreenRect& body, ImVec2 p, float scale) {
  return {to_pixel(p.x - body.min.x, scale), to_pixel(p.y - body.min.y, scale)};
}

enum class Align { LeftTop, CentreTop, LeftBottom, RightBottom, Centre };

// Paints the text aligned on `at`; gives the rectangle it took.
ImRect text_at(ImDrawList* list, ImVec2 at, Align align, float size, ImU32 colour, std::string_view text) {
  ImFont* font = ImGui::GetFont();
  const ImVec2 extent = font->CalcTextSizeA(size, std::numeric_limits<float>::max(), 0.0f, text.data(),
                                            text.data() + text.size());
  ImVec2 p = at;
  switch (align) {
    case Align::LeftTop:
      break;
    case Align::CentreTop:
      p.x -= extent.x / 2;
      break;
    case Align::LeftBottom:
      p.y -= extent.y;
      break;
    case Align::RightBottom:
      p.x -= extent.x;
      p.y -= extent.y;
      break;
    case Align::Centre:
      p.x -= extent.x / 2;
      p.y -= extent.y / 2;
      break;
  }
  list->AddText(font, size, p, colour, text.data(), text.data() + text.size());
  return ImRect(p, ImVec2(p.x + extent.x, p.y + extent.y));
}

// A painted line that the widget listing shows too, as a label named by `key`.
void overlay_line(ImDrawList* list, ImVec2 at, Align align, ImU32 colour, std::string_view text, std::string_view key) {
  const ImRect taken = text_at(list, at, align, 12.0f, colour, text);
  vyo_explorer::widgets::Registry* registry = vyo_explorer::widgets::current_registry();
  if (registry == nullptr) return;
  vyo_explorer::widgets::Record record;
  const std::string name = std::string(text) + "##" + std::string(key);
  record.id = ImGui::GetID(name.c_str());
  record.window = ImGui::GetCurrentWindowRead() != nullptr ? ImGui::GetCurrentWindowRead()->Name : "";
  record.name = name;
  record.label = std::string(text);
  record.role = vyo_explorer::widgets::Role::Label;
  record.rect = vyo_explorer::widgets::Rect{taken.Min.x, taken.Min.y, taken.GetWidth(), taken.GetHeight()};
  record.value = std::string(text);
  registry->add(std::move(record));
}

void draw_grid(ImDrawList* list, const camera::ViewportCamera& cam, const ScreenRect& body, float length_scale) {
  const double five = 5.0 * static_cast<double>(length_scale);
  const double u = five > 0.0 ? std::pow(10.0, std::round(std::log10(five))) : 1.0;
  const double e = 10.0 * u;
  const ImU32 grid = from_premultiplied(39, 39, 39, 100);
  auto segment = [&](const Vec3& a, const Vec3& b, ImU32 colour, float width) {
    if (const auto line = cam.project_line_clipped(a, b, body)) list->AddLine(line->first, line->second, colour, width);
  };
  for (int k = -10; k <= 10; ++k) {
    const double c = k * u;
    segment({c, -e, 0.0}, {c, e, 0.0}, grid, 1.0f);
    segment({-e, c, 0.0}, {e, c, 0.0}, grid, 1.0f);
  }
  for (int axis = 0; axis < 3; ++axis) {
    Vec3 end{0.0, 0.0, 0.0};
    end[axis] = 2.0 * u;
    segment({0.0, 0.0, 0.0}, end, axis_colours[axis], 2.0f);
  }
}

void draw_gizmo(ImDrawList* list, const camera::ViewportCamera& cam, const ScreenRect& body) {
  const ImVec2 c(body.min.x + 40.0f, body.max.y - 40.0f);
  const auto view = cam.camera.view_matrix();
  static constexpr std::array<const char*, 3> names = {"X", "Y", "Z"};
  std::array<ImVec2, 3> ends;
  for (int axis = 0; axis < 3; ++axis) {
    ends[axis] = ImVec2(c.x + 25.0f * static_cast<float>(view[0][axis]), c.y - 25.0f * static_cast<float>(view[1][axis]));
    list->AddLine(c, ends[axis], axis_colours[axis], 2.0f);
  }
  // The letters over all three lines: an axis seen end-on puts its letter where the others start.
  for (int axis = 0; axis < 3; ++axis) text_at(list, ends[axis], Align::Centre, 10.0f, axis_colours[axis], names[axis]);
}

// The moved image's banner, while a camera lock is on this node.
void draw_lock_banner(ImDrawList* list, const camera_lock::CameraLock& lock, const camera::ViewportCamera& cam,
                      const scene::SceneNode& node, const ScreenRect& body) {
  const camera_lock::LockNode lock_node{node.id.value, node.label, &node.recon(), &node.edited(),
                                        node.history.current_version().transform};
  const auto pending = camera_lock::pending_pose(cam, lock_node);
  const auto live = orvane_core::edit::move_camera::residual_quantiles_px(lock.camera, pending, lock.samples);
  const auto lines = camera_lock::banner_lines(camera_lock::image_short_name(node.recon(), lock.image), node.label,
                                               live, lock.stored_residual);
  const float centre = (body.min.x + body.max.x) / 2.0f;
  const ImVec2 top_left(centre - 160.0f, body.min.y + 32.0f);
  const ImVec2 bottom_right(centre + 160.0f, top_left.y + 10.0f + 16.0f * static_cast<float>(lines.size()));
  list->AddRectFilled(top_left, bottom_right, IM_COL32(16, 16, 20, 210), 4.0f);
  list->AddRect(top_left, bottom_right, banner_gold, 4.0f, 0, 1.0f);
  static constexpr std::array<std::string_view, 3> keys = {"viewport_lock_banner_0", "viewport_lock_banner_1",
                                                            "viewport_lock_banner_2"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    overlay_line(list, ImVec2(centre, top_left.y + 5.0f + 16.0f * static_cast<float>(i)), Align::CentreTop,
                 banner_gold, lines[i], keys[i % keys.size()]);
  }
}

}  // namespace

NodeFrame node_frame(const scene::SceneNode& node) {
  return NodeFrame{node.id.value, &node.recon(), node.history.current_version().transform};
}

void Viewer3D::show(state::AppState& app, const ShowInputs& in) {
  repaint = false;
  cursor.reset();
  attach_lock(app.camera_lock);
  const scene::SceneNode* found = app.node(in.node);
  if (found == nullptr) return;
  const scene::SceneNode& node = *found;
  // 1. The version in view.
  ORVANE_CHECK(!node.history.current_version().released(), "the cursor never rests on a released version");

  ImGuiIO& io = ImGui::GetIO();
  const ScreenRect body = in.body;
  const float width = body.max.x - body.min.x, height = body.max.y - body.min.y;
  const float scale = io.DisplayFramebufferScale.x > 0.0f ? io.DisplayFramebufferScale.x : 1.0f;
  const double now = ImGui::GetTime();
  const double dt = io.DeltaTime;
  if (!(width > 0.0f && height > 0.0f)) {
    viewport_px = {0, 0};
    hover_request.reset();
    click_request.reset();
    return;
  }

  // 2. The whole body senses clicks and drags.
  ImGui::SetCursorScreenPos(body.min);
  const vyo_explorer::widgets::Response panel =
      vyo_explorer::widgets::drag_area("viewer_3d", ImVec2(width, height), node.label);
  const bool pointer_known = ImGui::IsMousePosValid();

  // 3. Alt: a double tap pins the target indicator. A tap counts from when it was made, so a slow frame
  // between two quick taps does not part them.
  alt_down = io.KeyAlt;
  if (alt_down && !alt_was_down) {
    const double pressed = in.alt_pressed_at.value_or(now);
    if (pressed - last_alt_press < 0.3) {
      target_pinned = !target_pinned;
      last_alt_press = -1.0;
    } else {
      last_alt_press = pressed;
    }
  }
  alt_was_down = alt_down;

  // 4. Flying.
  const Modifiers held = modifiers_from_io(io);
  flying = false;
  if (!io.WantTextInput && !held.ctrl_or_command()) {
    for (int key : {keys::W, keys::A, keys::S, keys::D, keys::R, keys::F, keys::Q, keys::E}) flying = flying || io.KeysDown[key];
  }

  // 5. The target indicator's fade.
  time = static_cast<float>(now);
  const float goal = alt_down || target_pinned ? 1.0f : 0.0f;
  const float step = 5.0f * static_cast<float>(dt);
  target_opacity = std::clamp(goal > target_opacity ? target_opacity + step : target_opacity - step, 0.0f, 1.0f);
  if (target_opacity > 0.0f && target_opacity < 1.0f) repaint = true;

  // 6. The camera animation.
  const AnimationFrame animated = step_animation(animation, camera, camera_view, now);
  if (animated.repaint) repaint = true;
  if (animated.flash) target_flash = now;

  // 7. Frame the node the first time it has points.
  if (!fitted && node.recon().point_count() > 0) {
    const scene::FitPoints fit = scene::FitPoints::of(node);
    if (const auto framed = camera.compute_fit(fit.points, fit.directions, maintain_z_up, width / height)) {
      camera.camera = framed->camera;
      camera.world_up = framed->world_up;
    }
    fitted = true;
  }

  // 8. Bench handles take the pointer before the camera does.
  const bool bench_busy = handle_bench_drag(in, body);

  // 9. Pointer drags, wheel, gestures, pinch, fly keys and keys.
  const bool any_down = io.MouseDown[0] || io.MouseDown[1] || io.MouseDown[2];
  const bool moved = io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f;
  const bool dragged = (panel.active && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) ||
                       (panel.hovered && any_down && moved);
  handle_input(app, node, in, body, dragged && pointer_known, bench_busy);

  // 10. Primary clicks leave a pick request; secondary clicks open the context menus.
  if (panel.hovered && io.MouseClicked[0]) press_was_double_ = io.MouseDoubleClicked[0];
  const float threshold = io.MouseDragThreshold;
  if (!bench_busy && panel.clicked && pointer_known && io.MouseDragMaxDistanceSqr[0] <= threshold * threshold) {
    click_request = pixel_of(body, io.MousePos, scale);
    click_alt = alt_down;
    click_double = press_was_double_;
    click_pixels_per_point = scale;
    click_rect = body;
  }
  show_popups(in, body, panel);

  // 11. Levelling.
  const bool rights = maintain_z_up && !camera_view && !locked() && animation.idle();
  if (righting::apply(camera, righting_speed, rights, dt)) repaint = true;
  if (!rights) righting_speed = 0.0;

  // 12. The pixel under the pointer.
  if (panel.hovered && pointer_known) {
    hover_request = pixel_of(body, io.MousePos, scale);
  } else {
    hover_request.reset();
  }

  // 13. What the renderer reads.
  const Vec3 target_cam = camera.camera.world_to_camera(camera.camera.target());
  target_view = {static_cast<float>(target_cam[0]), static_cast<float>(target_cam[1]),
                 static_cast<float>(-target_cam[2])};
  viewport_px = {to_pixel(width, scale), to_pixel(height, scale)};

  ImDrawList* list = ImGui::GetWindowDrawList();
  list->PushClipRect(body.min, body.max, true);
  // 14. The scene, or the empty background.
  const std::optional<std::uint64_t> texture =
      in.scene_texture ? in.scene_texture
      : in.renderer != nullptr ? in.renderer->gui_texture_id() : std::optional<std::uint64_t>();
  if (texture) {
    // GL keeps the image's rows bottom-up: v runs from 1 at the top to 0 at the bottom.
    list->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(*texture)), body.min, body.max,
                   ImVec2(0, 1), ImVec2(1, 0), IM_COL32_WHITE);
  } else {
    list->AddRectFilled(body.min, body.max, IM_COL32(30, 30, 35, 255));
  }
  // 15–16. Grid, axes and the corner gizmo.
  if (app.layer_grid) draw_grid(list, camera, body, app.length_scale);
  draw_gizmo(list, camera, body);

  // 17. The target indicator's state.
  target_visible = alt_down || target_pinned || target_flash.has_value();
  if (target_visible) {
    target_spin += dt * std::numbers::pi / 6.0;
    if (target_spin >= 2.0 * std::numbers::pi) target_spin -= 2.0 * std::numbers::pi;
    repaint = true;
  }
  target_pulse = {1.0f, 1.0f};
  if (target_flash) {
    const double e = now - *target_flash;
    if (e > 0.3) {
      target_flash.reset();
    } else {
      const double p = (1.0 - e / 0.3) * (1.0 - e / 0.3);
      target_pulse = {static_cast<float>(1.0 + 0.5 * p), static_cast<float>(1.0 + p)};
    }
  }

  // 18. The bench figure, with the drag's preview.
  build_bench_figure(in);

  // 19. The camera-lock banner.
  if (app.camera_lock && app.camera_lock->node == node.id.value) {
    draw_lock_banner(list, *app.camera_lock, camera, node, body);
  }

  // 20–24. Text lines.
  ImFont* font = ImGui::GetFont();
  const auto text_width = [font](std::string_view t) {
    return font->CalcTextSizeA(12.0f, FLT_MAX, 0.0f, t.data(), t.data() + t.size()).x;
  };
  // The lines drop whole words where the viewport is narrower than they are.
  const auto fitted = [&](std::string_view text, float room) { return vyo_explorer::elide::words(text, text_width, room); };
  const float room = body.max.x - body.min.x - 20.0f;
  const double fps = dt > 0.0 ? 1.0 / dt : 0.0;
  const std::string stats = overlay::scene_stats_text(app.nodes, app.solo, app.show_frame_rate, fps);
  const std::string position = overlay::position_text(camera.camera.position);
  // The counts keep the room left of the centred position; where that leaves them less than their first
  // item, the position gives way to them.
  const float centre = (body.min.x + body.max.x) / 2;
  const float left = body.min.x + 10;
  // The display controls (the gear of a narrow viewport, or their open panel) are drawn over the lines
  // of the band they stand in: a line there stops short of them, and one that would keep less than its
  // first word beside them goes below them with the lines after it.
  const auto level_with_controls = [&](float y) { return hud_rect && hud_rect->min.y < y + 14.0f && hud_rect->max.y > y; };
  const auto room_at = [&](float y) { return level_with_controls(y) ? std::min(room, hud_rect->min.x - 8.0f - left) : room; };
  const auto placed = [&](float y, std::string_view text, std::string_view separator) {
    const std::string_view first = text.substr(0, text.find(separator));
    const bool below = level_with_controls(y) && !fitted(text, room_at(y)).starts_with(first) &&
                       hud_rect->max.y + 18.0f <= body.max.y;
    return below ? hud_rect->max.y + 4.0f : y;
  };
  const std::string_view first_item = std::string_view(stats).substr(0, stats.find(" | "));
  float y = placed(body.min.y + 10, stats, " | ");
  const float stats_room = room_at(y);
  const float position_half = text_width(position) / 2;
  const bool position_clear =
      y == body.min.y + 10 && !(level_with_controls(y) && centre + position_half + 8.0f > hud_rect->min.x);
  std::string shown_stats = fitted(stats, std::min(centre - position_half - 12.0f - left, stats_room));
  const bool show_position = position_clear && shown_stats.starts_with(first_item);
  if (!show_position) shown_stats = fitted(stats, stats_room);
  overlay_line(list, ImVec2(left, y), Align::LeftTop, overlay_grey, shown_stats, "viewport_stats");
  // The status, busy and patch-bitmap lines below it, each in the room its band leaves.
  const std::pair<const std::optional<std::string>*, const char*> below[] = {
      {&in.status_line, "viewport_status"}, {&in.busy, "viewport_busy"}, {&in.making, "viewport_patch_bitmaps"}};
  for (const auto& [text, key] : below) {
    if (!*text) continue;
    const std::string_view line = **text;
    y = placed(y + 18.0f, line, " ");
    overlay_line(list, ImVec2(left, y), Align::LeftTop, banner_gold, fitted(line, room_at(y)), key);
  }
  if (show_position) {
    overlay_line(list, ImVec2(centre, body.min.y + 10), Align::CentreTop, overlay_grey, position, "viewport_position");
  }
  const bool show_depth = in.hover_depth && *in.hover_depth > 0.0f;
  const std::string hover =
      overlay::hover_overlay_text(app.nodes, in.hover_target, show_depth, show_depth ? *in.hover_depth : 0.0);
  if (!hover.empty()) {
    // Narrower than the viewport (or the room the display controls leave it), it breaks between its
    // words, so that the depth is never cut.
    overlay_line(list, ImVec2(body.min.x + 10, body.max.y - 30), Align::LeftBottom, overlay_grey,
                 vyo_explorer::elide::wrap_words(hover, text_width, room_at(body.max.y - 44.0f)), "viewport_hover");
  }
  if (app.show_controls_help) {
    // It ends short of the display controls where their open panel reaches down to its line.
    const float help_right = level_with_controls(body.max.y - 24.0f) ? hud_rect->min.x - 8.0f : body.max.x - 10;
    overlay_line(list, ImVec2(help_right, body.max.y - 10), Align::RightBottom, overlay_grey,
                 fitted("Drag: orbit | Shift: pan | Scroll: zoom | Alt+drag: free-look | WASD: fly | Alt: target",
                        std::min(room, help_right - left)),
                 "viewport_help");
  }
  list->PopClipRect();
}

}  // namespace vyo_explorer::viewer_3d
