// The live evaluation's driver with nothing to start, over 10 nodes of 200 settled bench items each,
// beside one frame of the viewer with nothing loaded on a real window under a private Xvfb (llvmpipe);
// and get_bench_track's reply for a track of 500 measured observations, built and written as text.
// bench/bench_jobs_bench.py times Python's json.dumps of the same document beside it.
//
//   bench_jobs_bench [rounds] [--document PATH]

#include "vyo_explorer/scene_renderer/gl_objects.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "orvane_archive_io/json_writer.hpp"
#include "orvane_core/analysis/test_scene.hpp"
#include "orvane_core/bench/steps.hpp"
#include "vyo_explorer/app/app.hpp"
#include "vyo_explorer/mcp/bench/listing.hpp"
#include "vyo_explorer/window/test_display.hpp"

namespace {

using namespace vyo_explorer;
namespace cb = orvane_core::bench;
namespace live = vyo_explorer::bench::live;
using Clock = std::chrono::steady_clock;

// One driver call walks NODES × ITEMS = 2000 settled items, so a change to either constant changes
// what drive_ms measures.
constexpr std::size_t NODES = 10;
constexpr std::size_t ITEMS = 200;
constexpr std::size_t OBSERVATIONS = 500;

// Takes its samples by value, so sorting leaves the caller's vector in recorded order. An even
// count yields the upper middle sample: 31 rounds pick index 15, 4 rounds pick index 2. The vector
// must hold at least one sample, which main ensures by keeping rounds at 1 or more.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Four posed cameras over 25 points, each with a small square patch.
orvane_core::reconstruction::ZuvoReconstruction scene_with_patches() {
  std::vector<orvane_core::analysis::test_scene::ScenePoint> points;
  // The grid spans x from -0.8 to 0.8 and y from -0.6 to 0.6, and (i + j) % 3 staggers the depth
  // over -5.0, -5.2 and -5.4, so the points don't lie in one plane.
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) points.push_back({{0.4 * i - 0.8, 0.3 * j - 0.6, -5.0 - 0.2 * ((i + j) % 3), 1.0}, {}});
  auto r = orvane_core::analysis::test_scene::scene({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0.2}}, points, 0.3);
  // Flat rows of three floats per point: 25 points give 75 values, which must match the
  // {point_count, 3} shape given to NdArray below.
  std::vector<float> u, v;
  for (std::size_t i = 0; i < r.point_count(); ++i) {
    u.insert(u.end(), {0.05f, 0.0f, 0.0f});
    v.insert(v.end(), {0.0f, 0.05f, 0.0f});
  }
  r.point_set.patch_u_halfvec_xyz = orvane_core::reconstruction::NdArray<float>({r.point_count(), 3}, u);
  r.point_set.patch_v_halfvec_xyz = orvane_core::reconstruction::NdArray<float>({r.point_count(), 3}, v);
  return r;
}

// 10 nodes of 200 items, every item's reading settled for its present inputs.
void settle_benches(state::AppState& app) {
  const auto r = scene_with_patches();
  for (std::size_t n = 0; n < NODES; ++n) {
    const auto id = app.append_node(scene::SceneNode::from_path("/data/n" + std::to_string(n) + ".zuvo", r));
    auto& node = *app.node(id);
    cb::Bench bench;
    for (std::size_t i = 0; i < ITEMS; ++i) {
      // The point index wraps at 25, the scene's point count, so each point gets 8 of the 200
      // items while the labels stay distinct. Every call returns a new bench that replaces the old
      // one, so the items accumulate.
      auto put = cb::create_track(bench, node.edited(), static_cast<std::uint32_t>(i % 25), 1,
                                  "t" + std::to_string(i));
      bench = std::move(put->first);
    }
    // The bench has to be in the node's history before the loop below, which reads the entry ids
    // from the current version and asks the app for inputs by node and entry id.
    node.history.replace_current_bench(std::make_shared<const cb::Bench>(std::move(bench)));
    for (const auto& e : node.history.current_version().bench->entries()) {
      auto inputs = app.evaluation_inputs(live::ItemSubject{id, e.id});
      app.evaluations.settled.insert_or_assign({id, e.id}, live::SettledEntry{*inputs, std::nullopt});
    }
  }
}

// A track-stage track of 500 observations with the readings a real evaluation leaves.
cb::EditableTrack measured_track() {
  cb::EditableTrack t;
  cb::TrackStage stage;
  stage.position = cb::Vec3{0.0, 0.0, -5.0};
  cb::OrientedPatch frame;
  frame.center = {0.0, 0.0, -5.0};
  frame.half_extent = {0.05, 0.05};
  stage.frame = frame;
  t.stage = stage;
  // Images cycle through 0 to 3, 125 observations each. Every third verdict is Out, from index 0
  // to 498, giving 167 Out and 333 In.
  for (std::size_t i = 0; i < OBSERVATIONS; ++i) {
    cb::Observation o;
    o.image = static_cast<std::uint32_t>(i % 4);
    o.verdict = i % 3 == 0 ? cb::Verdict::Out : cb::Verdict::In;
    o.provenance = cb::provenance::Search{static_cast<std::uint32_t>(i)};
    cb::TrackMeasurement m;
    // The keypoint and zncc vary with the index, so the rows differ: the last one, at i = 499, has
    // a zncc of 0.8599.
    m.keypoint = std::array<float, 2>{320.1f + float(i) * 0.37f, 240.7f - float(i) * 0.11f};
    m.zncc = 0.81 + 1e-4 * double(i);
    m.zncc_middle = 0.77;
    m.seed_shift_px = 0.4;
    m.projection_offset_px = 1.25;
    m.reprojection_error = 0.3;
    m.ray_angle_deg = 12.5;
    m.zncc_grid = cb::Grid9{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
    m.self_similarity.radius = 1.7;
    m.self_similarity.radius_middle = 1.4;
    m.self_similarity.tolerance = 0.05;
    // 49 values per observation make 24,500 doubles over the whole track.
    m.self_similarity.surface = std::vector<double>(49, 0.61);
    o.track = m;
    t.observations.push_back(std::move(o));
  }
  return t;
}

// Owns the loop, the state and the App built on references to both. open() must succeed before
// frame() is called, since frame() dereferences app.
struct ViewerWindow {
  std::unique_ptr<app::EventLoop> loop;
  std::unique_ptr<state::AppState> state = std::make_unique<state::AppState>();
  std::unique_ptr<App> app;
  bool open() {
    auto l = app::EventLoop::create();
    if (!l) return false;
    loop = std::move(*l);
    app = std::make_unique<App>(*loop, *state, std::nullopt, true);
    app->resumed();
    if (app->fatal()) return false;
    // Without a swap interval of 0, buffer swaps could wait for the display's refresh and the
    // samples would measure that wait.
    glfwSwapInterval(0);
    // Ten untimed frames keep first-use work out of the samples.
    for (int i = 0; i < 10; ++i) frame();
    return true;
  }
  void frame() {
    app->request_redraw();
    app->pump(false);
    // GL commands may still be queued when pump returns; glFinish blocks until they are done, so a
    // timed frame includes its rendering.
    glFinish();
  }
  ~ViewerWindow() {
    // App goes first because it refers to the state and the loop. After a failed open() some
    // pointers may be null, and resetting those does nothing.
    app.reset();
    state.reset();
    loop.reset();
  }
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 31;
  const char* document = nullptr;
  // Any argument other than --document with a value is read as the round count; text that atoi
  // turns into 0 is raised to 1.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--document") == 0 && i + 1 < argc)
      document = argv[++i];
    else
      rounds = std::max(1, std::atoi(argv[i]));
  }

  // 1. The driver with every reading settled: it walks every item and starts nothing.
  state::AppState app;
  settle_benches(app);
  // An untimed check that the setup really leaves the driver idle; otherwise the timings would
  // include starting evaluations.
  if (app.drive_bench_evaluation() || app.evaluations.running) {
    std::fputs("the driver found something to read\n", stderr);
    return 1;
  }
  std::vector<double> drive_ms;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    const bool changed = app.drive_bench_evaluation();
    drive_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (changed) return 1;
  }

  // 2. An empty frame of the viewer.
  std::vector<double> frame_ms;
  {
    // The block ends both the window and the display before the reply is timed. The window is
    // declared later, so it is destroyed while its display still exists.
    window::test_display::PrivateDisplay display("1920x1200x24");
    if (!display.ready()) {
      std::fputs("Xvfb with openbox did not start\n", stderr);
      return 1;
    }
    // Must precede w.open(), and the 1 overwrites any inherited DISPLAY, so the window opens on
    // the private server.
    setenv("DISPLAY", display.name().c_str(), 1);
    ViewerWindow w;
    if (!w.open()) {
      std::fputs("the viewer's window did not open\n", stderr);
      return 1;
    }
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = Clock::now();
      w.frame();
      frame_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }

  // 3. get_bench_track of 500 observations, built and written.
  state::AppState reader;
  const auto id = reader.append_node(scene::SceneNode::from_path("/data/r.zuvo", scene_with_patches()));
  const auto bench = cb::Bench{}.put("A", measured_track()).first;
  reader.node(id)->history.replace_current_bench(std::make_shared<const cb::Bench>(bench));
  std::vector<double> reply_ms;
  std::size_t bytes = 0;
  // Declared outside the loop so the last round's text is still there for --document.
  std::string text;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    auto reply = mcp::bench::get_bench_track(reader, "r", std::string("A"));
    if (!reply) return 1;
    text = orvane_archive_io::json_value_text(*reply);
    reply_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    bytes = text.size();
  }
  // Written after the timed rounds, so file output stays out of reply_ms. The temporary stream
  // closes at the end of the statement.
  if (document) std::ofstream(document, std::ios::binary) << text;

  const double drive = median(drive_ms), frame = median(frame_ms), reply = median(reply_ms);
  std::printf("drive_bench_evaluation over %zu nodes x %zu settled items: median %.4f ms over %d rounds\n", NODES,
              ITEMS, drive, rounds);
  std::printf("empty frame (llvmpipe, 1920x1200 screen):              median %.3f ms\n", frame);
  // Both medians are in milliseconds, so the ratio has no unit: 0.05 ms against a 2 ms frame
  // prints 0.025 and 0.050. The goal is only printed and doesn't affect the exit status.
  std::printf("driver share: one call %.3f, two calls %.3f of the frame (goal <= 0.05)\n", drive / frame,
              2 * drive / frame);
  std::printf("get_bench_track of %zu observations, built and written (%zu bytes): median %.3f ms\n", OBSERVATIONS,
              bytes, reply);
  std::printf("{\"reply_ms\": %.6f, \"drive_ms\": %.6f, \"frame_ms\": %.6f}\n", reply, drive, frame);
  return 0;
}
