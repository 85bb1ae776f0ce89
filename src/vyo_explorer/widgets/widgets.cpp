/*
 * Wraps Dear ImGui controls so that their state comes back in one form and, while a RecordingScope
 * is alive, each drawn control leaves a Record in its Registry. A typical control runs in three
 * steps: begin_control opens a disabled section if needed, the toolkit call draws and edits, and
 * end_control reads the item's state, shows the hover text and records it. No other item may be
 * submitted between the last two steps, because end_control works on the last item. The dashed
 * line and the font lookup stand apart from this path.
 */
#include "vyo_explorer/widgets/widgets.hpp"

#include "vyo_explorer/widgets/elide.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace vyo_explorer::widgets {

namespace {

// Null means nothing is recorded. Being per thread, a scope opened on one thread does not capture
// controls drawn on another.
thread_local Registry* installed = nullptr;

// Dear ImGui wants terminated strings; labels are short, so a copy per control is cheap.
std::string terminated(std::string_view text) { return std::string(text); }

// Opens the control's disabled section; the matching end_control closes it before the tooltip, so the
// tooltip is drawn at full strength.
void begin_control(const Options& options) {
  if (!options.enabled) ImGui::BeginDisabled(true);
}

// Reads the last item's state, shows the hover text and records the control.
Response end_control(std::string_view name, Role role, Value value, const Options& options, bool returned,
                     bool drags = false) {
  Response r;
  // Without the flag a disabled control would never count as hovered, and its hover text could not
  // be shown.
  r.hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
  r.active = ImGui::IsItemActive();
  r.focused = ImGui::IsItemFocused();
  r.drag_ended = ImGui::IsItemDeactivatedAfterEdit();
  // Roles not named here (drags, slider, text input) fall to the default: their result means an
  // edited value, so changed is set and clicked stays false. A checkbox sets both.
  switch (role) {
    case Role::Button:
    case Role::Selectable:
    case Role::Row:
    case Role::MenuItem:
    case Role::Section:
      r.clicked = returned;
      break;
    case Role::Checkbox:
      r.clicked = returned;
      r.changed = returned;
      break;
    case Role::Label:
      break;
    default:
      r.changed = returned;
      break;
  }
  if (!options.enabled) {
    ImGui::EndDisabled();
    // Hovered and focused are left as read; only the signs of interaction are cleared.
    r.clicked = r.changed = r.active = r.drag_ended = false;
  }
  if (r.hovered && !options.hover.empty()) {
    // Hover texts run to a few sentences: wrapped, so they stay on screen.
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.0f);
    ImGui::TextUnformatted(options.hover.data(), options.hover.data() + options.hover.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  }
  if (installed != nullptr) {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    // Ending the tooltip window restores the item data from before it, so these still give the
    // control's rectangle and not that of the tooltip's text.
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 size = ImGui::GetItemRectSize();
    Record rec;
    // Plain text is submitted without an id, so a label's is hashed from its text and the current
    // id stack; equal texts at the same place in the stack share one id.
    rec.id = role == Role::Label ? ImGui::GetID(terminated(name).c_str()) : g.LastItemData.ID;
    rec.window = g.CurrentWindow != nullptr ? g.CurrentWindow->Name : "";
    rec.name = std::string(name);
    rec.label = std::string(visible_label(name));
    rec.role = role;
    rec.rect = Rect{min.x, min.y, size.x, size.y};
    rec.value = std::move(value);
    rec.enabled = options.enabled;
    rec.hover = std::string(options.hover);
    rec.hovered = r.hovered;
    rec.drags = drags;
    installed->add(std::move(rec));
  }
  return r;
}

}  // namespace

// Takes the current window's clip rectangle as the shown area. With no context or no current
// window the record is stored as it came, and a pending reveal is not looked at.
void Registry::add(Record record) {
  if (ImGuiContext* g = ImGui::GetCurrentContext(); g != nullptr && g->CurrentWindow != nullptr) {
    ImGuiWindow* window = g->CurrentWindow;
    const ImRect& clip = window->ClipRect;
    add(std::move(record), window, Rect{clip.Min.x, clip.Min.y, clip.GetWidth(), clip.GetHeight()});
    return;
  }
  records_.push_back(std::move(record));
}

void Registry::add(Record record, ImGuiWindow* window, Rect shown) {
  record.shown = shown;
  // A reveal is used up by the first record with its id, so later passes do not keep pulling the
  // scroll back. The record keeps the rectangle from before the scroll, which takes effect when
  // the window next begins.
  if (revealing_ && *revealing_ == record.id) {
    const Rect& r = record.rect;
    ImGui::ScrollToRect(window, ImRect(r.x, r.y, r.x + r.width, r.y + r.height));
    revealing_.reset();
  }
  records_.push_back(std::move(record));
}

// All visible labels are tried before any full name, and the first recorded wins among equals.
// With "Save##a" and "Save##b" recorded, "Save" finds the first and "Save##b" the second. The
// pointer leads into records_, so use it before more records are added.
const Record* Registry::find(std::string_view label) const {
  for (const Record& r : records_) {
    if (r.label == label) return &r;
  }
  for (const Record& r : records_) {
    if (r.name == label) return &r;
  }
  return nullptr;
}

// Scopes nest: an inner one takes over recording until it ends. They must end in reverse order and
// on the thread that opened them, or the wrong registry is put back.
RecordingScope::RecordingScope(Registry& registry) : previous_(installed) {
  registry.begin_pass();
  installed = &registry;
}

RecordingScope::~RecordingScope() { installed = previous_; }

Registry* current_registry() { return installed; }

// "Save##2" gives "Save" and "##2" gives an empty view. The result points into the caller's text
// and must not outlive it.
std::string_view visible_label(std::string_view label) {
  const auto cut = label.find("##");
  return cut == std::string_view::npos ? label : label.substr(0, cut);
}

Response button(std::string_view label, const Options& options) {
  begin_control(options);
  const bool clicked = ImGui::Button(terminated(label).c_str());
  return end_control(label, Role::Button, std::monostate{}, options, clicked);
}

// The toolkit flips value before end_control runs, so the record holds the new state.
Response checkbox(std::string_view label, bool& value, const Options& options) {
  begin_control(options);
  const bool changed = ImGui::Checkbox(terminated(label).c_str(), &value);
  return end_control(label, Role::Checkbox, value, options, changed);
}

// Selected is taken by value: a click is only reported, and the record shows the state before it.
// The caller changes the selection.
Response selectable(std::string_view label, bool selected, const Options& options) {
  begin_control(options);
  const bool clicked = ImGui::Selectable(terminated(label).c_str(), selected);
  return end_control(label, Role::Selectable, selected, options, clicked);
}

Response menu_item(std::string_view label, std::string_view shortcut, bool selected, const Options& options) {
  begin_control(options);
  const std::string keys(shortcut);
  // Enabled is passed as true because begin_control already handles disabling. The shortcut is
  // only displayed; the key itself must be handled elsewhere.
  const bool clicked =
      ImGui::MenuItem(terminated(label).c_str(), keys.empty() ? nullptr : keys.c_str(), selected, true);
  return end_control(label, Role::MenuItem, selected, options, clicked);
}

// Records by itself instead of through end_control, since an open menu leaves its popup as the
// current window. When this returns true the caller must call ImGui::EndMenu.
bool begin_menu(std::string_view label, bool enabled) {
  const std::string text(label);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // Id and window name are taken before BeginMenu, while the host is still current; afterwards the
  // same text could hash to another id inside the popup.
  const ImGuiID popup = window->GetID(text.c_str());
  const std::string host = window->Name;
  // Taken before the menu opens: an open menu's title is recorded while its popup is the current window,
  // and the popup's view is not where the title stands.
  const ImRect clip = window->ClipRect;
  const bool open = ImGui::BeginMenu(text.c_str(), enabled);
  if (installed != nullptr) {
    // An open menu has begun its popup, which keeps the entry's own item data aside.
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    const ImGuiLastItemData& item = open ? g.CurrentWindowStack.back().ParentLastItemDataBackup : g.LastItemData;
    Record rec;
    rec.id = popup;
    rec.window = host;
    rec.name = text;
    rec.label = std::string(visible_label(text));
    rec.role = Role::MenuItem;
    rec.rect = Rect{item.Rect.Min.x, item.Rect.Min.y, item.Rect.GetWidth(), item.Rect.GetHeight()};
    rec.value = open;
    rec.enabled = enabled;
    installed->add(std::move(rec), window, Rect{clip.Min.x, clip.Min.y, clip.GetWidth(), clip.GetHeight()});
  }
  return open;
}

// Draws nothing: text goes only into the record, as the value of whatever the caller paints there.
// Both sides of size must be non-zero, which InvisibleButton asserts.
Response hit_area(std::string_view id, ImVec2 size, std::string_view text, const Options& options) {
  begin_control(options);
  const bool clicked = ImGui::InvisibleButton(terminated(id).c_str(), size);
  return end_control(id, Role::Row, std::string(text), options, clicked);
}

// Behaves as hit_area does; only the record differs, marked as something that drags. The caller
// follows the drag through active in the Response.
Response drag_area(std::string_view id, ImVec2 size, std::string_view text, const Options& options) {
  begin_control(options);
  const bool clicked = ImGui::InvisibleButton(terminated(id).c_str(), size);
  return end_control(id, Role::Row, std::string(text), options, clicked, true);
}

void label(std::string_view text, const LabelStyle& style, const Options& options) {
  begin_control(options);
  // An explicit colour wins over weak. The flag is kept so that the pop below matches the push.
  const bool coloured = style.colour.has_value() || style.weak;
  if (coloured) {
    ImGui::PushStyleColor(ImGuiCol_Text,
                          style.colour ? *style.colour : ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  }
  // Where a wrap position is set, the text breaks only at blanks, and a word longer than a line (an
  // identifier) after a "_", "-", "/" or "." where it has one: the toolkit's own wrap would break after a
  // "." or "," and so inside a number.
  const float wrap_at = ImGui::GetCurrentWindow()->DC.TextWrapPos;
  // A negative position means no wrapping, zero the window's content edge and a positive one a
  // place within the window, which CalcWrapWidthForPos turns into a width from the cursor.
  if (wrap_at >= 0.0f) {
    const float width = ImGui::CalcWrapWidthForPos(ImGui::GetCursorScreenPos(), wrap_at);
    const std::string lines = elide::wrap_words(
        text, [](std::string_view t) { return ImGui::CalcTextSize(t.data(), t.data() + t.size()).x; }, width);
    // The lines already carry their breaks, so the toolkit's wrapping is switched off while they
    // are drawn; it could otherwise break them again.
    ImGui::PushTextWrapPos(-1.0f);
    ImGui::TextUnformatted(lines.data(), lines.data() + lines.size());
    ImGui::PopTextWrapPos();
  } else {
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
  }
  if (coloured) ImGui::PopStyleColor();
  // A plain label with nothing recording it and no hover text has nothing more to do.
  if (installed == nullptr && options.enabled && options.hover.empty()) return;
  // A disabled label always gets here, because end_control must close the section that
  // begin_control opened.
  end_control(text, Role::Label, std::string(text), options, false);
}

Response drag_float(std::string_view label, float& value, float speed, float min, float max,
                    const char* format, const Options& options) {
  begin_control(options);
  const bool changed = ImGui::DragFloat(terminated(label).c_str(), &value, speed, min, max, format);
  return end_control(label, Role::DragFloat, static_cast<double>(value), options, changed);
}

Response drag_double(std::string_view label, double& value, float speed, double min, double max,
                     const char* format, const Options& options) {
  begin_control(options);
  // DragScalar reads the bounds through untyped pointers, so min and max must stay doubles to
  // match the data type named here.
  const bool changed =
      ImGui::DragScalar(terminated(label).c_str(), ImGuiDataType_Double, &value, speed, &min, &max, format);
  return end_control(label, Role::DragDouble, value, options, changed);
}

Response drag_int(std::string_view label, int& value, float speed, int min, int max, const Options& options) {
  begin_control(options);
  const bool changed = ImGui::DragInt(terminated(label).c_str(), &value, speed, min, max);
  return end_control(label, Role::DragInt, static_cast<std::int64_t>(value), options, changed);
}

Response slider_float(std::string_view label, float& value, float min, float max, const char* format,
                      bool logarithmic, const Options& options) {
  begin_control(options);
  // AlwaysClamp holds a number typed into the slider to the range as well; the drag controls pass
  // no such flag.
  const ImGuiSliderFlags flags = ImGuiSliderFlags_AlwaysClamp | (logarithmic ? ImGuiSliderFlags_Logarithmic : 0);
  const bool changed = ImGui::SliderFloat(terminated(label).c_str(), &value, min, max, format, flags);
  return end_control(label, Role::Slider, static_cast<double>(value), options, changed);
}

// State is kept under id, so a title that changes, such as one with a count, does not reopen or
// close the section. No tree level is pushed, so the caller must not call TreePop.
Response section(std::string_view id, std::string_view title, bool open_by_default, bool& open) {
  const std::string key(id), shown(title);
  // Read before the node is drawn, to tell a toggle from a steady state. On the first frame
  // nothing is stored and both before and open equal the default, so no click is reported; when
  // the user closes an open section, before is true and open false.
  const bool before = ImGui::GetStateStorage()->GetInt(ImGui::GetID(key.c_str()), open_by_default ? 1 : 0) != 0;
  ImGui::SetNextItemOpen(open_by_default, ImGuiCond_Once);
  open = ImGui::TreeNodeEx(key.c_str(), ImGuiTreeNodeFlags_NoTreePushOnOpen | ImGuiTreeNodeFlags_SpanAvailWidth,
                           "%s", shown.c_str());
  // Joined this way, the visible label is the title while the full name stays distinct by id.
  return end_control(shown + "##" + key, Role::Section, open, Options{}, open != before);
}

Response text_input(std::string_view label, std::string& text, const Options& options) {
  begin_control(options);
  const bool changed = ImGui::InputText(terminated(label).c_str(), &text);
  return end_control(label, Role::TextInput, text, options, changed);
}

// The pattern runs on around corners. With on 4, off 2 and two segments of 5, the first gets a
// dash of 4 and a gap of 1; the second finishes the gap with 1 and then draws a dash of 4. The sum
// of on and off must be positive, since a step of zero would never shorten len.
void dashed_polyline(ImDrawList* draw, const std::vector<ImVec2>& pts, float on, float off, ImU32 colour, float width) {
  float phase = 0;  // distance into the current on+off period
  for (std::size_t i = 1; i < pts.size(); ++i) {
    ImVec2 p = pts[i - 1];
    const ImVec2 q = pts[i];
    float len = std::hypot(q.x - p.x, q.y - p.y);
    // A zero length would divide by zero below, and an infinite one would never be used up. The
    // phase carries over a skipped segment unchanged.
    if (!std::isfinite(len) || len <= 0) continue;
    const ImVec2 dir((q.x - p.x) / len, (q.y - p.y) / len);
    while (len > 0) {
      const bool drawing = phase < on;
      // Each step stops at the end of the dash or gap or at the end of the segment, whichever
      // comes first.
      const float step = std::min(drawing ? on - phase : on + off - phase, len);
      const ImVec2 next(p.x + dir.x * step, p.y + dir.y * step);
      if (drawing) draw->AddLine(p, next, colour, width);
      p = next;
      len -= step;
      phase += step;
      if (phase >= on + off) phase = 0;
    }
  }
}

// The first loaded face whose name says it is monospaced, else the current one.
ImFont* monospace_font() {
  const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  for (ImFont* font : atlas->Fonts) {
    // The match is case-sensitive, and a font without source data is passed over.
    if (font->ConfigData != nullptr && std::string_view(font->ConfigData->Name).find("Mono") != std::string_view::npos)
      return font;
  }
  return ImGui::GetFont();
}


}  // namespace vyo_explorer::widgets
