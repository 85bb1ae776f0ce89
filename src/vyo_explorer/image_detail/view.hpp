#pragma once

// Where the Image Detail panel looks at its photograph, and the requests that move it. Screen point =
// rectangle minimum + scale × photograph pixel; everything is single precision, as the panel draws it.

#include <array>
#include <optional>
#include <variant>

#include "vyo_explorer/document/scene_node.hpp"
#include "vyo_explorer/state/panel_state.hpp"

namespace vyo_explorer::image_detail {

using Vec2 = std::array<float, 2>;

inline constexpr float MIN_ZOOM = 1.0f;
inline constexpr float MAX_ZOOM = 32.0f;
// Points of the photograph that always stay inside the panel.
inline constexpr float KEEP_VISIBLE = 50.0f;

struct DetailView {
  scene::ImageRef image;
  Vec2 image_size{};  // full-resolution pixels
  Vec2 panel_size{};  // points
  Vec2 offset{};      // photograph centre from panel centre, points
  float zoom = 1.0f;
  bool operator==(const DetailView&) const = default;
};

namespace look {
// Shows the point only when it is out of sight.
struct Reveal {
  Vec2 point{};
};
struct Centre {
  Vec2 point{};
  std::optional<float> zoom;
};
struct FitRect {
  Vec2 a{}, b{};
};
struct Fit {};
}  // namespace look
using DetailLook = std::variant<look::Reveal, look::Centre, look::FitRect, look::Fit>;

// The mapping of one view onto the screen, with the panel's top-left corner at `panel_min`.
struct Mapping {
  float fit = 0.0f;    // points per pixel at zoom 1
  float scale = 0.0f;  // points per pixel
  Vec2 display_size{};
  Vec2 rect_min{};  // screen position of pixel (0, 0)

  static Mapping of(const DetailView& view, Vec2 panel_min = {0.0f, 0.0f});
  Vec2 to_screen(Vec2 pixel) const { return {rect_min[0] + pixel[0] * scale, rect_min[1] + pixel[1] * scale}; }
  Vec2 to_pixel(Vec2 screen) const { return {(screen[0] - rect_min[0]) / scale, (screen[1] - rect_min[1]) / scale}; }
};

// Zoom kept within [1, 32]; a value that is not finite is 1.
float clamp_zoom(float zoom);
// Each axis of the offset within ±((panel + display) / 2 − 50); an axis whose bound is negative, or whose
// offset is not finite, is 0.
Vec2 clamp_offset(Vec2 offset, Vec2 panel_size, Vec2 display_size);
// The offset after a zoom from `from` to `to` that keeps the photograph point under `pointer` (relative to
// the panel centre) where it is.
Vec2 anchored_offset(Vec2 offset, float from, float to, std::optional<Vec2> pointer_from_centre);

namespace view {
// The point at the panel centre, zoom unchanged, offset clamped.
DetailView centred_on(const DetailView& view, Vec2 point);
DetailView look_at(const DetailView& view, const DetailLook& look);
}  // namespace view

// The application state's standing look, both ways.
DetailLook look_of(const state::LookAtTarget& target);
state::LookAtTarget standing_look(scene::ImageRef image, const DetailLook& look);
// The drawn view record of a published view.
state::DrawnImageView drawn_record(const DetailView& view);
DetailView view_of(const state::DrawnImageView& record);

}  // namespace vyo_explorer::image_detail
