#pragma once

#include <string>

namespace orvane_core::camera::intrinsics {

// Refusal to build a camera from a named-parameter record, or to turn a non-perspective camera, or one
// no computation can use, into a pinhole.
struct CameraIntrinsicsError {
  enum class Kind { UnknownModel, MissingParameter, InvalidParameter, NotPerspective, UnusableCamera };

  Kind kind = Kind::UnknownModel;
  std::string model;
  std::string parameter;  // MissingParameter and InvalidParameter only
  std::string sentence;   // UnusableCamera: the camera rule's sentence

  static CameraIntrinsicsError unknown_model(std::string model);
  static CameraIntrinsicsError missing_parameter(std::string model, std::string parameter);
  static CameraIntrinsicsError invalid_parameter(std::string model, std::string parameter);
  static CameraIntrinsicsError not_perspective(std::string model);
  static CameraIntrinsicsError unusable_camera(std::string model, std::string sentence);

  std::string message() const;

  bool operator==(const CameraIntrinsicsError&) const = default;
};

}  // namespace orvane_core::camera::intrinsics
