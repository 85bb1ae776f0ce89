#pragma once

// Packing of points into instance records and the liveness words the point mask writes.

#include <cstdint>
#include <unordered_set>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "vyo_explorer/scene_renderer/gpu_types.hpp"

namespace vyo_explorer::scene_renderer::upload {

inline constexpr const char* POINTS_LOG_TARGET = "vyo_explorer::scene_renderer::upload::points";

// Liveness words.
inline constexpr std::uint32_t WORD_DELETED = 0, WORD_LIVE = 1, WORD_CALLED_OUT = 2;

// Position narrowed to single precision; colour bytes with the finite flag on top (0 at w = 0, else 255,
// a NaN w included), computed without a branch.
inline gpu_types::PointInstance point_instance(const orvane_core::reconstruction::Point3D& p) {
  const auto& x = p.position_xyzw;
  const auto& c = p.color_rgb;
  const std::uint32_t at_infinity = static_cast<std::uint32_t>(x[3] == 0.0);
  const std::uint32_t packed = std::uint32_t{c[0]} | std::uint32_t{c[1]} << 8 | std::uint32_t{c[2]} << 16;
  return {{static_cast<float>(x[0]), static_cast<float>(x[1]), static_cast<float>(x[2])},
          packed + (at_infinity << 24) + (255u << 24)};
}

namespace overlay {
// Deletion wins over a call-out.
inline std::uint32_t mask_word(std::uint32_t index, const std::unordered_set<std::uint32_t>& deleted,
                               const std::unordered_set<std::uint32_t>& called_out) {
  if (deleted.contains(index)) return WORD_DELETED;
  return called_out.contains(index) ? WORD_CALLED_OUT : WORD_LIVE;
}
}  // namespace overlay

}  // namespace vyo_explorer::scene_renderer::upload
