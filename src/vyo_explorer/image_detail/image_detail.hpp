#pragma once

// The Image Detail panel: the selected image's photograph, zoomed and panned, with the layers drawn over
// it. It reads the application state and answers each frame with requests the dock carries out.

#include <imgui.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "vyo_explorer/document/scene_node.hpp"
#include "vyo_explorer/image_detail/bench_track.hpp"
#include "vyo_explorer/image_detail/features.hpp"
#include "vyo_explorer/image_detail/overlay.hpp"
#include "vyo_explorer/image_detail/texture.hpp"
#include "vyo_explorer/image_detail/view.hpp"
#include "vyo_explorer/state/photograph_requests.hpp"
#include "vyo_explorer/state/point_gesture.hpp"
#include "vyo_explorer/viewer_3d/input.hpp"

namespace vyo_explorer::state {
class AppState;
}

namespace vyo_explorer::image_detail {

// Where the panel's loading reports are logged.
inline constexpr std::string_view LOG_TARGET = "vyo_explorer::image_detail";
inline constexpr std::string_view NO_IMAGE = "No image selected";
inline constexpr std::string_view LOADING = "Loading image\u2026";
inline constexpr std::string_view FAILED = "Failed to load image";
// The double-click zoom step, √2.
inline constexpr float DOUBLE_CLICK_ZOOM = 1.4142135f;

struct ImageDetailResponse {
  std::optional<std::uint32_t> select_point;
  std::optional<std::uint32_t> hovered_point;
  std::optional<std::uint32_t> edit_on_bench;
  std::optional<DetailView> view;
  std::optional<Vec2> menu_open_at;
  std::optional<Vec2> start_cluster_at;
  std::optional<Vec2> add_observation_at;
  std::optional<Vec2> create_track_at;
  std::optional<Vec2> find_nearby_at;
  // The bench layer's click pick and a released drag's edit of the focused bench track.
  std::optional<std::size_t> bench_pick;
  std::optional<vyo_explorer::bench::PatchEdit> bench_edit;
  std::optional<window::Cursor> bench_cursor;
  bool photo_hovered = false;
};

// What a layer drawn over the photograph is given.
struct LayerFrame {
  ImDrawList* painter = nullptr;
  Vec2 panel_min{}, panel_size{};
  Mapping mapping;
  // The pointer's photograph position while it is over the panel.
  std::optional<Vec2> pointer_pixel;
};

struct ShowInputs {
  Vec2 panel_min{};
  Vec2 panel_size{};
  const scene::SceneNode* node = nullptr;  // the selected reconstruction
  std::optional<std::uint32_t> image;      // the selected image
  std::optional<DetailLook> look;          // for that image; the dock moves it out of the state
  std::optional<viewer_3d::ScrollInput> scroll;
  std::span<const viewer_3d::GestureEvent> gestures;
  state::photograph_requests::Displayed photo;
  // The features: the image's cached `.sift` keypoints (or none), the version they belong to, and the
  // display settings.
  const state::CachedSiftFeatures* sift = nullptr;
  std::uint64_t source = 0;
  state::OverlayMode mode = state::OverlayMode::Features;
  FeatureSettings settings;
  std::optional<std::uint32_t> selected_point;
  std::optional<std::uint32_t> hovered_point;
  // The bench inputs of the context menu: why nothing may go on the bench from here, why the bench is
  // view-only, why no track can be built from a pixel of this image; and whether a track is being edited.
  std::optional<std::string> bench_refusal, editing_refusal, pixel_refusal;
  bool track_edited = false;
  // The focused bench track drawn over the photograph (none: no layer), and Track View's Lock.
  const orvane_core::bench::EditableTrack* bench_track = nullptr;
  bool bench_lock = false;
  // The camera layer's shown switch, which the key I flips while the photograph is hovered.
  bool* camera_layer_shown = nullptr;
  // Draws the camera layer over the photograph (after the photograph, before the features); gives the
  // readout of the pointer's pixel for the hover box.
  std::function<std::optional<std::string>(const LayerFrame&)> camera_layer;
  // The layer's principal-point marker, drawn after the features and the hover box.
  std::function<void(const LayerFrame&)> principal_point;
};

// Taken after the dock pass.
struct ClusterRequest {
  scene::ReconId recon;
  std::uint32_t image = 0;
  std::array<float, 2> pixel{};
};

class ImageDetail {
 public:
  ImageDetail() = default;
  ~ImageDetail();
  ImageDetail(const ImageDetail&) = delete;
  ImageDetail& operator=(const ImageDetail&) = delete;

  // One frame inside the current Dear ImGui window.
  ImageDetailResponse show(const ShowInputs& in);
  // Drops what the panel keeps of the reconstruction.
  void forget_recon(scene::ReconId id);

  // Where the textures go: the window's texture store, or memory in tests; without one nothing is uploaded.
  std::unique_ptr<PhotoTextures> textures;

  // Requests kept for the shell, taken after every panel has drawn.
  std::optional<state::PointGesture> point_gesture;
  std::optional<std::pair<scene::ReconId, std::uint32_t>> aim_request;
  std::optional<ClusterRequest> cluster_request;

  Vec2 offset() const { return offset_; }
  float zoom() const { return zoom_; }
  // The shown photograph's texture and full-resolution size, when one is uploaded.
  const PhotoTexture* texture() const { return photo_ ? &photo_->texture : nullptr; }
  // The display features of the shown image, as last brought up to date.
  std::span<const DisplayFeature> shown_features() const {
    return features_ ? std::span<const DisplayFeature>(features_->features) : std::span<const DisplayFeature>();
  }
  // Where the context menu was last opened, in photograph pixels.
  std::optional<Vec2> menu_anchor() const { return menu_anchor_; }
  std::optional<Vec2> image_size() const {
    return photo_ ? std::optional<Vec2>(photo_->full_size) : std::nullopt;
  }

 private:
  struct Photo {
    scene::ImageRef image;
    PhotoTexture texture;
    Vec2 full_size{};
  };
  void drop_photo();
  void load_features(const ShowInputs& in, scene::ImageRef shown);
  // The context menu at the kept anchor; fills the chosen entry's field of the response.
  void context_menu(const ShowInputs& in, const Mapping& m, ImageDetailResponse& out) const;

  struct FeatureCache {
    scene::ImageRef image;
    std::uint64_t source = 0;
    state::OverlayMode mode = state::OverlayMode::None;
    FeatureSettings settings;
    std::vector<DisplayFeature> features;
    std::optional<FeatureTree> index;
  };
  std::optional<FeatureCache> features_;
  void zoom_about(float to, std::optional<Vec2> pointer_from_centre);

  std::optional<Photo> photo_;
  Vec2 offset_{};
  float zoom_ = 1.0f;
  Vec2 last_display_size_{};
  bool last_display_size_known_ = false;
  std::optional<Vec2> menu_anchor_;
  // A drag of a bench-layer handle, from press to release.
  std::optional<bench_track::Grab> bench_grab_;
  // A look for the shown image that came before its photograph.
  std::optional<std::pair<scene::ImageRef, DetailLook>> waiting_look_;
};

}  // namespace vyo_explorer::image_detail
