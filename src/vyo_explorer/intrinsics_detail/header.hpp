#pragma once

// The Camera Intrinsics panel's header row (identity, "Refit spline…", Copy) and the texts it copies.

#include <optional>
#include <string>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "vyo_explorer/intrinsics_detail/extrinsics.hpp"

namespace vyo_explorer::intrinsics_detail::header {

using orvane_core::camera::intrinsics::CameraIntrinsics;

// One line per parameter: the name padded to the longest name, then its `format::parameter` text.
std::string parameters_text(const CameraIntrinsics& camera);
// The model, size and raw parameter values as JSON; a value that is not finite is null.
std::string parameters_json(const CameraIntrinsics& camera);
// "1 image", else "{n} images".
std::string image_count_text(std::size_t n);
// Whether the model carries a spline that can be refit.
bool refittable(const CameraIntrinsics& camera);
// The disabled "Refit spline…" button's hover text.
std::string refit_refusal(const CameraIntrinsics& camera);

// The Copy menu: "Parameters (text)", "Parameters (JSON)", "K matrix", and "Pose matrix" with a pose.
// A chosen entry's text goes to the clipboard and is also returned. Inside a menu it is a submenu.
std::optional<std::string> show_copy_menu(const CameraIntrinsics& camera, const extrinsics::Pose* pose,
                                          bool inside_menu = false);

// The identity row with "Refit spline…" and Copy at its right end; true when the button was clicked.
bool show_header(const std::string& node_label, std::size_t images_using, std::uint32_t camera_index,
                 const CameraIntrinsics& camera, const extrinsics::Pose* pose);

}  // namespace vyo_explorer::intrinsics_detail::header
