#pragma once

#include <string>
#include <string_view>

namespace orvane_core::features::optical_flow {

// The text every compute shader of the flow starts with: the language version, the saturating floor
// and the clamp-to-edge bilinear sampler of the CPU (interp.hpp), as a macro since GLSL cannot pass a
// storage array to a function. SAMPLER(name, array) defines float name(x, y, width, height).
inline constexpr std::string_view kGlslPrelude = R"(#version 450 core
int floor_i32(float v) {
  if (isnan(v)) return 0;
  float f = floor(v);
  if (f >= 2147483648.0) return 2147483647;
  if (f <= -2147483648.0) return -2147483647 - 1;
  return int(f);
}
int clamp_index(int i, uint n) { return i < 0 ? 0 : (uint(i) >= n ? int(n) - 1 : i); }
#define SAMPLER(NAME, ARRAY)                                                                 \
  float NAME(float x, float y, uint w, uint h) {                                             \
    float gx = x - 0.5;                                                                      \
    float gy = y - 0.5;                                                                      \
    int x0 = floor_i32(gx);                                                                  \
    int y0 = floor_i32(gy);                                                                  \
    int x1 = x0 == 2147483647 ? x0 : x0 + 1;                                                 \
    int y1 = y0 == 2147483647 ? y0 : y0 + 1;                                                 \
    uint cx0 = uint(clamp_index(x0, w)), cx1 = uint(clamp_index(x1, w));                     \
    uint r0 = uint(clamp_index(y0, h)) * w, r1 = uint(clamp_index(y1, h)) * w;               \
    float fx = gx - float(x0);                                                               \
    float fy = gy - float(y0);                                                               \
    return (1.0 - fx) * (1.0 - fy) * ARRAY[r0 + cx0] + fx * (1.0 - fy) * ARRAY[r0 + cx1] +   \
           (1.0 - fx) * fy * ARRAY[r1 + cx0] + fx * fy * ARRAY[r1 + cx1];                    \
  }
)";

// The prelude, then `defines` (lines of #define), then the shader's own text.
inline std::string glsl_source(std::string_view body, std::string_view defines = {}) {
  std::string s(kGlslPrelude);
  s += defines;
  s += body;
  return s;
}

}  // namespace orvane_core::features::optical_flow
