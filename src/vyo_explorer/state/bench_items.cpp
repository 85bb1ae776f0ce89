// Whole bench items: putting a point on the bench, renaming, duplicating, discarding, splitting and
// committing an item, focusing one from the Scene tree, and Track View's Edit switch.

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "orvane_core/bench/commit.hpp"
#include "orvane_core/bench/split.hpp"
#include "orvane_core/bench/steps.hpp"
#include "vyo_explorer/bench/frame_of.hpp"
#include "vyo_explorer/bench/step.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/edits.hpp"
#include "vyo_explorer/state/bench_sentences.hpp"

namespace vyo_explorer::state {

namespace {

namespace cb = orvane_core::bench;
using action_log::Kind;



// True when the node's observations come from SIFT files; putting a point on the bench uses this
// to decide whether a missing patch frame is worth rebuilding.
bool keeps_sift_files(const SceneNode& n) {
  return std::holds_alternative<orvane_core::reconstruction::SiftFiles>(n.recon().point_set.observation_source);
}

}  // namespace

// Returns the label of the item that now stands for the point, or the sentence explaining the
// refusal. A point already on the bench is focused again, or first given a patch frame if it lacks
// one, and is never added twice.
std::expected<std::string, std::string> AppState::put_point_on_bench(ReconId id, std::uint32_t point,
                                                                     const std::optional<std::string>& label) {
  const auto at = std::find_if(nodes.begin(), nodes.end(), [&](const SceneNode& n) { return n.id == id; });
  if (at == nodes.end()) return std::unexpected(std::string(bench_sentences::NOT_LOADED));
  // An index is kept because the push helpers take the node's position in nodes, not a reference.
  const std::size_t node_index = static_cast<std::size_t>(at - nodes.begin());
  // Looked up ahead of the busy check further down, so going back to an existing item is not
  // turned away by that check; only the rebuild path asks whether the node is busy.
  if (auto existing = bench_item_from_point(id, point)) {
    // Asking again with the item's own label, or with none, is fine. Only a different label is
    // refused, since the call would otherwise have to rename the item silently.
    if (label && *label != *existing)
      return std::unexpected(fmt::format(
          "Point {0} is on the bench already as {1}, so it cannot go on as {2}; rename {1} to call it {2}.", point,
          *existing, *label));
    const SceneNode& n = nodes[node_index];
    const auto& current = n.history.current_version();
    const auto track = current.bench->track(*existing);
    const cb::TrackStage* stage = track ? track->track_stage() : nullptr;
    // Three things must hold for a rebuild: the observations do not come from SIFT files, the item
    // has a track stage, and that stage has no frame. Otherwise the item is just focused.
    if (!keeps_sift_files(n) && stage != nullptr && !stage->frame) {
      // Built on an empty bench, so the existing label cannot clash and the real bench stays
      // untouched. If this fails or yields no frame either, control falls through to plain
      // focusing and no version is pushed.
      auto fresh = cb::create_track(cb::Bench{}, n.edited(), point, current.serial.value, *existing);
      const cb::TrackStage* fresh_stage = nullptr;
      if (fresh) {
        const auto fresh_track = fresh->first.track(fresh->second.label);
        if (fresh_track) fresh_stage = fresh_track->track_stage();
        if (fresh_stage != nullptr && fresh_stage->frame) {
          // A job landing later would put back the item as it was before the rebuild.
          if (auto busy = busy_refusal(id)) return std::unexpected(std::move(*busy));
          // The item's own track is passed along with the fresh one and installed under the same
          // label, so the item is not simply swapped for the fresh track.
          auto rebuilt = ::vyo_explorer::bench::install(*current.bench, *existing,
                                                        ::vyo_explorer::bench::with_frame_of(*track, *fresh_track));
          if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
          push_bench_step(node_index, std::move(*rebuilt),
                          fmt::format("Rebuilt {} from point {}, which now carries a patch frame", *existing, point));
          focus_put_item(id, *existing);
          return *existing;
        }
      }
    }
    if (auto refused = focus_bench_item(id, *existing)) return std::unexpected(std::move(*refused));
    return *existing;
  }
  if (auto busy = bench_item_busy_refusal(id)) return std::unexpected(std::move(*busy));
  const SceneNode& n = nodes[node_index];
  // A viewed point takes the bars Track View judged it by, when they are not the defaults.
  const bool focused_here = focused_item && focused_item->recon == id;
  // An item focused on this node blocks the carry, while one focused on another node does not.
  // Bars equal to the defaults are left out, so the sentence mentions them only when they make a
  // difference.
  const bool carry_bars = selected_recon == id && selected_point == PointRef{id, point} && !focused_here &&
                          !(track_view_thresholds == cb::Thresholds{});
  const auto& current = n.history.current_version();
  // Without a label from the caller, the point's id in the scene serves as the name.
  const std::string asked = label.value_or(scene::point_id(n, point));
  auto put = cb::create_track(*current.bench, n.edited(), point, current.serial.value, asked);
  if (!put) return std::unexpected("Cannot put that point on the bench: " + put.error().message());
  // Both names refer into put. Moving the bench out below leaves the report intact, so its label
  // can still be used for the focus and the return value.
  auto& [bench, report] = *put;
  std::string sentence = fmt::format("Put point {} on the bench as {}", point, report.label);
  // The bars go in before anything is pushed, so the new item and its thresholds make a single
  // step and undo together.
  if (carry_bars) {
    cb::EditableTrack barred = *bench.track(report.label);
    barred.thresholds = track_view_thresholds;
    auto installed = ::vyo_explorer::bench::install(bench, report.label, std::move(barred));
    if (!installed) return std::unexpected(std::move(installed.error()));
    bench = std::move(*installed);
    sentence += ", with " + ::vyo_explorer::bench::viewed::bars_phrase(track_view_thresholds);
  }
  push_bench_step(node_index, std::move(bench), std::move(sentence));
  // Focus comes after the push, because the item exists only in the version just pushed.
  focus_put_item(id, report.label);
  refresh_index_files(id);
  return report.label;
}

// Returns nothing on success, including when the name stays the same, and otherwise the sentence
// explaining the refusal.
std::optional<std::string> AppState::rename_bench_item(ReconId recon, std::string_view label,
                                                       std::string_view new_label) {
  if (auto busy = bench_item_busy_refusal(recon)) return busy;
  const auto at = std::find_if(nodes.begin(), nodes.end(), [&](const SceneNode& n) { return n.id == recon; });
  if (at == nodes.end()) return std::string(bench_sentences::NOT_LOADED);
  const auto& bench = *at->history.current_version().bench;
  // Checked before the names are compared, so renaming a missing item to its own name is refused
  // and not logged as having no effect.
  if (!bench.id(label)) return bench_sentences::nothing_called(label);
  // Logged but not pushed, so the history gains no version in which nothing changed.
  if (new_label == label) {
    action_log.record(Kind::Bench,
                      fmt::format("Renamed {} on the bench: no effect, it is called {} already", label, new_label));
    return std::nullopt;
  }
  auto renamed = bench.rename(label, new_label);
  if (!renamed) return "Cannot rename that item: " + renamed.error().message();
  push_bench_step(static_cast<std::size_t>(at - nodes.begin()), std::move(*renamed),
                  fmt::format("Renamed {} to {} on the bench", label, new_label));
  return std::nullopt;
}

// Gives back the copy's label, not the original's, and moves the focus to the copy. Every refusal
// is settled before the push, so a failed call leaves the bench as it was.
std::expected<std::string, std::string> AppState::duplicate_bench_item(ReconId recon, std::string_view label) {
  if (auto refused = bench_item_edit_refusal(recon)) return std::unexpected(std::move(*refused));
  if (auto refused = duplicate_refusal(recon, label)) return std::unexpected(std::move(*refused));
  const auto at = std::find_if(nodes.begin(), nodes.end(), [&](const SceneNode& n) { return n.id == recon; });
  if (at == nodes.end()) return std::unexpected(std::string(bench_sentences::NOT_LOADED));
  auto copied = cb::duplicate(*at->history.current_version().bench, label);
  if (!copied) return std::unexpected("Cannot duplicate that item: " + copied.error().message());
  auto& [bench, report] = *copied;
  push_bench_step(static_cast<std::size_t>(at - nodes.begin()), std::move(bench),
                  fmt::format("Duplicated {} as {}", label, report.label));
  focus_put_item(recon, report.label);
  return report.label;
}

// Works on the bench of the current version and pushes the result as a new one, so earlier
// versions still hold the item.
std::optional<std::string> AppState::discard_bench_item(ReconId recon, std::string_view label) {
  if (auto busy = bench_item_busy_refusal(recon)) return busy;
  const auto at = std::find_if(nodes.begin(), nodes.end(), [&](const SceneNode& n) { return n.id == recon; });
  if (at == nodes.end()) return std::string(bench_sentences::NOT_LOADED);
  auto discarded = at->history.current_version().bench->discard(label);
  if (!discarded) return "Cannot discard that item: " + discarded.error().message();
  // This push also drops the focus, which could otherwise stay on an item the new version no
  // longer has.
  push_bench_step_dropping_focus(static_cast<std::size_t>(at - nodes.begin()), std::move(*discarded),
                                 fmt::format("Discarded {} from the bench", label));
  return std::nullopt;
}

// Moves the given observations of a track to a new item, then focuses that item and returns its
// label. The observations are indexes into the track as it stands in the current version.
std::expected<std::string, std::string> AppState::split_bench_track(ReconId recon, std::string_view label,
                                                                    std::span<const std::size_t> observations) {
  // A job landing later replaces its item whole: the split-off observations would stand on both items.
  if (auto busy = busy_refusal(recon)) return std::unexpected(std::move(*busy));
  if (auto refused = bench_item_edit_refusal(recon)) return std::unexpected(std::move(*refused));
  const auto at = std::find_if(nodes.begin(), nodes.end(), [&](const SceneNode& n) { return n.id == recon; });
  if (at == nodes.end()) return std::unexpected(std::string(bench_sentences::NOT_LOADED));
  // Takes the edited reconstruction as well as the bench, and both come from the same node, so
  // they belong together.
  auto split = cb::split(*at->history.current_version().bench, at->edited(), label, observations);
  if (!split) return std::unexpected("Cannot split that track: " + split.error().message());
  auto& [bench, report] = *split;
  // The selected rows' indexes would no longer name the same observations.
  if (bench_observation_selection && bench_observation_selection->recon == recon) bench_observation_selection.reset();
  push_bench_step(static_cast<std::size_t>(at - nodes.begin()), std::move(bench),
                  fmt::format("Split {} observations off {} as {}", report.moved, label, report.label));
  focus_put_item(recon, report.label);
  return report.label;
}

// Writes a bench track into the reconstruction and pushes the result with the updated bench. The
// item stays on the bench, with its origin set to the point it was committed as.
std::expected<CommitOutcome, std::string> AppState::commit_bench_track(ReconId recon, std::string_view label) {
  // A job landing later would put back the committed item as it was before, to be committed twice.
  if (auto busy = busy_refusal(recon)) return std::unexpected(std::move(*busy));
  if (auto refused = bench_item_edit_refusal(recon)) return std::unexpected(std::move(*refused));
  const auto at = std::find_if(nodes.begin(), nodes.end(), [&](const SceneNode& n) { return n.id == recon; });
  if (at == nodes.end()) return std::unexpected(std::string(bench_sentences::NOT_LOADED));
  SceneNode& n = *at;
  const auto& current = n.history.current_version();
  const auto track = current.bench->track(label);
  if (!track) return std::unexpected(bench_sentences::nothing_called(label));
  // Taken before the push, so both uses of with_origin below name the version the commit started
  // from.
  const std::uint64_t serial = current.serial.value;
  // An origin that no longer resolves would make the commit replace a point that is gone: append instead.
  cb::EditableTrack prepared = *track;
  if (const auto p = resolved_origin(n, *track))
    prepared = track->with_origin(serial, *p);
  else
    prepared.origin.reset();
  auto committed = cb::commit(n.edited(), prepared);
  if (!committed) return std::unexpected(fmt::format("Cannot commit {}: {}", label, committed.error().message()));
  auto& [edited, report] = *committed;
  // An unchanged result pushes no version and leaves the item's origin alone, but the point is
  // still selected so the user sees which one holds the track.
  if (!report.changed) {
    action_log.record(Kind::Bench, fmt::format("Committed {}: no effect, point {} already holds this track", label,
                                               report.point));
    select_point(recon, report.point);
    return CommitOutcome{std::nullopt, report.point, false};
  }
  // A replaced point gives its own number as the origin, otherwise the committed point does. With
  // replaced 12 and point 40 the seat is 12; with nothing replaced and point 40 it is 40.
  const std::uint32_t seat = report.replaced.value_or(report.point);
  auto seated = ::vyo_explorer::bench::install(*current.bench, label, prepared.with_origin(serial, seat));
  if (!seated) return std::unexpected(std::move(seated.error()));
  const std::string version_label = report.label(n.label);
  // Has to run before the push, which moves edited away.
  auto created = ::vyo_explorer::bench::created_points(edited, report);
  // Reconstruction and bench go in with one call, so no version shows the committed point beside
  // an item that still has its old origin.
  const auto pushed = n.history.push_pair(std::move(edited), std::make_shared<const cb::Bench>(std::move(*seated)),
                                          std::nullopt, report.map, version_label, std::move(created));
  const auto before = edits::version_before(n.history, pushed);
  action_log.record(Kind::Bench, action_log::version_step_text(version_label, before.value, pushed.value));
  // Follows the push, so the focus is settled against the new version; the point selected next is
  // numbered as in that version too.
  settle_focused_item(recon);
  select_point(recon, report.point);
  return CommitOutcome{report.replaced, report.point, true};
}

// Opens the item at a position in the node's bench for editing. An unloaded node or an index past
// the end is ignored without a message, as can happen when the caller's list is older than the
// bench.
void AppState::edit_bench_item_at(ReconId recon, std::size_t index) {
  const SceneNode* n = node(recon);
  if (n == nullptr) return;
  const auto& bench = *n->history.current_version().bench;
  if (index >= bench.size()) return;
  const cb::BenchEntry& entry = bench.entries()[index];
  // An item that already has the focus only gets its panel shown, without being focused again. The
  // comparison uses the item's id together with its node, since ids alone are not compared across
  // nodes.
  if (const auto id = bench.id(entry.label); id && focused_item && *focused_item == FocusedItem{recon, *id}) {
    show_panel(dock::Tab::TrackView);
    return;
  }
  const std::string label = entry.label;
  // Nothing is returned to the caller, so the log is where a refusal is told, and the panel stays
  // as it was.
  if (auto refused = focus_bench_item(recon, label)) {
    action_log.write(action_log.clock().wall(), Kind::Selection, bench_sentences::EDITED_ITEM, true, std::move(*refused),
                     action_log::Work::just_now());
    return;
  }
  show_panel(dock::Tab::TrackView);
}

// Switching off always succeeds and just drops the focus. Switching on needs something to edit:
// the selected point of this node comes first, then the most recent item.
std::optional<std::string> AppState::set_editing(ReconId recon, bool on) {
  if (!on) {
    unfocus_bench_item();
    return std::nullopt;
  }
  // A point selected on another node is passed over. One already on the bench does not gain a
  // second item, because the put focuses the existing one.
  if (selected_point && selected_point->first == recon) {
    auto put = put_point_on_bench(recon, selected_point->second);
    if (!put) return put.error();
    return std::nullopt;
  }
  // Focuses the recent item on its own node, which need not be the node asked for.
  if (const auto recent = most_recent_item()) return focus_bench_item(recent->first, recent->second);
  return std::string(
      "Nothing to edit: select a point, double-click an item in the Scene tree's Bench groups, or right-click a pixel "
      "in Image Detail and choose \"Start cluster on the bench here\".");
}

}  // namespace vyo_explorer::state
