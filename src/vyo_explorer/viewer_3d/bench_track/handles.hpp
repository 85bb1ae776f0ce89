#pragma once

// The bench figure as handles on screen: where each handle lands in the viewport, which one lies under
// the pointer, whether the pointer is over the figure at all, which cursor to show, and the patch edit
// a finished (or previewed) drag of a handle asks for. Positions are GUI points.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <imgui.h>

#include "orvane_core/bench/placement.hpp"
#include "vyo_explorer/bench/geometry.hpp"
#include "vyo_explorer/bench/patch_edit.hpp"
#include "vyo_explorer/document/scene_node.hpp"
#include "vyo_explorer/scene_renderer/upload/bench_figure.hpp"
#include "vyo_explorer/viewport_camera/viewport_camera.hpp"
#include "vyo_explorer/window/cursor.hpp"

namespace vyo_explorer::viewer_3d::bench_track {

using orvane_core::bench::Edge;
using orvane_core_base::geometry::Vec3;
using vyo_explorer::bench::geometry::TiltOffer;

// Circular handles take the pointer within this many points; lines within LINE_REACH.
inline constexpr float HANDLE_REACH = 9.0f;
inline constexpr float LINE_REACH = 8.0f;

namespace handle_hit {
struct Tip {
  TiltOffer gesture;  // Facing or Toward, never Unavailable
};
struct Centre {};
struct EdgeHit {
  Edge edge;  // "+u" the side s = +1, "-u" s = −1, "+v" t = +1, "-v" t = −1
};
struct Corner {
  std::size_t index = 0;  // 0..3 in the figure's order (−1, −1), (1, −1), (1, 1), (−1, 1)
};
struct Shaft {};
struct Mark {
  std::size_t observation = 0;
};
}  // namespace handle_hit
using HandleHit = std::variant<handle_hit::Tip, handle_hit::Centre, handle_hit::EdgeHit, handle_hit::Corner,
                               handle_hit::Shaft, handle_hit::Mark>;

// "+u", "-u", "+v" or "-v".
std::string_view edge_code(const Edge& edge);

struct Handles {
  TiltOffer tilt_gesture = vyo_explorer::bench::geometry::tilt_offer::Unavailable{};
  std::vector<std::pair<std::size_t, ImVec2>> marks;  // (observation, position) of the marks that project
  std::array<std::optional<ImVec2>, 4> corners;
  std::optional<ImVec2> centre;
  std::optional<std::pair<ImVec2, ImVec2>> arrow;  // shaft start and tip

  // The figure's handles as the camera shows them in `rect`.
  static Handles project(const Figure& figure, const camera::ViewportCamera& camera, const camera::ScreenRect& rect,
                         const TiltOffer& tilt_gesture);
  // The handle under the pointer: tip, then corners, centre, marks, edges, shaft.
  std::optional<HandleHit> hit(float x, float y) const;
  // On a handle, or inside the projected square.
  bool covers(float x, float y) const;
  // The cursor that shows what dragging that handle does.
  window::Cursor cursor(const HandleHit& hit) const;
};

// A running drag of one handle; points in the node's own coordinates.
struct Drag {
  HandleHit hit;
  Vec3 start_point{};
  Vec3 current_point{};
  ImVec2 start_pointer{0.0f, 0.0f};
  scene::ReconId recon;
  bool moved = false;
  bool cancelled = false;

  // The patch edit the drag asks for so far; none when cancelled or when nothing can be measured.
  std::optional<vyo_explorer::bench::PatchEdit> edit(const orvane_core::bench::OrientedPatch& patch) const;
};

}  // namespace vyo_explorer::viewer_3d::bench_track
