// Track View's observation table over a 500-row track, one frame drawn and rendered on a private X display
// (llvmpipe when that is all there is), beside a bare Dear ImGui table of the same rows: the same texts,
// the same crop, tile and plot textures, the same grid cells, laid out from values worked out before the
// clock starts, in a child window that paints only the rows in view. Frames are timed from NewFrame to the
// rendered picture (glFinish), interleaved in blocks so that both meet the same machine load. Both draw the
// heading texts and the five threshold boxes with their labels above the rows.
//
//   track_view_bench [--frames N] [--png DIR]

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl2.h>
#include <fmt/format.h>
#include <imgui.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane_core/camera/codecs/codecs.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/track_view/body.hpp"
#include "vyo_explorer/track_view/readings.hpp"
#include "vyo_explorer/window/test_display.hpp"

namespace {

namespace cb = orvane_core::bench;
namespace tv = vyo_explorer::track_view;
namespace body = vyo_explorer::track_view::body;
using Steady = std::chrono::steady_clock;

// Both tables, the per-row textures and the plots are sized by this, and a row number always means
// an index into the track's observations.
constexpr std::size_t ROWS = 500;

// Plain GL 1.1 textures, which the OpenGL 2 backend draws by name.
class BenchTextures final : public tv::TextureStore {
 public:
  // Deleting needs a current GL context, so the store has to go before the Gui that owns the
  // context; as a local of run() it does.
  ~BenchTextures() override {
    for (auto& [name, id] : names_) glDeleteTextures(1, &id);
  }
  // Loading a name again replaces the pixels under the same GL texture, so handles given out
  // earlier for that name stay usable and show the new picture.
  tv::TextureHandle load(std::string_view name, const tv::RgbaImage& image, tv::TextureFilter filter) override {
    // A new map entry starts at 0, which GL never hands out as a texture name, so 0 marks a name
    // that still needs glGenTextures.
    GLuint& id = names_[std::string(name)];
    if (id == 0) glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    const GLint mag = filter.magnification == tv::Filter::Nearest ? GL_NEAREST : GL_LINEAR;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, mag);
    // Only level 0 is uploaded. GL's default minification filter expects mipmaps and would leave
    // the texture incomplete, so a plain filter must be set.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter.minification == tv::Filter::Nearest ? GL_NEAREST : GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, GLsizei(image.width), GLsizei(image.height), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.pixels.data());
    return {reinterpret_cast<ImTextureID>(std::intptr_t(id)), std::string(name), image.width, image.height};
  }

 private:
  std::map<std::string, GLuint> names_;
};

// Owns the window, its GL context and the ImGui context. If the window cannot be made, the
// constructor stops before any ImGui call, ready() is false and the destructor does nothing; no
// other method may be called then.
class Gui {
 public:
  Gui(int width, int height) : width_(width), height_(height) {
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    window_ = glfwCreateWindow(width, height, "track view", nullptr, nullptr);
    if (window_ == nullptr) return;
    glfwMakeContextCurrent(window_);
    glfwSwapInterval(0);
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Without an ini file no window state is read from an earlier run or left for the next one.
    io.IniFilename = nullptr;
    // Inclusive first-last pairs closed by a 0. Static because ImGui keeps the pointer and reads
    // it only when the font atlas is built, after this constructor has returned.
    static const ImWchar ranges[] = {0x0020, 0x00FF, 0x2022, 0x2026, 0x2212, 0x2212, 0x221E, 0x221E, 0};
    const char* font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    // Without this file ImGui falls back to its built-in font, so text sizes and the heights
    // derived from them change for both tables.
    if (std::filesystem::exists(font)) io.Fonts->AddFontFromFileTTF(font, 15.0f, nullptr, ranges);
    ImGui::StyleColorsDark();
    ImGui_ImplGlfw_InitForOpenGL(window_, true);
    ImGui_ImplOpenGL2_Init();
  }
  ~Gui() {
    if (window_ == nullptr) return;
    // The backends go first, while both the ImGui context and the GL context they release objects
    // from still exist; the window, and the GL context with it, goes last.
    ImGui_ImplOpenGL2_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window_);
  }
  bool ready() const { return window_ != nullptr; }

  // One frame built, rendered and finished.
  std::chrono::nanoseconds frame(const std::function<void()>& body) {
    // Events are handled before the clock starts, so their cost stays out of the figure.
    glfwPollEvents();
    const auto t0 = Steady::now();
    ImGui_ImplOpenGL2_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(float(width_), float(height_)));
    ImGui::Begin("Track View", nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse);
    body();
    ImGui::End();
    ImGui::Render();
    // Read before the first GL drawing call, so built() covers only the CPU work of making the
    // vertex lists, while the returned time also holds the rendering.
    built_ = Steady::now() - t0;
    vertices_ = ImGui::GetDrawData()->TotalVtxCount;
    glViewport(0, 0, width_, height_);
    glClearColor(0.08f, 0.08f, 0.09f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
    // GL may queue commands and return early; waiting here puts the rasterising inside this
    // frame's time rather than the next one's.
    glFinish();
    return Steady::now() - t0;
  }
  // Reads the back buffer, so it must follow frame() and precede swap(), after which the back
  // buffer's contents are undefined.
  orvane_core::camera::image::ImageU8 pixels() const {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width_) * height_ * 3);
    // RGB rows are packed at width * 3 bytes; the default alignment of 4 would pad rows for widths
    // that are not a multiple of 4 and overrun the buffer.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, width_, height_, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
    std::vector<std::uint8_t> flipped(rgb.size());
    const std::size_t row = static_cast<std::size_t>(width_) * 3;
    for (int y = 0; y < height_; ++y) {
      // GL returns the bottom row first and the image wants the top row first: at height 800,
      // output row 0 is taken from row 799.
      std::copy_n(rgb.data() + static_cast<std::size_t>(height_ - 1 - y) * row, row, flipped.data() + y * row);
    }
    return {static_cast<std::uint32_t>(width_), static_cast<std::uint32_t>(height_), 3, std::move(flipped)};
  }
  void swap() { glfwSwapBuffers(window_); }
  // Of the last frame: the time to build it (NewFrame to Render) and its vertex count.
  std::chrono::nanoseconds built() const { return built_; }
  int vertices() const { return vertices_; }

 private:
  std::chrono::nanoseconds built_{};
  int vertices_ = 0;
  int width_, height_;
  GLFWwindow* window_ = nullptr;
};

// Takes a copy, so sorting leaves the caller's samples in order. The list must not be empty; for
// an even count the upper middle is used, index 150 of 300.
double median_us(std::vector<std::chrono::nanoseconds> v) {
  std::sort(v.begin(), v.end());
  return std::chrono::duration<double, std::micro>(v[v.size() / 2]).count();
}

// A 500-row track-stage track with every reading a row shows: ZNCC, grids, radius, ellipses and a surface.
cb::EditableTrack bench_track(const cb::EditableTrack& base, std::uint32_t images) {
  cb::EditableTrack track = base;
  track.observations.clear();
  for (std::size_t i = 0; i < ROWS; ++i) {
    cb::Observation o;
    // Images repeat once the rows outnumber them; images must be above 0.
    o.image = static_cast<std::uint32_t>(i % images);
    // Every third row from row 0 is Out, 167 of the 500.
    o.verdict = i % 3 ? cb::Verdict::In : cb::Verdict::Out;
    o.pinned = i % 5 == 0;
    o.provenance = cb::provenance::Search{static_cast<std::uint32_t>(10 + i % 7)};
    cb::TrackMeasurement m;
    m.keypoint = std::array<float, 2>{100.0f + float(i % 40), 80.0f + float(i % 30)};
    m.zncc = 0.5 + 0.5 * std::sin(double(i));
    m.zncc_middle = 0.5 + 0.4 * std::cos(double(i));
    m.seed_shift_px = 0.1 * double(i % 13);
    m.reprojection_error = 0.05 * double(i % 90);
    m.ray_angle_deg = 0.01 * double(i % 50);
    cb::Grid9 grid{};
    // Each row holds the same nine values, 0.4 to 0.96, rotated by its index, so the cells differ
    // from row to row.
    for (std::size_t k = 0; k < 9; ++k) grid[k] = 0.4 + 0.07 * double((i + k) % 9);
    m.zncc_grid = grid;
    cb::Grid9 radii{};
    // Values run from 0 to 3.2 in steps of 0.4, enough to reach all four colour steps that run()
    // gives the radius cells.
    for (std::size_t k = 0; k < 9; ++k) radii[k] = 0.4 * double((i + 2 * k) % 9);
    m.self_similarity.radius = 0.3 * double(i % 11);
    m.self_similarity.radius_middle = 0.2 * double(i % 7);
    m.self_similarity.radius_grid = radii;
    m.self_similarity.tolerance = 0.1;
    std::vector<double> surface(49);
    for (int k = 0; k < 49; ++k) {
      const int dx = k % 7 - 3, dy = k / 7 - 3;
      // A 7x7 peak of 1.0 at the centre (k = 24), falling twice as fast along x as along y. In row
      // 0 the corner k = 0 has dx = dy = -3, giving 1 - 0.03 * 13.5 = 0.595.
      surface[std::size_t(k)] = 1.0 - 0.03 * double(1 + i % 4) * (dx * dx + dy * dy / 2.0);
    }
    m.self_similarity.surface = surface;
    o.track = m;
    track.observations.push_back(o);
  }
  return track;
}

// One row of the bare table, worked out beforehand.
struct BareRow {
  // The texts are owned here, but the texture ids below are borrowed from the texture store and
  // are valid only while it lives.
  std::string index, zncc, shift, projection, radius, status, zoom, from, name;
  ImTextureID crop = nullptr, tile = nullptr, plot = nullptr;
  std::array<ImU32, 9> zncc_cells{}, radius_cells{};
  ImU32 tint = 0;
};

// Runs from red through yellow to green for t from 0 to 1: 0 gives (220, 0), 0.25 gives (220,
// 100), 0.5 gives (220, 200) and 1 gives (0, 200) in red and green.
ImU32 grid_colour(double t) {
  const auto c = [](double v) { return static_cast<ImU32>(std::clamp(v, 0.0, 255.0)); };
  return IM_COL32(c(std::min(1.0, 2.0 * (1.0 - t)) * 220.0), c(std::min(1.0, 2.0 * t) * 200.0), 40, 255);
}

// The headings and the threshold boxes with their labels, as plain text and drag fields.
void bare_strips(std::array<double, 5>& bars) {
  // The offsets are pixels from the left edge and match the columns painted in bare_table, so a
  // column has to be moved in both places.
  static const std::pair<const char*, float> heads[] = {
      {"Img", 0},      {"Crop", 44},  {"Patch", 96}, {"Keep", 152},    {"ZNCC", 222},  {"Self-similarity", 346},
      {"Proj. err", 530}, {"Shift", 606}, {"Zoom", 668}, {"Status", 744}, {"From", 1014}, {"Name", 1124}};
  // Label, x offset and line of the strip; the order is also the order of the values in bars.
  static const std::tuple<const char*, float, int> boxes[] = {
      {"% whole", 222, 0}, {"% mid", 222, 1}, {"px whole", 398, 0}, {"px", 606, 0}, {"px##2", 530, 0}};
  const ImVec2 top = ImGui::GetCursorScreenPos();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const float heading = ImGui::GetTextLineHeight() + 8.0f;
  for (const auto& [text, x] : heads) painter->AddText(ImVec2(top.x + x, top.y + 4), ImGui::GetColorU32(ImGuiCol_TextDisabled), text);
  painter->AddText(ImVec2(top.x, top.y + heading + 3), ImGui::GetColorU32(ImGuiCol_TextDisabled), "Thresholds");
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& [label, x, line] = boxes[i];
    ImGui::SetCursorScreenPos(ImVec2(top.x + x, top.y + heading + float(line) * (ImGui::GetFrameHeight() + 4)));
    ImGui::SetNextItemWidth(44);
    // All five fields have an empty label, so the pushed index is what gives each its own ImGui
    // ID.
    ImGui::PushID(int(i));
    const double lo = 0, hi = 100;
    ImGui::DragScalar("", ImGuiDataType_Double, &bars[i], 0.05f, &lo, &hi, "%.1f");
    ImGui::PopID();
    ImGui::SameLine(0, 4);
    // TextUnformatted does not hide a "##" suffix, so the text is ended at the first '#': "px##2"
    // shows as "px". With no '#', the null end means the whole string.
    ImGui::TextUnformatted(label, std::strchr(label, '#') ? std::strchr(label, '#') : nullptr);
  }
  // Puts the cursor under both box lines: the second ends at heading + 2 * frame height + 4, which
  // leaves a gap of 4 pixels before the rows.
  ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + heading + 2.0f * ImGui::GetFrameHeight() + 8.0f));
}

void bare_table(const std::vector<BareRow>& rows, std::array<double, 5>& bars) {
  bare_strips(bars);
  if (ImGui::BeginChild("bare_rows", ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar)) {
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text), weak = ImGui::GetColorU32(ImGuiCol_TextDisabled);
    const float line = ImGui::GetTextLineHeight();
    // No vertical spacing, so rows follow each other at exactly 54 pixels.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0.0f));
    for (const BareRow& r : rows) {
      const ImVec2 p = ImGui::GetCursorScreenPos();
      // Rows out of view still take their place, which keeps the scroll range at 500 * 54 = 27000
      // pixels. IsItemVisible asks about the last item, so it must come directly after this.
      ImGui::Dummy(ImVec2(1344, 54));
      if (!ImGui::IsItemVisible()) continue;
      const float cy = p.y + 27;
      const auto at = [&](float x, float y) { return ImVec2(p.x + x, y); };
      painter->AddRectFilled(at(152, p.y), at(216, p.y + 54), r.tint);
      painter->AddImage(r.crop, at(44, cy - 24), at(92, cy + 24));
      painter->AddImage(r.tile, at(96, cy - 24), at(144, cy + 24));
      painter->AddRectFilled(at(154, cy - 9), at(188, cy + 9), IM_COL32(56, 150, 76, 255), 9.0f);
      painter->AddCircleFilled(at(179, cy), 6.75f, text);
      painter->AddText(at(0, cy - line / 2), text, r.index.c_str());
      // Starting a full line above the centre centres a text of two lines; the columns that start
      // half a line above centre a single line.
      painter->AddText(at(222, cy - line), text, r.zncc.c_str());
      painter->AddText(at(398, cy - line), text, r.radius.c_str());
      painter->AddText(at(530, cy - line), text, r.projection.c_str());
      painter->AddText(at(606, cy - line / 2), text, r.shift.c_str());
      painter->AddText(at(668, cy - line / 2), text, r.zoom.c_str());
      painter->AddText(at(744, cy - line / 2), text, r.status.c_str());
      painter->AddText(at(1014, cy - line / 2), weak, r.from.c_str());
      painter->AddText(at(1124, cy - line / 2), weak, r.name.c_str());
      for (const auto& [x, cells] : {std::pair{302.0f, &r.zncc_cells}, std::pair{486.0f, &r.radius_cells}}) {
        // The backing shows through as grid lines: three cells of 10 pixels, two gaps of 1 and a
        // border of 1 on each side make 34.
        painter->AddRectFilled(at(x, cy - 17), at(x + 34, cy + 17), weak);
        for (int k = 0; k < 9; ++k) {
          const ImVec2 m = at(x + 1 + 11.0f * float(k % 3), cy - 16 + 11.0f * float(k / 3));
          painter->AddRectFilled(m, ImVec2(m.x + 10, m.y + 10), (*cells)[std::size_t(k)]);
        }
      }
      painter->AddImage(r.plot, at(346, cy - 22), at(390, cy + 22));
    }
    ImGui::PopStyleVar();
  }
  // EndChild is due even when BeginChild returned false, so it stands outside the if.
  ImGui::EndChild();
}

int run(Gui& gui, int frames, const std::optional<std::filesystem::path>& png) {
  vyo_explorer::state::AppState app;
  app.load_demo(200);
  const auto id = app.nodes[0].id;
  const std::string label = *app.put_point_on_bench(id, 4);
  const auto images = static_cast<std::uint32_t>(app.nodes[0].recon().image_count());
  // Both tables read this one constant track, so their rows come from the same observations.
  const auto shared = std::make_shared<const cb::EditableTrack>(bench_track(*app.bench_track(id, label), images));
  BenchTextures textures;
  body::TrackBody table;
  table.enter({label, 4, id, true}, shared, body::evaluation::Current{});
  // The pictures as the rows keep them once their photographs have come: a crop and a tile per row.
  std::vector<BareRow> bare(ROWS);
  for (std::size_t i = 0; i < ROWS; ++i) {
    // Each row gets a texture name of its own, so neither table can merge its pictures into one
    // draw call. The table and the bare row share the same handles.
    const auto crop = textures.load(fmt::format("bench_crop_{}", i), tv::RgbaImage::filled(48, 48, {90, 90, 90, 255}),
                                    {tv::Filter::Nearest, tv::Filter::Nearest});
    const auto tile = textures.load(fmt::format("bench_tile_{}", i), tv::RgbaImage::filled(64, 64, {120, 110, 100, 255}),
                                    {tv::Filter::Nearest, tv::Filter::Nearest});
    body::DrawnCrop drawn;
    drawn.texture = crop;
    drawn.width = drawn.height = 48;
    table.crops[i] = drawn;
    table.tiles[i] = tile;
    bare[i].crop = crop.id;
    bare[i].tile = tile.id;
  }
  const body::TableHint hint{std::nullopt, std::string(body::kEditedBoxHint)};
  const auto ours = [&] {
    body::TrackBodyResponse r;
    (void)table.show_table(app, *app.node(id), *shared, hint, r, textures);
  };
  // One frame is drawn before the table's summaries, judgements and zoom values are read below.
  gui.frame(ours);
  // The bare rows, in the table's order: the same texts and textures, worked out with the same wording.
  std::vector<BareRow> shown;
  for (const body::RowSummary& s : table.row_summaries) {
    // The summaries are in drawing order and s.row leads back to the observation, so shown follows
    // the table's order while bare stays in observation order.
    BareRow b = bare[s.row];
    const cb::Observation& o = shared->observations[s.row];
    const body::Cells cells = body::measurements(o, true, body::evaluation::Current{});
    b.index = fmt::format("{}", o.image);
    b.zncc = cells[0];
    b.shift = cells[1];
    b.projection = cells[2];
    b.radius = cells[3];
    b.status = cells[4];
    b.zoom = body::zoom_text(table.jacobians[s.row]);
    // Repeats the 10 + i % 7 that bench_track stores as the search's number, so the two must
    // change together; row 8 reads "search (11)".
    b.from = fmt::format("search ({})", 10 + s.row % 7);
    b.name = app.image_name(id, o.image);
    const auto& judged = table.judgements[s.row];
    // A row without a judgement gets 0, a fully transparent tint.
    b.tint = !judged ? 0 : judged->proposal == cb::Verdict::In ? IM_COL32(34, 78, 44, 255) : IM_COL32(88, 40, 40, 255);
    for (std::size_t k = 0; k < 9; ++k) {
      // Stretches 0.5 to 1 over the whole colour range: 0.75 gives 0.5, yellow, and anything at or
      // below 0.5 is red.
      b.zncc_cells[k] = grid_colour(std::clamp(2.0 * ((*o.track->zncc_grid)[k] - 0.5), 0.0, 1.0));
      const double r = (*o.track->self_similarity.radius_grid)[k];
      // A smaller radius is greener, in steps rather than a ramp: 0.8 gives 1.0, 1.2 gives 0.5,
      // 2.4 gives 0.25 and 3.2 gives 0.
      b.radius_cells[k] = grid_colour(r < 1 ? 1.0 : r < 2 ? 0.5 : r < 3 ? 0.25 : 0.0);
    }
    shown.push_back(std::move(b));
  }
  // The plots the table built on its first frames.
  gui.frame(ours);
  for (std::size_t i = 0; i < ROWS; ++i) {
    const auto& m = *shared->observations[i].track;
    const body::DrawnPlot* plot = table.plots.get(textures, i, *m.self_similarity.surface, *m.self_similarity.tolerance);
    bare[i].plot = plot ? plot->texture.id : nullptr;
  }
  // shown was copied before the plots were known, so they are added here, again going from drawing
  // order to observation through row.
  for (std::size_t k = 0; k < shown.size(); ++k) shown[k].plot = bare[table.row_summaries[k].row].plot;
  std::array<double, 5> bars{70, 70, 2.5, 6.0, 3.0};
  const auto theirs = [&] { bare_table(shown, bars); };
  // Untimed warm-up, so first-use costs in ImGui, the driver and the caches stay out of the
  // medians.
  for (int i = 0; i < 30; ++i) {
    gui.frame(ours);
    gui.frame(theirs);
  }
  std::vector<std::chrono::nanoseconds> a, b, built_a, built_b;
  int vertices_a = 0, vertices_b = 0;
  // Whole blocks only: 305 frames give 30 blocks, 300 samples for each table. main() keeps frames
  // at 10 or more, so the medians have at least one block.
  for (int block = 0; block < frames / 10; ++block) {
    for (int i = 0; i < 10; ++i) {
      a.push_back(gui.frame(ours));
      built_a.push_back(gui.built());
      vertices_a = gui.vertices();
    }
    for (int i = 0; i < 10; ++i) {
      b.push_back(gui.frame(theirs));
      built_b.push_back(gui.built());
      vertices_b = gui.vertices();
    }
  }
  const double ours_us = median_us(a), theirs_us = median_us(b);
  fmt::print("Track View table, {} rows, 1344x800 on {}, median of {} frames\n", ROWS,
             reinterpret_cast<const char*>(glGetString(GL_RENDERER)), a.size());
  fmt::print("  {:<30} {:>9.1f} us\n", "Track View (show_table)", ours_us);
  fmt::print("  {:<30} {:>9.1f} us\n", "bare Dear ImGui table", theirs_us);
  fmt::print("  ratio: {:.2f} (goal <= 1.5)\n", ours_us / theirs_us);
  fmt::print("  of which built (NewFrame to Render): {:.1f} us and {:.1f} us; vertices {} and {}\n",
             median_us(built_a), median_us(built_b), vertices_a, vertices_b);
  if (png) {
    std::filesystem::create_directories(*png);
    // The two lambdas have different types; wrapping them in std::function gives both pairs the
    // same type, which the list needs. Each table is drawn again because the back buffer holds
    // only the latest frame.
    for (const auto& [name, draw] : {std::pair{"track_view_table.png", std::function<void()>(ours)},
                                     std::pair{"bare_table.png", std::function<void()>(theirs)}}) {
      gui.frame(draw);
      (void)orvane_core::camera::codecs::write_png(*png / name, gui.pixels());
      gui.swap();
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  int frames = 300;
  std::optional<std::filesystem::path> png;
  // Arguments are read as flag and value pairs: a last flag without a value is ignored, and an
  // unknown flag is skipped along with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    // atoi gives 0 for text that is no number, which then becomes 10, the size of one block.
    if (flag == "--frames") frames = std::max(10, std::atoi(argv[i + 1]));
    if (flag == "--png") png = argv[i + 1];
  }
  // Declared first so that it is destroyed last, after the window is gone and GLFW has shut down.
  vyo_explorer::window::test_display::PrivateDisplay display;
  if (!display.ready()) {
    fmt::print(stderr, "Xvfb with openbox did not start\n");
    return 1;
  }
  // Must come before glfwInit, which connects to the X display named here; the 1 replaces any
  // value already set.
  setenv("DISPLAY", display.name().c_str(), 1);
  if (!glfwInit()) return 1;
  int status = 0;
  {
    // The inner scope destroys the Gui, and with it the window and context, before glfwTerminate
    // runs.
    Gui gui(1344, 800);
    if (!gui.ready()) {
      fmt::print(stderr, "no OpenGL window on the private display\n");
      status = 1;
    } else {
      status = run(gui, frames, png);
    }
  }
  glfwTerminate();
  return status;
}
