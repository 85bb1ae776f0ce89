#pragma once

// Small conversions the renderer's units share: positions narrowed to the GPU's floats and counts that
// stop at the largest 32-bit value instead of wrapping.

#include <array>
#include <cstdint>

namespace vyo_explorer::scene_renderer {

inline std::array<float, 3> to_f32(const std::array<double, 3>& v) {
  return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

inline std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t s = std::uint64_t{a} + b;
  return s > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(s);
}

}  // namespace vyo_explorer::scene_renderer
