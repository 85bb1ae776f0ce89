// The viewport panel drawn in a real window under a private X server, read back from the screen.

#include "vyo_explorer/scene_renderer/scene_renderer.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui/backends/imgui_impl_glfw.h>
#include <imgui/backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "orvane_core/camera/codecs/codecs.hpp"
#include "vyo_explorer/viewer_3d/hud.hpp"
#include "vyo_explorer/viewer_3d/panel_test_support.hpp"
#include "vyo_explorer/window/test_display.hpp"

// GLFW's native accessors; its own header wants the XRandR headers.
extern "C" ::Window glfwGetX11Window(GLFWwindow* window);
extern "C" ::Display* glfwGetX11Display();

namespace vyo_explorer::viewer_3d {
namespace {

using orvane_core::camera::image::ImageU8;
using test_support::Panel;

struct Rgb {
  int r, g, b;
};

// A window of the given size showing the panel in its whole client area, drawn through Dear ImGui's
// GLFW and OpenGL 3 backends.
class PanelWindow {
 public:
  // `gl_major`.`gl_minor` core: 4.5 for the scene renderer.
  PanelWindow(int width, int height, int gl_major = 3, int gl_minor = 3) : width_(width), height_(height) {
    if (!display_.ready()) return;
    if (const char* old = std::getenv("DISPLAY")) saved_display_ = old;
    setenv("DISPLAY", display_.name().c_str(), 1);
    if (!glfwInit()) return;
    glfw_up_ = true;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, gl_major);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, gl_minor);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    window_ = glfwCreateWindow(width, height, "viewport test", nullptr, nullptr);
    if (window_ == nullptr) return;
    glfwMakeContextCurrent(window_);
    glfwSwapInterval(0);
    viewport_ = reinterpret_cast<void (*)(int, int, int, int)>(glfwGetProcAddress("glViewport"));
    clear_colour_ = reinterpret_cast<void (*)(float, float, float, float)>(glfwGetProcAddress("glClearColor"));
    clear_ = reinterpret_cast<void (*)(unsigned)>(glfwGetProcAddress("glClear"));
    finish_ = reinterpret_cast<void (*)()>(glfwGetProcAddress("glFinish"));
    x_ = XOpenDisplay(display_.name().c_str());
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    // The viewer's font with the symbols the panel shows (∞, °, —, ⚙).
    static const ImWchar ranges[] = {0x0020, 0x00FF, 0x2014, 0x2014, 0x221E, 0x221E, 0x2699, 0x2699, 0};
    const char* dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (std::filesystem::exists(dejavu)) io.Fonts->AddFontFromFileTTF(dejavu, 14.0f, nullptr, ranges);
    ImGui_ImplGlfw_InitForOpenGL(window_, false);
    ImGui_ImplOpenGL3_Init("#version 330 core");
    ready_ = x_ != nullptr && viewport_ && clear_colour_ && clear_ && finish_;
  }

  ~PanelWindow() {
    if (context_ != nullptr) {
      ImGui_ImplOpenGL3_Shutdown();
      ImGui_ImplGlfw_Shutdown();
      ImGui::DestroyContext(context_);
    }
    if (x_ != nullptr) XCloseDisplay(x_);
    if (window_ != nullptr) glfwDestroyWindow(window_);
    if (glfw_up_) glfwTerminate();
    if (saved_display_) {
      setenv("DISPLAY", saved_display_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }

  bool ready() const { return ready_; }

  // Routes the panel's frames through the window's backends.
  void attach(Panel& panel, const std::function<void()>& scene = {}) {
    panel.before_frame = [] {
      glfwPollEvents();
      ImGui_ImplOpenGL3_NewFrame();
      ImGui_ImplGlfw_NewFrame();
    };
    panel.after_frame = [this, scene] {
      if (scene) scene();
      int w = 0, h = 0;
      glfwGetFramebufferSize(window_, &w, &h);
      viewport_(0, 0, w, h);
      clear_colour_(0.0f, 0.0f, 0.0f, 1.0f);
      clear_(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      glfwSwapBuffers(window_);
      finish_();
    };
    panel.body = ScreenRect{{0.0f, 0.0f}, {static_cast<float>(width_), static_cast<float>(height_)}};
  }

  // The client area as the screen shows it.
  bool viewable() const { return window::test_display::viewable(x_, glfwGetX11Window(window_)); }
  // The window's own requests (its drawing among them) are done.
  void sync() const { XSync(glfwGetX11Display(), xlib::no); }
  std::optional<ImageU8> capture() {
    sync();
    int x = 0, y = 0;
    glfwGetWindowPos(window_, &x, &y);
    return window::test_display::capture_root(x_, x, y, width_, height_);
  }

 private:
  window::test_display::PrivateDisplay display_;
  std::optional<std::string> saved_display_;
  int width_, height_;
  bool glfw_up_ = false;
  bool ready_ = false;
  GLFWwindow* window_ = nullptr;
  Display* x_ = nullptr;
  ImGuiContext* context_ = nullptr;
  void (*viewport_)(int, int, int, int) = nullptr;
  void (*clear_colour_)(float, float, float, float) = nullptr;
  void (*clear_)(unsigned) = nullptr;
  void (*finish_)() = nullptr;
};

Rgb at(const ImageU8& image, int x, int y) {
  const std::uint8_t* p = image.bytes().data() + (static_cast<std::size_t>(y) * image.width() + x) * 3;
  return {p[0], p[1], p[2]};
}

bool near(const Rgb& c, const Rgb& want, int tolerance) {
  return std::abs(c.r - want.r) <= tolerance && std::abs(c.g - want.g) <= tolerance &&
         std::abs(c.b - want.b) <= tolerance;
}

// The share of the region's pixels within `tolerance` of `want`.
double share_of(const ImageU8& image, int x0, int y0, int x1, int y1, const Rgb& want, int tolerance) {
  long hits = 0, all = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      ++all;
      if (near(at(image, x, y), want, tolerance)) ++hits;
    }
  return all == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(all);
}

void keep(const ImageU8& image, const std::string& name) {
  const char* dir = std::getenv("ORVANE_SCREENSHOT_DIR");
  const std::filesystem::path folder = dir != nullptr ? dir : ::testing::TempDir();
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(orvane_core::camera::codecs::write_png(folder / (name + ".png"), image).has_value());
}

// The frames it takes for the window manager to map the window and the screen to show the drawing.
std::optional<ImageU8> settled_capture(PanelWindow& window, Panel& panel) {
  for (int i = 0; i < 4; ++i) panel.frame();
  const auto deadline = std::chrono::steady_clock::now() + vyo_explorer::window::test_display::kDeadline;
  while (!window.viewable()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the window manager never mapped the window";
      return std::nullopt;
    }
    window.sync();
    panel.frame();
  }
  // Drawn once more on the mapped window: what was drawn before the mapping is not on the screen.
  panel.frame();
  return window.capture();
}

constexpr Rgb kBackground{30, 30, 35};

TEST(ViewportWindow, LargeViewportShowsTheOpenDisplayControlsTopRight) {
  PanelWindow window(800, 600);
  if (!window.ready()) GTEST_SKIP() << "no private display with OpenGL";
  Panel panel;
  window.attach(panel);
  panel.app.layer_grid = false;
  const auto plain = settled_capture(window, panel);
  ASSERT_TRUE(plain.has_value());
  keep(*plain, "viewport_hud_open");
  ASSERT_TRUE(panel.viewer.hud_rect.has_value());
  const ScreenRect hud = *panel.viewer.hud_rect;
  EXPECT_FLOAT_EQ(hud.max.x, 792.0f);
  EXPECT_FLOAT_EQ(hud.min.y, 8.0f);
  // Left of the panel the scene's background; inside its left margin the faded window fill, darker.
  EXPECT_GT(share_of(*plain, static_cast<int>(hud.min.x) - 60, 100, static_cast<int>(hud.min.x) - 20, 200, kBackground, 2),
            0.99);
  const Rgb fill = at(*plain, static_cast<int>(hud.min.x) + 4, static_cast<int>(hud.min.y + hud.max.y) / 2);
  EXPECT_LT(fill.r, kBackground.r - 6);
  EXPECT_GT(share_of(*plain, static_cast<int>(hud.min.x) + 2, static_cast<int>(hud.min.y) + 30,
                     static_cast<int>(hud.min.x) + 6, static_cast<int>(hud.max.y) - 30, fill, 2),
            0.99);
  // And the stretch right of the panel down to the corner stays background.
  EXPECT_GT(share_of(*plain, 794, 200, 800, 400, kBackground, 2), 0.99);

  // The grid on, seen from the start-up camera, with a status line and a hover line, for a look at the
  // whole panel.
  panel.inputs.status_line = "Framed four";
  panel.inputs.hover_target = HoverTarget{HoverTarget::Point, panel.node.value, 7};
  panel.inputs.hover_depth = 2.5f;
  panel.app.layer_grid = true;
  panel.viewer.camera = camera::ViewportCamera{};
  panel.viewer.maintain_z_up = false;
  const auto grid = settled_capture(window, panel);
  ASSERT_TRUE(grid.has_value());
  keep(*grid, "viewport_with_grid");
}

TEST(ViewportWindow, SmallViewportShowsOnlyTheGear) {
  PanelWindow window(471, 400);
  if (!window.ready()) GTEST_SKIP() << "no private display with OpenGL";
  Panel panel;
  window.attach(panel);
  panel.app.layer_grid = false;
  const auto shot = settled_capture(window, panel);
  ASSERT_TRUE(shot.has_value());
  keep(*shot, "viewport_hud_gear");
  ASSERT_TRUE(panel.viewer.hud_rect.has_value());
  const ScreenRect gear = *panel.viewer.hud_rect;
  EXPECT_FLOAT_EQ(gear.max.x, 463.0f);
  EXPECT_LT(gear.max.x - gear.min.x, 60.0f);
  // Below the gear, where the open panel would be, the background.
  EXPECT_GT(share_of(*shot, 250, static_cast<int>(gear.max.y) + 10, 460, 300, kBackground, 2), 0.99);
  // The gear button itself is drawn.
  EXPECT_LT(share_of(*shot, static_cast<int>(gear.min.x), static_cast<int>(gear.min.y), static_cast<int>(gear.max.x),
                     static_cast<int>(gear.max.y), kBackground, 2),
            0.9);
}

TEST(ViewportWindow, ResetPointSizeMovesTheSliderBackToTheMiddle) {
  PanelWindow window(800, 600);
  if (!window.ready()) GTEST_SKIP() << "no private display with OpenGL";
  Panel panel;
  window.attach(panel);
  panel.app.point_size_log2 = 2.0f;
  panel.rows();
  // Where the grab of the point-size slider sits: the mean x of its grab-coloured pixels.
  const ImVec4 g = ImGui::GetStyleColorVec4(ImGuiCol_SliderGrab);
  const Rgb grab{static_cast<int>(g.x * 255 + 0.5f), static_cast<int>(g.y * 255 + 0.5f),
                 static_cast<int>(g.z * 255 + 0.5f)};
  auto grab_x = [&](const ImageU8& image, const vyo_explorer::widgets::Record& slider) {
    double sum = 0;
    long n = 0;
    const int x0 = static_cast<int>(slider.rect.x), x1 = x0 + static_cast<int>(hud::kSliderWidth);
    for (int y = static_cast<int>(slider.rect.y); y < static_cast<int>(slider.rect.y + slider.rect.height); ++y)
      for (int x = x0; x < x1; ++x)
        if (near(at(image, x, y), grab, 12)) {
          sum += x;
          ++n;
        }
    return n == 0 ? -1.0 : sum / static_cast<double>(n) - x0;
  };
  const auto before = settled_capture(window, panel);
  ASSERT_TRUE(before.has_value());
  const vyo_explorer::widgets::Record* slider = nullptr;
  for (const auto& r : panel.registry.records())
    if (r.role == vyo_explorer::widgets::Role::Slider && r.label == "Points") slider = &r;
  ASSERT_NE(slider, nullptr);
  const vyo_explorer::widgets::Record kept = *slider;
  EXPECT_GT(grab_x(*before, kept), hud::kSliderWidth * 0.7);

  const vyo_explorer::widgets::Record* reset = panel.find("Reset point size");
  ASSERT_NE(reset, nullptr);
  panel.click(panel.centre_of(*reset));
  const auto after = settled_capture(window, panel);
  ASSERT_TRUE(after.has_value());
  keep(*after, "viewport_hud_after_reset");
  EXPECT_EQ(panel.app.point_size_log2, 0.0f);
  EXPECT_NEAR(grab_x(*after, kept), hud::kSliderWidth / 2, 6.0);
  EXPECT_EQ(panel.rows(), (std::vector<std::string>{"display: Point size 0.0"}));
}

TEST(ViewportWindow, CameraLockBannerCentredBelowTheTop) {
  PanelWindow window(800, 600);
  if (!window.ready()) GTEST_SKIP() << "no private display with OpenGL";
  Panel panel;
  window.attach(panel);
  panel.app.layer_grid = false;
  panel.hud = false;
  const auto& recon = panel.app.node(panel.node)->recon();
  panel.app.camera_lock =
      camera_lock::CameraLock{std::nullopt, recon.image_table.cameras[0], {}, {}, panel.node.value, 1, {}, 0.0};
  const auto shot = settled_capture(window, panel);
  ASSERT_TRUE(shot.has_value());
  keep(*shot, "viewport_lock_banner");
  // The box spans x 240–560 and y 32–90: dark fill inside its left margin, gold outline, background outside.
  const Rgb fill = at(*shot, 244, 60);
  EXPECT_LT(fill.r, kBackground.r - 6);
  EXPECT_GT(share_of(*shot, 243, 40, 247, 85, fill, 2), 0.99);
  const Rgb edge = at(*shot, 240, 60);
  EXPECT_GT(edge.r, 120);
  EXPECT_GT(edge.r, edge.b + 20);  // gold, not grey
  EXPECT_GT(share_of(*shot, 200, 40, 236, 85, kBackground, 2), 0.99);
  EXPECT_GT(share_of(*shot, 300, 94, 500, 110, kBackground, 2), 0.99);
}

// The GUI backend's texture ids are the GL texture names.
struct BackendTextures final : scene_renderer::GuiTextures {
  std::uint64_t register_native_texture(GLuint texture, bool) override { return texture; }
  void update_native_texture(std::uint64_t, GLuint, bool) override {}
};

TEST(ViewportWindow, TheRenderersImageFillsThePanelUnderTheOverlays) {
  PanelWindow window(800, 600, 4, 5);
  if (!window.ready()) GTEST_SKIP() << "no private display with OpenGL 4.5";
  Panel panel;
  scene_renderer::SceneRenderer renderer;
  BackendTextures textures;
  renderer.ensure_pipelines(orvane_progress::Progress::none());
  renderer.ensure_size(&textures, 800, 600);
  const scene::SceneNode& node = *panel.app.node(panel.node);
  renderer.ensure_recon(node.id, orvane_progress::Progress::none());
  renderer.upload_points(node.id, node.recon(), orvane_progress::Progress::none());
  renderer.assign_pick_bases();
  panel.inputs.renderer = &renderer;
  window.attach(panel, [&] {
    scene_renderer::FrameInputs in;
    in.camera = &panel.viewer.camera;
    in.edl_radius = panel.app.edl_radius;
    renderer.update_uniforms(in);
    renderer.render(true, true, true, false);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  });
  // Framed from beside the points, which lie around z = −5.
  panel.viewer.fitted = true;
  panel.viewer.maintain_z_up = false;
  panel.viewer.camera.camera = orvane_core::camera::Camera::look_at({0.0, -3.0, -3.0}, {0.0, 0.0, -5.0}, {0.0, 0.0, 1.0});
  const auto shot = settled_capture(window, panel);
  ASSERT_TRUE(shot.has_value());
  keep(*shot, "viewport_scene");
  // Away from the overlays the panel shows the renderer's image pixel for pixel.
  const auto edl = renderer.capture_edl_output();
  ASSERT_TRUE(edl.has_value());
  ASSERT_EQ(edl->width, 800u);
  long differing = 0, checked = 0;
  for (int y = 60; y < 500; y += 7)
    for (int x = 80; x < 540; x += 7) {
      const std::uint8_t* e = &edl->pixels[(static_cast<std::size_t>(y) * edl->width + x) * 4];
      ++checked;
      if (!near(at(*shot, x, y), Rgb{e[0], e[1], e[2]}, 2)) ++differing;
    }
  EXPECT_LT(differing, checked / 100) << differing << " of " << checked;
}

}  // namespace
}  // namespace vyo_explorer::viewer_3d
