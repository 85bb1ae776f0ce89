/*
 * Keeps the dock layout as surfaces that each own a tree of nodes, stored in a flat vector with
 * node 0 as the root and children named by index. Splitting and removing rewrite nodes in place,
 * so a node's number can come to mean something else while unrelated numbers stay valid.
 * Rectangles are filled in by lay_out() and read afterwards by panel_body_points(), so a changed
 * tree needs a new layout first. Focus is a surface and node number in DockState, which has to
 * follow when take_tab() moves a node.
 */
#include "vyo_explorer/dock/dock_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace vyo_explorer::dock {

DockTree DockTree::with_leaf(std::vector<Tab> tabs) {
  DockTree tree;
  tree.nodes.emplace_back();
  tree.set_leaf(0, std::move(tabs), 0);
  return tree;
}

// The split takes over slot `index`, so whatever pointed at that node still does; the old content
// moves to a new slot and the new tabs get the one after it. Splitting node 0 of a one-node tree
// leaves the split at 0, the old leaf at 1 and the new leaf at 2.
std::pair<std::size_t, std::size_t> DockTree::split(std::size_t index, DockNode::Kind kind, float fraction,
                                                    std::vector<Tab> tabs) {
  const std::size_t first = nodes.size();
  const std::size_t second = first + 1;
  DockNode old = std::move(nodes[index]);
  old.area.reset();
  nodes.push_back(std::move(old));
  nodes.emplace_back();
  set_leaf(second, std::move(tabs), 0);
  // Taken only now, because the two additions above may reallocate the vector and leave an earlier
  // reference dangling.
  DockNode& parent = nodes[index];
  parent = DockNode{};
  parent.kind = kind;
  parent.fraction = fraction;
  parent.first = first;
  parent.second = second;
  return {first, second};
}

std::pair<std::size_t, std::size_t> DockTree::split_right(std::size_t index, float fraction,
                                                          std::vector<Tab> tabs) {
  return split(index, DockNode::Kind::Horizontal, fraction, std::move(tabs));
}

std::pair<std::size_t, std::size_t> DockTree::split_below(std::size_t index, float fraction,
                                                          std::vector<Tab> tabs) {
  return split(index, DockNode::Kind::Vertical, fraction, std::move(tabs));
}

std::pair<std::size_t, std::size_t> DockTree::split_left(std::size_t index, float fraction,
                                                         std::vector<Tab> tabs) {
  const auto [old, fresh] = split(index, DockNode::Kind::Horizontal, fraction, std::move(tabs));
  // The fraction is the first child's share, so after the swap it applies to the new leaf: 0.25
  // gives the new left side a quarter of the width. The returned pair is in screen order too, new
  // leaf first.
  std::swap(nodes[index].first, nodes[index].second);
  return {fresh, old};
}

std::pair<std::size_t, std::size_t> DockTree::split_above(std::size_t index, float fraction,
                                                          std::vector<Tab> tabs) {
  const auto [old, fresh] = split(index, DockNode::Kind::Vertical, fraction, std::move(tabs));
  std::swap(nodes[index].first, nodes[index].second);
  return {fresh, old};
}

std::optional<std::size_t> DockTree::parent_of(std::size_t index) const {
  // Nodes hold no link to their parent, so this searches them all. The root gives none.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].is_split() && (nodes[i].first == index || nodes[i].second == index)) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> DockTree::first_leaf() const {
  // Depth-first with an explicit stack; the step bound keeps a hand-built cycle from looping forever.
  if (is_empty()) return std::nullopt;
  std::vector<std::size_t> stack{0};
  for (std::size_t steps = 0; !stack.empty() && steps <= 2 * nodes.size(); ++steps) {
    const std::size_t i = stack.back();
    stack.pop_back();
    const DockNode* n = node(i);
    if (n == nullptr) continue;
    if (n->is_leaf() && !n->tabs.empty()) return i;
    if (n->is_split()) {
      // The second child goes on the stack first, so that the first child, left or top, is visited
      // before it.
      stack.push_back(n->second);
      stack.push_back(n->first);
    }
  }
  return std::nullopt;
}

bool DockTree::has_tabs() const { return first_leaf().has_value(); }

void DockTree::set_leaf(std::size_t index, std::vector<Tab> tabs, std::size_t active) {
  DockNode leaf;
  leaf.kind = DockNode::Kind::Leaf;
  leaf.tabs = std::move(tabs);
  leaf.active = active;
  nodes[index] = std::move(leaf);
}

// Blanks the slot instead of erasing it, because erasing would shift the indexes held by other
// nodes. The parent is not relinked here. Removing the root drops the whole tree.
void DockTree::remove_leaf(std::size_t index) {
  if (index >= nodes.size()) return;
  nodes[index] = DockNode{};
  if (index == 0) nodes.clear();
}

void DockTree::lay_out(const Rect& area, float tab_bar_height) {
  if (!is_empty()) lay_out_node(0, area, tab_bar_height, 0);
}

void DockTree::lay_out_node(std::size_t index, const Rect& area, float tab_bar_height, std::size_t depth) {
  // A tree is never deeper than it has nodes; the guard keeps a hand-built cycle from recursing forever.
  if (index >= nodes.size() || depth > nodes.size()) return;
  DockNode& n = nodes[index];
  n.area = area;
  if (n.is_leaf()) {
    Rect body = area;
    // In an area lower than the tab bar the body shrinks to zero height instead of turning inside
    // out. With y from 0 to 20 and a bar of 24 the body starts at 20, and panel_body_points() then
    // gives none.
    body.min[1] = std::min(area.max[1], area.min[1] + tab_bar_height);
    n.body = body;
    return;
  }
  if (!n.is_split()) return;
  const std::size_t first = n.first, second = n.second;
  Rect a = area, b = area;
  const int axis = n.kind == DockNode::Kind::Horizontal ? 0 : 1;
  // Both halves share this edge, without a gap: x from 100 to 500 at fraction 0.25 is cut at 200.
  const float cut = area.min[axis] + (area.max[axis] - area.min[axis]) * n.fraction;
  a.max[axis] = cut;
  b.min[axis] = cut;
  lay_out_node(first, a, tab_bar_height, depth + 1);
  lay_out_node(second, b, tab_bar_height, depth + 1);
}

DockState DockState::with_main_leaf(std::vector<Tab> tabs) {
  DockState state;
  Surface main;
  main.kind = Surface::Kind::Main;
  main.tree = DockTree::with_leaf(std::move(tabs));
  state.surfaces.push_back(std::move(main));
  return state;
}

// The returned number stays good for later calls, since closing a window blanks its slot and
// leaves the others where they are.
std::size_t DockState::add_window(std::vector<Tab> tabs) {
  Surface window;
  window.kind = Surface::Kind::Window;
  window.tree = DockTree::with_leaf(std::move(tabs));
  surfaces.push_back(std::move(window));
  return surfaces.size() - 1;
}

void DockState::set_window_next_position(std::size_t surface, float x, float y) {
  if (surface < surfaces.size()) surfaces[surface].next_position = std::array<float, 2>{x, y};
}

void DockState::set_window_next_size(std::size_t surface, float width, float height) {
  if (surface < surfaces.size()) surfaces[surface].next_size = std::array<float, 2>{width, height};
}

std::optional<TabPlace> DockState::find_tab(Tab tab) const {
  for (std::size_t s = 0; s < surfaces.size(); ++s) {
    const auto& nodes = surfaces[s].tree.nodes;
    for (std::size_t n = 0; n < nodes.size(); ++n) {
      if (!nodes[n].is_leaf()) continue;
      const auto& tabs = nodes[n].tabs;
      if (auto it = std::find(tabs.begin(), tabs.end(), tab); it != tabs.end()) {
        return TabPlace{s, n, static_cast<std::size_t>(it - tabs.begin())};
      }
    }
  }
  return std::nullopt;
}

bool DockState::remove_tab(Tab tab) {
  const auto place = find_tab(tab);
  if (!place) return false;
  take_tab(*place);
  return true;
}

// `place` has to name an existing tab, as find_tab() gives it. When a leaf runs empty its sibling
// moves into the parent's slot, and the result is that move, old number and new, so that callers
// can correct node numbers they hold.
std::optional<std::pair<std::size_t, std::size_t>> DockState::take_tab(const TabPlace& place) {
  DockTree& tree = surfaces[place.surface].tree;
  DockNode& leaf = tree.nodes[place.node];
  leaf.tabs.erase(leaf.tabs.begin() + static_cast<std::ptrdiff_t>(place.position));
  if (!leaf.tabs.empty()) {
    // Keeps the same tab active when an earlier one goes: with the third of three active, removing
    // the first turns 2 into 1. If the active tab was itself last, the clamp below picks the new
    // last one.
    if (place.position < leaf.active) --leaf.active;
    leaf.active = std::min(leaf.active, leaf.tabs.size() - 1);
    return std::nullopt;
  }
  const auto parent = tree.parent_of(place.node);
  if (!parent) {
    tree.remove_leaf(place.node);
    // An emptied window gives up its surface but keeps its slot, while the main surface stays,
    // with an empty tree.
    if (surfaces[place.surface].kind == Surface::Kind::Window) surfaces[place.surface] = Surface{};
    return std::nullopt;
  }
  const DockNode& p = tree.nodes[*parent];
  const std::size_t other = p.first == place.node ? p.second : p.first;
  // With node 0 split into 1 and 2, emptying 1 moves node 2 into slot 0 and returns {2, 0}. If the
  // sibling is itself a split, its children keep their numbers and come along.
  DockNode kept = std::move(tree.nodes[other]);
  tree.nodes[other] = DockNode{};
  tree.nodes[place.node] = DockNode{};
  kept.area.reset();
  tree.nodes[*parent] = std::move(kept);
  // Both slots are blank now, so focus on either goes to the parent's slot. Focus deeper in the
  // sibling's subtree needs no change.
  if (focused_surface == place.surface && (focused_node == place.node || focused_node == other)) {
    focused_node = *parent;
  }
  return std::pair{other, *parent};
}

void DockState::activate(const TabPlace& place) {
  DockNode& leaf = surfaces[place.surface].tree.nodes[place.node];
  leaf.active = place.position;
  focused_surface = place.surface;
  focused_node = place.node;
}

std::optional<Rect> panel_body_points(const DockState& state, Tab tab) {
  const auto place = state.find_tab(tab);
  if (!place) return std::nullopt;
  const Surface& surface = state.surfaces[place->surface];
  if (surface.kind == Surface::Kind::Empty) return std::nullopt;
  const DockNode* node = surface.tree.node(place->node);
  if (node == nullptr || !node->is_leaf() || !node->body) return std::nullopt;
  const Rect& r = *node->body;
  const bool finite = std::isfinite(r.min[0]) && std::isfinite(r.min[1]) && std::isfinite(r.max[0]) &&
                      std::isfinite(r.max[1]);
  // Written as negated "less than" so that a body of zero width or height is refused as well.
  if (!finite || !(r.min[0] < r.max[0]) || !(r.min[1] < r.max[1])) return std::nullopt;
  return r;
}

// The name comes from the surface's slot number, so it holds for as long as slots are not
// renumbered.
std::string window_id(std::size_t surface) { return fmt::format("window {}", surface); }

}  // namespace vyo_explorer::dock
