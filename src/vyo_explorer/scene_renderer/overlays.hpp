#pragma once

// The CPU side of the overlays drawn over the finished image: the selected point's track rays and the
// target indicator's placement.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core_base/geometry/primitives/se3_transform.hpp"
#include "vyo_explorer/scene_renderer/gpu_types.hpp"

namespace vyo_explorer::scene_renderer::overlays {

struct EdgeInstance {
  std::array<float, 3> endpoint_a{};
  std::array<float, 3> endpoint_b{};
};
static_assert(sizeof(EdgeInstance) == 24);

struct TargetUniforms {
  gpu_types::Mat4f view_proj = gpu_types::MAT4F_IDENTITY;
  gpu_types::Mat4f view = gpu_types::MAT4F_IDENTITY;
  std::array<float, 4> target_pos_radius{};
  std::array<float, 4> indicator_rot_0{};  // w: alpha scale
  std::array<float, 4> indicator_rot_1{};  // w: fog distance
  std::array<float, 4> indicator_rot_2{};
  std::array<float, 4> screen_size_ps{};   // width, height, 0, line half width
};
static_assert(sizeof(TargetUniforms) == gpu_types::TARGET_INDICATOR_UNIFORMS_SIZE);

// The cached keypoints (x, y per feature) of one image, or nothing when the cache has none.
using KeypointLookup = std::function<std::optional<std::span<const std::array<float, 2>>>(std::uint32_t image)>;

// One ray per observation of `point` that has a pixel: from the camera centre along its viewing ray to
// the foot of the point on it (never behind the camera), or twice the camera box's diagonal for a point
// at infinity; both ends through `transform`.
std::vector<EdgeInstance> build_track_rays(const orvane_core::reconstruction::EditedReconstruction& edited,
                                           std::uint32_t point, const KeypointLookup& keypoints,
                                           const orvane_core_base::geometry::Se3Transform& transform);

// The indicator's rotation as m[row][col]: +Z onto `world_up` by the shortest arc, then `spin` radians about
// it. Its columns are the three rotation vectors of the uniform block.
std::array<std::array<double, 3>, 3> indicator_rotation(const std::array<double, 3>& world_up, double spin);

}  // namespace vyo_explorer::scene_renderer::overlays
