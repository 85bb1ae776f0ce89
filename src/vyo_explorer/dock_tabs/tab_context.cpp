/*
 * Draws the tabs of the dock and carries out what the person asked for in them. The drawing
 * dispatcher picks a tab's body; the larger bodies first gather what they need from the
 * application state, then draw, and only then apply the answers, so a request does not change the
 * state halfway through the drawing of its own body. Refusals from the state become failed rows in
 * the action log, and an edit that gives a node a new version is followed by a reset of that
 * node's cached pictures. The free functions above the members find labels, hints and framing from
 * the state, and they run inside an ImGui frame where they read its clock.
 */
#include "vyo_explorer/dock_tabs/tab_context.hpp"

#include <imgui.h>

#include <chrono>
#include <ranges>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "orvane_core/reconstruction/photograph_path.hpp"
#include "vyo_explorer/action_log/panel.hpp"
#include "vyo_explorer/background/panel.hpp"
#include "vyo_explorer/dock/empty_state.hpp"
#include "vyo_explorer/dock_tabs/image_detail_tab.hpp"
#include "vyo_explorer/dock/placement.hpp"
#include "vyo_explorer/scene_graph/edit_history_panel.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/camera_edits.hpp"
#include "vyo_explorer/state/sift_cache.hpp"
#include "vyo_explorer/track_view/sections.hpp"

namespace vyo_explorer::dock {

// Walks from the newest entry back and returns the first one worth showing. Successful queries are
// passed over, so after "Framed demo" and then a successful query the line still reads "Framed
// demo"; a failed query is shown. The result is empty when the log is empty or holds nothing but
// successful queries.
std::optional<std::string> status_line(const action_log::ActionLog& log) {
  const auto& entries = log.entries();
  // The index is unsigned, so it is tested before it is decremented: an empty log ends the loop at
  // once instead of wrapping around.
  for (std::size_t i = entries.size(); i-- > 0;) {
    const action_log::Entry& entry = entries[i];
    if (entry.kind.tag() == action_log::Kind::Query && !entry.failed) continue;
    if (entry.actor == action_log::Actor::Mcp) return "MCP: " + entry.text;
    return entry.text;
  }
  return std::nullopt;
}

// Speaks only for the given node: a job whose target is another node leaves the result empty.
std::optional<std::string> busy_sentence(const state::AppState& app, std::optional<scene::ReconId> recon) {
  if (!recon || !app.background_task || app.background_task->target != recon) return std::nullopt;
  return app.background_task->busy_sentence();
}

// Starts an animated move that brings the given points and directions into view, then records the
// label. The early returns write nothing; past them the row is written whether or not the fit
// yields a camera.
void zoom_to_fit(state::AppState& app, viewer_3d::Viewer3D& viewport, const scene::FitPoints& fit,
                 const std::string& label) {
  const auto [w, h] = viewport.viewport_px;
  // A viewport not drawn yet has no size, and the aspect ratio below would divide by a zero
  // height.
  if (w == 0 || h == 0) return;
  const double now = ImGui::GetTime();
  if (fit.points.empty() && fit.directions.empty()) return;
  // Converted before dividing, because integer division would turn 640 by 480 into 1 instead of
  // about 1.33.
  const double aspect = double(w) / double(h);
  if (const auto framed = viewport.camera.compute_fit(fit.points, fit.directions, viewport.maintain_z_up, aspect)) {
    // The move starts from where the camera is now, so only the targets need to be filled in.
    viewer_3d::CameraAnimation move = viewer_3d::CameraAnimation::starting_from(viewport.camera, now);
    move.to_position = framed->camera.position;
    move.to_orientation = framed->camera.orientation;
    move.to_distance = framed->camera.distance;
    move.to_up = framed->world_up;
    viewport.animation = move;
  }
  app.action_log.record(action_log::Kind::View, label);
}

// Frames the centres gathered for one camera of the node. With no centres the point set is empty,
// and the framing above then returns without moving or recording.
void zoom_to_fit_camera(state::AppState& app, viewer_3d::Viewer3D& viewport, scene::ReconId recon,
                        std::uint32_t camera) {
  const scene::SceneNode* node = app.node(recon);
  if (node == nullptr) return;
  scene::FitPoints fit;
  fit.points = scene::camera_world_centres(*node, camera);
  zoom_to_fit(app, viewport, fit, fmt::format("Framed camera #{} of {}", camera, node->label));
}

// Enters an image's view, turned toward a pixel when one is given. The camera lock is ended first,
// which may commit an edit; that outcome is returned on every path, even when the image cannot be
// shown, and the caller has to pass it on so the caches of the committed node are reset.
camera_lock::CommitOutcome look_through_toward(state::AppState& app, viewer_3d::Viewer3D& viewport,
                                               scene::ReconId recon, std::uint32_t image,
                                               std::optional<std::array<float, 2>> pixel) {
  camera_lock::LockViewport leaving{app.camera_lock, viewport_motion(viewport)};
  const camera_lock::CommitOutcome committed = camera_lock::exit_implicitly(leaving, state::lock_host(app));
  // Looked up after the lock has ended, so the frame below is built from the node as a commit
  // leaves it.
  const scene::SceneNode* node = app.node(recon);
  if (node == nullptr || image >= node->recon().image_count()) return committed;
  const double now = ImGui::GetTime();
  // Taken again rather than reused from the lock's viewport, so it reflects the viewport after the
  // exit.
  viewer_3d::ViewportMotion motion = viewport_motion(viewport);
  const viewer_3d::NodeFrame frame = viewer_3d::node_frame(*node);
  std::string row;
  // A pixel takes precedence. Without one, a viewport already inside an image's view animates
  // across to the next, and otherwise the view is entered afresh.
  if (pixel) row = viewer_3d::look_through_toward_feature(motion, frame, image, ImVec2((*pixel)[0], (*pixel)[1]), now);
  else if (viewport.camera_view) row = viewer_3d::animated_switch_camera_view(motion, frame, image, now);
  else row = viewer_3d::enter_camera_view(motion, frame, image, now);
  app.action_log.record(action_log::Kind::View, std::move(row));
  return committed;
}

namespace {

// The pointer is not owning: it stays valid only while the node's current version keeps its bench,
// so look it up again after an edit instead of holding on to it.
const orvane_core::bench::Bench* current_bench(const state::AppState& app, scene::ReconId recon) {
  const scene::SceneNode* node = app.node(recon);
  if (node == nullptr) return nullptr;
  return node->history.current_version().bench.get();
}

// "Start cluster on the bench here", the Image Detail menu entry the hints send the person to.
constexpr std::string_view CLUSTER_ENTRY = "\"Start cluster on the bench here\"";
constexpr std::string_view PUT_TOOLTIP = "Put the selected point's track on the bench and edit it";

// The selected point when it is in the node and live in its current version.
std::optional<std::uint32_t> live_selected_point(const state::AppState& app, scene::ReconId recon) {
  // A selection can outlast its node or its point, for example after a deletion, so both are
  // checked before the index is handed out.
  if (!app.selected_point || app.selected_point->first != recon) return std::nullopt;
  const scene::SceneNode* node = app.node(recon);
  if (node == nullptr || !node->edited().is_live(app.selected_point->second)) return std::nullopt;
  return app.selected_point->second;
}


}  // namespace

// Empty when the focus lies on another node, and also when the focused item is no longer on the
// current version's bench, so callers can take a label as proof that the item is there.
std::optional<std::string> focused_item_label(const state::AppState& app, scene::ReconId recon) {
  if (!app.focused_item || app.focused_item->recon != recon) return std::nullopt;
  const orvane_core::bench::Bench* bench = current_bench(app, recon);
  return bench ? bench->label_of(app.focused_item->item) : std::nullopt;
}

// Finds the label of the newest recent item that can still be edited here. Items of other nodes
// and items missing from the current bench are skipped: if the newest was discarded and the one
// before it is still there, the older one is returned.
std::optional<std::string> most_recent_item(const state::AppState& app, scene::ReconId recon) {
  const orvane_core::bench::Bench* bench = current_bench(app, recon);
  if (bench == nullptr) return std::nullopt;
  // The recent items are kept most recent first.
  for (const state::RecentItem& recent : app.recent_items) {
    if (recent.recon != recon) continue;
    if (auto label = bench->label_of(recent.item)) return label;
  }
  return std::nullopt;
}

// Finds the bench item that was made from a given point of the current version. Point indices
// belong to a version, so the stored origin cannot be compared directly: an item taken from point
// 17 of an earlier version, where that point is now 16, matches a request for 16 and not for 17.
// The first matching entry wins.
std::optional<std::string> bench_item_from_point(const state::AppState& app, scene::ReconId recon,
                                                 std::uint32_t point) {
  const scene::SceneNode* node = app.node(recon);
  if (node == nullptr) return std::nullopt;
  const auto& version = node->history.current_version();
  for (const orvane_core::bench::BenchEntry& entry : version.bench->entries()) {
    // Only a track that remembers its origin can be traced to a point; the other entries cannot
    // match.
    if (!entry.track || !entry.track->origin) continue;
    const auto at = node->history.follow(document::VersionSerial{entry.track->origin->version}, version.serial,
                                         entry.track->origin->point);
    // Following yields nothing when the origin has no counterpart in the current version, and the
    // entry is then passed over.
    if (at && *at == point) return entry.label;
  }
  return std::nullopt;
}

// Chooses the state, tooltip and refusal of the Edit box by what ticking it would act on: first
// the focused item, which makes it ticked, then the selected live point, then the most recent
// item, and last nothing at all. A refusal makes the box unusable and is shown in place of the
// tooltip.
EditBox track_edit_box(const state::AppState& app, scene::ReconId recon) {
  if (focused_item_label(app, recon)) {
    return {true,
            "Stop editing this track: it stays on the bench, and the panel shows the point it came from, when it "
            "has one",
            std::nullopt};
  }
  if (const auto point = live_selected_point(app, recon)) {
    EditBox box{false, std::string(PUT_TOOLTIP), std::nullopt};
    // A busy node matters only when a new item would have to be put on the bench. A point that
    // already has its item there leaves the box usable while a job runs.
    if (!bench_item_from_point(app, recon, *point)) box.refusal = app.bench_item_busy_refusal(recon);
    return box;
  }
  if (const auto recent = most_recent_item(app, recon)) return {false, "Tick to edit " + *recent + " again", std::nullopt};
  return {false, std::string(PUT_TOOLTIP),
          fmt::format("Nothing to edit: select a point, double-click an item in the Scene tree's Bench groups, or "
                      "right-click a pixel in Image Detail and choose {}.",
                      CLUSTER_ENTRY)};
}

// The text for a Track View without a track. A recent item still on the bench is named first;
// otherwise the wording follows the number of items: none points to Image Detail, one is put in
// the singular, and three gives "3 items on the bench".
std::string track_view_hint(const state::AppState& app, scene::ReconId recon) {
  if (const auto recent = most_recent_item(app, recon)) {
    return "Tick Edit to edit " + *recent +
           " again, click a recent item beside it, or double-click an item in the Scene tree's Bench groups.";
  }
  const orvane_core::bench::Bench* bench = current_bench(app, recon);
  // A node that is not loaded has no bench and is counted as having no items.
  const std::size_t n = bench ? bench->size() : 0;
  if (n == 0) {
    return fmt::format("To work on a track from a pixel: right-click it in the Image Detail panel and choose {}.",
                       CLUSTER_ENTRY);
  }
  if (n == 1) return "1 item on the bench: double-click it in the Scene tree's Bench groups to edit it.";
  return fmt::format("{} items on the bench: double-click one in the Scene tree's Bench groups to edit it.", n);
}

// The outcome carries the id of the node that was committed, which need not be the one being
// drawn, so the reset goes by that id. An empty outcome resets nothing.
void TabContext::reset_if_committed(camera_lock::CommitOutcome committed) {
  if (committed) node_cache_reset(panels, scene::ReconId{*committed});
}

// The tree is drawn to the end before its requests are applied, because applying them can close
// nodes the tree is listing.
void TabContext::show_scene() { apply_scene(*this, panels.scene.show(app)); }

void TabContext::show_edit_history() {
  const auto jump = edit_history_panel::show(app);
  if (!jump) return;
  // A refused jump leaves the version as it was, so the cached pictures are kept and only a row is
  // written. A jump that went through makes them out of date.
  if (auto refusal = app.jump_to_version(jump->first, jump->second)) {
    app.action_log.fail(action_log::Kind::Edit, *refusal);
  } else {
    node_cache_reset(panels, jump->first);
  }
}

std::string_view TabContext::title(Tab tab) { return dock::title(tab); }

void TabContext::on_close(Tab tab) { record_closed(app.action_log, tab); }

// There is deliberately one case per tab and no default branch, so a compiler that warns about
// unhandled enumerators can point out a newly added tab.
void TabContext::ui(Tab tab, const Rect& body) {
  switch (tab) {
    case Tab::Viewer3D:
      show_viewer_3d(body);
      return;
    case Tab::ActionLog:
      action_log::panel::show(app.action_log);
      return;
    case Tab::BackgroundTask:
      show_background_task();
      return;
    case Tab::ImageDetail:
      show_image_detail(body);
      return;
    case Tab::TrackView:
      // The viewed point gets its track before the body reads it; the live evaluation reads it next frame.
      app.refresh_viewed_track();
      show_track_view();
      return;
    case Tab::ImageBrowser:
    case Tab::CameraIntrinsics:
      // The selected id is checked against the loaded nodes as well, since having an id does not
      // prove that its node is still there.
      if (!app.selected_recon || app.node(*app.selected_recon) == nullptr) {
        empty_state::show_no_reconstruction();
        return;
      }
      if (tab == Tab::ImageBrowser) show_image_browser();
      if (tab == Tab::CameraIntrinsics) show_camera_intrinsics();
      return;
    case Tab::Scene:
      show_scene();
      return;
    case Tab::EditHistory:
      show_edit_history();
      return;
  }
}

// The rectangle passed in is ignored; the body is taken from the live dock, and without a dock the
// tab is drawn with no known rectangle.
void TabContext::show_image_detail(const Rect&) {
  const std::optional<Rect> live_body = live_dock ? panel_body_points(*live_dock, Tab::ImageDetail) : std::nullopt;
  if (show_image_detail_tab(app, viewport, panels, live_body, progress, scroll, gestures)) repaint = true;
}

// Draws the track being edited or viewed and applies the answers in a fixed order. The focused
// label is read once at the top, so the requests made on the drawn track still go to that item
// after the Edit box or a chip has moved the focus.
void TabContext::show_track_view() {
  namespace w = vyo_explorer::widgets;
  // 1-3. The prefetch and the index files, for the selected node only.
  const scene::SceneNode* node = app.selected_recon ? app.node(*app.selected_recon) : nullptr;
  if (node == nullptr) {
    // Rows belong to a node's track, so they must not stay behind once no node is selected.
    panels.track_body.drop_rows();
    empty_state::show_no_reconstruction();
    return;
  }
  const scene::ReconId recon = node->id;
  const std::optional<std::string> focused = focused_item_label(app, recon);
  // The photographs the body will crop from are asked for early; nothing waits for them.
  std::vector<std::uint32_t> prefetch;
  // A focused item that has no track gives a null pointer here, and the selected point is tried
  // instead.
  if (const auto track = focused ? node->history.current_version().bench->track(*focused) : nullptr) {
    for (const auto& obs : track->observations) prefetch.push_back(obs.image);
  } else if (const auto point = live_selected_point(app, recon)) {
    const auto& reconstruction = node->recon();
    const bool sift =
        std::holds_alternative<orvane_core::reconstruction::SiftFiles>(reconstruction.point_set.observation_source);
    for (const std::size_t each : node->edited().track_image_indices(*point)) {
      const auto image = std::uint32_t(each);
      if (!sift) {
        // Without .sift files the image itself is queued for loading. With them, the feature cache
        // is filled instead and the image is not added to the list.
        prefetch.push_back(image);
        continue;
      }
      const auto& highest = reconstruction.point_set.max_feature_index;
      // Turns the highest feature index used in the image into a count: index 311 needs 312
      // features. An image beyond the end of the table asks for 0.
      const std::size_t wanted = image < highest.size() ? std::size_t{highest[image]} + 1 : 0;
      (void)state::ensure_sift_cached(app.sift_cache, reconstruction, recon, image, wanted, progress);
    }
  }
  // Duplicates are removed only between neighbours, so the sort has to come first: 7, 3, 7 becomes
  // 3, 7. The fixed order also makes the comparison with the remembered list independent of the
  // order of the observations.
  std::ranges::sort(prefetch);
  prefetch.erase(std::unique(prefetch.begin(), prefetch.end()), prefetch.end());
  auto& known = panels.track_body.prefetch_paths;
  const auto& reconstruction = node->recon();
  const document::VersionSerial content = node->history.current_version().recon_serial;
  // Paths are worked out again only when something they depend on has changed. The address alone
  // is not enough, because it can stay the same while the content differs, so the serial, the
  // workspace directory and the image list are compared too.
  if (!known || known->reconstruction != &reconstruction || known->content != content ||
      known->workspace != reconstruction.workspace_dir || known->images != prefetch) {
    known.emplace(&reconstruction, content, reconstruction.workspace_dir, prefetch,
                  std::vector<std::optional<std::filesystem::path>>{});
    for (const std::uint32_t image : prefetch) {
      // An image index out of range gets an empty path instead of being skipped, which keeps the
      // paths in step with the images.
      known->paths.push_back(image < reconstruction.image_count()
                                 ? orvane_core::reconstruction::photograph_path_for_image(reconstruction, image)
                                 : std::nullopt);
    }
  }
  for (const auto& path : known->paths) {
    // Asked again on each frame this tab is drawn, with the result ignored; the repaint callback
    // is handed along with the request.
    if (path) (void)state::photograph_requests::display_photograph(app.photograph_cache, app.photograph_requests, *path,
                                                                   app.request_repaint);
  }
  app.refresh_index_files(recon);

  // 4. The header's Edit box.
  const EditBox box = track_edit_box(app, recon);
  // The checkbox writes into this copy, so after a click it holds the wanted state while the
  // application still has the old one until the answers are applied.
  bool ticked = box.ticked;
  // A refusal does two things at once: it disables the box and takes the place of its hover text,
  // so the person can read why.
  const bool toggled = w::checkbox(track_view::body::EDIT_LABEL, ticked,
                                   {.hover = box.refusal ? *box.refusal : box.tooltip, .enabled = !box.refusal})
                           .changed;
  ImGui::SameLine(0.0f, 8.0f);
  // Falls back to the panels' own store when the context brings no texture store.
  track_view::TextureStore& store = textures ? *textures : panels.memory_textures;
  const auto recent_request = panels.track_body.recent.show(app, store);
  // Without a chip the line beside the box is still open.
  if (panels.track_body.recent.chips.empty()) ImGui::NewLine();
  ImGui::Separator();

  // 5. The body, or the empty state while there is no track to show.
  const bool editing = focused.has_value();
  // A viewed track is shown only when the wanted key is also the current one and its track has
  // been stored. Until then the empty state is drawn, not the track of the previously viewed
  // point.
  const bool viewed = !editing && app.viewed_key() && app.viewed_key() == app.viewed_tracks.current &&
                      app.viewed_tracks.find(*app.viewed_tracks.current) != nullptr;
  TrackBodyResponse r;
  track_view::body::TrackBodyResponse drawn;
  if (editing || viewed) {
    r = panels.track_body.show();
    drawn = panels.track_body.body.show(app, store);
    // Two sources can answer the same question, and the first one to have an answer wins: what the
    // body drew only fills the gaps.
    if (drawn.select_image && !r.show_image) r.show_image = drawn.select_image;
    // The drawn body names only an image, so no pixel is given and the view is entered without
    // turning toward a feature.
    if (drawn.look_through && !r.look_through) r.look_through = std::pair(*drawn.look_through, std::nullopt);
    if (drawn.highlight && drawn.highlight->second && !r.hover_image) r.hover_image = drawn.highlight->first;
    if (drawn.viewed_bars && !r.viewing_thresholds) r.viewing_thresholds = drawn.viewed_bars;
    r.go_to_point = r.go_to_point || drawn.go_to_point;
  } else {
    // Without this the rows of the last track would remain while the hint is on screen.
    panels.track_body.drop_rows();
    r.go_to_point = track_view::body::show_empty_state(track_view_hint(app, recon));
  }

  // 6. The answers, in order.
  if (toggled) set_editing(recon, ticked);
  // A chip belongs to its own node, which need not be the selected one.
  if (recent_request) {
    if (auto refused = app.focus_bench_item(recent_request->first, recent_request->second)) {
      app.action_log.fail(action_log::Kind::Bench, *refused);
    }
  }
  // Uses the label from the top of the function, not the current focus, because the two steps
  // above may have changed it.
  if (drawn.editable && focused) apply_bench_requests(recon, *focused, drawn);
  if (r.show_image) {
    app.select_image(scene::ImageRef{recon, r.show_image->first});
    // Without a pixel the image is just selected; with one, Image Detail is also asked to centre
    // on it.
    if (r.show_image->second) {
      const auto [x, y] = *r.show_image->second;
      state::LookAtTarget centred;
      centred.image = scene::ImageRef{recon, r.show_image->first};
      centred.x = x;
      centred.y = y;
      app.image_detail_request = centred;
    }
  }
  if (r.hover_image) {
    // There are two levels of optional here. An empty outer one means no news and leaves the hover
    // alone; an empty inner one means the pointer left the images and clears the hovered image.
    app.hovered_image = r.hover_image->transform([&](std::uint32_t i) { return scene::ImageRef{recon, i}; });
    // While a point is viewed, the hover comes from its images, so a hovered point from elsewhere
    // would compete with it.
    if (!editing) app.hovered_point.reset();
  }
  if (r.look_through) {
    // Ending the camera lock may have committed an edit, and the outcome has to reach the reset
    // even if the image was not shown.
    reset_if_committed(look_through_toward(app, viewport, recon, r.look_through->first, r.look_through->second));
  }
  if (r.go_to_point) app.open_goto_point();
  // These limits belong to viewing a point; while an item is edited its own limits are changed
  // through the bench requests instead.
  if (r.viewing_thresholds && !editing) app.track_view_thresholds = *r.viewing_thresholds;
}

// Applies one frame's requests to the bench item that was drawn. The label is taken by value
// because a rename in the same frame changes it for the steps that follow, and the order is part
// of the behaviour: index files and discards need no surviving item, then the rename, then the
// edits, and the commit at the end.
void TabContext::apply_bench_requests(scene::ReconId recon, std::string label,
                                      const track_view::body::TrackBodyResponse& r) {
  // The state reports refusals in two shapes. This one takes an optional sentence, where empty
  // means success; the next takes a result that holds either a value or an error.
  const auto failed = [&](std::optional<std::string> refused) {
    if (refused) app.action_log.fail(action_log::Kind::Bench, std::move(*refused));
  };
  const auto failed_expected = [&](auto&& done) {
    if (!done) app.action_log.fail(action_log::Kind::Bench, std::move(done.error()));
  };
  if (r.build_index_files) (void)app.start_build_index_files(recon);
  if (r.discard) failed(app.discard_bench_item(recon, *r.discard));
  if (r.rename) {
    auto refused = app.rename_bench_item(recon, r.rename->first, r.rename->second);
    // The label follows only a rename that succeeded and that concerned the drawn item. If "A"
    // becomes "B", the steps below address "B"; after a refusal they go on with "A".
    if (!refused && r.rename->first == label) label = r.rename->second;
    failed(std::move(refused));
  }
  // The steps below act on the item that was shown, under its label after a rename, while it is still
  // on the bench: a chip or the Edit box may have moved the focus this frame, and a typed bar that this
  // click ended belongs to the item it was typed for.
  if (!app.bench_track(recon, label)) return;
  if (r.set_verdict) failed(app.set_bench_verdict(recon, label, r.set_verdict->first, r.set_verdict->second));
  if (r.unpin) failed(app.unpin_bench_verdicts(recon, label, *r.unpin));
  if (r.pin) failed(app.pin_bench_verdicts(recon, label, *r.pin));
  if (r.apply_thresholds) failed(app.apply_bench_thresholds(recon, label, *r.apply_thresholds));
  if (r.accept_walk) failed(app.accept_bench_walk(recon, label, *r.accept_walk));
  // A refused pick writes its own row.
  if (r.pick) app.pick_bench_observation(recon, label, r.pick->first, r.pick->second);
  if (r.split) failed_expected(app.split_bench_track(recon, label, *r.split));
  if (r.duplicate) failed_expected(app.duplicate_bench_item(recon, label));
  // The background starts write their own refusals.
  if (r.fit) (void)app.start_bench_fit_at(recon, label, std::nullopt);
  if (r.stage) (void)app.start_bench_stage_at(recon, label, *r.stage, std::nullopt);
  if (r.normal) (void)app.start_bench_normal(recon, label, *r.normal);
  if (r.descriptor_search) {
    (void)app.start_bench_descriptor_search(recon, label, *r.descriptor_search, std::nullopt, std::nullopt);
  }
  if (r.geometry_search) (void)app.start_bench_geometry_search(recon, label, *r.geometry_search);
  // Comes after the edits, so a verdict or limit set in the same frame is already in the track
  // that is committed.
  if (r.commit_track) {
    auto committed = app.commit_bench_track(recon, label);
    if (!committed) {
      app.action_log.fail(action_log::Kind::Bench, std::move(committed.error()));
    } else if (committed->changed) {
      // Every picture of the node is made again against the new version.
      node_cache_reset(panels, recon);
    }
  }
}

void TabContext::set_editing(scene::ReconId recon, bool on) {
  // The state decides whether the change is allowed; a refusal ends up as one failed bench row.
  if (auto refused = app.set_editing(recon, on)) app.action_log.fail(action_log::Kind::Bench, *refused);
}

void TabContext::show_background_task() {
  // The panel gets plain pointers into the optionals, null when there is no running or no finished
  // task.
  const background::panel::Outcome outcome =
      background::panel::show(app.background_task ? &*app.background_task : nullptr,
                              app.last_finished ? &*app.last_finished : nullptr, std::chrono::steady_clock::now());
  // Whatever delay the panel names, a repaint is requested right away, so a running task keeps
  // being redrawn.
  if (outcome.repaint_within) repaint = true;
}

// Handles the keys, draws the 3D view or a message in its place, and applies what a handle drag
// asked for. The keys come first because they can change the selected node, and everything below
// has to use the node that results from them.
void TabContext::show_viewer_3d(const Rect& body) {
  const ImGuiIO& io = ImGui::GetIO();
  // 1. Keys, unless a text field has the keyboard: the lock's own keys come before the node step.
  if (!io.WantTextInput) {
    const camera_lock::LockKeys keys = camera_lock::read_keys();
    const camera_lock::LockHost host = state::lock_host(app);
    {
      // Each step gets its own lock viewport, made anew, so the second sees the motion as the
      // first one left it.
      camera_lock::LockViewport v{app.camera_lock, viewport_motion(viewport)};
      reset_if_committed(camera_lock::handle_keys(v, host, keys));
    }
    {
      camera_lock::LockViewport v{app.camera_lock, viewport_motion(viewport)};
      // Runs before the step itself, so a lock held on the current node is ended, and its edit
      // committed, while that node is still selected.
      reset_if_committed(camera_lock::exit_implicitly_on_recon_step(v, host, keys));
    }
    viewport.handle_recon_step(app);
  }
  const viewer_3d::ScreenRect rect{ImVec2(body.min[0], body.min[1]), ImVec2(body.max[0], body.max[1])};
  // Resolved only now, because the key step above may have selected another node.
  const scene::SceneNode* node = app.selected_recon ? app.node(*app.selected_recon) : nullptr;
  // 2. The display controls over the body's top-right corner.
  if (node != nullptr) viewport.show_hud(app, rect, gesture_counters, touchpad_ok);
  // 3-4. The status line and the busy sentence.
  const std::optional<std::string> status = status_line(app.action_log);
  const std::optional<std::string> busy = busy_sentence(app, app.selected_recon);
  // 5. The focused bench track of this node.
  std::optional<viewer_3d::BenchContext> bench;
  std::optional<std::string> bench_label;
  // A released version no longer has the edited data that the context below dereferences, so no
  // bench figure is prepared for it.
  if (node != nullptr && !node->history.current_version().released()) {
    bench_label = app.focused_item_label(node->id);
    if (bench_label) {
      if (auto track = app.bench_track(node->id, *bench_label)) {
        const auto& version = node->history.current_version();
        // Holds a pointer into the current version, so it is built anew on each frame and not
        // kept.
        bench = viewer_3d::BenchContext{app.selected_bench_observation(node->id, *bench_label), std::move(track),
                                        &*version.edited, version.transform, node->id,
                                        app.bench_edit_refusal(node->id).has_value()};
      }
    }
  }
  // 6. Nothing to show: the welcome block.
  if (node == nullptr) {
    viewport.bench_figure.reset();
    viewport.hover_request.reset();
    viewport.click_request.reset();
    if (const auto& task = app.background_task; task && !task->files.empty()) {
      // Files are opening: say which, rather than that there is none.
      std::string sentence = task->files.size() == 1
                                 ? "Opening " + task->files.front().string() + "..."
                                 : fmt::format("Opening {} files: {}...", task->files.size(),
                                               fmt::join(task->files | std::views::transform([](const auto& p) {
                                                           return p.string();
                                                         }),
                                                         ", "));
      const std::optional<std::string> progress_status = task->collector.status();
      empty_state::show_opening(sentence, task->collector.fraction(), progress_status);
      // The progress comes from the running task and not from input, so the next frame has to be
      // requested here for the bar to move.
      repaint = true;
      return;
    }
    empty_state::show_welcome(std::nullopt, status);
    return;
  }
  // 7.
  viewer_3d::ShowInputs in;
  in.node = node->id;
  in.body = rect;
  in.renderer = renderer;
  in.scene_texture = scene_texture;
  in.hover_depth = hover_depth;
  in.hover_target = hover_target;
  in.status_line = status;
  in.busy = busy;
  in.making = app.patch_bitmaps_line(node->id);
  in.scroll = scroll;
  in.alt_pressed_at = alt_pressed_at;
  in.gestures = gestures;
  // Points at the local above, so the inputs must not be kept beyond the call below.
  in.bench = bench ? &*bench : nullptr;
  viewport.show(app, in);
  // 8. What a finished handle drag asked for.
  if (auto outcome = std::exchange(viewport.bench_outcome, std::nullopt); outcome && bench && bench_label) {
    // A click on a mark picks its observation; anything else is read as a patch edit, and only the
    // edit's error needs a row written here.
    if (const auto* mark = std::get_if<viewer_3d::MarkClick>(&*outcome)) {
      app.pick_bench_observation(node->id, *bench_label, mark->observation, false);
    } else if (auto done = app.edit_bench_patch(node->id, *bench_label, std::get<::vyo_explorer::bench::PatchEdit>(*outcome)); !done) {
      app.action_log.fail(action_log::Kind::Bench, std::move(done.error()));
    }
  }
  // Reached only when the 3D view was really drawn: the opening and welcome branches return
  // earlier and leave the flag and the rectangle untouched.
  viewport_drawn = true;
  viewport_body = in.body;
  if (viewport.repaint) repaint = true;
}

}  // namespace vyo_explorer::dock
