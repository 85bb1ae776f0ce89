// Undo, redo and jumps along a node's history, and the selection that follows a node across versions.

#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/timed_edit.hpp"

namespace vyo_explorer::state {

using document::VersionSerial;

// The busy check runs before the search, so a busy id gets the busy sentence. Undo, redo and jump
// return the error text unchanged as their refusal.
std::expected<std::size_t, std::string> AppState::editable_node_index(ReconId id) const {
  if (auto busy_sentence = busy_refusal(id)) return std::unexpected(std::move(*busy_sentence));
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].id == id) return i;
  return std::unexpected(std::string("That reconstruction is no longer loaded."));
}

// Call this after the cursor has moved forward by one: it takes the step just made to be
// versions[cursor - 1] to versions[cursor]. With the cursor at 3 it looks for the step whose
// serials run from versions[2] to versions[3]. If no step matches, the selection stays as it is.
void AppState::follow_selection_forward(ReconId id) {
  if (!selected_point || selected_point->first != id) return;
  const SceneNode* n = node(id);
  if (!n) return;
  const auto& h = n->history;
  if (h.cursor == 0 || h.steps.empty()) return;
  const VersionSerial to = h.versions[h.cursor].serial;
  const VersionSerial from = h.versions[h.cursor - 1].serial;
  for (const auto& step : h.steps) {
    if (step.to != to || step.from != from) continue;
    // A point with no counterpart in the new version is deselected, so the index never points at
    // some other point.
    if (auto mapped = step.map.forward(selected_point->second))
      selected_point->second = *mapped;
    else
      selected_point.reset();
    return;
  }
}

// The name has to be read before the version changes, because an index means something only within
// its own version. A match sets the selection even if an earlier step had cleared it.
void AppState::follow_image_selection(ReconId id, std::optional<std::string> name) {
  const SceneNode* n = node(id);
  if (!n) return;
  const auto& recon = n->recon();
  if (name) {
    const auto& images = recon.image_table.images;
    for (std::uint32_t i = 0; i < images.size(); ++i) {
      if (images[i].name != *name) continue;
      selected_image = ImageRef{id, i};
      selected_camera = CameraRef{id, images[i].camera_index};
      return;
    }
  }
  // Reached without a name or without a match. Selections in other nodes are left alone, and a
  // camera of this node stays while its index is in range.
  if (selected_image && selected_image->recon == id) selected_image.reset();
  if (selected_camera && selected_camera->recon == id &&
      selected_camera->camera >= recon.image_table.cameras.size())
    selected_camera.reset();
}

namespace {

// The name of the node's selected image when it is valid in the current version.
std::optional<std::string> selected_image_name(const AppState& app, const SceneNode& n) {
  if (!app.selected_image || app.selected_image->recon != n.id) return std::nullopt;
  const auto& images = n.recon().image_table.images;
  if (app.selected_image->index >= images.size()) return std::nullopt;
  return images[app.selected_image->index].name;
}

enum class Move { Undo, Redo, GoTo };

}  // namespace

// The step loop the three moves share; writes the move's row.
static void step_to(AppState& app, std::size_t node_index, std::size_t target, Move move, std::string remembered) {
  TimedEdit timed(app.action_log);
  SceneNode& n = app.nodes[node_index];
  const ReconId id = n.id;
  const VersionSerial before = n.history.current_version().serial;
  {
    auto phase = timed.phase(move == Move::Undo ? "undo" : move == Move::Redo ? "redo" : "go to");
    const auto& inner = phase.child();
    // Read once, before the first step. An image absent from a version on the way can therefore be
    // selected again at a later one, while a deselected point stays deselected.
    const auto image_name = selected_image_name(app, n);
    while (app.nodes[node_index].history.cursor != target) {
      auto& h = app.nodes[node_index].history;
      // The direction is taken before step_towards moves the cursor, since on the last step the
      // two would then be equal.
      const bool forward = target > h.cursor;
      std::optional<std::pair<VersionSerial, VersionSerial>> moved;
      {
        auto sub = inner.phase("history step");
        moved = h.step_towards(target);
      }
      // If no step is made the loop ends, and the row below names the version actually reached.
      if (!moved) break;
      auto sub = inner.phase("selection follow");
      if (forward) {
        app.follow_selection_forward(id);
      } else if (app.selected_point && app.selected_point->first == id) {
        // Going back, the pair holds the serial left and then the one reached. Undoing v1 to v2
        // gives (v2, v1), which matches the step with to = v2 and from = v1, whose map is read in
        // reverse.
        for (const auto& step : h.steps) {
          if (step.to != moved->first || step.from != moved->second) continue;
          if (auto mapped = step.map.inverse(app.selected_point->second))
            app.selected_point->second = *mapped;
          else
            app.selected_point.reset();
          break;
        }
      }
      app.follow_image_selection(id, image_name);
    }
    if (app.bench_observation_selection && app.bench_observation_selection->recon == id)
      app.bench_observation_selection.reset();
    // The focused item survives if the bench of the version reached still has a label for it.
    const auto& h = app.nodes[node_index].history;
    if (app.focused_item && app.focused_item->recon == id &&
        !h.current_version().bench->label_of(app.focused_item->item))
      app.focused_item.reset();
    // An undo is named after the version it leaves, which undo() has already put in the text. Redo
    // and go to are named after the version reached, known only now.
    if (move != Move::Undo) remembered += h.current_version().label;
    {
      auto sub = inner.phase("forget images");
      app.forget_images_of(id);
      if (app.hovered_point && app.hovered_point->first == id) app.hovered_point.reset();
      if (app.hovered_image && app.hovered_image->recon == id) app.hovered_image.reset();
    }
  }
  const VersionSerial after = app.nodes[node_index].history.current_version().serial;
  timed.record(action_log::Kind::Edit, action_log::version_step_text(remembered, before.value, after.value));
}

std::optional<std::string> AppState::undo(ReconId id) {
  auto at = editable_node_index(id);
  if (!at) return at.error();
  const auto& h = nodes[*at].history;
  // The cursor is tested for 0 first, so cursor - 1 cannot wrap around.
  if (h.cursor == 0 || h.versions[h.cursor - 1].released()) return "Nothing to undo in " + nodes[*at].label + ".";
  step_to(*this, *at, h.cursor - 1, Move::Undo, "Undo: " + h.current_version().label);
  return std::nullopt;
}

std::optional<std::string> AppState::redo(ReconId id) {
  auto at = editable_node_index(id);
  if (!at) return at.error();
  const auto& h = nodes[*at].history;
  if (h.cursor + 1 >= h.versions.size() || h.versions[h.cursor + 1].released())
    return "Nothing to redo in " + nodes[*at].label + ".";
  step_to(*this, *at, h.cursor + 1, Move::Redo, "Redo: ");
  return std::nullopt;
}

std::optional<std::string> AppState::jump_to_version(ReconId id, VersionSerial serial) {
  auto at = editable_node_index(id);
  if (!at) return at.error();
  const auto& n = nodes[*at];
  const auto& h = n.history;
  const auto target = h.index_of(serial);
  if (!target) return serial.text() + " is not a version of " + n.label + ".";
  if (*target == h.cursor) return serial.text() + " is already what " + n.label + " shows.";
  // step_to walks through each version in between, so both ends and everything between must still
  // be held. From cursor 8 to target 3, versions 3 to 8 are checked.
  const std::size_t lo = std::min(*target, h.cursor), hi = std::max(*target, h.cursor);
  for (std::size_t i = lo; i <= hi; ++i)
    if (h.versions[i].released())
      return "Cannot go to " + serial.text() + ": its value, or one on the way to it, was released to keep " + n.label +
             " inside the history budget.";
  step_to(*this, *at, *target, Move::GoTo, "Go to: ");
  return std::nullopt;
}

}  // namespace vyo_explorer::state
