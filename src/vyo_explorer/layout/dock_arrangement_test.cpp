/*
 * Checks that arrangements survive the trip into the docking state and back, and through JSON, and
 * that odd dock trees are read without failing. Fixed and randomly generated arrangements cover
 * the round trips; the other cases edit dock nodes by hand to reach empty sides, bad indexes, a
 * cycle and rectangles that are not finite. The last cases exercise the dock state itself: where a
 * panel's body lies after layout, and which tab stays active when others are removed.
 */
#include "vyo_explorer/layout/dock_arrangement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

namespace vyo_explorer::layout {
namespace {

using D = SplitDirection;
using dock::DockNode;
using dock::DockState;
using dock::Rect;

// Arrangements that validate, to check the conversion both ways.
std::vector<Layout> valid_arrangements() {
  std::vector<Layout> out;
  out.push_back(Layout::default_layout());
  // Nothing open at all: no main tree and no windows.
  out.push_back(Layout{});
  out.push_back(Layout{LayoutNode::leaf({Tab::EditHistory, Tab::Scene, Tab::ActionLog}, Tab::ActionLog), {}});
  Layout deep;
  // Nests a split inside the second child of another with the same direction, so a conversion that
  // merged such splits or swapped children would be noticed.
  deep.main = LayoutNode::split(
      D::TopBottom, 0.1f, LayoutNode::leaf({Tab::Scene}),
      LayoutNode::split(D::TopBottom, 0.9f,
                        LayoutNode::split(D::LeftRight, 0.5f, LayoutNode::leaf({Tab::Viewer3D}),
                                          LayoutNode::leaf({Tab::TrackView})),
                        LayoutNode::leaf({Tab::ImageBrowser})));
  deep.windows.push_back(LayoutWindow{
      LayoutNode::split(D::LeftRight, 0.25f, LayoutNode::leaf({Tab::ActionLog}),
                        LayoutNode::leaf({Tab::EditHistory, Tab::CameraIntrinsics}, Tab::CameraIntrinsics)),
      std::nullopt});
  deep.windows.push_back(LayoutWindow{LayoutNode::leaf({Tab::BackgroundTask}), std::nullopt});
  out.push_back(deep);
  Layout floating_only;
  // Windows without a main area, which makes to_dock remove its placeholder leaf.
  floating_only.windows.push_back(LayoutWindow{LayoutNode::leaf({Tab::ImageDetail}), std::nullopt});
  out.push_back(floating_only);
  return out;
}

// A random valid arrangement: the panels shuffled, some left closed, the rest grouped into leaves
// under random splits, in the main area and in floating windows.
class RandomArrangements {
 public:
  // A fixed seed gives the same sequence for a given standard library, so a failure can be
  // repeated.
  explicit RandomArrangements(unsigned seed) : rng_(seed) {}

  Layout next(bool with_rects) {
    std::vector<Tab> tabs(dock::all_tabs.begin(), dock::all_tabs.end());
    std::shuffle(tabs.begin(), tabs.end(), rng_);
    // Keeps between one and all of the shuffled tabs; the ones cut off are the closed panels. Each
    // tab is used at most once because the groups below are consecutive slices of this list.
    tabs.resize(pick(1, tabs.size()));
    Layout layout;
    std::size_t at = 0;
    // Three times in four there is a main area. It takes the first n tabs and the windows share
    // the rest, so with n equal to the size there are no windows.
    if (pick(0, 3) > 0) {
      const std::size_t n = pick(1, tabs.size());
      layout.main = tree({tabs.begin(), tabs.begin() + static_cast<std::ptrdiff_t>(n)});
      at = n;
    }
    while (at < tabs.size()) {
      // At least one tab is taken per round, so the loop ends and no window is empty.
      const std::size_t n = pick(1, tabs.size() - at);
      LayoutWindow w{tree({tabs.begin() + static_cast<std::ptrdiff_t>(at),
                           tabs.begin() + static_cast<std::ptrdiff_t>(at + n)}),
                     std::nullopt};
      if (with_rects && pick(0, 1) == 1) {
        std::uniform_real_distribution<float> coord(-5000.0f, 5000.0f);
        // The position may be negative, but the size is made non-negative.
        w.rect = LayoutRect{coord(rng_), coord(rng_), std::abs(coord(rng_)), std::abs(coord(rng_))};
      }
      layout.windows.push_back(std::move(w));
      at += n;
    }
    return layout;
  }

 private:
  // Both ends are included, so pick(0, 3) has four outcomes. The caller must keep lo no greater
  // than hi.
  std::size_t pick(std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_);
  }

  // Needs at least one tab. A single tab always becomes a leaf; several do so one time in three,
  // and otherwise are split further.
  LayoutNode tree(std::vector<Tab> tabs) {
    if (tabs.size() == 1 || pick(0, 2) == 0) {
      const Tab active = tabs[pick(0, tabs.size() - 1)];
      return LayoutNode::leaf(std::move(tabs), active);
    }
    // The cut leaves at least one tab on each side, so both recursive calls get a shorter list
    // that is not empty, and the recursion ends.
    const std::size_t cut = pick(1, tabs.size() - 1);
    // Copied before the resize below, which discards these tabs from the first half.
    std::vector<Tab> rest(tabs.begin() + static_cast<std::ptrdiff_t>(cut), tabs.end());
    tabs.resize(cut);
    // Any float strictly inside (0, 1), including ones with long shortest forms.
    float fraction = std::uniform_real_distribution<float>(0.0f, 1.0f)(rng_);
    // The distribution includes 0, which lies outside the permitted range, so that one value is
    // replaced.
    if (!(fraction > 0.0f)) fraction = 0.5f;
    return LayoutNode::split(pick(0, 1) == 0 ? SplitDirection::LeftRight : SplitDirection::TopBottom,
                             fraction, tree(std::move(tabs)), tree(std::move(rest)));
  }

  std::mt19937 rng_;
};

TEST(DockArrangement, RandomArrangementsRoundTripThroughTheDockAndTheDocument) {
  RandomArrangements arrangements(20261219);
  for (int i = 0; i < 300; ++i) {
    // Made without rectangles: the dock only reports those of windows that have been on screen.
    // The JSON half below does include them.
    const Layout plain = arrangements.next(false);
    ASSERT_TRUE(plain.validate("layout")) << plain.validate("layout").error().message();
    EXPECT_EQ(Layout::from_dock(plain.to_dock()), plain) << WindowLayout{std::nullopt, plain}.to_json();

    WindowLayout doc;
    doc.layout = arrangements.next(true);
    const std::string text = doc.to_json();
    auto back = WindowLayout::from_json(text);
    ASSERT_TRUE(back) << back.error().message() << "\n" << text;
    EXPECT_EQ(*back, doc) << text;
    // Writing the parsed document again must give the same text, so repeated saving does not alter
    // the numbers.
    EXPECT_EQ(back->to_json(), text);
  }
}

TEST(DockArrangement, ToDockThenFromDockIsTheIdentity) {
  for (const Layout& layout : valid_arrangements()) {
    ASSERT_TRUE(layout.validate("layout"));
    EXPECT_EQ(Layout::from_dock(layout.to_dock()), layout) << WindowLayout{std::nullopt, layout}.to_json();
  }
}

TEST(DockArrangement, DockTreeMirrorsTheArrangementNodeForNode) {
  const DockState state = Layout::default_layout().to_dock();
  ASSERT_EQ(state.surfaces.size(), 1u);
  EXPECT_EQ(state.surfaces[0].kind, dock::Surface::Kind::Main);
  const auto& nodes = state.main_tree().nodes;
  // Four splits and five leaves, with no placeholder left over.
  ASSERT_EQ(nodes.size(), 9u);
  // A node that is neither split nor leaf would be counted in neither total, so together with the
  // size of 9 the two totals rule out leftover empty nodes.
  int splits = 0, leaves = 0;
  for (const DockNode& n : nodes) {
    if (n.is_split()) ++splits;
    if (n.is_leaf()) {
      ++leaves;
      EXPECT_FALSE(n.tabs.empty());
    }
  }
  EXPECT_EQ(splits, 4);
  EXPECT_EQ(leaves, 5);
  const DockNode& root = nodes[0];
  EXPECT_EQ(root.kind, DockNode::Kind::Horizontal);
  EXPECT_EQ(root.fraction, 0.18f);
  EXPECT_EQ(nodes[root.first].kind, DockNode::Kind::Vertical);
  EXPECT_EQ(nodes[root.first].fraction, 0.72f);
  // Children are followed by their stored indexes, since their positions in the node list depend
  // on the order of splitting.
  EXPECT_EQ(nodes[nodes[root.first].first].tabs, std::vector<Tab>{Tab::Scene});
  // Every panel sits exactly once.
  for (Tab tab : dock::all_tabs) EXPECT_TRUE(state.find_tab(tab)) << dock::wire_name(tab);
}

TEST(DockArrangement, ActiveIndexIsTheFirstMatchingTab) {
  dock::DockTree tree = dock::DockTree::with_leaf({Tab::Viewer3D});
  // Overwrites the single viewer leaf completely; ActionLog is third, hence index 2.
  place_node(tree, 0, LayoutNode::leaf({Tab::Scene, Tab::TrackView, Tab::ActionLog}, Tab::ActionLog));
  EXPECT_EQ(tree.nodes[0].active, 2u);
  // An active tab that the leaf does not hold falls back to the first.
  place_node(tree, 0, LayoutNode::leaf({Tab::Scene, Tab::TrackView}, Tab::ActionLog));
  EXPECT_EQ(tree.nodes[0].active, 0u);
}

TEST(DockArrangement, ReadingSkipsEmptySidesAndBadIndexes) {
  DockState state = DockState::with_main_leaf({Tab::Scene});
  auto [left, right] = state.main_tree().split_right(0, 0.4f, {Tab::ActionLog});
  // Splits the right half again, giving Scene on the left and ActionLog above TrackView on the
  // right.
  auto [top, bottom] = state.main_tree().split_below(right, 0.6f, {Tab::TrackView});
  // The new leaf is the second child: to the right, and below.
  EXPECT_EQ(state.main_tree().nodes[left].tabs, std::vector<Tab>{Tab::Scene});
  EXPECT_EQ(state.main_tree().nodes[bottom].tabs, std::vector<Tab>{Tab::TrackView});
  EXPECT_EQ(state.main_tree().nodes[top].tabs, std::vector<Tab>{Tab::ActionLog});

  // A split with one side that holds no tabs reads as the other side, in the split's place.
  state.main_tree().nodes[top].tabs.clear();
  EXPECT_EQ(Layout::from_dock(state).main,
            LayoutNode::split(D::LeftRight, 0.4f, LayoutNode::leaf({Tab::Scene}),
                              LayoutNode::leaf({Tab::TrackView})));
  // Now both sides of the inner split are empty, so it reads to nothing and the outer split gives
  // way to Scene. The other indexes are still used after the removal.
  state.main_tree().remove_leaf(bottom);
  EXPECT_EQ(Layout::from_dock(state).main, LayoutNode::leaf({Tab::Scene}));
  state.main_tree().remove_leaf(left);
  EXPECT_EQ(Layout::from_dock(state).main, std::nullopt);

  const dock::DockTree& tree = state.main_tree();
  EXPECT_EQ(read_node(tree, 99), std::nullopt);
  // The root is no longer a split at this point, so join has nothing to read.
  EXPECT_EQ(join(tree, 0, D::LeftRight, 0.4f), std::nullopt);

  // An active index out of range reads as the first tab.
  dock::DockTree leaf = dock::DockTree::with_leaf({Tab::ImageBrowser, Tab::ImageDetail});
  leaf.nodes[0].active = 7;
  EXPECT_EQ(read_node(leaf, 0), LayoutNode::leaf({Tab::ImageBrowser, Tab::ImageDetail}, Tab::ImageBrowser));

  // A damaged tree whose split points back at itself reads to nothing instead of recursing forever.
  dock::DockTree cyclic = dock::DockTree::with_leaf({Tab::Scene});
  // With one node, depths 0 and 1 are allowed and depth 2 is stopped. Both sides then read to
  // nothing, and that result passes back up to the root.
  cyclic.nodes[0].kind = DockNode::Kind::Vertical;
  cyclic.nodes[0].first = 0;
  cyclic.nodes[0].second = 0;
  EXPECT_EQ(read_node(cyclic, 0), std::nullopt);
}

TEST(DockArrangement, NoMainTreeGivesAnEmptyMainArea) {
  Layout layout;
  layout.windows.push_back(LayoutWindow{LayoutNode::leaf({Tab::Scene}), LayoutRect{10, 20, 300, 200}});
  const DockState state = layout.to_dock();
  ASSERT_EQ(state.surfaces.size(), 2u);
  // The main surface stays in place with an empty tree, so the floating window is still surface 1.
  EXPECT_TRUE(state.main_tree().is_empty());
  EXPECT_EQ(state.surfaces[1].kind, dock::Surface::Kind::Window);
  // The rectangle arrives as a request for the next frame: x and y as position, width and height
  // as size.
  EXPECT_EQ(state.surfaces[1].next_position, (std::array<float, 2>{10, 20}));
  EXPECT_EQ(state.surfaces[1].next_size, (std::array<float, 2>{300, 200}));
  // Never drawn: no screen rectangle, so it reads back without one.
  const Layout back = Layout::from_dock(state);
  EXPECT_FALSE(back.main);
  ASSERT_EQ(back.windows.size(), 1u);
  EXPECT_FALSE(back.windows[0].rect);
}

TEST(DockArrangement, FloatingWindowRectanglesComeFromTheLastScreenRectangle) {
  DockState state = DockState::with_main_leaf({Tab::Scene});
  // Surface 0 is the main area, so the windows get 1 to 4 in the order they are added.
  const std::size_t a = state.add_window({Tab::ActionLog});
  const std::size_t b = state.add_window({Tab::TrackView});
  const std::size_t c = state.add_window({Tab::EditHistory});
  const std::size_t gone = state.add_window({Tab::ImageBrowser});
  state.surfaces[a].screen_rect = Rect{{10.5f, 20}, {110.5f, 80}};
  const float inf = std::numeric_limits<float>::infinity();
  state.surfaces[b].screen_rect = Rect{{0, 0}, {inf, 10}};
  // The width would be 6e38, while the largest float is about 3.4e38, so the subtraction overflows
  // to infinity.
  state.surfaces[c].screen_rect = Rect{{-3e38f, 0}, {3e38f, 10}};  // finite corners, size beyond a float
  state.surfaces[gone].tree.remove_leaf(0);
  const Layout layout = Layout::from_dock(state);
  ASSERT_EQ(layout.windows.size(), 3u);  // the empty window is left out
  // Corners become position and size: 110.5 - 10.5 = 100 wide and 80 - 20 = 60 high.
  EXPECT_EQ(layout.windows[0].rect, (LayoutRect{10.5f, 20, 100, 60}));
  EXPECT_FALSE(layout.windows[1].rect);
  EXPECT_FALSE(layout.windows[2].rect);
  EXPECT_EQ(layout.windows[2].tree, LayoutNode::leaf({Tab::EditHistory}));
  EXPECT_EQ(dock::window_id(a), "window 1");
}

TEST(DockArrangement, PanelBodyPoints) {
  DockState state = Layout::default_layout().to_dock();
  // Not laid out yet.
  EXPECT_EQ(dock::panel_body_points(state, Tab::Scene), std::nullopt);
  // The area is 1000 by 500 starting at y = 20, with a tab bar 20 high. Scene's leaf runs from 20
  // to 20 + 0.72 × 500 = 380, and its body begins below the bar at 40.
  state.main_tree().lay_out(Rect{{0, 20}, {1000, 520}}, 20);
  // Scene: left column 180 wide, top 72 % of 500 high, minus the tab bar.
  const auto scene = dock::panel_body_points(state, Tab::Scene);
  ASSERT_TRUE(scene);
  EXPECT_FLOAT_EQ(scene->min[0], 0);
  EXPECT_FLOAT_EQ(scene->max[0], 180);
  EXPECT_FLOAT_EQ(scene->min[1], 40);
  EXPECT_FLOAT_EQ(scene->max[1], 380);
  // A panel behind another tab shares its leaf's body.
  EXPECT_EQ(dock::panel_body_points(state, Tab::ImageDetail), dock::panel_body_points(state, Tab::Viewer3D));
  // A closed panel has none.
  ASSERT_TRUE(state.remove_tab(Tab::ImageDetail));
  EXPECT_EQ(dock::panel_body_points(state, Tab::ImageDetail), std::nullopt);
  // Nor has a leaf squeezed to nothing.
  DockState flat = DockState::with_main_leaf({Tab::Scene});
  // The leaf is 10 high and the tab bar alone needs 20, so no body is left.
  flat.main_tree().lay_out(Rect{{0, 0}, {100, 10}}, 20);
  EXPECT_EQ(dock::panel_body_points(flat, Tab::Scene), std::nullopt);
}

TEST(DockArrangement, RemovingTabsKeepsTheActiveOne) {
  DockState state = DockState::with_main_leaf({Tab::Scene, Tab::ActionLog, Tab::EditHistory});
  state.main_tree().nodes[0].active = 2;
  // Scene lies before the active tab, so the active index must drop from 2 to 1 to keep pointing
  // at EditHistory.
  ASSERT_TRUE(state.remove_tab(Tab::Scene));
  EXPECT_EQ(state.main_tree().nodes[0].tabs[state.main_tree().nodes[0].active], Tab::EditHistory);
  // This removes the active tab itself, and the index has to come back into range: only ActionLog
  // is left, at 0.
  ASSERT_TRUE(state.remove_tab(Tab::EditHistory));
  EXPECT_EQ(state.main_tree().nodes[0].active, 0u);
  // Taking the last tab empties the tree as well, and asking for the same tab again returns false.
  ASSERT_TRUE(state.remove_tab(Tab::ActionLog));
  EXPECT_TRUE(state.main_tree().is_empty());
  EXPECT_FALSE(state.remove_tab(Tab::ActionLog));
}

}  // namespace
}  // namespace vyo_explorer::layout
