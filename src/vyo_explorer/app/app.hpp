#pragma once

// The viewer's application object: the window with its OpenGL 4.5 context, Dear ImGui, the model, the
// viewport, the scene renderer and the MCP request receiver, and the one pass each frame runs.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vyo_explorer/app/event_loop.hpp"
#include "vyo_explorer/prompts/file_dialogs.hpp"
#include "vyo_explorer/app/input_events.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/app/run.hpp"
#include "vyo_explorer/dock_tabs/panels.hpp"
#include "vyo_explorer/mcp/input_queue.hpp"
#include "vyo_explorer/mcp/outcome.hpp"
#include "vyo_explorer/mcp/screenshot.hpp"
#include "vyo_explorer/mcp/server/queue.hpp"
#include "vyo_explorer/progress/collector.hpp"
#include "vyo_explorer/scene_renderer/scene_renderer.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/viewer_3d/viewer_3d.hpp"
#include "vyo_explorer/window/cursor.hpp"

struct GLFWwindow;
struct ImGuiContext;

namespace vyo_explorer {

namespace app {

// What the menus ask of the frame: close every node, quit, and quit with the unsaved-changes prompt.
struct MenuRequests {
  bool close_all = false;
  bool quit = false;
  bool quit_asked = false;
};

// One frame of synthetic pointer input, in GUI points.
struct PointerInput {
  float x = 0.0f, y = 0.0f;
  bool primary_down = false;
  bool alt = false;
  bool shift = false;
  bool secondary_down = false;
};

// The source of the selected point's track rays: node, point and the version serial.
struct TrackRaySource {
  scene::ReconId recon;
  std::uint32_t point = 0;
  std::uint64_t serial = 0;
  bool operator==(const TrackRaySource&) const = default;
};
std::optional<TrackRaySource> track_ray_source(const state::AppState& state);

// The change-detection caches of the upload step.
struct UploadCaches {
  std::optional<std::array<float, 2>> frustum_scale;  // length scale, frustum size
  std::optional<scene::ImageRef> selected_image;
  std::optional<scene::CameraRef> selected_camera;
  std::optional<scene::ImageRef> look_through;
  std::optional<TrackRaySource> track_key;
  bool colours_built = false;
  std::optional<std::optional<TrackRaySource>> track_rays;  // outer absent: never built
};

// What the last upload step did, for the frame's readers.
struct UploadReport {
  bool uploaded = false;
  std::uint32_t points_uploaded = 0;  // nodes whose base went up
  std::size_t mask_entries = 0;        // liveness words rewritten
  bool new_node = false;
  bool transform_changed = false;
  bool frusta_rebuilt = false;
  bool frusta_recoloured = false;
  bool track_rays_rebuilt = false;
};

}  // namespace app

class App {
 public:
  App(app::EventLoop& loop, state::AppState& state, std::optional<mcp::server::RequestReceiver> mcp_requests,
      bool no_default_layout);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // The first resume: opens the window unless one exists or a failure is recorded; a failure becomes
  // `fatal` and ends the loop.
  void resumed();
  // Creates the window and every GPU and GUI object; the failure's sentence otherwise.
  std::optional<std::string> open_window();
  // Runs the loop until it ends; frames run on demand.
  void run();
  // Called once, when the window has opened at the first resume (the shell prints the endpoint line).
  std::function<void()> window_opened;
  // One wait for events and, when asked for, one frame. False once the loop should end.
  bool pump(bool wait);

  // Window events.
  void close_requested();
  void resized(int width, int height);
  void request_redraw() { redraw_requested_ = true; }
  void user_event(const UserEvent& event);

  // The frame and its steps.
  void run_ui_and_paint();
  void prepare_uploads(const orvane_progress::Progress& progress);
  void process_pick_readback();

  // The agent's frame steps: synthetic input fed before the pass, the widgets read after it, the window
  // copied before the swap and the waiting replies answered at the end.
  void feed_synthetic_input();
  void after_gui_pass();
  std::optional<mcp::frame::SurfaceCopy> encode_screenshot_copy();
  void resolve_mcp_deferred(std::optional<mcp::frame::SurfaceCopy> copy);

  // Queues synthetic pointer frames (agents and tests drive the window this way).
  void push_input(app::PointerInput input) {
    input_queue_.push_back(input);
    redraw_requested_ = true;
  }

  // The window's own input, queued by its callbacks for the frames to take in order.
  void queue_window_event(const app::WindowEvent& event) {
    window_events_.push(event);
    redraw_requested_ = true;
  }
  std::size_t pending_window_events() const { return window_events_.size(); }
  std::uint64_t window_events_received() const { return window_events_.received(); }

  GLFWwindow* window() const { return window_; }
  bool exit_requested() const { return exit_requested_; }
  const std::optional<RunError>& fatal() const { return fatal_; }
  bool surface_readable() const { return surface_readable_; }
  std::uint64_t frames() const { return frames_; }
  const app::UploadReport& last_uploads() const { return last_uploads_; }
  scene_renderer::SceneRenderer* renderer() { return renderer_.get(); }
  // Where each frame's pointer cursor goes; null without a window.
  const window::CursorSink* cursor_sink() const { return cursor_sink_.get(); }

  state::AppState& state;
  viewer_3d::Viewer3D viewport;
  dock::Panels panels;
  // The viewport's body in GUI points when it was last drawn.
  std::optional<viewer_3d::ScreenRect> viewport_body;
  // Set by the GUI pass when the person quits; never cleared.
  bool quit_requested = false;
  // Requests made between frames (the window's close button); the next GUI pass takes them as its own.
  app::MenuRequests menu_requests;
  // The file choosers the menus ask; tests put scripted ones here.
  std::unique_ptr<prompts::FileDialogs> file_dialogs = std::make_unique<prompts::ZenityDialogs>();
  // The controls of the last GUI pass, for the widget listing.
  vyo_explorer::widgets::Registry widget_records;
  // How the window's pixels are read back (a test can ask for the BGRA order).
  mcp::frame::SurfaceFormat surface_format = mcp::frame::SurfaceFormat::Rgba8Unorm;
  bool no_default_layout = false;

 private:
  void handle_requests();
  void run_gui_pass();
  void dock_pass();
  // When this frame's Alt press was made, as the window reported it, in Dear ImGui's time.
  std::optional<double> alt_pressed_at() const;
  std::optional<std::uint64_t> scene_texture() const;
  void carry_out_requests();
  void load_fonts();
  void destroy_window();
  // The viewport's cursor when it asks for one, else the GUI's.
  void apply_cursor();
  // After the pass: whether Dear ImGui still has to show or size a window it began this frame, which it
  // does over the next frames, asking for no repaint. Characters typed in the frame a dialog opened go
  // back to the queue for the field that takes the keyboard next frame.
  bool gui_settling();

  app::EventLoop& loop_;
  app::EventLoopProxy proxy_;
  ImGuiContext* gui_ctx_ = nullptr;
  GLFWwindow* window_ = nullptr;
  bool gui_backends_ = false;
  std::unique_ptr<scene_renderer::SceneRenderer> renderer_;
  std::unique_ptr<window::CursorSink> cursor_sink_;
  std::unique_ptr<scene_renderer::GuiTextures> gui_textures_;
  // The panels' pictures; made with the window's GL context and dropped before it goes.
  std::unique_ptr<track_view::TextureStore> panel_textures_;
  progress::Collector frame_collector_{false};
  // The GUI pass phase's handle while the pass runs, under which the panels time their work.
  orvane_progress::Progress gui_progress_;
  std::optional<RunError> fatal_;
  std::string last_title_;
  std::optional<mcp::server::RequestReceiver> mcp_requests_;
  // Agent answers that land after a number of frames, with the channel each goes back on.
  struct WaitingAnswer {
    mcp::Deferred deferred;
    mcp::ReplySender reply;
  };
  std::vector<WaitingAnswer> waiting_answers_;
  std::deque<app::PointerInput> input_queue_;
  app::WindowEvents window_events_;
  // Screenshots and widget listings waiting for this frame's pass or picture.
  std::vector<WaitingAnswer> mcp_deferred_;
  mcp::input::InputQueue mcp_input_;
  // Where synthetic input left the pointer and its buttons; the pointer holds until the real one moves.
  struct SyntheticPointer {
    std::optional<std::array<float, 2>> at;
    std::array<float, 2> real_when_set{};
    std::array<bool, 3> down{};
  } synthetic_;
  app::UploadCaches caches_;
  app::UploadReport last_uploads_;
  std::optional<viewer_3d::PanelPixel> readback_pixel_;
  // What the last pick readback found under the pointer, for the viewport's hover line.
  std::optional<float> hover_depth_;
  viewer_3d::HoverTarget hover_target_;
  // Scratch lists the upload step refills each frame, kept to spare allocations.
  std::vector<scene::ReconId> loaded_ids_;
  std::vector<std::uint32_t> track_images_;
  bool surface_readable_ = false;
  bool redraw_requested_ = false;
  bool exit_requested_ = false;
  bool resumed_ = false;
  // Dear ImGui settles hover and layout one frame late: a frame with input asks for one more.
  int settle_frames_ = 0;
  // The windows' places and sizes as the last pass left them, and how many frames in a row followed
  // only because they changed.
  std::vector<std::array<float, 5>> window_shapes_;
  int gui_settle_run_ = 0;
  // A text field takes the keyboard in the next frame: typing waits a frame for it.
  bool hold_characters_ = false;
  // The window library's clock when Dear ImGui's clock last read it, at this frame's start.
  double frame_window_time_ = 0.0;
  std::uint64_t frames_ = 0;
};

}  // namespace vyo_explorer
