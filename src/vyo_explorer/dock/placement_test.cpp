/*
 * Builds docks from small layout trees, opens, raises and hides panels in them, and checks where
 * the panels end up. Many results are converted back to a Layout, so that split shares, tab order
 * and the visible tab are compared in one step. Log rows are compared by text and in order, which
 * makes a missing or extra row a failure as well. Where one log serves several docks, its rows
 * accumulate across them and are checked at the end.
 */
#include "vyo_explorer/dock/placement.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <ranges>
#include <string>
#include <vector>

#include "vyo_explorer/layout/layout.hpp"

namespace vyo_explorer::dock {
namespace {

using action_log::ActionLog;
using layout::Layout;
using layout::LayoutNode;
using D = layout::SplitDirection;

// A fixed zone of offset zero keeps the log independent of the machine's time zone. The spdlog
// level is process-wide, so it stays at warn for tests that run later in the same binary.
ActionLog placement_log() {
  spdlog::set_level(spdlog::level::warn);
  return ActionLog(action_log::Clock::system(), action_log::TimeZone::fixed(std::chrono::seconds(0)));
}

// Texts in entry order with the newest last, which lets a test compare the whole history of a log
// at once.
std::vector<std::string> placement_texts(const ActionLog& log) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < log.entries().size(); ++i) out.push_back(log.entries()[i].text);
  return out;
}

// Builds the default dock anew on each call, so a test may change it freely. The tests below rely
// on Image Detail starting behind 3D Viewer in one group, and on Track View sitting in another.
DockState stock() { return Layout::default_layout().to_dock(); }

// Takes the tree by value and moves it into the layout; a tree that is also needed for the
// expected result must be copied or built again.
DockState from(LayoutNode main) { return Layout{std::move(main), {}}.to_dock(); }

TEST(PanelPlacement, HomeGroupsBelongTogether) {
  for (const Tab tab : all_tabs) {
    const auto group = home_group(tab);
    EXPECT_NE(std::find(group.begin(), group.end(), tab), group.end());
    // Asking any member must give the same panels in the same order. A panel listed in two groups,
    // or two members with different orders, would fail here.
    for (const Tab member : group) EXPECT_TRUE(std::ranges::equal(home_group(member), group));
  }
  // The order matters, not just the membership: a returning Action Log looks for Image Browser
  // before it looks for Edit History.
  EXPECT_TRUE(std::ranges::equal(home_group(Tab::ActionLog),
                                 std::vector{Tab::ImageBrowser, Tab::ActionLog, Tab::EditHistory}));
}

TEST(PanelPlacement, RaisingAHiddenTabNeverMovesIt) {
  ActionLog log = placement_log();
  DockState state = stock();
  // The position is taken before the raise and compared afterwards: raising may change the visible
  // tab and the focus, but not the surface or node that holds the panel.
  const auto before = state.find_tab(Tab::ImageDetail);
  // The panel has to start hidden, or the raise below would prove nothing.
  ASSERT_FALSE(is_front(state, Tab::ImageDetail));
  show_panel(state, log, Tab::ImageDetail);
  EXPECT_EQ(state.find_tab(Tab::ImageDetail), before);
  EXPECT_TRUE(is_front(state, Tab::ImageDetail));
  EXPECT_FALSE(is_front(state, Tab::Viewer3D));
  // Raising also moves the focus to the group and surface that hold the panel.
  EXPECT_EQ(state.focused_node, before->node);
  EXPECT_EQ(state.focused_surface, before->surface);
  EXPECT_EQ(placement_texts(log), std::vector<std::string>{"Raised Image Detail panel"});
}

TEST(PanelPlacement, AClosedPanelJoinsTheFirstOpenMemberOfItsHomeGroup) {
  ActionLog log = placement_log();
  // Image Browser open: Action Log joins it at the end, in front.
  DockState state = from(LayoutNode::split(D::LeftRight, 0.5f, LayoutNode::leaf({Tab::Viewer3D}),
                                           LayoutNode::leaf({Tab::ImageBrowser, Tab::EditHistory})));
  // Action Log is appended after Edit History. It does not take its home group position, which
  // would put it between Image Browser and Edit History.
  show_panel(state, log, Tab::ActionLog);
  EXPECT_EQ(Layout::from_dock(state),
            (Layout{LayoutNode::split(D::LeftRight, 0.5f, LayoutNode::leaf({Tab::Viewer3D}),
                                      LayoutNode::leaf({Tab::ImageBrowser, Tab::EditHistory, Tab::ActionLog},
                                                       Tab::ActionLog)),
                    {}}));
  // Only Edit History open: it joins Edit History's group.
  DockState lone = from(LayoutNode::split(D::TopBottom, 0.5f, LayoutNode::leaf({Tab::Viewer3D}),
                                          LayoutNode::leaf({Tab::EditHistory})));
  // Image Browser is closed and Action Log is the panel being opened, so the search gets as far as
  // Edit History, the third and last member.
  show_panel(lone, log, Tab::ActionLog);
  EXPECT_EQ(lone.find_tab(Tab::ActionLog)->node, lone.find_tab(Tab::EditHistory)->node);
  EXPECT_TRUE(is_front(lone, Tab::ActionLog));
  // A floating window counts as open.
  DockState floating = from(LayoutNode::leaf({Tab::Viewer3D}));
  // add_window returns the index of the new surface, which is what find_tab reports as the panel's
  // surface.
  const std::size_t window = floating.add_window({Tab::TrackView});
  show_panel(floating, log, Tab::CameraIntrinsics);
  EXPECT_EQ(floating.find_tab(Tab::CameraIntrinsics)->surface, window);
  // The focus goes to the floating window along with the panel, not to the main area.
  EXPECT_EQ(floating.focused_surface, window);
  EXPECT_EQ(placement_texts(log), (std::vector<std::string>{"Opened Action Log panel", "Opened Action Log panel",
                                                  "Opened Camera Intrinsics panel"}));
}

TEST(PanelPlacement, WithoutItsGroupAPanelTakesItsFallbackPlace) {
  // With just Camera Intrinsics and Scene open, the cases below cover both outcomes: joining an
  // existing group as a tab, and splitting the main area. A split goes around the whole content,
  // so the existing halves keep their 0.5 share of what is left.
  const LayoutNode content = LayoutNode::split(D::LeftRight, 0.5f, LayoutNode::leaf({Tab::CameraIntrinsics}),
                                               LayoutNode::leaf({Tab::Scene}));
  const auto fresh = [] { return LayoutNode::leaf({Tab::ImageBrowser}); };
  struct Case {
    Tab tab;
    LayoutNode expected;
  };
  // A split's number is the share of its first child. Edit History at 0.8 leaves the content the
  // upper 80 % and takes the lower 20 %; Image Detail at 1 - 0.33 leaves it 67 % and takes the
  // right 33 %. Background Task joins Scene, and 3D Viewer joins the left leaf, both without a new
  // split.
  const std::vector<Case> cases = {
      {Tab::BackgroundTask,
       LayoutNode::split(D::LeftRight, 0.5f, LayoutNode::leaf({Tab::CameraIntrinsics}),
                         LayoutNode::leaf({Tab::Scene, Tab::BackgroundTask}, Tab::BackgroundTask))},
      {Tab::EditHistory, LayoutNode::split(D::TopBottom, 0.8f, content, LayoutNode::leaf({Tab::EditHistory}))},
      {Tab::ImageDetail, LayoutNode::split(D::LeftRight, 1.0f - 0.33f, content, LayoutNode::leaf({Tab::ImageDetail}))},
      {Tab::Viewer3D, LayoutNode::split(D::LeftRight, 0.5f,
                                        LayoutNode::leaf({Tab::CameraIntrinsics, Tab::Viewer3D}, Tab::Viewer3D),
                                        LayoutNode::leaf({Tab::Scene}))},
  };
  // Every case gets its own dock and log, since a panel opened by one case would change where the
  // next one lands.
  for (const Case& c : cases) {
    ActionLog log = placement_log();
    DockState state = from(content);
    show_panel(state, log, c.tab);
    EXPECT_EQ(Layout::from_dock(state), (Layout{c.expected, {}})) << title(c.tab);
    EXPECT_TRUE(is_front(state, c.tab));
    EXPECT_EQ(placement_texts(log), std::vector<std::string>{"Opened " + std::string(title(c.tab)) + " panel"});
  }
  // Scene and Background Task get a left column of 18 %.
  ActionLog log = placement_log();
  // Image Browser alone is open here, so Scene finds neither itself nor Background Task to join
  // and has to split the area.
  DockState state = from(fresh());
  show_panel(state, log, Tab::Scene);
  EXPECT_EQ(Layout::from_dock(state),
            (Layout{LayoutNode::split(D::LeftRight, 0.18f, LayoutNode::leaf({Tab::Scene}), fresh()), {}}));
}

TEST(PanelPlacement, AnEmptyMainAreaIsFilledByThePanel) {
  for (const Tab tab : all_tabs) {
    ActionLog log = placement_log();
    DockState state = stock();
    for (const Tab t : all_tabs) hide_panel(state, log, t);
    // Hiding a closed panel writes nothing, so nine rows for nine calls also prove that the
    // default layout has every panel open.
    EXPECT_EQ(log.entries().size(), 9u);
    EXPECT_FALSE(state.main_tree().has_tabs());
    show_panel(state, log, tab);
    // With no tabs left there is nothing to split against. Even Scene, which otherwise gets a
    // column of 18 %, becomes the single leaf that fills the area.
    EXPECT_EQ(Layout::from_dock(state), (Layout{LayoutNode::leaf({tab}), {}})) << title(tab);
  }
}

TEST(PanelPlacement, HidingWritesOnlyWhatItClosedAndDropsEmptyGroups) {
  ActionLog log = placement_log();
  DockState state = stock();
  hide_panel(state, log, Tab::BackgroundTask);
  // The second call finds the panel closed and must leave both the dock and the log as they are.
  hide_panel(state, log, Tab::BackgroundTask);
  EXPECT_EQ(placement_texts(log), std::vector<std::string>{"Closed Background Task panel"});
  EXPECT_FALSE(is_open(state, Tab::BackgroundTask));
  // The left column is now Scene alone, no longer split.
  const Layout now = Layout::from_dock(state);
  // std::get throws if the root is no longer a split, so losing the outer split fails the test
  // too. The first child is the left column.
  const auto& root = std::get<layout::LayoutSplit>(now.main->node);
  EXPECT_EQ(root.first->node, LayoutNode::leaf({Tab::Scene}).node);
  // Showing it again puts it back beside Scene.
  show_panel(state, log, Tab::BackgroundTask);
  // Background Task comes back as a tab in Scene's own group; the earlier split of the column is
  // not restored.
  EXPECT_EQ(state.find_tab(Tab::BackgroundTask)->node, state.find_tab(Tab::Scene)->node);
  // record_closed receives only the log, so Edit History stays docked in this state and just the
  // row is written.
  record_closed(log, Tab::EditHistory);
  EXPECT_EQ(log.entries().back().text, "Closed Edit History panel");
  EXPECT_EQ(log.entries().back().kind.tag(), action_log::Kind::Layout);
}

TEST(PanelPlacement, BesideKeepsTheOtherPanelInFront) {
  {
    // Track View behind Image Detail in one group: nothing changes, nothing is written.
    ActionLog log = placement_log();
    // The leaf's second argument names the visible tab, so Track View starts open but hidden.
    DockState state = from(LayoutNode::leaf({Tab::ImageDetail, Tab::TrackView}, Tab::ImageDetail));
    show_panel_beside(state, log, Tab::ImageDetail);
    EXPECT_TRUE(is_front(state, Tab::ImageDetail));
    EXPECT_TRUE(log.entries().empty());
  }
  {
    // Track View closed and Camera Intrinsics in Image Detail's group: it joins that group, and Image
    // Detail stays the visible tab.
    ActionLog log = placement_log();
    // Track View's home group includes Camera Intrinsics, so opening it lands in this very group
    // and would cover Image Detail unless the front tab is kept.
    DockState state = from(LayoutNode::leaf({Tab::ImageDetail, Tab::CameraIntrinsics}, Tab::ImageDetail));
    show_panel_beside(state, log, Tab::ImageDetail);
    EXPECT_EQ(state.find_tab(Tab::TrackView)->node, state.find_tab(Tab::ImageDetail)->node);
    EXPECT_TRUE(is_front(state, Tab::ImageDetail));
    EXPECT_EQ(placement_texts(log), std::vector<std::string>{"Opened Track View panel"});
  }
  {
    // In the stock layout Track View sits elsewhere and is raised there.
    ActionLog log = placement_log();
    DockState state = stock();
    // Image Detail starts behind 3D Viewer in the stock layout and must be raised first, otherwise
    // it would not count as being in front.
    show_panel(state, log, Tab::ImageDetail);
    show_panel_beside(state, log, Tab::ImageDetail);
    EXPECT_TRUE(is_front(state, Tab::ImageDetail));
    EXPECT_TRUE(is_front(state, Tab::TrackView));
    EXPECT_EQ(log.entries().back().text, "Raised Track View panel");
  }
  {
    // The other panel is not in front: Track View is simply shown.
    ActionLog log = placement_log();
    DockState state = from(LayoutNode::leaf({Tab::ImageDetail, Tab::TrackView}, Tab::TrackView));
    // Index 0 makes Image Detail the visible tab just before it is hidden. Once closed it is in
    // front of nothing, so Track View has no panel to yield to.
    state.surfaces[0].tree.nodes[0].active = 0;
    hide_panel(state, log, Tab::ImageDetail);
    show_panel_beside(state, log, Tab::ImageDetail);
    EXPECT_TRUE(is_front(state, Tab::TrackView));
  }
}

TEST(PanelPlacement, AFailedUserActionBringsTheActionLogForwardSilently) {
  ActionLog log = placement_log();
  DockState state = stock();
  // Without a failure on record the call reports false.
  EXPECT_FALSE(surface_failed_user_action(state, log));
  log.fail(action_log::Kind::Edit, "That image is no longer in the reconstruction.");
  ASSERT_TRUE(log.failed_user_action);
  EXPECT_TRUE(surface_failed_user_action(state, log));
  // The call uses up the flag; left set, it would bring the panel forward again on later frames.
  EXPECT_FALSE(log.failed_user_action);
  EXPECT_TRUE(is_front(state, Tab::ActionLog));
  // The count must be back at zero once the panel has been raised, so that the silence ends with
  // the call.
  EXPECT_EQ(log.quiet, 0u);
  EXPECT_EQ(placement_texts(log), std::vector<std::string>{"That image is no longer in the reconstruction."});
  // Already in front: nothing moves.
  log.fail(action_log::Kind::Edit, "again");
  EXPECT_FALSE(surface_failed_user_action(state, log));
  // Closed: it opens, without an opening row.
  hide_panel(state, log, Tab::ActionLog);
  // The hide above has written its own row, so the failure is the newest one. It must still be the
  // newest after the panel opens.
  log.fail(action_log::Kind::Edit, "once more");
  EXPECT_TRUE(surface_failed_user_action(state, log));
  EXPECT_TRUE(is_front(state, Tab::ActionLog));
  EXPECT_EQ(log.entries().back().text, "once more");
  // An agent's failure does not pull the panel forward.
  show_panel(state, log, Tab::ImageBrowser);
  {
    // The actor is Mcp for the length of this block only. Image Browser was brought up first
    // because it shares a group with Action Log, which is therefore hidden and could be raised if
    // the failure counted.
    const action_log::ActingAs mcp(log, action_log::Actor::Mcp);
    log.fail(action_log::Kind::Edit, "agent");
  }
  EXPECT_FALSE(surface_failed_user_action(state, log));
  EXPECT_TRUE(is_front(state, Tab::ImageBrowser));
}

}  // namespace
}  // namespace vyo_explorer::dock
