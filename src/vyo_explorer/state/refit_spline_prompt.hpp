#pragma once

// The prompt that refits a spline camera's spline with another coefficient count or over another domain:
// the gates taken when it opens, the edited values, and the switch request that confirming sends.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vyo_explorer/document/scene_node.hpp"
#include "vyo_explorer/state/switch_camera_model.hpp"

namespace vyo_explorer::state {

struct KeypointReach {
  double radius_px = 0.0;
  double theta_deg = 0.0;
};

struct RefitSplineGates {
  std::optional<KeypointReach> observed;
  std::optional<KeypointReach> detected;  // over the features of the images' .sift files
  std::string_view model_name;
  std::uint32_t camera = 0;
  std::size_t coeff_count = 0;
  double domain_deg = 0.0;  // NaN when the camera has none

  // The gates of one camera of the current version, or why it has no spline to refit.
  static std::expected<RefitSplineGates, std::string> of(const document::EditedReconstruction& edited,
                                                         std::uint32_t camera);
  // The largest domain the model takes: below 90° for ORVANE_PINHOLE, 180° for ORVANE_FISHEYE.
  double max_domain_deg() const;
};

struct RefitSplineFlags {
  bool confirm = false;
  bool cancel = false;
};

struct RefitSplinePrompt {
  RefitSplineGates gates;
  std::string label;
  int coeff_count = 0;
  double domain_deg = 0.0;
  scene::ReconId recon;

  static RefitSplinePrompt open(RefitSplineGates gates, std::string label, scene::ReconId recon);
  // The contents, once per frame, inside the modal layer's window.
  RefitSplineFlags show();
  // What Apply asks of the camera switch: the camera's own model with the edited count and domain.
  edits::switch_camera_model::SwitchCameraModelRequest request() const;
};

}  // namespace vyo_explorer::state
