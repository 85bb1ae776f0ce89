// The viewport's 3-D view of a million points against the floor of a plain GL_POINTS draw of the same
// points at the same pixel size, on a headless GL context (llvmpipe when that is all there is). The two
// frames alternate in one run, so a loaded machine slows both alike; the medians and their ratio are the
// counters. llvmpipe takes its thread count from LP_NUM_THREADS when the context opens: unset, the bench
// sets it to the CPUs of this process's affinity mask.
//
//   taskset -c 2,3 build/bench/viewer_points_bench                      # all threads of the mask (2)
//   LP_NUM_THREADS=1 taskset -c 2,3 build/bench/viewer_points_bench     # one rasteriser thread

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "affinity.hpp"
#include "viewer_gl_bench.hpp"
#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core/features/optical_flow/gpu/gl_device.hpp"
#include "vyo_explorer/scene_renderer/scene_renderer.hpp"

namespace {

using orvane_core::features::optical_flow::GlDevice;
using namespace vyo_explorer::scene_renderer;
namespace rc = orvane_core::reconstruction;

constexpr std::uint32_t WIDTH = 1280, HEIGHT = 720;

const GlDevice* device() {
  static std::shared_ptr<GlDevice> d = [] {
    setenv("ORVANE_GPU_SOFTWARE", "1", 0);
    setenv("LP_NUM_THREADS", std::to_string(orvane_bench::affinity_cpus()).c_str(), 0);
    return GlDevice::open("viewer points bench").get();
  }();
  return d.get();
}

vyo_explorer::viewer_3d::camera::ViewportCamera camera() {
  vyo_explorer::viewer_3d::camera::ViewportCamera c;
  c.camera = orvane_core::camera::Camera::look_at({0.5, -3.5, 1.5}, {0, 0, 0}, {0, 0, 1});
  return c;
}

// The floor: the same 16-byte records as vertices of one GL_POINTS draw, each as wide in pixels as the
// viewport's splat of the same point, one colour target and a depth test, nothing else.
struct PlainPoints {
  GLuint program = 0, vao = 0, tex = 0, depth = 0, fbo = 0;
  GlBuffer inst;
  GLsizei count = 0;
  std::array<float, 16> vp;
  float pixels_per_unit = 0;  // P[1][1] · height / 2: a splat of radius s at depth w is s · this / w pixels
  float size = 0;

  PlainPoints(std::span<const gpu_types::PointInstance> points, const vyo_explorer::viewer_3d::camera::ViewportCamera& cam,
              float point_size) {
    const char* vs = R"(#version 450 core
layout(location = 0) in vec3 pos;
layout(location = 1) in uint color;
layout(location = 0) uniform mat4 view_proj;
layout(location = 1) uniform float size_px;
out vec3 v_color;
void main() {
  v_color = vec3(float(color & 255u), float((color >> 8) & 255u), float((color >> 16) & 255u)) / 255.0;
  gl_Position = view_proj * vec4(pos, 1.0);
  gl_PointSize = 2.0 * size_px / gl_Position.w;
})";
    const char* fs = R"(#version 450 core
in vec3 v_color;
layout(location = 0) out vec4 out_color;
void main() { out_color = vec4(v_color, 1.0); })";
    program = orvane_bench::plain_program(vs, fs);
    count = static_cast<GLsizei>(points.size());
    inst = make_buffer(static_cast<GLsizeiptr>(points.size() * 16), points.data(), 0);
    glCreateVertexArrays(1, &vao);
    glEnableVertexArrayAttrib(vao, 0);
    glVertexArrayAttribFormat(vao, 0, 3, GL_FLOAT, GL_FALSE, 0);
    glVertexArrayAttribBinding(vao, 0, 0);
    glEnableVertexArrayAttrib(vao, 1);
    glVertexArrayAttribIFormat(vao, 1, 1, GL_UNSIGNED_INT, 12);
    glVertexArrayAttribBinding(vao, 1, 0);
    glVertexArrayVertexBuffer(vao, 0, inst.get(), 0, 16);
    glCreateTextures(GL_TEXTURE_2D, 1, &tex);
    glTextureStorage2D(tex, 1, GL_RGBA8, WIDTH, HEIGHT);
    glCreateTextures(GL_TEXTURE_2D, 1, &depth);
    glTextureStorage2D(depth, 1, GL_DEPTH_COMPONENT32F, WIDTH, HEIGHT);
    glCreateFramebuffers(1, &fbo);
    glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, tex, 0);
    glNamedFramebufferTexture(fbo, GL_DEPTH_ATTACHMENT, depth, 0);
    vp = orvane_bench::view_proj(cam, WIDTH, HEIGHT);
    const auto proj = cam.projection(double(WIDTH) / HEIGHT);
    pixels_per_unit = float(proj[1][1] * HEIGHT / 2.0);
    size = point_size;
  }
  ~PlainPoints() {
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &tex);
    glDeleteTextures(1, &depth);
    glDeleteVertexArrays(1, &vao);
    glDeleteProgram(program);
  }
  void draw() const {
    GLint saved_origin = 0, saved_mode = 0;
    glGetIntegerv(GL_CLIP_ORIGIN, &saved_origin);
    glGetIntegerv(GL_CLIP_DEPTH_MODE, &saved_mode);
    glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);  // the viewport's projection puts depth on [0, 1]
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
    glViewport(0, 0, WIDTH, HEIGHT);
    const float clear[4] = {0, 0, 0, 1}, far = 0.0f;
    glClearNamedFramebufferfv(fbo, GL_COLOR, 0, clear);
    glClearNamedFramebufferfv(fbo, GL_DEPTH, 0, &far);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_GREATER);
    glDepthMask(GL_TRUE);
    glDisablei(GL_BLEND, 0);
    glEnable(GL_PROGRAM_POINT_SIZE);
    glUseProgram(program);
    glUniformMatrix4fv(0, 1, GL_FALSE, vp.data());
    glUniform1f(1, size * pixels_per_unit);
    glBindVertexArray(vao);
    glDrawArrays(GL_POINTS, 0, count);
    glFinish();
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_PROGRAM_POINT_SIZE);
    glClipControl(static_cast<GLenum>(saved_origin), static_cast<GLenum>(saved_mode));
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

template <class F>
double seconds(F&& f) {
  const auto t = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// One round: the viewport's whole scene render (clears, splats, eye-dome lighting), then the floor, then
// the scene render with its points hidden.
void BM_PointsViewVsPlainPoints(benchmark::State& state) {
  if (device() == nullptr) return state.SkipWithError("no GL 4.5 device");
  const auto n = static_cast<std::size_t>(state.range(0));
  const rc::ZuvoReconstruction r = orvane_bench::random_cloud(n);
  std::vector<double> ours, plain, fixed;
  float size = 0;
  device()->run([&] {
    SceneRenderer renderer;
    renderer.ensure_size(nullptr, WIDTH, HEIGHT);
    renderer.upload_points(ReconId{1}, r, orvane_progress::Progress::none());
    renderer.node(ReconId{1})->pickable = true;
    size = renderer.node(ReconId{1})->point_size;
    const auto cam = camera();
    FrameInputs inputs;
    inputs.camera = &cam;
    std::vector<gpu_types::PointInstance> instances(r.point_set.points.size());
    std::transform(r.point_set.points.begin(), r.point_set.points.end(), instances.begin(), [](const rc::Point3D& p) {
      return gpu_types::PointInstance{{float(p.position_xyzw[0]), float(p.position_xyzw[1]), float(p.position_xyzw[2])},
                                      0xFF000000u | p.color_rgb[0] | p.color_rgb[1] << 8 | p.color_rgb[2] << 16};
    });
    const PlainPoints floor(instances, cam, size);
    const auto ours_frame = [&] {
      renderer.update_uniforms(inputs);
      renderer.render(true, true, true, false);
      glFinish();
    };
    // The frame's fixed part: the clears and the eye-dome pass, points hidden.
    const auto fixed_frame = [&] {
      renderer.update_uniforms(inputs);
      renderer.render(false, true, true, false);
      glFinish();
    };
    ours_frame();  // warm: shaders compiled, buffers resident
    floor.draw();
    // ORVANE_RENDER_DUMP names a folder for a picture of the view, to look at.
    if (const char* dir = std::getenv("ORVANE_RENDER_DUMP")) {
      if (const auto shot = renderer.capture_edl_output()) {
        std::vector<std::uint8_t> rgb;
        for (std::size_t k = 0; k < shot->pixels.size(); k += 4)
          rgb.insert(rgb.end(), shot->pixels.begin() + std::ptrdiff_t(k), shot->pixels.begin() + std::ptrdiff_t(k + 3));
        (void)orvane_core::camera::codecs::write_png(
            std::string(dir) + "/points_view.png",
            orvane_core::camera::image::ImageU8(shot->width, shot->height, 3, std::move(rgb)));
      }
    }
    for (auto _ : state) {
      const double a = seconds(ours_frame), b = seconds([&] { floor.draw(); });
      ours.push_back(a);
      plain.push_back(b);
      fixed.push_back(seconds(fixed_frame));
      state.SetIterationTime(a);
    }
  });
  const double o = median(ours), p = median(plain);
  std::vector<double> ratios(ours.size());
  for (std::size_t k = 0; k < ours.size(); ++k) ratios[k] = ours[k] / plain[k];
  state.counters["ours_ms"] = o * 1e3;
  state.counters["plain_points_ms"] = p * 1e3;
  // Each round's own ratio: a slow spell of the machine slows both frames of a round.
  state.counters["round_ratio"] = median(ratios);
  state.counters["points_hidden_ms"] = median(fixed) * 1e3;
  state.counters["ratio"] = p > 0 ? o / p : 0.0;
  state.counters["point_px"] = 0;  // filled below
  state.counters["lp_threads"] = std::atof(std::getenv("LP_NUM_THREADS") ? std::getenv("LP_NUM_THREADS") : "0");
  // The splat's diameter at the cloud's centre, for the record.
  const auto cam = camera();
  const auto proj = cam.projection(double(WIDTH) / HEIGHT);
  const double w = std::sqrt(0.5 * 0.5 + 3.5 * 3.5 + 1.5 * 1.5);
  state.counters["point_px"] = 2.0 * size * proj[1][1] * HEIGHT / 2.0 / w;
}
BENCHMARK(BM_PointsViewVsPlainPoints)->Arg(1'000'000)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
