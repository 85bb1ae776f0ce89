/*
 * Gathers the figures of a spline camera, lets the user edit its coefficient count and domain, and
 * turns the result into a camera switch request. `of` checks the camera and takes the figures,
 * `open` copies two of them into editable fields, `show` draws and edits those fields frame by
 * frame, and `request` compares them with the figures taken at opening. The gates therefore stay
 * unchanged while the prompt is open. Nothing here applies the refit or closes the prompt; the
 * caller acts on the returned flags.
 */
#include "vyo_explorer/state/refit_spline_prompt.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <cmath>
#include <limits>

#include "orvane_core/camera/refit_intrinsics/refit_target.hpp"
#include "orvane_core/edit/outermost_keypoint/outermost_keypoint.hpp"
#include "vyo_explorer/widgets/widgets.hpp"

namespace vyo_explorer::state {

namespace ci = orvane_core::camera::intrinsics;
namespace ok = orvane_core::edit::outermost_keypoint;
namespace widgets = vyo_explorer::widgets;

std::expected<RefitSplineGates, std::string> RefitSplineGates::of(const document::EditedReconstruction& edited,
                                                                  std::uint32_t camera) {
  const auto& r = edited.base();
  const auto& cameras = r.image_table.cameras;
  // Must come before `cameras[camera]` is read: with one camera, index 0 passes and index 1 is
  // refused.
  if (camera >= cameras.size())
    return std::unexpected(
        fmt::format("Camera {} does not exist; the reconstruction has {} camera(s).", camera, cameras.size()));
  const auto& c = cameras[camera];
  if (!c.model.get_if<ci::CameraModel::OrvaneFisheye>() && !c.model.get_if<ci::CameraModel::OrvanePinhole>())
    return std::unexpected(fmt::format(
        "A {} camera has no spline to refit; only ORVANE_FISHEYE and ORVANE_PINHOLE carry one. Switch the camera "
        "to one of those first (vyo xform --camera-model, or the MCP tool switch_camera_model).",
        c.model.name()));
  RefitSplineGates gates;
  gates.model_name = c.model.name();
  gates.camera = camera;
  gates.coeff_count = edits::switch_camera_model::coefficient_count(c);
  gates.domain_deg = orvane_core::camera::refit_intrinsics::spline_domain_deg(c).value_or(
      std::numeric_limits<double>::quiet_NaN());
  // Asks about this one camera, so only the front entry is read. An empty result leaves both
  // reaches absent, and the prompt then draws no keypoint row.
  const auto reach = ok::outermost_keypoints(r, {camera}, true);
  const auto figures = [](const std::optional<ok::OutermostKeypoint>& k) -> std::optional<KeypointReach> {
    if (!k) return std::nullopt;
    return KeypointReach{k->radius_px, k->theta_deg};
  };
  if (!reach.empty()) {
    gates.observed = figures(reach.front().observed);
    gates.detected = figures(reach.front().detected);
  }
  return gates;
}

// `of` lets only the two spline models through, so the 180° branch is ORVANE_FISHEYE.
double RefitSplineGates::max_domain_deg() const { return model_name == "ORVANE_PINHOLE" ? 89.9 : 180.0; }

RefitSplinePrompt RefitSplinePrompt::open(RefitSplineGates gates, std::string label, scene::ReconId recon) {
  RefitSplinePrompt p;
  // The editable copies are taken before `gates` is moved from. The count becomes an int because
  // the drag widget edits one.
  p.coeff_count = static_cast<int>(gates.coeff_count);
  p.domain_deg = gates.domain_deg;
  p.gates = std::move(gates);
  p.label = std::move(label);
  p.recon = recon;
  return p;
}

// The flags start false on each call and describe this frame only, so the caller must read them
// every frame.
RefitSplineFlags RefitSplinePrompt::show() {
  RefitSplineFlags flags;
  widgets::label(fmt::format("Refit the spline of camera {} of {}, a {}, over its whole domain.", gates.camera,
                             label, gates.model_name));
  ImGui::Dummy(ImVec2(0, 8));

  widgets::label("Coefficients");
  ImGui::SameLine();
  widgets::drag_int("##coeffs_row", coeff_count, 1.0f, 2, 32,
                    {.hover = "Refit the spline to this many coefficients over its whole domain. The refit is the "
                              "closest monotone curve to the current one; bundle adjustment with the lens distortion "
                              "released then fits the coefficients to the observations.",
                     .enabled = true});
  ImGui::SameLine();
  widgets::label(fmt::format("now {}", gates.coeff_count));

  widgets::label("Spline domain (°)");
  ImGui::SameLine();
  // The upper bound follows the model, while the "now" text beside it keeps showing the domain at
  // opening.
  widgets::drag_double("##domain_row", domain_deg, 0.1f, 0.1, gates.max_domain_deg(), "%.1f",
                       {.hover = "Refit the spline on a domain ending at this incidence angle, over the whole of it. "
                                 "Past the domain the model is a straight line bundle adjustment cannot bend.",
                        .enabled = true});
  ImGui::SameLine();
  widgets::label(fmt::format("now {:.1f}°", gates.domain_deg));

  if (gates.observed || gates.detected) {
    std::string text = "outermost keypoint: ";
    const auto part = [](const KeypointReach& k, std::string_view how) {
      return fmt::format("{:.1f} px, {:.1f}° {}", k.radius_px, k.theta_deg, how);
    };
    if (gates.observed) text += part(*gates.observed, "observed");
    if (gates.observed && gates.detected) text += "; ";
    if (gates.detected) text += part(*gates.detected, "detected");
    widgets::label(text);
    // The detected reach wins when both exist. The enclosing condition guarantees an observed one
    // otherwise: with 31.2° observed and 34.8° detected the button offers 34.8°, and without the
    // detected one 31.2°.
    const double angle = gates.detected ? gates.detected->theta_deg : gates.observed->theta_deg;
    ImGui::SameLine();
    // Only the caption is rounded: an angle of 34.84° reads "Use 34.8°" but sets 34.84.
    if (widgets::button(fmt::format("Use {:.1f}°", angle),
                        {.hover = "Set the domain to the outermost keypoint's angle: the detected one, or the observed "
                                  "one where no .sift file could be read.",
                         .enabled = true})
            .clicked)
      domain_deg = angle;
  }

  ImGui::Dummy(ImVec2(0, 8));
  flags.confirm = widgets::button("Apply").clicked;
  ImGui::SameLine();
  flags.cancel = widgets::button("Cancel").clicked;
  // The false turns key repeat off, so a key held down counts once.
  const auto pressed = [](ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false); };
  if (pressed(ImGuiKey_Enter) || pressed(ImGuiKey_KeyPadEnter)) flags.confirm = true;
  if (pressed(ImGuiKey_Escape)) flags.cancel = true;
  return flags;
}

// Leaves the camera model unset, which keeps the camera's own model.
edits::switch_camera_model::SwitchCameraModelRequest RefitSplinePrompt::request() const {
  edits::switch_camera_model::SwitchCameraModelRequest r;
  r.camera = gates.camera;
  r.coeff_count = static_cast<std::uint64_t>(coeff_count);
  // The domain is sent only when it was edited. From 60°, a value of 60.0000000001° differs by
  // 1e-10 and counts as unchanged, while 60.1° is sent. The count is always sent, edited or not.
  if (std::abs(domain_deg - gates.domain_deg) > 1e-9) r.spline_domain_deg = domain_deg;
  return r;
}

}  // namespace vyo_explorer::state
