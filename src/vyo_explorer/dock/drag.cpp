/*
 * Turns a pointer position into a place for a dragged tab, then rearranges the dock trees to put
 * it there. drop_target tests the pointer against the rectangles of the last layout pass and
 * yields a DropTarget; drop_highlight turns that target into a rectangle to show, and drop_tab
 * hands it to one of four tree operations. Those operations refuse before they change anything,
 * and end by activating the tab in its new place. A target's node and position describe the
 * arrangement before the tab leaves, so it must be used on the state it was found in. advance_drag
 * stands apart and works on a TabDrag alone.
 */
#include "vyo_explorer/dock/drag.hpp"

#include <algorithm>
#include <cmath>

namespace vyo_explorer::dock {

namespace {

// The minimum edges belong to the rectangle and the maximum edges do not, so a point on the border
// shared by two neighbouring areas falls in just one of them.
bool rect_holds(const Rect& r, std::array<float, 2> p) {
  return p[0] >= r.min[0] && p[0] < r.max[0] && p[1] >= r.min[1] && p[1] < r.max[1];
}

// The leaf at (surface, node) of a live surface, or null.
DockNode* live_leaf(DockState& state, std::size_t surface, std::size_t node) {
  if (surface >= state.surfaces.size() || state.surfaces[surface].kind == Surface::Kind::Empty) return nullptr;
  auto& nodes = state.surfaces[surface].tree.nodes;
  return node < nodes.size() && nodes[node].is_leaf() && !nodes[node].tabs.empty() ? &nodes[node] : nullptr;
}

// Shares the lookup above. The cast is sound because that overload writes nothing and the result
// leaves here as a pointer to const.
const DockNode* live_leaf(const DockState& state, std::size_t surface, std::size_t node) {
  return live_leaf(const_cast<DockState&>(state), surface, node);
}

// Takes the tab out of `from`; gives where the leaf (surface, node) now is, which only moves when the
// tab's leaf went and this leaf was its split's other child.
std::size_t take_keeping(DockState& state, const TabPlace& from, std::size_t surface, std::size_t node) {
  const auto moved = state.take_tab(from);
  // If the tab's lone-tab leaf and node 4 are the children of split 2, taking the tab moves node 4
  // into node 2, and a caller holding 4 must go on with 2. A move in another surface says nothing
  // about this one, hence the surface comparison.
  return moved && from.surface == surface && moved->first == node ? moved->second : node;
}

}  // namespace

bool move_tab(DockState& state, Tab tab, std::size_t surface, std::size_t node, std::size_t position) {
  const auto from = state.find_tab(tab);
  if (!from || live_leaf(state, surface, node) == nullptr) return false;
  // A move within one leaf edits the tab list in place. Going through take_tab would drop the leaf
  // if this were its only tab, and the target with it.
  if (from->surface == surface && from->node == node) {
    auto& tabs = state.surfaces[surface].tree.nodes[node].tabs;
    position = std::min(position, tabs.size());
    // Erasing the tab shifts the later ones down by one. In a row A, B, moving A to position 2
    // gives 1: the erase leaves B, and the insert at 1 makes B, A.
    const std::size_t to = position > from->position ? position - 1 : position;
    tabs.erase(tabs.begin() + std::ptrdiff_t(from->position));
    tabs.insert(tabs.begin() + std::ptrdiff_t(to), tab);
    state.activate(TabPlace{surface, node, to});
    return true;
  }
  // Taking the tab can rearrange the nodes, so the tab list is looked up only after this, with the
  // node index it gives back.
  node = take_keeping(state, *from, surface, node);
  auto& tabs = state.surfaces[surface].tree.nodes[node].tabs;
  // The tab came from another leaf, so this row has not shifted and the position needs only the
  // bound; anything past the end appends.
  position = std::min(position, tabs.size());
  tabs.insert(tabs.begin() + std::ptrdiff_t(position), tab);
  state.activate(TabPlace{surface, node, position});
  return true;
}

bool split_off(DockState& state, Tab tab, std::size_t surface, std::size_t node, Edge edge) {
  const auto from = state.find_tab(tab);
  const DockNode* target = live_leaf(state, surface, node);
  if (!from || target == nullptr) return false;
  // Taking a leaf's only tab would drop the very leaf that is to be split.
  if (from->surface == surface && from->node == node && target->tabs.size() < 2) return false;
  // The target pointer must not be used past this line, as the tree may change under it; the index
  // is what carries over.
  node = take_keeping(state, *from, surface, node);
  DockTree& tree = state.surfaces[surface].tree;
  std::size_t fresh = 0;
  // The left and top splits give the new leaf first, the right and bottom ones second, so each
  // case picks the matching half of the pair.
  switch (edge) {
    case Edge::Left: fresh = tree.split_left(node, SPLIT_SHARE, {tab}).first; break;
    case Edge::Top: fresh = tree.split_above(node, SPLIT_SHARE, {tab}).first; break;
    // The fraction is the first child's share, which here is the old content, so the new leaf's
    // share is taken from 1. A SPLIT_SHARE of 0.3 would pass 0.7.
    case Edge::Right: fresh = tree.split_right(node, 1.0f - SPLIT_SHARE, {tab}).second; break;
    case Edge::Bottom: fresh = tree.split_below(node, 1.0f - SPLIT_SHARE, {tab}).second; break;
  }
  state.activate(TabPlace{surface, fresh, 0});
  return true;
}

std::optional<std::size_t> float_tab(DockState& state, Tab tab, const Rect& window) {
  const auto from = state.find_tab(tab);
  if (!from) return std::nullopt;
  state.take_tab(*from);
  const std::size_t surface = state.add_window({tab});
  state.set_window_next_position(surface, window.min[0], window.min[1]);
  state.set_window_next_size(surface, window.max[0] - window.min[0], window.max[1] - window.min[1]);
  // Where it is about to be drawn, so that reading the layout before then finds it there.
  state.surfaces[surface].screen_rect = window;
  // The new window's tree is a single leaf, so the tab sits at the root, node 0, position 0.
  state.activate(TabPlace{surface, 0, 0});
  return surface;
}

bool dock_in_main(DockState& state, Tab tab) {
  const auto from = state.find_tab(tab);
  // The test for no surfaces must come before surfaces[0] and main_tree(), which index without a
  // check. As the main tree must hold no tabs, the tab comes from another surface and replacing
  // the main tree loses no panel.
  if (!from || state.surfaces.empty() || state.surfaces[0].kind != Surface::Kind::Main ||
      state.main_tree().has_tabs()) {
    return false;
  }
  state.take_tab(*from);
  state.main_tree() = DockTree::with_leaf({tab});
  state.activate(TabPlace{0, 0, 0});
  return true;
}

bool drop_tab(DockState& state, Tab tab, const DropTarget& target) {
  switch (target.kind) {
    case DropTarget::Kind::Group: return move_tab(state, tab, target.surface, target.node, target.position);
    case DropTarget::Kind::Split: return split_off(state, tab, target.surface, target.node, target.edge);
    case DropTarget::Kind::Main: return dock_in_main(state, tab);
    case DropTarget::Kind::Float: return float_tab(state, tab, target.window).has_value();
  }
  return false;
}

namespace {

// The target within the leaf under the pointer: its tab row, one of its body's edge zones, or its
// body's centre; nothing where the drop would leave everything as it is.
std::optional<DropTarget> leaf_target(const DockState& state, const TabPlace& from, std::size_t surface,
                                      std::size_t node, std::array<float, 2> p, const DropScene& scene) {
  const DockNode& leaf = state.surfaces[surface].tree.nodes[node];
  const bool own = from.surface == surface && from.node == node;
  DropTarget t;
  t.surface = surface;
  t.node = node;
  // Reads the body without testing it, so the leaf must be laid out; leaf_under gives only leaves
  // that have one.
  if (p[1] < leaf.body->min[1]) {
    t.kind = DropTarget::Kind::Group;
    t.position = leaf.tabs.size();
    // Starts at the end and takes the lowest position whose tab has its middle right of the
    // pointer, so the slots may come in any order. With tabs at 250..330 and 330..410, a pointer
    // at 300 is past the middle 290 but before 370, giving position 1.
    for (const TabSlot& slot : scene.tabs) {
      if (slot.surface == surface && slot.node == node && p[0] < (slot.rect.min[0] + slot.rect.max[0]) / 2) {
        t.position = std::min(t.position, slot.position);
      }
    }
    // Positions count the dragged tab itself, so dropping it before itself or before its next
    // neighbour leaves the row unchanged. For the tab at 0, both 0 and 1 are refused.
    if (own && (t.position == from.position || t.position == from.position + 1)) return std::nullopt;
    return t;
  }
  const Rect& b = *leaf.body;
  const float w = b.max[0] - b.min[0], h = b.max[1] - b.min[1];
  // Distances from the left, right, top and bottom sides as shares of the body's size. A body
  // without width or height gets 0.5 on that axis, which avoids dividing by zero and lies outside
  // EDGE_ZONE.
  const std::array<float, 4> near{w > 0 ? (p[0] - b.min[0]) / w : 0.5f, w > 0 ? (b.max[0] - p[0]) / w : 0.5f,
                                  h > 0 ? (p[1] - b.min[1]) / h : 0.5f, h > 0 ? (b.max[1] - p[1]) / h : 0.5f};
  const auto nearest = std::min_element(near.begin(), near.end());
  if (*nearest < EDGE_ZONE) {
    if (own && leaf.tabs.size() < 2) return std::nullopt;
    t.kind = DropTarget::Kind::Split;
    // This order must match that of the distances above. On a tie min_element gives the first, so
    // left wins over top in a corner.
    t.edge = std::array{Edge::Left, Edge::Right, Edge::Top, Edge::Bottom}[std::size_t(nearest - near.begin())];
    return t;
  }
  if (own) return std::nullopt;
  t.kind = DropTarget::Kind::Group;
  t.position = leaf.tabs.size();
  return t;
}

// The laid-out leaf of the surface's tree under the pointer.
std::optional<std::size_t> leaf_under(const DockTree& tree, std::array<float, 2> p) {
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    const DockNode& n = tree.nodes[i];
    if (n.is_leaf() && !n.tabs.empty() && n.area && n.body && rect_holds(*n.area, p)) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<DropTarget> drop_target(const DockState& state, Tab tab, std::array<float, 2> p,
                                      const DropScene& scene) {
  const auto from = state.find_tab(tab);
  if (!from || !std::isfinite(p[0]) || !std::isfinite(p[1])) return std::nullopt;
  // The first window holding the pointer settles the result, even when that is nothing, so neither
  // a window behind it nor the main area can take the drop.
  for (const std::size_t s : scene.windows_front_to_back) {
    if (s >= state.surfaces.size()) continue;
    const Surface& surface = state.surfaces[s];
    if (surface.kind != Surface::Kind::Window || !surface.screen_rect || !rect_holds(*surface.screen_rect, p)) continue;
    if (const auto leaf = leaf_under(surface.tree, p)) return leaf_target(state, *from, s, *leaf, p, scene);
    // Its title bar or border: among the tabs of the window's first group.
    const auto front = surface.tree.first_leaf();
    if (!front) return std::nullopt;
    DropTarget t;
    t.kind = DropTarget::Kind::Group;
    t.surface = s;
    t.node = *front;
    t.position = surface.tree.nodes[*front].tabs.size();
    if (from->surface == s && from->node == *front) return std::nullopt;
    return t;
  }
  if (!state.surfaces.empty() && state.surfaces[0].kind == Surface::Kind::Main) {
    const DockTree& main = state.main_tree();
    if (!main.has_tabs()) {
      if (rect_holds(scene.work, p)) {
        DropTarget t;
        t.kind = DropTarget::Kind::Main;
        return t;
      }
    } else if (const auto leaf = leaf_under(main, p)) {
      return leaf_target(state, *from, 0, *leaf, p, scene);
    }
  }
  // Anywhere else a window of its own, kept inside the docking area where it fits.
  const float w = scene.window_size[0], h = scene.window_size[1];
  float x = p[0] - scene.grab[0], y = p[1] - scene.grab[1];
  // Bounding by the far side first and the near side last puts a window larger than the work area
  // at its top-left corner. With a work area 0..1000 wide, a 400 wide window asked for at 990 goes
  // to 600, while a 1200 wide one goes to 0.
  x = std::max(scene.work.min[0], std::min(x, scene.work.max[0] - w));
  y = std::max(scene.work.min[1], std::min(y, scene.work.max[1] - h));
  DropTarget t;
  t.kind = DropTarget::Kind::Float;
  t.window = Rect{{x, y}, {x + w, y + h}};
  return t;
}

std::optional<Rect> drop_highlight(const DockState& state, const DropTarget& target, const DropScene& scene) {
  switch (target.kind) {
    case DropTarget::Kind::Main: return scene.work;
    case DropTarget::Kind::Float: return target.window;
    case DropTarget::Kind::Group:
    case DropTarget::Kind::Split: break;
  }
  const DockNode* leaf = live_leaf(state, target.surface, target.node);
  if (leaf == nullptr || !leaf->area) return std::nullopt;
  Rect r = *leaf->area;
  if (target.kind == DropTarget::Kind::Group) return r;
  const float mid_x = r.min[0] + (r.max[0] - r.min[0]) * SPLIT_SHARE;
  const float mid_y = r.min[1] + (r.max[1] - r.min[1]) * SPLIT_SHARE;
  switch (target.edge) {
    case Edge::Left: r.max[0] = mid_x; break;
    // Measured back from the far side, so that the strip is SPLIT_SHARE of the width: an area
    // 250..1000 gives 625..1000.
    case Edge::Right: r.min[0] = r.max[0] - (r.max[0] - r.min[0]) * SPLIT_SHARE; break;
    case Edge::Top: r.max[1] = mid_y; break;
    case Edge::Bottom: r.min[1] = r.max[1] - (r.max[1] - r.min[1]) * SPLIT_SHARE; break;
  }
  return r;
}

DragPhase advance_drag(TabDrag& drag, std::optional<std::array<float, 2>> pointer, bool held, float threshold) {
  if (drag.cancelled) return held ? DragPhase::Pressed : DragPhase::Ended;
  // Judged by where the pointer is now, not by drag.moved, so bringing it back near the press and
  // letting go ends the drag without a drop. A frame with no pointer or a non-finite one counts as
  // not away.
  const bool away = pointer && std::isfinite((*pointer)[0]) && std::isfinite((*pointer)[1]) &&
                    std::hypot((*pointer)[0] - drag.press[0], (*pointer)[1] - drag.press[1]) >= threshold;
  if (away) drag.moved = true;
  if (!held) return away ? DragPhase::Dropped : DragPhase::Ended;
  return away ? DragPhase::Dragging : DragPhase::Pressed;
}

}  // namespace vyo_explorer::dock
