/*
 * Converts between the saved window arrangement and the docking library's state, in both
 * directions. Going out, place_node walks the arrangement and splits placeholder leaves until the
 * dock tree has the same shape; coming back, read_node and join call each other to rebuild it,
 * dropping whatever holds no tabs. Surface 0 is the main area, and floating windows follow it in
 * order.
 */
#include "vyo_explorer/layout/dock_arrangement.hpp"

#include <algorithm>
#include <cmath>

namespace vyo_explorer::layout {
namespace {

using dock::DockNode;
using dock::DockTree;

// Every node is overwritten once placed, so any tab serves as the placeholder.
constexpr Tab placeholder = Tab::Viewer3D;

}  // namespace

void place_node(DockTree& tree, std::size_t index, const LayoutNode& node) {
  if (const auto* split = std::get_if<LayoutNode::Split>(&node.node)) {
    // Each split leaves the present node's content in the first half and puts a placeholder leaf
    // in the second. Both are then overwritten through their indexes, which is why no reference to
    // a node is held across the calls.
    const auto [first, second] = split->direction == SplitDirection::LeftRight
                                     ? tree.split_right(index, split->fraction, {placeholder})
                                     : tree.split_below(index, split->fraction, {placeholder});
    place_node(tree, first, *split->first);
    place_node(tree, second, *split->second);
    return;
  }
  const auto& leaf = std::get<LayoutNode::Leaf>(node.node);
  const auto it = std::find(leaf.tabs.begin(), leaf.tabs.end(), leaf.active);
  // For tabs Scene, TrackView, ActionLog with ActionLog active the index is 2.
  const std::size_t active = it == leaf.tabs.end() ? 0 : static_cast<std::size_t>(it - leaf.tabs.begin());
  tree.set_leaf(index, leaf.tabs, active);
}

std::optional<LayoutNode> read_node(const DockTree& tree, std::size_t index, std::size_t depth) {
  // A tree is never deeper than it has nodes; the guard stops a cycle in a damaged tree.
  if (depth > tree.nodes.size()) return std::nullopt;
  const DockNode* n = tree.node(index);
  if (n == nullptr) return std::nullopt;
  switch (n->kind) {
    case DockNode::Kind::Empty:
      return std::nullopt;
    case DockNode::Kind::Leaf: {
      if (n->tabs.empty()) return std::nullopt;
      // Checked here because the stored index is independent of the tab list and may point past
      // its end.
      const Tab active = n->active < n->tabs.size() ? n->tabs[n->active] : n->tabs.front();
      return LayoutNode::leaf(n->tabs, active);
    }
    case DockNode::Kind::Vertical:
      // The dock names a split by the axis along which its children are stacked: Vertical is top
      // and bottom, Horizontal is left and right.
      return join(tree, index, SplitDirection::TopBottom, n->fraction, depth);
    case DockNode::Kind::Horizontal:
      return join(tree, index, SplitDirection::LeftRight, n->fraction, depth);
  }
  return std::nullopt;
}

std::optional<LayoutNode> join(const DockTree& tree, std::size_t index, SplitDirection direction, float fraction,
                               std::size_t depth) {
  // Checked again although read_node has just done so, because join can be called directly with
  // any index.
  const DockNode* n = tree.node(index);
  if (n == nullptr || !n->is_split()) return std::nullopt;
  auto first = read_node(tree, n->first, depth + 1);
  auto second = read_node(tree, n->second, depth + 1);
  if (!first && !second) return std::nullopt;
  // The surviving side takes the whole place of the split, so the direction and fraction are lost
  // on purpose.
  if (!first) return second;
  if (!second) return first;
  return LayoutNode::split(direction, fraction, std::move(*first), std::move(*second));
}

// A fraction is the first child's share. The left column takes 0.18 of the width, so the 3D viewer
// gets 0.82 × 0.67, about 0.55 of it, and 0.8 of the height.
Layout Layout::default_layout() {
  using D = SplitDirection;
  LayoutNode left = LayoutNode::split(D::TopBottom, 0.72f, LayoutNode::leaf({Tab::Scene}),
                                      LayoutNode::leaf({Tab::BackgroundTask}));
  LayoutNode views = LayoutNode::split(
      D::LeftRight, 0.67f, LayoutNode::leaf({Tab::Viewer3D, Tab::ImageDetail}, Tab::Viewer3D),
      LayoutNode::leaf({Tab::TrackView, Tab::CameraIntrinsics}, Tab::TrackView));
  LayoutNode right = LayoutNode::split(
      D::TopBottom, 0.8f, std::move(views),
      LayoutNode::leaf({Tab::ImageBrowser, Tab::ActionLog, Tab::EditHistory}, Tab::ImageBrowser));
  return Layout{LayoutNode::split(D::LeftRight, 0.18f, std::move(left), std::move(right)), {}};
}

dock::DockState Layout::to_dock() const {
  // place_node needs an existing node to overwrite, so the tree starts with a placeholder leaf at
  // index 0. Without a main arrangement that leaf must be removed, or a tab nobody asked for would
  // show.
  dock::DockState state = dock::DockState::with_main_leaf({placeholder});
  if (main) {
    place_node(state.main_tree(), 0, *main);
  } else {
    state.main_tree().remove_leaf(0);
  }
  for (const LayoutWindow& w : windows) {
    const std::size_t surface = state.add_window({placeholder});
    place_node(state.surfaces[surface].tree, 0, w.tree);
    // The rectangle is only a request for the next time the window is drawn. from_dock reads the
    // screen rectangle instead, so it does not see this one before then.
    if (w.rect) {
      state.set_window_next_position(surface, w.rect->x, w.rect->y);
      state.set_window_next_size(surface, w.rect->width, w.rect->height);
    }
  }
  return state;
}

Layout Layout::from_dock(const dock::DockState& state) {
  Layout layout;
  if (state.surfaces.empty()) return layout;
  layout.main = read_node(state.surfaces[0].tree, 0);
  for (std::size_t s = 1; s < state.surfaces.size(); ++s) {
    const dock::Surface& surface = state.surfaces[s];
    if (surface.kind != dock::Surface::Kind::Window) continue;
    auto tree = read_node(surface.tree, 0);
    // A window whose tree reads to nothing is left out, so window numbers can differ from surface
    // numbers.
    if (!tree) continue;
    LayoutWindow window{std::move(*tree), std::nullopt};
    if (const auto& r = surface.screen_rect) {
      const bool finite = std::isfinite(r->min[0]) && std::isfinite(r->min[1]) && std::isfinite(r->max[0]) &&
                          std::isfinite(r->max[1]);
      const LayoutRect rect{r->min[0], r->min[1], r->max[0] - r->min[0], r->max[1] - r->min[1]};
      // Two finite corners can still be too far apart for a finite float size.
      if (finite && std::isfinite(rect.width) && std::isfinite(rect.height)) window.rect = rect;
    }
    layout.windows.push_back(std::move(window));
  }
  return layout;
}

}  // namespace vyo_explorer::layout
