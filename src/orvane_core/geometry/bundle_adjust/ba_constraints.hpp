#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"

// What a caller lets a bundle adjustment change: which camera took each image, which lens parameters
// may move, and per point whether its position is free, held, or only its direction at a fixed range.
namespace orvane_core::geometry::bundle_adjust {

using orvane_core::camera::intrinsics::CameraIntrinsics;

// Whether one camera's focal length and its lens distortion (k1 or radial spline) may be solved.
struct CameraRelease {
  bool focal = false;
  bool distortion = false;
};

// Borrows the cameras and the optional releases for the length of an adjustment.
struct BaCameras {
  std::vector<std::uint32_t> image_camera;
  std::span<const CameraIntrinsics> cameras;
  std::optional<std::span<const CameraRelease>> releases;

  // Every one of `n_images` images taken by the one camera; no releases.
  static BaCameras shared(const CameraIntrinsics& camera, std::size_t n_images);
};

// What one adjustment owns of one camera, with its current values. The solver keeps focal, k1 and
// the spline coefficients current.
struct Lens {
  std::vector<double> spline_coefficients;  // always copied for the two spline models
  const CameraIntrinsics* camera = nullptr;
  double focal = 0.0;
  double k1 = 0.0;
  bool opt_f = false;
  bool opt_k1 = false;
  bool opt_bspline = false;

  // Grants only what the camera's model can honour: the focal for the five models whose pixel is the
  // focal times a focal-free coordinate, k1 for SIMPLE_RADIAL_FISHEYE, a spline when it is defined.
  static Lens make(const CameraIntrinsics& camera, bool focal, bool k1, bool spline);
};

// The camera's lens requests under the adjustment's three switches.
struct LensRequests {
  bool focal = false;
  bool k1 = false;
  bool spline = false;
};
LensRequests lens_requests(const BaCameras& cameras, std::size_t camera, bool opt_f, bool opt_k1,
                           bool opt_bspline);

inline constexpr std::uint8_t kPointFree = 0;
inline constexpr std::uint8_t kPointRanged = 1;
inline constexpr std::uint8_t kPointHeld = 2;

// Where a finite distance is measured from: one image's camera centre, or the mean of several.
using DistanceReference = std::variant<std::uint32_t, std::vector<std::uint32_t>>;

struct PointConstraintsError {
  enum class Kind { HeldAndRanged, NotADistance, MissingReference, ImagePastCount };
  Kind kind = Kind::HeldAndRanged;
  std::size_t point = 0;
  double distance = 0.0;
  std::uint64_t image = 0;  // wide, so that a caller's unnarrowed index prints as given
  std::size_t image_count = 0;

  std::string message() const;
};

struct PointConstraints {
  std::vector<std::uint8_t> kinds;
  std::vector<double> distances;
  std::vector<std::optional<DistanceReference>> references;

  static PointConstraints all_free(std::size_t n_points);
  // Makes point `point` ranged at `distance` from `reference` (none for a direction).
  void constrain_distance(std::size_t point, std::optional<DistanceReference> reference, double distance);

  // Checks the caller's per-point arrays in point order; the first failing point decides. None when
  // no point ends up held or ranged. `held` and `distance`, when present, have one entry per point.
  static std::expected<std::optional<PointConstraints>, PointConstraintsError> from_arrays(
      std::optional<std::span<const bool>> held, std::optional<std::span<const double>> distance,
      std::span<const std::optional<DistanceReference>> distance_from, std::size_t n_points,
      std::size_t n_images);
};

// The solver's checked form: reference images without repeats, in order of first appearance.
struct Constraints {
  std::vector<std::uint8_t> kinds;
  std::vector<double> distances;
  std::vector<std::vector<std::uint32_t>> references;
  bool any_ranged = false;
  bool any_held = false;

  static Constraints all_free(std::size_t n_points);
  static Constraints from_point_constraints(const PointConstraints& pc);
};

}  // namespace orvane_core::geometry::bundle_adjust
