#pragma once

// What the viewer's GL benches share: their random cloud, a plain program from two sources, and the
// viewport camera's view-projection as the column-major floats GL takes.

#include <array>
#include <cstdint>
#include <random>

#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/scene_renderer/scene_renderer.hpp"

namespace orvane_bench {

// The demo reconstruction with its points replaced by n random ones in the cube [-1, 1]³, random colours.
inline orvane_core::reconstruction::ZuvoReconstruction random_cloud(std::size_t n) {
  orvane_core::reconstruction::ZuvoReconstruction r = orvane_core::reconstruction::demo(0);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  r.point_set.points.resize(n);
  for (auto& p : r.point_set.points) {
    p.position_xyzw = {u(rng), u(rng), u(rng), 1.0};
    p.color_rgb = {std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng())};
  }
  return r;
}

inline GLuint plain_program(const char* vertex, const char* fragment) {
  const auto stage = [](GLenum kind, const char* text) {
    const GLuint s = glCreateShader(kind);
    glShaderSource(s, 1, &text, nullptr);
    glCompileShader(s);
    return s;
  };
  const GLuint program = glCreateProgram();
  const GLuint a = stage(GL_VERTEX_SHADER, vertex), b = stage(GL_FRAGMENT_SHADER, fragment);
  glAttachShader(program, a);
  glAttachShader(program, b);
  glLinkProgram(program);
  glDeleteShader(a);
  glDeleteShader(b);
  return program;
}

inline std::array<float, 16> view_proj(const vyo_explorer::viewer_3d::camera::ViewportCamera& cam, std::uint32_t width,
                                       std::uint32_t height) {
  const auto view = cam.camera.view_matrix();
  const auto proj = cam.projection(double(width) / height);
  std::array<float, 16> vp{};
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) {
      double s = 0;
      for (int k = 0; k < 4; ++k) s += proj[r][k] * view[k][c];
      vp[c * 4 + r] = float(s);
    }
  return vp;
}

}  // namespace orvane_bench
