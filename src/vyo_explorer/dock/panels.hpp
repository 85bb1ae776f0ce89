#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "vyo_explorer/document/scene_node.hpp"
#include "vyo_explorer/state/point_gesture.hpp"

// The panels that draw a tab's body beside the viewport and the logs. Each answers one frame with the
// requests it leaves; the tab viewer carries them out.
namespace vyo_explorer::dock {

struct SceneGraphResponse {};
struct ImageBrowserResponse {};
struct IntrinsicsResponse {};
struct TrackBodyResponse {};

struct ImageDetailResponse {};

class SceneGraphPanel {
 public:
  SceneGraphResponse show() { return {}; }
  // Taken after the dock pass: the bench item to edit.
  std::optional<std::pair<scene::ReconId, std::uint32_t>> edit_request;
};

class ImageBrowser {
 public:
  ImageBrowserResponse show() { return {}; }
  void forget_recon(scene::ReconId) {}
};

// Taken after the dock pass.
struct ClusterRequest {
  scene::ReconId recon;
  std::uint32_t image = 0;
  std::array<float, 2> pixel{};
};

class ImageDetail {
 public:
  ImageDetailResponse show() { return {}; }
  void forget_recon(scene::ReconId) {}
  std::optional<state::PointGesture> point_gesture;
  std::optional<std::pair<scene::ReconId, std::uint32_t>> aim_request;
  std::optional<ClusterRequest> cluster_request;
};

class IntrinsicsDetail {
 public:
  IntrinsicsResponse show() { return {}; }
};

class TrackBody {
 public:
  TrackBodyResponse show() { return {}; }
  void forget_recon(scene::ReconId) {}
  void drop_rows() {}
};

struct Panels {
  SceneGraphPanel scene;
  ImageBrowser image_browser;
  ImageDetail image_detail;
  IntrinsicsDetail intrinsics;
  TrackBody track_body;
};

}  // namespace vyo_explorer::dock
