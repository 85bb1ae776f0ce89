/*
 * Builds camera refusals and words them for people. Each factory sets the kind, the model name and
 * whatever else that kind uses, leaving the other strings empty, and message() reads back only the
 * fields that belong to the kind.
 */
#include "orvane_core/camera/camera_intrinsics_error.hpp"

#include <fmt/format.h>

namespace orvane_core::camera::intrinsics {

CameraIntrinsicsError CameraIntrinsicsError::unknown_model(std::string model) {
  // The values are positional: kind, model, parameter, sentence. The last three are all strings,
  // so reordering the struct's fields would still compile but misplace the text.
  return {Kind::UnknownModel, std::move(model), {}, {}};
}
CameraIntrinsicsError CameraIntrinsicsError::missing_parameter(std::string model, std::string parameter) {
  return {Kind::MissingParameter, std::move(model), std::move(parameter), {}};
}
CameraIntrinsicsError CameraIntrinsicsError::invalid_parameter(std::string model, std::string parameter) {
  return {Kind::InvalidParameter, std::move(model), std::move(parameter), {}};
}
CameraIntrinsicsError CameraIntrinsicsError::not_perspective(std::string model) {
  return {Kind::NotPerspective, std::move(model), {}, {}};
}

CameraIntrinsicsError CameraIntrinsicsError::unusable_camera(std::string model, std::string sentence) {
  return {Kind::UnusableCamera, std::move(model), {}, std::move(sentence)};
}

std::string CameraIntrinsicsError::message() const {
  switch (kind) {
    case Kind::UnknownModel:
      return fmt::format("unknown camera model: {}", model);
    case Kind::MissingParameter:
      return fmt::format("missing parameter '{}' for camera model '{}'", parameter, model);
    case Kind::InvalidParameter:
      return fmt::format("invalid parameter '{}' for camera model '{}'", parameter, model);
    case Kind::NotPerspective:
      return fmt::format(
          "camera model '{}' is not a perspective projection and cannot be converted to a pinhole", model);
    case Kind::UnusableCamera:
      // The model name is not added here, so the sentence has to make sense alone.
      return sentence;
  }
  // Reached only if kind holds a value outside the enumerators.
  return {};
}

}  // namespace orvane_core::camera::intrinsics
