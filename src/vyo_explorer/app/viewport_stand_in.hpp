#pragma once

// The 3D Viewer panel's body while the panel itself is being built: the scene image in the body
// rectangle, orbit and zoom, and the pointer's hover and click pixels for the pick readback.

#include <array>
#include <cstdint>
#include <optional>

#include "vyo_explorer/dock/dock_state.hpp"
#include "vyo_explorer/viewer_3d/camera_animation.hpp"
#include "vyo_explorer/viewer_3d/camera_views.hpp"
#include "vyo_explorer/viewer_3d/viewport_camera.hpp"

namespace vyo_explorer::state {
class AppState;
}
namespace vyo_explorer::scene_renderer {
class SceneRenderer;
}

namespace vyo_explorer::app {

using Pixel = std::array<std::uint32_t, 2>;

// The viewport's camera and the requests it leaves for the frame.
struct Viewport {
  viewer_3d::camera::ViewportCamera camera;
  std::optional<viewer_3d::CameraView> camera_view;
  viewer_3d::CameraAnimation animation;
  // The body's size in physical pixels when last drawn.
  Pixel size_px{0, 0};
  viewer_3d::camera::ScreenRect rect{};
  float pixels_per_point = 1.0f;
  // The pixel under the pointer, and a primary click with its Alt and double-click flags.
  std::optional<Pixel> hover_request;
  std::optional<Pixel> click_request;
  bool click_alt = false;
  bool click_double = false;
  bool target_visible = false;

  viewer_3d::ViewportMotion motion() {
    return viewer_3d::ViewportMotion{camera, camera_view, animation,
                                     ImVec2(float(size_px[0]), float(size_px[1])), false};
  }
};

// The frame's pointer as the GUI pass saw it, in GUI points.
struct FrameInput {
  ImVec2 pointer{-1.0f, -1.0f};
  bool pointer_valid = false;
  bool clicked = false;
  bool double_clicked = false;
  bool alt = false;
  ImVec2 drag{0.0f, 0.0f};  // this frame's primary-button drag
  float wheel = 0.0f;
  float pixels_per_point = 1.0f;
  double time = 0.0;
};

// Draws the body: the scene image, or the welcome text when nothing is loaded; sets the requests.
// True while the camera animates.
bool show_viewport(Viewport& viewport, state::AppState& state, scene_renderer::SceneRenderer& renderer,
                   const dock::Rect& body, const FrameInput& input);

}  // namespace vyo_explorer::app
