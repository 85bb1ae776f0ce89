#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvane_core/camera/camera_intrinsics.hpp"

namespace orvane_core::camera::usable {

using intrinsics::CameraIntrinsics;

// A camera holds any float, but projecting through it needs every parameter finite, a focal length above
// 0 and pixels that map to finite rays and back: the image's centre to a finite ray and back to a finite
// pixel with a pixel Jacobian whose squares stay finite, and a corner with a ray back to a finite pixel
// (a focal of 1e308 overflows). The sentence that names camera `index`, its model and the first
// parameter, in the model's order, that breaks this (for an overflow, the one whose ordinary value mends
// it), and says what is wrong; nothing when the camera is usable. Every operation that computes with
// cameras asks this before any work; the file readers and writers take any camera.
std::optional<std::string> unusable_camera(std::size_t index, const CameraIntrinsics& camera);

// The rule over a camera table: the sentence for the first camera, by index, that an entry of
// `camera_of` names and the rule refuses; an entry past the table is the caller's to refuse.
std::optional<std::string> unusable_camera_among(std::span<const CameraIntrinsics> cameras,
                                                 std::span<const std::uint32_t> camera_of);

// The same rule for a camera outside any reconstruction, which the sentence calls "the camera".
std::optional<std::string> unusable_camera(const CameraIntrinsics& camera);
// The same rule for one of several cameras handed in by name, which the sentence calls "camera <name>".
std::optional<std::string> unusable_camera_named(std::string_view name, const CameraIntrinsics& camera);

// The failure of an operation whose only refusal is a camera the rule refuses.
struct UnusableCameraError {
  std::string sentence;
  std::string message() const { return sentence; }
};

}  // namespace orvane_core::camera::usable
