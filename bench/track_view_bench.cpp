// The whole Track View tab (Edit box, recent strip, header, toolbar, observation table) over a
// 500-observation bench track, drawn by the dock's tab viewer as the window draws it, with the track's
// photographs in the cache, beside a bare Dear ImGui table of 500 rows with the same texts and textures of
// the same sizes (crops, tiles and plots made by the same functions) and the same grid cells. Both go
// through Dear ImGui's OpenGL 3 renderer, as the window's is, into an offscreen target on a headless GL
// context (llvmpipe when that is all there is); each frame ends with glFinish.
//
//   track_view_bench [--frames N] [--png DIR]   (DIR: pictures of both sides' last frames)
//
// For profiling: TRACK_VIEW_BENCH_ALONE=N first draws N Track View frames alone; TRACK_VIEW_BENCH_LISTS=1
// prints each side's draw lists.

#include <backends/imgui_impl_opengl3.h>
#include <fmt/format.h>
#include <imgui.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "orvane_core/analysis/test_scene.hpp"
#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core/features/optical_flow/gpu/gl_device.hpp"
#include "orvane_core/reconstruction/photograph_path.hpp"
#include "vyo_explorer/app/gl_textures.hpp"
#include "vyo_explorer/dock_tabs/tab_context.hpp"
#include "vyo_explorer/scene_renderer/gl_objects.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/track_view/crop.hpp"
#include "vyo_explorer/track_view/readings.hpp"
#include "vyo_explorer/track_view/surface_plot.hpp"
#include "vyo_explorer/track_view/tile.hpp"

namespace {

using Steady = std::chrono::steady_clock;
namespace cb = orvane_core::bench;
namespace tv = vyo_explorer::track_view;
namespace rc = orvane_core::reconstruction;
using orvane_core::camera::image::ImageU8;

// Compares the cost of drawing one tab with that of a plain table showing the same content. A
// generated scene puts a point with 500 observations on the bench, fills in its readings and marks
// it as settled, and both sides then draw into one offscreen target through the same frame
// function. The first tab frame has to come before the bare rows are made, because their tints are
// read from the judgements it leaves behind. After warm-up frames the two sides alternate in the
// timed loop, and the medians, their ratio, the geometry counts and the uploads are printed.
constexpr std::uint32_t ROWS = 500;
constexpr int WIDTH = 1600, HEIGHT = 1000;
constexpr std::uint32_t PHOTO_W = 640, PHOTO_H = 480;

// The window's store, counting what is handed to it: a frame with nothing changed should upload nothing.
class CountingTextures final : public tv::TextureStore {
 public:
  // The wrapped store is borrowed and must outlive this object.
  explicit CountingTextures(tv::TextureStore& store) : store_(store) {}
  tv::TextureHandle load(std::string_view name, const tv::RgbaImage& image, tv::TextureFilter filter) override {
    ++uploads;
    return store_.load(name, image, filter);
  }
  tv::TextureHandle load_rows(std::string_view name, std::uint32_t width, std::uint32_t height,
                              const tv::RowFill& fill, tv::TextureFilter filter) override {
    ++uploads;
    return store_.load_rows(name, width, height, fill, filter);
  }
  void release(std::string_view name) override { store_.release(name); }
  // Counts calls to load and load_rows. The bare table's textures go straight to the wrapped store
  // and are not counted here.
  std::size_t uploads = 0;

 private:
  tv::TextureStore& store_;
};

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper middle
// value: of 60 times, the one at sorted index 30. The vector must not be empty.
double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// 500 cameras on a 25 × 20 grid looking at 25 points that every one of them sees.
rc::ZuvoReconstruction wide_scene() {
  std::vector<std::array<double, 3>> centres;
  // The product 25 × 20 has to equal ROWS. The centres are evenly spaced and symmetric about the
  // origin, with x from -0.48 to 0.48 and y from -0.38 to 0.38.
  for (int j = 0; j < 20; ++j)
    for (int i = 0; i < 25; ++i) centres.push_back({0.04 * i - 0.48, 0.04 * j - 0.38, 0.0});
  std::vector<orvane_core::analysis::test_scene::ScenePoint> points;
  // Depths step through -5.0, -5.2 and -5.4, so the points do not lie in one plane. The entry at
  // index 12 has i = j = 2 and sits in the middle, at (0, 0, -5.2).
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) points.push_back({{0.4 * i - 0.8, 0.3 * j - 0.6, -5.0 - 0.2 * ((i + j) % 3), 1.0}, {}});
  auto r = orvane_core::analysis::test_scene::scene(centres, points, 0.3);
  // The names run from IMG_04100 to IMG_04599 and include folders, so the name column has long
  // texts to draw.
  for (std::size_t i = 0; i < r.image_table.images.size(); ++i)
    r.image_table.images[i].name = fmt::format("site_north/day2/IMG_{:05d}.JPG", 4100 + i);
  r.workspace_dir = "/nonexistent/track_view_bench";
  const std::size_t p = r.point_count();
  std::vector<float> u, v;
  // Each point gets a u half-vector of length 0.2 along x and a v half-vector of the same length
  // along y, stored as three floats per point.
  for (std::size_t i = 0; i < p; ++i) {
    u.insert(u.end(), {0.2f, 0.0f, 0.0f});
    v.insert(v.end(), {0.0f, 0.2f, 0.0f});
  }
  r.point_set.patch_u_halfvec_xyz = rc::NdArray<float>({p, 3}, u);
  r.point_set.patch_v_halfvec_xyz = rc::NdArray<float>({p, 3}, v);
  // As a file would carry them, so that the content hash (and the point identifiers made of it) holds.
  (void)rc::recompute_depth_statistics(r);
  return r;
}

// Photographs that need no file: a texture of stripes, a little different per path.
ImageU8 striped_photograph(const std::filesystem::path& path) {
  // Only the low eight bits of the hash are kept, so two paths may share a picture. That does no
  // harm, as the seed just varies the look.
  const auto seed = std::uint32_t(std::hash<std::string>{}(path.string()) & 0xff);
  std::vector<std::uint8_t> bytes(std::size_t{PHOTO_W} * PHOTO_H * 3);
  for (std::uint32_t y = 0; y < PHOTO_H; ++y) {
    for (std::uint32_t x = 0; x < PHOTO_W; ++x) {
      std::uint8_t* px = &bytes[(std::size_t{y} * PHOTO_W + x) * 3];
      // Red and blue are ramps that wrap at 256. Green is a checkerboard of 8-pixel squares that
      // alternates between 40 and 200.
      px[0] = std::uint8_t((x * 7 + y * 3 + seed) & 0xff);
      px[1] = std::uint8_t(((x / 8 + y / 8) % 2) * 160 + 40);
      px[2] = std::uint8_t((y * 5 + seed) & 0xff);
    }
  }
  return ImageU8(PHOTO_W, PHOTO_H, 3, std::move(bytes));
}

// Readings as an evaluation leaves them, varied from row to row.
void give_readings(cb::EditableTrack& track) {
  for (std::size_t k = 0; k < track.observations.size(); ++k) {
    cb::Observation& o = track.observations[k];
    // Readings that already exist are kept and overwritten field by field. Missing ones are
    // created, because the bare rows later dereference them without a test.
    if (!o.track) o.track = cb::TrackMeasurement{};
    cb::TrackMeasurement& m = *o.track;
    // t repeats after 37 rows and runs from 0 to 36/37, so neighbouring rows show different
    // numbers.
    const double t = double(k % 37) / 37.0;
    m.zncc = 0.55 + 0.44 * t;
    m.zncc_middle = 0.5 + 0.45 * (1.0 - t);
    m.seed_shift_px = 0.1 + 7.0 * t * t;
    m.projection_offset_px = 0.2 + 2.0 * t;
    m.reprojection_error = 0.1 + 4.0 * t;
    m.ray_angle_deg = 0.01 + 0.2 * t;
    cb::Grid9 grid{}, radii{};
    for (std::size_t c = 0; c < 9; ++c) {
      // Grid values run from 0.4 to 0.94 and the radii from 0 to 3.3, which reaches each colour
      // step used for the bare table's cells.
      grid[c] = 0.4 + 0.06 * double((c + k) % 10);
      radii[c] = 0.3 * double((c * 3 + k) % 12);
    }
    m.zncc_grid = grid;
    m.self_similarity.radius = 0.4 + 2.8 * t;
    m.self_similarity.radius_middle = 0.3 + 2.0 * t;
    m.self_similarity.radius_grid = radii;
    m.self_similarity.tolerance = 0.9;
    std::vector<double> surface;
    constexpr int R = 4;
    // A 9 × 9 surface, stored row by row, with its peak of 1 in the centre and a fall twice as
    // steep in y as in x. For t = 0 a corner gets 1 - 0.05 × 48 × 0.5 = -0.2.
    for (int y = -R; y <= R; ++y)
      for (int x = -R; x <= R; ++x) surface.push_back(1.0 - 0.05 * (x * x + 2 * y * y) * (0.5 + t));
    m.self_similarity.surface = surface;
    // Rows 4, 13, 22 and so on are out, 56 of the 500, so both verdicts appear.
    o.verdict = k % 9 == 4 ? cb::Verdict::Out : cb::Verdict::In;
    o.pinned = k % 13 == 0;
  }
}

// The least over the most zoom of the row, as the Zoom cell words it.
std::string zoom_text(const std::optional<tv::body::tile::PatchJacobian>& j) {
  if (!j) return "-";
  const auto [a, b, c, d] = *j;
  // The singular values of the 2 × 2 matrix in closed form: f is the sum of their squares and det
  // twice their product, so p is their sum and q their difference. For a diagonal of 2 and 0.5, f
  // = 4.25 and det = 2 give p = 2.5 and q = 1.5, hence s1 = 2 and s2 = 0.5, and the zooms are 0.5
  // and 2.
  const double f = a * a + b * b + c * c + d * d, det = 2.0 * std::abs(a * d - b * c);
  // Rounding can push f - det slightly below zero when both values are equal, and the clamp keeps
  // the root real.
  const double p = std::sqrt(std::max(f + det, 0.0)), q = std::sqrt(std::max(f - det, 0.0));
  const double s1 = (p + q) / 2, s2 = (p - q) / 2;
  // Written as a negated condition so that NaN also ends in the dash. A matrix that is nearly
  // singular does too, since 1 / s2 would be meaningless.
  if (!(std::isfinite(s1) && s1 > 0 && s2 > s1 * 1e-9)) return "-";
  return tv::body::significant(1.0 / s1) + "/" + tv::body::significant(1.0 / s2) + "\u00d7";
}

// One bare row's texts and textures.
struct BareRow {
  std::string image, verdict, zncc, self_similarity, projection, shift, zoom, status, from, name;
  // An empty handle means there is no picture, and the table then reserves the same square with a
  // dummy.
  std::optional<tv::TextureHandle> crop, tile, plot;
  ImU32 tint = 0;
  std::array<ImU32, 9> zncc_cells{}, radius_cells{};
};

// Runs from red at t = 0 (220, 0) through yellow at 0.5 (220, 200) to green at 1 (0, 200), with
// blue fixed at 40.
ImU32 cell_colour(double t) {
  const auto c = [](double v) { return ImU32(std::clamp(v, 0.0, 255.0)); };
  return IM_COL32(c(std::min(1.0, 2.0 * (1.0 - t)) * 220.0), c(std::min(1.0, 2.0 * t) * 200.0), 40, 255);
}

// A 34-point grid of nine cells on its frame, after a dummy of its size.
void bare_grid(const std::array<ImU32, 9>& cells) {
  ImGui::Dummy(ImVec2(34, 34));
  // The dummy has already taken its place in the layout, so a row scrolled out of sight can skip
  // the drawing without shifting the others.
  if (!ImGui::IsItemVisible()) return;
  const ImVec2 at = ImGui::GetItemRectMin();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->AddRectFilled(at, ImVec2(at.x + 34, at.y + 34), ImGui::GetColorU32(ImGuiCol_TextDisabled));
  for (int k = 0; k < 9; ++k) {
    // Cells of 10 points on a pitch of 11, with a margin of 1, fill 1 + 3 × 11 = 34. The
    // background shows through the gaps as grid lines.
    const ImVec2 m(at.x + 1 + 11.0f * float(k % 3), at.y + 1 + 11.0f * float(k / 3));
    painter->AddRectFilled(m, ImVec2(m.x + 10, m.y + 10), cells[std::size_t(k)]);
  }
}

void bare_table(const std::vector<BareRow>& rows) {
  constexpr ImGuiTableFlags flags = ImGuiTableFlags_ScrollX | ImGuiTableFlags_ScrollY | ImGuiTableFlags_SizingFixedFit;
  // Headings and widths are matched by position with the cells emitted in the row loop, so a new
  // column has to be added in all three places and in COLUMNS. The empty headings belong to grids
  // and plots.
  const char* const headings[] = {"Img",  "Crop", "Patch", "Keep",   "ZNCC", "", "", "Self-similarity", "",
                                  "Proj. err", "Shift", "Zoom", "Status", "From", "Name"};
  const float widths[] = {36, 48, 48, 60, 72, 34, 44, 80, 34, 70, 56, 70, 262, 110, 212};
  constexpr int COLUMNS = 15;
  // Dear ImGui wants EndTable only after BeginTable returned true, hence the early return.
  if (!ImGui::BeginTable("bare", COLUMNS, flags, ImGui::GetContentRegionAvail())) return;
  // Keeps the heading row in place while the rows scroll.
  ImGui::TableSetupScrollFreeze(0, 1);
  for (int c = 0; c < COLUMNS; ++c) ImGui::TableSetupColumn(headings[c], ImGuiTableColumnFlags_WidthFixed, widths[c]);
  ImGui::TableHeadersRow();
  const auto texture = [](const std::optional<tv::TextureHandle>& t, float side) {
    if (!t) {
      ImGui::Dummy(ImVec2(side, side));
      return;
    }
    // Fits the picture into the square and keeps its proportions: 96 × 48 in a side of 48 is
    // scaled by 0.5 to 48 × 24. The floor of 1 guards against dividing by a zero size.
    const float s = std::min(side / float(std::max(t->height, 1u)), side / float(std::max(t->width, 1u)));
    ImGui::Image(t->id, ImVec2(float(t->width) * s, float(t->height) * s));
  };
  const auto text = [](const std::string& t) {
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(t.c_str());
  };
  // All rows are submitted on every frame, with no list clipper, so the table's cost includes the
  // rows out of sight.
  for (const BareRow& r : rows) {
    ImGui::TableNextRow(0, 54.0f);
    text(r.image);
    ImGui::TableNextColumn();
    texture(r.crop, 48);
    ImGui::TableNextColumn();
    texture(r.tile, 48);
    ImGui::TableNextColumn();
    // Must follow TableNextColumn, because the colour applies to the current cell.
    ImGui::TableSetBgColor(ImGuiTableBgTarget_CellBg, r.tint);
    ImGui::TextUnformatted(r.verdict.c_str());
    text(r.zncc);
    ImGui::TableNextColumn();
    bare_grid(r.zncc_cells);
    ImGui::TableNextColumn();
    texture(r.plot, 44);
    text(r.self_similarity);
    ImGui::TableNextColumn();
    bare_grid(r.radius_cells);
    for (const std::string* t : {&r.projection, &r.shift, &r.zoom, &r.status, &r.from, &r.name}) text(*t);
  }
  ImGui::EndTable();
}

// The target's pixels as an RGB image, top row first.
ImageU8 read_target() {
  std::vector<std::uint8_t> rgba(std::size_t{WIDTH} * HEIGHT * 4), rgb(std::size_t{WIDTH} * HEIGHT * 3);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, WIDTH, HEIGHT, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  // OpenGL returns the bottom row first, so the rows are reversed here and the alpha byte is
  // dropped.
  for (int y = 0; y < HEIGHT; ++y)
    for (int x = 0; x < WIDTH; ++x)
      for (int c = 0; c < 3; ++c)
        rgb[(std::size_t(y) * WIDTH + x) * 3 + c] = rgba[(std::size_t(HEIGHT - 1 - y) * WIDTH + x) * 4 + c];
  return ImageU8(WIDTH, HEIGHT, 3, std::move(rgb));
}

int run(int frames, const std::optional<std::filesystem::path>& png) {
  // The last argument, 0, leaves a value the user has already set untouched.
  setenv("ORVANE_GPU_SOFTWARE", "1", 0);
  const std::shared_ptr<orvane_core::features::optical_flow::GlDevice> device =
      orvane_core::features::optical_flow::GlDevice::open("track view bench").get();
  if (!device) {
    fmt::print(stderr, "no GL 4.5 device\n");
    return 1;
  }
  // The GL work sits inside this callback, and its return value becomes the exit status of the
  // program.
  return device->run([&]() -> int {
    vyo_explorer::state::AppState app;
    app.action_log.quiet = 1;
    // The loader ignores the disk and paints a picture from the path, which is why paths that do
    // not exist will do.
    app.photograph_cache = std::make_shared<orvane_core::camera::photograph_cache::PhotographCache>(
        std::uint64_t{4} << 30, vyo_explorer::state::PHOTOGRAPH_PYRAMID_LEVELS, [](const std::filesystem::path& p) {
          return std::expected<ImageU8, orvane_core::camera::image::ImageDecodeError>(striped_photograph(p));
        });
    const auto id = app.append_node(vyo_explorer::scene::SceneNode::from_path("/nonexistent/track_view_bench/site.zuvo",
                                                                              wide_scene()));
    app.select_recon(id);
    const auto label = app.put_point_on_bench(id, 12);
    if (!label) {
      fmt::print(stderr, "the point did not go on the bench: {}\n", label.error());
      return 1;
    }
    // The track with its readings, settled as the evaluation thread would leave it.
    auto& node = *app.node(id);
    // A copy, because the track in the current version is shared and const. The edited copy goes
    // back in through replace below.
    cb::EditableTrack track = *node.history.current_version().bench->track(*label);
    give_readings(track);
    {
      auto bench = node.history.current_version().bench->replace(*label, track);
      if (!bench) {
        fmt::print(stderr, "the track could not be replaced\n");
        return 1;
      }
      node.history.replace_current_bench(std::make_shared<const cb::Bench>(std::move(*bench)));
    }
    // Fetched only after the replacement, so that the settled entry and the bare rows refer to the
    // track with the readings and not to the earlier one.
    const auto& version = node.history.current_version();
    const cb::SharedTrack shared = version.bench->track(*label);
    const auto item = *version.bench->id(*label);
    // The entry is keyed by node and item, and carries the same track pointer and reconstruction
    // serial as the current version.
    app.evaluations.settled.insert_or_assign(
        std::pair(id, item),
        vyo_explorer::bench::live::SettledEntry{
            {vyo_explorer::bench::live::ItemSubject{id, item}, shared, version.recon_serial}, std::nullopt, 0});
    // Requests each photograph once up front, so the pictures are painted before the first frame.
    // The bare rows only peek into the cache.
    for (std::uint32_t i = 0; i < node.recon().image_count(); ++i)
      (void)app.photograph_cache->get(*rc::photograph_path_for_image(node.recon(), i));

    // The offscreen target and the renderer.
    GLuint target = 0, colour = 0;
    glCreateFramebuffers(1, &target);
    glCreateRenderbuffers(1, &colour);
    glNamedRenderbufferStorage(colour, GL_RGBA8, WIDTH, HEIGHT);
    glNamedFramebufferRenderbuffer(target, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
    // Binds the target for both drawing and reading, which read_target relies on.
    glBindFramebuffer(GL_FRAMEBUFFER, target);
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Without a settings file, no earlier window layout can change what is drawn, and none is
    // written.
    io.IniFilename = nullptr;
    // There is no platform backend to supply these, so size and time step are set by hand.
    io.DisplaySize = ImVec2(float(WIDTH), float(HEIGHT));
    io.DeltaTime = 1.0f / 60.0f;
    // Dear ImGui's value for no mouse, so nothing is hovered.
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    if (!ImGui_ImplOpenGL3_Init("#version 450")) {
      fmt::print(stderr, "the OpenGL 3 renderer did not start\n");
      return 1;
    }
    int status = 0;
    {
      // The enclosing block destroys the tab state and then the textures before the renderer and
      // the context are shut down below.
      vyo_explorer::app::GlTextures textures;
      CountingTextures counted(textures);
      // Of the last frame: the time to build it (NewFrame to Render), and its vertex and index counts.
      double built_ms = 0.0;
      int vertices = 0, indices = 0;
      // Both sides run through this one function, in the same undecorated window that covers the
      // target, so only the body differs.
      const auto frame = [&](const std::function<void()>& body) {
        const auto start = Steady::now();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
        body();
        ImGui::End();
        ImGui::Render();
        // Taken before any drawing call, so it holds just the CPU work of building the draw lists.
        built_ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
        vertices = ImGui::GetDrawData()->TotalVtxCount;
        indices = ImGui::GetDrawData()->TotalIdxCount;
        glViewport(0, 0, WIDTH, HEIGHT);
        glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        // Waits until drawing is done, so the time the caller takes around the frame includes the
        // rendering.
        glFinish();
      };

      vyo_explorer::viewer_3d::Viewer3D viewport;
      vyo_explorer::dock::Panels panels;
      vyo_explorer::dock::TabContext ctx{app,
                                         viewport,
                                         panels,
                                         nullptr,
                                         std::nullopt,
                                         std::nullopt,
                                         {},
                                         {},
                                         std::nullopt,
                                         false,
                                         std::nullopt,
                                         false,
                                         std::nullopt,
                                         false,
                                         orvane_progress::Progress::none(),
                                         nullptr,
                                         nullptr,
                                         &counted};
      const auto ours = [&] {
        ctx.ui(vyo_explorer::dock::Tab::TrackView,
               vyo_explorer::dock::Rect{{0.0f, 0.0f}, {float(WIDTH), float(HEIGHT)}});
      };

      // The bare rows: the same texts, and pictures made by the same functions into textures of their own.
      std::vector<BareRow> rows;
      const auto& edited = node.edited();
      std::size_t crops = 0, tiles = 0, plots = 0;
      frame(ours);  // the body enters the track and judges its rows
      for (std::size_t k = 0; k < shared->observations.size(); ++k) {
        const cb::Observation& o = shared->observations[k];
        // The order of the texts is set by measurements: 0 is ZNCC, 1 shift, 2 projection error, 3
        // self-similarity and 4 status.
        const auto cells = tv::body::measurements(o, true, tv::body::evaluation::Current{});
        BareRow r;
        r.image = std::to_string(o.image);
        r.verdict = o.verdict == cb::Verdict::In ? "in" : "out";
        r.zncc = cells[0];
        r.shift = cells[1];
        r.projection = cells[2];
        r.self_similarity = cells[3];
        r.status = cells[4];
        r.zoom = zoom_text(tv::body::tile::patch_jacobian(edited, *shared, k));
        r.from = "origin";
        r.name = node.recon().image_table.images[o.image].name;
        // If the pyramid is not in the cache, the row keeps empty handles for crop and tile.
        const auto pyramid = vyo_explorer::state::peek_full_res_pyramid(*app.photograph_cache, node.recon(), o.image);
        if (pyramid) {
          if (const auto picture = tv::body::crop::image(edited, *shared, k, *pyramid)) {
            r.crop = textures.load(fmt::format("bare_crop_{}", k), picture->image,
                                   tv::TextureFilter{tv::Filter::Nearest, tv::Filter::Nearest});
            ++crops;
          }
          r.tile = tv::body::tile::render(textures, edited, *shared, k, *pyramid, fmt::format("bare_tile_{}", k));
          tiles += r.tile.has_value();
        }
        const auto& m = *o.track;
        // The key ROWS + k runs from 500 to 999, clear of the row indices 0 to 499.
        if (const auto plot = tv::body::DrawnPlot::make(textures, *m.self_similarity.surface,
                                                        *m.self_similarity.tolerance, ROWS + k)) {
          r.plot = plot->texture;
          ++plots;
        }
        // The list may be shorter than the track or hold gaps. Such rows keep a tint of 0, which
        // is fully transparent.
        const auto& judged = panels.track_body.body.judgements;
        if (k < judged.size() && judged[k]) {
          r.tint = judged[k]->proposal == cb::Verdict::In ? IM_COL32(34, 78, 44, 255) : IM_COL32(88, 40, 40, 255);
        }
        for (std::size_t c = 0; c < 9; ++c) {
          // Stretches 0.5 to 1 over the whole colour range, so 0.76 becomes 0.52 and anything up
          // to 0.5 is plain red.
          r.zncc_cells[c] = cell_colour(std::clamp(2.0 * ((*m.zncc_grid)[c] - 0.5), 0.0, 1.0));
          const double radius = (*m.self_similarity.radius_grid)[c];
          // Smaller radii are greener: 0.9 gives 1, 1.5 gives 0.5, 2.4 gives 0.25, and from 3
          // upwards it is 0.
          r.radius_cells[c] = cell_colour(radius < 1 ? 1.0 : radius < 2 ? 0.5 : radius < 3 ? 0.25 : 0.0);
        }
        rows.push_back(std::move(r));
      }
      const auto bare = [&] { bare_table(rows); };

      // Warm both sides: shaders, the font texture, Track View's caches of pictures.
      for (int i = 0; i < 5; ++i) {
        frame(ours);
        frame(bare);
      }
      // For a profile of Track View alone.
      if (const char* alone = std::getenv("TRACK_VIEW_BENCH_ALONE")) {
        // atoi turns text that is not a number into 0, and then no extra frame is drawn.
        for (int f = 0, n = std::atoi(alone); f < n; ++f) frame(ours);
      }
      if (std::getenv("TRACK_VIEW_BENCH_LISTS")) {
        for (const auto& side : {std::function<void()>(ours), std::function<void()>(bare)}) {
          frame(side);
          const ImDrawData* data = ImGui::GetDrawData();
          for (int l = 0; l < data->CmdListsCount; ++l) {
            const ImDrawList* list = data->CmdLists[l];
            fmt::print("  list {}: {} vertices, {} indices, {} commands\n", list->_OwnerName ? list->_OwnerName : "?",
                       list->VtxBuffer.Size, list->IdxBuffer.Size, list->CmdBuffer.Size);
          }
        }
      }
      // Read after the warm-up, so the pictures first uploaded there are not counted.
      const std::size_t uploads_before = counted.uploads;
      std::vector<double> a, b, built_a, built_b;
      std::array<int, 4> counts{};
      // The sides alternate frame by frame, so a slow drift in machine speed affects both about
      // equally.
      for (int f = 0; f < frames; ++f) {
        const auto t0 = Steady::now();
        frame(ours);
        const auto t1 = Steady::now();
        built_a.push_back(built_ms);
        // Overwritten on each pass, so the printed vertex and index counts are those of the last
        // timed frames.
        counts[0] = vertices;
        counts[1] = indices;
        frame(bare);
        const auto t2 = Steady::now();
        built_b.push_back(built_ms);
        counts[2] = vertices;
        counts[3] = indices;
        a.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        b.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
      }
      if (png) {
        std::filesystem::create_directories(*png);
        // The extra frames come after the timing, and each picture is read back right after its
        // own frame because both sides share one target.
        frame(ours);
        (void)orvane_core::camera::codecs::write_png(*png / "track_view.png", read_target());
        frame(bare);
        (void)orvane_core::camera::codecs::write_png(*png / "bare_table.png", read_target());
        fmt::print("wrote {} and {}\n", (*png / "track_view.png").string(), (*png / "bare_table.png").string());
      }
      const std::size_t uploads_timed = counted.uploads - uploads_before;
      const auto& body = panels.track_body.body;
      std::size_t shown_crops = 0;
      // A cached entry can be empty, so only those that hold a picture are counted.
      for (const auto& [row, crop] : body.crops) shown_crops += crop.has_value();
      fmt::print("track view over {} rows ({} observations on the bench track), {} x {} target on {}\n", ROWS,
                 shared->observations.size(), WIDTH, HEIGHT, device->renderer());
      fmt::print("  Track View drew {} row summaries, {} crops cached; {} pictures uploaded over the timed frames\n",
                 body.row_summaries.size(), shown_crops, uploads_timed);
      fmt::print("  bare table: {} rows of 15 columns, {} crop, {} patch and {} plot textures, two grids of 9 cells a "
                 "row (crop {} x {}, patch {} x {})\n",
                 rows.size(), crops, tiles, plots, rows.empty() || !rows[0].crop ? 0u : rows[0].crop->width,
                 rows.empty() || !rows[0].crop ? 0u : rows[0].crop->height,
                 rows.empty() || !rows[0].tile ? 0u : rows[0].tile->width,
                 rows.empty() || !rows[0].tile ? 0u : rows[0].tile->height);
      // The ratio is taken between the two medians, not as a median of ratios: 6 ms against 4 ms
      // gives 1.50.
      const double ma = median_ms(a), mb = median_ms(b);
      fmt::print("  Track View frame  {:.3f} ms (median of {})\n", ma, frames);
      fmt::print("  bare table frame  {:.3f} ms\n", mb);
      fmt::print("  ratio             {:.2f} (goal <= 1.5)\n", ma / mb);
      fmt::print("  of which built (NewFrame to Render): {:.3f} ms and {:.3f} ms; vertices {} and {}, indices {} and {}\n",
                 median_ms(built_a), median_ms(built_b), counts[0], counts[2], counts[1], counts[3]);
      if (body.row_summaries.size() != ROWS) status = 0;
    }
    // The renderer is shut down first because it still needs the Dear ImGui context, which is
    // destroyed next.
    ImGui_ImplOpenGL3_Shutdown();
    ImGui::DestroyContext(context);
    glDeleteFramebuffers(1, &target);
    glDeleteRenderbuffers(1, &colour);
    return status;
  });
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 60;
  std::optional<std::filesystem::path> png;
  // Stops one short of the end so that argv[i + 1] exists. A flag in last place, without a value,
  // is ignored, and so are unknown arguments.
  for (int i = 1; i + 1 < argc; ++i) {
    // At least 5 frames, also when the text is not a number, so the medians never see an empty
    // list.
    if (std::string(argv[i]) == "--frames") frames = std::max(5, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--png") png = argv[i + 1];
  }
  spdlog::set_level(spdlog::level::warn);
  return run(frames, png);
}
