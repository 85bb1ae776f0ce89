#pragma once

// The dialog that asks, before a bundle adjustment, which cameras' lens parameters it may solve for,
// with the per-camera gates that say why a camera cannot release its focal length or its distortion.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane_core/edit/bundle_adjust/bundle_adjust.hpp"
#include "vyo_explorer/document/scene_node.hpp"

namespace vyo_explorer::state {

struct CameraGate {
  std::optional<std::string> focal_refusal;
  std::optional<std::string> distortion_refusal;
  std::string_view model_name;
  std::size_t camera = 0;
  std::size_t images = 0;  // posed images taken through the camera
};

struct BundleAdjustGates {
  std::vector<CameraGate> cameras;  // in the order of the posed lenses
  std::size_t camera_count = 0;     // of the camera table

  static BundleAdjustGates of(const document::EditedReconstruction& edited);
};

struct BundleAdjustRun {
  std::vector<orvane_core::edit::bundle_adjust::CameraRelease> releases;  // one per camera of the table
  scene::ReconId recon;
  bool free_points_cross = true;
};

// The pending request of an open dialog; AppState holds it as an optional (empty: closed).
struct BundleAdjustPrompt {
  std::string label;
  BundleAdjustGates gates;
  std::vector<std::pair<bool, bool>> choices;  // (release focal, release distortion) per gate
  scene::ReconId recon;
  bool free_points_cross = orvane_core::edit::bundle_adjust::BundleAdjustOptions{}.free_points_cross;

  // Opens the dialog when it is closed; a request while one is pending is dropped.
  static void ask(std::optional<BundleAdjustPrompt>& dialog, scene::ReconId recon, std::string label,
                  BundleAdjustGates gates);
  // Draws the open dialog once; Run gives its result. Run, Cancel, Escape and the close control close it.
  static std::optional<BundleAdjustRun> show(std::optional<BundleAdjustPrompt>& dialog);
  // The releases Run hands on, one pair per camera of the table.
  BundleAdjustRun run() const;
};

namespace bundle_adjust_prompt {

// Why the reconstruction cannot be bundle-adjusted, or nothing.
std::optional<std::string> refusal(const document::EditedReconstruction& edited);

}  // namespace bundle_adjust_prompt

}  // namespace vyo_explorer::state
