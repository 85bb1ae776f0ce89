#pragma once

// What the viewport needs to draw and drag the focused bench track of the node it shows: the context
// the dock hands in, which handles a view direction leaves grabbable, and the point in the node's own
// coordinates that a pointer position stands for while a handle is dragged.

#include <cstddef>
#include <optional>

#include "orvane_core/bench/bench.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core_base/geometry/primitives/se3_transform.hpp"
#include "vyo_explorer/viewer_3d/bench_track/handles.hpp"

namespace vyo_explorer::viewer_3d::bench_track {

using orvane_core_base::geometry::Se3Transform;

struct BenchContext {
  std::optional<std::size_t> selected_observation;
  orvane_core::bench::SharedTrack track;  // the focused track, never null
  const orvane_core::reconstruction::EditedReconstruction* version = nullptr;  // the node's current version
  Se3Transform display_transform;  // node coordinates to world
  scene::ReconId recon;
  bool view_only = false;  // bench editing is refused: the figure is drawn, nothing can be dragged

  // The track's patch frame when it is in its track stage with one.
  const orvane_core::bench::OrientedPatch* patch() const;
};

// sin 5° and cos 5°: closer to edge-on or face-on than 5° counts as edge-on or face-on.
inline constexpr double SIN_5_DEG = 0.08715574274765817;
inline constexpr double COS_5_DEG = 0.9961946980917455;
// cos 85°: how far from a direction at infinity a pointer ray may look.
inline constexpr double COS_85_DEG = 0.08715574274765814;

struct Viewing {
  bool edge_on = false;
  bool face_on = false;
};
// From the eye (node coordinates) to the patch centre. A degenerate direction counts as both.
Viewing viewing(const orvane_core::bench::OrientedPatch& patch, const Vec3& eye_local);

// The tip always; the shaft unless face-on; the rest unless edge-on.
bool available(const HandleHit& hit, const Viewing& viewing);

// The pointer ray in node coordinates: origin at the eye, direction through (x, y) in `rect`.
struct NodeRay {
  Vec3 origin{};
  Vec3 direction{};
};
NodeRay pointer_ray(const camera::ViewportCamera& camera, const camera::ScreenRect& rect,
                    const Se3Transform& inverse_display, ImVec2 pointer);

// The node-coordinate point a drag of `hit` reads at the pointer: the normal line's nearest point for the
// shaft, the tilt plane's point for the tip, the patch plane's point otherwise (for a patch at infinity,
// the ray direction scaled onto x·c = 1). None when the ray misses.
std::optional<Vec3> ray_point(const camera::ViewportCamera& camera, const camera::ScreenRect& rect,
                              const orvane_core::bench::OrientedPatch& patch, const Se3Transform& inverse_display,
                              const HandleHit& hit, ImVec2 pointer);

}  // namespace vyo_explorer::viewer_3d::bench_track
