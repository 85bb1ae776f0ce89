#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "orvane_core/camera/camera_intrinsics.hpp"

namespace orvane_core::camera::usable {

using intrinsics::CameraIntrinsics;

// A camera holds any float, but projecting through it needs finite parameters and a focal length above
// 0. The first parameter, in the model's order, that breaks this, as the sentence that names camera
// `index` and the parameter and says what it must be; nothing when the camera is usable. Every
// operation that projects through cameras asks this before any work.
std::optional<std::string> unusable_camera(std::size_t index, const CameraIntrinsics& camera);

// The same rule for a camera outside any reconstruction, which the sentence calls "the camera".
std::optional<std::string> unusable_camera(const CameraIntrinsics& camera);

}  // namespace orvane_core::camera::usable
