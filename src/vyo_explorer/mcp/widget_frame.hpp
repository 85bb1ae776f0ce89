#pragma once

// The widgets of one GUI pass as the agent sees them: what was drawn, on which dialog or popup, under
// which names, and the sentences and listings built from that. A frame never changes after capture and
// is shared by reference among the replies that wait for it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvane_archive_io/json_value.hpp"
#include "vyo_explorer/dock/dock_state.hpp"
#include "vyo_explorer/dock/tab.hpp"

struct ImGuiContext;
namespace vyo_explorer::widgets {
class Registry;
}

namespace vyo_explorer::mcp::widgets {

using Json = orvane_archive_io::JsonValue;
using PixelRect = std::array<std::uint32_t, 4>;  // x, y, width, height

// The roles the listing names; `Unknown` is the catch-all, listed as null.
enum class Role : std::uint8_t {
  Button,
  CheckBox,
  RadioButton,
  Label,
  SpinButton,
  Slider,
  TextInput,
  ListItem,
  MenuItem,
  Section,
  Tab,
  Window,
  GenericContainer,
  Unknown,
};
// The role's CamelCase name, and its snake-case form ("CheckBox" → "check_box").
std::string_view camel_name(Role role);
std::string role_name(Role role);

inline constexpr std::uint8_t SENSE_CLICK = 1;
inline constexpr std::uint8_t SENSE_DRAG = 2;
inline constexpr std::uint8_t NOT_A_TOGGLE = 255;

// Minimum and maximum corners in points, window coordinates.
struct Box {
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  static Box empty();
  bool contains(float x, float y) const { return min_x <= x && x <= max_x && min_y <= y && y <= max_y; }
};

struct Widget {
  std::optional<std::size_t> surface;
  std::vector<std::string> path;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::uint64_t id = 0;
  Box rect;
  bool enabled = true;
  bool submenu = false;
  std::uint8_t toggled = NOT_A_TOGGLE;  // 0 off, 1 on, 2 mixed
  std::optional<dock::Tab> panel;       // dock tab buttons only
  std::optional<Role> role;
  std::uint8_t sense = 0;
  std::optional<Box> shown;  // what its window shows of the screen: a scrolled region's view, when known
};

enum class PopupKind : std::uint8_t { Menu, ContextMenu, Submenu, Dropdown };
std::string_view wire_name(PopupKind kind);

struct Dialog {
  std::string title;
  Box rect;
};
struct Popup {
  PopupKind kind = PopupKind::Menu;
  std::optional<std::array<float, 2>> anchor{};  // points; where a context menu was opened
  std::uint64_t opener = 0;                    // 0: none
  bool submenu = false;
  Box rect{};
};
using Surface = std::variant<Dialog, Popup>;

struct PanelRect {
  dock::Tab panel = dock::Tab::Scene;
  PixelRect rect{};
};

// "The crop … reaches outside the target" unless x + width ≤ W and y + height ≤ H.
std::optional<std::string> check_crop(const PixelRect& crop, std::array<std::uint32_t, 2> size,
                                      std::optional<dock::Tab> panel);

// An identifier as 16 lower-case hexadecimal digits.
std::string hex_id(std::uint64_t id);
// Half away from zero to a saturated 64-bit integer; NaN gives 0.
std::int64_t round_px(double v);

// What one pass drew, as plain data: the layers (back to front, each with its widgets) and the open
// dialogs and popups. Capture from the GUI toolkit fills this; tests and benchmarks build it by hand.
struct Layer {
  enum class Order : std::uint8_t { Background, Middle, Foreground, Tooltip };
  Order order = Order::Middle;
  std::size_t z = 0;                 // position in the toolkit's back-to-front list
  std::optional<std::string> title;  // a dialog's title bar
  std::optional<Popup> popup;        // a popup this layer is
  Box area = Box::empty();
  std::vector<Widget> widgets;
};
struct Drawn {
  std::vector<Layer> layers;
  std::vector<std::array<float, 4>> front_bodies_points;  // panel bodies in points, for dropdown kinds
  std::vector<PanelRect> panels;
  std::array<std::uint32_t, 2> window_size{};
  std::optional<std::uint64_t> focused;
  float pixels_per_point = 1.0f;
};

class WidgetFrame {
 public:
  // Builds the frame from what the pass drew.
  static WidgetFrame from_drawn(Drawn drawn);
  // Reads the toolkit's state after the pass, the widget layer's records and the dock.
  static std::shared_ptr<const WidgetFrame> capture(ImGuiContext& gui,
                                                    const vyo_explorer::widgets::Registry& records,
                                                    const dock::DockState& dock,
                                                    std::array<std::uint32_t, 2> window_size);

  const std::vector<Widget>& widgets() const { return widgets_; }
  const std::vector<Surface>& surfaces() const { return surfaces_; }
  const std::vector<PanelRect>& panels() const { return panels_; }
  std::array<std::uint32_t, 2> window_size() const { return window_size_; }
  std::optional<std::uint64_t> focused() const { return focused_; }
  float scale() const { return pixels_per_point_ > 0.0f ? pixels_per_point_ : 1.0f; }

  const Widget* find(std::uint64_t id) const;
  const PanelRect* panel_rect(dock::Tab tab) const;
  // The first panel whose body holds the pixel (x ≤ px < x + width, likewise down).
  std::optional<dock::Tab> panel_at(double px, double py) const;
  std::array<double, 2> centre_px(const Widget& w) const;

  std::variant<Json, std::string> listing(std::optional<dock::Tab> panel, const std::optional<PixelRect>& crop) const;
  Json entry(const Widget& w, std::int64_t x0, std::int64_t y0) const;
  Json hit_block(const Widget* w) const;
  std::string describe(const Widget& w) const;
  std::string place(const Widget& w) const;
  std::string surface_phrase(std::size_t surface) const;
  std::optional<std::string> open_sentence() const;
  std::vector<const Widget*> named(std::string_view name) const;
  Json rect_px(const Box& box, std::int64_t x0, std::int64_t y0) const;

 private:
  const Widget* opener_of(const Popup& popup) const;
  std::vector<std::string> owner_path(std::size_t surface, int depth,
                                      const std::vector<std::vector<std::string>>& paths) const;
  void prefix_menu_paths();

  std::vector<Widget> widgets_;
  std::vector<Surface> surfaces_;
  std::vector<PanelRect> panels_;
  std::array<std::uint32_t, 2> window_size_{};
  std::optional<std::uint64_t> focused_;
  float pixels_per_point_ = 1.0f;
};

using SharedFrame = std::shared_ptr<const WidgetFrame>;

}  // namespace vyo_explorer::mcp::widgets
