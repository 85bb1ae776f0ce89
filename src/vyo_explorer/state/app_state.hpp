#pragma once

// The viewer's one model object: the loaded reconstructions, the selection, the panels' settings and
// shared caches, the background slot, the dialogs and the Action Log. Window thread only; the few
// fields other threads reach are shared records behind reference counts and mutexes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvane_core/analysis/alignment/reconstructions.hpp"
#include "orvane_core/bench/track.hpp"
#include "orvane_core/camera/photograph_cache.hpp"
#include "orvane_core_base/geometry/primitives/rigid_transform.hpp"
#include "orvane_core_base/geometry/primitives/se3_transform.hpp"
#include "vyo_explorer/action_log/action_log.hpp"
#include "vyo_explorer/dock/dock_state.hpp"
#include "vyo_explorer/layout/layout_application.hpp"
#include "vyo_explorer/document/scene_node.hpp"
#include "vyo_explorer/layout/layout.hpp"
#include "orvane_core/edit/bundle_adjust/bundle_adjust.hpp"
#include "orvane_core/edit/prune_covered/prune_covered.hpp"
#include "vyo_explorer/state/normal_step.hpp"
#include "vyo_explorer/bench/patch_edit.hpp"
#include "vyo_explorer/state/background_slot.hpp"
#include "vyo_explorer/state/bench_evaluation.hpp"
#include "vyo_explorer/state/bench_jobs.hpp"
#include "vyo_explorer/state/bench_services.hpp"
#include "vyo_explorer/state/bench_items.hpp"
#include "vyo_explorer/state/overlay_mode.hpp"
#include "vyo_explorer/state/patch_bitmap_tasks.hpp"
#include "vyo_explorer/state/panel_state.hpp"
#include "vyo_explorer/state/photograph_requests.hpp"
#include "vyo_explorer/state/point_gesture.hpp"
#include "vyo_explorer/state/prompts.hpp"
#include "vyo_explorer/state/reframe.hpp"
#include "vyo_explorer/state/resect.hpp"
#include "vyo_explorer/state/switch_camera_model.hpp"
#include "vyo_explorer/state/view_sources.hpp"
#include "vyo_explorer/viewport_camera/camera_lock.hpp"

namespace vyo_explorer::state {

using scene::CameraRef;
using scene::ImageRef;
using scene::ReconId;
using scene::SceneNode;
using PointRef = std::pair<ReconId, std::uint32_t>;

// The pyramid levels the viewer keeps per photograph.
inline constexpr std::size_t PHOTOGRAPH_PYRAMID_LEVELS = 6;

// Hashing with a seed drawn once per process, so that map layouts cannot be predicted from keys.
struct SeededHash {
  std::uint64_t seed;
  SeededHash();
  std::size_t operator()(ReconId id) const;
  std::size_t operator()(const ImageRef& image) const;
};

using photograph_requests::PhotographRequests;

class AppState {
 public:
  AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The Action Log comes first: everything after it may record.
  action_log::ActionLog action_log;

  // Shared caches, built in this order after the log: the maps, the photograph cache, the shared records.
  std::unordered_map<ImageRef, CachedSiftFeatures, SeededHash> sift_cache;
  std::unordered_map<ReconId, std::optional<SiftIndex>, SeededHash> sift_indexes;
  std::unordered_map<ReconId, std::optional<ClusterPatches>, SeededHash> cluster_patch_files;
  std::shared_ptr<orvane_core::camera::photograph_cache::PhotographCache> photograph_cache;
  std::shared_ptr<PhotographRequests> photograph_requests;
  std::shared_ptr<BusyRecord> busy;

  // Scene.
  std::vector<SceneNode> nodes;
  std::optional<ReconId> selected_recon;
  std::optional<ReconId> solo;

  // Selection inside nodes.
  std::optional<ImageRef> selected_image;
  std::optional<CameraRef> selected_camera;
  std::optional<PointRef> selected_point;
  std::optional<ImageRef> hovered_image;
  std::optional<PointRef> hovered_point;
  std::optional<FocusedItem> focused_item;
  std::optional<BenchObservationSelection> bench_observation_selection;
  std::vector<RecentItem> recent_items;

  // Image Detail display settings.
  OverlayMode overlay_mode = OverlayMode::Features;
  std::optional<std::uint32_t> max_features;
  FeatureSizeFilter feature_size_px;
  bool tracked_only = true;
  IntrinsicsOverlay intrinsics;

  // Image Detail view.
  std::optional<ImageDetailView> image_detail_view;
  std::uint64_t image_detail_draws = 0;
  std::optional<DrawnImageView> image_detail_geometry;
  std::optional<dock::Rect> image_detail_body;  // the tab's body in points when the view was reported
  std::optional<LookAtTarget> image_detail_request;

  // 3-D view display settings.
  float patch_opacity = 1.0f;
  float patch_size_log2 = 0.0f;
  float patch_edge_cutoff = 0.0f;
  float point_size_log2 = 0.0f;
  float infinity_point_px = 3.0f;
  float edl_radius = 2.4f;
  float target_size = 0.3f;
  float target_fog = 10.0f;
  float length_scale = 0.3f;
  float frustum_size = 0.5f;
  bool layer_points = true;
  bool layer_camera_images = true;
  bool layer_grid = true;
  bool layer_patches = true;
  bool layer_points_at_infinity = true;
  bool show_controls_help = true;
  bool show_frame_rate = true;
  // The camera being moved in camera-lock mode; absent when none is.
  std::optional<::vyo_explorer::camera_lock::CameraLock> camera_lock;

  // The bars viewed (not benched) points are judged against.
  orvane_core::bench::Thresholds track_view_thresholds;
  TrackViewState track_view;

  // Window.
  dock::WindowRecord window;
  // The panels' arrangement: the stock layout until a layout document or the person changes it.
  dock::DockState dock = layout::Layout::default_layout().to_dock();

  // Background work.
  std::optional<BackgroundTask> background_task;
  // Patch bitmaps being made for shown nodes, beside the slot; in start order.
  std::vector<std::unique_ptr<patch_bitmaps::Task>> patch_bitmap_tasks;
  std::optional<FinishedOperation> last_finished;
  std::uint64_t next_operation_serial = 1;
  RepaintRequest request_repaint;
  Evaluations evaluations;
  ViewedTracks viewed_tracks;

  // Dialogs and prompts.
  GotoPointDialog goto_point;
  std::optional<BundleAdjustPrompt> bundle_adjust_prompt;
  std::optional<RefitSplinePrompt> refit_spline_prompt;
  std::optional<SaveMinimalPrompt> save_minimal_prompt;
  // The Unsaved changes prompt's request while it is open.
  std::optional<CloseRequest> pending_close;
  // The Load Demo Data prompt and the point count it edits.
  bool demo_prompt_open = false;
  std::uint32_t demo_point_count = 1000;

  // The MCP endpoint's port while it serves.
  std::optional<std::uint16_t> mcp_port;
  // The agent's calls applied so far.
  std::uint64_t mcp_calls = 0;

  // Nodes.
  // Makes the label unique, appends the node, selects it silently and ends any solo.
  ReconId append_node(SceneNode node);
  // Nothing, or the busy sentence when a background task works on the node.
  std::optional<std::string> close_node(ReconId id);
  std::optional<std::string> close_all();
  void set_solo(std::optional<ReconId> id);
  void load_demo(std::size_t point_count);
  const SceneNode* node(ReconId id) const;
  SceneNode* node(ReconId id);
  // The image's name in the node's current version, or "#" + index.
  std::string image_name(ReconId id, std::uint32_t index) const;
  bool is_dirty(const SceneNode& node) const;
  std::vector<std::string> dirty_labels() const;
  std::vector<ReconId> dirty_ids() const;
  std::string window_title() const;

  // Selection: each keeps the other selections only where they still make sense and logs on change.
  void select_recon(ReconId id);
  void select_image(std::optional<ImageRef> image);
  void select_point(ReconId id, std::uint32_t index);
  void select_camera(std::optional<CameraRef> camera);

  // The bench (bench_state.cpp). Lookups have no side effects.
  orvane_core::bench::SharedTrack bench_track(ReconId recon, std::string_view label) const;
  // The focused item's label when it is on `recon`'s current bench.
  std::optional<std::string> focused_item_label(ReconId recon) const;
  // The node and point the focused item was put on the bench from, in the current version.
  std::optional<PointRef> focused_origin() const;
  // The first recent item whose node is loaded and whose item is still on its bench.
  std::optional<std::pair<ReconId, std::string>> most_recent_item() const;
  // The first item whose resolved origin is exactly the point.
  std::optional<std::string> bench_item_from_point(ReconId recon, std::uint32_t point) const;
  // The item's current label, or an empty text when the node or the item is gone.
  static std::string item_label(std::span<const SceneNode> nodes, ReconId recon, orvane_core::bench::ItemId item);
  // The point the track came from, in the node's current version.
  static std::optional<std::uint32_t> resolved_origin(const SceneNode& node,
                                                      const orvane_core::bench::EditableTrack& track);
  // Refusals: busy, then view-only; the target adds the missing node and item.
  std::optional<std::string> bench_edit_refusal(ReconId recon) const;
  // The same for the item edits (put, rename, duplicate, discard, split, commit), whose busy refusal gives way
  // to a bench job running on the node: that job lands onto whatever the bench became meanwhile.
  std::optional<std::string> bench_item_edit_refusal(ReconId recon) const;
  // The busy sentence unless the running task on the node is such a bench job.
  std::optional<std::string> bench_item_busy_refusal(ReconId recon) const;
  std::optional<std::string> duplicate_refusal(ReconId recon, std::string_view label) const;
  std::expected<BenchStepTarget, std::string> bench_step_target(ReconId recon, std::string_view label) const;
  // Pushes the bench as one version and writes "sentence (vA → vB)"; refuses nothing.
  void push_bench_step(std::size_t node_index, orvane_core::bench::Bench bench, std::string sentence);
  // push_bench_step for a step that may take away the focused item (a discard, a clear): a focus that
  // ends with it reselects the item's origin point, or clears the point selection, without a row.
  void push_bench_step_dropping_focus(std::size_t node_index, orvane_core::bench::Bench bench, std::string sentence);
  std::optional<std::string> clear_bench(ReconId recon);
  // Focus: focus_bench_item and unfocus_bench_item write their rows, focus_put_item and
  // settle_focused_item none; set_focused_item is the one writer of the focus and the recent items.
  std::optional<std::string> focus_bench_item(ReconId recon, std::string_view label);
  void focus_put_item(ReconId recon, std::string_view label);
  void unfocus_bench_item();
  // Logs "Stopped editing " + the item's label and clears the focus, when an item is focused.
  void leave_focused_item();
  void settle_focused_item(ReconId recon);
  void set_focused_item(std::optional<FocusedItem> item);
  // Seeds in a photograph; a feature seed reads the image's .sift file through the cache.
  std::expected<Seeded, std::string> seeded_at(ReconId recon, std::uint32_t image, const Seed& seed);
  std::expected<SiftFeature, std::string> sift_feature(ReconId recon, std::uint32_t image, std::uint32_t feature);

  // Whole items (bench_items.cpp): each refuses with one sentence, unlogged, or makes its step.
  // The label of the item that holds the point now; a point already on the bench is only focused.
  std::expected<std::string, std::string> put_point_on_bench(ReconId id, std::uint32_t point,
                                                             const std::optional<std::string>& label = std::nullopt);
  std::optional<std::string> rename_bench_item(ReconId recon, std::string_view label, std::string_view new_label);
  std::expected<std::string, std::string> duplicate_bench_item(ReconId recon, std::string_view label);
  std::optional<std::string> discard_bench_item(ReconId recon, std::string_view label);
  std::expected<std::string, std::string> split_bench_track(ReconId recon, std::string_view label,
                                                            std::span<const std::size_t> observations);
  std::expected<CommitOutcome, std::string> commit_bench_track(ReconId recon, std::string_view label);
  // The Scene tree's double-click on a Bench row; a refusal is written as a failed row.
  void edit_bench_item_at(ReconId recon, std::size_t index);
  // Track View's Edit switch.
  std::optional<std::string> set_editing(ReconId recon, bool on);

  // Verdicts, thresholds and the selected observations (bench_verdicts.cpp).
  std::optional<std::string> set_bench_verdict(ReconId recon, std::string_view label, std::size_t observation,
                                               orvane_core::bench::Verdict verdict);
  std::optional<std::string> pin_bench_verdicts(ReconId recon, std::string_view label,
                                                std::span<const std::size_t> observations);
  std::optional<std::string> unpin_bench_verdicts(ReconId recon, std::string_view label,
                                                  std::span<const std::size_t> observations);
  std::optional<std::string> apply_bench_thresholds(ReconId recon, std::string_view label,
                                                    const orvane_core::bench::Thresholds& thresholds);
  // The pixel the new observation was seeded at, and the one before clamping.
  std::expected<Seeded, std::string> add_bench_observation(ReconId recon, std::string_view label, std::uint32_t image,
                                                           const Seed& seed);
  std::optional<std::string> accept_bench_walk(ReconId recon, std::string_view label, std::size_t observation);
  std::optional<std::string> select_bench_observations(ReconId recon, std::string_view label,
                                                       std::span<const std::size_t> observations);
  // A click on a Track View row; a refusal becomes a failed row.
  void pick_bench_observation(ReconId recon, std::string_view label, std::size_t observation, bool toggle);
  std::optional<std::size_t> selected_bench_observation(ReconId recon, std::string_view label) const;
  // The focused item's selected observations, in ascending order; empty for any other item.
  std::vector<std::size_t> bench_selection_of(ReconId recon, std::string_view label) const;

  // One patch gesture or patch tool as one version, or a no-effect row (bench_patch.cpp).
  std::expected<::vyo_explorer::bench::PatchEditOutcome, std::string> edit_bench_patch(ReconId recon, std::string_view label,
                                                                       const ::vyo_explorer::bench::PatchEdit& edit);

  // The bench's jobs (bench_job_starts.cpp, bench_searches.cpp): fit, normal, stage and the two searches
  // start the background task; a cluster start is one bench step. Each writes the refusal it returns as a
  // failed Bench row.
  std::optional<std::string> start_bench_fit_at(ReconId recon, std::string_view label, std::optional<double> sigma_px);
  std::optional<std::string> start_bench_normal(ReconId recon, std::string_view label,
                                                const ::vyo_explorer::bench::NormalStep& step);
  // Already at that stage: a no-effect row, nothing started, even while the slot is busy.
  std::optional<std::string> start_bench_stage_at(ReconId recon, std::string_view label,
                                                  orvane_core::bench::StageKind stage, std::optional<double> sigma_px);
  std::expected<bench_jobs::StartedCluster, std::string> start_bench_cluster(ReconId recon, std::uint32_t image,
                                                                             const Seed& seed,
                                                                             std::optional<std::string> label);
  // Image Detail's "Start cluster on the bench here".
  void start_cluster_here(ReconId recon, std::uint32_t image, std::array<float, 2> pixel);
  std::expected<bench_jobs::PhotometricInputs, std::string> track_photometric_inputs(
      ReconId recon, std::span<const orvane_core::bench::Observation> observations) const;
  // Busy, not loaded, no such item, then the inputs' own refusal; never the view-only one.
  std::expected<std::pair<orvane_core::bench::EditableTrack, bench_jobs::PhotometricInputs>, std::string>
  bench_photometric_inputs(ReconId recon, std::string_view label) const;
  // The radius holding about 50 of the image's keypoints at uniform density.
  static float default_search_radius_px(std::span<const SceneNode> nodes, ReconId recon, std::uint32_t image,
                                        std::size_t keypoints);
  // The searches' own refusals, unlogged, for the menus that offer them too.
  std::optional<std::string> bench_search_refusal(ReconId recon, std::string_view label, std::size_t observation) const;
  std::optional<std::string> bench_geometry_search_refusal(ReconId recon, std::string_view label,
                                                           std::size_t observation) const;
  std::optional<std::string> start_bench_descriptor_search(ReconId recon, std::string_view label,
                                                           std::size_t observation, std::optional<double> radius_px,
                                                           std::optional<std::size_t> min_inliers);
  std::optional<std::string> start_bench_geometry_search(ReconId recon, std::string_view label,
                                                         std::size_t observation);

  // The two pixel jobs (bench_pixel_starts.cpp). Each writes the refusal it returns as a failed Bench row.
  // Busy, not loaded, no such image, an unposed image; the second adds the commit's .sift-feature refusal.
  std::optional<std::string> posed_image_refusal(ReconId recon, std::uint32_t image) const;
  std::optional<std::string> create_track_here_refusal(ReconId recon, std::uint32_t image) const;
  // Image Detail's Create Track Here; the refusal is in the Action Log already.
  void create_track_here(ReconId recon, std::uint32_t image, std::array<float, 2> pixel);
  std::optional<std::string> start_create_track_at_pixel(ReconId recon, std::uint32_t image, std::array<double, 2> pixel,
                                                         std::optional<std::string> label);
  std::optional<std::string> start_find_nearby_tracks(ReconId recon, std::uint32_t image, std::array<double, 2> pixel,
                                                      bool commit, std::optional<std::string> label);

  // Dialogs.
  void open_goto_point();
  void open_refit_spline(ReconId id, std::uint32_t camera);
  void open_bundle_adjust(ReconId id);

  // Caches.
  void forget_images_of(ReconId id);

  // The background slot. Starts refuse with a sentence and drop the job unrun.
  std::optional<std::string> start_background_task(const background::Operation& operation, ReconId target,
                                                   background::Job job);
  std::optional<std::string> start_task(const background::Operation& operation, std::optional<ReconId> target,
                                        std::string label, background::Job job);
  // The job on a worker thread of its own, reporting through the returned record.
  std::expected<BackgroundTask, std::string> launch_worker(const background::Operation& operation,
                                                           std::optional<ReconId> target, std::string label,
                                                           background::Job job);
  // The busy sentence when the running task works on the node.
  std::optional<std::string> busy_refusal(ReconId id) const;
  // First thing in every frame: drains the slot's reports and lands a finished result.
  background::Polled poll_background_task();
  // Lands a result taken out of the slot; gives the node whose reconstruction it replaced.
  std::optional<ReconId> finish(background::BackgroundTask task, background::Finished result);

  // Patch bitmaps (patch_bitmap_tasks.cpp). Starts making the node's when its current version needs them
  // and none are being made for it; refuses with a sentence otherwise.
  std::optional<std::string> start_patch_bitmaps(ReconId id);
  // Drains the workers' reports and attaches what finished to the versions it was made for; gives the
  // nodes whose reconstruction that replaced, and in `active` whether anything reported.
  std::vector<ReconId> poll_patch_bitmaps(bool& active);
  // The line the 3D Viewer shows while the node's bitmaps are being made.
  std::optional<std::string> patch_bitmaps_line(ReconId id) const;

  // History moves and the selection that follows them. Refusals come back unlogged.
  std::expected<std::size_t, std::string> editable_node_index(ReconId id) const;
  std::optional<std::string> undo(ReconId id);
  std::optional<std::string> redo(ReconId id);
  std::optional<std::string> jump_to_version(ReconId id, document::VersionSerial serial);
  void follow_selection_forward(ReconId id);
  void follow_image_selection(ReconId id, std::optional<std::string> name);

  // Deletes; refusals come back unlogged.
  std::optional<std::string> delete_image(ReconId id, std::uint32_t image);
  std::optional<std::string> delete_point(ReconId id, std::uint32_t point);

  // Synchronous edits that log every refusal they return as a failed row; callers log nothing more.
  // The pose takes camera axes to reconstruction axes and has the camera centre as translation; its
  // scale is not used.
  std::optional<std::string> move_camera(ReconId id, std::uint32_t image,
                                         const orvane_core_base::geometry::Se3Transform& world_from_camera);
  std::optional<std::string> retriangulate_point(ReconId id, std::uint32_t point);
  // Selects the point, then puts it on the bench (a refusal becomes a failed Bench row) or retriangulates it.
  void apply_point_gesture(const PointGesture& gesture, dock::Tab source);
  // Brings up Track View without hiding `other`.
  void show_panel_beside(dock::Tab other);
  // Raises or opens the panel, and closes it; each change writes its Layout row.
  void show_panel(dock::Tab tab);
  void hide_panel(dock::Tab tab);
  std::optional<std::string> resect_image(ReconId id, std::uint32_t image);
  std::expected<edits::switch_camera_model::CameraSwitch, std::string> switch_camera_model(
      ReconId id, const edits::switch_camera_model::SwitchCameraModelRequest& request);

  // Display transforms. push_reframe returns its refusals unlogged (its callers log them); the others
  // log every refusal they return.
  std::optional<std::string> push_reframe(ReconId id, const orvane_core_base::geometry::Se3Transform& transform,
                                          std::string label);
  std::optional<std::string> set_node_transform(ReconId id, const orvane_core_base::geometry::Se3Transform& transform);
  std::optional<std::string> bake_node_transform(ReconId id);
  // Redraws the node so that the focused bench item's patch sits as the mode says; logs its refusals.
  std::optional<std::string> reframe_on_patch(ReconId id, display_transform::PatchReframe mode);
  // Draws `source` over `target` as the target is drawn; the outcome is its Action Log row.
  void align_node(ReconId source, ReconId target, orvane_core::analysis::alignment::reconstructions::AlignSource evidence,
                  bool estimate_scale);

  // Saving; refusals and failures come back to the caller, successes are logged.
  std::optional<std::string> write_node(ReconId id, const std::filesystem::path& target, bool relocate,
                                        std::optional<std::string> workspace_path);
  std::optional<std::string> save_node(ReconId id);
  std::optional<std::string> save_minimal_copy(ReconId id, const std::filesystem::path& target,
                                               std::optional<std::string> workspace_path);
  std::optional<std::string> minimal_copy_refusal(ReconId id, const std::filesystem::path& target) const;

  // The per-image menu record of a node, or nothing when it is not loaded.
  std::optional<image_menu::ImageMenu> image_menu(ReconId id) const;
  // Opens the file as the node's SIFT index, judged against the current version, with its Bench row.
  std::expected<std::filesystem::path, std::string> open_sift_index(ReconId id, const std::filesystem::path& path);
  // Why a build has nothing to index: no image of the node has a .sift file now.
  std::optional<std::string> sift_sources_refusal(ReconId id) const;
  // The index files beside a node, one slot each: no entry until the default file was looked for, an
  // entry holding nothing while none is open. Refusals of open and close are returned, not written.
  // Opens default files never looked for, and judges open ones again when the version changed.
  void refresh_index_files(ReconId id);
  // "Rebuild Index Files" while either file is open, else "Build Index Files".
  std::string index_files_build_label(ReconId id) const;
  std::optional<std::string> build_index_files_refusal(ReconId id) const;
  // Starts the build of both files (reusing the open SIFT index when it is still current); every
  // refusal is also written as a failed row.
  std::optional<std::string> start_build_index_files(ReconId id);
  // Opens the given files, and the default file of a kind not given.
  std::optional<std::string> open_index_files(ReconId id, std::optional<std::filesystem::path> sift_index_path,
                                              std::optional<std::filesystem::path> cluster_patches_path);
  std::optional<std::string> close_index_files(ReconId id);
  // Reads and judges a cluster-patch file without storing it.
  std::expected<ClusterPatches, std::string> load_cluster_patches(ReconId id, const std::filesystem::path& path) const;
  std::expected<std::filesystem::path, std::string> open_cluster_patches(ReconId id, const std::filesystem::path& path);
  // Judges the open cluster-patch file again when the version, the SIFT index or the image names changed.
  void recheck_cluster_patches(ReconId id);

  // Opening: open_files logs its refusals, start_open returns them.
  void open_files(const std::vector<std::filesystem::path>& paths);
  std::optional<std::string> start_open(const std::vector<std::filesystem::path>& paths);

  // What a photograph-reading job needs of the node's images; `wanted` names the photographs it reads.
  std::expected<edits::ViewSources, std::string> view_sources_for(ReconId id,
                                                                  const std::vector<std::uint32_t>& wanted) const;

  // Background edits. Each start logs the refusal it returns as a failed "edit" row; the landing logs
  // the rest.
  std::optional<std::string> start_bundle_adjust(ReconId id, orvane_core::edit::bundle_adjust::BundleAdjustOptions options);
  std::optional<std::string> start_retriangulate_all_points(ReconId id);
  std::optional<std::string> start_prune_covered_observations(ReconId id,
                                                              orvane_core::edit::prune_covered::PruneCoveredOptions options);
  std::optional<std::string> start_convert_to_embedded_patches(ReconId id);
  std::optional<std::string> start_add_image_to_tracks(ReconId id, std::uint32_t image);

  // The job bodies over what their starts captured; they never touch the model.
  static background::Job bundle_adjust_job(std::string label, orvane_core::reconstruction::EditedReconstruction edited,
                                           orvane_core::edit::bundle_adjust::BundleAdjustOptions options);
  static background::Job retriangulate_all_points_job(std::string label,
                                                      orvane_core::reconstruction::EditedReconstruction edited);
  static background::Job prune_covered_observations_job(std::string label,
                                                        orvane_core::reconstruction::EditedReconstruction edited,
                                                        orvane_core::edit::prune_covered::PruneCoveredOptions options);
  static background::Job convert_to_embedded_patches_job(
      std::string label, orvane_core::reconstruction::EditedReconstruction edited,
      std::shared_ptr<orvane_core::camera::photograph_cache::PhotographCache> cache);
  static background::Job add_image_to_tracks_job(std::string name, std::string label, edits::ViewSources sources,
                                                 orvane_core::reconstruction::EditedReconstruction edited,
                                                 std::uint32_t image);

  // The bench's job bodies.
  static background::Job bench_fit_job(bench_jobs::BenchInput input, orvane_core::bench::FitOptions options);
  static background::Job bench_stage_job(bench_jobs::BenchInput input, orvane_core::bench::StageKind stage,
                                         orvane_core::bench::FitOptions options);
  static background::Job bench_normal_job(bench_jobs::BenchInput input, bench_jobs::NormalRequest request);
  static background::Job bench_search_job(std::string label, orvane_core::bench::EditableTrack track,
                                          bench_jobs::DescriptorSearch search);
  static background::Job bench_geometry_search_job(bench_jobs::BenchInput input, std::size_t observation);
  static background::Job create_track_at_pixel_job(bench_jobs::PixelInput input, bench_jobs::PixelRequest request,
                                                   bench_jobs::Runner runner);
  static background::Job find_nearby_tracks_job(bench_jobs::PixelInput input, bench_jobs::PixelRequest request,
                                                bench_jobs::Runner runner);
  static background::Job build_index_files_job(std::string label, bench_jobs::IndexPlan plan,
                                               std::shared_ptr<const SiftIndex> current,
                                               bench_jobs::IndexBuilders builders = bench_jobs::index_builders());

  // The live evaluation (bench_evaluation.cpp), driven at both ends of every frame: collects an answer,
  // cancels a stale run, or starts the next reading. True when anything changed.
  bool drive_bench_evaluation();
  // Spawning stops and drops a run still going first; a thread that cannot start gives the sentence.
  std::optional<std::string> spawn_evaluation(bench::live::Inputs inputs, bench::live::Job job);
  std::optional<bench::live::Inputs> evaluation_inputs(const bench::live::Subject& subject) const;
  bench::live::Evaluation evaluation_of(const bench::live::Inputs& inputs) const;
  // The item's reading state; none when the node or the label is missing.
  std::optional<bench::live::Evaluation> bench_evaluation(ReconId recon, std::string_view label) const;
  bool bench_evaluation_running(ReconId recon, std::string_view label) const;
  bool viewed_evaluation_running() const;
  void record_failure(const bench::live::Inputs& inputs, std::string sentence);
  // The viewed point first, then the focused item, then every bench item in scene and bench order, that
  // is free and unread.
  // `settled_found`, when given, counts the settled readings whose items the walk met on their benches.
  std::optional<bench::live::Inputs> next_unevaluated(std::size_t* settled_found = nullptr) const;
  // Drops settled readings whose node or bench item is gone.
  void forget_settled_tracks();

  // Viewed tracks (viewed_tracks.cpp): the track Track View shows for a selected point off the bench.
  std::optional<ViewedKey> viewed_key() const;
  // Track View's draw hook: makes sure the viewed point has its entry.
  void refresh_viewed_track();
  // What the viewed bars propose for the viewed track's unpinned observations.
  std::optional<std::vector<std::optional<orvane_core::bench::Verdict>>> viewed_verdicts() const;

 private:
  std::optional<std::string> refuse_edit(std::string sentence);
  std::optional<std::string> refuse_bench(std::string sentence);
  std::optional<std::string> start_whole_edit(
      ReconId id, const background::Operation& operation, std::string_view prefix,
      std::optional<std::string> (*check)(const SceneNode&, const std::optional<std::string>&),
      std::move_only_function<background::Job(std::string, orvane_core::reconstruction::EditedReconstruction)> build);
  std::string label_of(ReconId id) const;
  void leave_focus_of_other_node(ReconId id);
  void log_selection(std::string_view topic, std::string text);
};

}  // namespace vyo_explorer::state
