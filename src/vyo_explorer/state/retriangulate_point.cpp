// Re-solving one point from its own observations, as an edit with its own version.

#include <fmt/format.h>

#include "orvane_core/reconstruction/triangulation/retriangulate/retriangulate.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/edits.hpp"
#include "vyo_explorer/state/timed_edit.hpp"

namespace vyo_explorer::state {

namespace rt = orvane_core::reconstruction::triangulation::retriangulate;
namespace pt = orvane_core::reconstruction::triangulation::points;

// Returns nothing once a version has been pushed, and otherwise the sentence of the refusal, which
// is by then in the log as a failed edit. Each refusal comes before the push, so a refused call
// leaves the history as it was.
std::optional<std::string> AppState::retriangulate_point(ReconId id, std::uint32_t point) {
  TimedEdit timed(action_log);
  const auto refuse = [&](std::string sentence) {
    // Logged before the return, which moves the sentence away.
    action_log.fail(action_log::Kind::Edit, sentence);
    return std::optional<std::string>(std::move(sentence));
  };
  auto at = editable_node_index(id);
  if (!at) return refuse(at.error());
  SceneNode& n = nodes[*at];
  const auto cannot = [&](std::string_view why) { return fmt::format("Cannot retriangulate point {}: {}", point, why); };
  if (auto reason = edits::retriangulate_refusal(n, std::nullopt)) return refuse(cannot(*reason));

  // The rules of the retriangulate-all job: cheirality with pruning, no floor, likelihood or bar.
  pt::PointRules rules;
  rules.cheirality = true;
  rules.prune_behind = true;
  std::optional<rt::Retriangulated> solved;
  {
    auto phase = timed.phase("retriangulate");
    // The refusal check above is not told which point is meant, so an index with no live point is
    // first noticed here and comes back as the error.
    auto done = rt::retriangulate_points(n.edited(), std::vector<std::uint32_t>{point}, rules, phase.child());
    if (!done) return refuse(cannot(done.error().message()));
    solved = std::move(*done);
  }
  std::string detail;
  if (const auto outcome = solved->report.point(point)) {
    detail = ": " + outcome->outcome.text();
    // Point 7 solved into index 26 adds ", now point 26"; a point that kept its index adds
    // nothing.
    if (outcome->new_index != outcome->index) detail += fmt::format(", now point {}", outcome->new_index);
  }
  const std::string label = fmt::format("Retriangulated point {} in {}", point, n.label);
  document::VersionSerial serial;
  {
    auto phase = timed.phase("push version");
    // Pushed even when nothing changed: the row still reports what the solve found.
    serial = n.history.push_creating(std::move(solved->reconstruction), std::move(solved->point_map), label,
                                     std::nullopt);
  }
  const auto before = edits::version_before(n.history, serial);
  // Has to come after the push, whose point map tells where the selected point went.
  follow_selection_forward(id);
  timed.record(action_log::Kind::Edit, action_log::version_step_text(label + detail, before.value, serial.value));
  return std::nullopt;
}

}  // namespace vyo_explorer::state
