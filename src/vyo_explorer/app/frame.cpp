#include "vyo_explorer/scene_renderer/gl_objects.hpp"

#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <algorithm>
#include <functional>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include "vyo_explorer/app/app.hpp"
#include "vyo_explorer/app/menus.hpp"
#include "vyo_explorer/app/modals.hpp"
#include "vyo_explorer/app/platform.hpp"
#include "vyo_explorer/widgets/fitted.hpp"
#include "vyo_explorer/dock_tabs/image_detail_tab.hpp"
#include "vyo_explorer/mcp/image_detail_view.hpp"
#include "vyo_explorer/dock/drag.hpp"
#include "vyo_explorer/dock/placement.hpp"
#include "vyo_explorer/dock/tab.hpp"
#include "vyo_explorer/dock_tabs/tab_context.hpp"
#include "vyo_explorer/mcp/dispatch.hpp"
#include "vyo_explorer/mcp/edit_reply.hpp"
#include "vyo_explorer/state/camera_edits.hpp"
#include "vyo_explorer/mcp/server/server.hpp"
#include "vyo_explorer/window/glfw_window_host.hpp"

namespace vyo_explorer {

namespace {

// The GUI pass phase: the toolkit's name and " pass".
inline constexpr const char* GUI_PASS_PHASE = "Dear ImGui pass";
// Points between docked panels, where the window's clear colour shows.
inline constexpr float PANEL_GAP = 2.0f;

// A reconstruction whose data an edit or a finished job replaced: the `.sift` cache and every panel
// let go of what they hold of it.
void forget_replaced(state::AppState& state, dock::Panels& panels, scene::ReconId id) {
  state.forget_images_of(id);
  app::menu::forget_selected(id, panels);
}

}  // namespace

void App::handle_requests() {
  for (auto it = waiting_answers_.begin(); it != waiting_answers_.end();) {
    if (const auto* view = std::get_if<mcp::deferred::ImageDetailView>(&it->deferred)) {
      if (auto answer = mcp::display::pending_view_reply(state, *view)) {
        it->reply.send(std::move(*answer));
        it = waiting_answers_.erase(it);
      } else {
        ++it;
      }
      continue;
    }
    // A background operation's answer, once it landed or ran past the wait.
    if (const auto* late = std::get_if<mcp::deferred::Background>(&it->deferred)) {
      if (auto settled = mcp::edit::background_reply(state, *late)) {
        it->reply.send(settled->has_value() ? mcp::ToolResult(mcp::ToolOutput::json_output(std::move(**settled)))
                                            : mcp::ToolResult(std::unexpected(settled->error())));
        it = waiting_answers_.erase(it);
        continue;
      }
    }
    ++it;
  }
  if (!waiting_answers_.empty()) request_redraw();
  if (!mcp_requests_) return;
  if (mcp::server::note_server_stopped(state, *mcp_requests_)) return;
  std::vector<mcp::Command> commands;
  std::vector<mcp::ReplySender> replies;
  for (mcp::Request& request : mcp_requests_->drain()) {
    // A call the MCP thread already gave up on is not applied.
    if (!request.reply.take()) continue;
    commands.push_back(std::move(request.command));
    replies.push_back(std::move(request.reply));
  }
  if (commands.empty()) return;
  window::GlfwWindowHost host(window_);
  dock::observe_window(state.window, host);
  mcp::ViewportView view;
  view.render_size = viewport.viewport_px;
  view.viewer = &viewport;
  if (viewport.camera_view) view.looking_through = std::array{viewport.camera_view->recon, viewport.camera_view->image};
  // Edits and views end a camera lock first; history moves put a look-through view back on its image.
  view.exit_camera_lock = [this](std::optional<std::uint32_t> node) -> std::optional<std::uint32_t> {
    if (!state.camera_lock) return std::nullopt;
    camera_lock::LockViewport v{state.camera_lock, viewport.motion()};
    const camera_lock::LockHost lock_host = state::lock_host(state);
    return node ? camera_lock::exit_implicitly_for(v, lock_host, *node) : camera_lock::exit_implicitly(v, lock_host);
  };
  view.resnap_camera_view = [this] {
    camera_lock::LockViewport v{state.camera_lock, viewport.motion()};
    camera_lock::resnap_camera_view(v, state::lock_host(state));
  };
  mcp::Agent agent{state, view, host, state.window};
  mcp::Applied applied = mcp::apply_as_agent(agent, commands);
  for (const std::uint32_t id : applied.touched) forget_replaced(state, panels, scene::ReconId{id});
  for (std::size_t i = 0; i < commands.size(); ++i) {
    mcp::Outcome& outcome = applied.outcomes[i];
    if (auto* now = std::get_if<mcp::ToolResult>(&outcome)) {
      replies[i].send(std::move(*now));
    } else if (std::holds_alternative<mcp::deferred::Background>(std::get<mcp::Deferred>(outcome)) ||
               std::holds_alternative<mcp::deferred::ImageDetailView>(std::get<mcp::Deferred>(outcome))) {
      waiting_answers_.push_back(WaitingAnswer{std::move(std::get<mcp::Deferred>(outcome)), std::move(replies[i])});
      request_redraw();
    } else if (auto* input = std::get_if<mcp::deferred::Input>(&std::get<mcp::Deferred>(outcome))) {
      mcp_input_.push(mcp::input::PendingInput(std::move(input->input)), std::move(replies[i]));
      request_redraw();
    } else if (std::holds_alternative<mcp::deferred::Screenshot>(std::get<mcp::Deferred>(outcome)) ||
               std::holds_alternative<mcp::deferred::Widgets>(std::get<mcp::Deferred>(outcome))) {
      mcp_deferred_.push_back(WaitingAnswer{std::move(std::get<mcp::Deferred>(outcome)), std::move(replies[i])});
      request_redraw();
    } else {
      replies[i].send(std::unexpected(mcp::ToolError::make(
          fmt::format("The tool {} is not built into this viewer yet.", mcp::tool_name(commands[i])))));
    }
  }
}

namespace {

// The main viewport's work area as this frame's menu bar leaves it. The viewport's own work area takes the
// side bars of the frame before, so on the first frame the dock would start under the menu bar.
ImRect work_area() { return static_cast<const ImGuiViewportP*>(ImGui::GetMainViewport())->GetBuildWorkRect(); }

// A tab's close button: a vector cross, its text kept as the button's label.
bool close_button(const char* id, float width) {
  const float side = ImGui::GetFrameHeight();
  ImGui::PushID(id);
  const bool pressed = ImGui::InvisibleButton("Close", ImVec2(width, side));
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  // The cross stays square, centred in a narrower button.
  a.x += (width - side) / 2;
  b.x -= (width - side) / 2;
  const ImU32 colour = ImGui::GetColorU32(ImGui::IsItemHovered() ? ImGuiCol_Text : ImGuiCol_TextDisabled);
  const float inset = side * 0.28f;
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddLine(ImVec2(a.x + inset, a.y + inset), ImVec2(b.x - inset, b.y - inset), colour, 1.5f);
  list->AddLine(ImVec2(a.x + inset, b.y - inset), ImVec2(b.x - inset, a.y + inset), colour, 1.5f);
  ImGui::PopID();
  return pressed;
}

// The leaf's close-all button at the right end of its tab row: a boxed cross.
bool close_all_button(std::size_t surface, std::size_t index) {
  const float side = ImGui::GetFrameHeight();
  char id[48];
  fmt::format_to_n(id, sizeof id - 1, "Close all##{} {}", surface, index).out[0] = '\0';
  const bool pressed =
      vyo_explorer::widgets::hit_area(id, ImVec2(side, side), "Close all", {.hover = "Close every tab here"})
          .clicked;
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  const ImU32 colour = ImGui::GetColorU32(ImGui::IsItemHovered() ? ImGuiCol_Text : ImGuiCol_TextDisabled);
  const float box = side * 0.2f, inset = side * 0.36f;
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRect(ImVec2(a.x + box, a.y + box), ImVec2(b.x - box, b.y - box), colour, 0.0f, 0, 1.0f);
  list->AddLine(ImVec2(a.x + inset, a.y + inset), ImVec2(b.x - inset, b.y - inset), colour, 1.5f);
  list->AddLine(ImVec2(a.x + inset, b.y - inset), ImVec2(b.x - inset, a.y + inset), colour, 1.5f);
  return pressed;
}

// One leaf: its tab row and the active tab's body. Gives the tabs the person closed, in tab order. The
// main area's leaves are windows of their own behind everything; a floating window's are its children,
// so they come to the front with it.
std::vector<dock::Tab> draw_leaf(dock::TabContext& ctx, dock::DockNode& node, std::size_t surface,
                                   std::size_t index, bool floating, dock::DockState& live,
                                   dock::DropScene& scene) {
  const dock::Rect& area = *node.area;
  const float w = area.max[0] - area.min[0] - PANEL_GAP, h = area.max[1] - area.min[1] - PANEL_GAP;
  if (w <= 0.0f || h <= 0.0f) return {};
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 0.0f);
  char id[48];
  fmt::format_to_n(id, sizeof id - 1, "##dock {} leaf {}", surface, index).out[0] = '\0';
  constexpr ImGuiWindowFlags leaf_flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                          ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                          ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollbar |
                                          ImGuiWindowFlags_NoScrollWithMouse;
  if (floating) {
    ImGui::SetCursorScreenPos(ImVec2(area.min[0] + PANEL_GAP / 2, area.min[1] + PANEL_GAP / 2));
    ImGui::BeginChild(id, ImVec2(w, h), false, leaf_flags);
  } else {
    ImGui::SetNextWindowPos(ImVec2(area.min[0] + PANEL_GAP / 2, area.min[1] + PANEL_GAP / 2));
    ImGui::SetNextWindowSize(ImVec2(w, h));
    ImGui::Begin(id, nullptr, leaf_flags | ImGuiWindowFlags_NoBringToFrontOnFocus);
  }
  ImGui::PopStyleVar(4);
  if (node.active >= node.tabs.size()) node.active = 0;
  std::vector<dock::Tab> closed;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(1.0f, 0.0f));
  // Tabs too wide for their row share it by whole words, the front tab's title first; each is whole on
  // hover.
  // Each tab takes its padding and its close button, with 4 points between tabs and before the leaf's
  // close-all button.
  const auto room_with = [&](float close_width) {
    const float tab_extra = 2 * ImGui::GetStyle().FramePadding.x + close_width;
    return std::max(ImGui::GetContentRegionAvail().x - ImGui::GetFrameHeight() - 4.0f -
                        tab_extra * float(node.tabs.size()) - 4.0f * float(node.tabs.size() - 1),
                    0.0f);
  };
  float titles_wide = 0.0f;
  for (const dock::Tab tab : node.tabs) titles_wide += ImGui::CalcTextSize(dock::TabContext::title(tab).data()).x;
  const bool squeezed = titles_wide > room_with(ImGui::GetFrameHeight());
  // A squeezed row's close buttons are narrower, leaving the titles more of it.
  const float close_width = squeezed ? std::round(ImGui::GetFrameHeight() * 0.7f) : ImGui::GetFrameHeight();
  const float titles_room = room_with(close_width);
  // An equal share each while the front title keeps a word in it; else the front title's words first.
  const float share = titles_room / float(node.tabs.size());
  const std::string_view front_title = dock::TabContext::title(node.tabs[node.active]);
  std::string front_shown = vyo_explorer::widgets::fit_words(front_title, share);
  float others_room = share;
  if (front_shown == "\u2026") {
    const float least = ImGui::CalcTextSize("\u2026").x;
    const float front_room = titles_room - least * float(node.tabs.size() - 1);
    front_shown = vyo_explorer::widgets::fit_words(front_title, front_room);
    // Its first word with the "…" against it, a blank narrower, before nothing of it at all.
    const std::size_t word = std::min(front_title.find(' '), front_title.size());
    const std::string first = std::string(front_title.substr(0, word)) + "\u2026";
    if (front_shown == "\u2026" && word < front_title.size() && ImGui::CalcTextSize(first.c_str()).x <= front_room)
      front_shown = first;
    if (node.tabs.size() > 1)
      others_room = (titles_room - ImGui::CalcTextSize(front_shown.c_str()).x) / float(node.tabs.size() - 1);
  }
  for (std::size_t t = 0; t < node.tabs.size(); ++t) {
    if (t > 0) ImGui::SameLine(0.0f, 4.0f);
    const std::string_view title = dock::TabContext::title(node.tabs[t]);
    const std::string shown = !squeezed            ? std::string(title)
                              : t == node.active ? front_shown
                                                 : vyo_explorer::widgets::fit_words(title, others_room);
    char label[64];
    fmt::format_to_n(label, sizeof label - 1, "{}##tab{}", shown, t).out[0] = '\0';
    const bool active = t == node.active;
    ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(active ? ImGuiCol_TabActive : ImGuiCol_FrameBg));
    // Recorded, so the widget listing names the tab.
    const bool pressed =
        vyo_explorer::widgets::button(label, {.hover = shown == title ? std::string_view() : title}).clicked;
    if (pressed) node.active = t;
    // A press may become a drag of the tab to another place.
    const ImVec2 tab_min = ImGui::GetItemRectMin(), tab_max = ImGui::GetItemRectMax();
    scene.tabs.push_back(dock::TabSlot{surface, index, t, dock::Rect{{tab_min.x, tab_min.y}, {tab_max.x, tab_max.y}}});
    if (ImGui::IsItemActivated() && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
      const ImVec2 at = ImGui::GetIO().MouseClickedPos[0];
      live.drag = dock::TabDrag{node.tabs[t], {at.x, at.y}, {at.x - tab_min.x, at.y - tab_min.y}};
    }
    ImGui::PopStyleColor();
    // The tab's own menu on a secondary click.
    vyo_explorer::widgets::Response tab_response;
    tab_response.clicked = pressed;
    if (const dock::context_menu::Popup menu = dock::context_menu::on_secondary_click(tab_response); menu.begin()) {
      if (vyo_explorer::widgets::menu_item("Close").clicked) closed.push_back(node.tabs[t]);
      ImGui::EndPopup();
    }
    ImGui::SameLine(0.0f, 0.0f);
    if (close_button(label, close_width)) closed.push_back(node.tabs[t]);
  }
  // Right-aligned when the row leaves room for it, else after the last tab.
  const float side = ImGui::GetFrameHeight();
  ImGui::SameLine(0.0f, 4.0f);
  const float right = ImGui::GetWindowContentRegionMax().x - side;
  if (ImGui::GetCursorPosX() < right) ImGui::SetCursorPosX(right);
  if (close_all_button(surface, index)) closed = node.tabs;
  ImGui::PopStyleVar();
  if (node.body) {
    // The body is read from the tree being drawn: the model's own dock is empty during the pass.
    dock::Rect body = *node.body;
    body.min[0] += PANEL_GAP / 2;
    body.max[0] -= PANEL_GAP / 2;
    body.max[1] -= PANEL_GAP / 2;
    const dock::Tab tab = node.tabs[node.active];
    const ImVec2 size(body.max[0] - body.min[0], body.max[1] - body.min[1]);
    if (size.x > 0.0f && size.y > 0.0f) {
      ImGui::SetCursorScreenPos(ImVec2(body.min[0], body.min[1]));
      const bool bare = tab == dock::Tab::Viewer3D;
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, bare ? ImVec2(0.0f, 0.0f) : ImVec2(8.0f, 8.0f));
      ImGui::BeginChild(fmt::format("{}##body", dock::wire_name(tab)).c_str(), size, false,
                        bare ? ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse
                             : ImGuiWindowFlags_AlwaysUseWindowPadding);
      ImGui::PopStyleVar();
      ctx.ui(tab, body);
      ImGui::EndChild();
    }
  }
  if (floating) ImGui::EndChild();
  else ImGui::End();
  return closed;
}

// Where a floating window first appears when its layout gives no rectangle, and how big.
inline constexpr float FLOATING_OFFSET = 60.0f;
inline constexpr float FLOATING_W = 520.0f, FLOATING_H = 400.0f;

// One floating window: a movable, resizable window titled after its front panel, holding its surface's
// tree. Its close button closes every panel in it. Gives the tabs the person closed.
std::vector<dock::Tab> draw_floating(dock::TabContext& ctx, dock::Surface& surface, std::size_t index,
                                     dock::DockState& live, dock::DropScene& scene) {
  dock::DockTree& tree = surface.tree;
  const std::optional<std::size_t> front = tree.first_leaf();
  if (!front) return {};
  const dock::DockNode& lead = tree.nodes[*front];
  const std::string_view title = dock::TabContext::title(lead.tabs[lead.active < lead.tabs.size() ? lead.active : 0]);
  // The title follows the front panel; the identifier stays the surface's.
  const std::string label = fmt::format("{}###{}", title, dock::window_id(index));
  const ImVec2 corner = work_area().Min;
  if (const auto at = std::exchange(surface.next_position, std::nullopt)) {
    ImGui::SetNextWindowPos(ImVec2((*at)[0], (*at)[1]), ImGuiCond_Always);
  } else {
    const float step = FLOATING_OFFSET * float(index);
    ImGui::SetNextWindowPos(ImVec2(corner.x + step, corner.y + step), ImGuiCond_FirstUseEver);
  }
  if (const auto size = std::exchange(surface.next_size, std::nullopt)) {
    ImGui::SetNextWindowSize(ImVec2((*size)[0], (*size)[1]), ImGuiCond_Always);
  } else {
    ImGui::SetNextWindowSize(ImVec2(FLOATING_W, FLOATING_H), ImGuiCond_FirstUseEver);
  }
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(PANEL_GAP, PANEL_GAP));
  // Opaque, like the docked panels: what lies beneath would show through the panel's body.
  ImVec4 background = ImGui::GetStyleColorVec4(ImGuiCol_WindowBg);
  background.w = 1.0f;
  ImGui::PushStyleColor(ImGuiCol_WindowBg, background);
  bool open = true;
  const bool shown = ImGui::Begin(label.c_str(), &open,
                                  ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  std::vector<dock::Tab> closed;
  const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
  surface.screen_rect = dock::Rect{{pos.x, pos.y}, {pos.x + size.x, pos.y + size.y}};
  if (shown) {
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 max(pos.x + ImGui::GetWindowContentRegionMax().x, pos.y + ImGui::GetWindowContentRegionMax().y);
    tree.lay_out(dock::Rect{{min.x, min.y}, {max.x, max.y}}, ImGui::GetFrameHeight());
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
      dock::DockNode& node = tree.nodes[i];
      if (!node.is_leaf() || !node.area || node.tabs.empty()) continue;
      for (const dock::Tab tab : draw_leaf(ctx, node, index, i, true, live, scene)) closed.push_back(tab);
    }
  }
  ImGui::End();
  if (!open) {
    for (const dock::DockNode& node : tree.nodes) {
      if (node.is_leaf()) closed.insert(closed.end(), node.tabs.begin(), node.tabs.end());
    }
  }
  return closed;
}

// Escape while a tab is held lets it go where it was; the press is taken from the panels beneath.
void cancel_tab_drag_on_escape(dock::DockState& live) {
  ImGuiIO& io = ImGui::GetIO();
  const int key = ImGui::GetKeyIndex(ImGuiKey_Escape);
  if (!live.drag || live.drag->cancelled || key < 0 || !io.KeysDown[key] || io.KeysDownDuration[key] != 0.0f) return;
  live.drag->cancelled = true;
  // The tab's button lets go too, so the release clicks nothing.
  ImGui::ClearActiveID();
  io.KeysDownDuration[key] = 1e-6f;
}

// The floating-window surfaces in the order they are drawn, the front one first.
std::vector<std::size_t> windows_front_to_back(const dock::DockState& live) {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  std::vector<std::pair<int, std::size_t>> order;
  for (std::size_t s = 1; s < live.surfaces.size(); ++s) {
    if (live.surfaces[s].kind != dock::Surface::Kind::Window) continue;
    const ImGuiWindow* w = ImGui::FindWindowByName(("###" + dock::window_id(s)).c_str());
    order.emplace_back(w != nullptr ? g.Windows.index_from_ptr(g.Windows.find(const_cast<ImGuiWindow*>(w))) : -1, s);
  }
  std::sort(order.begin(), order.end(), std::greater<>());
  std::vector<std::size_t> out;
  for (const auto& [rank, s] : order) out.push_back(s);
  return out;
}

// Follows a pressed tab through this frame: while it is dragged, the place it would land is
// highlighted and its title follows the pointer; let go, it lands there.
void follow_tab_drag(dock::DockState& live, dock::DropScene& scene, const dock::Rect& work) {
  if (!live.drag) return;
  ImGuiIO& io = ImGui::GetIO();
  scene.work = work;
  scene.window_size = {std::min(FLOATING_W, work.max[0] - work.min[0]), std::min(FLOATING_H, work.max[1] - work.min[1])};
  scene.grab = live.drag->grab;
  scene.windows_front_to_back = windows_front_to_back(live);
  std::optional<std::array<float, 2>> pointer;
  if (ImGui::IsMousePosValid()) pointer = std::array{io.MousePos.x, io.MousePos.y};
  const dock::Tab tab = live.drag->tab;
  switch (dock::advance_drag(*live.drag, pointer, io.MouseDown[0], io.MouseDragThreshold)) {
    case dock::DragPhase::Pressed: return;
    case dock::DragPhase::Ended: live.drag.reset(); return;
    case dock::DragPhase::Dropped: {
      live.drag.reset();
      if (const auto target = dock::drop_target(live, tab, *pointer, scene)) (void)dock::drop_tab(live, tab, *target);
      return;
    }
    case dock::DragPhase::Dragging: break;
  }
  ImDrawList* fg = ImGui::GetForegroundDrawList();
  if (const auto target = dock::drop_target(live, tab, *pointer, scene)) {
    if (const auto r = dock::drop_highlight(live, *target, scene)) {
      ImVec4 fill = ImGui::GetStyleColorVec4(ImGuiCol_HeaderActive), edge = fill;
      fill.w = 0.3f;
      edge.w = 0.9f;
      const ImVec2 a((*r).min[0], (*r).min[1]), b((*r).max[0], (*r).max[1]);
      fg->AddRectFilled(a, b, ImGui::GetColorU32(fill));
      fg->AddRect(a, b, ImGui::GetColorU32(edge), 0.0f, 0, 2.0f);
    }
  }
  // The tab's title under the pointer, as its tab was held.
  const std::string_view title = dock::TabContext::title(tab);
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  const ImVec2 text = ImGui::CalcTextSize(title.data(), title.data() + title.size());
  const ImVec2 a(io.MousePos.x - live.drag->grab[0], io.MousePos.y - live.drag->grab[1]);
  const ImVec2 b(a.x + text.x + 2 * pad.x, a.y + text.y + 2 * pad.y);
  fg->AddRectFilled(a, b, ImGui::GetColorU32(ImGuiCol_TabActive, 0.85f));
  fg->AddText(ImVec2(a.x + pad.x, a.y + pad.y), ImGui::GetColorU32(ImGuiCol_Text), title.data(),
              title.data() + title.size());
  ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

}  // namespace

std::optional<std::uint64_t> App::scene_texture() const {
  // Dear ImGui's OpenGL backend names a texture by its GL name, which changes with every resize.
  if (!renderer_ || renderer_->width() == 0) return std::nullopt;
  const GLuint view = renderer_->edl_output_gui_view();
  if (view == 0) return std::nullopt;
  return view;
}

std::optional<double> App::alt_pressed_at() const {
  std::optional<double> at;
  for (const int key : {GLFW_KEY_LEFT_ALT, GLFW_KEY_RIGHT_ALT}) {
    if (const std::optional<double> t = window_events_.pressed_at(key)) at = std::min(at.value_or(*t), *t);
  }
  // As long before Dear ImGui's now as before the window's now when the frame began.
  if (!at) return std::nullopt;
  return ImGui::GetTime() - std::max(frame_window_time_ - *at, 0.0);
}

void App::dock_pass() {
  // 1. The dock leaves the model for the pass, so the tab viewer can borrow the whole model.
  dock::DockState live = std::exchange(state.dock, dock::DockState{});
  // 2. The panels drawn in this pass say again which viewed track is current.
  state.viewed_tracks.begin_pass();
  const ImRect screen = work_area();
  constexpr float margin = 8.0f;
  dock::TabContext ctx{.app = state,
                       .viewport = viewport,
                       .panels = panels,
                       .renderer = renderer_.get(),
                       .scene_texture = scene_texture(),
                       .hover_depth = hover_depth_,
                       .hover_target = hover_target_,
                       .gestures = {},
                       .gesture_counters = std::nullopt,
                       .touchpad_ok = false,
                       .scroll = app::platform::scroll_input(ImGui::GetIO(), false, false),
                       .viewport_drawn = false,
                       .viewport_body = std::nullopt,
                       .repaint = false,
                       .progress = gui_progress_,
                       .live_dock = &live,
                       .dialogs = file_dialogs.get(),
                       .textures = panel_textures_.get(),
                       .alt_pressed_at = alt_pressed_at()};
  std::vector<dock::Tab> closed;
  cancel_tab_drag_on_escape(live);
  dock::DropScene scene;
  const dock::Rect work{{screen.Min.x + margin, screen.Min.y + margin}, {screen.Max.x - margin, screen.Max.y - margin}};
  if (!live.surfaces.empty()) {
    dock::DockTree& tree = live.main_tree();
    if (!tree.is_empty()) {
      tree.lay_out(work, ImGui::GetFrameHeight());
      for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
        dock::DockNode& node = tree.nodes[i];
        if (!node.is_leaf() || !node.area || node.tabs.empty()) continue;
        for (const dock::Tab tab : draw_leaf(ctx, node, 0, i, false, live, scene)) closed.push_back(tab);
      }
    }
  }
  // The floating windows over the main area, in surface order.
  for (std::size_t s = 1; s < live.surfaces.size(); ++s) {
    dock::Surface& surface = live.surfaces[s];
    if (surface.kind != dock::Surface::Kind::Window || surface.tree.is_empty()) continue;
    for (const dock::Tab tab : draw_floating(ctx, surface, s, live, scene)) closed.push_back(tab);
  }
  follow_tab_drag(live, scene, work);
  // A tab closed twice in one frame (its cross and its menu) is one row.
  for (dock::Tab tab : closed) {
    if (live.remove_tab(tab)) ctx.on_close(tab);
  }
  if (!ctx.viewport_drawn) {
    // A hidden viewport has no pointer, and a click it left can no longer be read back.
    viewport.hover_request.reset();
    viewport.click_request.reset();
  }
  if (ctx.repaint) request_redraw();
  viewport_body = ctx.viewport_body;
  // 2. Back into the model; the empty stand-in is dropped.
  state.dock = std::move(live);
}

void App::carry_out_requests() {
  // 1-2. The viewport's, first: its point gesture opens Track View beside the viewport.
  if (auto gesture = std::exchange(viewport.point_gesture, std::nullopt)) {
    state.apply_point_gesture(*gesture, dock::Tab::Viewer3D);
  }
  if (const std::uint8_t mode = std::exchange(viewport.patch_reframe, std::uint8_t{255}); mode < 4) {
    (void)state.reframe_on_patch(viewport.patch_reframe_node, display_transform::PatchReframe(mode));
  }
  // 3-5. Image Detail's.
  if (auto gesture = std::exchange(panels.image_detail.point_gesture, std::nullopt)) {
    state.apply_point_gesture(*gesture, dock::Tab::ImageDetail);
  }
  if (auto aim = std::exchange(panels.image_detail.aim_request, std::nullopt)) {
    const double now = ImGui::GetTime();
    const scene::WorldPoint world = scene::world_point(state.nodes, aim->first, aim->second);
    viewer_3d::ViewportMotion motion = dock::viewport_motion(viewport);
    if (const auto* at = std::get_if<scene::WorldPosition>(&world)) {
      viewer_3d::turn_and_move_target_to(motion, at->xyz, now);
    } else if (const auto* dir = std::get_if<scene::WorldDirection>(&world)) {
      viewer_3d::turn_toward_bearing(motion, dir->xyz, now);
    }
  }
  if (auto cluster = std::exchange(panels.image_detail.cluster_request, std::nullopt))
    state.start_cluster_here(cluster->recon, cluster->image, cluster->pixel);
  if (auto job = std::exchange(panels.image_detail.pixel_job, std::nullopt)) {
    if (job->nearby)
      (void)state.start_find_nearby_tracks(job->recon, job->image, {double(job->pixel[0]), double(job->pixel[1])}, true,
                                           std::nullopt);
    else
      state.create_track_here(job->recon, job->image, job->pixel);
  }
  // 6. The Scene tree's double-click on a bench item.
  if (auto edit = std::exchange(panels.scene.edit_bench_item, std::nullopt)) state.edit_bench_item_at(edit->first, edit->second);
}

void App::run_gui_pass() {
  // The frame's requests start with what arrived since the last frame (the window's close button).
  app::MenuRequests requests = std::exchange(menu_requests, app::MenuRequests{});
  vyo_explorer::widgets::RecordingScope recording(widget_records);
  app::close_popup_on_escape();
  window::GlfwWindowHost host(window_);
  app::menu::Context menus{state, panels, viewport, host, *file_dialogs, requests};
  app::menu::show(menus);
  app::menu::shortcuts(menus);
  // Nothing with changes off disk is closed or quit without the person's answer.
  app::modals::Context modal{state, panels, *file_dialogs, requests};
  app::modals::show(modal);
  if (requests.quit) quit_requested = true;
  dock_pass();
  app::modals::keep_tooltips_off_dialogs();
  carry_out_requests();
  // A chooser that could not even be shown says so, rather than looking like a cancel.
  if (std::optional<std::string> failure = file_dialogs->take_failure()) {
    state.action_log.fail(action_log::Kind::File, std::move(*failure));
  }
}

bool App::gui_settling() {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  bool settling = false;
  std::vector<std::array<float, 5>> shapes;
  for (const ImGuiWindow* w : g.Windows) {
    if (!w->Active) continue;
    // A new or reopened window is hidden while it measures itself and fits its size over two frames.
    if (w->Appearing || w->AutoFitFramesX > 0 || w->AutoFitFramesY > 0 || w->HiddenFramesCannotSkipItems > 0 ||
        w->HiddenFramesCanSkipItems > 0 || w->HiddenFramesForRenderOnly > 0)
      settling = true;
    if (!(w->Flags & ImGuiWindowFlags_ChildWindow))
      shapes.push_back({float(w->ID), w->Pos.x, w->Pos.y, w->SizeFull.x, w->SizeFull.y});
  }
  // A window that moved or changed its size lays out its contents anew on the next frame; a run of such
  // frames is cut short, should a window never come to rest.
  if (shapes != window_shapes_ && gui_settle_run_ < 8) settling = true;
  window_shapes_ = std::move(shapes);
  gui_settle_run_ = settling ? gui_settle_run_ + 1 : 0;
  // A key typed in the frame a dialog opened is kept for the field the dialog gives the keyboard to.
  ImGuiIO& io = ImGui::GetIO();
  const bool focus_pending = (g.NavMoveSubmitted && (g.NavMoveFlags & ImGuiNavMoveFlags_FocusApi)) ||
                             g.NavNextActivateId != 0;
  hold_characters_ = focus_pending;
  if (!io.InputQueueCharacters.empty() && (focus_pending || settling) && g.ActiveId == 0) {
    window_events_.put_back_characters(io.InputQueueCharacters.begin(), io.InputQueueCharacters.end());
    io.InputQueueCharacters.resize(0);
    settling = true;
  }
  return settling;
}

void App::apply_cursor() {
  if (!cursor_sink_) return;
  using window::Cursor;
  Cursor cursor = Cursor::Arrow;
  const std::optional<Cursor> detail = std::exchange(panels.image_detail.cursor, std::nullopt);
  if (viewport.cursor) {
    cursor = *viewport.cursor;
  } else if (detail) {
    cursor = *detail;
  } else {
    switch (ImGui::GetMouseCursor()) {
      case ImGuiMouseCursor_TextInput: cursor = Cursor::Text; break;
      case ImGuiMouseCursor_ResizeAll: cursor = Cursor::Move; break;
      case ImGuiMouseCursor_ResizeNS: cursor = Cursor::ResizeVertical; break;
      case ImGuiMouseCursor_ResizeEW: cursor = Cursor::ResizeHorizontal; break;
      case ImGuiMouseCursor_ResizeNESW: cursor = Cursor::ResizeNeSw; break;
      case ImGuiMouseCursor_ResizeNWSE: cursor = Cursor::ResizeNwSe; break;
      case ImGuiMouseCursor_Hand: cursor = Cursor::PointingHand; break;
      case ImGuiMouseCursor_NotAllowed: cursor = Cursor::NotAllowed; break;
      default: break;
    }
  }
  cursor_sink_->set_cursor(cursor);
}

void App::run_ui_and_paint() {
  // 1. Nothing without the window and its GPU and GUI objects.
  if (window_ == nullptr || !gui_backends_ || !renderer_) return;
  ++frames_;
  glfwMakeContextCurrent(window_);
  ImGui::SetCurrentContext(gui_ctx_);

  // 2. The frame's collector.
  frame_collector_ = progress::Collector(state.action_log.detailed_timing());
  const orvane_progress::Progress progress = frame_collector_.progress();

  // 4. The background job.
  const background::Polled polled = state.poll_background_task();
  if (polled.replaced) forget_replaced(state, panels, *polled.replaced);
  if (polled.active) request_redraw();
  {
    bool active = false;
    for (const scene::ReconId id : state.poll_patch_bitmaps(active)) forget_replaced(state, panels, id);
    if (active) request_redraw();
  }
  // 5. The bench's live readings, before the panels read them.
  if (state.drive_bench_evaluation()) request_redraw();

  // 6. MCP requests, answered before anything else of the frame.
  handle_requests();

  // 7. The title, set only when its text changed.
  {
    std::string title = state.window_title();
    if (title != last_title_) {
      glfwSetWindowTitle(window_, title.c_str());
      last_title_ = std::move(title);
    }
  }

  // 8. A looked-through image of a node that went.
  if (viewport.camera_view && state.node(scene::ReconId{viewport.camera_view->recon}) == nullptr) {
    viewport.camera_view.reset();
  }

  // 9. The scene's targets follow the viewport body.
  if (viewport.viewport_px[0] > 0 && viewport.viewport_px[1] > 0) {
    renderer_->ensure_size(gui_textures_.get(), viewport.viewport_px[0], viewport.viewport_px[1]);
  }

  // The window as it is now, before the panels read it.
  {
    window::GlfwWindowHost host(window_);
    dock::observe_window(state.window, host);
  }

  // 10-11.
  const progress::Instant frame_start = std::chrono::steady_clock::now();
  prepare_uploads(progress);

  // 12. The scene render and the pick copy.
  {
    auto phase = progress.phase("scene render");
    const bool patches = state.layer_patches && state.patch_opacity > 0.0f;
    // The target indicator while Alt is held, the pin is on or a retarget flashes; the render draws it.
    if (viewport.target_visible) {
      const viewer_3d::camera::ViewportCamera& camera = viewport.camera;
      renderer_->update_target_uniforms(camera, camera.camera.target(), static_cast<float>(viewport.target_spin),
                                        viewport.target_pulse[1], state.target_size * viewport.target_pulse[0],
                                        state.target_fog, state.length_scale);
    } else {
      renderer_->hide_target_indicator();
    }
    renderer_->update_track_ray_uniforms(viewport.camera);
    renderer_->update_bench_track_uniforms(viewport.camera);
    // A frame that changed nothing the scene shows keeps the last image: only the GUI is drawn again.
    if (renderer_->render_if_changed(state.layer_points, state.layer_camera_images, patches,
                                     viewport.camera_view.has_value())) {
      // The bench figure over the finished image, as the viewport built it last frame.
      renderer_->render_bench_track();
    }
    // A pending click is read around its own pixel, so a pointer that moved since does not steal it.
    readback_pixel_ = viewport.click_request ? viewport.click_request : viewport.hover_request;
    if (readback_pixel_ && renderer_->width() > 0) {
      renderer_->copy_readback_region(readback_pixel_->x, readback_pixel_->y);
    }
  }

  // 13. The GUI pass.
  {
    auto phase = progress.phase(GUI_PASS_PHASE);
    gui_progress_ = phase.child();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    frame_window_time_ = glfwGetTime();
    window_events_.feed(ImGui::GetIO(), std::exchange(hold_characters_, false));
    if (!input_queue_.empty()) {
      const app::PointerInput next = input_queue_.front();
      input_queue_.pop_front();
      ImGuiIO& io = ImGui::GetIO();
      io.MousePos = ImVec2(next.x, next.y);
      io.MouseDown[0] = next.primary_down;
      io.MouseDown[1] = next.secondary_down;
      io.KeyAlt = next.alt;
      io.KeyShift = next.shift;
    }
    {
      // Trackpad pans become wheel input unless Ctrl or Command is held; the window library reports no
      // gestures on Linux, so the list stays empty there.
      ImGuiIO& io = ImGui::GetIO();
      const std::vector<viewer_3d::GestureEvent> pending;
      for (const app::platform::WheelEvent& wheel :
           app::platform::frame_gesture_wheel(pending, viewer_3d::modifiers_from_io(io))) {
        io.MouseWheelH += wheel.delta[0];
        io.MouseWheel += wheel.delta[1];
      }
    }
    feed_synthetic_input();
    ImGui::NewFrame();
    window_events_.mark_double_clicks(ImGui::GetIO());
    run_gui_pass();
    after_gui_pass();
    apply_cursor();
    if (gui_settling()) request_redraw();
    gui_progress_ = orvane_progress::Progress{};
    ImGui::Render();
  }

  // 15. The bench's evaluation again, after the pass's edits, before a frame can end early below.
  if (state.drive_bench_evaluation()) request_redraw();

  // 16. A failed action of the person brings the Action Log forward.
  if (dock::surface_failed_user_action(state.dock, state.action_log)) request_redraw();

  // 18. The window's framebuffer; a minimised window has none.
  int fb_w = 0, fb_h = 0;
  glfwGetFramebufferSize(window_, &fb_w, &fb_h);
  if (fb_w <= 0 || fb_h <= 0) return;

  // 19. The GUI over the window's clear colour.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDisable(GL_FRAMEBUFFER_SRGB);
  glDisable(GL_SCISSOR_TEST);
  glViewport(0, 0, fb_w, fb_h);
  glClearColor(0.1f, 0.1f, 0.12f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  std::optional<mcp::frame::SurfaceCopy> screenshot_copy = encode_screenshot_copy();

  // 21. Present.
  {
    auto phase = frame_collector_.phase("present");
    glfwSwapBuffers(window_);
  }

  // 22. Timing.
  state.action_log.settle(frame_start, frame_collector_.take());

  // 23. The pick readback.
  process_pick_readback();

  // 24. Screenshots and the other waiting agent replies.
  resolve_mcp_deferred(std::move(screenshot_copy));

}

}  // namespace vyo_explorer
