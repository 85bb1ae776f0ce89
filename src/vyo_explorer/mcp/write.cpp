/*
 * Carries out requests that change the application state: opening and closing reconstructions,
 * selecting, and changing display and solo settings. Labels and queries are resolved to ids first,
 * and a failed resolution returns its ToolError before anything has changed. The change is then
 * made on AppState, and the reply is rendered from the state as it stands afterwards. Opening
 * takes two steps: start_open begins it, and opened_reply builds the answer once it has finished.
 * Where one request should leave one row in the action log, the inner calls are muted and the row
 * is written here.
 */
#include "vyo_explorer/mcp/write.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "vyo_explorer/mcp/bench/index_files.hpp"
#include "vyo_explorer/mcp/render.hpp"
#include "vyo_explorer/mcp/resolve.hpp"
#include "vyo_explorer/mcp/tools/args.hpp"

namespace vyo_explorer::mcp::write {

namespace {

using action_log::Kind;

// A path's components as the platform compares them: the root, then each name; empty names and "."
// after the first component do not count, so "a//b/", "a/./b" and "a/b" are one path and "./a" is not "a".
std::vector<std::string> path_components(const std::filesystem::path& path) {
  // The generic form uses "/" as its separator, so the splitting below needs no other. The
  // comparison is purely textual: ".." is kept as a name and links are not followed.
  const std::string text = path.generic_string();
  std::vector<std::string> parts;
  std::size_t at = 0;
  if (!text.empty() && text[0] == '/') {
    parts.emplace_back("/");
    at = 1;
  }
  // The bound includes text.size(), so a trailing slash or an empty path yields one last empty
  // part, which is then dropped. For "a/./b" the parts are "a", "." and "b", and the "." goes
  // because "a" is already stored.
  while (at <= text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + at, end - at);
    // A leading "/" is already in parts at this point, so the "." of "/./a" is not first and is
    // dropped, while that of "./a" stays.
    const bool first = parts.empty();
    if (!part.empty() && (part != "." || first)) parts.emplace_back(part);
    at = end + 1;
  }
  return parts;
}

// Reads app.solo at the moment of the call, so it has to run after a change for the reply to show
// the new state.
Json document_of(const state::AppState& app, const scene::SceneNode& node) {
  return render::reconstruction(node, app.solo, bench::index_files(app, node.id));
}

std::string shown_word(bool on) { return on ? "shown" : "hidden"; }

// Folds only A to Z, independent of the locale; other bytes, including those of multi-byte
// characters, have to match exactly.
bool same_ascii_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string joined_labels(const std::vector<std::string>& labels) {
  return fmt::format("{}", fmt::join(labels, ", "));
}

// An empty list becomes an empty array, not null, so closing everything when nothing is loaded
// replies with "closed": [].
Json label_array(const std::vector<std::string>& labels) {
  Json::Array out;
  for (const auto& l : labels) out.emplace_back(l);
  return Json(std::move(out));
}

}  // namespace

// Nodes without a path, which did not come from a file, never match.
bool already_open(const state::AppState& app, const std::filesystem::path& path) {
  const auto wanted = path_components(path);
  for (const scene::SceneNode& n : app.nodes)
    if (n.path && path_components(*n.path) == wanted) return true;
  return false;
}

std::expected<bool, ToolError> start_open(state::AppState& app, const std::string& path) {
  const std::filesystem::path file(path);
  // Asked before the open starts, so the answer describes the state the request found. A file that
  // is already open does not stop the request.
  const bool open = already_open(app, file);
  if (auto refused = app.start_open({file})) return std::unexpected(ToolError(*refused));
  return open;
}

Reply opened_reply(const state::AppState& app, bool landed, scene::ReconId node, bool already_open) {
  // The node is looked up again by id because it may have been closed since it landed. An open
  // that did not land and a node that has gone both end in the error below.
  const scene::SceneNode* n = landed ? app.node(node) : nullptr;
  if (n == nullptr) return std::unexpected(ToolError("The open finished, but its reconstruction is no longer loaded."));
  Json out = document_of(app, *n);
  out.as_object()["already_open"] = Json(already_open);
  return out;
}

Reply close_reconstruction(state::AppState& app, const CloseTarget& target) {
  std::vector<std::string> closed, discarded;
  if (std::holds_alternative<close_target::All>(target)) {
    // Labels and unsaved changes are gathered before closing, since the nodes they come from are
    // gone afterwards.
    for (const scene::SceneNode& n : app.nodes) closed.push_back(n.label);
    discarded = app.dirty_labels();
    std::optional<std::string> refused;
    {
      // The guard lives only in this inner block, so logging is back on when the summary row is
      // recorded below. Widening its scope would silence that row too.
      action_log::Muted quiet(app.action_log);
      refused = app.close_all();
    }
    if (refused) return std::unexpected(ToolError(*refused));
    // With nothing loaded no row is written. Two nodes a and b, with b unsaved, give "Closed all
    // (2), discarding the unsaved changes of b".
    if (!closed.empty()) {
      std::string row = fmt::format("Closed all ({})", closed.size());
      if (!discarded.empty()) row += ", discarding the unsaved changes of " + joined_labels(discarded);
      app.action_log.record(Kind::File, std::move(row));
    }
  } else {
    const std::string& label = std::get<close_target::One>(target).label;
    const auto node = resolve_reconstruction(app, label);
    if (!node) return std::unexpected(node.error());
    const scene::ReconId id{*node};
    // Has to be read before close_node, after which the id no longer leads to a node.
    const bool dirty = app.is_dirty(*app.node(id));
    std::optional<std::string> refused;
    {
      action_log::Muted quiet(app.action_log);
      refused = app.close_node(id);
    }
    if (refused) return std::unexpected(ToolError(*refused));
    app.action_log.record(Kind::File, dirty ? "Closed " + label + ", discarding its unsaved changes" : "Closed " + label);
    closed.push_back(label);
    if (dirty) discarded.push_back(label);
  }
  Json out = Json::object();
  out.as_object()["closed"] = label_array(closed);
  // The key appears only when changes were lost, so its absence means that nothing unsaved was
  // discarded.
  if (!discarded.empty()) out.as_object()["discarded_changes"] = label_array(discarded);
  return out;
}

Reply select_reconstruction(state::AppState& app, const std::string& label) {
  const auto node = resolve_reconstruction(app, label);
  if (!node) return std::unexpected(node.error());
  app.select_recon(scene::ReconId{*node});
  return render::selection_reply(app);
}

Reply select_camera_image(state::AppState& app, const std::optional<std::string>& label, const CameraImageSel& image) {
  const auto node = resolve_reconstruction(app, label);
  if (!node) return std::unexpected(node.error());
  const auto found = resolve_camera_image(app, *node, image);
  if (!found) return std::unexpected(found.error());
  // The reconstruction id is taken from the resolved pair, not from the first lookup, so image and
  // owner come from the same result.
  app.select_image(scene::ImageRef{scene::ReconId{found->first}, found->second});
  return render::selection_reply(app);
}

Reply select_camera_intrinsics(state::AppState& app, const std::optional<std::string>& label, std::size_t index) {
  const auto node = resolve_reconstruction(app, label);
  if (!node) return std::unexpected(node.error());
  const auto found = resolve_camera_intrinsics(app, *node, index);
  if (!found) return std::unexpected(found.error());
  app.select_camera(scene::CameraRef{scene::ReconId{found->first}, found->second});
  return render::selection_reply(app);
}

Reply select_point(state::AppState& app, const PointQuery& query) {
  const auto found = resolve_point(app, query);
  if (!found) return std::unexpected(found.error());
  app.select_point(scene::ReconId{found->first}, found->second);
  return render::selection_reply(app);
}

Reply clear_selection(state::AppState& app, SelectionScope scope) {
  switch (scope) {
    case SelectionScope::All:
      // Three selections can be set, but the log gets a single "Cleared selection" row, and none
      // if nothing was selected. The image has no call of its own in this branch, which relies on
      // select_camera(std::nullopt) to drop it too.
      if (app.selected_image || app.selected_camera || app.selected_point) {
        {
          action_log::Muted quiet(app.action_log);
          app.select_camera(std::nullopt);
        }
        app.selected_point.reset();
        app.action_log.record(Kind::Selection, "Cleared selection");
      }
      break;
    case SelectionScope::CameraImage: app.select_image(std::nullopt); break;
    case SelectionScope::CameraIntrinsics: app.select_camera(std::nullopt); break;
    case SelectionScope::Point:
      // The point is reset directly on the state, so its row has to be written here. Without the
      // check, clearing an empty selection would add a row for no change.
      if (app.selected_point) {
        app.selected_point.reset();
        app.action_log.record(Kind::Selection, "Deselected point");
      }
      break;
  }
  return render::selection_reply(app);
}

Reply set_reconstruction_display(state::AppState& app, const std::string& label, const DisplayChange& change) {
  const auto node = resolve_reconstruction(app, label);
  if (!node) return std::unexpected(node.error());
  std::optional<const scene::TintColor*> tint;  // absent: leave it; null pointer: clear it
  // Assigning the null pointer makes the optional hold a value, so a request to clear the tint
  // differs from one that does not mention it.
  if (std::holds_alternative<tint_change::Null>(change.tint)) tint = nullptr;
  if (const auto* named = std::get_if<tint_change::Named>(&change.tint)) {
    for (const scene::TintColor& entry : scene::TINT_PALETTE) {
      if (same_ascii_letters(entry.name, named->name)) {
        // Points into the palette itself, not at a copy, because the node stores this pointer
        // beyond the call.
        tint = &entry;
        break;
      }
    }
    // Tests the optional, not the pointer: it is still empty only if no palette name matched.
    // Returning here, before the first field is written, means a bad tint leaves the other
    // requested changes unapplied as well.
    if (!tint) {
      std::vector<std::string> names;
      for (const scene::TintColor& entry : scene::TINT_PALETTE) names.push_back(fmt::format("\"{}\"", entry.name));
      return std::unexpected(ToolError(fmt::format(
          "{} is not a tint \u2014 the palette is {}, or null for the reconstruction's own colors.",
          tools::literal(named->name), fmt::join(names, ", "))));
    }
  }
  scene::SceneNode& n = *app.node(scene::ReconId{*node});
  auto& log = app.action_log;
  // An absent value or one equal to the current setting does nothing, so repeating a request adds
  // no rows. Turning off the points of A logs "Points of A hidden".
  const auto flip = [&](const std::optional<bool>& wanted, bool& field, const std::string& row) {
    if (!wanted || *wanted == field) return;
    field = *wanted;
    log.record(Kind::Scene, row + " " + shown_word(field));
  };
  flip(change.visible, n.visible, label);
  flip(change.show_points, n.show_points, "Points of " + label);
  flip(change.show_camera_images, n.show_camera_images, "Camera images of " + label);
  flip(change.show_patches, n.show_patches, "Patches of " + label);
  flip(change.show_points_at_infinity, n.show_points_at_infinity, "Points at infinity of " + label);
  if (change.interactive && *change.interactive != n.interactive) {
    n.interactive = *change.interactive;
    log.record(Kind::Scene, label + (n.interactive ? " made interactive" : " made non-interactive"));
  }
  if (tint) {
    const scene::TintColor* old = n.tint;
    // Compares name and colour, not addresses, so an equal tint held at another address counts as
    // unchanged. Both null also counts as the same.
    const bool same = (old == nullptr && *tint == nullptr) ||
                      (old != nullptr && *tint != nullptr && old->name == (*tint)->name && old->rgb == (*tint)->rgb);
    if (!same) {
      n.tint = *tint;
      log.record(Kind::Scene, "Tint of " + label + ": " + (n.tint ? std::string(n.tint->name) : std::string("None")));
    }
  }
  return document_of(app, n);
}

Reply set_solo(state::AppState& app, const std::optional<std::string>& label) {
  if (label) {
    const auto node = resolve_reconstruction(app, label);
    if (!node) return std::unexpected(node.error());
    app.set_solo(scene::ReconId{*node});
  } else {
    app.set_solo(std::nullopt);
  }
  Json scene_docs = Json::array();
  // All nodes are rendered again, not just the soloed one, because each document is built with the
  // new solo setting.
  for (const scene::SceneNode& n : app.nodes) scene_docs.as_array().push_back(document_of(app, n));
  Json out = Json::object();
  out.as_object()["scene"] = std::move(scene_docs);
  // A solo id that no longer leads to a node is reported as null, the same as no solo at all.
  const scene::SceneNode* soloed = app.solo ? app.node(*app.solo) : nullptr;
  out.as_object()["solo"] = soloed ? Json(soloed->label) : Json(nullptr);
  return out;
}

}  // namespace vyo_explorer::mcp::write
