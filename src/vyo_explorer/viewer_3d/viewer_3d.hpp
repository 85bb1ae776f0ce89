#pragma once

// The "3D Viewer" dock panel: the record that owns the viewport camera and every piece of per-viewport
// interaction state, and `show`, run once per frame for the reconstruction the panel shows. `show`
// draws the renderer's image of the scene into the panel body, turns pointer, wheel, gesture and key
// input into camera moves, steps the camera animation, leaves the pick requests the frame reads back
// after presenting, and paints the overlays (grid, axes, gizmo, lock banner, statistics, status,
// position, hover line, controls help). `show_hud` draws the display controls in the top-right corner.

#include <imgui.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vyo_explorer/document/scene_node.hpp"
#include "vyo_explorer/state/point_gesture.hpp"
#include "vyo_explorer/viewer_3d/bench_track/context.hpp"
#include "vyo_explorer/viewport_camera/camera_animation.hpp"
#include "vyo_explorer/viewport_camera/camera_lock.hpp"
#include "vyo_explorer/viewport_camera/camera_views.hpp"
#include "vyo_explorer/viewer_3d/input.hpp"
#include "vyo_explorer/viewer_3d/overlay.hpp"
#include "vyo_explorer/viewport_camera/viewport_camera.hpp"

namespace vyo_explorer::state {
class AppState;
}
namespace vyo_explorer::scene_renderer {
class SceneRenderer;
}
namespace vyo_explorer::widgets {
struct Response;
}

namespace vyo_explorer::viewer_3d {

using bench_track::BenchContext;
using camera::ScreenRect;

// What a finished handle drag hands the dock: the patch edit, or a click on a mark.
struct MarkClick {
  std::size_t observation = 0;
};
using BenchOutcome = std::variant<::vyo_explorer::bench::PatchEdit, MarkClick>;

// What the open context menu is about.
struct PatchTarget {
  scene::ReconId recon;
};
struct PointTarget {
  scene::ReconId recon;
  std::uint32_t point = 0;
};
using PopupTarget = std::variant<std::monostate, PatchTarget, PointTarget>;

// One entry of the context menu drawn this frame: its label and its rectangle in points (x, y, w, h).
struct MenuEntry {
  std::string label;
  std::array<float, 4> rect{};
};

// A pixel of the panel in physical pixels from its top-left corner.
struct PanelPixel {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool operator==(const PanelPixel&) const = default;
};

// What `show` takes beside Dear ImGui's frame state (pointer, buttons, keys, modifiers, time step, GUI
// scale, all read from ImGui::GetIO()) and the application state.
struct ShowInputs {
  scene::ReconId node;  // the reconstruction the panel shows
  ScreenRect body;      // the panel body in GUI points; the panel takes all of it
  // The renderer whose finished image is drawn into the body (its GUI texture id); none fills the body
  // with the background colour.
  const scene_renderer::SceneRenderer* renderer = nullptr;
  // The scene image's GUI texture id; when given it is drawn in place of the renderer's own id.
  std::optional<std::uint64_t> scene_texture;
  std::optional<float> hover_depth;       // distance of the surface under the pointer, last readback
  HoverTarget hover_target;               // what the last readback found under the pointer
  std::optional<std::string> status_line;  // drawn under the statistics line (the newest log row)
  std::optional<std::string> busy;         // drawn under the status line while the node is busy
  std::optional<std::string> making;       // drawn under those while the node's patch bitmaps are made
  std::optional<ScrollInput> scroll;      // the frame's wheel input; none: taken from Dear ImGui's frame
  std::span<const GestureEvent> gestures;  // the frame's touchpad gestures
  float zoom_factor = 1.0f;               // the frame's pinch zoom factor (1: none)
  // When this frame's Alt press was made, in GUI time, as the window reported it; none: now.
  std::optional<double> alt_pressed_at;
  // The node's focused bench track, when it has one.
  const BenchContext* bench = nullptr;
};

struct Viewer3D {
  std::optional<CameraView> camera_view;
  std::optional<double> target_flash;  // GUI time the target indicator's flash started
  CameraAnimation animation;
  std::optional<bench_track::Drag> bench_drag;
  std::vector<MenuEntry> menu_entries;
  std::optional<bench_track::Figure> bench_figure;  // built this frame, uploaded by the renderer next frame
  std::optional<BenchOutcome> bench_outcome;        // taken by the dock right after show
  camera::ViewportCamera camera;
  std::array<std::uint32_t, 2> viewport_px{0, 0};  // the body's size in physical pixels at the last show
  double last_alt_press = -1.0;
  double target_spin = 0.0;  // radians in [0, 2π)
  ScreenRect click_rect{{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()},
                        {-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}};
  double righting_speed = 0.0;
  std::optional<PanelPixel> hover_request;  // the pixel under the pointer to read back this frame
  std::optional<PanelPixel> click_request;  // the pixel of a primary click to read back
  std::optional<ScreenRect> hud_rect;       // the display controls' area in the last frame
  float target_opacity = 0.0f;
  std::array<float, 3> target_view{0.0f, 0.0f, 5.0f};  // orbit target in camera space: x, y, −z
  float time = 0.0f;
  std::array<float, 2> target_pulse{1.0f, 1.0f};
  float click_pixels_per_point = 1.0f;
  bool fitted = false;
  bool alt_down = false;
  bool alt_was_down = false;
  bool target_pinned = false;
  bool target_visible = false;
  bool click_alt = false;
  bool click_double = false;
  bool flying = false;
  bool free_look_drag = false;
  bool hud_expanded = true;
  bool hud_opened_small = false;
  bool maintain_z_up = true;
  // Another frame is wanted soon (an animation, a fade, flying, the levelling); rewritten by each show.
  bool repaint = false;
  // Left by the popups while the panel is drawn, carried out after the whole dock was drawn.
  std::optional<state::PointGesture> point_gesture;
  // The node and the reframe mode (0..3 in PatchReframe order); 255 asks for nothing.
  scene::ReconId patch_reframe_node;
  std::uint8_t patch_reframe = 255;
  PopupTarget popup_target;
  // The cursor the panel asks for this frame; none leaves it to the GUI.
  std::optional<window::Cursor> cursor;

  // One frame of the panel inside the current Dear ImGui window, for the node `in.node` of `app`.
  void show(state::AppState& app, const ShowInputs& in);

  // The display controls in the top-right corner of `available`; records `hud_rect`. The gesture
  // counters and the touchpad flag are only printed (Debug section).
  void show_hud(state::AppState& app, const ScreenRect& available,
                std::optional<std::array<std::uint32_t, 4>> gesture_counters, bool touchpad_ok);
  // The six sections of the display controls.
  void hud_sections(state::AppState& app, std::optional<std::array<std::uint32_t, 4>> gesture_counters,
                    bool touchpad_ok);

  // Period / Comma: steps the selected image of the selected reconstruction, wrapping at the ends.
  void handle_image_step(state::AppState& app);
  // Close / Open bracket: selects the next / previous reconstruction, keeping the image by name.
  void handle_recon_step(state::AppState& app);

  // The node-coordinate point that the pointer at `pointer` stands for while `hit` is dragged.
  std::optional<bench_track::Vec3> bench_ray_point(const ScreenRect& rect, const orvane_core::bench::OrientedPatch& patch,
                                                   const bench_track::Se3Transform& inverse_display,
                                                   const bench_track::HandleHit& hit, ImVec2 pointer) const;

  // Leaves the camera view, unless a camera lock holds it.
  void leave_camera_view();

  // The camera state the camera lock and the agent's view commands move.
  ViewportMotion motion();
  // The model's camera lock, which the panel reads (each show attaches its model's).
  void attach_lock(const std::optional<camera_lock::CameraLock>& lock) { lock_ = &lock; }

 private:
  friend struct PanelFrame;
  // The pointer drag, wheel, pinch, gestures, fly keys and keys of one frame.
  void handle_input(state::AppState& app, const scene::SceneNode& node, const ShowInputs& in,
                    const ScreenRect& body, bool panel_dragged, bool skip_drag);
  void handle_drag(const ScreenRect& body, ImVec2 delta, const Modifiers& held);
  // Handle drags of the focused bench track; true when the camera drag and click must wait this frame.
  bool handle_bench_drag(const ShowInputs& in, const ScreenRect& body);
  // The figure of the focused bench track, with the running drag's preview applied.
  void build_bench_figure(const ShowInputs& in);
  // The point and patch menus of a secondary click.
  void show_popups(const ShowInputs& in, const ScreenRect& body,
                   const vyo_explorer::widgets::Response& panel);
  void show_point_entries(const PointTarget& target, const ShowInputs& in, bool open_now, bool close_now);
  void show_patch_entries(const PatchTarget& target, const ShowInputs& in, bool open_now, bool close_now);
  void handle_wheel(const ScreenRect& body, const ScrollInput& scroll);
  void handle_pinch(float zoom_factor, const Modifiers& held);
  void handle_gesture(const ScreenRect& body, const GestureEvent& g, const Modifiers& held);
  void handle_flying(state::AppState& app, const Modifiers& held, double dt);
  void handle_keys(state::AppState& app, const scene::SceneNode& node, const ScreenRect& body,
                   const Modifiers& held);

  // Camera arithmetic the bindings share.
  void dolly(double factor);             // distance ← max(distance·factor, 0.1), target kept
  void move_target(double factor);       // distance ← max(distance·factor, 0.1), eye kept
  void scale_fov(double factor);         // field of view ← clamp(fov·factor)
  // The lock lives in the model; the panel reads the one it was last shown with.
  bool locked() const { return lock_ != nullptr && lock_->has_value(); }

  const std::optional<camera_lock::CameraLock>* lock_ = nullptr;

  bool press_was_double_ = false;  // the press of the running primary click was a double click
  float hud_height_ = 0.0f;        // the open display controls' height last frame
};

// The image's node as the camera views read it.
NodeFrame node_frame(const scene::SceneNode& node);

}  // namespace vyo_explorer::viewer_3d
