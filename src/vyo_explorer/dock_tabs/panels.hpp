#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvane_core/bench/track.hpp"
#include "vyo_explorer/document/scene_node.hpp"
#include "vyo_explorer/state/panel_state.hpp"
#include "vyo_explorer/scene_graph/panel.hpp"
#include "vyo_explorer/image_browser/image_browser.hpp"
#include "vyo_explorer/image_detail/intrinsics/layer.hpp"
#include "vyo_explorer/intrinsics_detail/panel.hpp"
#include "vyo_explorer/state/point_gesture.hpp"
#include "vyo_explorer/track_view/body.hpp"
#include "vyo_explorer/track_view/recent.hpp"
#include "vyo_explorer/track_view/textures.hpp"
#include "vyo_explorer/viewer_3d/input.hpp"
#include "vyo_explorer/window/cursor.hpp"

namespace vyo_explorer::state {
struct CachedSiftFeatures;
struct IntrinsicsOverlay;
}
namespace orvane_core::camera::intrinsics {
struct CameraIntrinsics;
}

// The panels that draw a tab's body beside the viewport and the logs. Each answers one frame with the
// requests it leaves; the tab viewer carries them out.
namespace vyo_explorer::image_detail {
class ImageDetail;
}

namespace vyo_explorer::dock {


// The Track View body's answers that do not edit a bench item.
struct TrackBodyResponse {
  // Show an image in Image Detail, centred on the pixel when one is given.
  std::optional<std::pair<std::uint32_t, std::optional<std::array<float, 2>>>> show_image;
  std::optional<std::optional<std::uint32_t>> hover_image;
  std::optional<std::pair<std::uint32_t, std::optional<std::array<float, 2>>>> look_through;
  bool go_to_point = false;
  std::optional<orvane_core::bench::Thresholds> viewing_thresholds;
};

// What the Image Detail tab hands its panel for one frame.
struct ImageDetailInputs {
  const scene::SceneNode* node = nullptr;  // the selected reconstruction, its current version
  std::optional<std::uint32_t> image;      // the selected image when in the node
  std::optional<state::LookAtTarget> request;  // the one-shot request for that image, taken
  std::optional<std::uint32_t> selected_point, hovered_point;
  std::optional<std::string> busy, bench_refusal, create_track_refusal;
  std::optional<std::string> focused_label;
  // Track View's Lock, which the bench layer drags by.
  bool bench_lock = false;
  const state::CachedSiftFeatures* features = nullptr;  // the image's cached .sift keypoints, when read
  bool photograph_failed = false, photograph_loading = false;
  // The frame's wheel record and platform gestures, which zoom and pan the photograph under the pointer.
  std::optional<viewer_3d::ScrollInput> scroll;
  std::span<const viewer_3d::GestureEvent> gestures;
};

struct ImageDetailResponse {
  std::optional<state::DrawnImageView> view;
  std::optional<std::pair<scene::ReconId, std::uint32_t>> select_point;
  std::optional<std::optional<std::uint32_t>> hover_point;  // inner none: nothing under the pointer
  // An entry of the per-image menu on the shown image: its code, 0 to 3 in menu order.
  std::optional<std::pair<std::uint32_t, std::uint8_t>> image_menu;
  // "Add observation to bench track here": the image and the pixel.
  std::optional<std::pair<std::uint32_t, std::array<float, 2>>> add_observation;
};

using image_browser::ImageBrowser;

// Taken after the dock pass.
struct ClusterRequest {
  scene::ReconId recon;
  std::uint32_t image = 0;
  std::array<float, 2> pixel{};
};

// Create Track Here, or Find Nearby Tracks (which commits what it finds), on a pixel of the shown image.
struct PixelJobRequest {
  scene::ReconId recon;
  std::uint32_t image = 0;
  std::array<float, 2> pixel{};
  bool nearby = false;
};

// What the Image Detail panel's intrinsics layer holds for one camera.
struct IntrinsicsLayer {
  scene::CameraRef camera;
  const orvane_core::camera::intrinsics::CameraIntrinsics* record = nullptr;
};

class ImageDetail {
 public:
  // The intrinsics layer's state for the camera of the shown image.
  IntrinsicsLayer intrinsics_layer(scene::ReconId recon, std::uint32_t camera,
                                   const orvane_core::camera::intrinsics::CameraIntrinsics& record) {
    last_layer = scene::CameraRef{recon, camera};
    return IntrinsicsLayer{*last_layer, &record};
  }
  // The cached layer of the shown image's camera at the settings' grid, which the toolbar's controls and
  // the drawing share; none without a camera.
  const image_detail::intrinsics::CameraLayer* shared_layer(const state::IntrinsicsOverlay& settings,
                                                            const std::optional<IntrinsicsLayer>& layer);
  // The camera's cached layer, computed again when it was computed for another grid.
  image_detail::intrinsics::CameraLayer& camera_layer(scene::CameraRef camera,
                                                      const orvane_core::camera::intrinsics::CameraIntrinsics& record,
                                                      std::size_t grid_cols);
  // The camera layers computed so far, each at the grid it was computed with.
  std::unordered_map<scene::CameraRef, image_detail::intrinsics::CameraLayer, intrinsics_detail::CameraRefHash> layers;
  std::optional<scene::CameraRef> last_layer;

  ImageDetailResponse show(const ImageDetailInputs& in) {
    last_inputs = in;
    return std::exchange(scripted, ImageDetailResponse{});
  }
  // The answer of the next frame, and what the last frame was given (the panel draws nothing yet).
  ImageDetailResponse scripted;
  ImageDetailInputs last_inputs;
  void forget_recon(scene::ReconId id);
  // The panel that draws the photograph and its features; tests that script the answers leave it empty.
  std::shared_ptr<image_detail::ImageDetail> drawn;
  std::optional<state::PointGesture> point_gesture;
  std::optional<std::pair<scene::ReconId, std::uint32_t>> aim_request;
  std::optional<ClusterRequest> cluster_request;
  std::optional<PixelJobRequest> pixel_job;
  // The pointer shape the bench layer asks for this frame.
  std::optional<window::Cursor> cursor;
};

using intrinsics_detail::IntrinsicsDetail;

// The drawn body, and the answers a test scripts for the next frame on top of what it asks.
class TrackBody {
 public:
  TrackBodyResponse show() { return std::exchange(scripted, TrackBodyResponse{}); }
  TrackBodyResponse scripted;
  track_view::body::TrackBody body;
  track_view::recent::RecentStrip recent;
  // The photograph paths of the images prefetched last, with what they were worked out from, so that a
  // frame with nothing changed does not build hundreds of paths again.
  struct PrefetchPaths {
    const scene::ZuvoReconstruction* reconstruction = nullptr;
    document::VersionSerial content;
    std::filesystem::path workspace;
    std::vector<std::uint32_t> images;
    std::vector<std::optional<std::filesystem::path>> paths;
  };
  std::optional<PrefetchPaths> prefetch_paths;
  void forget_recon(scene::ReconId recon) {
    body.forget_recon(recon);
    prefetch_paths.reset();
  }
  void drop_rows() { body.drop_rows(); }
};

using scene_graph::SceneGraphPanel;

struct Panels {
  SceneGraphPanel scene;
  ImageBrowser image_browser;
  ImageDetail image_detail;
  IntrinsicsDetail intrinsics;
  TrackBody track_body;
  // Where the panels' pictures go when the window gives no GPU store (headless frames, tests).
  track_view::MemoryTextures memory_textures;
};

}  // namespace vyo_explorer::dock
