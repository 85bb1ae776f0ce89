/*
 * Opens, raises and closes panels in the dock layout and writes a layout row to the action log for
 * it. A panel that is already open is only raised; a closed one joins the first open member of its
 * home group, and if there is none it gets a place in the main surface. Places are found by
 * searching the state and can go stale when the layout changes, so they are looked up again after
 * a change.
 */
#include "vyo_explorer/dock/placement.hpp"

#include <array>
#include <string>
#include <utility>

namespace vyo_explorer::dock {

namespace {

using action_log::ActionLog;
using action_log::Kind;

constexpr std::array<Tab, 2> side_group{Tab::Scene, Tab::BackgroundTask};
constexpr std::array<Tab, 2> centre_group{Tab::Viewer3D, Tab::ImageDetail};
constexpr std::array<Tab, 3> bottom_group{Tab::ImageBrowser, Tab::ActionLog, Tab::EditHistory};
constexpr std::array<Tab, 2> right_group{Tab::TrackView, Tab::CameraIntrinsics};

constexpr float left_share = 0.18f;
constexpr float right_share = 0.33f;
constexpr float bottom_share = 0.2f;

void write(ActionLog& log, std::string_view verb, Tab tab) {
  log.record(Kind::Layout, std::string(verb) + " " + std::string(title(tab)) + " panel");
}

Surface& main_surface(DockState& state) {
  if (state.surfaces.empty() || state.surfaces[0].kind != Surface::Kind::Main) {
    Surface main;
    main.kind = Surface::Kind::Main;
    // The main surface must be at index 0, as the places returned below use that index. Inserting
    // it shifts the others up by one, so a place found earlier would no longer fit.
    state.surfaces.insert(state.surfaces.begin(), std::move(main));
  }
  return state.surfaces[0];
}

// Where a panel goes when none of its home group is open.
TabPlace place_in_main(DockState& state, Tab tab) {
  DockTree& tree = main_surface(state).tree;
  if (!tree.has_tabs()) {
    tree = DockTree::with_leaf({tab});
    return TabPlace{0, 0, 0};
  }
  switch (tab) {
    case Tab::Viewer3D: {
      // The tree has tabs at this point, so there is a first leaf to dereference.
      const std::size_t leaf = *tree.first_leaf();
      tree.nodes[leaf].tabs.push_back(tab);
      return TabPlace{0, leaf, tree.nodes[leaf].tabs.size() - 1};
    }
    case Tab::Scene:
    case Tab::BackgroundTask:
      return TabPlace{0, tree.split_left(0, left_share, {tab}).first, 0};
    case Tab::ImageDetail:
    case Tab::TrackView:
    case Tab::CameraIntrinsics:
      // The fraction goes to the left part: 1 - 0.33 leaves 0.67 to the old content and 0.33 to
      // the new panel, which is the second node of the pair.
      return TabPlace{0, tree.split_right(0, 1.0f - right_share, {tab}).second, 0};
    case Tab::ImageBrowser:
    case Tab::ActionLog:
    case Tab::EditHistory:
      break;
  }
  return TabPlace{0, tree.split_below(0, 1.0f - bottom_share, {tab}).second, 0};
}

}  // namespace

std::span<const Tab> home_group(Tab tab) {
  switch (tab) {
    case Tab::Scene:
    case Tab::BackgroundTask:
      return side_group;
    case Tab::Viewer3D:
    case Tab::ImageDetail:
      return centre_group;
    case Tab::TrackView:
    case Tab::CameraIntrinsics:
      return right_group;
    case Tab::ImageBrowser:
    case Tab::ActionLog:
    case Tab::EditHistory:
      break;
  }
  return bottom_group;
}

bool is_open(const DockState& state, Tab tab) { return state.find_tab(tab).has_value(); }

bool is_front(const DockState& state, Tab tab) {
  const auto place = state.find_tab(tab);
  return place && state.surfaces[place->surface].tree.nodes[place->node].active == place->position;
}

void show_panel(DockState& state, ActionLog& log, Tab tab) {
  if (const auto place = state.find_tab(tab)) {
    state.activate(*place);
    write(log, "Raised", tab);
    return;
  }
  for (const Tab member : home_group(tab)) {
    if (member == tab) continue;
    const auto at = state.find_tab(member);
    if (!at) continue;
    auto& tabs = state.surfaces[at->surface].tree.nodes[at->node].tabs;
    tabs.push_back(tab);
    state.activate(TabPlace{at->surface, at->node, tabs.size() - 1});
    write(log, "Opened", tab);
    return;
  }
  state.activate(place_in_main(state, tab));
  write(log, "Opened", tab);
}

void hide_panel(DockState& state, ActionLog& log, Tab tab) {
  if (state.remove_tab(tab)) write(log, "Closed", tab);
}

void record_closed(ActionLog& log, Tab tab) { write(log, "Closed", tab); }

void show_panel_beside(DockState& state, ActionLog& log, Tab other) {
  const auto before = state.find_tab(other);
  if (!before || !is_front(state, other)) {
    show_panel(state, log, Tab::TrackView);
    return;
  }
  const auto track = state.find_tab(Tab::TrackView);
  const auto same_group = [&](const TabPlace& a, const TabPlace& b) {
    return a.surface == b.surface && a.node == b.node;
  };
  // Both already share a group and `other` is in front, so nothing changes and no row is written.
  if (track && same_group(*track, *before)) return;
  show_panel(state, log, Tab::TrackView);
  const auto now_track = state.find_tab(Tab::TrackView);
  const auto now_other = state.find_tab(other);
  // Showing the track view puts it in front. If it landed in the group of `other`, as it does when
  // opened next to a front Camera Intrinsics panel, `other` is activated again so that it stays
  // visible.
  if (now_track && now_other && same_group(*now_track, *now_other)) state.activate(*now_other);
}

bool surface_failed_user_action(DockState& state, ActionLog& log) {
  // Reading the flag also clears it, so one failure is acted on once, even when the log is already
  // in front.
  if (!std::exchange(log.failed_user_action, false)) return false;
  if (is_front(state, Tab::ActionLog)) return false;
  {
    // Muted for this scope, so that showing the log panel adds no row of its own after the
    // failure.
    const action_log::Muted quiet(log);
    show_panel(state, log, Tab::ActionLog);
  }
  return true;
}

}  // namespace vyo_explorer::dock
