#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vyo_explorer/dock/tab.hpp"

namespace vyo_explorer::dock {

// A screen rectangle in GUI points, by its minimum and maximum corners.
struct Rect {
  std::array<float, 2> min{};
  std::array<float, 2> max{};
  friend bool operator==(const Rect&, const Rect&) = default;
};

// One node of a surface's tree: empty, a leaf of tabbed panels, or a split into exactly two children.
// A horizontal split lays its children side by side (first on the left), a vertical one stacks them
// (first on top); `fraction` is the first child's share.
struct DockNode {
  enum class Kind : std::uint8_t { Empty, Leaf, Horizontal, Vertical };
  Kind kind = Kind::Empty;

  // Leaf.
  std::vector<Tab> tabs;
  std::size_t active = 0;
  std::optional<Rect> body;  // the active panel's drawing area; unset until laid out
  float scroll = 0.0f;
  bool collapsed = false;

  // Split.
  float fraction = 0.5f;
  std::size_t first = 0;
  std::size_t second = 0;

  // The whole node's area from the last layout pass.
  std::optional<Rect> area;

  bool is_leaf() const { return kind == Kind::Leaf; }
  bool is_split() const { return kind == Kind::Horizontal || kind == Kind::Vertical; }
};

// A tree of dock nodes rooted at index 0; an empty tree has no nodes or an empty root.
struct DockTree {
  std::vector<DockNode> nodes;

  // A tree holding one leaf with these tabs, the first active.
  static DockTree with_leaf(std::vector<Tab> tabs);

  bool is_empty() const { return nodes.empty() || nodes[0].kind == DockNode::Kind::Empty; }
  // The node at `index`, or nothing past the end.
  const DockNode* node(std::size_t index) const { return index < nodes.size() ? &nodes[index] : nullptr; }

  // Splits the node: its old content moves to the first child (left or top) and a new leaf with
  // `tabs` becomes the second; gives the indexes of the first and second child.
  std::pair<std::size_t, std::size_t> split_right(std::size_t index, float fraction, std::vector<Tab> tabs);
  std::pair<std::size_t, std::size_t> split_below(std::size_t index, float fraction, std::vector<Tab> tabs);
  // As split_right, but the new leaf becomes the first (left) child with `fraction` of the width; gives
  // the indexes of the new leaf and of the old content.
  std::pair<std::size_t, std::size_t> split_left(std::size_t index, float fraction, std::vector<Tab> tabs);
  // As split_below, but the new leaf becomes the first (top) child with `fraction` of the height.
  std::pair<std::size_t, std::size_t> split_above(std::size_t index, float fraction, std::vector<Tab> tabs);
  // The split whose child is `index`, or nothing for the root.
  std::optional<std::size_t> parent_of(std::size_t index) const;
  // The first leaf holding tabs in depth-first order, first children first.
  std::optional<std::size_t> first_leaf() const;
  // Whether any leaf holds a tab.
  bool has_tabs() const;
  // Makes the node a leaf with these tabs and active index; its area unset, scroll 0, not collapsed.
  void set_leaf(std::size_t index, std::vector<Tab> tabs, std::size_t active);
  // Empties a leaf (the root's removal leaves an empty tree).
  void remove_leaf(std::size_t index);

  // Lays the tree out in `area`: every node gets its area, every leaf a body below a tab bar of
  // `tab_bar_height` points.
  void lay_out(const Rect& area, float tab_bar_height);

 private:
  std::pair<std::size_t, std::size_t> split(std::size_t index, DockNode::Kind kind, float fraction,
                                            std::vector<Tab> tabs);
  void lay_out_node(std::size_t index, const Rect& area, float tab_bar_height, std::size_t depth);
};

// A surface of the docking state: the main docking area or a floating window.
struct Surface {
  enum class Kind : std::uint8_t { Empty, Main, Window };
  Kind kind = Kind::Empty;
  DockTree tree;
  // Floating windows: the rectangle the window last covered on screen (unset until drawn), and the
  // place and size asked for its next drawing.
  std::optional<Rect> screen_rect;
  std::optional<std::array<float, 2>> next_position;
  std::optional<std::array<float, 2>> next_size;
};

// Where a tab sits: the surface, the node and the tab's position in the leaf.
struct TabPlace {
  std::size_t surface = 0;
  std::size_t node = 0;
  std::size_t position = 0;
  friend bool operator==(const TabPlace&, const TabPlace&) = default;
};

// A tab pressed and perhaps being dragged (drag.hpp).
struct TabDrag {
  Tab tab = Tab::Scene;
  std::array<float, 2> press{};
  std::array<float, 2> grab{};  // the press's offset from the tab's top-left corner
  bool moved = false;           // the pointer has been beyond the threshold since the press
  bool cancelled = false;       // Escape: nothing happens until the button comes up
};

// The whole docking state: the main area first, then floating windows.
struct DockState {
  std::vector<Surface> surfaces;

  // A state whose main surface holds one leaf with these tabs.
  static DockState with_main_leaf(std::vector<Tab> tabs);

  DockTree& main_tree() { return surfaces[0].tree; }
  const DockTree& main_tree() const { return surfaces[0].tree; }

  // Adds a floating-window surface holding one leaf; gives the surface's index.
  std::size_t add_window(std::vector<Tab> tabs);
  void set_window_next_position(std::size_t surface, float x, float y);
  void set_window_next_size(std::size_t surface, float width, float height);

  // The first place of the tab, searching surfaces and then nodes in order.
  std::optional<TabPlace> find_tab(Tab tab) const;
  // Takes the tab out of its leaf. A leaf left without tabs is dropped: its parent split gives way to the
  // other child, and an emptied floating window closes. False when it is not docked.
  bool remove_tab(Tab tab);
  // As remove_tab, for the tab at `place`. When the leaf's split gave way, the other child moved into
  // the split's node: gives that move (from, to) within the place's surface.
  std::optional<std::pair<std::size_t, std::size_t>> take_tab(const TabPlace& place);

  // The surface and group that last took the focus; nothing before any panel was raised or opened.
  std::optional<std::size_t> focused_surface;
  std::optional<std::size_t> focused_node;
  // Makes the tab at `place` its group's active tab and focuses that group and its surface.
  void activate(const TabPlace& place);

  // A tab the person pressed and may be dragging (drag.hpp); a new arrangement drops it.
  std::optional<TabDrag> drag;
};

// The screen rectangle of the panel's body in GUI points, or nothing when the panel is closed or its
// leaf has not been laid out (or the rectangle is not a proper finite one). The panel need not be its
// leaf's active tab.
std::optional<Rect> panel_body_points(const DockState& state, Tab tab);

// The GUI identifier of a floating window's area ("window 1" for surface 1).
std::string window_id(std::size_t surface);

}  // namespace vyo_explorer::dock
