#pragma once

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// The thin layer every panel draws its controls through. Each control is one Dear ImGui item with an
// optional hover text and a disabled state; while a Registry is installed, each records what it showed
// this pass (id, label, role, rectangle, value, enabled state) so that the widget listing can describe
// the window as it was last drawn.
struct ImGuiWindow;

namespace vyo_explorer::widgets {

enum class Role : std::uint8_t {
  Button,
  Checkbox,
  Label,
  DragFloat,
  DragDouble,
  DragInt,
  Selectable,
  TextInput,
  Row,
  MenuItem,
  Slider,
  Section,
};

// What a control reported this frame.
struct Response {
  bool clicked = false;     // primary click, or keyboard activation
  bool changed = false;     // the value changed this frame
  bool hovered = false;     // the pointer is over it (also when disabled)
  bool active = false;      // pressed, being dragged or typed into
  bool drag_ended = false;  // it stopped being active this frame after changing its value
  bool focused = false;     // it holds the keyboard focus

  // Whether the user changed the value this frame: a change while the pointer holds the control, from a
  // click, at the end of a drag, or typed while it has the keyboard focus.
  bool user_change() const { return changed && (active || clicked || drag_ended || focused); }
};

// Options shared by every control.
struct Options {
  std::string_view hover{};  // shown as a tooltip while hovered, also when disabled; empty: none
  bool enabled = true;
};

// Screen rectangle in points: top-left corner and size.
struct Rect {
  float x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

using Value = std::variant<std::monostate, bool, double, std::int64_t, std::string>;

// One control as drawn in a pass.
struct Record {
  ImGuiID id = 0;      // the item's Dear ImGui id (window and id stack included)
  std::string window;  // the Dear ImGui window it was drawn in
  std::string name;    // the label as passed, "##" suffix included
  std::string label;   // the visible part of the label
  Role role = Role::Label;
  Rect rect;
  Value value;
  bool enabled = true;
  std::string hover;
  bool hovered = false;
  bool drags = false;  // the area is dragged across as well as clicked
  // The part of the screen its window shows it in (a scrolled region's view), set when it is recorded.
  std::optional<Rect> shown{};
};

// The controls of one pass, in drawing order.
class Registry {
 public:
  void begin_pass() {
    records_.clear();
    revealing_ = std::exchange(reveal_, std::nullopt);
  }
  const std::vector<Record>& records() const { return records_; }
  // The first control of this pass whose visible label (or, failing that, whose full name) is `label`.
  const Record* find(std::string_view label) const;
  // Records a control drawn in the current window; the control the pass is to reveal scrolls its
  // window (and the windows around it) until it is in view.
  void add(Record record);
  // The same for a control drawn in `window` where that window showed `shown` of the screen.
  void add(Record record, ImGuiWindow* window, Rect shown);
  // The next pass scrolls the control with this id into view when it draws it, as a person would scroll
  // to it before clicking it.
  void reveal(ImGuiID id) { reveal_ = id; }

 private:
  std::vector<Record> records_;
  std::optional<ImGuiID> reveal_, revealing_;
};

// Installs a registry as the one controls record into on this thread for the guard's lifetime, and
// starts its pass; the previously installed one comes back afterwards.
class RecordingScope {
 public:
  explicit RecordingScope(Registry& registry);
  ~RecordingScope();
  RecordingScope(const RecordingScope&) = delete;
  RecordingScope& operator=(const RecordingScope&) = delete;

 private:
  Registry* previous_;
};

// The registry installed on this thread, or null.
Registry* current_registry();

// The visible part of a Dear ImGui label: everything before "##".
std::string_view visible_label(std::string_view label);

Response button(std::string_view label, const Options& options = {});
Response checkbox(std::string_view label, bool& value, const Options& options = {});
Response selectable(std::string_view label, bool selected, const Options& options = {});

// A menu entry with an optional shortcut text and tick; a disabled entry shows its reason as hover text.
Response menu_item(std::string_view label, std::string_view shortcut = {}, bool selected = false,
                   const Options& options = {});

// A menu that opens a popup of menu items (Dear ImGui's BeginMenu); recorded as a menu item under the
// popup's id, so the listing can tell which entry opened which menu. Close an open one with EndMenu.
bool begin_menu(std::string_view label, bool enabled = true);

// An invisible area of `size` that senses the pointer, for rows painted by their panel; `text` is what
// the row shows, recorded as its value. A disabled area still reports hovering but never a click.
Response hit_area(std::string_view id, ImVec2 size, std::string_view text, const Options& options = {});
// A hit area that is dragged across as well as clicked (a viewport's body); recorded as sensing both.
Response drag_area(std::string_view id, ImVec2 size, std::string_view text, const Options& options = {});

// Text. Without a colour it uses the style's text colour; `weak` uses the disabled-text colour.
struct LabelStyle {
  std::optional<ImVec4> colour{};
  bool weak = false;
};
void label(std::string_view text, const LabelStyle& style = {}, const Options& options = {});

// Drag fields over [min, max] (min == max: unbounded), `format` a printf format of Dear ImGui's.
Response drag_float(std::string_view label, float& value, float speed, float min, float max,
                    const char* format = "%.3f", const Options& options = {});
Response drag_double(std::string_view label, double& value, float speed, double min, double max,
                     const char* format = "%.3f", const Options& options = {});
Response drag_int(std::string_view label, int& value, float speed, int min, int max,
                  const Options& options = {});

// A slider over [min, max] that keeps the value inside the range and rounds what it sets to `format`;
// `logarithmic` spaces the range by powers.
Response slider_float(std::string_view label, float& value, float min, float max, const char* format,
                      bool logarithmic = false, const Options& options = {});

// A collapsible header; its open state lives in Dear ImGui's storage under `id` in the current id
// stack. Returns with `clicked` on a toggle; `open` says whether its body is shown this frame.
Response section(std::string_view id, std::string_view title, bool open_by_default, bool& open);

// A single-line text field editing `text` in place.
Response text_input(std::string_view label, std::string& text, const Options& options = {});

// The open polyline `pts` drawn in dashes `on` long with gaps `off`, the pattern running on across corners;
// segments of no or non-finite length are skipped.
// The viewer's monospaced face, for columns of figures.
ImFont* monospace_font();

void dashed_polyline(ImDrawList* draw, const std::vector<ImVec2>& pts, float on, float off, ImU32 colour, float width);

}  // namespace vyo_explorer::widgets
