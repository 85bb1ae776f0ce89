#pragma once

// The mesh of viewing rays the background photograph is laid on.

#include <cstdint>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "vyo_explorer/scene_renderer/gpu_types.hpp"

namespace vyo_explorer::scene_renderer::upload::bg_image {

inline constexpr const char* LOG_TARGET = "vyo_explorer::scene_renderer::upload::bg_image";

// Cells a side: 64 for the fisheye models, 32 for other distorted lenses, 1 for a plain pinhole.
std::uint32_t subdivision(const orvane_core::camera::intrinsics::CameraIntrinsics& camera);

struct Mesh {
  std::vector<gpu_types::BgDistortedVertex> vertices;
  std::vector<std::uint32_t> indices;
};
// Directions only, in the node's coordinates: the photograph is drawn at infinity.
Mesh build_mesh(const orvane_core::reconstruction::ZuvoReconstruction& recon, std::uint32_t image);

}  // namespace vyo_explorer::scene_renderer::upload::bg_image
