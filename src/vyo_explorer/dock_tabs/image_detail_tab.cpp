/*
 * Runs one frame of the Image Detail tab: show_image_detail_tab collects what the selected node
 * has to show, draws the toolbar, fetches keypoints and the photograph, lets the panel draw, and
 * then applies the panel's answers to the app state. The toolbar edits the settings in place, so a
 * copy taken ahead of it is compared afterwards to log what changed. When the host has a drawn
 * panel, draw_image_detail translates between the tab's inputs and answers and those of that
 * panel. Image menu entries go through apply_image_menu_action, and refusals end up as failed rows
 * in the action log.
 */
#include "vyo_explorer/dock_tabs/image_detail_tab.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <array>
#include <limits>
#include <string>

#include "vyo_explorer/widgets/fitted.hpp"
#include "vyo_explorer/dock/empty_state.hpp"
#include "vyo_explorer/dock_tabs/tab_context.hpp"
#include "vyo_explorer/image_detail/image_detail.hpp"
#include "vyo_explorer/image_detail/intrinsics/controls.hpp"
#include "vyo_explorer/state/camera_edits.hpp"
#include "vyo_explorer/state/sift_cache.hpp"

namespace vyo_explorer::dock {

namespace {

// The maxima the toolbar offers, none meaning every feature.
constexpr std::array<std::optional<std::uint32_t>, 5> MAX_CHOICES = {100u, 500u, 1000u, 5000u, std::nullopt};

// Continues the row with a group of about `width` points, or starts a new row when it would not fit.
void next_group(float width) {
  // SameLine has to come first, because the room left is measured from the cursor, which otherwise
  // already stands at the start of the next row. NewLine then gives up the rest of the row.
  ImGui::SameLine();
  if (ImGui::GetContentRegionAvail().x < width) {
    ImGui::NewLine();
    return;
  }
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine();
}

// A check box's width with its label.
float checkbox_width(const char* label) {
  // Counts a square box as high as a frame, the inner spacing and the text.
  return ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x + ImGui::CalcTextSize(label).x;
}

std::string max_text(std::optional<std::uint32_t> max) { return max ? std::to_string(*max) : std::string("All"); }

// Writes the refusal as one failed row unless the operation already wrote a row of its own.
void refusal_row(state::AppState& app, std::uint64_t before, action_log::Kind kind,
                 const std::optional<std::string>& refusal) {
  // An operation that logs its own failure moves the log past `before`, so the caller must read
  // that revision ahead of the operation. An unchanged revision with a refusal gets its row here;
  // without a refusal nothing is written.
  if (refusal && app.action_log.last_revision() == before) app.action_log.fail(kind, *refusal);
}

}  // namespace

viewer_3d::ViewportMotion viewport_motion(viewer_3d::Viewer3D& v) {
  return v.motion();
}

// Needed because the cached data is keyed by the node's id, not by its version.
// ImageDetail::camera_layer, for one, compares nothing but the grid size, so a layer computed from
// an earlier camera record would stay in use without this call.
void node_cache_reset(Panels& panels, scene::ReconId id) {
  panels.image_browser.forget_recon(id);
  panels.image_detail.forget_recon(id);
  panels.intrinsics.forget_recon(id);
  panels.track_body.forget_recon(id);
}

void show_overlay_toolbar_row(state::AppState& app, ImageDetail* panel, std::optional<ToolbarCamera> camera) {
  namespace w = vyo_explorer::widgets;
  // Moves the label's text down to line up with the text inside the framed combo box beside it.
  ImGui::AlignTextToFramePadding();
  w::label("Overlay:");
  // In a narrow panel a group's boxes flow onto the next line rather than being cut at its edge.
  w::same_line_if_fits(100.0f);
  // The box is 100 wide, and its arrow and the padding on both sides come off the room for the
  // name: with a frame height of 20 and a padding of 4, the name gets 100 - 20 - 8 = 72.
  ImGui::SetNextItemWidth(100.0f);
  // The mode's name shortened by whole words to the box beside its arrow; the list shows it whole.
  const std::string mode_shown = vyo_explorer::widgets::fit_words(
      app.overlay_mode.display_name(), 100.0f - ImGui::GetFrameHeight() - 2 * ImGui::GetStyle().FramePadding.x);
  // What follows ## serves as the widget's id and is not drawn.
  if (ImGui::BeginCombo("##overlay_mode", mode_shown.c_str())) {
    for (state::OverlayMode mode : state::OverlayMode::ALL) {
      if (ImGui::Selectable(std::string(mode.display_name()).c_str(), mode == app.overlay_mode)) {
        app.overlay_mode = mode;
      }
    }
    ImGui::EndCombo();
  }
  if (app.overlay_mode != state::OverlayMode::None) {
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    // The group is the label, a box of 60 and a spacing after each: with a label 30 wide and a
    // spacing of 8, it asks for 30 + 8 + 60 + 8 = 106.
    next_group(ImGui::CalcTextSize("Max:").x + spacing + 60.0f + spacing);
    w::label("Max:");
    w::same_line_if_fits(60.0f);
    ImGui::SetNextItemWidth(60.0f);
    if (ImGui::BeginCombo("##max_features", max_text(app.max_features).c_str())) {
      for (const std::optional<std::uint32_t>& choice : MAX_CHOICES) {
        // Two empty optionals compare equal, so "All" is the marked entry while no maximum is set.
        if (ImGui::Selectable(max_text(choice).c_str(), choice == app.max_features)) app.max_features = choice;
      }
      ImGui::EndCombo();
    }
    next_group(checkbox_width("Min/max size:") + 2.0f * (70.0f + spacing) + spacing);
    state::FeatureSizeFilter& size = app.feature_size_px;
    // One bound is enough to tick the box, and the block below then sets both, so a filter that
    // arrives with a single bound has two after one frame.
    bool bounded = size.min_px.has_value() || size.max_px.has_value();
    (void)w::checkbox("Min/max size:", bounded);
    w::same_line_if_fits(70.0f);
    ImGui::SetNextItemWidth(70.0f);
    (void)w::drag_float("##min_size_px", size.remembered_min_px, 0.2f, 0.0f, 1000.0f, "%.1f px");
    w::same_line_if_fits(70.0f);
    ImGui::SetNextItemWidth(70.0f);
    (void)w::drag_float("##max_size_px", size.remembered_max_px, 0.5f, 0.5f, 1000.0f, "%.1f px");
    // The drag boxes edit the remembered values, not the bounds, so a size can be set while the
    // filter is off and unticking loses nothing. The bounds are rewritten from those values on
    // each pass, which means that a new size has to go into the remembered fields to last.
    if (bounded) {
      size.min_px = size.remembered_min_px;
      size.max_px = size.remembered_max_px;
    } else {
      size.min_px.reset();
      size.max_px.reset();
    }
    // The setting keeps its value while another mode hides the box.
    if (app.overlay_mode == state::OverlayMode::Features) {
      next_group(checkbox_width("Tracked only") + spacing);
      (void)w::checkbox("Tracked only", app.tracked_only);
    }
  }
  // A layer is asked for when there is both a panel and a camera record. Without a panel the
  // controls get null for both pointers; with a panel but no camera, shared_layer is still called,
  // with an empty layer.
  std::optional<IntrinsicsLayer> layer;
  if (panel != nullptr && camera && camera->record != nullptr) {
    layer = panel->intrinsics_layer(camera->recon, camera->index, *camera->record);
  }
  // The box and its ⚙ button keep together, so the button is never left past the panel's edge.
  const float gear = ImGui::CalcTextSize("⚙").x + 2 * ImGui::GetStyle().FramePadding.x;
  next_group(checkbox_width("Intrinsics") + 2 * ImGui::GetStyle().ItemSpacing.x + gear);
  // The box and its ⚙ button; the button is enabled only while the box is ticked.
  image_detail::intrinsics::controls::show_intrinsics_controls(
      app.intrinsics, layer ? layer->record : nullptr, panel != nullptr ? panel->shared_layer(app.intrinsics, layer) : nullptr);
}

std::optional<std::string> sift_bench_refusal(const scene::SceneNode& node) {
  // Goes by the kind of observation source alone, whether or not a track is on the bench. Any kind
  // other than SiftFiles gives no refusal.
  if (!std::holds_alternative<orvane_core::reconstruction::SiftFiles>(node.recon().point_set.observation_source)) {
    return std::nullopt;
  }
  return "Bench editing needs embedded patches, and " + node.label +
         " keeps its patches in .sift files (sift_files), so its bench is view-only. Convert it with Convert to "
         "Embedded Patches (the reconstruction's menu in the Scene panel, or convert_to_embedded_patches), then put "
         "the point on the bench again.";
}

std::optional<std::uint64_t> sift_feature_count(const orvane_core::reconstruction::ZuvoReconstruction& recon,
                                                std::uint32_t image, state::OverlayMode mode,
                                                std::optional<std::uint32_t> max_features) {
  const auto& highest = recon.point_set.max_feature_index;
  // The highest index counts from zero, so index 1200 needs 1201 features. An image beyond the end
  // of the table counts as having none observed. The value is widened before 1 is added, so the
  // sum cannot wrap at 32 bits.
  const std::uint64_t observed = image < highest.size() ? std::uint64_t{highest[image]} + 1 : 0;
  // Without an overlay the maximum has no say.
  if (mode == state::OverlayMode::None) return observed;
  // The maximum can raise the count but not cut it below the observed features: with 1201
  // observed, a maximum of 500 still gives 1201, and 5000 gives 5000.
  if (max_features) return std::max<std::uint64_t>(observed, *max_features);
  return std::nullopt;
}

namespace {

// Draws the photograph panel under the toolbar and turns its answer into the tab's.
ImageDetailResponse draw_image_detail(state::AppState& app, ImageDetail& host, const ImageDetailInputs& in,
                                      const state::photograph_requests::Displayed& shown) {
  // `host.drawn` must be set. show_image_detail_tab checks it before calling and otherwise uses
  // the host's own show().
  image_detail::ImageDetail& panel = *host.drawn;
  image_detail::ShowInputs show;
  const ImVec2 at = ImGui::GetCursorScreenPos(), room = ImGui::GetContentRegionAvail();
  show.panel_min = {at.x, at.y};
  // A dock squeezed to nothing still yields a size of 1 by 1, so the panel is not handed a zero or
  // negative size.
  show.panel_size = {std::max(room.x, 1.0f), std::max(room.y, 1.0f)};
  show.node = in.node;
  show.image = in.image;
  if (in.request) show.look = image_detail::look_of(*in.request);
  show.scroll = in.scroll;
  show.gestures = in.gestures;
  show.photo = shown;
  show.sift = in.features;
  show.source = in.node->history.current_version().recon_serial.value;
  show.mode = app.overlay_mode;
  show.settings = image_detail::FeatureSettings{app.max_features, app.feature_size_px.min_px,
                                                app.feature_size_px.max_px, app.tracked_only};
  show.selected_point = in.selected_point;
  show.hovered_point = in.hovered_point;
  // The busy sentence keeps everything off the bench; a bench kept in .sift files is view-only.
  show.bench_refusal = in.busy;
  show.editing_refusal = in.bench_refusal;
  show.pixel_refusal = in.create_track_refusal;
  // Follows from the label alone, so it is also true while the node's version is released and the
  // bench track below stays null.
  show.track_edited = in.focused_label.has_value();
  show.bench_lock = in.bench_lock;
  // The focused bench track, drawn over the photograph while its version is loaded.
  orvane_core::bench::SharedTrack bench_track;
  if (in.focused_label && !in.node->history.current_version().released())
    bench_track = app.bench_track(in.node->id, *in.focused_label);
  // A raw pointer into what bench_track holds, which is why bench_track is declared at function
  // level and outlives the call to panel.show().
  show.bench_track = bench_track.get();
  show.camera_layer_shown = &app.intrinsics.enabled;
  // The camera layer of the shown image's camera, from the tab's cache.
  const auto& table = in.node->recon().image_table;
  // Both the image's index and its camera's index are checked. If either is out of range, the two
  // camera callbacks stay unset.
  if (in.image && *in.image < table.images.size() && table.images[*in.image].camera_index < table.cameras.size()) {
    const std::uint32_t index = table.images[*in.image].camera_index;
    const auto* camera = &table.cameras[index];
    const scene::CameraRef ref{in.node->id, index};
    // Turns an origin and a size into two corners: a panel at (10, 20) of size 300 by 200 becomes
    // the rectangle from (10, 20) to (310, 220).
    const auto to_layer = [](const image_detail::LayerFrame& f) {
      return std::pair(image_detail::intrinsics::Mapping{ImVec2(f.mapping.rect_min[0], f.mapping.rect_min[1]), f.mapping.scale},
                       image_detail::intrinsics::ScreenRect{ImVec2(f.panel_min[0], f.panel_min[1]),
                                                            ImVec2(f.panel_min[0] + f.panel_size[0], f.panel_min[1] + f.panel_size[1])});
    };
    // Refers to `app` and `host` and to a camera record inside the node, so it must not be kept
    // beyond this frame: a changed node could leave the pointer dangling. The layer is looked up
    // inside the callback, so nothing is computed unless the panel calls it.
    show.camera_layer = [&app, &host, camera, ref, to_layer](const image_detail::LayerFrame& f) {
      const state::IntrinsicsOverlay& s = app.intrinsics;
      image_detail::intrinsics::CameraLayer& layer = host.camera_layer(ref, *camera, s.grid_cols);
      const auto [map, rect] = to_layer(f);
      std::optional<image_detail::intrinsics::Pixel> pointer;
      if (f.pointer_pixel) pointer = image_detail::intrinsics::Pixel{(*f.pointer_pixel)[0], (*f.pointer_pixel)[1]};
      return image_detail::intrinsics::draw_over_photograph(
          f.painter, layer, *camera, {s.axes, s.rings, s.distortion, s.distortion_scale}, map, rect, f.mapping.fit,
          pointer);
    };
    show.principal_point = [camera, to_layer](const image_detail::LayerFrame& f) {
      const auto [map, rect] = to_layer(f);
      image_detail::intrinsics::draw_principal_point(f.painter, *camera, map, rect);
    };
  }
  const image_detail::ImageDetailResponse drawn = panel.show(show);
  // Each request is moved out of the panel, so it is handed over once. An empty one leaves alone
  // what the host still holds from an earlier frame.
  if (auto gesture = std::exchange(panel.point_gesture, std::nullopt)) host.point_gesture = gesture;
  if (auto aim = std::exchange(panel.aim_request, std::nullopt)) host.aim_request = aim;
  if (auto cluster = std::exchange(panel.cluster_request, std::nullopt)) {
    host.cluster_request = ClusterRequest{cluster->recon, cluster->image, cluster->pixel};
  }
  // A track at the pixel, or the tracks near it; a start that refuses writes why in the Action Log.
  if (in.image && drawn.create_track_at)
    host.pixel_job = PixelJobRequest{in.node->id, *in.image, *drawn.create_track_at, false};
  // The last field tells the two jobs apart, false for a new track and true for the nearby ones.
  // There is one slot, so this assignment would win if both were asked for.
  if (in.image && drawn.find_nearby_at)
    host.pixel_job = PixelJobRequest{in.node->id, *in.image, *drawn.find_nearby_at, true};
  host.cursor = drawn.bench_cursor;
  // Picks and edits are carried out only if the panel was given the track in this frame; while the
  // version is released they are dropped.
  if (bench_track && in.focused_label) {
    if (drawn.bench_pick) app.pick_bench_observation(in.node->id, *in.focused_label, *drawn.bench_pick, false);
    if (drawn.bench_edit) {
      if (auto done = app.edit_bench_patch(in.node->id, *in.focused_label, *drawn.bench_edit); !done)
        app.action_log.fail(action_log::Kind::Bench, std::move(done.error()));
    }
  }
  ImageDetailResponse out;
  if (drawn.view) out.view = image_detail::drawn_record(*drawn.view);
  if (drawn.select_point) out.select_point = std::pair(in.node->id, *drawn.select_point);
  // The answer has two levels. The outer one says that the pointer is over the photograph, the
  // inner one names the point or none. Over the photograph but on no point therefore clears the
  // hover, while elsewhere the hover is left as it is.
  if (drawn.photo_hovered) out.hover_point = drawn.hovered_point;
  if (drawn.add_observation_at && in.image) {
    out.add_observation = std::pair(*in.image, *drawn.add_observation_at);
  }
  return out;
}

}  // namespace

image_detail::intrinsics::CameraLayer& ImageDetail::camera_layer(
    scene::CameraRef camera, const orvane_core::camera::intrinsics::CameraIntrinsics& record, std::size_t grid_cols) {
  // The comparison below lifts a grid of 0 columns to 1. Without that, a setting of 0 could not
  // match a layer stored with 1 column, and the layer would be computed again on every call.
  auto it = layers.find(camera);
  // A new grid size computes the camera's layer again.
  if (it == layers.end() || it->second.columns != std::max<std::size_t>(grid_cols, 1)) {
    // Replaces the camera's earlier layer, so the cache holds one grid size per camera.
    it = layers.insert_or_assign(camera, image_detail::intrinsics::CameraLayer::compute(record, grid_cols)).first;
  }
  // The reference points into the cache. Use it before a call with another grid size replaces the
  // layer or forget_recon erases it.
  return it->second;
}

void ImageDetail::forget_recon(scene::ReconId id) {
  // The key carries the camera's index as well, so the layers of all the node's cameras go, and
  // those of other nodes stay.
  std::erase_if(layers, [&](const auto& entry) { return entry.first.recon == id; });
  if (drawn) drawn->forget_recon(id);
}

bool show_image_detail_tab(state::AppState& app, viewer_3d::Viewer3D& viewport, Panels& panels,
                           std::optional<Rect> body, const orvane_progress::Progress& progress,
                           std::optional<viewer_3d::ScrollInput> scroll,
                           std::span<const viewer_3d::GestureEvent> gestures) {
  // 1. The one-shot request is taken only by its own image; one for another image waits.
  std::optional<state::LookAtTarget> request;
  if (app.selected_image && app.image_detail_request && app.image_detail_request->image == *app.selected_image) {
    request = std::exchange(app.image_detail_request, std::nullopt);
  }
  // 2.
  const scene::SceneNode* node = app.selected_recon ? app.node(*app.selected_recon) : nullptr;
  // Nothing below can work without a node, so the toolbar and the panel are skipped too and no
  // further frame is asked for.
  if (node == nullptr) {
    empty_state::show_no_reconstruction();
    return false;
  }
  const scene::ReconId recon = node->id;
  const auto& reconstruction = node->recon();
  // 3. Only what belongs to the node.
  ImageDetailInputs in;
  in.node = node;
  in.request = request;
  in.scroll = scroll;
  in.gestures = gestures;
  // The selection may belong to another node or name an index past the current version's images.
  // `in.image` then stays empty and the camera, keypoint and photograph steps are skipped. Step 8
  // indexes the image table on the strength of this check.
  if (app.selected_image && app.selected_image->recon == recon && app.selected_image->index < reconstruction.image_count())
    in.image = app.selected_image->index;
  if (app.selected_point && app.selected_point->first == recon) in.selected_point = app.selected_point->second;
  if (app.hovered_point && app.hovered_point->first == recon) in.hovered_point = app.hovered_point->second;
  // 4-7.
  in.busy = busy_sentence(app, recon);
  in.bench_refusal = sift_bench_refusal(*node);
  in.focused_label = focused_item_label(app, recon);
  // Track View's Lock decides how a drag on the bench layer acts, also while Track View is hidden.
  in.bench_lock = panels.track_body.body.lock;
  if (in.image) in.create_track_refusal = app.create_track_here_refusal(recon, *in.image);
  // 8. The selected image's camera, when its index is valid.
  std::optional<ToolbarCamera> camera;
  if (in.image) {
    const std::uint32_t index = reconstruction.image_table.images[*in.image].camera_index;
    if (index < reconstruction.image_table.cameras.size()) {
      camera = ToolbarCamera{recon, index, &reconstruction.image_table.cameras[index]};
    }
  }
  // 9. The settings before this frame's changes, then the toolbar row above the panel.
  const state::ImageDetailSettings before = state::image_detail_settings(app);
  // The group turns the toolbar into one item, however many rows it has wrapped to.
  ImGui::BeginGroup();
  // Drawn before the keypoints are fetched, so an overlay mode or maximum changed in this frame
  // already decides how many are read.
  show_overlay_toolbar_row(app, &panels.image_detail, camera);
  ImGui::EndGroup();
  ImGui::Separator();
  // 10. Features and the photograph; neither is waited for.
  bool repaint = false;
  state::photograph_requests::Displayed shown{};
  if (in.image) {
    if (std::holds_alternative<orvane_core::reconstruction::SiftFiles>(reconstruction.point_set.observation_source)) {
      const std::optional<std::uint64_t> count =
          sift_feature_count(reconstruction, *in.image, app.overlay_mode, app.max_features);
      // An empty count asks for every feature and is passed on as the largest size_t.
      in.features = state::ensure_sift_cached(
          app.sift_cache, reconstruction, recon, *in.image,
          count ? std::size_t(*count) : std::numeric_limits<std::size_t>::max(), progress);
    }
    shown = state::photograph_requests::display_photograph(app.photograph_cache, app.photograph_requests,
                                                                      reconstruction, *in.image, app.request_repaint);
    in.photograph_loading = shown.kind == state::photograph_requests::Displayed::Kind::Loading;
    in.photograph_failed = shown.kind == state::photograph_requests::Displayed::Kind::Unavailable;
    // Another frame is wanted only while the photograph is loading. One that is unavailable does
    // not keep the window redrawing.
    repaint = in.photograph_loading;
  }
  // 11.
  ImageDetailResponse r = panels.image_detail.drawn ? draw_image_detail(app, panels.image_detail, in, shown)
                                                    : panels.image_detail.show(in);
  // 12. Each changed setting is one row.
  state::record_image_detail_changes(app.action_log, before, state::image_detail_settings(app));
  // 13. The answers, in order.
  if (r.view) {
    // Geometry and body are stored together, so they describe the same frame. A frame without a
    // view keeps the last report and does not count as a draw.
    app.image_detail_geometry = *r.view;
    app.image_detail_body = body;
    ++app.image_detail_draws;
  }
  if (r.select_point) app.select_point(r.select_point->first, r.select_point->second);
  if (r.add_observation) {
    // Read ahead of the attempt, so that refusal_row can tell whether the attempt logged a row of
    // its own.
    const std::uint64_t revision = app.action_log.last_revision();
    std::optional<std::string> refusal;
    if (in.focused_label) {
      const auto& [image, pixel] = *r.add_observation;
      const auto added = app.add_bench_observation(
          recon, *in.focused_label, image, state::seed::Pixel{{double(pixel[0]), double(pixel[1])}, std::nullopt});
      // On success the refusal stays empty, and refusal_row then writes nothing.
      if (!added) refusal = added.error();
    } else {
      refusal = std::string(image_detail::overlay::NO_EDITED_TRACK);
    }
    refusal_row(app, revision, action_log::Kind::Bench, refusal);
  }
  if (r.hover_point) {
    // The transform works on the inner optional: a point gets this node's id, and none stays none,
    // which clears the hovered point. The hovered image is dropped in both cases.
    app.hovered_point = r.hover_point->transform([&](std::uint32_t p) { return state::PointRef{recon, p}; });
    app.hovered_image.reset();
  }
  // The entry arrives as a plain number. It is checked before the cast because the switch it ends
  // up in handles four actions and has no default; 4 and above are ignored.
  if (r.image_menu && r.image_menu->second < 4) {
    apply_image_menu_action(app, viewport, panels, recon, r.image_menu->first, ImageMenuAction(r.image_menu->second));
  }
  return repaint;
}

void apply_image_menu_action(state::AppState& app, viewer_3d::Viewer3D& viewport, Panels& panels,
                             scene::ReconId recon, std::uint32_t image, ImageMenuAction action) {
  const std::uint64_t before = app.action_log.last_revision();
  switch (action) {
    case ImageMenuAction::Resect: {
      const std::optional<std::string> refusal = app.resect_image(recon, image);
      // No refusal means that the image was resected, and only then are the node's panel caches
      // dropped.
      if (!refusal) node_cache_reset(panels, recon);
      refusal_row(app, before, action_log::Kind::Edit, refusal);
      return;
    }
    case ImageMenuAction::AddToTracks:
      // The operation runs as an argument, before refusal_row is entered, so `before` must already
      // hold the earlier revision.
      refusal_row(app, before, action_log::Kind::Edit, app.start_add_image_to_tracks(recon, image));
      return;
    case ImageMenuAction::MoveCamera: {
      const camera_lock::LockHost host = state::lock_host(app);
      camera_lock::LockViewport leaving{app.camera_lock, viewport_motion(viewport)};
      // A lock that is still held is left first. If leaving it committed a change, the outcome
      // names the reconstruction concerned, which need not be `recon`, and that one's caches are
      // dropped.
      if (const camera_lock::CommitOutcome committed = camera_lock::exit_implicitly(leaving, host)) {
        node_cache_reset(panels, scene::ReconId{*committed});
      }
      // Looked up only after the old lock is left, since the commit may have changed the node. A
      // missing node or image skips the jump, but enter() below is still called and its refusal is
      // what gets logged.
      if (const scene::SceneNode* node = app.node(recon); node != nullptr && image < node->recon().image_count()) {
        const viewer_3d::CameraViewPose pose = viewer_3d::compute_camera_view(
            viewport.camera, ImVec2(float(viewport.viewport_px[0]), float(viewport.viewport_px[1])),
            viewer_3d::node_frame(*node), image);
        viewport.camera.camera.orientation = pose.orientation;
        viewport.camera.camera.position = pose.position;
        viewport.camera.camera.distance = pose.distance;
        viewport.camera.world_up = pose.world_up;
        viewport.camera.fov_short_axis = pose.fov;
        viewport.camera_view = pose.view;
        // A running animation would carry the camera away from the pose just set.
        viewport.animation.stop();
      }
      // Read again because leaving the old lock may have written rows. Measured against the first
      // revision, those would pass for enter()'s own and its refusal would go unlogged.
      const std::uint64_t entered = app.action_log.last_revision();
      // Built anew, since the first LockViewport dates from before the camera jumped.
      camera_lock::LockViewport entering{app.camera_lock, viewport_motion(viewport)};
      refusal_row(app, entered, action_log::Kind::View, camera_lock::enter(entering, host));
      return;
    }
    case ImageMenuAction::Delete: {
      refusal_row(app, before, action_log::Kind::Edit, app.delete_image(recon, image));
      // Refused or not, the panels forget the node's caches.
      node_cache_reset(panels, recon);
      return;
    }
  }
}


}  // namespace vyo_explorer::dock
