// The per-image menu drawn in a real window under a private X server: captured for a person to look
// at, and its long hover texts wrapped inside the screen.

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "orvane_core/camera/codecs/codecs.hpp"
#include "vyo_explorer/prompts/image_menu.hpp"
#include "vyo_explorer/window/test_display.hpp"

// GLFW's native accessors; its own header wants the XRandR headers.
extern "C" ::Window glfwGetX11Window(GLFWwindow* window);
extern "C" ::Display* glfwGetX11Display();

namespace vyo_explorer::image_menu {
namespace {

constexpr int MENU_WINDOW_W = 640, MENU_WINDOW_H = 480;

std::filesystem::path menu_shot_dir() {
  const char* dir = std::getenv("ORVANE_SHOT_DIR");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path(::testing::TempDir());
}

// A window drawn through Dear ImGui's GLFW and OpenGL 3 backends with the viewer's font.
class MenuWindow {
 public:
  MenuWindow() {
    if (!display_.ready()) return;
    if (const char* old = std::getenv("DISPLAY")) saved_display_ = old;
    setenv("DISPLAY", display_.name().c_str(), 1);
    if (!glfwInit()) return;
    glfw_up_ = true;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    window_ = glfwCreateWindow(MENU_WINDOW_W, MENU_WINDOW_H, "image menu test", nullptr, nullptr);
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
    const char* dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (std::filesystem::exists(dejavu)) io.Fonts->AddFontFromFileTTF(dejavu, 14.0f);
    ImGui_ImplGlfw_InitForOpenGL(window_, false);
    ImGui_ImplOpenGL3_Init("#version 330 core");
    ready_ = x_ != nullptr && viewport_ && clear_colour_ && clear_ && finish_;
  }
  ~MenuWindow() {
    if (context_ != nullptr) {
      ImGui_ImplOpenGL3_Shutdown();
      ImGui_ImplGlfw_Shutdown();
      ImGui::DestroyContext(context_);
    }
    if (x_ != nullptr) XCloseDisplay(x_);
    if (window_ != nullptr) glfwDestroyWindow(window_);
    if (glfw_up_) glfwTerminate();
    if (saved_display_) setenv("DISPLAY", saved_display_->c_str(), 1);
    else unsetenv("DISPLAY");
  }
  bool ready() const { return ready_; }

  // One frame with the pointer at `pointer`; `body` runs inside a host window filling the client area.
  void frame(ImVec2 pointer, const std::function<void()>& body) {
    glfwPollEvents();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::GetIO().MousePos = pointer;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    body();
    ImGui::End();
    ImGui::Render();
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_, &w, &h);
    viewport_(0, 0, w, h);
    clear_colour_(0.1f, 0.1f, 0.12f, 1.0f);
    clear_(0x00004000);  // GL_COLOR_BUFFER_BIT
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window_);
    finish_();
  }
  // Draws frames until `done` holds, or fails when the deadline passes first.
  bool frames_until(ImVec2 pointer, const std::function<void()>& body, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + window::test_display::kDeadline;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      XSync(glfwGetX11Display(), xlib::no);
      frame(pointer, body);
    }
    return true;
  }
  bool viewable() const { return window::test_display::viewable(x_, glfwGetX11Window(window_)); }
  // The screen as the last frame left it: the window's own drawing requests are done first.
  std::optional<orvane_core::camera::image::ImageU8> capture() {
    XSync(glfwGetX11Display(), xlib::no);
    int x = 0, y = 0;
    glfwGetWindowPos(window_, &x, &y);
    return window::test_display::capture_root(x_, x, y, MENU_WINDOW_W, MENU_WINDOW_H);
  }

 private:
  window::test_display::PrivateDisplay display_;
  std::optional<std::string> saved_display_;
  bool glfw_up_ = false, ready_ = false;
  GLFWwindow* window_ = nullptr;
  Display* x_ = nullptr;
  ImGuiContext* context_ = nullptr;
  void (*viewport_)(int, int, int, int) = nullptr;
  void (*clear_colour_)(float, float, float, float) = nullptr;
  void (*clear_)(unsigned) = nullptr;
  void (*finish_)() = nullptr;
};

TEST(ImageMenuWindow, TheMenuShowsItsEntriesAndWrapsItsHoverTexts) {
  MenuWindow window;
  ASSERT_TRUE(window.ready()) << "Xvfb with openbox, GLFW or OpenGL did not start";
  ImageMenu menu;
  menu.posed = {true, true, true};
  menu.posed_count = 3;
  menu.photographs.assign(3, Cached{});
  vyo_explorer::widgets::Registry registry;
  bool opened = false;
  const auto body = [&] {
    vyo_explorer::widgets::RecordingScope scope(registry);
    ImGui::TextUnformatted("image_001.jpg");
    if (!opened) {
      ImGui::OpenPopup("image menu");
      opened = true;
    }
    ImGui::SetNextWindowPos(ImVec2(40, 40));
    if (ImGui::BeginPopup("image menu")) {
      (void)show(1, menu);
      ImGui::EndPopup();
    }
  };
  for (int i = 0; i < 4; ++i) window.frame(ImVec2(-1, -1), body);
  const vyo_explorer::widgets::Record* remove = registry.find("Delete Image");
  ASSERT_NE(remove, nullptr);
  const ImVec2 over(remove->rect.x + 20, remove->rect.y + remove->rect.height / 2);
  // Hovered until the tooltip is drawn and the window is on screen, then captured.
  const auto shown_tooltip = [] {
    ImGuiWindow* found = nullptr;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
      if ((w->Flags & ImGuiWindowFlags_Tooltip) && w->Active) found = w;
    }
    return found;
  };
  for (int i = 0; i < 4; ++i) window.frame(over, body);
  ASSERT_TRUE(window.frames_until(over, body, [&] { return shown_tooltip() != nullptr && window.viewable(); }))
      << "the tooltip was never drawn on a mapped window";
  const auto shot = window.capture();
  ASSERT_TRUE(shot);
  (void)orvane_core::camera::codecs::write_png(menu_shot_dir() / "image_menu.png", *shot);

  // The tooltip wraps at 30 ems and stays inside the window.
  ImGuiWindow* tooltip = shown_tooltip();
  ASSERT_NE(tooltip, nullptr);
  EXPECT_LE(tooltip->Size.x, ImGui::GetFontSize() * 30.0f + 2 * ImGui::GetStyle().WindowPadding.x + 1.0f);
  EXPECT_LE(tooltip->Pos.x + tooltip->Size.x, float(MENU_WINDOW_W));
  EXPECT_GT(tooltip->Size.y, 3 * ImGui::GetFontSize()) << "several lines";
  // Resect Image is disabled for want of a fourth posed image; the others are not.
  EXPECT_FALSE(registry.find("Resect Image")->enabled);
  EXPECT_TRUE(registry.find("Add Image to Tracks")->enabled);
}

}  // namespace
}  // namespace vyo_explorer::image_menu
