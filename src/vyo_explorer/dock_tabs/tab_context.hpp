#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvane_progress/progress.hpp"
#include "vyo_explorer/action_log/action_log.hpp"
#include "vyo_explorer/dock/dock_state.hpp"
#include "vyo_explorer/dock_tabs/panels.hpp"
#include "vyo_explorer/dock/tab.hpp"
#include "vyo_explorer/viewer_3d/input.hpp"
#include "vyo_explorer/viewer_3d/overlay.hpp"
#include "vyo_explorer/viewer_3d/viewer_3d.hpp"

namespace vyo_explorer::state {
class AppState;
}
namespace vyo_explorer::scene_renderer {
class SceneRenderer;
}
namespace vyo_explorer::prompts {
class FileDialogs;
}

// The one tab viewer of the dock: for each visible tab, the panel that owns it is drawn with what it
// needs, and the requests it answers with are carried out in a fixed order.
namespace vyo_explorer::dock {

// The status line of the viewport: the newest row that is not a successful query, "MCP: " first when an
// agent made it.
std::optional<std::string> status_line(const action_log::ActionLog& log);

// "{target} is busy: {operation} is still running." when the running operation works on `recon`.
std::optional<std::string> busy_sentence(const state::AppState& app, std::optional<scene::ReconId> recon);

// Frames the points in the viewport with an animated move and records `label` as a View row; nothing
// happens while the viewport has no size or there is nothing to frame.
void zoom_to_fit(state::AppState& app, viewer_3d::Viewer3D& viewport, const scene::FitPoints& fit,
                 const std::string& label);

// Frames the world centres of every image of the camera: "Framed camera #{c} of {label}".
void zoom_to_fit_camera(state::AppState& app, viewer_3d::Viewer3D& viewport, scene::ReconId recon,
                        std::uint32_t camera);

// Puts the viewport into the image's camera view: turned toward the pixel when one is given, else
// switching with an animation when it already looks through one. Ends a camera lock first and gives the
// node whose moved camera that committed.
camera_lock::CommitOutcome look_through_toward(state::AppState& app, viewer_3d::Viewer3D& viewport,
                                               scene::ReconId recon, std::uint32_t image,
                                               std::optional<std::array<float, 2>> pixel = std::nullopt);

// The Track View header's Edit box, as the tab viewer decides it.
struct EditBox {
  bool ticked = false;
  std::string tooltip;
  std::optional<std::string> refusal;  // the box is disabled with this as its hover text
  bool operator==(const EditBox&) const = default;
};
EditBox track_edit_box(const state::AppState& app, scene::ReconId recon);
// The Track View's empty-state hint while no track is shown.
std::string track_view_hint(const state::AppState& app, scene::ReconId recon);

// The focused bench item's label when it belongs to the node.
std::optional<std::string> focused_item_label(const state::AppState& app, scene::ReconId recon);
// The label of the node's most recently edited item still on its bench.
std::optional<std::string> most_recent_item(const state::AppState& app, scene::ReconId recon);
// The item of the node's bench that came from the point, followed into the current version.
std::optional<std::string> bench_item_from_point(const state::AppState& app, scene::ReconId recon,
                                                 std::uint32_t point);

struct TabContext {
  state::AppState& app;
  viewer_3d::Viewer3D& viewport;
  Panels& panels;
  const scene_renderer::SceneRenderer* renderer = nullptr;
  std::optional<std::uint64_t> scene_texture{};
  std::optional<float> hover_depth{};
  viewer_3d::HoverTarget hover_target{};
  std::span<const viewer_3d::GestureEvent> gestures{};
  std::optional<std::array<std::uint32_t, 4>> gesture_counters{};
  bool touchpad_ok = false;
  std::optional<viewer_3d::ScrollInput> scroll{};
  // Set when the viewport drew its body this frame.
  bool viewport_drawn = false;
  std::optional<viewer_3d::ScreenRect> viewport_body{};
  // Set while a panel wants another frame soon.
  bool repaint = false;
  // The GUI pass's progress, under which the image panels time their reads.
  orvane_progress::Progress progress{};
  // The dock being drawn: the model's own is empty for the length of the pass.
  const DockState* live_dock = nullptr;
  // The file choosers the Scene tree's open requests ask; none: every chooser counts as cancelled.
  vyo_explorer::prompts::FileDialogs* dialogs = nullptr;
  // Where the panels upload their pictures; none: the panels' memory store.
  track_view::TextureStore* textures = nullptr;
  // When this frame's Alt press was made, in GUI time, as the window reported it; none: now.
  std::optional<double> alt_pressed_at{};

  static std::string_view title(Tab tab);
  // Draws the tab's body inside the current Dear ImGui window, in `body` (GUI points).
  void ui(Tab tab, const Rect& body);
  // The person closed the tab with its button.
  void on_close(Tab tab);
  // The edited track's requests that change its item (`label`, the one shown this frame), in their fixed
  // order; refusals go to the log.
  void apply_bench_requests(scene::ReconId recon, std::string label, const track_view::body::TrackBodyResponse& r);

 private:
  void show_viewer_3d(const Rect& body);
  void show_background_task();
  void show_image_detail(const Rect& body);
  void show_track_view();
  void show_scene();
  void reset_if_committed(camera_lock::CommitOutcome committed);
  // The Edit box: on focuses the selected point's item (putting the point on the bench first when it has
  // none) or the most recent one; off leaves the focused item.
  void set_editing(scene::ReconId recon, bool on);
  void show_edit_history();
  void show_image_browser();
  void show_camera_intrinsics();
};

// Carries out the Scene tree's requests of one frame, in their fixed order.
void apply_scene(TabContext& ctx, const scene_graph::TreeActions& actions);

}  // namespace vyo_explorer::dock
