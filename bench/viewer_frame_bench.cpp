// The viewer's per-frame pass with nothing changed, on a real window under a private Xvfb (llvmpipe),
// for 1, 10 and 100 nodes of 100,000 points; beside it the same frame's scene render and GUI draw
// alone. The pass should stay within 1.1× of those two draws: it is the draws plus O(nodes) checks.

#include <benchmark/benchmark.h>

#include "vyo_explorer/scene_renderer/gl_objects.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "vyo_explorer/app/app.hpp"
#include "vyo_explorer/window/test_display.hpp"

namespace {

using namespace vyo_explorer;
using Clock = std::chrono::steady_clock;

// Measures a whole idle frame, then its scene render and its GUI draw, on the same live window.
// viewer_for keeps one Viewer for as long as the node count stays the same, and main registers the
// three benchmarks of a count together, so they share one scene. Each stores its mean time in its
// slot of `seconds`, from which main prints the ratio once the runs are over. The private display
// has to be up before the first Viewer is made.
constexpr std::size_t POINTS = 100'000;

struct Viewer {
  std::unique_ptr<app::EventLoop> loop;
  std::unique_ptr<state::AppState> state;
  std::unique_ptr<App> app;
  std::size_t nodes = 0;

  explicit Viewer(std::size_t n) : nodes(n) {
    auto l = app::EventLoop::create();
    if (!l) {
      std::fprintf(stderr, "no window layer: %s\n", l.error().c_str());
      std::exit(1);
    }
    loop = std::move(*l);
    state = std::make_unique<state::AppState>();
    state->load_demo(POINTS);
    // Held by value, so it outlives any reallocation of the node list by the appends.
    const auto recon = state->nodes[0].recon();
    for (std::size_t i = 1; i < n; ++i) state->append_node(scene::SceneNode::demo(recon));
    app = std::make_unique<App>(*loop, *state, std::nullopt, true);
    app->resumed();
    if (app->fatal()) {
      std::fprintf(stderr, "%s\n", app->fatal()->message().c_str());
      std::exit(1);
    }
    // With vertical sync on, the timings would include waiting for the display.
    glfwSwapInterval(0);
    // Warm-up frames let the first uploads happen here; frame_pass reports an error if its last
    // frame still uploaded.
    for (int i = 0; i < 10; ++i) frame();
  }
  ~Viewer() {
    // The App was built on references to the loop and the state, so it goes before them.
    app.reset();
    state.reset();
    loop.reset();
  }
  void frame() {
    app->request_redraw();
    app->pump(false);
    // Waits for the GL work to finish, so the time covers the rendering and not just its
    // submission.
    glFinish();
  }
};

window::test_display::PrivateDisplay* display = nullptr;
std::unique_ptr<Viewer> viewer;
std::map<std::size_t, std::array<double, 3>> seconds;  // pass, render, GUI draw per frame

Viewer& viewer_for(std::size_t n) {
  if (!viewer || viewer->nodes != n) {
    // The old Viewer is destroyed first, so two never exist together.
    viewer.reset();
    viewer = std::make_unique<Viewer>(n);
  }
  return *viewer;
}

void record(std::size_t n, int which, benchmark::State& s, double total) {
  // The library may run a benchmark several times with growing iteration counts; the last run
  // overwrites the earlier ones.
  seconds[n][which] = total / static_cast<double>(s.iterations());
}

void frame_pass(benchmark::State& s, std::size_t n) {
  Viewer& v = viewer_for(n);
  double total = 0;
  for (auto _ : s) {
    const auto t0 = Clock::now();
    v.frame();
    total += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  if (v.app->last_uploads().uploaded) s.SkipWithError("a frame with nothing changed uploaded data");
  record(n, 0, s, total);
}

void scene_render(benchmark::State& s, std::size_t n) {
  Viewer& v = viewer_for(n);
  auto& st = *v.state;
  double total = 0;
  for (auto _ : s) {
    const auto t0 = Clock::now();
    v.app->renderer()->render(st.layer_points, st.layer_camera_images, st.layer_patches && st.patch_opacity > 0,
                              false);
    glFinish();
    total += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  record(n, 1, s, total);
}

void gui_draw(benchmark::State& s, std::size_t n) {
  Viewer& v = viewer_for(n);
  int w = 0, h = 0;
  glfwGetFramebufferSize(v.app->window(), &w, &h);
  double total = 0;
  for (auto _ : s) {
    const auto t0 = Clock::now();
    // The last frame's draw lists, drawn again onto the cleared window.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(0, 0, w, h);
    glClearColor(0.1f, 0.1f, 0.12f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    // ImGui's draw data stays valid from Render until the next NewFrame, so this needs a frame
    // already drawn, which the Viewer's constructor provides.
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glFinish();
    total += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  record(n, 2, s, total);
}

}  // namespace

int main(int argc, char** argv) {
  window::test_display::PrivateDisplay d("1920x1200x24");
  if (!d.ready()) {
    std::fprintf(stderr, "Xvfb with openbox did not start\n");
    return 1;
  }
  display = &d;
  setenv("DISPLAY", d.name().c_str(), 1);
  for (std::size_t n : {1, 10, 100}) {
    benchmark::RegisterBenchmark(("frame_pass/" + std::to_string(n)).c_str(), frame_pass, n)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("scene_render/" + std::to_string(n)).c_str(), scene_render, n)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("gui_draw/" + std::to_string(n)).c_str(), gui_draw, n)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The viewer is a global and would outlive the local display, so it is closed while its window's
  // server still runs.
  viewer.reset();
  for (const auto& [n, t] : seconds) {
    // A benchmark filter can leave the render and draw out, and the ratio would then divide by
    // zero.
    if (t[1] + t[2] <= 0) continue;
    std::printf("%zu node(s): pass %.2f ms, render %.2f ms + GUI draw %.2f ms, ratio %.3f\n", n, t[0] * 1e3,
                t[1] * 1e3, t[2] * 1e3, t[0] / (t[1] + t[2]));
  }
  return 0;
}
