// What the viewer's own frame draws and does in its real window under a private X server: a file's
// surfels, the points a camera lock calls out, the target indicator while Alt is held or pinned, and a
// double click on a point that puts it on the bench, with and without a camera lock.

#include "vyo_explorer/app/app.hpp"
#include "vyo_explorer/app/app_window_test_support.hpp"
#include "vyo_explorer/app/photographed_scene_test_support.hpp"
#include "vyo_explorer/scene_renderer/test_support.hpp"

#include <GLFW/glfw3.h>
#include "vyo_explorer/window/xlib.hpp"
#include <gtest/gtest.h>
#include <imgui.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "orvane_archive_io/workspace.hpp"
#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/scene_renderer/upload/frusta.hpp"
#include "vyo_explorer/viewport_camera/camera_views.hpp"

extern char** environ;

namespace vyo_explorer {
namespace {

namespace rc = orvane_core::reconstruction;
using app_window_test::shot_dir;
using orvane_core::camera::image::ImageU8;
using std::chrono_literals::operator""ms;

// Points in a row at z = 0, `spacing` apart, each with a square patch of half side `half` facing +z and
// an 8 × 8 bitmap whose every texel is `texel(k)` for point k.
rc::ZuvoReconstruction patch_row(std::size_t n, double spacing, float half,
                                 const std::function<std::array<std::uint8_t, 4>(std::size_t)>& texel) {
  constexpr std::size_t side = 8;
  rc::ZuvoReconstruction r = rc::demo(n);
  auto& set = r.point_set;
  std::vector<float> u, v;
  for (std::size_t k = 0; k < n; ++k) {
    set.points[k].position_xyzw = {spacing * double(k), 0.0, 0.0, 1.0};
    u.insert(u.end(), {half, 0.0f, 0.0f});
    v.insert(v.end(), {0.0f, half, 0.0f});
  }
  set.patch_u_halfvec_xyz = rc::NdArray<float>({n, 3}, u);
  set.patch_v_halfvec_xyz = rc::NdArray<float>({n, 3}, v);
  std::vector<std::uint8_t> bytes;
  for (std::size_t k = 0; k < n; ++k) {
    const auto t = texel(k);
    for (std::size_t i = 0; i < side * side; ++i) bytes.insert(bytes.end(), t.begin(), t.end());
  }
  set.patch_bitmaps_y_x_rgba =
      std::make_shared<const rc::NdArray<std::uint8_t>>(std::vector<std::size_t>{n, side, side, 4}, std::move(bytes));
  return r;
}

// Five points in a row, 3 apart, each with a square patch of half side 1 and an all-red bitmap.
rc::ZuvoReconstruction red_patches() {
  return patch_row(5, 3.0, 1.0f, [](std::size_t) { return std::array<std::uint8_t, 4>{255, 0, 0, 255}; });
}

// How many pixels of the image pass the test.
std::size_t count(const ImageU8& image, const std::function<bool(int r, int g, int b)>& test) {
  std::size_t n = 0;
  const auto& bytes = image.bytes();
  for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) n += test(bytes[i], bytes[i + 1], bytes[i + 2]) ? 1 : 0;
  return n;
}

bool red(int r, int g, int b) { return r > 150 && g < 60 && b < 60; }
// The hover and call-out colour.
bool cyan(int r, int g, int b) { return r < 70 && g > 150 && b > 150; }

// The screen box of a patch square's corners (±2 in x and y on z = 0); none when a corner does not project.
std::optional<std::pair<ImVec2, ImVec2>> square_box(const auto& camera, const viewer_3d::ScreenRect& body) {
  ImVec2 lo(1e9f, 1e9f), hi(-1e9f, -1e9f);
  for (const double cx : {-2.0, 2.0})
    for (const double cy : {-2.0, 2.0}) {
      const auto corner = camera.project_homogeneous({cx, cy, 0.0}, 1.0, body);
      if (!corner) return std::nullopt;
      lo = ImVec2(std::min(lo.x, corner->x), std::min(lo.y, corner->y));
      hi = ImVec2(std::max(hi.x, corner->x), std::max(hi.y, corner->y));
    }
  return std::pair{lo, hi};
}

// Pixels that differ by more than 40 in some channel.
std::size_t changed(const ImageU8& a, const ImageU8& b) {
  std::size_t n = 0;
  const auto& x = a.bytes();
  const auto& y = b.bytes();
  for (std::size_t i = 0; i + 2 < x.size() && i + 2 < y.size(); i += 3) {
    bool differs = false;
    for (int c = 0; c < 3; ++c) differs = differs || std::abs(int(x[i + c]) - int(y[i + c])) > 40;
    n += differs ? 1 : 0;
  }
  return n;
}

class FrameDrawsWindow : public app_window_test::WindowTest {
 protected:
  // The demo, selected, with the grid hidden.
  void open_demo() {
    id_ = state_->nodes.empty() ? state_->append_node(scene::SceneNode::demo(rc::demo(2000))) : state_->nodes.front().id;
    state_->selected_recon = id_;
    state_->layer_grid = false;
    // Away from where the view will be: a point hovered once stays hovered after the pointer leaves.
    ASSERT_EQ(std::system("xdotool mousemove --sync 0 0"), 0);
    start_app(6);
  }

  scene::SceneNode& node() { return *state_->node(id_); }
  std::string last_row() const {
    const auto& rows = state_->action_log.entries();
    return rows.empty() ? std::string("(no rows)") : rows.back().text;
  }

  // The 3-D view's body as the screen shows it.
  ImageU8 view_shot() {
    const ImageU8 whole = capture();
    const viewer_3d::ScreenRect body = *app_->viewport_body;
    const int x0 = int(body.min.x) + 1, y0 = int(body.min.y) + 1;
    const int w = std::min(int(body.max.x) - 1, int(whole.width())) - x0;
    const int h = std::min(int(body.max.y) - 1, int(whole.height())) - y0;
    std::vector<std::uint8_t> rgb;
    rgb.reserve(std::size_t(w) * std::size_t(h) * 3);
    for (int y = y0; y < y0 + h; ++y) {
      const std::uint8_t* row = whole.bytes().data() + (std::size_t(y) * whole.width() + std::size_t(x0)) * 3;
      rgb.insert(rgb.end(), row, row + std::size_t(w) * 3);
    }
    return ImageU8(std::uint32_t(w), std::uint32_t(h), 3, std::move(rgb));
  }

  // The middle of the view's body, where the orbit target shows, with the view's text lines left out.
  ImageU8 middle_shot() {
    const ImageU8 body = view_shot();
    const int w = int(body.width()) / 2, h = int(body.height()) / 2, x0 = w / 2, y0 = h / 2;
    std::vector<std::uint8_t> rgb;
    for (int y = y0; y < y0 + h; ++y) {
      const std::uint8_t* row = body.bytes().data() + (std::size_t(y) * body.width() + std::size_t(x0)) * 3;
      rgb.insert(rgb.end(), row, row + std::size_t(w) * 3);
    }
    return ImageU8(std::uint32_t(w), std::uint32_t(h), 3, std::move(rgb));
  }

  void keep(const ImageU8& image, const std::string& name) {
    std::filesystem::create_directories(shot_dir());
    ASSERT_TRUE(orvane_core::camera::codecs::write_png(shot_dir() / (name + ".png"), image).has_value());
  }

  // The pointer on the root window, outside the viewer's window, so nothing in the view is hovered.
  void pointer_away() { pointer_to_root(client_rect()[0] + client_rect()[2] + 40, client_rect()[1] + 40); }

  // xdotool's --sync waits for the pointer to move, so a move to where it already is would stall.
  void pointer_to_root(int x, int y) {
    ::Window root = 0, child = 0;
    int rx = -1, ry = -1, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(x_, DefaultRootWindow(x_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    if (rx == x && ry == y) return;
    xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y));
  }

  // The pointer onto a point of the window's client area.
  void move_to(ImVec2 p) {
    int wx = 0, wy = 0;
    glfwGetWindowPos(app_->window(), &wx, &wy);
    pointer_to_root(wx + int(p.x), wy + int(p.y));
  }

  // Frames for about `seconds` of the viewer's time, so fades and animations run their course.
  void frames_for(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      XSync(glfwGetX11Display(), xlib::no);
      frame();
      std::this_thread::sleep_for(10ms);
    }
  }

  // Looks through image `image` of the demo and locks the camera to it with M.
  void lock_on_image(std::uint32_t image) {
    auto motion = app_->viewport.motion();
    (void)viewer_3d::enter_camera_view(motion, viewer_3d::node_frame(node()), image, ImGui::GetTime());
    frames_for(0.5);
    ASSERT_TRUE(app_->viewport.camera_view.has_value());
    press_key(XK_m);
    ASSERT_TRUE(state_->camera_lock.has_value()) << last_row();
  }

  // Moves the pointer over the view until it hovers a live point; gives its window position.
  std::optional<ImVec2> hover_a_point() {
    const viewer_3d::ScreenRect body = *app_->viewport_body;
    const float cx = (body.min.x + body.max.x) / 2, cy = (body.min.y + body.max.y) / 2;
    for (int ring = 0; ring < 12; ++ring) {
      for (int k = 0; k < 8; ++k) {
        const float a = float(k) * 0.785398f, d = 14.0f * float(ring);
        const ImVec2 p(cx + d * std::cos(a), cy + d * std::sin(a));
        move_to(p);
        settle(2);
        if (state_->hovered_point) return p;
        if (ring == 0) break;
      }
    }
    return std::nullopt;
  }

  // Moves the pointer onto the frustum of an image other than `except` until it hovers one; gives its
  // window position.
  std::optional<ImVec2> hover_an_image(std::uint32_t except) {
    const viewer_3d::ScreenRect body = *app_->viewport_body;
    const float s = static_cast<float>(node().history.current_version().transform.scale);
    const auto g = scene_renderer::upload::frusta::build_frustum_geometry(
        node().recon(), double(state_->length_scale / (s > 0.0f ? s : 1.0f)) * double(state_->frustum_size), false);
    for (const auto& e : g.edges) {
      if (e.frustum_index == except) continue;
      for (const double t : {0.5, 0.8}) {
        const orvane_core_base::geometry::Vec3 m{e.a[0] + t * (e.b[0] - e.a[0]), e.a[1] + t * (e.b[1] - e.a[1]),
                                                 e.a[2] + t * (e.b[2] - e.a[2])};
        const auto p = app_->viewport.camera.project_homogeneous(m, 1.0, body);
        if (!p || p->x < body.min.x + 20 || p->x > body.max.x - 20 || p->y < body.min.y + 40 ||
            p->y > body.max.y - 40)
          continue;
        move_to(*p);
        settle(2);
        if (state_->hovered_image && state_->hovered_image->index != except) return *p;
      }
    }
    return std::nullopt;
  }

  void double_click_at(ImVec2 p) {
    move_to(p);
    xdotool("click --repeat 2 --delay 60 1");
  }

  // Runs xdotool with these arguments (a double click or tap, its second half 150 ms after the first)
  // while frames are drawn: quick ones until the first event is in, then `slow` frames of half a second
  // each, as long as `done` does not hold, while the second half waits in the window's queue.
  void through_slow_frames(std::vector<std::string> args, int slow, const std::function<bool()>& done) {
    args.insert(args.begin(), "xdotool");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::uint64_t before = app_->window_events_received();
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ), 0);
    const bool first = frames_until([&] { return app_->window_events_received() > before; }, "the first press");
    for (int i = 0; first && i < slow && !done(); ++i) {
      std::this_thread::sleep_for(500ms);
      XSync(glfwGetX11Display(), xlib::no);
      frame();
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "xdotool failed";
    ASSERT_TRUE(first);
    settle(4);
  }

  bool track_view_open() const { return state_->dock.find_tab(dock::Tab::TrackView).has_value(); }

  // The reconstruction saved to a file and opened from it, as a person would, with only its patches drawn.
  void open_saved(rc::ZuvoReconstruction recon, const std::string& name) {
    dir_ = std::filesystem::path(::testing::TempDir()) / ("frame-draws-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    const std::filesystem::path file = dir_ / name;
    {
      state::AppState writer;
      const scene::ReconId id = writer.append_node(scene::SceneNode::demo(std::move(recon)));
      ASSERT_FALSE(writer.write_node(id, file, true, std::nullopt).has_value());
    }
    state_->open_files({file});
    while (state_->background_task) {
      (void)state_->poll_background_task();
      std::this_thread::yield();
    }
    ASSERT_EQ(state_->nodes.size(), 1u) << last_row();
    id_ = state_->nodes.front().id;
    ASSERT_TRUE(node().recon().point_set.patch_bitmaps_y_x_rgba) << "the file keeps its patches";
    state_->layer_points = false;
    state_->layer_grid = false;
    state_->layer_camera_images = false;
  }
  void TearDown() override {
    WindowTest::TearDown();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Pixels of a view shot within `radius` of the window point `at` that differ between the two shots by
  // more than `threshold` in some channel, and how many pixels were looked at.
  std::pair<std::size_t, std::size_t> changed_near(const ImageU8& a, const ImageU8& b, ImVec2 at, int radius,
                                                   int threshold) {
    const float r = float(radius);
    return changed_in(a, b, ImVec2(at.x - r, at.y - r), ImVec2(at.x + r, at.y + r), threshold);
  }
  // The same over the window pixels [lo, hi).
  std::pair<std::size_t, std::size_t> changed_in(const ImageU8& a, const ImageU8& b, ImVec2 lo, ImVec2 hi,
                                                 int threshold) {
    const viewer_3d::ScreenRect body = *app_->viewport_body;
    const int ox = int(body.min.x) + 1, oy = int(body.min.y) + 1;
    std::size_t n = 0, total = 0;
    for (int y = std::max(int(lo.y) - oy, 0); y < std::min(int(hi.y) - oy, int(a.height())); ++y) {
      for (int x = std::max(int(lo.x) - ox, 0); x < std::min(int(hi.x) - ox, int(a.width())); ++x) {
        const std::size_t i = (std::size_t(y) * a.width() + std::size_t(x)) * 3;
        bool differs = false;
        for (int c = 0; c < 3; ++c) differs = differs || std::abs(int(a.bytes()[i + c]) - int(b.bytes()[i + c])) > threshold;
        n += differs ? 1 : 0;
        ++total;
      }
    }
    return {n, total};
  }

  std::filesystem::path dir_;

  scene::ReconId id_;
};

// A file whose points carry patches: opened, its surfels are uploaded with the renderer's line and drawn
// with the points hidden.
TEST_F(FrameDrawsWindow, AFilesOwnPatchesAreUploadedAndDrawn) {
  ASSERT_NO_FATAL_FAILURE(open_saved(red_patches(), "red_patches.zuvo"));
  scene_renderer::test_support::LogCapture log;
  ASSERT_EQ(std::system("xdotool mousemove --sync 0 0"), 0);
  start_app(6);
  app_->viewport.maintain_z_up = false;
  app_->viewport.camera.camera = orvane_core::camera::Camera::look_at({11.0, 0.0, 24.0}, {11.0, 0.0, 0.0}, {0, 1, 0});
  pointer_away();
  frames_for(0.3);
  EXPECT_NE(log.text().find("Uploaded 5 patches (8×8 px)"), std::string::npos) << log.text();
  const ImageU8 shown = view_shot();
  keep(shown, "frame_calls_patches");
  // Hiding the patch layer leaves only the corner gizmo's red axis.
  state_->layer_patches = false;
  frames_for(0.2);
  const std::size_t hidden = count(view_shot(), red);
  EXPECT_LT(hidden, 150u);
  // Five squares of 2 × 2 units at 24 units' distance, left of the display controls: over 2,000 pixels each.
  EXPECT_GT(count(shown, red), hidden + 5u * 2000u);
}

// At the stock edge cutoff a patch whose bitmap no view covered (alpha 0 throughout) leaves the view as
// it was, while a covered one beside it is drawn.
TEST_F(FrameDrawsWindow, APatchNoViewCoveredIsNotDrawnAtTheStockCutoff) {
  const auto texel = [](std::size_t k) {
    return k == 0 ? std::array<std::uint8_t, 4>{0, 0, 0, 0} : std::array<std::uint8_t, 4>{255, 0, 0, 255};
  };
  ASSERT_NO_FATAL_FAILURE(open_saved(patch_row(2, 6.0, 2.0f, texel), "half_covered.zuvo"));
  ASSERT_EQ(state_->patch_edge_cutoff, 0.0f) << "the stock cutoff";
  ASSERT_EQ(std::system("xdotool mousemove --sync 0 0"), 0);
  start_app(6);
  app_->viewport.maintain_z_up = false;
  app_->viewport.camera.camera = orvane_core::camera::Camera::look_at({3.0, 0.0, 24.0}, {3.0, 0.0, 0.0}, {0, 1, 0});
  pointer_away();
  frames_for(0.3);
  const ImageU8 shown = view_shot();
  keep(shown, "frame_draws_uncovered_patch");
  state_->layer_patches = false;
  frames_for(0.2);
  const ImageU8 hidden = view_shot();
  const viewer_3d::ScreenRect body = *app_->viewport_body;
  struct Case {
    const char* what;
    double x;
    bool drawn;
  };
  for (const Case c : {Case{"the patch no view covered", 0.0, false}, Case{"the covered patch", 6.0, true}}) {
    SCOPED_TRACE(c.what);
    const auto at = app_->viewport.camera.project_homogeneous({c.x, 0.0, 0.0}, 1.0, body);
    ASSERT_TRUE(at.has_value());
    // Well inside the square, which spans about 105 pixels here.
    const auto [changed, total] = changed_near(shown, hidden, *at, 30, 8);
    ASSERT_GT(total, 3000u);
    if (c.drawn) EXPECT_EQ(changed, total);
    else EXPECT_EQ(changed, 0u);
  }
  // Nothing of the uncovered patch, its edges either: the covered patch's cell lies beside its own in the
  // atlas, and filtering across the border would draw a strip of its colour there.
  const auto box = square_box(app_->viewport.camera, body);
  ASSERT_TRUE(box.has_value());
  const auto [lo, hi] = *box;
  const auto [changed, total] = changed_in(shown, hidden, ImVec2(lo.x - 4, lo.y - 4), ImVec2(hi.x + 4, hi.y + 4), 8);
  ASSERT_GT(total, 100u * 100u);
  EXPECT_EQ(changed, 0u) << "pixels of the uncovered patch drawn, out of " << total;
}

// A patch whose left half the views covered in white and whose right half no view covered: the covered
// half draws white up to its edge, never a dark band where filtering would blend in the uncovered black,
// whether the patch is seen face-on or nearly edge-on.
TEST_F(FrameDrawsWindow, APatchsCoveredTexelsNeverDrawDarkBesideUncoveredOnes) {
  rc::ZuvoReconstruction r = patch_row(1, 1.0, 2.0f, [](std::size_t) { return std::array<std::uint8_t, 4>{}; });
  constexpr std::size_t side = 8;
  std::vector<std::uint8_t> bytes(side * side * 4, 0);
  for (std::size_t y = 0; y < side; ++y)
    for (std::size_t x = 0; x < side / 2; ++x)
      for (std::size_t c = 0; c < 4; ++c) bytes[(y * side + x) * 4 + c] = c == 3 ? 128 : 255;
  r.point_set.patch_bitmaps_y_x_rgba =
      std::make_shared<const rc::NdArray<std::uint8_t>>(std::vector<std::size_t>{1, side, side, 4}, std::move(bytes));
  ASSERT_NO_FATAL_FAILURE(open_saved(std::move(r), "half_white.zuvo"));
  ASSERT_EQ(std::system("xdotool mousemove --sync 0 0"), 0);
  start_app(6);
  app_->viewport.maintain_z_up = false;
  struct Case {
    const char* what;
    orvane_core::camera::Camera camera;
  };
  const Case cases[] = {
      {"face-on", orvane_core::camera::Camera::look_at({0.0, 0.0, 12.0}, {0.0, 0.0, 0.0}, {0, 1, 0})},
      {"at 80 degrees", orvane_core::camera::Camera::look_at({11.8, 0.0, 2.1}, {0.0, 0.0, 0.0}, {0, 1, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    state_->layer_patches = true;
    app_->viewport.camera.camera = c.camera;
    pointer_away();
    frames_for(0.3);
    const ImageU8 shown = view_shot();
    keep(shown, std::string("frame_draws_half_white_") + (c.what[0] == 'f' ? "face_on" : "edge_on"));
    state_->layer_patches = false;
    frames_for(0.2);
    const ImageU8 hidden = view_shot();
    // Every pixel the patch changed is near white: the covered colour, nothing blended toward black. Only
    // the patch's own box is looked at: the Display panel's "Patches" box changes too.
    const viewer_3d::ScreenRect body = *app_->viewport_body;
    const auto box = square_box(app_->viewport.camera, body);
    ASSERT_TRUE(box.has_value());
    const auto [lo, hi] = *box;
    const int ox = int(body.min.x) + 1, oy = int(body.min.y) + 1;
    const auto& a = shown.bytes();
    const auto& b = hidden.bytes();
    ASSERT_EQ(a.size(), b.size());
    const int w = int(shown.width()), h = int(shown.height());
    const auto differs = [&](int x, int y) {
      if (x < 0 || y < 0 || x >= w || y >= h) return false;
      const std::size_t i = (std::size_t(y) * std::size_t(w) + std::size_t(x)) * 3;
      for (int k = 0; k < 3; ++k)
        if (std::abs(int(a[i + k]) - int(b[i + k])) > 8) return true;
      return false;
    };
    // Pixels on the square's outline are partly covered, so antialiasing blends them with the background:
    // only those whose neighbours the patch drew too are judged.
    std::size_t drawn = 0, dark = 0;
    for (int y = std::max(int(lo.y) - 4 - oy, 0); y < std::min(int(hi.y) + 4 - oy, h); ++y)
      for (int x = std::max(int(lo.x) - 4 - ox, 0); x < std::min(int(hi.x) + 4 - ox, w); ++x) {
        if (!differs(x, y)) continue;
        ++drawn;
        bool inner = true;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) inner = inner && differs(x + dx, y + dy);
        const std::size_t i = (std::size_t(y) * std::size_t(w) + std::size_t(x)) * 3;
        dark += inner && std::min({a[i], a[i + 1], a[i + 2]}) < 200 ? 1 : 0;
      }
    EXPECT_GT(drawn, 200u);
    EXPECT_EQ(dark, 0u) << "of " << drawn << " pixels the patch drew";
  }
}

// A camera lock calls out the points its image observes, in the hover colour, until it is cancelled.
TEST_F(FrameDrawsWindow, ACameraLockCallsOutItsImagesPoints) {
  open_demo();
  pointer_away();
  ASSERT_NO_FATAL_FAILURE(lock_on_image(0));
  EXPECT_FALSE(state_->camera_lock->called_out.empty());
  pointer_away();
  frames_for(0.3);
  ASSERT_FALSE(state_->hovered_point.has_value());
  const ImageU8 locked = view_shot();
  keep(locked, "frame_calls_camera_lock");
  EXPECT_GT(count(locked, cyan), 100u) << "the called-out points";
  press_key(XK_Escape);
  ASSERT_FALSE(state_->camera_lock.has_value());
  frames_for(0.3);
  EXPECT_LT(count(view_shot(), cyan), 20u) << "a cancelled lock calls out nothing";
}

// Holding Alt shows the target indicator where the orbit target is; a double tap pins it after the key is
// let go, and another double tap takes the pin away. The window manager binds Alt only with a button or
// the wheel, so Alt alone reaches the viewer.
TEST_F(FrameDrawsWindow, AltShowsThePinnedOrHeldTargetIndicator) {
  open_demo();
  pointer_away();
  frames_for(0.3);
  const ImageU8 plain = middle_shot();
  xdotool("keydown alt");
  frames_for(0.6);
  ASSERT_TRUE(app_->viewport.target_visible);
  keep(view_shot(), "frame_calls_target_indicator");
  const ImageU8 held = middle_shot();
  EXPECT_GT(changed(plain, held), 50u) << "the indicator while Alt is held";
  xdotool("keyup alt");
  frames_for(0.6);
  EXPECT_LT(changed(plain, middle_shot()), 20u) << "gone once Alt is let go";

  // Two taps within 0.3 s pin it.
  xdotool("key alt key alt");
  frames_for(0.6);
  ASSERT_TRUE(app_->viewport.target_pinned);
  EXPECT_GT(changed(plain, middle_shot()), 50u) << "the pinned indicator";
  // A larger target draws a larger indicator. The points are hidden while it is measured: the target's light
  // pulses through them, and how much it lights depends on when the shot falls.
  state_->layer_points = false;
  frames_for(0.3);
  const ImageU8 pinned_alone = middle_shot();
  state_->target_size *= 3.0f;
  frames_for(0.3);
  const ImageU8 larger_alone = middle_shot();
  state_->target_size /= 3.0f;
  state_->layer_points = true;
  xdotool("key alt key alt");
  frames_for(0.6);
  EXPECT_FALSE(app_->viewport.target_pinned);
  EXPECT_LT(changed(plain, middle_shot()), 20u);
  state_->layer_points = false;
  frames_for(0.3);
  const ImageU8 bare = middle_shot();
  EXPECT_GT(changed(bare, pinned_alone), 50u);
  EXPECT_GT(changed(bare, larger_alone), changed(bare, pinned_alone) + 50u);
}

// Two Alt taps 150 ms apart pin the target however slowly the frames after the first one run: a tap
// counts from when it was made.
TEST_F(FrameDrawsWindow, TwoQuickAltTapsPinTheTargetThroughSlowFrames) {
  open_demo();
  pointer_away();
  frames_for(0.3);
  for (const int slow : {1, 6}) {
    SCOPED_TRACE(slow == 1 ? "one slow frame after the first tap" : "two frames a second from then on");
    const bool was = app_->viewport.target_pinned;
    ASSERT_NO_FATAL_FAILURE(
        through_slow_frames({"key", "--delay", "150", "alt", "alt"}, slow, [&] { return app_->viewport.target_pinned != was; }));
    EXPECT_NE(app_->viewport.target_pinned, was);
  }
}

// A double click on a point puts it on the bench, opens Track View beside the 3-D view and pans the
// orbit target onto the point.
TEST_F(FrameDrawsWindow, ADoubleClickPutsAPointOnTheBenchAndPansToIt) {
  open_demo();
  state_->hide_panel(dock::Tab::TrackView);
  frame();
  ASSERT_FALSE(track_view_open());
  const std::optional<ImVec2> at = hover_a_point();
  ASSERT_TRUE(at.has_value()) << "no point under the pointer";
  const std::uint32_t point = state_->hovered_point->second;
  double_click_at(*at);
  frames_for(0.5);
  const std::optional<std::string> item = state_->bench_item_from_point(id_, point);
  ASSERT_TRUE(item.has_value()) << last_row();
  EXPECT_TRUE(track_view_open());
  ASSERT_TRUE(state_->selected_point.has_value());
  EXPECT_EQ(state_->selected_point->second, point);
  // The orbit target lands on the point.
  const scene::WorldPoint world = scene::world_point(state_->nodes, id_, point);
  const auto* p = std::get_if<scene::WorldPosition>(&world);
  ASSERT_NE(p, nullptr);
  const auto target = app_->viewport.camera.camera.target();
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(target[a], p->xyz[a], 1e-3) << "axis " << a;
}

// At a few frames a second the two presses of a double click reach Dear ImGui frames apart, longer than
// its double-click time: the times the window reported them still make it a double click.
TEST_F(FrameDrawsWindow, ADoubleClickAtAFewFramesASecondStillBenchesThePoint) {
  open_demo();
  state_->hide_panel(dock::Tab::TrackView);
  frame();
  const std::optional<ImVec2> at = hover_a_point();
  ASSERT_TRUE(at.has_value()) << "no point under the pointer";
  const std::uint32_t point = state_->hovered_point->second;
  ASSERT_EQ(std::system("xdotool click --repeat 2 --delay 60 1"), 0);
  XSync(glfwGetX11Display(), xlib::no);
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(250ms);
    frame();
  }
  EXPECT_TRUE(state_->bench_item_from_point(id_, point).has_value()) << last_row();
  EXPECT_TRUE(track_view_open());
}

// A file that keeps its keypoints and patches inline, as a conversion to embedded patches writes it: the
// photographed scene's points, each with a plain red patch bitmap.
rc::ZuvoReconstruction embedded_patches_scene() {
  rc::ZuvoReconstruction scene = photographed_scene::keypoint_scene(150);
  const std::size_t n = scene.point_set.points.size(), side = 8;
  std::vector<std::uint8_t> red(n * side * side * 4);
  for (std::size_t k = 0; k < red.size(); k += 4) {
    red[k] = 220;
    red[k + 3] = 255;
  }
  scene.point_set.patch_bitmaps_y_x_rgba =
      std::make_shared<const rc::NdArray<std::uint8_t>>(std::vector<std::size_t>{n, side, side, 4}, std::move(red));
  return scene;
}

// The first double click after a start, on the patch of a point of an embedded-patches file, as a person
// makes it: the second press comes 150 ms after the first, while the frame after the first press runs
// slowly (the first selection's work on such a file, done once), or while every frame from then on does.
// The press waits in the window's queue through that frame, and is still half of a double click.
TEST_F(FrameDrawsWindow, TheFirstDoubleClickOnAnEmbeddedPatchesFileBenchesThePointThroughSlowFrames) {
  struct Case {
    const char* what;
    int slow_frames;  // frames, from the one that took the first press on, that take half a second
  };
  for (const Case c : {Case{"one slow frame after the first press", 1}, Case{"two frames a second from then on", 40}}) {
    SCOPED_TRACE(c.what);
    app_.reset();
    state_ = std::make_unique<state::AppState>();
    ASSERT_NO_FATAL_FAILURE(open_saved(embedded_patches_scene(), "embedded.zuvo"));
    ASSERT_TRUE(std::holds_alternative<rc::EmbeddedPatches>(node().recon().point_set.observation_source));
    state_->hide_panel(dock::Tab::TrackView);
    ASSERT_EQ(std::system("xdotool mousemove --sync 0 0"), 0);
    start_app(6);
    const std::optional<ImVec2> at = hover_a_point();
    ASSERT_TRUE(at.has_value()) << "no patch under the pointer";
    const std::uint32_t point = state_->hovered_point->second;
    ASSERT_FALSE(state_->selected_point.has_value()) << "nothing was clicked before";

    ASSERT_NO_FATAL_FAILURE(through_slow_frames({"click", "--repeat", "2", "--delay", "150", "1"}, c.slow_frames,
                                                [&] { return state_->bench_item_from_point(id_, point).has_value(); }));
    EXPECT_TRUE(state_->bench_item_from_point(id_, point).has_value()) << last_row();
    EXPECT_TRUE(track_view_open());
  }
}

// Under a camera lock a double click on a point still puts it on the bench, but the eye stays where the
// person put it.
TEST_F(FrameDrawsWindow, UnderALockADoubleClickBenchesWithoutMovingTheCamera) {
  open_demo();
  pointer_away();
  ASSERT_NO_FATAL_FAILURE(lock_on_image(0));
  const auto eye = app_->viewport.camera.camera.position;
  const auto facing = app_->viewport.camera.camera.orientation;
  const std::optional<ImVec2> at = hover_a_point();
  ASSERT_TRUE(at.has_value()) << "no point under the pointer";
  const std::uint32_t point = state_->hovered_point->second;
  double_click_at(*at);
  frames_for(0.5);
  ASSERT_TRUE(state_->bench_item_from_point(id_, point).has_value()) << last_row();
  EXPECT_TRUE(track_view_open());
  EXPECT_TRUE(state_->camera_lock.has_value()) << "benching leaves the lock on";
  const auto after = app_->viewport.camera.camera.position;
  for (int a = 0; a < 3; ++a) EXPECT_DOUBLE_EQ(after[a], eye[a]) << "axis " << a;
  EXPECT_DOUBLE_EQ(app_->viewport.camera.camera.orientation.w, facing.w);
}

// Under a camera lock a double click on another image's frustum first commits the camera being moved,
// then switches the view to that image.
TEST_F(FrameDrawsWindow, UnderALockADoubleClickedImageCommitsTheLockFirst) {
  // The demo's cameras ring its sphere, so looking through one shows the frusta of others.
  open_demo();
  pointer_away();
  ASSERT_NO_FATAL_FAILURE(lock_on_image(0));
  // The camera moved away from the stored pose, so the commit writes a new version.
  app_->viewport.camera.orbit(20.0, 0.0);
  frames_for(0.2);
  const std::size_t versions = node().history.all_serials().size();
  const std::optional<ImVec2> at = hover_an_image(0);
  ASSERT_TRUE(at.has_value()) << "no other frustum under the pointer";
  const std::uint32_t image = state_->hovered_image->index;
  double_click_at(*at);
  frames_for(0.6);
  EXPECT_FALSE(state_->camera_lock.has_value());
  EXPECT_EQ(node().history.all_serials().size(), versions + 1) << "the moved camera was committed";
  ASSERT_TRUE(app_->viewport.camera_view.has_value());
  EXPECT_EQ(app_->viewport.camera_view->image, image);
}

// The Image Browser's arrow keys step the view through the images with it, except under a camera lock,
// whose view stays on the image being moved.
TEST_F(FrameDrawsWindow, TheBrowsersStepsLeaveALockedViewOnItsImage) {
  open_demo();
  pointer_away();
  state_->select_image(scene::ImageRef{id_, 0});
  auto motion = app_->viewport.motion();
  (void)viewer_3d::enter_camera_view(motion, viewer_3d::node_frame(node()), 0, ImGui::GetTime());
  frames_for(0.5);
  press_key(XK_Right);
  frames_for(0.3);
  ASSERT_TRUE(app_->viewport.camera_view.has_value());
  EXPECT_EQ(app_->viewport.camera_view->image, 1u) << "the view follows the browser";
  press_key(XK_Left);
  frames_for(0.3);
  ASSERT_EQ(app_->viewport.camera_view->image, 0u);

  press_key(XK_m);
  ASSERT_TRUE(state_->camera_lock.has_value()) << last_row();
  press_key(XK_Right);
  frames_for(0.3);
  ASSERT_TRUE(state_->selected_image.has_value());
  EXPECT_EQ(state_->selected_image->index, 1u) << "the selection still follows";
  EXPECT_TRUE(state_->camera_lock.has_value());
  ASSERT_TRUE(app_->viewport.camera_view.has_value());
  EXPECT_EQ(app_->viewport.camera_view->image, 0u) << "the locked view stays on its image";
}

}  // namespace
}  // namespace vyo_explorer
