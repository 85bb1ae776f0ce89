#pragma once

// The hand gestures on a track's geometry: spinning, tilting, moving and resizing the patch of a
// track-stage track, and re-shaping or re-sighting one observation. None measures anything: a step that
// moves what a reading was taken over drops that reading, and only sight_observation pins.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane_core/bench/steps.hpp"
#include "orvane_core/bench/track.hpp"
#include "orvane_core_base/geometry/primitives/rigid_transform.hpp"

namespace orvane_core::camera::intrinsics {
struct CameraIntrinsics;
}

namespace orvane_core::bench {

using orvane_core_base::geometry::RigidTransform;

// The largest angle a tilt allows between the patch normal and the direction to a camera it considers.
inline constexpr double MAX_TILT_DEG = 80.0;

// One edge of the drawn outline: "+u", "-u", "+v" or "-v".
struct Edge {
  int sign = 1;    // +1 or −1
  int axis = 0;    // 0 for u, 1 for v
  // Any other text is refused with "{:?} is not an edge; use +u, -u, +v or -v".
  static std::expected<Edge, std::string> parse(std::string_view text);
};

struct ImageView {
  const camera::intrinsics::CameraIntrinsics* camera = nullptr;
  RigidTransform pose;  // world to camera, the rotation normalised
};
// The camera and pose of an image of the base; refusal 13 past the images or the cameras.
std::expected<ImageView, TrackEditError> view_of(const EditedReconstruction& edited, std::uint32_t image);

struct ClampedPixel {
  Vec2d given{0.0, 0.0};
  Vec2d pixel{0.0, 0.0};
  bool clamped = false;
};
// Each coordinate into [0, size): 0 below, the largest double under the size above (0 for size 0); a NaN
// coordinate counts as clamped.
ClampedPixel clamp_to_photograph(const camera::intrinsics::CameraIntrinsics& camera, const Vec2d& pixel);
// The same through view_of; an image without a view leaves the pixel as given.
ClampedPixel clamped_to_view(const EditedReconstruction& edited, std::uint32_t image, const Vec2d& pixel);
// The half-width in pixels of a cluster observation: the first column's length times the radius.
double half_width_px(const Shape2& shape, double radius);

struct Pointed {
  Vec3 offset{0.0, 0.0, 0.0};  // from the (re-anchored) centre
  OrientedPatch frame;         // the frame re-anchored on the observation's sighting
  std::optional<Vec2d> site;
  std::uint32_t image = 0;
  ClampedPixel pixel;
};
// Where a pixel of a photograph meets the patch plane; with an observation viewpoint the frame is first
// re-anchored on that observation's sighting, so the pointer reads against the outline as drawn.
std::expected<Pointed, TrackEditError> pointed_at(const EditableTrack& track, const EditedReconstruction& edited,
                                                  Viewpoint viewpoint, const Vec2d& pixel);

// Re-projects every observation through `frame` moved by `displacement`: each sighting keeps its in-plane
// offset from the centre. Every track slot is rewritten with only the new keypoint (or reason
// NoProjection). Returns how many received a keypoint.
std::size_t carry_keypoints(std::vector<Observation>& observations, const EditedReconstruction& edited,
                            const OrientedPatch& frame, const Vec3& displacement);

struct SpinReport {
  double degrees = 0.0;
  bool changed = false;
};
struct Stop {
  std::size_t observation = 0;
  std::uint32_t image = 0;
};
struct TiltReport {
  double degrees = 0.0;
  Vec3 asked{0.0, 0.0, 0.0};
  Vec3 normal{0.0, 0.0, 0.0};
  std::optional<Stop> stopped;
  std::size_t placed = 0;
  bool changed = false;
};
struct TranslateReport {
  Vec3 by{0.0, 0.0, 0.0};
  Vec3 center{0.0, 0.0, 0.0};
  double moved = 0.0;
  std::size_t placed = 0;
  bool changed = false;
};
struct TranslateToPixelReport {
  std::size_t observation = 0;
  std::uint32_t image = 0;
  std::optional<Vec2d> pixel;
  Vec3 center{0.0, 0.0, 0.0};
  double moved = 0.0;
  std::size_t placed = 0;
  bool changed = false;
  bool clamped = false;
  Vec2d clamped_from{0.0, 0.0};
};
struct ResizeReport {
  std::optional<std::size_t> observation;  // the pixel form only
  std::optional<std::uint32_t> image;
  double half = 0.0;
  double was = 0.0;
  bool changed = false;
  bool clamped = false;
  Vec2d clamped_from{0.0, 0.0};
};
struct ShapeReport {
  std::size_t observation = 0;
  std::uint32_t image = 0;
  Shape2 shape = kIdentityShape;
  double half_px = 0.0;
  double was_half_px = 0.0;
  bool changed = false;
};
struct SightReport {
  std::size_t observation = 0;
  std::uint32_t image = 0;
  std::optional<Vec2d> was;
  Vec2d pixel{0.0, 0.0};
  double moved_px = 0.0;
  bool changed = false;
  bool clamped = false;
  Vec2d clamped_from{0.0, 0.0};
};

template <class Report>
using StepResult = std::expected<std::pair<EditableTrack, Report>, TrackEditError>;

// Turns both axes about the normal by the angle (right-handed); drops readings and the bitmap.
StepResult<SpinReport> spin_patch(const EditableTrack& track, double angle_rad);
// Turns the normal toward `normal`, stopping where a camera within MAX_TILT_DEG would pass beyond it.
StepResult<TiltReport> tilt_patch(const EditableTrack& track, const EditedReconstruction& edited, const Vec3& normal);
// Moves the centre and position by `by` = (along u, along v, along n), carrying the keypoints.
StepResult<TranslateReport> translate_patch(const EditableTrack& track, const EditedReconstruction& edited,
                                            const Vec3& by);
// Moves the patch in its plane so that its centre lies where the pixel points.
StepResult<TranslateToPixelReport> translate_patch_to_pixel(const EditableTrack& track,
                                                            const EditedReconstruction& edited, Viewpoint viewpoint,
                                                            const Vec2d& pixel);
// Sets both half extents, about the centre or, with an edge, holding the opposite edge.
StepResult<ResizeReport> resize_patch(const EditableTrack& track, const EditedReconstruction& edited,
                                      double half_length, std::optional<Edge> moved_edge);
// Drags an edge to the pixel: the patch's at the track stage, one observation's outline at the cluster stage.
StepResult<ResizeReport> resize_patch_to_pixel(const EditableTrack& track, const EditedReconstruction& edited,
                                               Viewpoint viewpoint, Edge edge, const Vec2d& pixel);
// Re-seeds one cluster observation where it is drawn with a new shape.
StepResult<ShapeReport> shape_observation(const EditableTrack& track, std::size_t observation, const Shape2& shape);
// Moves one observation's sighting to the pixel and pins it.
StepResult<SightReport> sight_observation(const EditableTrack& track, const EditedReconstruction& edited,
                                          std::size_t observation, const Vec2d& pixel);

}  // namespace orvane_core::bench
