#pragma once

// Frustum wireframes, flat and tessellated far surfaces of a node's cameras, and their colours.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "vyo_explorer/scene_renderer/gpu_types.hpp"

namespace vyo_explorer::scene_renderer::upload::frusta {

// RGBA packed R in the low byte. Plain is the only colour with a partial alpha: the shaders tint only it.
inline constexpr std::uint32_t rgba(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  return r | g << 8 | b << 16 | a << 24;
}
inline constexpr std::uint32_t PLAIN = rgba(255, 255, 255, 180);
inline constexpr std::uint32_t CAMERA_SIBLING = rgba(170, 130, 255, 255);
inline constexpr std::uint32_t TRACK = rgba(255, 165, 0, 255);
inline constexpr std::uint32_t SELECTED = rgba(0, 255, 255, 255);
inline constexpr std::uint32_t HIDDEN = rgba(0, 0, 0, 0);

// Cells a side of a camera's far surface; 0 for a flat quad.
std::uint32_t tessellation(const orvane_core::camera::intrinsics::CameraIntrinsics& camera);

struct FrustumGeometry {
  std::vector<gpu_types::FrustumEdge> edges;
  std::vector<gpu_types::ImageQuadInstance> quads;
  std::vector<gpu_types::DistortedQuadVertex> vertices;
  std::vector<std::uint32_t> indices;
};

// Every image's frustum with its far surface at depth `depth`; far surfaces only `with_surfaces`.
FrustumGeometry build_frustum_geometry(const orvane_core::reconstruction::ZuvoReconstruction& recon, double depth,
                                       bool with_surfaces);

// One word per image: plain, then siblings, track, selected and hidden, later ones winning.
std::vector<std::uint32_t> frustum_colors(std::uint32_t image_count, std::optional<std::uint32_t> selected,
                                          std::optional<std::uint32_t> hidden, std::span<const std::uint32_t> track,
                                          std::span<const std::uint32_t> siblings);

}  // namespace vyo_explorer::scene_renderer::upload::frusta
