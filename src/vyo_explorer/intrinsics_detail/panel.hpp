#pragma once

// The Camera Intrinsics panel: one camera of a node with its parameters, derived values, K and, when the
// selected image uses it, that image's pose. It edits nothing; its wishes come back in the response.

#include <optional>
#include <unordered_map>

#include "vyo_explorer/document/scene_node.hpp"
#include "vyo_explorer/intrinsics_detail/derived.hpp"
#include "vyo_explorer/intrinsics_detail/extrinsics.hpp"

namespace vyo_explorer::intrinsics_detail {

struct IntrinsicsDetailResponse {
  std::optional<scene::ImageRef> image_to_select;
  std::optional<scene::CameraRef> camera_to_refit;
  bool pointer_over = false;
};

struct CameraRefHash {
  std::size_t operator()(const scene::CameraRef& r) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t(r.recon.value) << 32) | r.camera);
  }
};

class IntrinsicsDetail {
 public:
  // `camera` and `image` are the selections that name this node, if any.
  IntrinsicsDetailResponse show(const scene::SceneNode& node, std::optional<std::uint32_t> camera,
                                std::optional<std::uint32_t> image);
  // Drops the derived values of every camera of the node.
  void forget_recon(scene::ReconId id);

  std::unordered_map<scene::CameraRef, derived::Derived, CameraRefHash> derived_cache;
  PoseFrame pose_frame = PoseFrame::Stored;
};

// "No camera selected" and how to select one, centred.
void show_empty_state();

}  // namespace vyo_explorer::intrinsics_detail
