// The bench beside each node: where it lives, which item is focused, how one bench edit becomes one
// version with one row, the refusals every edit shares, and how seeds are resolved.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "orvane_core/bench/placement.hpp"
#include "orvane_core/bench/steps.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/sift_cache.hpp"
#include "vyo_explorer/state/bench_sentences.hpp"

namespace vyo_explorer::state {

namespace {

namespace cb = orvane_core::bench;
using action_log::Kind;



// Whether the point carries a patch placement: both stored half-vectors with a length.
bool carries_placement(const orvane_core::reconstruction::EditedReconstruction& edited, std::uint32_t point) {
  // An index that names no point in the edited reconstruction yields no view and counts as no
  // placement.
  const auto view = edited.point(point);
  if (!view) return false;
  const auto record = view->to_record();
  if (!record.patch_u_halfvec || !record.patch_v_halfvec) return false;
  // Widened to double before hypot, so that large float components do not overflow the length.
  const auto length = [](const auto& v) { return std::hypot(double(v[0]), double(v[1]), double(v[2])); };
  const double hu = length(*record.patch_u_halfvec), hv = length(*record.patch_v_halfvec);
  // A zero vector gives no direction, so u = (0, 0, 0) fails whatever v holds. A NaN length fails
  // the comparison with zero, and an infinite one fails isfinite.
  return hu > 0.0 && hv > 0.0 && std::isfinite(hu) && std::isfinite(hv);
}

}  // namespace

std::optional<std::string> view_only_sentence(const SceneNode& node) {
  // Any other observation source leaves the bench editable, so callers can use the result as a yes
  // or no test as well as a message.
  if (!std::holds_alternative<orvane_core::reconstruction::SiftFiles>(node.recon().point_set.observation_source))
    return std::nullopt;
  return fmt::format(
      "Bench editing needs embedded patches, and {} keeps its patches in .sift files (sift_files), so its bench is "
      "view-only. Convert it with Convert to Embedded Patches (the reconstruction's menu in the Scene panel, or "
      "convert_to_embedded_patches), then put the point on the bench again.",
      node.label);
}

// Null when the node is not loaded or its current version has no such label. The lookup goes
// through the current version, so the same label can give another track after the history moves.
cb::SharedTrack AppState::bench_track(ReconId recon, std::string_view label) const {
  const SceneNode* n = node(recon);
  if (n == nullptr) return nullptr;
  return n->history.current_version().bench->track(label);
}

// Focus stores the item's id, not its label, so the label is looked up afresh in the current
// version. Empty when another node holds the focus or the item is gone from this version.
std::optional<std::string> AppState::focused_item_label(ReconId recon) const {
  if (!focused_item || focused_item->recon != recon) return std::nullopt;
  const SceneNode* n = node(recon);
  if (n == nullptr) return std::nullopt;
  return n->history.current_version().bench->label_of(focused_item->item);
}

// A track's origin is a point index that holds only at the version recorded with it. This follows
// the index through the history to the current version: if an origin of point 7 had a lower point
// removed since, it would come back as 6. Empty when the track has no origin, its version is no
// longer in the history, or the point did not survive.
std::optional<std::uint32_t> AppState::resolved_origin(const SceneNode& node, const cb::EditableTrack& track) {
  if (!track.origin) return std::nullopt;
  const document::VersionSerial from{track.origin->version};
  const auto serials = node.history.all_serials();
  // Keeps follow from being asked about a version the history no longer has. The binary search
  // needs all_serials to be in ascending order.
  if (!std::binary_search(serials.begin(), serials.end(), from)) return std::nullopt;
  const auto& current = node.history.current_version();
  const auto at = node.history.follow(from, current.serial, track.origin->point);
  if (!at) return std::nullopt;
  if (!node.edited().point(*at)) return std::nullopt;
  return *at;
}

// Goes from item id to label to track to origin, all in the current version. Callers that are
// about to drop the focus have to read this first, since it depends on focused_item.
std::optional<PointRef> AppState::focused_origin() const {
  if (!focused_item) return std::nullopt;
  const SceneNode* n = node(focused_item->recon);
  if (n == nullptr) return std::nullopt;
  const auto& bench = *n->history.current_version().bench;
  const auto label = bench.label_of(focused_item->item);
  if (!label) return std::nullopt;
  const auto track = bench.track(*label);
  if (!track) return std::nullopt;
  const auto at = resolved_origin(*n, *track);
  if (!at) return std::nullopt;
  return PointRef{n->id, *at};
}

// recent_items runs from newest to oldest, so the first entry that still resolves wins. Entries
// whose node or item is gone are skipped rather than erased, so an item that returns through the
// history counts again.
std::optional<std::pair<ReconId, std::string>> AppState::most_recent_item() const {
  for (const RecentItem& recent : recent_items) {
    const SceneNode* n = node(recent.recon);
    if (n == nullptr) continue;
    if (auto label = n->history.current_version().bench->label_of(recent.item))
      return std::pair{recent.recon, std::move(*label)};
  }
  return std::nullopt;
}

std::optional<std::string> AppState::bench_item_from_point(ReconId recon, std::uint32_t point) const {
  const SceneNode* n = node(recon);
  if (n == nullptr) return std::nullopt;
  // An item without a living origin gives an empty optional, which equals no point, so it is
  // passed over. When several items come from the same point, the first in bench order is
  // returned.
  for (const cb::BenchEntry& entry : n->history.current_version().bench->entries())
    if (resolved_origin(*n, *entry.track) == point) return entry.label;
  return std::nullopt;
}

// Takes the node list as an argument, so it needs no AppState. An empty string stands for a
// missing node or item, and leave_focused_item relies on that.
std::string AppState::item_label(std::span<const SceneNode> nodes, ReconId recon, cb::ItemId item) {
  const SceneNode* n = scene::find_node(nodes, recon);
  if (n == nullptr) return {};
  return n->history.current_version().bench->label_of(item).value_or(std::string());
}

// Busy comes before view-only. A node that is not loaded gives no refusal here; bench_step_target
// reports that case itself.
std::optional<std::string> AppState::bench_edit_refusal(ReconId recon) const {
  if (auto busy = busy_refusal(recon)) return busy;
  const SceneNode* n = node(recon);
  if (n == nullptr) return std::nullopt;
  return view_only_sentence(*n);
}

// Differs from bench_edit_refusal only in the busy check it asks.
std::optional<std::string> AppState::bench_item_edit_refusal(ReconId recon) const {
  if (auto busy = bench_item_busy_refusal(recon)) return busy;
  const SceneNode* n = node(recon);
  if (n == nullptr) return std::nullopt;
  return view_only_sentence(*n);
}

std::optional<std::string> AppState::duplicate_refusal(ReconId recon, std::string_view label) const {
  // Another refusal already covers this request, so this one stays silent instead of competing
  // with it.
  if (bench_item_edit_refusal(recon)) return std::nullopt;
  const SceneNode* n = node(recon);
  if (n == nullptr) return std::nullopt;
  const auto track = n->history.current_version().bench->track(label);
  if (!track) return std::nullopt;
  const cb::TrackStage* stage = track->track_stage();
  // Only a track-stage item without a frame can be refused; a cluster-stage item has no track
  // stage and passes.
  if (stage == nullptr || stage->frame) return std::nullopt;
  const auto origin = resolved_origin(*n, *track);
  // The advice to put the point on the bench again helps only if the origin still exists and has a
  // placement to give.
  if (!origin || !carries_placement(n->edited(), *origin)) return std::nullopt;
  return fmt::format(
      "{0} has no patch frame yet, and a copy of it would never get one. Put point {1} on the bench again to give "
      "{0} the frame the point now carries, then duplicate it.",
      label, *origin);
}

// Gathers what an edit needs, refusing in a fixed order: busy or view-only, then not loaded, then
// unknown label. The node index in the result holds only as long as the node list does not change,
// so it should be used at once.
std::expected<BenchStepTarget, std::string> AppState::bench_step_target(ReconId recon, std::string_view label) const {
  if (auto refused = bench_edit_refusal(recon)) return std::unexpected(std::move(*refused));
  const auto at = std::find_if(nodes.begin(), nodes.end(), [&](const SceneNode& n) { return n.id == recon; });
  if (at == nodes.end()) return std::unexpected(std::string(bench_sentences::NOT_LOADED));
  const auto& version = at->history.current_version();
  auto track = version.bench->track(label);
  if (!track) return std::unexpected(bench_sentences::nothing_called(label));
  return BenchStepTarget{version.bench, static_cast<std::size_t>(at - nodes.begin()), std::move(track)};
}

void AppState::push_bench_step(std::size_t node_index, cb::Bench bench, std::string sentence) {
  SceneNode& n = nodes.at(node_index);
  const ReconId recon = n.id;
  // Only the bench is new in this version. The point map lists no removed points, so point indices
  // carry over and origins still resolve across the step. The sentence is needed again for the log
  // row below.
  const auto serial =
      n.history.push_pair(std::nullopt, std::make_shared<const cb::Bench>(std::move(bench)), std::nullopt,
                          orvane_core::reconstruction::PointMap{orvane_core::reconstruction::PointMap::Removed{}},
                          sentence, std::nullopt);
  const auto& versions = n.history.versions;
  const auto at = std::find_if(versions.begin(), versions.end(), [&](const auto& v) { return v.serial == serial; });
  if (at == versions.end()) throw std::logic_error("the version was just pushed");
  // The log row names the step from the preceding kept version to the new one: with 4 and 5 kept,
  // pushing 6 logs 5 to 6. If the new version is the only one kept, it stands on both sides.
  const auto before = at == versions.begin() ? serial : std::prev(at)->serial;
  action_log.write(action_log.clock().wall(), Kind::Bench, std::nullopt, false,
                   action_log::version_step_text(sentence, before.value, serial.value), action_log::Work::just_now());
  // An edit can remove the focused item, and a focus must not outlive its item; focus on another
  // node is left alone.
  if (focused_item && focused_item->recon == recon && !n.history.current_version().bench->label_of(focused_item->item))
    set_focused_item(std::nullopt);
}

void AppState::push_bench_step_dropping_focus(std::size_t node_index, cb::Bench bench, std::string sentence) {
  const bool focus_here = focused_item && focused_item->recon == nodes[node_index].id;
  // Has to be read before the push, which can clear the focus and remove the track that holds the
  // origin.
  const auto origin = focus_here ? focused_origin() : std::nullopt;
  push_bench_step(node_index, std::move(bench), std::move(sentence));
  // True only when this push took the focused item away. The selection then falls back to the
  // point the item came from, or to nothing, and muting keeps that from adding a second row to the
  // edit's own.
  if (focus_here && !focused_item) {
    action_log::Muted muted(action_log);
    if (origin)
      select_point(origin->first, origin->second);
    else
      selected_point.reset();
  }
}

std::optional<std::string> AppState::clear_bench(ReconId recon) {
  // Asks only whether the node is busy, so a view-only bench can still be cleared.
  if (auto busy = busy_refusal(recon)) return busy;
  const auto at = std::find_if(nodes.begin(), nodes.end(), [&](const SceneNode& n) { return n.id == recon; });
  if (at == nodes.end()) return std::string(bench_sentences::NOT_LOADED);
  const std::size_t count = at->history.current_version().bench->size();
  // Clearing an empty bench is no failure: it logs a no-effect row and pushes no version.
  if (count == 0) {
    action_log.record(Kind::Bench, "Cleared the bench: no effect, nothing is on it");
    return std::nullopt;
  }
  push_bench_step_dropping_focus(static_cast<std::size_t>(at - nodes.begin()), cb::Bench{},
                                 fmt::format("Cleared the bench of {} {}", count, count == 1 ? "item" : "items"));
  return std::nullopt;
}

void AppState::set_focused_item(std::optional<FocusedItem> item) {
  // Focusing the same item again keeps the observation selection and only refreshes the recent
  // list. A change of item, or clearing the focus, drops the selection, because its numbers belong
  // to the old item.
  if (!(item && focused_item && *item == *focused_item)) {
    focused_item = item;
    bench_observation_selection.reset();
    // Clearing the focus leaves recent_items as it is, so most_recent_item can still find the item
    // just left.
    if (!item) return;
  }
  const RecentItem entry{item->item, item->recon};
  // Erasing before inserting keeps each item in the list once: focusing C in A, B, C gives C, A,
  // B.
  std::erase(recent_items, entry);
  recent_items.insert(recent_items.begin(), entry);
}

std::optional<std::string> AppState::focus_bench_item(ReconId recon, std::string_view label) {
  const SceneNode* n = node(recon);
  if (n == nullptr) return std::string(bench_sentences::NOT_LOADED);
  const auto& bench = *n->history.current_version().bench;
  const auto id = bench.id(label);
  if (!id) return bench_sentences::nothing_called(label);
  // Already focused: a no-effect row is written without the edited-item subject, and the point
  // selection is left alone.
  if (focused_item && *focused_item == FocusedItem{recon, *id}) {
    action_log.write(action_log.clock().wall(), Kind::Selection, std::nullopt, false,
                     fmt::format("Editing {}: no effect, it is being edited already", label),
                     action_log::Work::just_now());
    return std::nullopt;
  }
  const std::string text = "Editing " + std::string(label);
  // Selects silently, so the row written next is the only one for this change. It also returns
  // without a word when the node or label is missing, which is why both are checked above.
  focus_put_item(recon, label);
  action_log.write(action_log.clock().wall(), Kind::Selection, bench_sentences::EDITED_ITEM, false, text, action_log::Work::just_now());
  return std::nullopt;
}

void AppState::focus_put_item(ReconId recon, std::string_view label) {
  const SceneNode* n = node(recon);
  if (n == nullptr) return;
  const auto& bench = *n->history.current_version().bench;
  const auto id = bench.id(label);
  if (!id) return;
  // Has to come before focused_origin below, which reads the focus set here.
  set_focused_item(FocusedItem{recon, *id});
  action_log::Muted muted(action_log);
  if (selected_recon != recon) select_recon(recon);
  // The point selection follows the item: its origin when that still resolves, otherwise nothing,
  // so a point picked earlier does not stay selected beside an unrelated item.
  if (const auto origin = focused_origin())
    select_point(origin->first, origin->second);
  else
    selected_point.reset();
}

void AppState::leave_focused_item() {
  if (!focused_item) return;
  // Read while the focus is still set; afterwards there is no item id left to look up.
  const std::string label = item_label(nodes, focused_item->recon, focused_item->item);
  set_focused_item(std::nullopt);
  action_log.write(action_log.clock().wall(), Kind::Selection, bench_sentences::EDITED_ITEM, false,
                   label.empty() ? std::string("Stopped editing") : "Stopped editing " + label,
                   action_log::Work::just_now());
}

void AppState::unfocus_bench_item() {
  if (!focused_item) {
    action_log.write(action_log.clock().wall(), Kind::Selection, std::nullopt, false,
                     "Stopped editing: no effect, no item is being edited", action_log::Work::just_now());
    return;
  }
  // Taken before the focus is cleared, since focused_origin answers nothing without one.
  const auto origin = focused_origin();
  leave_focused_item();
  // Muting starts only after leave_focused_item has written its row; any earlier and that row
  // would be silenced too.
  action_log::Muted muted(action_log);
  if (origin)
    select_point(origin->first, origin->second);
  else
    selected_point.reset();
}

// Brings the focus back in line with a node's current version, clearing it when the node or the
// item is gone. It logs nothing itself and leaves the point selection as it was.
void AppState::settle_focused_item(ReconId recon) {
  if (!focused_item || focused_item->recon != recon) return;
  const SceneNode* n = node(recon);
  if (n == nullptr || !n->history.current_version().bench->label_of(focused_item->item)) set_focused_item(std::nullopt);
}

std::expected<SiftFeature, std::string> AppState::sift_feature(ReconId recon, std::uint32_t image,
                                                               std::uint32_t feature) {
  const std::string name = image_name(recon, image);
  const SceneNode* n = node(recon);
  if (n == nullptr) return std::unexpected(std::string(bench_sentences::NOT_LOADED));
  const auto quiet = orvane_progress::Progress::none();
  // Feature f needs f + 1 entries. The index is widened before the addition, so the largest 32-bit
  // value does not wrap to 0.
  const auto* entry = ensure_sift_cached(sift_cache, n->recon(), recon, image, std::size_t{feature} + 1, quiet);
  if (entry == nullptr) return std::unexpected(fmt::format("No .sift file could be read for {}.", name));
  // Valid features run from 0 to count - 1, so with 5 features a request for feature 5 is refused.
  // The check on positions also guards the shape lookup below, which relies on both arrays having
  // one entry per feature.
  const std::size_t count = entry->positions_xy.size();
  if (count <= feature)
    return std::unexpected(fmt::format("{} has {} .sift features; there is no feature {}.", name, count, feature));
  SiftFeature out;
  out.position = {double(entry->positions_xy[feature][0]), double(entry->positions_xy[feature][1])};
  const auto& s = entry->affine_shapes[feature];
  out.shape = cb::Shape2{{{double(s[0][0]), double(s[0][1])}, {double(s[1][0]), double(s[1][1])}}};
  return out;
}

std::expected<Seeded, std::string> AppState::seeded_at(ReconId recon, std::uint32_t image, const Seed& seed) {
  // A feature supplies both pixel and shape from its .sift file and returns here without clamping.
  // It is also the only kind of seed that can fail.
  if (const auto* f = std::get_if<seed::Feature>(&seed)) {
    auto found = sift_feature(recon, image, f->feature);
    if (!found) return std::unexpected(std::move(found.error()));
    return Seeded{found->position, found->shape, std::nullopt, f->feature};
  }
  Seeded out;
  if (const auto* p = std::get_if<seed::Pixel>(&seed)) {
    out.pixel = p->pixel;
    // Without a radius the shape stays empty, which tells the caller that none was given.
    if (p->radius_px) out.shape = cb::ClusterSeed::shape_from_radius_px(*p->radius_px);
  } else {
    // Feature and Pixel are ruled out by now, so this get cannot throw.
    const auto& a = std::get<seed::Affine>(seed);
    out.pixel = a.pixel;
    out.shape = a.shape;
  }
  // Clamping needs the photograph's camera. If the node, the image or its camera index cannot be
  // resolved, the pixel passes through unchanged and no error is raised.
  if (const SceneNode* n = node(recon)) {
    const auto& table = n->recon().image_table;
    if (image < table.images.size() && table.images[image].camera_index < table.cameras.size()) {
      const auto clamped = cb::clamp_to_photograph(table.cameras[table.images[image].camera_index], out.pixel);
      // The original pixel is saved before the next line overwrites it, and only when clamping
      // moved it, so an empty clamped_from means the pixel was kept.
      if (clamped.clamped) out.clamped_from = out.pixel;
      out.pixel = clamped.pixel;
    }
  }
  return out;
}

}  // namespace vyo_explorer::state
