// Point gestures and putting a point's track on the bench.

#include "vyo_explorer/state/point_gesture.hpp"

#include <fmt/format.h>

#include <memory>

#include "orvane_core/bench/steps.hpp"
#include "vyo_explorer/dock/placement.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/edits.hpp"

namespace vyo_explorer::state {

namespace rc = orvane_core::reconstruction;

void AppState::show_panel_beside(dock::Tab other) { dock::show_panel_beside(dock, action_log, other); }
void AppState::show_panel(dock::Tab tab) { dock::show_panel(dock, action_log, tab); }
void AppState::hide_panel(dock::Tab tab) { dock::hide_panel(dock, action_log, tab); }

// Selects first for every kind, so the point stays selected when the step after it is refused.
void AppState::apply_point_gesture(const PointGesture& gesture, dock::Tab source) {
  select_point(gesture.recon, gesture.point);
  if (gesture.kind == 0) return;
  if (gesture.kind == 1) {
    // `put_point_on_bench` only returns its refusal, so the failed row is written here;
    // retriangulation writes its own, and a second row would repeat it.
    auto put = put_point_on_bench(gesture.recon, gesture.point);
    if (!put) {
      action_log.fail(action_log::Kind::Bench, put.error());
      return;
    }
    // Reached only after a successful put, so a refusal leaves the panels as they are.
    show_panel_beside(source);
    return;
  }
  (void)retriangulate_point(gesture.recon, gesture.point);  // logs its own outcome
}

}  // namespace vyo_explorer::state
