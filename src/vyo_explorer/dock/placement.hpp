#pragma once

#include <span>

#include "vyo_explorer/action_log/action_log.hpp"
#include "vyo_explorer/dock/dock_state.hpp"
#include "vyo_explorer/dock/tab.hpp"

// Opening, raising and closing panels, and where a closed panel comes back. Each change writes one
// "layout" row under the log's current actor: "Raised ", "Opened " or "Closed " + the title + " panel".
namespace vyo_explorer::dock {

// The panels that belong together with `tab` (itself included), in the order a returning panel looks for
// an open one to join.
std::span<const Tab> home_group(Tab tab);

// Whether the panel is docked anywhere, and whether it is its group's visible tab.
bool is_open(const DockState& state, Tab tab);
bool is_front(const DockState& state, Tab tab);

// Brings an open panel to the front of its group; otherwise opens it beside the first open member of its
// home group, or in the main area where it belongs when none is open.
void show_panel(DockState& state, action_log::ActionLog& log, Tab tab);
// Closes the panel when it is open; writes nothing otherwise.
void hide_panel(DockState& state, action_log::ActionLog& log, Tab tab);
// The row for a panel the person closed with its tab's button (the dock has already removed it).
void record_closed(action_log::ActionLog& log, Tab tab);
// Shows the Track View without hiding `other` when `other` is in front of its group.
void show_panel_beside(DockState& state, action_log::ActionLog& log, Tab other);
// Once per frame: after a failed action of the person, brings the Action Log forward without a row of
// its own. True when it did.
bool surface_failed_user_action(DockState& state, action_log::ActionLog& log);

}  // namespace vyo_explorer::dock
