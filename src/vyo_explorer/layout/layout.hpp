#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvane_archive_io/json_value.hpp"
#include "vyo_explorer/dock/tab.hpp"
#include "vyo_explorer/layout_error/layout_error.hpp"
#include "vyo_explorer/window/window_change.hpp"

namespace vyo_explorer::dock {
struct DockState;
struct DockTree;
}  // namespace vyo_explorer::dock

namespace vyo_explorer::layout {

using dock::Tab;

// An owned value on the heap that copies deeply and compares by value (split children).
template <class T>
class Boxed {
 public:
  Boxed() : p_(std::make_unique<T>()) {}
  Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& other) : p_(std::make_unique<T>(*other.p_)) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  const T& operator*() const { return *p_; }
  T& operator*() { return *p_; }
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }
  friend bool operator==(const Boxed& a, const Boxed& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

// left_right: first child on the left; top_bottom: first child above.
enum class SplitDirection : std::uint8_t { LeftRight = 0, TopBottom = 1 };

struct LayoutNode;

// A group of tabbed panels.
struct LayoutLeaf {
  std::vector<Tab> tabs;  // display order
  Tab active = Tab::Scene;
  friend bool operator==(const LayoutLeaf&, const LayoutLeaf&) = default;
};

// A split into two children.
struct LayoutSplit {
  SplitDirection direction = SplitDirection::LeftRight;
  float fraction = 0.5f;  // the first child's share of width (left_right) or height (top_bottom)
  Boxed<LayoutNode> first;
  Boxed<LayoutNode> second;
  friend bool operator==(const LayoutSplit& a, const LayoutSplit& b) {
    return a.direction == b.direction && a.fraction == b.fraction && a.first == b.first &&
           a.second == b.second;
  }
};

// One node of an arrangement tree: a leaf or a split.
struct LayoutNode {
  using Leaf = LayoutLeaf;
  using Split = LayoutSplit;

  std::variant<Leaf, Split> node;

  LayoutNode() : node(std::in_place_index<0>) {}
  LayoutNode(Leaf leaf) : node(std::move(leaf)) {}
  LayoutNode(Split split) : node(std::move(split)) {}

  static LayoutNode leaf(std::vector<Tab> tabs, Tab active) {
    return LayoutNode(Leaf{std::move(tabs), active});
  }
  // A leaf whose first tab is active.
  static LayoutNode leaf(std::vector<Tab> tabs) {
    const Tab active = tabs.empty() ? Tab::Scene : tabs.front();
    return leaf(std::move(tabs), active);
  }
  static LayoutNode split(SplitDirection direction, float fraction, LayoutNode first, LayoutNode second) {
    return LayoutNode(Split{direction, fraction, std::move(first), std::move(second)});
  }

  friend bool operator==(const LayoutNode& a, const LayoutNode& b) { return a.node == b.node; }
};

// A floating window's rectangle in GUI points.
struct LayoutRect {
  float x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const LayoutRect&, const LayoutRect&) = default;
};

// One floating window of the docking area.
struct LayoutWindow {
  LayoutNode tree;
  std::optional<LayoutRect> rect;
  friend bool operator==(const LayoutWindow&, const LayoutWindow&) = default;
};

// A whole arrangement: the main docking area (absent: empty) and the floating windows in surface order.
struct Layout {
  std::optional<LayoutNode> main;
  std::vector<LayoutWindow> windows;

  friend bool operator==(const Layout&, const Layout&) = default;

  // The stock arrangement of the nine panels: a narrow left column (Scene over Background Task) beside
  // the 3D viewer and Track View over a bottom strip of Image Browser, Action Log and Edit History.
  static Layout default_layout();
  // A new docking state mirroring this arrangement node for node.
  dock::DockState to_dock() const;
  // The arrangement of a docking state; empty leaves vanish and a split with one empty side becomes
  // the other side.
  static Layout from_dock(const dock::DockState& state);

  // Reads the value of a document's "layout" member at the path "layout" and validates it.
  static std::expected<Layout, LayoutError> from_value(const orvane_archive_io::JsonValue& value);
  // Checks fractions, non-empty leaves, active tabs and that no panel appears twice; `path` names the
  // arrangement in messages ("layout").
  std::expected<void, LayoutError> validate(std::string_view path) const;
};

// The arrangement part of a document: leave the arrangement, reset it to the stock one, or a given one.
struct UnchangedArrangement {
  friend bool operator==(const UnchangedArrangement&, const UnchangedArrangement&) = default;
};
struct StockArrangement {
  friend bool operator==(const StockArrangement&, const StockArrangement&) = default;
};
using ArrangementChoice = std::variant<UnchangedArrangement, StockArrangement, Layout>;

// A window-layout document: the saved layout file and the layout tools' payload.
struct WindowLayout {
  std::optional<window::WindowChange> window;
  ArrangementChoice layout = UnchangedArrangement{};

  friend bool operator==(const WindowLayout&, const WindowLayout&) = default;

  // Parses the text as JSON and reads it; a text that is not JSON fails with the empty path and
  // "not valid JSON: " and the reader's description.
  static std::expected<WindowLayout, LayoutError> from_json(std::string_view text);
  // Reads an already parsed document.
  static std::expected<WindowLayout, LayoutError> from_value(const orvane_archive_io::JsonValue& value);
  // The document text, indented two blanks a level, ending in a line feed.
  std::string to_json() const;
};

// The only document format this viewer reads and writes.
inline constexpr std::uint64_t layout_format_version = 2;

// Reads one arrangement node at `path`.
std::expected<LayoutNode, LayoutError> node_from_json(const orvane_archive_io::JsonValue& value,
                                                      std::string_view path);
// Reads one panel name; faults are reported at `path` (the leaf's).
std::expected<Tab, LayoutError> tab_from_json(const orvane_archive_io::JsonValue& value,
                                              std::string_view path);
// Reads the rectangle under `key` of `object`; absent or null gives nothing.
std::expected<std::optional<LayoutRect>, LayoutError> rect_from_json(
    const orvane_archive_io::JsonValue& object, std::string_view path, std::string_view key);
// Validates one node depth first, adding its panels to `seen`.
std::expected<void, LayoutError> validate_node(const LayoutNode& node, std::string_view path,
                                               std::vector<Tab>& seen);
// Appends a node as written at nesting depth `depth`.
void write_node(std::string& out, const LayoutNode& node, unsigned depth);
// A 32-bit float in the shortest decimal form that reads back to it, without an exponent.
std::string float_text(float value);

// The home directory joined with ".vyo-explorer-default-layout.json"; nothing without a home directory.
std::optional<std::string> default_layout_path();

}  // namespace vyo_explorer::layout
