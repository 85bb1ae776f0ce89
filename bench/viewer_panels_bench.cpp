// One frame of the Action Log with 10,000 entries, every breakdown unfolded, drawn by the panel (which
// lays out only the rows its scroll offset puts in view) and by Dear ImGui's ImGuiListClipper over the
// same flat rows, in one run on a private X display. With `--png DIR` it also writes pictures of the
// Action Log and Background Task panels.
//
//   viewer_panels_bench [--frames N] [--png DIR]

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl2.h>
#include <fmt/format.h>
#include <imgui.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvane_core/camera/codecs/codecs.hpp"
#include "vyo_explorer/action_log/action_log.hpp"
#include "vyo_explorer/action_log/panel.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/background/panel.hpp"
#include "vyo_explorer/dock/empty_state.hpp"
#include "vyo_explorer/window/test_display.hpp"

namespace {

namespace al = vyo_explorer::action_log;
namespace bg = vyo_explorer::background;
namespace ui = vyo_explorer::widgets;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A log clock the bench moves by hand, so that times and durations look like a session's.
struct SessionClock {
  // A fixed start, so the logs show the same times on each run.
  std::shared_ptr<al::WallTime> wall = std::make_shared<al::WallTime>(
      std::chrono::sys_days(std::chrono::year(2026) / 12 / 19) + 9h + 41min);
  std::shared_ptr<al::Instant> now = std::make_shared<al::Instant>(al::Instant{} + 1h);
  al::Clock clock() const {
    // The functions hold shared pointers, not values, so logs already built on this clock see
    // every later advance.
    return al::Clock{[w = wall] { return *w; }, [n = now] { return *n; }};
  }
  void advance(std::chrono::nanoseconds d) const {
    *wall += d;
    *now += d;
  }
};

// The order matters: session_log files sentence 0 as a File entry and sentence 4 as a query, with
// the others as edits.
const char* const sentences[] = {
    "Opened /data/lighthouse/lighthouse.zuvo (412 images, 183204 points)",
    "Selected image IMG_0412.JPG",
    "Retriangulated point pt3d_9f2e01ab_1873 (v12 → v13)",
    "Deleted image IMG_0077.JPG (v13 → v14)",
    "Answered get_scene",
    "Bundle adjust of lighthouse finished: 412 cameras and 183204 points refined",
    "Point size 1.40",
    "Raised Image Detail panel",
};

// `n` entries from every actor and kind, each with a stage breakdown and a settled time.
al::ActionLog session_log(std::size_t n, const SessionClock& clock) {
  al::ActionLog log(clock.clock(), al::TimeZone::fixed(1h));
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t s = i % std::size(sentences);
    // The first match wins: i = 1 gives Mcp, i = 3 gives Viewer, and i = 31, which meets both
    // tests, gives Mcp.
    const al::Actor actor = i % 5 == 1 ? al::Actor::Mcp : i % 7 == 3 ? al::Actor::Viewer : al::Actor::User;
    const al::Kind kind = s == 4 ? al::Kind::query("get_scene") : s == 0 ? al::Kind::File : al::Kind::Edit;
    const al::Instant started = *clock.now;
    // The last argument is the nesting depth, so "decode" is a step within "read" and its 2 ms are
    // part of those 3 ms.
    std::vector<al::Detail> stages = {vyo_explorer::progress::phase_row("read", 3ms, 1, 0),
                                      vyo_explorer::progress::phase_row("decode", 2ms, 1, 1),
                                      vyo_explorer::progress::phase_row("apply", 11ms, 1, 0)};
    // Stays in scope for the rest of the iteration, so the entry written below is credited to this
    // actor.
    const al::ActingAs as(log, actor);
    // Entries 6, 17, 28 and so on are failures, which are given no stages of their own.
    if (i % 11 == 6) {
      log.fail(kind, "That image is no longer in the reconstruction.");
    } else {
      log.write(*clock.wall, kind, std::nullopt, false, sentences[s], al::Work{std::move(stages), started});
    }
    // Between 17 and 916 ms pass before the entry settles: 17 ms for i = 0, 54 ms for i = 1. The
    // times vary but repeat from run to run.
    clock.advance(std::chrono::milliseconds(17 + (i * 37) % 900));
    // Comes before the next entry is written, so that the two closing stages go to this one.
    log.settle(*clock.now, {vyo_explorer::progress::phase_row("scene render", 2ms, 1, 0),
                            vyo_explorer::progress::phase_row("present", 1ms, 1, 0)});
    clock.advance(3s);
  }
  return log;
}

void unfold_all(al::ActionLog& log) {
  // Expansion is keyed by an entry's revision, not by its position in the list.
  for (std::size_t i = 0; i < log.entries().size(); ++i) log.expanded.insert(log.entries()[i].revision);
}

// The panel's frame with its list drawn by ImGuiListClipper instead: the same header, toolbar, flat-row
// map and row painters.
void clipper_panel(al::ActionLog& log) {
  namespace p = al::panel;
  ui::label(p::entry_count_text(log.entries().size()), {.weak = true});
  ImGui::SameLine();
  p::toolbar(log);
  ImGui::Separator();
  const std::vector<p::Expansion> ex = p::expansions(log);
  if (ImGui::BeginChild("action_log_list")) {
    // Read before the rows are laid out, so it tells whether the list was at its end when this
    // frame began; only then is it scrolled down again below. A user who has scrolled up stays
    // where they are.
    const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
    const auto& entries = log.entries();
    // The clipper is told one fixed row height, so any vertical spacing between items would put
    // its offsets out of step with the drawn rows.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    ImGuiListClipper clipper;
    // Counts entries and unfolded detail rows alike, since each takes one row of the same height.
    clipper.Begin(static_cast<int>(p::flat_row_count(ex, entries.size())), p::row_height());
    // Step can give more than one range per frame, so the rows are drawn inside a loop and not
    // just once.
    while (clipper.Step()) {
      for (int r = clipper.DisplayStart; r < clipper.DisplayEnd; ++r) {
        // Turns a flat row into an entry and, for a breakdown line, a detail index. If entry 0 is
        // unfolded with two details, row 0 is the entry, rows 1 and 2 are its details and row 3 is
        // entry 1.
        const auto at = p::locate(ex, entries.size(), static_cast<std::size_t>(r));
        if (!at) continue;
        if (at->detail) {
          p::show_detail_row(entries[at->entry], *at->detail);
        } else {
          p::show_row(log, entries[at->entry]);
        }
      }
    }
    clipper.End();
    ImGui::PopStyleVar();
    if (at_end) ImGui::SetScrollHereY(1.0f);
  }
  // ImGui needs EndChild even when BeginChild returned false.
  ImGui::EndChild();
}

// The list alone over expansions built once: the panel's own visible range, or the clipper.
void list_only(const al::ActionLog& log, const std::vector<al::panel::Expansion>& ex, bool clipper) {
  namespace p = al::panel;
  if (ImGui::BeginChild("action_log_list")) {
    const auto& entries = log.entries();
    // Both branches use the same row painters and the same ready-made expansions, so the timings
    // differ only in how the visible rows are found.
    if (!clipper) {
      p::show_rows(log, ex, [&](const al::Entry& e) { return p::show_row(log, e); },
                   [](const al::Entry& e, std::size_t i) { p::show_detail_row(e, i); });
    } else {
      // The same zero vertical spacing as in clipper_panel, needed for the fixed row height.
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
      ImGuiListClipper c;
      c.Begin(static_cast<int>(p::flat_row_count(ex, entries.size())), p::row_height());
      while (c.Step()) {
        for (int r = c.DisplayStart; r < c.DisplayEnd; ++r) {
          const auto at = p::locate(ex, entries.size(), static_cast<std::size_t>(r));
          if (!at) continue;
          if (at->detail) {
            p::show_detail_row(entries[at->entry], *at->detail);
          } else {
            p::show_row(log, entries[at->entry]);
          }
        }
      }
      c.End();
      ImGui::PopStyleVar();
    }
    if (ImGui::GetFrameCount() < 3) ImGui::SetScrollY(ImGui::GetScrollMaxY() / 2);
  }
  ImGui::EndChild();
}

class Gui {
 public:
  Gui(int width, int height) : width_(width), height_(height) {
    // The viewport and the pixel read-back use the size given here, so the window must not change
    // it.
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    window_ = glfwCreateWindow(width, height, "panels", nullptr, nullptr);
    // Returns before any ImGui set-up; ready() and the destructor both go by window_, so a failed
    // window leaves nothing to shut down.
    if (window_ == nullptr) return;
    glfwMakeContextCurrent(window_);
    glfwSwapInterval(0);
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // No layout file is read or written, so one run's window state cannot carry over into the
    // next.
    io.IniFilename = nullptr;
    // Inclusive pairs of code points ended by 0. Static because the font atlas keeps the pointer
    // and not a copy. The pair from 0x2190 to 0x2193 covers the arrow in the log sentences.
    static const ImWchar ranges[] = {0x0020, 0x00FF, 0x2014, 0x2026, 0x2190, 0x2193, 0x25B6, 0x25B6, 0};
    const char* font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    // Without this font ImGui falls back to its built-in one, so text widths and timings can
    // differ between machines.
    if (std::filesystem::exists(font)) io.Fonts->AddFontFromFileTTF(font, 15.0f, nullptr, ranges);
    ImGui::StyleColorsDark();
    ImGui_ImplGlfw_InitForOpenGL(window_, true);
    ImGui_ImplOpenGL2_Init();
  }
  ~Gui() {
    if (window_ == nullptr) return;
    // The backends are shut down before the context they are attached to, and the window goes last
    // because the GL backend still needs its context.
    ImGui_ImplOpenGL2_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window_);
  }
  bool ready() const { return window_ != nullptr; }

  // One frame; gives the time spent building it (from NewFrame to Render, drawing excluded).
  std::chrono::nanoseconds frame(const std::function<void()>& body) {
    glfwPollEvents();
    // The backends' own frame starts must precede ImGui::NewFrame; they are left out of the timed
    // span.
    ImGui_ImplOpenGL2_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    const auto t0 = Steady::now();
    ImGui::NewFrame();
    body();
    ImGui::Render();
    const auto took = Steady::now() - t0;
    glViewport(0, 0, width_, height_);
    glClearColor(0.08f, 0.08f, 0.09f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
    // Finishes the drawing here so that it cannot run on into the next frame's timed part. The
    // buffers are not swapped, which leaves the picture in the back buffer for pixels().
    glFinish();
    return took;
  }

  // The back buffer of the last frame, top row first.
  orvane_core::camera::image::ImageU8 pixels() const {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width_) * height_ * 3);
    // Rows are packed with no padding. The default alignment of 4 would pad any row whose width ×
    // 3 is not a multiple of 4 and overrun the buffer.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, width_, height_, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
    std::vector<std::uint8_t> flipped(rgb.size());
    const std::size_t row = static_cast<std::size_t>(width_) * 3;
    for (int y = 0; y < height_; ++y) {
      // GL returns the bottom row first, so output row 0 comes from row height − 1, which is 799
      // in an 800-pixel window.
      std::copy_n(rgb.data() + static_cast<std::size_t>(height_ - 1 - y) * row, row, flipped.data() + y * row);
    }
    return orvane_core::camera::image::ImageU8(static_cast<std::uint32_t>(width_),
                                               static_cast<std::uint32_t>(height_), 3, std::move(flipped));
  }
  void swap() { glfwSwapBuffers(window_); }

 private:
  int width_, height_;
  GLFWwindow* window_ = nullptr;
};

// A docked-looking panel window at a fixed place.
void panel_window(const char* title, ImVec2 at, ImVec2 size, const std::function<void()>& body) {
  // Position and size are set again every frame, so a title used again in a later layout moves to
  // its new place.
  ImGui::SetNextWindowPos(at);
  ImGui::SetNextWindowSize(size);
  ImGui::Begin(title, nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse);
  body();
  ImGui::End();
}

// Takes a copy to sort. For an even count it gives the upper of the two middle values, index 200
// of 400. The list must not be empty.
double median_us(std::vector<std::chrono::nanoseconds> v) {
  std::sort(v.begin(), v.end());
  return std::chrono::duration<double, std::micro>(v[v.size() / 2]).count();
}

int timing(Gui& gui, int frames) {
  const SessionClock clock;
  al::ActionLog ours = session_log(10'000, clock);
  // A log of its own, so neither panel touches the other's state. The entries match those of
  // `ours`; only their times are later, as the shared clock has moved on.
  al::ActionLog theirs = session_log(10'000, clock);
  unfold_all(ours);
  unfold_all(theirs);
  const std::size_t flat = al::panel::flat_row_count(al::panel::expansions(ours), ours.entries().size());
  const ImVec2 at(0, 0), size(1280, 800);
  const auto ours_frame = [&] { return gui.frame([&] { panel_window("Action Log", at, size, [&] { al::panel::show(ours); }); }); };
  // ImGui hides the part of a title from ## on but uses it for the window's identity, so this
  // window keeps its own scroll position.
  const auto theirs_frame = [&] { return gui.frame([&] { panel_window("Action Log##clipper", at, size, [&] { clipper_panel(theirs); }); }); };
  // Untimed frames, so that window creation and first-use work stay out of the medians.
  for (int i = 0; i < 30; ++i) {
    ours_frame();
    theirs_frame();
  }
  std::vector<std::chrono::nanoseconds> a, b;
  // Interleaved blocks, so that both meet the same machine load.
  for (int block = 0; block < frames / 10; ++block) {
    // Each block adds ten frames to either side, so a count that is not a multiple of ten is
    // rounded down: 405 gives 400 frames each.
    for (int i = 0; i < 10; ++i) a.push_back(ours_frame());
    for (int i = 0; i < 10; ++i) b.push_back(theirs_frame());
  }
  const double ours_us = median_us(a), theirs_us = median_us(b);
  // The list alone, scrolled to its middle, with the flat-row map built once.
  const auto ex_ours = al::panel::expansions(ours), ex_theirs = al::panel::expansions(theirs);
  // Expansions are captured from outside the frame, so rebuilding the map, which the full panels
  // do each time, is not in these figures.
  const auto ours_list = [&] { return gui.frame([&] { panel_window("List", at, size, [&] { list_only(ours, ex_ours, false); }); }); };
  const auto theirs_list = [&] { return gui.frame([&] { panel_window("List##clipper", at, size, [&] { list_only(theirs, ex_theirs, true); }); }); };
  for (int i = 0; i < 30; ++i) {
    ours_list();
    theirs_list();
  }
  std::vector<std::chrono::nanoseconds> c, d;
  for (int block = 0; block < frames / 10; ++block) {
    for (int i = 0; i < 10; ++i) c.push_back(ours_list());
    for (int i = 0; i < 10; ++i) d.push_back(theirs_list());
  }
  const double ours_list_us = median_us(c), theirs_list_us = median_us(d);
  // Prints the number of frames really timed, which can be below the number asked for.
  fmt::print("Action Log frame, 10000 entries unfolded into {} flat rows, 1280x800, median of {} frames\n", flat,
             a.size());
  fmt::print("  {:<34} {:>9.1f} us\n", "visible range by offset (panel)", ours_us);
  fmt::print("  {:<34} {:>9.1f} us\n", "ImGuiListClipper", theirs_us);
  // If the clipper takes 300 us and the panel 200 us, this prints 1.50.
  fmt::print("  clipper / panel time ratio: {:.2f} (above 1: the panel is faster)\n", theirs_us / ours_us);
  fmt::print("The list alone, scrolled to its middle, flat-row map built once\n");
  fmt::print("  {:<34} {:>9.1f} us\n", "visible range by offset (panel)", ours_list_us);
  fmt::print("  {:<34} {:>9.1f} us\n", "ImGuiListClipper", theirs_list_us);
  fmt::print("  clipper / panel time ratio: {:.2f}\n", theirs_list_us / ours_list_us);
  return 0;
}

void pictures(Gui& gui, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const SessionClock clock;
  al::ActionLog small = session_log(40, clock);
  // Entries 36 and 38 are both successful ones, so each has stages to unfold, and they lie close
  // to the end of the list.
  small.expanded.insert(small.entries()[36].revision);
  small.expanded.insert(small.entries()[38].revision);
  al::ActionLog big = session_log(10'000, clock);
  unfold_all(big);
  // Recorded after unfold_all, so these are not in the expanded set and show as plain rows.
  for (int i = 0; i < 2; ++i) big.record(al::Kind::View, "Framed lighthouse");

  // Shared with each task's collector, so moving it forward lengthens the elapsed time of phases
  // that are already open.
  auto task_clock = std::make_shared<al::Instant>(*clock.now);
  const auto make_task = [&](const bg::Operation& op) {
    auto channel = bg::report_channel();
    return bg::BackgroundTask{std::move(channel.second),
                              op,
                              "lighthouse",
                              std::nullopt,
                              *task_clock,
                              vyo_explorer::progress::Collector(false, [c = task_clock] { return *c; }),
                              std::make_shared<std::atomic<bool>>(false),
                              std::make_shared<std::atomic<bool>>(false),
                              1,
                              al::Actor::User,
                              std::nullopt};
  };
  bg::BackgroundTask counted = make_task(bg::operations::BUNDLE_ADJUST);
  const auto progress = counted.collector.progress();
  // Held by pointer so that the phase is still open when the panel is drawn; it would close as
  // soon as the object went away. "linearise" below closes at the end of its own block and shows
  // as finished.
  auto solve = std::make_unique<orvane_progress::Phase>(counted.collector.phase("bundle adjust"));
  { auto p = solve->child().phase("linearise"); }
  auto iterate = std::make_unique<orvane_progress::Phase>(solve->child().phase("iterate"));
  progress.set_fraction(0.3f);
  // Agrees with the fraction set above: 3 of 10 iterations is 0.3.
  progress.count(3, 10, "iterations");
  const bg::Operation stubborn{al::Kind::Edit, "Convert to embedded patches", false};
  bg::BackgroundTask spinning = make_task(stubborn);
  // An open phase with no fraction or count, so the panel has a running task of unknown length to
  // show. The clock then moves on by 4.2 s with these phases still open.
  auto convert = std::make_unique<orvane_progress::Phase>(spinning.collector.phase("embed patches"));
  *task_clock += 4200ms;
  bg::FinishedTask last{{true, "Bundle adjust of lighthouse-with-a-long-survey-name-from-the-north-pier finished: "
                               "412 cameras and 183204 points refined, 31 observations rejected"},
                        bg::operations::BUNDLE_ADJUST, "lighthouse", {}, std::nullopt, std::nullopt, 12400ms, 1,
                        nullptr};
  // The nested times fit inside their parent: 800 ms and 11,400 ms make 12,200 of the 12,300 ms,
  // within the task's 12,400 ms.
  last.stages = {vyo_explorer::progress::phase_row("bundle adjust", 12300ms, 1, 0),
                 vyo_explorer::progress::phase_row("linearise", 800ms, 1, 1),
                 vyo_explorer::progress::phase_row("iterate", 11400ms, 14, 1),
                 vyo_explorer::progress::Message{"2 cameras hardly move; their gates stay shut", true, 1}};

  const auto draw = [&] {
    panel_window("Action Log", ImVec2(8, 8), ImVec2(820, 392), [&] { al::panel::show(small); });
    panel_window("Action Log##big", ImVec2(8, 408), ImVec2(820, 384), [&] { al::panel::show(big); });
    panel_window("Background Task", ImVec2(836, 8), ImVec2(436, 256), [&] { bg::panel::show(&counted, nullptr, *task_clock); });
    panel_window("Background Task##spin", ImVec2(836, 272), ImVec2(436, 256),
                 [&] { bg::panel::show(&spinning, nullptr, *task_clock); });
    panel_window("Background Task##done", ImVec2(836, 536), ImVec2(436, 256), [&] { bg::panel::show(nullptr, &last, *task_clock); });
  };
  // ImGui settles sizes and scroll positions over several frames, so a few are drawn and only the
  // last one is saved.
  for (int i = 0; i < 6; ++i) gui.frame(draw);
  // Has to come before the swap, after which the contents of the back buffer are undefined.
  const auto written = orvane_core::camera::codecs::write_png(dir / "panels.png", gui.pixels());
  fmt::print("wrote {}\n", (dir / "panels.png").string());
  gui.swap();

  // The panels with nothing to show.
  al::ActionLog empty(clock.clock(), al::TimeZone::fixed(1h));
  empty.clear();
  namespace es = vyo_explorer::dock::empty_state;
  const auto draw_empty = [&] {
    panel_window("3D Viewer", ImVec2(8, 8), ImVec2(820, 520), [&] { es::show_welcome("The scene renderer could not start: no GPU adapter."); });
    panel_window("Image Browser", ImVec2(8, 536), ImVec2(820, 256), [&] { es::show_no_reconstruction(); });
    panel_window("Background Task", ImVec2(836, 8), ImVec2(436, 256), [&] { bg::panel::show(nullptr, nullptr, *task_clock); });
    panel_window("Action Log", ImVec2(836, 272), ImVec2(436, 520), [&] { al::panel::show(empty); });
  };
  for (int i = 0; i < 6; ++i) gui.frame(draw_empty);
  const auto written_empty = orvane_core::camera::codecs::write_png(dir / "empty.png", gui.pixels());
  fmt::print("wrote {}\n", (dir / "empty.png").string());
  (void)written;
  (void)written_empty;
  gui.swap();
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  int frames = 400;
  std::optional<std::filesystem::path> png;
  // Arguments are read as flag and value pairs. A last flag with no value is ignored, and an
  // unknown flag is skipped along with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    // At least 10, since fewer would give no complete block and leave the median an empty list.
    // Text that is not a number reads as 0 and so also becomes 10.
    if (flag == "--frames") frames = std::max(10, std::atoi(argv[i + 1]));
    if (flag == "--png") png = argv[i + 1];
  }
  vyo_explorer::window::test_display::PrivateDisplay display;
  if (!display.ready()) {
    fmt::print(stderr, "Xvfb with openbox did not start\n");
    return 1;
  }
  // Set before glfwInit, which connects to the display named here.
  setenv("DISPLAY", display.name().c_str(), 1);
  if (!glfwInit()) return 1;
  int status = 0;
  {
    // The inner scope destroys the Gui, and with it the window and the GL context, before
    // glfwTerminate runs.
    Gui gui(1280, 800);
    if (!gui.ready()) {
      fmt::print(stderr, "no OpenGL window on the private display\n");
      status = 1;
    } else {
      status = timing(gui, frames);
      // Runs after the timing, so the extra logs and windows cannot affect the figures.
      if (png) pictures(gui, *png);
    }
  }
  glfwTerminate();
  return status;
}
