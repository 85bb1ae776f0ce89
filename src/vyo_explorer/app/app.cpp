/*
 * Owns the viewer's window, its OpenGL context and the Dear ImGui context, and runs the loop that
 * turns input into frames. The constructor prepares the GUI context and fonts without a window;
 * `resumed` then opens the window once, and `pump` handles events and paints until an exit is
 * requested. GLFW callbacks find the App through the window's user pointer and mostly just queue
 * an event or ask for a redraw, leaving the work to the next frame. Teardown runs while the
 * context is current, because the GL objects belong to it.
 */
#include "vyo_explorer/app/app.hpp"
#include "vyo_explorer/window/glfw_cursor.hpp"

#include "vyo_explorer/scene_renderer/gl_objects.hpp"

#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <spdlog/spdlog.h>

#include "vyo_explorer/app/gl_textures.hpp"
#include "vyo_explorer/app/press_times.hpp"
#include "vyo_explorer/prompts/prompts.hpp"
#include "vyo_explorer/layout/layout_application.hpp"
#include "vyo_explorer/image_detail/image_detail.hpp"
#include "vyo_explorer/layout/layout.hpp"
#include "vyo_explorer/window/glfw_window_host.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <initializer_list>

namespace vyo_explorer {

namespace {

inline constexpr const char* FONT_PATH = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr float FONT_SIZE = 15.0f;
inline constexpr const char* MONO_FONT_PATH = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// Latin, Greek (β, θ, Δ), punctuation (… •), arrows (→), mathematical operators (∞), geometric shapes (▶)
// and the gear (⚙).
const ImWchar* glyph_ranges() {
  static const ImWchar ranges[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x2010, 0x206F, 0x2190, 0x21FF,
                                   0x2200, 0x22FF, 0x25A0, 0x25FF, 0x2699, 0x2699, 0};
  return ranges;
}

// DejaVu has no ⏵ (U+23F5), which Track View's stage button reads with; the atlas gets a drawn one.
constexpr ImWchar PLAY_TRIANGLE = 0x23F5;

// Only reserves a rectangle in the atlas and returns its index, so it has to run before the atlas
// is built; the pixels are painted afterwards. At size 15 the side is lround(8.25) = 8, the
// advance 10 and the vertical offset round(3.5 + 1.5) = 5.
int add_play_triangle(ImFontAtlas& atlas, ImFont* font, float size) {
  const int side = std::max(4, static_cast<int>(std::lround(size * 0.55f)));
  return atlas.AddCustomRectFontGlyph(font, PLAY_TRIANGLE, side, side, static_cast<float>(side) + 2.0f,
                                      ImVec2(1.0f, std::round((size - side) * 0.5f + size * 0.1f)));
}

// Fills the glyph rectangles with a right-pointing triangle, its edges antialiased by coverage.
void paint_play_triangles(ImFontAtlas& atlas, std::initializer_list<int> rects) {
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  // The atlas keeps this RGBA copy, so the OpenGL backend later uploads the pixels painted here.
  // The rectangles have positions only once the atlas is built.
  atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
  for (const int index : rects) {
    // A negative index stands for a font that was not loaded.
    if (index < 0) continue;
    const ImFontAtlasCustomRect* r = atlas.GetCustomRectByIndex(index);
    const float w = r->Width, h = r->Height;
    for (int y = 0; y < r->Height; ++y) {
      for (int x = 0; x < r->Width; ++x) {
        // Four by four samples of the triangle (0, 0), (w, h/2), (0, h).
        int inside = 0;
        for (int sy = 0; sy < 4; ++sy) {
          for (int sx = 0; sx < 4; ++sx) {
            const float px = x + (sx + 0.5f) / 4, py = y + (sy + 0.5f) / 4;
            // The half height shrinks linearly from h/2 at the left edge to 0 at the tip. In an 8
            // by 8 glyph at px = 4 it is 2, so samples with py from 2 to 6 count.
            if (std::fabs(py - h / 2) <= (h / 2) * (1.0f - px / w)) ++inside;
          }
        }
        // The atlas is one image with rows `width` pixels long, so the glyph's own x and y are
        // offset by its rectangle. Colour stays white and coverage goes into alpha: 8 of 16
        // samples give 127.
        auto* out = reinterpret_cast<ImU32*>(pixels) + (r->Y + y) * width + (r->X + x);
        *out = IM_COL32(255, 255, 255, inside * 255 / 16);
      }
    }
  }
}

// The renderer's final image as Dear ImGui's OpenGL backend names textures: the GL name itself.
class GlGuiTextures final : public scene_renderer::GuiTextures {
 public:
  std::uint64_t register_native_texture(GLuint texture, bool) override { return texture; }
  void update_native_texture(std::uint64_t, GLuint, bool) override {}
};

App* app_of(GLFWwindow* window) { return static_cast<App*>(glfwGetWindowUserPointer(window)); }

// Any input asks for a frame.
void on_input(GLFWwindow* window) {
  if (App* a = app_of(window)) a->request_redraw();
}

// Keeps the event for a later frame instead of acting inside the callback; `pump` goes on asking
// for frames while the App's queues hold anything.
void queue_event(GLFWwindow* window, const app::WindowEvent& event) {
  if (App* a = app_of(window)) a->queue_window_event(event);
}

}  // namespace

App::App(app::EventLoop& loop, state::AppState& model, std::optional<mcp::server::RequestReceiver> mcp_requests,
         bool no_default_layout_flag)
    : state(model),
      no_default_layout(no_default_layout_flag),
      loop_(loop),
      proxy_(loop.proxy()),
      mcp_requests_(std::move(mcp_requests)) {
  viewport.attach_lock(state.camera_lock);
  IMGUI_CHECKVERSION();
  gui_ctx_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(gui_ctx_);
  ImGuiIO& io = ImGui::GetIO();
  // Null file names stop Dear ImGui from reading or writing its own settings and log files; the
  // panel layout is loaded in `open_window` instead.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  ImGui::StyleColorsDark();
  load_fonts();
}

App::~App() {
  // The window goes first, since shutting down the GUI backends needs the Dear ImGui context still
  // alive.
  destroy_window();
  if (gui_ctx_ != nullptr) ImGui::DestroyContext(gui_ctx_);
}

// Falls back to Dear ImGui's built-in font, with a row in the action log, unless the body font
// loads. The monospace face is optional: without it the body font is still used and nothing is
// logged.
void App::load_fonts() {
  ImGuiIO& io = ImGui::GetIO();
  std::error_code ec;
  if (std::filesystem::is_regular_file(FONT_PATH, ec)) {
    ImFontConfig config;
    config.OversampleH = 2;
    if (ImFont* body = io.Fonts->AddFontFromFileTTF(FONT_PATH, FONT_SIZE, &config, glyph_ranges())) {
      const int body_triangle = add_play_triangle(*io.Fonts, body, FONT_SIZE);
      int mono_triangle = -1;
      // The Camera Intrinsics panel's number columns line up in a monospace face.
      if (std::filesystem::is_regular_file(MONO_FONT_PATH, ec)) {
        ImFontConfig mono;
        mono.OversampleH = 2;
        if (ImFont* face = io.Fonts->AddFontFromFileTTF(MONO_FONT_PATH, FONT_SIZE - 1.0f, &mono, glyph_ranges())) {
          mono_triangle = add_play_triangle(*io.Fonts, face, FONT_SIZE - 1.0f);
        }
      }
      // Building assigns the reserved rectangles their places, so painting has to follow it.
      if (io.Fonts->Build()) paint_play_triangles(*io.Fonts, {body_triangle, mono_triangle});
      return;
    }
  }
  io.Fonts->AddFontDefault();
  // One format call: GCC 12 warns falsely (-Warray-bounds) on a chain of std::string additions here.
  state.action_log.record_at(state.action_log.clock().wall(), action_log::Kind::Session, std::nullopt, true,
                             fmt::format("DejaVu Sans is missing at {}, so the viewer uses Dear ImGui's default "
                                         "font, which lacks some symbols.",
                                         FONT_PATH));
}

// Also cleans up after an `open_window` that stopped halfway: members not yet created reset to
// nothing, and `gui_backends_` tells whether both backends started. A second call returns at once
// because `window_` is null.
void App::destroy_window() {
  if (window_ == nullptr) return;
  // GL deletions act on the current context, so this window's has to be current before the
  // textures and renderer are released.
  glfwMakeContextCurrent(window_);
  // The photograph panel's textures belong to this context.
  panels.image_detail.drawn.reset();
  panel_textures_.reset();
  renderer_.reset();
  cursor_sink_.reset();
  if (gui_backends_) {
    ImGui::SetCurrentContext(gui_ctx_);
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    gui_backends_ = false;
  }
  glfwMakeContextCurrent(nullptr);
  glfwDestroyWindow(window_);
  window_ = nullptr;
}

// Returns a message on failure and nothing on success. It leaves a partly opened window behind on
// failure, which `resumed` passes to `destroy_window`.
std::optional<std::string> App::open_window() {
  glfwDefaultWindowHints();
  // The window stays hidden until the renderer is ready and the saved layout has been loaded, so
  // no half-prepared state is seen.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 4);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 5);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  // Reading the error clears it, so one left by an earlier call is not taken for a failure of the
  // window creation.
  glfwGetError(nullptr);
  window_ = glfwCreateWindow(1280, 720, "VyO Explorer", nullptr, nullptr);
  if (window_ == nullptr) return "Could not create the viewer's window: " + app::window_layer_error();
  last_title_ = "VyO Explorer";
  // Set before the callbacks are installed, since they reach the App only through this pointer.
  glfwSetWindowUserPointer(window_, this);
  glfwSetWindowSizeLimits(window_, 800, 600, GLFW_DONT_CARE, GLFW_DONT_CARE);
  glfwMakeContextCurrent(window_);
  glfwSwapInterval(1);

  GLint major = 0, minor = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  glGetIntegerv(GL_MINOR_VERSION, &minor);
  if (major < 4 || (major == 4 && minor < 5)) {
    return "Could not create the GPU device: the window's OpenGL context is version " + std::to_string(major) +
           "." + std::to_string(minor) + ", and the viewer needs 4.5.";
  }
  int fb_w = 0, fb_h = 0;
  glfwGetFramebufferSize(window_, &fb_w, &fb_h);
  (void)fb_w;
  (void)fb_h;
  // The default framebuffer can always be read back.
  surface_readable_ = true;
  spdlog::debug("surface RGBA8, readable: {}", surface_readable_);

  glfwSetWindowCloseCallback(window_, [](GLFWwindow* w) {
    if (App* a = app_of(w)) a->close_requested();
  });
  glfwSetFramebufferSizeCallback(window_, [](GLFWwindow* w, int width, int height) {
    if (App* a = app_of(w)) a->resized(width, height);
  });
  glfwSetWindowRefreshCallback(window_, [](GLFWwindow* w) { on_input(w); });
  // Input is queued, not handed to Dear ImGui at once, so that no press shorter than a frame is lost.
  glfwSetCursorPosCallback(window_, [](GLFWwindow* w, double x, double y) {
    queue_event(w, {.kind = app::WindowEvent::Kind::Move, .x = float(x), .y = float(y)});
  });
  // A press keeps the time it was made, however long the frame it waited through.
  app::press_times::install();
  glfwSetMouseButtonCallback(window_, [](GLFWwindow* w, int button, int action, int) {
    const bool down = action == GLFW_PRESS;
    // Only a press asks for its recorded time; a release is stamped with the moment the callback
    // runs.
    const double now = glfwGetTime();
    queue_event(w, {.kind = app::WindowEvent::Kind::Button, .code = button, .down = down,
                    .time = down ? app::press_times::take(app::press_times::Kind::Button, button, now) : now});
  });
  glfwSetScrollCallback(window_, [](GLFWwindow* w, double x, double y) {
    queue_event(w, {.kind = app::WindowEvent::Kind::Scroll, .x = float(x), .y = float(y)});
  });
  glfwSetKeyCallback(window_, [](GLFWwindow* w, int key, int scancode, int action, int) {
    // Dear ImGui times the repeats of a held key itself.
    if (action == GLFW_REPEAT) return on_input(w);
    const bool down = action == GLFW_PRESS;
    const double now = glfwGetTime();
    // The press time is looked up by scancode, while the queued event carries GLFW's key code.
    queue_event(w, {.kind = app::WindowEvent::Kind::Key, .code = key, .down = down,
                    .time = down ? app::press_times::take(app::press_times::Kind::Key, scancode, now) : now});
  });
  glfwSetCharCallback(window_, [](GLFWwindow* w, unsigned int c) {
    queue_event(w, {.kind = app::WindowEvent::Kind::Char, .ch = c});
  });
  glfwSetWindowFocusCallback(window_, [](GLFWwindow* w, int focused) {
    queue_event(w, {.kind = app::WindowEvent::Kind::Focus, .down = focused != 0});
  });
  glfwSetCursorEnterCallback(window_, [](GLFWwindow* w, int entered) {
    // Forwarded by hand because the backend installs no callbacks of its own.
    ImGui_ImplGlfw_CursorEnterCallback(w, entered);
    if (entered)
      on_input(w);
    else
      queue_event(w, {.kind = app::WindowEvent::Kind::Leave});
  });

  ImGui::SetCurrentContext(gui_ctx_);
  // False keeps the backend from installing its callbacks, which would feed Dear ImGui directly
  // and bypass the queue.
  if (!ImGui_ImplGlfw_InitForOpenGL(window_, false)) {
    return std::string("Could not create the GPU device: Dear ImGui's window integration did not start.");
  }
  if (!ImGui_ImplOpenGL3_Init("#version 450")) {
    // `gui_backends_` is still false here, so `destroy_window` would skip this shutdown; the half
    // that did start has to be ended now.
    ImGui_ImplGlfw_Shutdown();
    return std::string("Could not create the GPU device: Dear ImGui's OpenGL renderer did not start.");
  }
  gui_backends_ = true;
  // The frame sets the cursor itself: Dear ImGui's backend knows only GLFW 3.3's few standard shapes.
  ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
  cursor_sink_ = std::make_unique<window::GlfwCursorSink>(window_);

  renderer_ = std::make_unique<scene_renderer::SceneRenderer>();
  gui_textures_ = std::make_unique<GlGuiTextures>();
  panel_textures_ = std::make_unique<app::GlTextures>();
  panels.image_detail.drawn = std::make_shared<image_detail::ImageDetail>();
  panels.image_detail.drawn->textures = image_detail::photo_textures_in(*panel_textures_);
  renderer_->ensure_pipelines(orvane_progress::Progress::none());

  // The saved layout, when one exists as a file; a missing one is skipped without a row.
  if (!no_default_layout) {
    if (const std::optional<std::string> path = layout::default_layout_path()) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(*path, ec)) {
        window::GlfwWindowHost host(window_);
        dock::load_layout_file(state.dock, state.window, state.action_log, host, *path);
      }
    }
  }

  glfwShowWindow(window_);
  request_redraw();
  return std::nullopt;
}

// Opens the window at most once, however often it is called. A failure is stored in `fatal_` with
// code 1 and requests an exit, so the next `pump` returns false before it can paint without a
// window.
void App::resumed() {
  if (resumed_) return;
  resumed_ = true;
  if (window_ != nullptr || fatal_) return;
  if (auto failure = open_window()) {
    destroy_window();
    fatal_ = RunError{std::move(*failure), 1};
    exit_requested_ = true;
    return;
  }
  if (window_opened) window_opened();
}

void App::close_requested() {
  if (window_ == nullptr) return;
  if (close_prompt::any_would_lose_work(state)) {
    // Unsaved work: the close is a Quit for the next frame, which asks about it first.
    glfwSetWindowShouldClose(window_, GLFW_FALSE);
    menu_requests.quit = true;
    menu_requests.quit_asked = true;
    request_redraw();
    return;
  }
  exit_requested_ = true;
}

void App::resized(int width, int height) {
  // The default framebuffer follows the window; a zero side (minimised) only skips frames.
  if (width > 0 && height > 0) request_redraw();
}

// The event's content is not used; its arrival just asks for a frame.
void App::user_event(const UserEvent&) {
  if (window_ != nullptr) request_redraw();
}

// Handles one round of events and paints at most one frame; false means the loop should end. With
// `wait` set it blocks only when no redraw or settling frame is due, otherwise it polls so that
// the frame is not held up.
bool App::pump(bool wait) {
  if (exit_requested_) return false;
  if (wait && !redraw_requested_ && settle_frames_ == 0) {
    glfwWaitEvents();
  } else {
    glfwPollEvents();
  }
  app::press_times::delivered();
  for (const UserEvent& e : loop_.take_events()) user_event(e);
  // A callback or event handled just above may have asked to exit, in which case no further frame
  // is painted.
  if (exit_requested_) return false;
  if (redraw_requested_ || settle_frames_ > 0) {
    // Each requested frame is followed by one settling frame: the request sets the count to 1, the
    // next round paints again and lowers it to 0, and the round after may block.
    if (redraw_requested_) settle_frames_ = 1;
    else --settle_frames_;
    // Cleared before painting so that a redraw requested during the frame survives into the next
    // round.
    redraw_requested_ = false;
    run_ui_and_paint();
    // Input left over after this frame needs another one; without this the loop could block with
    // events still queued.
    if (!input_queue_.empty() || !window_events_.empty() || viewport.click_request) redraw_requested_ = true;
    if (quit_requested) exit_requested_ = true;
  }
  return !exit_requested_;
}

void App::run() {
  // Has to come before the first `pump`, which paints and expects the window to exist.
  resumed();
  while (pump(true)) {
  }
  loop_.end();
}

}  // namespace vyo_explorer
