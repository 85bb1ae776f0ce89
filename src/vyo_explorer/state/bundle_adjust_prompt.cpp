/*
 * Turns a reconstruction into the question a bundle adjustment needs answered first: which cameras
 * may give up their fixed focal length and distortion. `BundleAdjustGates::of` judges each posed
 * camera once, `ask` stores those gates in the caller's optional, and `show` draws from that
 * stored copy until Run, Cancel or closing empties it. Ticks are kept by gate row, and `run` maps
 * them onto the whole camera table, checking the refusals again. `refusal` is a separate check on
 * the whole reconstruction that the dialog functions do not call, so callers ask it themselves.
 */
#include "vyo_explorer/state/bundle_adjust_prompt.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/state/edits.hpp"

namespace vyo_explorer::state {

namespace ci = orvane_core::camera::intrinsics;
namespace widgets = vyo_explorer::widgets;

namespace {

// Models whose focal column the adjustment solves exactly: 1, 6, 12, 13 and 14.
bool focal_releasable(ci::CameraModelKind kind) {
  switch (static_cast<int>(kind)) {
    case 1: case 6: case 12: case 13: case 14: return true;
    default: return false;
  }
}

// One coefficient is never enough, so `{1.0}` on a domain of 1.0 fails, while `{1.0, 1.0, 1.0}` on
// 1.5 passes. The finite test rejects a NaN or infinite domain.
template <class Spline>
bool usable_spline(const Spline& s, double domain) {
  return s.coefficients.size() >= 2 && std::isfinite(domain) && domain > 0.0;
}

// SIMPLE_RADIAL_FISHEYE qualifies whatever its values are. The two spline models depend on their
// own coefficients and domain limit, so two cameras of the same model can get different answers.
bool distortion_releasable(const ci::CameraIntrinsics& camera) {
  if (camera.model.get_if<ci::CameraModel::SimpleRadialFisheye>()) return true;
  if (const auto* f = camera.model.get_if<ci::CameraModel::OrvaneFisheye>()) return usable_spline(*f, f->theta_max);
  if (const auto* p = camera.model.get_if<ci::CameraModel::OrvanePinhole>()) return usable_spline(*p, p->rho_max);
  return false;
}

}  // namespace

BundleAdjustGates BundleAdjustGates::of(const document::EditedReconstruction& edited) {
  const auto& table = edited.base().image_table;
  BundleAdjustGates gates;
  gates.camera_count = table.cameras.size();
  std::vector<std::size_t> posed_cameras;
  for (const auto& image : table.images) {
    // One NaN or infinite component in either the rotation or the translation makes the image
    // count as unposed.
    const bool posed = std::all_of(image.quaternion_wxyz.begin(), image.quaternion_wxyz.end(),
                                   [](double v) { return std::isfinite(v); }) &&
                       std::all_of(image.translation_xyz.begin(), image.translation_xyz.end(),
                                   [](double v) { return std::isfinite(v); });
    // Pushed once per image, with duplicates kept on purpose: the count below relies on them.
    // Posed images on cameras 0, 1, 3 and 3 give camera 3 two images.
    if (posed) posed_cameras.push_back(image.camera_index);
  }
  // Only posed lenses get a gate, so a gate's row is not its camera index. With lenses 0, 1 and 3,
  // row 2 stands for camera 3, which is why the index is stored in `gate.camera`.
  for (const std::uint32_t index : edited.posed_lenses()) {
    const auto& camera = table.cameras[index];
    CameraGate gate;
    gate.model_name = camera.model.name();
    gate.camera = index;
    gate.images = static_cast<std::size_t>(std::count(posed_cameras.begin(), posed_cameras.end(), index));
    if (!focal_releasable(camera.model.kind()))
      gate.focal_refusal = fmt::format(
          "The adjustment's focal column is not exact for camera {}, a {} camera, so its focal length cannot be "
          "released.",
          index, gate.model_name);
    if (!distortion_releasable(camera))
      gate.distortion_refusal = fmt::format(
          "Camera {}, a {} camera, has no lens distortion the adjustment can release. It releases k1 on "
          "SIMPLE_RADIAL_FISHEYE and the spline on ORVANE_FISHEYE and ORVANE_PINHOLE; switch the camera to one "
          "of those first.",
          index, gate.model_name);
    gates.cameras.push_back(std::move(gate));
  }
  return gates;
}

void BundleAdjustPrompt::ask(std::optional<BundleAdjustPrompt>& dialog, scene::ReconId recon, std::string label,
                             BundleAdjustGates gates) {
  if (dialog) return;
  BundleAdjustPrompt prompt;
  prompt.label = std::move(label);
  // Must come before the move of `gates` on the next line, which would leave nothing to take the
  // size from. Every row starts with both boxes unticked.
  prompt.choices.assign(gates.cameras.size(), {false, false});
  prompt.gates = std::move(gates);
  prompt.recon = recon;
  dialog = std::move(prompt);
}

BundleAdjustRun BundleAdjustPrompt::run() const {
  BundleAdjustRun out;
  // Sized by the camera table, not by the gates, so that a camera without a gate still has an
  // entry and keeps its default release.
  out.releases.assign(gates.camera_count, {});
  out.recon = recon;
  out.free_points_cross = free_points_cross;
  // `choices` and `gates` are separate public fields, so the shorter one limits the loop.
  const std::size_t rows = std::min(gates.cameras.size(), choices.size());
  for (std::size_t i = 0; i < rows; ++i) {
    const CameraGate& gate = gates.cameras[i];
    if (gate.camera >= out.releases.size()) continue;
    const bool focal = choices[i].first && !gate.focal_refusal;
    // Distortion depends on the resolved focal value, not on the raw tick: a choice of {false,
    // true} gives {false, false}, and {true, true} with only a distortion refusal gives {true,
    // false}.
    const bool distortion = focal && choices[i].second && !gate.distortion_refusal;
    out.releases[gate.camera] = {focal, distortion};
  }
  return out;
}

// Meant to be called every frame. It returns a value only in the frame in which the user runs the
// adjustment, and nothing in all the others.
std::optional<BundleAdjustRun> BundleAdjustPrompt::show(std::optional<BundleAdjustPrompt>& dialog) {
  if (!dialog) return std::nullopt;
  BundleAdjustPrompt& p = *dialog;
  bool open = true;
  bool run = false, cancel = false;
  if (ImGui::Begin("Bundle Adjust", &open, ImGuiWindowFlags_AlwaysAutoResize)) {
    widgets::label(fmt::format("Refine every pose and point of {} against its observations.", p.label));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(12, 4));
    if (ImGui::BeginTable("bundle_adjust_cameras", 3)) {
      const std::size_t rows = std::min(p.gates.cameras.size(), p.choices.size());
      for (std::size_t i = 0; i < rows; ++i) {
        const CameraGate& gate = p.gates.cameras[i];
        auto& [focal, distortion] = p.choices[i];
        // The checkbox labels are the same in every row, and ImGui derives widget ids from labels,
        // so the row index has to tell them apart.
        ImGui::PushID(static_cast<int>(i));
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        widgets::label(fmt::format("Camera {}  {}  {} image{}", gate.camera, gate.model_name, gate.images,
                                   gate.images == 1 ? "" : "s"));
        ImGui::TableNextColumn();
        widgets::checkbox("Release focal length", focal,
                          {.hover = gate.focal_refusal ? std::string_view(*gate.focal_refusal)
                                                       : "Solve this camera's focal length along with the poses and "
                                                         "the points, instead of holding it where it is.",
                           .enabled = !gate.focal_refusal});
        // Cleared before the distortion box is drawn, so the box already appears unticked in the
        // frame in which the focal length is unticked.
        if (!focal) distortion = false;
        // The camera's own refusal comes first. Otherwise a user would be told to tick the focal
        // length of a camera whose distortion cannot be released anyway.
        std::optional<std::string> reason = gate.distortion_refusal;
        // `focal` alone is not enough here, because a stored choice can be true while its box is
        // disabled.
        if (!reason && (!focal || gate.focal_refusal))
          reason = fmt::format("The lens distortion of camera {} is released only together with its focal length.",
                               gate.camera);
        ImGui::TableNextColumn();
        widgets::checkbox("Release lens distortion", distortion,
                          {.hover = reason ? std::string_view(*reason)
                                           : "Solve this camera's lens distortion along with its focal length: k1 on "
                                             "SIMPLE_RADIAL_FISHEYE, the spline on ORVANE_FISHEYE and ORVANE_PINHOLE.",
                           .enabled = !reason});
        ImGui::PopID();
      }
      ImGui::EndTable();
    }
    ImGui::PopStyleVar();
    widgets::checkbox("Store each point as a position or a direction by its rays", p.free_points_cross,
                      {.hover = "Solve every point in inverse depth, and at the end store it as a position where its "
                                "rays give it a depth and as a direction where they do not, so a point can cross "
                                "between the two. Cleared, every point keeps the representation it has."});
    run = widgets::button("Run").clicked;
    ImGui::SameLine();
    cancel = widgets::button("Cancel").clicked;
    // The `false` turns key repeat off, so a held key counts once.
    const auto pressed = [](ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false); };
    if (pressed(ImGuiKey_Enter) || pressed(ImGuiKey_KeyPadEnter)) run = true;
    if (pressed(ImGuiKey_Escape)) cancel = true;
  }
  // ImGui needs `End` after every `Begin`, even when `Begin` returned false, so this stays outside
  // the block.
  ImGui::End();
  // Tested before `cancel`, so Run wins if both arrive in one frame.
  if (run) {
    // `p` refers into `dialog`, so the result has to be built before the reset destroys it.
    auto result = p.run();
    dialog.reset();
    return result;
  }
  if (cancel || !open) dialog.reset();
  return std::nullopt;
}

namespace bundle_adjust_prompt {

// The first reason found is the one returned, so a reconstruction with neither keypoints nor poses
// gets the keypoint sentence.
std::optional<std::string> refusal(const document::EditedReconstruction& edited) {
  if (edits::sift_without_keypoints(edited.base()))
    return "This reconstruction's observations are .sift feature indexes with no inline keypoints, and the "
           "adjustment needs a pixel per observation.";
  if (edited.posed_lens_count() == 0) return "No image of this reconstruction carries a pose.";
  return std::nullopt;
}

}  // namespace bundle_adjust_prompt

}  // namespace vyo_explorer::state
