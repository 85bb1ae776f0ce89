#pragma once

// The headless GL fixture the renderer's tests share: one device, a small target, a camera on +Z.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <cmath>
#include <cstring>
#include <numbers>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core/features/optical_flow/gpu/gl_device.hpp"

#include "vyo_explorer/scene_renderer/scene_renderer.hpp"

namespace vyo_explorer::scene_renderer::test_support {

using gpu_types::FrustumEdge;
using gpu_types::PointInstance;
using orvane_core::features::optical_flow::GlDevice;

// One headless GL context for the whole test binary; llvmpipe counts.
inline const GlDevice* device() {
  static std::shared_ptr<GlDevice> d = [] {
    setenv("ORVANE_GPU_SOFTWARE", "1", 0);
    return GlDevice::open("scene renderer test").get();
  }();
  return d.get();
}

#define REQUIRE_GL()                                   \
  if (device() == nullptr) GTEST_SKIP() << "no GL 4.5 device"; \
  else

struct FakeGui final : GuiTextures {
  std::uint64_t next = 40;
  std::vector<std::pair<std::uint64_t, GLuint>> calls;
  std::uint64_t register_native_texture(GLuint t, bool) override {
    calls.emplace_back(next, t);
    return next++;
  }
  void update_native_texture(std::uint64_t id, GLuint t, bool) override { calls.emplace_back(id, t); }
};

inline constexpr std::uint32_t W = 64, H = 48;
inline constexpr double EYE_DISTANCE = 5.0;

// A camera on +Z looking at the origin with +Y up: world x runs right on screen, y up.
inline viewer_3d::camera::ViewportCamera front_camera() {
  viewer_3d::camera::ViewportCamera c;
  c.camera = orvane_core::camera::Camera::look_at({0, 0, EYE_DISTANCE}, {0, 0, 0}, {0, 1, 0});
  c.near = 0.1;
  return c;
}

// Where a point on the plane z = 0 lands, in pixels from the top left, from the pinhole model alone.
inline std::array<double, 2> pixel_of(double x, double y, double z = 0.0) {
  const double f = 1.0 / std::tan(std::numbers::pi / 8.0), aspect = double(W) / H, dist = EYE_DISTANCE - z;
  return {(f / aspect * x / dist + 1.0) / 2.0 * W, (1.0 - f * y / dist) / 2.0 * H};
}
// The world point on z = 0 under the centre of pixel (px, py).
inline std::array<float, 3> world_at_pixel(std::uint32_t px, std::uint32_t py) {
  const double f = 1.0 / std::tan(std::numbers::pi / 8.0), aspect = double(W) / H;
  const double ndc_x = (px + 0.5) / W * 2.0 - 1.0, ndc_y = 1.0 - (py + 0.5) / H * 2.0;
  return {float(ndc_x * EYE_DISTANCE * aspect / f), float(ndc_y * EYE_DISTANCE / f), 0.0f};
}

inline std::uint32_t packed(std::uint8_t r, std::uint8_t g, std::uint8_t b, bool finite = true) {
  return r | (g << 8) | (b << 16) | (finite ? 0xFF000000u : 0u);
}

struct Rgba {
  int r, g, b, a;
  bool operator==(const Rgba&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const Rgba& c) { return o << "(" << c.r << "," << c.g << "," << c.b << "," << c.a << ")"; }

inline Rgba pixel(const Screenshot& s, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = s.pixels.data() + (std::size_t{y} * s.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Writes the capture as a binary PPM and a PNG when ORVANE_RENDER_DUMP names a folder (for looking at it).
inline void dump(const Screenshot& s, const char* name) {
  const char* dir = std::getenv("ORVANE_RENDER_DUMP");
  if (dir == nullptr) return;
  std::ofstream f(std::string(dir) + "/" + name + ".ppm", std::ios::binary);
  f << "P6\n" << s.width << " " << s.height << "\n255\n";
  std::vector<std::uint8_t> rgb;
  rgb.reserve(s.pixels.size() / 4 * 3);
  for (std::size_t k = 0; k < s.pixels.size(); k += 4) {
    f.write(reinterpret_cast<const char*>(&s.pixels[k]), 3);
    rgb.insert(rgb.end(), s.pixels.begin() + std::ptrdiff_t(k), s.pixels.begin() + std::ptrdiff_t(k + 3));
  }
  (void)orvane_core::camera::codecs::write_png(std::string(dir) + "/" + name + ".png",
                                               orvane_core::camera::image::ImageU8(s.width, s.height, 3, std::move(rgb)));
}

// Everything logged while it lives, from any thread, with the logger's name, at every level.
struct LogCapture {
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();
  LogCapture() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("[%n] [%l] %v");
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous); }
  std::string text() const { return out.str(); }
};

struct Scene {
  SceneRenderer renderer;
  FakeGui gui;
  viewer_3d::camera::ViewportCamera camera = front_camera();
  FrameInputs inputs;
  explicit Scene(std::uint32_t w = W, std::uint32_t h = H) {
    renderer.ensure_size(&gui, w, h);
    inputs.camera = &camera;
  }
  ReconResources& add(std::uint32_t id, std::vector<PointInstance> points, float point_size = 0.5f) {
    renderer.ensure_recon(ReconId{id}, orvane_progress::Progress::none());
    std::vector<std::uint32_t> live(points.size(), 1);
    renderer.upload_points(ReconId{id}, points, live);
    ReconResources& r = *renderer.node(ReconId{id});
    r.point_size = point_size;
    r.pickable = true;
    return r;
  }
  Screenshot frame() {
    renderer.update_uniforms(inputs);
    renderer.render(true, true, true, false);
    auto s = renderer.capture_edl_output();
    EXPECT_TRUE(s.has_value());
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    return s ? std::move(*s) : Screenshot{};
  }
  std::optional<ReadbackResult> pick(std::uint32_t x, std::uint32_t y) {
    renderer.update_uniforms(inputs);
    renderer.render(true, true, true, false);
    renderer.copy_readback_region(x, y);
    auto r = renderer.read_readback_result();
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    return r;
  }
};

}  // namespace vyo_explorer::scene_renderer::test_support
