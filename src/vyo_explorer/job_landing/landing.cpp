// Landing a finished background result on the window thread.

#include <spdlog/spdlog.h>

#include <cstdlib>

#include "vyo_explorer/job_landing/bench_landing.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/edits.hpp"
#include "vyo_explorer/state/open.hpp"

namespace vyo_explorer::state {

namespace bg = background;
namespace rc = orvane_core::reconstruction;

namespace {

// For broken invariants only: logs the message and ends the process instead of going on with a
// damaged history.
[[noreturn]] void broken(const char* what) {
  spdlog::critical("{}", what);
  std::abort();
}

// Tasks remember a node by id because positions can shift while they run. The index found is good
// only as long as the node list stays unchanged.
std::optional<std::size_t> index_of_node(const std::vector<SceneNode>& nodes, ReconId id) {
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].id == id) return i;
  return std::nullopt;
}

rc::PointMap identity_map() { return rc::PointMap{rc::PointMap::Removed{}}; }

}  // namespace

// Lands one finished task: picks the branch for the result, writes its Action Log rows and stores
// the record in last_finished. Returns the id of the node that got a new version, or nothing.
// Opened files do not count as replaced; the first of them is kept in the record.
std::optional<ReconId> AppState::finish(bg::BackgroundTask task, bg::Finished result) {
  const std::string name(task.operation.name);
  const std::string& label = task.label;
  bg::Outcome outcome;
  std::optional<ReconId> replaced;
  action_log::Kind row_kind = task.operation.kind;
  std::vector<std::string> earlier_failures;
  std::optional<bg::BenchLanded> bench_landed;
  std::optional<ReconId> opened;

  // These four results do not depend on a target node, so they land even if it has been closed.
  const bool needs_node = !std::holds_alternative<bg::Opened>(result) &&
                          !std::holds_alternative<bg::Unchanged>(result) &&
                          !std::holds_alternative<bg::Cancelled>(result) && !std::holds_alternative<bg::Failed>(result);
  // Index files are absent here because attaching them replaces no version; they land even when
  // the node has changed since the task started.
  const bool replaces_version = std::holds_alternative<bg::Edited>(result) ||
                                std::holds_alternative<bg::BenchTrack>(result) ||
                                std::holds_alternative<bg::TrackAtPixel>(result) ||
                                std::holds_alternative<bg::NearbyTracks>(result);
  std::optional<std::size_t> at;
  if (needs_node && task.target) at = index_of_node(nodes, *task.target);

  // Pushes onto the node's history inside the "push version" phase; gives the row's step text.
  auto pushed_text = [&](std::size_t i, const std::string& sentence, auto&& push) {
    // The inner block ends the phase right after the push, so building the text is not counted in
    // it.
    document::VersionSerial serial;
    {
      auto phase = task.collector.phase("push version");
      serial = push(nodes[i].history);
    }
    if (!nodes[i].history.index_of(serial)) broken("the version just pushed is missing from its history");
    const auto before = edits::version_before(nodes[i].history, serial);
    return action_log::version_step_text(sentence, before.value, serial.value);
  };

  // Has to be tested first, since the branches below dereference at. A task without a target ends
  // here too.
  if (needs_node && !at) {
    outcome = {false, name + " of " + label + " finished, but it is no longer loaded."};
  } else if (replaces_version && task.target_version &&
             nodes[*at].history.current_version().serial != *task.target_version) {
    // Applying it would silently undo what happened to the node meanwhile.
    outcome = {false, name + " of " + label + " finished, but " + label + " changed while it ran; nothing was applied."};
  } else if (auto* edited = std::get_if<bg::Edited>(&result)) {
    const std::size_t i = *at;
    const std::string text = pushed_text(i, edited->sentence, [&](document::History& h) {
      auto base = std::make_shared<const rc::ZuvoReconstruction>(std::move(edited->reconstruction));
      return h.push_creating(rc::EditedReconstruction(std::move(base)), std::move(edited->map),
                             edited->version_label, std::nullopt);
    });
    // Needs the new version in the history, because the selection is carried over to it.
    follow_selection_forward(nodes[i].id);
    outcome = {true, text};
    replaced = nodes[i].id;
  } else if (auto* bt = std::get_if<bg::BenchTrack>(&result)) {
    const std::size_t i = *at;
    const auto& bench = *nodes[i].history.current_version().bench;
    // The default error serves only to send a result without a track down the same path as a
    // refused replace; its content is never read. replace() returns a new bench and leaves the
    // current version's const one alone.
    auto swapped = bt->track ? bench.replace(bt->track_label, std::move(*bt->track))
                             : std::expected<orvane_core::bench::Bench, orvane_core::bench::BenchError>(
                                   std::unexpected(orvane_core::bench::BenchError{}));
    if (!swapped) {
      outcome = {false, name + " of " + bt->track_label + " finished, and " + bt->track_label + " is no longer on " +
                            label + "'s bench."};
    } else {
      const std::string text = pushed_text(i, bt->sentence, [&](document::History& h) {
        // Only the bench differs in this version, hence no reconstruction and an identity map for
        // the points.
        return h.push_pair(std::nullopt, std::make_shared<const orvane_core::bench::Bench>(std::move(*swapped)),
                           std::nullopt, identity_map(), bt->version_label, std::nullopt);
      });
      outcome = {true, text};
      replaced = nodes[i].id;
    }
  } else if (auto* tp = std::get_if<bg::TrackAtPixel>(&result)) {
    // Lives until the end of the branch, so the whole landing is counted, not just the push inside
    // it.
    auto phase = task.collector.phase("push version");
    bench_landed = bg::land_track_at_pixel(*this, *at, tp->run ? *tp->run : bench::track_at_pixel::TrackAtPixelRun{});
  } else if (auto* nt = std::get_if<bg::NearbyTracks>(&result)) {
    auto phase = task.collector.phase("push version");
    bench_landed = bg::land_nearby_tracks(*this, *at, nt->run ? *nt->run : bench::nearby_tracks::NearbyTracksRun{});
  } else if (auto* ix = std::get_if<bg::IndexFiles>(&result)) {
    // Attaching comes before the look at how the build ended, so files written before a failure or
    // a cancel are kept.
    bg::attach_index_files(*this, *at, *ix);
    switch (ix->end.kind) {
      case bg::IndexFilesEnd::Kind::Done: outcome = {true, ix->end.sentence}; break;
      case bg::IndexFilesEnd::Kind::Failed: outcome = {false, ix->end.sentence}; break;
      case bg::IndexFilesEnd::Kind::Cancelled:
        outcome = {false,
                   ix->sift_index ? name + " of " + label + " cancelled after it wrote the SIFT index " +
                                        ix->sift_index->path.string()
                                  : name + " of " + label + " cancelled",
                   true};
        break;
    }
  } else if (auto* op = std::get_if<bg::Opened>(&result)) {
    std::vector<ReconId> ids;
    {
      auto phase = task.collector.phase("append nodes");
      for (auto& file : op->files) {
        // Each file succeeds or fails on its own; one that cannot be read does not stop the others
        // from opening.
        if (auto* r = std::get_if<rc::ZuvoReconstruction>(&file.result)) {
          spdlog::info("Loaded {} points, {} images from {}", r->point_count(), r->image_count(), file.path.string());
          auto n = SceneNode::from_path(file.path, std::move(*r));
          if (file.thumbnails) n.thumbnails = file.thumbnails;
          ids.push_back(append_node(std::move(n)));
        } else {
          const auto& sentence = std::get<std::string>(file.result);
          spdlog::error("{}", sentence);
          earlier_failures.push_back(sentence);
        }
      }
    }
    // When nothing opened, the last failure becomes the task's own outcome and leaves the list, so
    // it is not logged twice. With failures A and B, B is the task's row and A gets a separate one
    // before it; if some other file had opened, both would get separate rows.
    if (ids.empty() && !earlier_failures.empty()) {
      outcome = {false, earlier_failures.back()};
      earlier_failures.pop_back();
    } else {
      outcome = {true, open::opened_sentence(*this, ids)};
    }
    if (!ids.empty()) opened = ids.front();
    // Shown now; the patch bitmaps a file lacks follow on workers of their own.
    for (const ReconId id : ids)
      if (const SceneNode* n = node(id); n != nullptr && patch_bitmaps::needed(n->recon())) {
        // A refusal is only logged, and the open still counts as a success. When the start works,
        // the new task is the last in the list.
        if (auto refused = start_patch_bitmaps(id)) spdlog::error("{}", *refused);
        else patch_bitmap_tasks.back()->task.actor = task.actor;  // its row is the opener's
      }
  } else if (auto* un = std::get_if<bg::Unchanged>(&result)) {
    outcome = {true, un->sentence};
  } else if (std::holds_alternative<bg::Cancelled>(result)) {
    outcome = {false, name + " of " + label + " cancelled", true};
  } else {
    // Only Failed should get this far. A new alternative in the result variant needs its own
    // branch above, or std::get throws here.
    outcome = {false, std::get<bg::Failed>(result).sentence};
  }

  // Brings the bench landings into the common path: their outcome, an optional row kind that
  // overrides the operation's, and the node id if a version was pushed.
  if (bench_landed) {
    outcome = bench_landed->outcome;
    if (bench_landed->kind) row_kind = *bench_landed->kind;
    if (bench_landed->changed) replaced = nodes[*at].id;
  }

  bg::FinishedTask record{outcome,        task.operation, label, task.collector.live().details,
                          std::nullopt,   std::nullopt,   {},    0,
                          nullptr};
  // Taken only after the record has copied the live details, since the row receives these by move.
  auto details = task.collector.take();
  record.elapsed = std::chrono::steady_clock::now() - task.started;
  record.serial = task.serial;
  record.opened = opened;
  {
    // Covers the whole block, so rows written by after_row are credited to the task's actor as
    // well.
    action_log::ActingAs acting(action_log, task.actor);
    for (auto& sentence : earlier_failures) action_log.fail(action_log::Kind::File, std::move(sentence));
    // A cancelled task takes the second path but is not marked as a failure there.
    if (outcome.success)
      action_log.record_done_as(task.actor, row_kind, task.started, outcome.sentence, std::move(details));
    else
      action_log.write(action_log.clock().wall(), row_kind, std::nullopt, !outcome.cancelled, outcome.sentence,
                       action_log::Work{std::move(details), task.started});
    // Follows the task's row so that a commit is logged below the put it builds on. It may still
    // fill in select_point and created, so both are read afterwards.
    if (bench_landed && bench_landed->after_row) bench_landed->after_row(*bench_landed);
    if (bench_landed && bench_landed->select_point && at && *at < nodes.size())
      select_point(nodes[*at].id, *bench_landed->select_point);
  }
  if (bench_landed) {
    record.created = std::move(bench_landed->created);
    record.nearby = std::move(bench_landed->nearby);
  }
  last_finished = std::move(record);
  return replaced;
}

}  // namespace vyo_explorer::state
