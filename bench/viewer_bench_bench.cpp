// Two measurements of the viewer's bench, in one run:
//
// 1. The .sift keypoint cache: filling an entry with the 2,000 leading features of a 40,000-feature file,
//    beside reading the whole file with read_sift. The file is written at run time into a temporary
//    directory; every round starts from an empty cache, and both sides read the same file from the page cache.
// 2. One frame of dragging the bench figure's centre in the 3-D viewport on a headless GL device (llvmpipe
//    under ORVANE_GPU_SOFTWARE=1): the previewed edit (`apply`), the patch outline in each observation's
//    photograph (`project_outline`), the handles (`Handles::project`, `hit`), the figure, and the renderer's
//    upload and draw of it into a 1280 × 720 target; beside a plain GL draw of the same lines (one upload and
//    one GL_LINES call with a pass-through shader into a target of the same size). Both wait for the GPU, and
//    both refill a buffer they keep. The figure's lines are ribbons 2.5 px wide, two triangles each, so a
//    third line gives a plain draw of those same ribbons (corners worked out on the CPU, one GL_TRIANGLES
//    call, the same pass-through shader): the cost of the figure's pixels without its shaders' work.
//
//   viewer_bench_bench [rounds] [drag frames]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "orvane_sift_format/sift_reader.hpp"
#include "orvane_sift_format/sift_test_support.hpp"
#include "orvane_sift_format/sift_writer.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/sift_cache.hpp"

#include "orvane_core/features/optical_flow/gpu/gl_device.hpp"
#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/bench/geometry.hpp"
#include "vyo_explorer/scene_renderer/scene_renderer.hpp"
#include "vyo_explorer/viewer_3d/bench_track/handles.hpp"

namespace {

constexpr std::uint32_t FEATURES = 40'000;
constexpr std::size_t WANTED = 2'000;

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

namespace bt = vyo_explorer::viewer_3d::bench_track;
namespace geo = vyo_explorer::bench::geometry;
namespace rc = orvane_core::reconstruction;

struct NoGui final : vyo_explorer::scene_renderer::GuiTextures {
  std::uint64_t register_native_texture(GLuint, bool) override { return 1; }
  void update_native_texture(std::uint64_t, GLuint, bool) override {}
};

constexpr std::uint32_t TARGET_W = 1280, TARGET_H = 720;

GLuint compile(GLenum kind, const char* text) {
  const GLuint s = glCreateShader(kind);
  glShaderSource(s, 1, &text, nullptr);
  glCompileShader(s);
  return s;
}

// The plain side: the strokes' end points as GL_LINES, transformed and coloured, nothing else.
struct PlainLines {
  GLuint program = 0, vao = 0, buffer = 0, fbo = 0, colour = 0;
  PlainLines() {
    const GLuint vs = compile(GL_VERTEX_SHADER, R"(#version 450 core
layout(location = 0) in vec4 position;
layout(location = 0) uniform mat4 view_proj;
void main() { gl_Position = view_proj * position; })");
    const GLuint fs = compile(GL_FRAGMENT_SHADER, R"(#version 450 core
out vec4 colour;
void main() { colour = vec4(1.0, 0.36, 0.96, 1.0); })");
    program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    glLinkProgram(program);
    glCreateVertexArrays(1, &vao);
    glEnableVertexArrayAttrib(vao, 0);
    glVertexArrayAttribFormat(vao, 0, 4, GL_FLOAT, GL_FALSE, 0);
    glVertexArrayAttribBinding(vao, 0, 0);
    glCreateBuffers(1, &buffer);
    glCreateTextures(GL_TEXTURE_2D, 1, &colour);
    glTextureStorage2D(colour, 1, GL_SRGB8_ALPHA8, TARGET_W, TARGET_H);
    glCreateFramebuffers(1, &fbo);
    glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, colour, 0);
  }
  // The buffer is refilled in place (orphaned) each frame, as the renderer refills its own.
  void submit(const std::vector<std::array<float, 4>>& points, GLenum mode, const std::array<float, 16>& transform) {
    glNamedBufferData(buffer, GLsizeiptr(points.size() * sizeof(points[0])), points.data(), GL_STREAM_DRAW);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
    glViewport(0, 0, TARGET_W, TARGET_H);
    glUseProgram(program);
    glBindVertexArray(vao);
    glVertexArrayVertexBuffer(vao, 0, buffer, 0, 16);
    glUniformMatrix4fv(0, 1, GL_TRUE, transform.data());
    glDrawArrays(mode, 0, GLsizei(points.size()));
    glFinish();
  }
  void draw(const std::vector<bt::Stroke>& strokes, const std::array<float, 16>& view_proj) {
    std::vector<std::array<float, 4>> points;
    points.reserve(2 * strokes.size());
    for (const bt::Stroke& s : strokes) {
      points.push_back(s.a);
      points.push_back(s.b);
    }
    submit(points, GL_LINES, view_proj);
  }
  // The same strokes as the renderer's 2.5 px ribbons: both ends projected, widened across their direction
  // on screen, two triangles per stroke. Every end of the bench's figure lies in front of the camera.
  void draw_ribbons(const std::vector<bt::Stroke>& strokes, const std::array<float, 16>& view_proj) {
    static constexpr std::array<float, 16> IDENTITY{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const auto clip = [&](const std::array<float, 4>& p) {
      std::array<float, 4> c{};
      for (std::size_t r = 0; r < 4; ++r)
        c[r] = view_proj[4 * r] * p[0] + view_proj[4 * r + 1] * p[1] + view_proj[4 * r + 2] * p[2] + view_proj[4 * r + 3];
      return c;
    };
    std::vector<std::array<float, 4>> corners;
    corners.reserve(6 * strokes.size());
    for (const bt::Stroke& s : strokes) {
      const auto ca = clip(s.a), cb = clip(s.b);
      const float ex = cb[0] / cb[3] - ca[0] / ca[3], ey = cb[1] / cb[3] - ca[1] / ca[3];
      const float length = std::hypot(ex, ey);
      const float px = length > 1e-4f ? -ey / length : 0.0f, py = length > 1e-4f ? ex / length : 1.0f;
      const auto corner = [&](float along, float across) {
        auto c = along < 0 ? ca : cb;
        c[0] += px * across * 1.25f * (2.0f / TARGET_W) * c[3];
        c[1] += py * across * 1.25f * (2.0f / TARGET_H) * c[3];
        return c;
      };
      const auto c0 = corner(-1, -1), c1 = corner(1, -1), c2 = corner(-1, 1), c3 = corner(1, 1);
      corners.insert(corners.end(), {c0, c1, c2, c2, c1, c3});
    }
    submit(corners, GL_TRIANGLES, IDENTITY);
  }
};

// The drag frames: ours, the plain draw, their medians and ratio; 1 when the device cannot be opened.
int drag_frames(int frames) {
  setenv("ORVANE_GPU_SOFTWARE", "1", 0);
  const auto device = orvane_core::features::optical_flow::GlDevice::open("viewer bench drag").get();
  if (!device) {
    std::fputs("no GL 4.5 device\n", stderr);
    return 1;
  }
  return device->run([&] {
    const auto base = std::make_shared<const rc::ZuvoReconstruction>(rc::demo(4));
    const rc::EditedReconstruction edited{base};
    // A patch at the origin facing the first camera, seen by every image near its centre.
    const auto cam0 = base->camera_centers()[0];
    orvane_core::bench::OrientedPatch patch = orvane_core::bench::OrientedPatch::from_center_normal(
        {0, 0, 0}, {cam0[0], cam0[1], cam0[2]}, {0, 0, 1}, {0.5, 0.5});
    orvane_core::bench::TrackStage stage;
    stage.position = patch.center;
    stage.frame = patch;
    orvane_core::bench::EditableTrack track;
    track.stage = stage;
    for (std::uint32_t i = 0; i < base->image_count(); ++i) {
      orvane_core::bench::Observation o;
      o.image = i;
      o.verdict = orvane_core::bench::Verdict::In;
      orvane_core::bench::TrackMeasurement m;
      m.keypoint = std::array<float, 2>{960.0f + 20.0f * float(i), 540.0f - 10.0f * float(i)};
      o.track = m;
      track.observations.push_back(o);
    }
    vyo_explorer::viewer_3d::camera::ViewportCamera camera;
    camera.camera = orvane_core::camera::Camera::look_at({cam0[0] * 0.6, cam0[1] * 0.6 + 1.5, cam0[2] * 0.6 + 1.0},
                                                         {0, 0, 0}, {0, 0, 1});
    const vyo_explorer::viewer_3d::camera::ScreenRect rect{ImVec2(0, 0), ImVec2(float(TARGET_W), float(TARGET_H))};
    const auto aspect = double(TARGET_W) / TARGET_H;
    const auto proj = camera.projection(aspect);
    const auto view = camera.camera.view_matrix();
    std::array<float, 16> view_proj{};
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) {
        double v = 0;
        for (int k = 0; k < 4; ++k) v += proj[r][k] * view[k][c];
        view_proj[std::size_t(4 * r + c)] = float(v);
      }

    vyo_explorer::scene_renderer::SceneRenderer renderer;
    NoGui gui;
    renderer.ensure_size(&gui, TARGET_W, TARGET_H);
    vyo_explorer::scene_renderer::FrameInputs inputs;
    inputs.camera = &camera;
    renderer.update_uniforms(inputs);
    renderer.render(true, true, true, false);
    PlainLines plain;

    std::size_t strokes = 0, marks = 0, checks = 0;
    std::vector<double> gl_ms;  // of ours: the renderer's upload and draw, waited for
    std::vector<bt::Stroke> last;
    std::optional<bt::Figure> shown_figure;
    auto ours = [&](int k) {
      // The pointer has moved a little further along the patch each frame.
      const double along = 0.001 * double(k % 200);
      const vyo_explorer::bench::PatchEdit edit = vyo_explorer::bench::patch_edit::Translate{{along, 0.5 * along, 0.0}};
      auto applied = geo::apply(track, edited, edit);
      const orvane_core::bench::EditableTrack& shown = applied ? applied->first : track;
      const auto& moved = *shown.track_stage()->frame;
      for (const auto& o : shown.observations) {
        if (const auto v = geo::view_of(base->image_table, o.image)) checks += geo::project_outline(moved, v->camera, v->pose).points.size();
      }
      const auto f = bt::figure(bt::FigureInput{std::nullopt, &shown, &edited, {}}, camera.camera.position);
      if (!f) return;
      const bt::Handles h = bt::Handles::project(*f, camera, rect, geo::tilt_gesture(moved, camera.camera.position));
      checks += h.hit(640.0f, 360.0f).has_value() ? 1 : 0;
      const auto gl_start = Clock::now();
      renderer.upload_bench_track(&*f);
      renderer.update_bench_track_uniforms(camera);
      renderer.render_bench_track();
      glFinish();
      gl_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - gl_start).count());
      shown_figure = std::move(*f);  // read outside the timed frame
    };
    // The strokes the plain sides draw, taken from the figure the frame drew.
    const auto take_last = [&] {
      if (!shown_figure) return;
      last = shown_figure->strokes();
      strokes = last.size();
      marks = shown_figure->marks.size();
    };
    // Warm both paths (shader compiles, first allocations) before timing.
    for (int k = 0; k < 10; ++k) {
      ours(k);
      take_last();
      plain.draw(last, view_proj);
      plain.draw_ribbons(last, view_proj);
    }
    gl_ms.clear();
    std::vector<double> ours_ms, plain_ms, ribbons_ms;
    for (int k = 0; k < frames; ++k) {
      const auto t0 = Clock::now();
      ours(k);
      const auto t1 = Clock::now();
      take_last();
      const auto t1b = Clock::now();
      plain.draw(last, view_proj);
      const auto t2 = Clock::now();
      plain.draw_ribbons(last, view_proj);
      const auto t3 = Clock::now();
      ours_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      plain_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1b).count());
      ribbons_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    }
    const double a = median(ours_ms), b = median(plain_ms), c = median(ribbons_ms);
    std::printf("drag frame: %zu strokes (%zu marks), %u x %u target, %d frames [%zu]\n", strokes, marks, TARGET_W,
                TARGET_H, frames, checks % 10);
    std::printf("drag frame (apply, project_outline, handles, figure, draw): median %.3f ms\n", a);
    std::printf("  of which the renderer's upload and draw:                 median %.3f ms\n", median(gl_ms));
    std::printf("plain GL_LINES draw of the same lines:                     median %.3f ms\n", b);
    std::printf("plain GL_TRIANGLES draw of the same ribbons:               median %.3f ms\n", c);
    std::printf("ratio: %.3f (goal <= 1.2); against the plain ribbons: %.3f\n", a / b, a / c);
    return 0;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const int frames = argc > 2 ? std::max(1, std::atoi(argv[2])) : 300;
  orvane_sift_format::testing::TempDir dir;
  // Descriptors and positions of real detections compress poorly: fill them from a fixed random stream.
  auto data = orvane_sift_format::testing::sample_data(FEATURES, 1);
  std::mt19937 random(7);
  for (auto& b : data.descriptors.values) b = static_cast<std::uint8_t>(random() & 0x7f);
  std::uniform_real_distribution<float> coordinate(0.0f, 4000.0f), shape(-3.0f, 3.0f);
  for (auto& v : data.positions_xy.values) v = coordinate(random);
  for (auto& v : data.affine_shapes.values) v = shape(random);
  const std::filesystem::path file = dir.path() / "im0.jpg.sift";
  if (!orvane_sift_format::write_sift(file, data, 3)) {
    std::fputs("could not write the .sift file\n", stderr);
    return 1;
  }
  vyo_explorer::scene::ZuvoReconstruction recon;
  recon.workspace_dir = dir.path();
  recon.image_table.images.push_back(orvane_core::reconstruction::ZuvoImage{"im0.jpg", 0, {1, 0, 0, 0}, {0, 0, 0}});
  const auto quiet = orvane_progress::Progress::none();

  std::vector<double> cached_ms, whole_ms;
  std::size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    vyo_explorer::state::SiftCache cache{0, vyo_explorer::state::SeededHash()};
    const auto t0 = Clock::now();
    const auto* entry = vyo_explorer::state::ensure_sift_cached(cache, recon, vyo_explorer::scene::ReconId{1}, 0,
                                                                WANTED, quiet);
    const auto t1 = Clock::now();
    if (entry == nullptr || entry->positions_xy.size() != WANTED) {
      std::fputs("the cache did not fill\n", stderr);
      return 1;
    }
    sink += entry->positions_xy.size();
    const auto t2 = Clock::now();
    const auto all = orvane_sift_format::read_sift(file);
    const auto t3 = Clock::now();
    if (!all) {
      std::fputs("read_sift failed\n", stderr);
      return 1;
    }
    sink += all->positions_xy.values.size();
    cached_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    whole_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  const double ours = median(cached_ms), anchor = median(whole_ms);
  std::printf("file: %u features, %.1f MB\n", FEATURES, double(std::filesystem::file_size(file)) / 1e6);
  std::printf("ensure_sift_cached(%zu leading): median %.3f ms over %d rounds\n", WANTED, ours, rounds);
  std::printf("read_sift (all):                  median %.3f ms\n", anchor);
  std::printf("ratio: %.3f (goal <= 0.2)  [%zu]\n", ours / anchor, sink % 10);
  return drag_frames(frames);
}
