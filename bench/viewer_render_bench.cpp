// The viewport's scene render on a headless GL context (llvmpipe when that is all there is): one frame
// of 1 M point splats with eye-dome lighting at 1280 × 720, one pick readback, and beside them a plain
// instanced draw of the same 16-byte instances into one colour target, the floor a renderer can reach.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "orvane_core/features/optical_flow/gpu/gl_device.hpp"
#include "viewer_gl_bench.hpp"
#include "vyo_explorer/scene_renderer/scene_renderer.hpp"

namespace {

using orvane_core::features::optical_flow::GlDevice;
using namespace vyo_explorer::scene_renderer;

// Both the scene renderer and the plain draw take these values, so their times compare only while
// they share them. POINTS sizes the cloud, is the instance count of the plain draw and scales the
// reported items per second.
constexpr std::uint32_t WIDTH = 1280, HEIGHT = 720, POINTS = 1'000'000;
// World units. The plain draw multiplies corners of -1 and 1 by it, so a quad there is 2 · 0.004 =
// 0.008 wide.
constexpr float POINT_SIZE = 0.004f;

// Opened once, on the first call, and shared by every benchmark here. A failed open leaves null,
// so callers test for that before run().
const GlDevice* device() {
  static std::shared_ptr<GlDevice> d = [] {
    // Set before the open so that the open can see it. The last argument 0 keeps a value the
    // caller has already exported.
    setenv("ORVANE_GPU_SOFTWARE", "1", 0);
    return GlDevice::open("viewer render bench").get();
  }();
  return d.get();
}

std::vector<gpu_types::PointInstance> cloud() {
  // The fixed seed makes each call return the same points, so the fixture and the plain draw work
  // on identical data.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<gpu_types::PointInstance> out(POINTS);
  for (auto& p : out) {
    p.world_pos = {u(rng), u(rng), u(rng)};
    // The low 24 bits are random colour, red in the lowest byte as the plain shader unpacks it,
    // and the top byte is always 255.
    p.color_packed = 0xFF000000u | (rng() & 0xFFFFFFu);
  }
  return out;
}

vyo_explorer::viewer_3d::camera::ViewportCamera camera() {
  vyo_explorer::viewer_3d::camera::ViewportCamera c;
  c.camera = orvane_core::camera::Camera::look_at({0.5, -3.5, 1.5}, {0, 0, 0}, {0, 0, 1});
  return c;
}

// Build it inside device()->run, as its constructor already uploads. inputs.camera points at this
// object's own cam, so a copied or moved Fixture would still refer to the old one.
struct Fixture {
  SceneRenderer renderer;
  vyo_explorer::viewer_3d::camera::ViewportCamera cam = camera();
  FrameInputs inputs;
  Fixture() {
    renderer.ensure_size(nullptr, WIDTH, HEIGHT);
    renderer.ensure_recon(ReconId{1}, orvane_progress::Progress::none());
    const auto points = cloud();
    // One word per point, all 1, in the same order as the points.
    const std::vector<std::uint32_t> live(points.size(), 1);
    renderer.upload_points(ReconId{1}, points, live);
    renderer.node(ReconId{1})->point_size = POINT_SIZE;
    renderer.node(ReconId{1})->pickable = true;
    inputs.camera = &cam;
  }
  // Submits a frame without waiting for it; the caller ends the timing with glFinish or a
  // readback.
  void frame() {
    renderer.update_uniforms(inputs);
    renderer.render(true, true, true, false);
  }
};

void BM_SceneRenderWithEdl(benchmark::State& state) {
  if (device() == nullptr) return state.SkipWithError("no GL 4.5 device");
  device()->run([&] {
    Fixture f;
    // An untimed first frame keeps one-time setup out of the loop, and the glFinish after it stops
    // its work from spilling into the first iteration.
    f.frame();
    glFinish();
    for (auto _ : state) {
      f.frame();
      // GL may return before the drawing is done; without this the loop could time only the
      // submission.
      glFinish();
    }
  });
  state.SetItemsProcessed(state.iterations() * POINTS);
}
// Wall time, because rasteriser threads do work that the CPU time of the benchmark's thread would
// miss.
BENCHMARK(BM_SceneRenderWithEdl)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SceneRenderAndPickReadback(benchmark::State& state) {
  if (device() == nullptr) return state.SkipWithError("no GL 4.5 device");
  device()->run([&] {
    Fixture f;
    f.frame();
    glFinish();
    for (auto _ : state) {
      f.frame();
      // Reads around the centre pixel, (640, 360).
      f.renderer.copy_readback_region(WIDTH / 2, HEIGHT / 2);
      benchmark::DoNotOptimize(f.renderer.read_readback_result());
    }
  });
  state.SetItemsProcessed(state.iterations() * POINTS);
}
// The fixed part of a frame: the clears and the full-screen eye-dome pass, points hidden.
void BM_SceneRenderClearsAndEdlOnly(benchmark::State& state) {
  if (device() == nullptr) return state.SkipWithError("no GL 4.5 device");
  device()->run([&] {
    Fixture f;
    for (auto _ : state) {
      f.renderer.update_uniforms(f.inputs);
      f.renderer.render(false, true, true, false);
      glFinish();
    }
  });
}
BENCHMARK(BM_SceneRenderClearsAndEdlOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SceneRenderAndPickReadback)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same instances, the same camera-facing quads, one RGBA8 target, no depth, no blending.
void BM_PlainInstancedDraw(benchmark::State& state) {
  if (device() == nullptr) return state.SkipWithError("no GL 4.5 device");
  device()->run([&] {
    const char* vs = R"(#version 450 core
layout(location = 0) in vec2 corner;
layout(location = 1) in vec3 pos;
layout(location = 2) in uint color;
layout(location = 0) uniform mat4 view_proj;
layout(location = 1) uniform vec3 right;
layout(location = 2) uniform vec3 up;
layout(location = 3) uniform float size;
out vec3 v_color;
void main() {
  v_color = vec3(float(color & 255u), float((color >> 8) & 255u), float((color >> 16) & 255u)) / 255.0;
  gl_Position = view_proj * vec4(pos + right * corner.x * size + up * corner.y * size, 1.0);
})";
    const char* fs = R"(#version 450 core
in vec3 v_color;
layout(location = 0) out vec4 out_color;
void main() { out_color = vec4(v_color, 1.0); })";
    const GLuint program = orvane_bench::plain_program(vs, fs);
    const auto points = cloud();
    // Strip order: the first three corners make one triangle, the last three the other.
    const float corners[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
    GlBuffer quad = make_buffer(sizeof corners, corners, 0);
    GlBuffer inst = make_buffer(static_cast<GLsizeiptr>(points.size() * 16), points.data(), 0);
    GLuint vao = 0;
    glCreateVertexArrays(1, &vao);
    glEnableVertexArrayAttrib(vao, 0);
    glVertexArrayAttribFormat(vao, 0, 2, GL_FLOAT, GL_FALSE, 0);
    glVertexArrayAttribBinding(vao, 0, 0);
    glEnableVertexArrayAttrib(vao, 1);
    glVertexArrayAttribFormat(vao, 1, 3, GL_FLOAT, GL_FALSE, 0);
    glVertexArrayAttribBinding(vao, 1, 1);
    glEnableVertexArrayAttrib(vao, 2);
    glVertexArrayAttribIFormat(vao, 2, 1, GL_UNSIGNED_INT, 12);
    glVertexArrayAttribBinding(vao, 2, 1);
    // Binding 1 advances once per instance, so all four corners share one point; binding 0 still
    // advances per vertex.
    glVertexArrayBindingDivisor(vao, 1, 1);
    glVertexArrayVertexBuffer(vao, 0, quad.get(), 0, 8);
    glVertexArrayVertexBuffer(vao, 1, inst.get(), 0, 16);
    GLuint tex = 0, fbo = 0;
    glCreateTextures(GL_TEXTURE_2D, 1, &tex);
    glTextureStorage2D(tex, 1, GL_RGBA8, WIDTH, HEIGHT);
    glCreateFramebuffers(1, &fbo);
    // With no depth attachment, overlapping quads are settled by draw order.
    glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, tex, 0);
    const auto cam = camera();
    const auto vp = orvane_bench::view_proj(cam, WIDTH, HEIGHT);
    const auto right = cam.camera.right(), up = cam.camera.up();
    const auto draw = [&] {
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
      glViewport(0, 0, WIDTH, HEIGHT);
      const float clear[4] = {0, 0, 0, 1};
      glClearNamedFramebufferfv(fbo, GL_COLOR, 0, clear);
      glUseProgram(program);
      glUniformMatrix4fv(0, 1, GL_FALSE, vp.data());
      glUniform3f(1, float(right[0]), float(right[1]), float(right[2]));
      glUniform3f(2, float(up[0]), float(up[1]), float(up[2]));
      glUniform1f(3, POINT_SIZE);
      glBindVertexArray(vao);
      glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, POINTS);
      glFinish();
    };
    draw();
    for (auto _ : state) draw();
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &tex);
    glDeleteVertexArrays(1, &vao);
    glDeleteProgram(program);
  });
  state.SetItemsProcessed(state.iterations() * POINTS);
}
BENCHMARK(BM_PlainInstancedDraw)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
