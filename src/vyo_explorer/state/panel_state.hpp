#pragma once

// The panel state AppState holds for panels built elsewhere: the Track View, the cached `.sift`
// features, the Image Detail view records and the observed window. Empty until those panels fill them in.

#include <cstdint>
#include <optional>

#include "vyo_explorer/document/scene_node.hpp"
#include "vyo_explorer/state/sift_cache.hpp"

namespace vyo_explorer::state {

struct TrackViewState {
  void forget_recon(scene::ReconId) {}
};

// The Image Detail panel's shown image and its view.
struct ImageDetailView {
  scene::ImageRef image;
  float zoom = 1.0f;
  float centre_x = 0.0f;
  float centre_y = 0.0f;
};

// The view the Image Detail panel last drew.
struct DrawnImageView {
  scene::ImageRef image;
  std::uint32_t photo_width = 0, photo_height = 0;
  float panel_width = 0.0f, panel_height = 0.0f;
  float pan_x = 0.0f, pan_y = 0.0f, zoom = 1.0f;
};

// A one-shot view for the Image Detail panel, taken when the panel next draws that image: the Track
// View's double-click centres on a pixel, the agent's `set_view` asks for a view of its own.
struct LookAtTarget {
  // Centre keeps the zoom; Zoomed centres at `zoom` when given; FitRect fills the panel with (x, y)-(x1, y1).
  enum Kind : std::uint8_t { Centre = 0, Zoomed = 1, FitRect = 2, Fit = 3, Reveal = 4 };
  scene::ImageRef image;
  std::uint8_t kind = 0;  // 0: centre on (x, y), photograph pixels
  double x = 0.0, y = 0.0;
  double x1 = 0.0, y1 = 0.0;
  std::optional<float> zoom{};
};

}  // namespace vyo_explorer::state
