/*
 * Declares functions that each draw a heading and its content straight into the current ImGui
 * window, so a frame and a window must be open.
 */
#pragma once

// The Parameters, Derived and K sections of the Camera Intrinsics panel.

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "vyo_explorer/intrinsics_detail/derived.hpp"

namespace vyo_explorer::intrinsics_detail::parameters {

// S flips Y and Z: a canonical point at z = −2 gets optical depth +2.
inline constexpr const char* K_NOTE =
    "K is in the optical frame (+Z forward, +Y down). Stored poses are canonical (−Z forward, +Y up), so the "
    "projection matrix is P = K · S · [R|t] with S = diag(1, −1, −1) — not K · [R|t].";

void show_parameters(const orvane_core::camera::intrinsics::CameraIntrinsics& camera);
void show_derived(const orvane_core::camera::intrinsics::CameraIntrinsics& camera, const derived::Derived& derived);
void show_k(const orvane_core::camera::intrinsics::CameraIntrinsics& camera);

}  // namespace vyo_explorer::intrinsics_detail::parameters
