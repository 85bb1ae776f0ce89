/*
 * Builds the replies of the editing tools and the history tools. A direct edit runs as a step
 * through edited, which notes the log revision and the cursor's serial beforehand and compares
 * afterwards. A background edit leaves a pending record through started_background, and
 * background_reply later turns that record into a reply. Both ordinary paths end in version_reply,
 * which looks the node up again because the work may have removed it.
 */
#include "vyo_explorer/mcp/edit_reply.hpp"

#include "vyo_explorer/mcp/bench/jobs.hpp"
#include "vyo_explorer/mcp/resolve.hpp"
#include "vyo_explorer/mcp/write.hpp"
#include "vyo_explorer/mcp/tools/args.hpp"

namespace vyo_explorer::mcp::edit {

namespace {

std::unexpected<ToolError> refuse_with(std::string_view sentence) { return std::unexpected(ToolError(sentence)); }

// Empty when the node is not loaded. Callers that compare serials treat a missing one as a change,
// not as an unmoved cursor.
std::optional<document::VersionSerial> cursor_serial(const state::AppState& app, std::uint32_t node) {
  const scene::SceneNode* n = app.node(scene::ReconId{node});
  if (n == nullptr) return std::nullopt;
  return n->history.current_version().serial;
}

// The history move's reply: the version reply without report or "changed".
Reply moved(state::AppState& app, const std::string& label,
            const std::function<std::optional<std::string>(state::ReconId)>& move) {
  // The label is resolved once and the id is kept, so the reply is about the node that was moved.
  const auto node = resolve_reconstruction(app, label);
  if (!node) return std::unexpected(node.error());
  if (auto refused = move(scene::ReconId{*node})) return refuse_with(*refused);
  return version_reply(app, *node, std::nullopt);
}

}  // namespace

Reply version_reply(const state::AppState& app, std::uint32_t node, std::optional<std::string> report) {
  const scene::SceneNode* n = app.node(scene::ReconId{node});
  if (n == nullptr) return refuse_with(NO_LONGER_LOADED);
  const document::Version& at = n->history.current_version();
  Json out = Json::object();
  auto& o = out.as_object();
  o["cursor"] = Json(at.serial.text());
  // Equal to the cursor, because this reply describes the version the cursor stands on.
  o["serial"] = Json(at.serial.text());
  // Dirty against the version the file holds by content: a bench-only or transform-only version is not.
  o["dirty"] = Json(app.is_dirty(*n));
  o["label"] = Json(at.label);
  o["reconstruction_label"] = Json(n->label);
  if (report) o["report"] = Json(std::move(*report));
  return out;
}

// Searches from the newest entry back. With "first", "second", a selection, a viewer row and a
// failure recorded since, the last three are passed over and "second" is returned.
std::optional<std::string> recorded_text(const state::AppState& app, std::uint64_t since) {
  const auto& entries = app.action_log.entries();
  for (std::size_t i = entries.size(); i-- > 0;) {
    const action_log::Entry& e = entries[i];
    // Relies on revisions rising through the log: the first entry that is not newer than since
    // ends the search.
    if (e.revision <= since) break;
    if (e.kind.tag() == action_log::Kind::Selection || e.actor == action_log::Actor::Viewer || e.failed) continue;
    return e.text;
  }
  return std::nullopt;
}

Reply unchanged_reply(const state::AppState& app, std::uint32_t node, std::uint64_t since) {
  auto out = version_reply(app, node, recorded_text(app, since));
  // A refusal passes through as it is; a version reply gets the extra key.
  if (out) out->as_object()["changed"] = Json(false);
  return out;
}

Reply edited(state::AppState& app, std::uint32_t node, const Step& step) {
  // Both values must be read before the step. Read afterwards, the step's own row would fall
  // outside the search and the serials would be equal.
  const std::uint64_t since = app.action_log.last_revision();
  const std::optional<document::VersionSerial> before = cursor_serial(app, node);
  // A step should refuse before it alters anything, since nothing is rolled back here.
  if (auto refused = step(app)) return refuse_with(*refused);
  auto out = version_reply(app, node, recorded_text(app, since));
  if (!out) return out;
  // Serials are compared, not content, so a version that moves just the transform is changed
  // without being dirty.
  out->as_object()["changed"] = Json(!before || cursor_serial(app, node) != before);
  return out;
}

// Refuses a list even when it holds one entry. Rows of All pass this check and are stopped inside
// the step instead.
std::optional<ToolError> verdict_rows_refusal(const VerdictRows& rows, const VerdictAction& verdict) {
  if (std::holds_alternative<verdict_action::Set>(verdict) && std::holds_alternative<verdict_rows::Listed>(rows)) {
    return ToolError("Set in or out one observation at a time.");
  }
  return std::nullopt;
}

Step verdict_step(VerdictRows rows, VerdictAction verdict, VerdictOperations operations) {
  // The closure owns its rows, verdict and operations, so it can run after the caller's arguments
  // are gone.
  return [rows = std::move(rows), verdict = std::move(verdict),
          operations = std::move(operations)](state::AppState& app) -> std::optional<std::string> {
    if (auto refused = verdict_rows_refusal(rows, verdict)) return refused->sentence();
    // One with observation 3 becomes {3}, and All leaves this empty, which pin and unpin read as
    // every observation. A present but empty vector is a different thing.
    std::optional<std::vector<std::size_t>> listed;
    if (const auto* one = std::get_if<verdict_rows::One>(&rows)) listed = std::vector<std::size_t>{one->observation};
    if (const auto* many = std::get_if<verdict_rows::Listed>(&rows)) listed = many->observations;
    if (const auto* set = std::get_if<verdict_action::Set>(&verdict)) {
      // One observation is all that reaches here; "all" rows are the schema's business for in and out.
      if (!listed || listed->size() != 1) return std::string("Set in or out one observation at a time.");
      return operations.set(app, listed->front(), set->verdict);
    }
    if (std::holds_alternative<verdict_action::Pin>(verdict)) return operations.pin(app, std::move(listed));
    // Whatever is neither Set nor Pin ends here, so a further kind of verdict would need its own
    // branch above.
    return operations.unpin(app, std::move(listed));
  };
}

std::optional<deferred::Background> pending_background(const state::AppState& app, deferred::LateReply kind,
                                                       std::uint32_t node, bool already_open) {
  if (!app.background_task) return std::nullopt;
  const background::BackgroundTask& task = *app.background_task;
  // cursor_at_start is read now, so this has to be called right after the start. Once the
  // operation has pushed its version, that version would pass for the starting one and "changed"
  // would come out false.
  return deferred::Background{.reconstruction_label = task.label,
                              .started = task.started,
                              .kind = kind,
                              .already_open = already_open,
                              .node = node,
                              .operation = std::string(task.operation.name),
                              .operation_id = task.serial,
                              .cursor_at_start = cursor_serial(app, node).transform([](auto s) { return s.value; })};
}

Outcome started_background(const state::AppState& app, std::optional<std::string> refused, std::uint32_t node) {
  // Must come before the look at the slot: a start refused because another operation is running
  // would otherwise wait for that operation and answer with its outcome.
  if (refused) return refusal(*refused);
  auto pending = pending_background(app, deferred::LateReply::Edit, node);
  // A start that left nothing running has already landed; the version it found is the answer.
  if (!pending) {
    auto now = version_reply(app, node, std::nullopt);
    if (!now) return ToolResult(std::unexpected(now.error()));
    return reply(std::move(*now));
  }
  return Deferred(std::move(*pending));
}

std::optional<Reply> background_reply(const state::AppState& app, const deferred::Background& pending,
                                      std::chrono::steady_clock::time_point now) {
  // The serial is compared because the slot may already hold a later operation; then this one is
  // over and its outcome is looked up below.
  if (app.background_task && app.background_task->serial == pending.operation_id) {
    // An empty optional means ask again next frame, unlike a reply that holds a refusal.
    if (now - pending.started < LATE_REPLY_WAIT) return std::nullopt;
    Json out = Json::object();
    auto& o = out.as_object();
    o["operation"] = Json(pending.operation);
    o["operation_id"] = Json(pending.operation_id);
    o["reconstruction_label"] = Json(pending.reconstruction_label);
    o["running"] = Json(true);
    return Reply(std::move(out));
  }
  const auto& finished = app.last_finished;
  // One finished outcome is kept, so the serial tells whether it is still the awaited one.
  if (!finished || finished->serial != pending.operation_id) {
    return Reply(refuse_with(pending.operation + " of " + pending.reconstruction_label +
                             " has finished, and a later operation has displaced its outcome. get_action_log "
                             "carries it."));
  }
  // These two kinds leave before the success test, so their builders receive failed outcomes as
  // well and must handle them.
  if (pending.kind == deferred::LateReply::CreatedTrack) return bench::created_track_reply(app, pending.node, *finished);
  if (pending.kind == deferred::LateReply::NearbyTracks) return bench::found_nearby_reply(app, pending.node, *finished);
  if (!finished->outcome.success) return Reply(refuse_with(finished->outcome.sentence));
  // An open answers with the document of the node it opened; the node it was started with is none.
  if (pending.kind == deferred::LateReply::Open) {
    return write::opened_reply(app, finished->opened.has_value(), finished->opened.value_or(scene::ReconId{}),
                               pending.already_open);
  }
  // The report is the outcome's sentence and not a search of the log, which may have gained other
  // rows while the operation ran.
  auto out = version_reply(app, pending.node, finished->outcome.sentence);
  if (out) {
    // An operation that ended with "no effect" pushed nothing, and says so.
    const auto now_at = cursor_serial(app, pending.node);
    const bool changed = !pending.cursor_at_start || !now_at || now_at->value != *pending.cursor_at_start;
    out->as_object()["changed"] = Json(changed);
  }
  return out;
}

Reply get_history(const state::AppState& app, const std::string& label) {
  const auto node = resolve_reconstruction(app, label);
  if (!node) return std::unexpected(node.error());
  const scene::SceneNode& n = *app.node(scene::ReconId{*node});
  const document::History& h = n.history;
  const document::VersionSerial cursor = h.current_version().serial;
  Json versions = Json::array();
  for (const document::Version& v : h.versions) {
    Json row = Json::object();
    auto& o = row.as_object();
    o["at"] = Json(app.action_log.format(v.created_at, "%Y-%m-%dT%H:%M:%S%.3f%:z"));
    o["held"] = Json(!v.released());
    o["is_cursor"] = Json(v.serial == cursor);
    // A node from no file still has a saved serial, so the path is tested too; disk_serial below
    // is null for the same reason.
    o["is_on_disk"] = Json(n.path.has_value() && v.serial == h.saved);
    o["label"] = Json(v.label);
    o["serial"] = Json(v.serial.text());
    versions.as_array().push_back(std::move(row));
  }
  Json out = Json::object();
  auto& o = out.as_object();
  // The bounds test comes first because it guards the index. With three versions and the cursor at
  // 2, redo fails on 3 < 3 and undo looks at version 1, which must still be held.
  o["can_redo"] = Json(h.cursor + 1 < h.versions.size() && !h.versions[h.cursor + 1].released());
  o["can_undo"] = Json(h.cursor > 0 && !h.versions[h.cursor - 1].released());
  o["cursor"] = Json(cursor.text());
  o["dirty"] = Json(app.is_dirty(n));
  o["disk_serial"] = n.path ? Json(h.saved.text()) : Json(nullptr);
  o["path"] = n.path ? Json(n.path->string()) : Json(nullptr);
  o["reconstruction_label"] = Json(n.label);
  o["versions"] = std::move(versions);
  return out;
}

Reply undo(state::AppState& app, const std::string& label) {
  return moved(app, label, [&](state::ReconId id) { return app.undo(id); });
}

Reply redo(state::AppState& app, const std::string& label) {
  return moved(app, label, [&](state::ReconId id) { return app.redo(id); });
}

Reply jump_to_version(state::AppState& app, const std::string& label, const std::string& serial) {
  const auto node = resolve_reconstruction(app, label);
  if (!node) return std::unexpected(node.error());
  const scene::SceneNode& n = *app.node(scene::ReconId{*node});
  // An unknown serial is refused here with a hint; a known one that cannot be shown is refused by
  // the app's own sentence through moved.
  std::optional<document::VersionSerial> target;
  for (const document::Version& v : n.history.versions) {
    if (v.serial.text() == serial) {
      target = v.serial;
      break;
    }
  }
  if (!target) {
    return refuse_with(tools::literal(serial) + " is not a version of " + n.label +
                       "; get_history lists its versions, spelled as \"v12\".");
  }
  return moved(app, label, [&](state::ReconId id) { return app.jump_to_version(id, *target); });
}

}  // namespace vyo_explorer::mcp::edit
