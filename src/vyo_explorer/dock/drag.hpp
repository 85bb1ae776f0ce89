#pragma once

// Dragging a tab to another place in the dock: the tree operations a drop carries out, where a pointer
// would drop a tab, and the drag's progress from press to release.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "vyo_explorer/dock/dock_state.hpp"
#include "vyo_explorer/dock/tab.hpp"

namespace vyo_explorer::dock {

// A side of a group, where a split puts the dragged tab's new leaf.
enum class Edge : std::uint8_t { Left, Right, Top, Bottom };

// Where a dragged tab lands.
struct DropTarget {
  enum class Kind : std::uint8_t {
    Group,  // among the tabs of the leaf (surface, node), before the tab at `position`
    Split,  // a new leaf on the `edge` side of the leaf (surface, node)
    Main,   // alone in the empty main area
    Float,  // alone in a new floating window covering `window`
  };
  Kind kind = Kind::Float;
  std::size_t surface = 0;
  std::size_t node = 0;
  std::size_t position = 0;  // counted among the leaf's tabs as they were before the tab left
  Edge edge = Edge::Right;
  Rect window;
  friend bool operator==(const DropTarget&, const DropTarget&) = default;
};

// The share a split gives the new leaf.
inline constexpr float SPLIT_SHARE = 0.5f;
// How much of a group's body, from each side inwards, splits it rather than joins it.
inline constexpr float EDGE_ZONE = 0.25f;

// The tree operations; each takes the tab from wherever it is docked (a leaf left without tabs goes and
// its split gives way to the other child; a floating window left empty closes), puts it in its new
// place as its group's active tab and focuses that group. False, changing nothing, when the tab is not
// docked or the target is not a leaf of a live surface, or for a split of the tab's own leaf when it is
// the leaf's only tab.
bool move_tab(DockState& state, Tab tab, std::size_t surface, std::size_t node, std::size_t position);
bool split_off(DockState& state, Tab tab, std::size_t surface, std::size_t node, Edge edge);
// Gives the new window's surface.
std::optional<std::size_t> float_tab(DockState& state, Tab tab, const Rect& window);
// Into the main area when it holds no tabs.
bool dock_in_main(DockState& state, Tab tab);
bool drop_tab(DockState& state, Tab tab, const DropTarget& target);

// A tab as drawn this frame.
struct TabSlot {
  std::size_t surface = 0;
  std::size_t node = 0;
  std::size_t position = 0;
  Rect rect;
};

// What the hit test knows of the frame beyond the dock state's laid-out areas.
struct DropScene {
  std::vector<std::size_t> windows_front_to_back;  // floating-window surfaces, the front one first
  std::vector<TabSlot> tabs;
  Rect work;                             // the main docking area; a floated window is kept inside it
  std::array<float, 2> window_size{};    // a floated tab's window
  std::array<float, 2> grab{};           // the pointer's offset from the floated window's top-left
};

// Where releasing `tab` at `pointer` would put it: the front floating window under the pointer, else
// the main area's group under it, else a new floating window at the pointer. Nothing where the drop
// would change nothing (its own group's body, its own place in the tab row, its own lone-tab leaf's
// edges).
std::optional<DropTarget> drop_target(const DockState& state, Tab tab, std::array<float, 2> pointer,
                                      const DropScene& scene);
// The area to highlight for a target: the group, the half a split gives the new leaf, the empty main
// area, or the new window.
std::optional<Rect> drop_highlight(const DockState& state, const DropTarget& target, const DropScene& scene);

enum class DragPhase : std::uint8_t {
  Pressed,   // held, not yet moved beyond the threshold (or back where it started)
  Dragging,  // held beyond the threshold: show where it would land
  Dropped,   // let go beyond the threshold: drop at the pointer
  Ended,     // let go where it started, or after a cancel: nothing happens
};

// One frame of the drag, with the pointer where the frame saw it. A press and its release may both come
// between two frames, so a release far from the press drops even when no frame saw the drag.
DragPhase advance_drag(TabDrag& drag, std::optional<std::array<float, 2>> pointer, bool held, float threshold);

}  // namespace vyo_explorer::dock
