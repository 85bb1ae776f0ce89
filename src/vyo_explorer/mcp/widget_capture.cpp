// Reading a pass's widgets out of Dear ImGui: its window list gives the layers back to front, its popup
// stack the open menus and their openers, and the widget layer's records the widgets with their names.

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/mcp/panel_rect.hpp"
#include "vyo_explorer/mcp/widget_frame.hpp"

namespace vyo_explorer::mcp::widgets {

namespace {

namespace aw = vyo_explorer::widgets;

// The window that stands for a whole layer: child windows belong to their parent's, popups are their own.
ImGuiWindow* capture_layer_window(ImGuiWindow* w) {
  // The climb stops at a popup even when it carries the child flag, as nested menus do. A null
  // window passes through and comes back null, which the record loop relies on when a name matches
  // no window.
  while (w != nullptr && (w->Flags & ImGuiWindowFlags_ChildWindow) && !(w->Flags & ImGuiWindowFlags_Popup) &&
         w->ParentWindow != nullptr) {
    w = w->ParentWindow;
  }
  return w;
}

Role capture_role(aw::Role role) {
  switch (role) {
    case aw::Role::Button: return Role::Button;
    case aw::Role::Checkbox: return Role::CheckBox;
    case aw::Role::Label: return Role::Label;
    case aw::Role::DragFloat:
    case aw::Role::DragDouble:
    case aw::Role::DragInt: return Role::SpinButton;
    case aw::Role::Selectable:
    case aw::Role::Row: return Role::ListItem;
    case aw::Role::TextInput: return Role::TextInput;
    case aw::Role::MenuItem: return Role::MenuItem;
    case aw::Role::Slider: return Role::Slider;
    case aw::Role::Section: return Role::Section;
  }
  return Role::Unknown;
}

// The role alone gives the base sense, and capture adds the drag bit for a record that says it
// drags. A label senses nothing by itself.
std::uint8_t capture_sense(aw::Role role) {
  switch (role) {
    case aw::Role::Label: return 0;
    case aw::Role::DragFloat:
    case aw::Role::DragDouble:
    case aw::Role::DragInt:
    case aw::Role::Slider: return SENSE_CLICK | SENSE_DRAG;
    default: return SENSE_CLICK;
  }
}

// Numbers are formatted and a string is copied as it is; a bool gives nothing, because a
// checkbox's state travels in toggled instead.
std::optional<std::string> capture_value(const aw::Value& value) {
  if (const auto* d = std::get_if<double>(&value)) return fmt::format("{}", *d);
  if (const auto* i = std::get_if<std::int64_t>(&value)) return fmt::format("{}", *i);
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  return std::nullopt;
}

// Child windows draw over their parent's items, in the order the parent lists them.
void capture_draw_order(ImGuiWindow* w, std::unordered_map<ImGuiWindow*, std::size_t>& order) {
  // The size is read before the new key goes in, so numbers run from 0 in visiting order: a parent
  // gets 0, its first child 1, that child's own children come next, then the second child. The map
  // is shared by the layers, so numbering continues from one to the next.
  order[w] = order.size();
  for (ImGuiWindow* child : w->DC.ChildWindows) {
    // A popup is a layer of its own and is numbered when that layer is reached.
    if (child->Active && !(child->Flags & ImGuiWindowFlags_Popup)) capture_draw_order(child, order);
  }
}

std::optional<dock::Tab> tab_of_title(std::string_view title) {
  for (dock::Tab t : dock::all_tabs) {
    if (dock::title(t) == title) return t;
  }
  return std::nullopt;
}

}  // namespace

// The steps depend on each other: panel bodies, then layers with their draw order, then records
// sorted into those layers, then focus. Layer and widget rectangles stay in points, while the
// panel rectangles are in pixels; from_drawn does the final filtering and naming.
std::shared_ptr<const WidgetFrame> WidgetFrame::capture(ImGuiContext& gui, const aw::Registry& records,
                                                        const dock::DockState& dock,
                                                        std::array<std::uint32_t, 2> window_size) {
  ImGuiContext& g = gui;
  Drawn drawn;
  drawn.window_size = window_size;
  drawn.pixels_per_point = g.IO.DisplayFramebufferScale.x > 0.0f ? g.IO.DisplayFramebufferScale.x : 1.0f;
  const float s = drawn.pixels_per_point;

  // Front panels' bodies, in pixels clamped to the window, and in points.
  for (dock::Tab tab : dock::all_tabs) {
    const auto place = dock.find_tab(tab);
    if (!place || place->surface >= dock.surfaces.size()) continue;
    const dock::DockNode* node = dock.surfaces[place->surface].tree.node(place->node);
    // A tab stacked behind another in its node shows no body, so just the node's active position
    // passes.
    if (node == nullptr || node->active != place->position) continue;
    if (const auto px = panel_rect::panel_body_pixels(dock, tab, s)) {
      PixelRect r = *px;
      // Origin first, extent second: with the origin capped, the unsigned subtraction cannot wrap.
      // In a window 1000 pixels wide, a panel at 900 with width 200 keeps 100, and one at 1200
      // becomes 1000 with width 0 and is left out.
      r[0] = std::min(r[0], window_size[0]);
      r[1] = std::min(r[1], window_size[1]);
      r[2] = std::min(r[2], window_size[0] - r[0]);
      r[3] = std::min(r[3], window_size[1] - r[1]);
      if (r[2] > 0 && r[3] > 0) drawn.panels.push_back(PanelRect{tab, r});
    }
    // Kept in points and unclamped, since from_drawn compares it with widget rectangles, which are
    // in points too.
    if (const auto pt = dock::panel_body_points(dock, tab)) {
      drawn.front_bodies_points.push_back({pt->min[0], pt->min[1], pt->max[0], pt->max[1]});
    }
  }

  // Layers: every window begun this pass that stands for itself, in the toolkit's back-to-front order.
  std::unordered_map<ImGuiWindow*, std::size_t> layer_of;
  std::unordered_map<ImGuiWindow*, std::size_t> draw_order;
  std::unordered_map<ImGuiID, ImGuiID> combo_openers;  // a dropdown's popup id → the widget that opens it
  for (const aw::Record& r : records.records()) {
    // Dear ImGui makes a combo's popup id by hashing this string with the combo's id as seed, so
    // the same hash leads from an open popup back to its opener. Records that are not combos just
    // add entries that go unused.
    combo_openers[ImHashStr("##ComboPopup", 0, r.id)] = r.id;
  }
  for (int i = 0; i < g.Windows.Size; ++i) {
    ImGuiWindow* w = g.Windows[i];
    if (!w->Active || w->IsFallbackWindow || capture_layer_window(w) != w) continue;
    Layer layer;
    layer.z = std::size_t(i);
    const ImGuiWindowFlags f = w->Flags;
    const std::string_view name = w->Name;
    // The order of these tests matters: a modal also carries the popup flag, so testing for popups
    // first would cost it its title and its place among the dialogs.
    if (f & ImGuiWindowFlags_Tooltip) {
      layer.order = Layer::Order::Tooltip;
    } else if (f & ImGuiWindowFlags_Modal) {
      layer.order = Layer::Order::Middle;
      layer.title = std::string(aw::visible_label(name));
    } else if (f & ImGuiWindowFlags_Popup) {
      layer.order = Layer::Order::Foreground;
      Popup popup;
      for (const ImGuiPopupData& open : g.OpenPopupStack) {
        if (open.Window != w) continue;
        // A menu's popup id is the id of the item that opened it, so it serves directly as the
        // opener. A combo needs the lookup, and a popup that is neither gets an anchor, by which
        // from_drawn recognises a context menu.
        if (name.starts_with("##Menu_")) {
          popup.opener = open.PopupId;
          popup.submenu = (f & ImGuiWindowFlags_ChildWindow) != 0;
        } else if (auto it = combo_openers.find(open.PopupId); it != combo_openers.end()) {
          popup.opener = it->second;
        } else {
          popup.opener = open.PopupId;
          popup.anchor = std::array{open.OpenPopupPos.x, open.OpenPopupPos.y};
        }
      }
      layer.popup = popup;
    } else if ((f & ImGuiWindowFlags_NoTitleBar) || (f & ImGuiWindowFlags_NoBringToFrontOnFocus)) {
      layer.order = Layer::Order::Background;
    } else {
      layer.order = Layer::Order::Middle;
      layer.title = std::string(aw::visible_label(name));
    }
    layer.area = Box{w->Pos.x, w->Pos.y, w->Pos.x + w->Size.x, w->Pos.y + w->Size.y};
    // The size before the push is the index this layer is about to take.
    layer_of[w] = drawn.layers.size();
    capture_draw_order(w, draw_order);
    drawn.layers.push_back(std::move(layer));
  }

  std::unordered_map<std::string_view, ImGuiWindow*> windows_by_name;
  std::vector<std::vector<std::pair<std::size_t, Widget>>> per_layer(drawn.layers.size());
  for (const aw::Record& r : records.records()) {
    auto [it, fresh] = windows_by_name.try_emplace(r.window, nullptr);
    // Each window name is looked up once; a miss is cached as null, finds no layer below, and its
    // records are skipped.
    if (fresh) it->second = ImGui::FindWindowByName(r.window.c_str());
    ImGuiWindow* window = capture_layer_window(it->second);
    const auto layer = layer_of.find(window);
    const auto drawn_at = draw_order.find(it->second);
    if (layer == layer_of.end()) continue;
    Widget w;
    w.id = r.id;
    w.rect = Box{r.rect.x, r.rect.y, r.rect.x + r.rect.width, r.rect.y + r.rect.height};
    if (r.shown) w.shown = Box{r.shown->x, r.shown->y, r.shown->x + r.shown->width, r.shown->y + r.shown->height};
    w.enabled = r.enabled;
    w.role = capture_role(r.role);
    w.sense = static_cast<std::uint8_t>(capture_sense(r.role) | (r.drags ? SENSE_DRAG : 0));
    // A row is named by its value, not its label; a row whose value cannot be written as text
    // stays unnamed.
    std::string label = r.role == aw::Role::Row ? capture_value(r.value).value_or("") : r.label;
    if (!label.empty()) w.name = std::move(label);
    w.value = capture_value(r.value);
    if (r.role == aw::Role::Checkbox) {
      if (const auto* b = std::get_if<bool>(&r.value)) w.toggled = *b ? 1 : 0;
    }
    // The dock's tab buttons are labelled "{title}##tab{n}" in the leaf windows (children of a floating one).
    if (r.role == aw::Role::Button && r.name.find("##tab") != std::string::npos &&
        r.window.find("##dock") != std::string::npos) {
      w.panel = tab_of_title(r.label);
    }
    per_layer[layer->second].emplace_back(drawn_at == draw_order.end() ? 0 : drawn_at->second, std::move(w));
  }
  for (std::size_t i = 0; i < per_layer.size(); ++i) {
    auto& widgets = per_layer[i];
    // Sorting by window number puts a child window's widgets after its parent's; being stable, it
    // keeps the recorded order within one window.
    std::stable_sort(widgets.begin(), widgets.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [order, w] : widgets) drawn.layers[i].widgets.push_back(std::move(w));
  }

  // Keyboard focus: the text field being edited, else the toolkit's focused item.
  if (g.ActiveId != 0 && g.InputTextState.ID == g.ActiveId) {
    drawn.focused = g.ActiveId;
  } else if (g.NavId != 0 && g.NavWindow != nullptr) {
    drawn.focused = g.NavId;
  }
  return std::make_shared<const WidgetFrame>(from_drawn(std::move(drawn)));
}

}  // namespace vyo_explorer::mcp::widgets
