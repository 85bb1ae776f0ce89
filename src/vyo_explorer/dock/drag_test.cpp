/*
 * Exercises tab drops on a small fixed arrangement, the hit test on that arrangement laid out with
 * known sizes, and the phases of a drag. Expected results are written as Layout trees: to_dock
 * builds the state, an operation changes it, and from_dock reads it back, so the comparisons do
 * not depend on node indexes. Targets are found through the tab that sits in them for the same
 * reason. Most tests walk a table of named cases, with SCOPED_TRACE putting the case's name in a
 * failure message.
 */
#include "vyo_explorer/dock/drag.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vyo_explorer/layout/layout.hpp"

namespace vyo_explorer::dock {
namespace {

using layout::Layout;
using layout::LayoutNode;
using layout::LayoutWindow;
using D = layout::SplitDirection;

// Scene beside a leaf of the 3D viewer and Image Detail, over Track View; Camera Intrinsics and the
// Action Log in a floating window.
Layout start() {
  Layout l;
  // The views leaf and Track View are the two children of one split, so taking Track View out
  // makes that split give way and moves the views leaf to another node. Scene is a direct child of
  // the root split, so its removal changes the root instead.
  l.main = LayoutNode::split(
      D::LeftRight, 0.25f, LayoutNode::leaf({Tab::Scene}),
      LayoutNode::split(D::TopBottom, 0.7f, LayoutNode::leaf({Tab::Viewer3D, Tab::ImageDetail}),
                        LayoutNode::leaf({Tab::TrackView})));
  l.windows.push_back(LayoutWindow{LayoutNode::leaf({Tab::CameraIntrinsics, Tab::ActionLog}), std::nullopt});
  return l;
}

// Where a tab sits, as the leaf holding it.
struct Leaf {
  std::size_t surface, node;
};
// Finds the leaf by a tab it holds, so that no test relies on how to_dock numbers the nodes.
// EXPECT_TRUE does not stop the test, hence the fallback to a place that does not exist in place
// of reading an empty optional.
Leaf leaf_of(const DockState& s, Tab tab) {
  const auto p = s.find_tab(tab);
  EXPECT_TRUE(p);
  return p ? Leaf{p->surface, p->node} : Leaf{99, 99};
}

TEST(TabDrop, EachDropGivesTheArrangementAPersonExpects) {
  // Put in the target of each case below, though only a Float drop reads it.
  const Rect far{{900, 500}, {1420, 900}};
  struct Case {
    std::string name;
    Tab tab;
    // The target, found from a tab of the start arrangement (its leaf).
    Tab at;
    DropTarget::Kind kind;
    // Read for Group drops only, as the edge is for Split drops only; the other cases carry a
    // filler value.
    std::size_t position;
    Edge edge;
    std::optional<LayoutNode> main;
    std::vector<LayoutNode> windows;
  };
  const LayoutNode scene = LayoutNode::leaf({Tab::Scene});
  const LayoutNode track = LayoutNode::leaf({Tab::TrackView});
  const LayoutNode window = LayoutNode::leaf({Tab::CameraIntrinsics, Tab::ActionLog});
  // The start arrangement with only the views part replaced, for cases that leave Scene, Track
  // View and the split shares as they were.
  const auto right = [&](LayoutNode views) {
    return LayoutNode::split(D::LeftRight, 0.25f, scene, LayoutNode::split(D::TopBottom, 0.7f, std::move(views), track));
  };
  // Positions count the tabs before the drop: the 3D viewer, at 0 in its own row, is sent to 2 and
  // ends at 1. Where Track View drops on the views leaf, its departure moves that leaf to its
  // parent's node, so the case passes only if the target index follows. Where Scene drops on Track
  // View, the child that moves is the right-hand split, not the target leaf, and the target index
  // must stay as it is.
  const std::vector<Case> cases = {
      {"into another group's row, before its second tab", Tab::TrackView, Tab::Viewer3D, DropTarget::Kind::Group, 1,
       Edge::Left,
       // The leaf left without tabs goes; its split gives way to the other child.
       LayoutNode::split(D::LeftRight, 0.25f, scene,
                         LayoutNode::leaf({Tab::Viewer3D, Tab::TrackView, Tab::ImageDetail}, Tab::TrackView)),
       {window}},
      {"into another group's body", Tab::Scene, Tab::TrackView, DropTarget::Kind::Group, 1, Edge::Left,
       LayoutNode::split(D::TopBottom, 0.7f, LayoutNode::leaf({Tab::Viewer3D, Tab::ImageDetail}),
                         LayoutNode::leaf({Tab::TrackView, Tab::Scene}, Tab::Scene)),
       {window}},
      {"reordered in its own row", Tab::Viewer3D, Tab::Viewer3D, DropTarget::Kind::Group, 2, Edge::Left,
       right(LayoutNode::leaf({Tab::ImageDetail, Tab::Viewer3D}, Tab::Viewer3D)), {window}},
      {"split off its own group to the right", Tab::ImageDetail, Tab::Viewer3D, DropTarget::Kind::Split, 0,
       Edge::Right,
       right(LayoutNode::split(D::LeftRight, 0.5f, LayoutNode::leaf({Tab::Viewer3D}),
                               LayoutNode::leaf({Tab::ImageDetail}))),
       {window}},
      {"split left of another group", Tab::TrackView, Tab::Viewer3D, DropTarget::Kind::Split, 0, Edge::Left,
       LayoutNode::split(D::LeftRight, 0.25f, scene,
                         LayoutNode::split(D::LeftRight, 0.5f, track, LayoutNode::leaf({Tab::Viewer3D, Tab::ImageDetail}))),
       {window}},
      {"split above, from a floating window", Tab::ActionLog, Tab::Scene, DropTarget::Kind::Split, 0, Edge::Top,
       LayoutNode::split(D::LeftRight, 0.25f,
                         LayoutNode::split(D::TopBottom, 0.5f, LayoutNode::leaf({Tab::ActionLog}), scene),
                         LayoutNode::split(D::TopBottom, 0.7f, LayoutNode::leaf({Tab::Viewer3D, Tab::ImageDetail}), track)),
       {LayoutNode::leaf({Tab::CameraIntrinsics})}},
      {"split below, the lone tab leaving its split", Tab::Scene, Tab::TrackView, DropTarget::Kind::Split, 0,
       Edge::Bottom,
       LayoutNode::split(D::TopBottom, 0.7f, LayoutNode::leaf({Tab::Viewer3D, Tab::ImageDetail}),
                         LayoutNode::split(D::TopBottom, 0.5f, track, scene)),
       {window}},
      {"docked from a floating window", Tab::CameraIntrinsics, Tab::TrackView, DropTarget::Kind::Group, 0,
       Edge::Left,
       LayoutNode::split(D::LeftRight, 0.25f, scene,
                         LayoutNode::split(D::TopBottom, 0.7f, LayoutNode::leaf({Tab::Viewer3D, Tab::ImageDetail}),
                                           LayoutNode::leaf({Tab::CameraIntrinsics, Tab::TrackView},
                                                            Tab::CameraIntrinsics))),
       {LayoutNode::leaf({Tab::ActionLog})}},
      {"floated out of the main area", Tab::Scene, Tab::Scene, DropTarget::Kind::Float, 0, Edge::Left,
       LayoutNode::split(D::TopBottom, 0.7f, LayoutNode::leaf({Tab::Viewer3D, Tab::ImageDetail}), track),
       {window, scene}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since a drop changes the state.
    DockState s = start().to_dock();
    // Looked up before the drop, as a pointer's target would be; the operation itself has to cope
    // with nodes that move.
    const Leaf at = leaf_of(s, c.at);
    DropTarget t;
    t.kind = c.kind;
    t.surface = at.surface;
    t.node = at.node;
    t.position = c.position;
    t.edge = c.edge;
    t.window = far;
    ASSERT_TRUE(drop_tab(s, c.tab, t));
    const Layout back = Layout::from_dock(s);
    // An ASSERT, so that the two optionals are known to agree before either is dereferenced.
    ASSERT_EQ(back.main.has_value(), c.main.has_value());
    if (c.main) {
      EXPECT_EQ(*back.main, *c.main);
    }
    // The loop below indexes the windows read back by the expected count, so the counts must agree
    // first.
    ASSERT_EQ(back.windows.size(), c.windows.size());
    for (std::size_t w = 0; w < c.windows.size(); ++w) EXPECT_EQ(back.windows[w].tree, c.windows[w]) << w;
    // The dropped tab is in front of its group, and its group has the focus.
    const auto place = s.find_tab(c.tab);
    ASSERT_TRUE(place);
    const DockNode& leaf = s.surfaces[place->surface].tree.nodes[place->node];
    EXPECT_EQ(leaf.tabs[leaf.active], c.tab);
    EXPECT_EQ(s.focused_surface, place->surface);
    EXPECT_EQ(s.focused_node, place->node);
    // The arrangement goes through a document and back unchanged (a window not yet drawn has no
    // rectangle to read back).
    Layout bare = back;
    for (LayoutWindow& w : bare.windows) w.rect.reset();
    EXPECT_EQ(Layout::from_dock(back.to_dock()), bare);
  }
}

TEST(TabDrop, AFloatedTabsWindowReadsBackWhereItWasPut) {
  DockState s = start().to_dock();
  const Rect r{{300, 200}, {820, 600}};
  const auto surface = float_tab(s, Tab::TrackView, r);
  ASSERT_TRUE(surface);
  const Layout back = Layout::from_dock(s);
  // The start arrangement's own window comes first and the new one after it, at index 1.
  ASSERT_EQ(back.windows.size(), 2u);
  EXPECT_EQ(back.windows[1].tree, LayoutNode::leaf({Tab::TrackView}));
  ASSERT_TRUE(back.windows[1].rect);
  // A LayoutRect holds a corner and a size where Rect holds two corners: 300..820 by 200..600
  // reads back as 520 wide and 400 high. No frame is drawn here, so the value comes from the
  // screen_rect that float_tab sets itself.
  EXPECT_EQ(*back.windows[1].rect, (layout::LayoutRect{300, 200, 520, 400}));
}

TEST(TabDrop, TheLastTabOfAFloatingWindowDockedClosesTheWindow) {
  DockState s = start().to_dock();
  // One lookup serves both moves, because the tabs leave the window's tree and the main tree loses
  // no leaf.
  const Leaf scene = leaf_of(s, Tab::Scene);
  // Position 1 puts Camera Intrinsics after Scene, and the next move, to 0, puts the Action Log
  // before both. The second move also takes the window's last tab.
  ASSERT_TRUE(move_tab(s, Tab::CameraIntrinsics, scene.surface, scene.node, 1));
  ASSERT_TRUE(move_tab(s, Tab::ActionLog, scene.surface, scene.node, 0));
  // The closed window keeps its entry in the list and is only marked Empty, so code that walks the
  // surfaces must look at the kind.
  EXPECT_EQ(s.surfaces[1].kind, Surface::Kind::Empty);
  const Layout back = Layout::from_dock(s);
  EXPECT_TRUE(back.windows.empty());
  ASSERT_TRUE(back.main);
  EXPECT_EQ(*back.main,
            LayoutNode::split(D::LeftRight, 0.25f,
                              LayoutNode::leaf({Tab::ActionLog, Tab::Scene, Tab::CameraIntrinsics}, Tab::ActionLog),
                              LayoutNode::split(D::TopBottom, 0.7f, LayoutNode::leaf({Tab::Viewer3D, Tab::ImageDetail}),
                                                LayoutNode::leaf({Tab::TrackView}))));
}

TEST(TabDrop, AnEmptyMainAreaTakesATabAlone) {
  // With no main tree given, the main area starts empty and both panels are in the window.
  Layout l;
  l.windows.push_back(LayoutWindow{LayoutNode::leaf({Tab::Scene, Tab::ActionLog}), std::nullopt});
  DockState s = l.to_dock();
  ASSERT_TRUE(dock_in_main(s, Tab::ActionLog));
  // The main area now holds the Action Log, so the same call is refused for Scene, which stays in
  // its window as the last line confirms.
  EXPECT_FALSE(dock_in_main(s, Tab::Scene)) << "only an empty main area";
  const Layout back = Layout::from_dock(s);
  ASSERT_TRUE(back.main);
  EXPECT_EQ(*back.main, LayoutNode::leaf({Tab::ActionLog}));
  ASSERT_EQ(back.windows.size(), 1u);
  EXPECT_EQ(back.windows[0].tree, LayoutNode::leaf({Tab::Scene}));
}

TEST(TabDrop, RefusedDropsChangeNothing) {
  DockState s = start().to_dock();
  // Read before the first attempt and compared after the last, so a refusal that had already taken
  // the tab out would show.
  const Layout before = Layout::from_dock(s);
  const Leaf track = leaf_of(s, Tab::TrackView);
  EXPECT_FALSE(split_off(s, Tab::TrackView, track.surface, track.node, Edge::Left)) << "a lone tab beside itself";
  // Edit History is not in the start arrangement, so the refusal comes from the tab not being
  // found while the target leaf is a valid one.
  EXPECT_FALSE(move_tab(s, Tab::EditHistory, track.surface, track.node, 0)) << "a closed panel";
  EXPECT_FALSE(move_tab(s, Tab::Scene, 0, 999, 0)) << "no such node";
  EXPECT_FALSE(move_tab(s, Tab::Scene, 7, 0, 0)) << "no such surface";
  EXPECT_EQ(Layout::from_dock(s), before);
}

// The start arrangement laid out: the main area 1000 x 600 at (0, 20), the window over its right part.
struct Laid {
  DockState state = start().to_dock();
  DropScene scene;
  Laid() {
    scene.work = Rect{{0, 20}, {1000, 620}};
    // The 20 point tab bar puts the tops of the bodies 20 points below their leaves' tops; the
    // upper leaves start at y 20 and their bodies at 40.
    state.main_tree().lay_out(scene.work, 20.0f);
    Surface& w = state.surfaces[1];
    w.screen_rect = Rect{{700, 300}, {1000, 600}};
    // The tree is laid out smaller than the window, leaving 22 points at the top and 2 at the
    // other sides. A pointer in that margin is inside the window but in no leaf, which is how the
    // title bar case is reached.
    w.tree.lay_out(Rect{{702, 322}, {998, 598}}, 20.0f);
    scene.windows_front_to_back = {1};
    scene.window_size = {400, 300};
    scene.grab = {10, 5};
    // The 3D viewer's row: its two tabs, 80 points wide each.
    const Leaf views = leaf_of(state, Tab::Viewer3D);
    // Taken from the laid-out area, so the tab slots stay on the leaf if the split share changes;
    // here it is 250.
    const float x0 = state.main_tree().nodes[views.node].area->min[0];
    // Only this row has slots. A pointer over the row of another leaf finds none there and gets
    // the position after its last tab.
    scene.tabs.push_back(TabSlot{0, views.node, 0, Rect{{x0, 20}, {x0 + 80, 40}}});
    scene.tabs.push_back(TabSlot{0, views.node, 1, Rect{{x0 + 80, 20}, {x0 + 160, 40}}});
  }
};

TEST(TabDrop, ThePointerFindsTheTargetUnderIt) {
  // One constant fixture serves all the cases, as drop_target only reads the state.
  const Laid l;
  const Leaf views = leaf_of(l.state, Tab::Viewer3D);
  const Leaf window = leaf_of(l.state, Tab::CameraIntrinsics);
  // The views leaf covers x 250..1000, y 20..440 (its body from y 40).
  struct Case {
    std::string name;
    Tab tab;
    std::array<float, 2> at;
    std::optional<DropTarget::Kind> kind;
    Leaf leaf{};
    std::size_t position = 0;
    Edge edge = Edge::Left;
  };
  // In the views row the tab middles lie at 290 and 370, so x 260 gives position 0, 300 and 360
  // give 1, and 600 gives 2. Its body is 750 by 400 points from (250, 40): x 270 is 20 / 750 from
  // the left, about 0.03, and splits, while (500, 240) is 0.33 from its nearest side, beyond the
  // 0.25 zone, and joins. Both window points also lie over a main leaf, so they show that the
  // window wins.
  const std::vector<Case> cases = {
      {"another group's row, over its first tab's left half", Tab::Scene, {260, 30}, DropTarget::Kind::Group, views, 0},
      {"another group's row, past its tabs", Tab::Scene, {600, 30}, DropTarget::Kind::Group, views, 2},
      {"another group's body centre", Tab::Scene, {500, 240}, DropTarget::Kind::Group, views, 2},
      {"another group's left edge", Tab::Scene, {270, 240}, DropTarget::Kind::Split, views, 0, Edge::Left},
      {"another group's right edge", Tab::Scene, {950, 240}, DropTarget::Kind::Split, views, 0, Edge::Right},
      {"another group's top edge", Tab::Scene, {500, 60}, DropTarget::Kind::Split, views, 0, Edge::Top},
      {"another group's bottom edge", Tab::Scene, {500, 420}, DropTarget::Kind::Split, views, 0, Edge::Bottom},
      {"its own body centre", Tab::Viewer3D, {500, 240}, std::nullopt},
      {"its own place in the row", Tab::Viewer3D, {300, 30}, std::nullopt},
      {"just past its own place in the row", Tab::Viewer3D, {360, 30}, std::nullopt},
      {"its own row past the next tab", Tab::Viewer3D, {600, 30}, DropTarget::Kind::Group, views, 2},
      {"its own group's edge, beside the other tab", Tab::Viewer3D, {500, 60}, DropTarget::Kind::Split, views, 0,
       Edge::Top},
      {"its own lone-tab group's edge", Tab::Scene, {10, 240}, std::nullopt},
      {"the floating window over the main area", Tab::Scene, {850, 450}, DropTarget::Kind::Group, window, 2},
      {"the floating window's title bar", Tab::Scene, {850, 310}, DropTarget::Kind::Group, window, 2},
      {"outside every group", Tab::Scene, {500, 700}, DropTarget::Kind::Float},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = drop_target(l.state, c.tab, c.at, l.scene);
    ASSERT_EQ(t.has_value(), c.kind.has_value());
    // Both sides are nothing here, so the case has passed and there is no target to compare.
    if (!t) continue;
    EXPECT_EQ(t->kind, *c.kind);
    if (t->kind == DropTarget::Kind::Float) {
      // At the pointer less the grab, kept inside the work area.
      EXPECT_EQ(t->window, (Rect{{490, 320}, {890, 620}}));
      continue;
    }
    EXPECT_EQ(t->surface, c.leaf.surface);
    EXPECT_EQ(t->node, c.leaf.node);
    if (t->kind == DropTarget::Kind::Group) {
      EXPECT_EQ(t->position, c.position);
    } else {
      // The position is left out of the comparison, as a split does not use it.
      EXPECT_EQ(t->edge, c.edge);
    }
  }
}

TEST(TabDrop, TheHighlightShowsTheShareTheDropTakes) {
  const Laid l;
  const Leaf views = leaf_of(l.state, Tab::Viewer3D);
  const Rect area = *l.state.main_tree().nodes[views.node].area;
  DropTarget t;
  t.surface = 0;
  t.node = views.node;
  t.kind = DropTarget::Kind::Group;
  EXPECT_EQ(drop_highlight(l.state, t, l.scene), area);
  t.kind = DropTarget::Kind::Split;
  t.edge = Edge::Right;
  // The middle matches because SPLIT_SHARE is one half; another share would need these expected
  // rectangles changed. For the area 250..1000 it is 625.
  const float mid = (area.min[0] + area.max[0]) / 2;
  EXPECT_EQ(drop_highlight(l.state, t, l.scene), (Rect{{mid, area.min[1]}, area.max}));
  t.edge = Edge::Top;
  EXPECT_EQ(drop_highlight(l.state, t, l.scene),
            (Rect{area.min, {area.max[0], (area.min[1] + area.max[1]) / 2}}));
}

TEST(TabDrag, APressBecomesADragPastTheThresholdAndDropsWhereLetGo) {
  struct Step {
    std::optional<std::array<float, 2>> pointer;
    bool held;
    DragPhase phase;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // The press is at (100, 100) and the threshold is 6. The click ends about 1.4 points away, so it
  // is no drag. In the return case the pointer goes 100 points out and comes back to 2, and the
  // release must end without a drop although the drag had begun.
  const std::vector<Case> cases = {
      {"a click", {{{{101, 100}}, true, DragPhase::Pressed}, {{{101, 101}}, false, DragPhase::Ended}}},
      {"a drag", {{{{120, 100}}, true, DragPhase::Dragging}, {{{300, 200}}, true, DragPhase::Dragging},
                  {{{300, 200}}, false, DragPhase::Dropped}}},
      // Press, moves and release all between two frames: the frame sees only the release, far away.
      {"a drag no frame saw", {{{{400, 300}}, false, DragPhase::Dropped}}},
      {"back where it started", {{{{200, 100}}, true, DragPhase::Dragging}, {{{102, 100}}, true, DragPhase::Pressed},
                                 {{{102, 100}}, false, DragPhase::Ended}}},
      {"no pointer", {{std::nullopt, false, DragPhase::Ended}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One drag per case, kept across its steps, because advance_drag records in it that the
    // pointer has moved.
    TabDrag d{Tab::Scene, {100, 100}, {5, 5}};
    for (const Step& s : c.steps) EXPECT_EQ(advance_drag(d, s.pointer, s.held, 6.0f), s.phase);
  }
  // Already moved and then cancelled. At (400, 400) it is some 424 points from the press, which
  // would otherwise be a drag and then a drop, so only the cancelled flag can explain the phases
  // expected below.
  TabDrag cancelled{Tab::Scene, {100, 100}, {5, 5}, true, true};
  EXPECT_EQ(advance_drag(cancelled, std::array<float, 2>{400, 400}, true, 6.0f), DragPhase::Pressed);
  EXPECT_EQ(advance_drag(cancelled, std::array<float, 2>{400, 400}, false, 6.0f), DragPhase::Ended)
      << "a cancelled drag drops nothing";
}

}  // namespace
}  // namespace vyo_explorer::dock
