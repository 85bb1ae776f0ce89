#pragma once

// The geometry the patch gestures read pointer positions with, and `apply`, which runs one PatchEdit
// through the bench core's steps. No side effects; degenerate geometry gives none, never an error.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "orvane_core/bench/placement.hpp"
#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "vyo_explorer/bench/patch_edit.hpp"

namespace vyo_explorer::bench::geometry {

using orvane_core::bench::EditableTrack;
using orvane_core::bench::OrientedPatch;
using orvane_core::bench::TrackEditError;
using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core_base::geometry::RigidTransform;
using orvane_core_base::geometry::Vec3;

// One image's camera and world-to-camera pose.
struct ImageView {
  CameraIntrinsics camera;
  RigidTransform pose;
};

struct Ray {
  Vec3 origin{};
  Vec3 direction{};
};

namespace tilt_offer {
struct Unavailable {};
struct Facing {};
struct Toward {
  Vec3 direction{};  // in the patch's plane, toward the viewer
};
}  // namespace tilt_offer
using TiltOffer = std::variant<tilt_offer::Unavailable, tilt_offer::Facing, tilt_offer::Toward>;

// A patch outline as drawn in one photograph: 4·k samples, none where a sample does not project.
struct ProjectedOutline {
  std::vector<std::optional<Pixel>> points;
  std::size_t per_edge = 0;
};

std::optional<Vec3> tilt_point(const OrientedPatch& patch, const std::optional<Vec3>& normal, const Vec3& origin,
                               const Vec3& direction);
std::optional<Vec3> normal_line_point(const OrientedPatch& patch, const Vec3& origin, const Vec3& direction);
std::optional<double> turn_about(const Vec3& centre, const Vec3& axis, const Vec3& from, const Vec3& to);
std::optional<Vec3> tilt_normal(const OrientedPatch& patch, const std::optional<Vec3>& axis, const Vec3& from,
                                const Vec3& to);
TiltOffer tilt_gesture(const OrientedPatch& patch, const Vec3& viewpoint);
std::optional<double> turn_between(const OrientedPatch& patch, const CameraIntrinsics& camera,
                                   const RigidTransform& pose, const Pixel& from, const Pixel& to);
std::optional<double> pixel_turn_between(const Pixel& centre, const Pixel& from, const Pixel& to);
std::optional<double> half_width_px(const OrientedPatch& patch, const CameraIntrinsics& camera,
                                    const RigidTransform& pose);
OrientedPatch anchored_frame(const OrientedPatch& patch, const CameraIntrinsics& camera, const RigidTransform& pose,
                             const orvane_core::bench::Observation& observation);
// k = clamp(ceil(extent / 12), 8, 64) samples per edge, the extent being the corners' larger side in pixels.
ProjectedOutline project_outline(const OrientedPatch& patch, const CameraIntrinsics& camera,
                                 const RigidTransform& pose);
std::optional<Ray> pixel_ray(const CameraIntrinsics& camera, const RigidTransform& pose, const Pixel& pixel);
std::optional<ImageView> view_of(const orvane_core::reconstruction::ImageTable& images, std::uint32_t image);

// The shape turned by R(θ) in the raster: both columns turn, size and shear stay.
Shape2 spun_shape(const Shape2& shape, double radians);

// Runs one edit on a track; never changes its inputs.
std::expected<std::pair<EditableTrack, EditReport>, TrackEditError> apply(
    const EditableTrack& track, const orvane_core::reconstruction::EditedReconstruction& edited,
    const PatchEdit& edit);

}  // namespace vyo_explorer::bench::geometry
