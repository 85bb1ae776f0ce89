#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/reconstruction/triangulation/point_or_bearing/ray_weight.hpp"
#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

// Triangulation of every track of a point set at fixed cameras, with a verdict per track under optional
// rules (every rule off by default; all off is the plain batch solve) and a census of the verdicts.
// Broken shape contracts throw orvane::ContractViolation; degenerate input becomes a verdict.

namespace orvane_core::reconstruction::triangulation::points {

using camera::intrinsics::CameraIntrinsics;
using orvane_core_base::geometry::Vec3;
using orvane_core_base::geometry::Vec4;

enum class PointVerdict : std::uint8_t {
  finite = 0,
  marked = 1,
  thin = 2,
  behind = 3,
  over_bar = 4,
  few = 5,
  finite_pruned = 6,
  ranged = 7,
  no_depth = 8,
};

// One distance-rule row: it ranges its track only when `distance` > 0 (+∞ included).
struct PointDistance {
  double distance = 0.0;
  double ox = 0.0, oy = 0.0, oz = 0.0;  // the origin the distance is measured from
};

struct LikelihoodRule {
  double sigma_px = 1.0;  // per-axis pixel noise; finite and > 0
  double threshold = 25.0;  // the score a track must reach to be finite
};

// What a track with fewer than two usable rays returns: all NaN, or its first ray as a bearing.
enum class FewRule : std::uint8_t { absent, bearing };

struct PointRules {
  std::optional<double> floor_rad;  // thin: every angle between two rays below this floor
  std::optional<LikelihoodRule> likelihood;
  std::optional<double> bar_px;  // median reprojection error bar, pixels
  std::optional<std::span<const PointDistance>> distance;  // one row per track
  bool cheirality = false;  // demote a point behind any observing camera
  bool prune_behind = false;  // with cheirality: prune a strict minority of behind rays instead
  FewRule few = FewRule::absent;
};

// The cameras of the observation form: image m uses cameras[image_camera[m]], or cameras[0] without
// an image map.
struct ImageCameras {
  std::span<const CameraIntrinsics> cameras;
  std::optional<std::span<const std::uint32_t>> image_camera;
};

// The observation form: n_obs = obs_image.size(), n_img = quaternions_wxyz.size() / 4.
struct PixelObservations {
  std::span<const double> uv;  // 2 per observation, full-resolution pixel-centre convention
  std::span<const std::uint32_t> obs_image;
  std::span<const std::uint32_t> obs_point;  // below n_points
  std::span<const double> quaternions_wxyz;  // world-to-camera, 4 per image
  std::span<const double> translations;  // world-to-camera, 3 per image
  std::size_t n_points = 0;
};

// The ray form: n_obs = dirs.size() / 3; track t owns observations offsets[t] up to offsets[t+1].
struct RayObservations {
  std::span<const double> dirs;  // unit world rays, 3 per observation
  std::span<const double> centres;  // camera centres, 3 per observation
  std::span<const std::size_t> offsets;  // non-decreasing, n_track + 1 entries
};

// The working record of one track.
struct Track {
  std::size_t index = 0;
  bool mark = false;
  std::optional<PointDistance> range;  // present when its distance row ranges it
  std::vector<Vec3> dirs;  // unit world rays of its usable observations, in observation order
  std::vector<Vec3> centres;
  std::vector<std::size_t> obs;  // global observation index of each ray
  // With the likelihood rule in the observation form: one optional weighted ray per ray; else empty.
  std::vector<std::optional<point_or_bearing::ObservedRay>> rays;
};

// What the rules may read besides the rays: nothing (the ray form), or the cameras and pixels.
struct TrackForm {
  const ImageCameras* cameras = nullptr;
  const PixelObservations* observations = nullptr;

  static TrackForm rays_only() { return {}; }
  static TrackForm pixels(const ImageCameras& c, const PixelObservations& o) { return {&c, &o}; }
  bool has_pixels() const { return cameras != nullptr && observations != nullptr; }
};

struct TriangulatedPoints {
  // Median widest ray angle (degrees) of the finite and finite_pruned tracks whose angle is known
  // (only with the thin rule on).
  std::optional<double> triangulation_angle_median_deg;
  std::size_t seen = 0;
  std::size_t finite = 0;
  std::size_t marked = 0;
  std::size_t ranged = 0;
  std::size_t thin = 0;
  std::size_t no_depth = 0;
  std::size_t behind = 0;
  std::size_t over_bar = 0;
  std::size_t few = 0;
  std::size_t finite_pruned = 0;
  std::size_t pruned_obs = 0;
  std::vector<Vec4> xyzw;  // per track: w = 1 a position, w = 0 a unit bearing, all NaN absent
  std::vector<PointVerdict> verdicts;
  std::vector<std::uint8_t> in_front;  // per track, 0 or 1
  std::vector<std::uint8_t> pruned;  // per observation, 0 or 1: dropped by pruning
};

// from_observations with the one camera for every image.
TriangulatedPoints triangulate_points_from_observations(const CameraIntrinsics& camera,
                                                        const PixelObservations& observations,
                                                        std::optional<std::span<const bool>> marks,
                                                        const PointRules& rules);

// Tracks from pixels: each pixel's world ray through its image's camera and pose; observations whose
// ray is not finite are dropped. Every track index below n_points gets a row.
TriangulatedPoints from_observations(const ImageCameras& cameras, const PixelObservations& observations,
                                     std::optional<std::span<const bool>> marks, const PointRules& rules);

// Tracks from world rays; a ray whose direction or centre is not finite is dropped. The distance and
// likelihood rules need pixels and are refused here.
TriangulatedPoints triangulate_points_from_rays(const RayObservations& rays,
                                                std::optional<std::span<const bool>> marks,
                                                const PointRules& rules);

// The verdict phases over assembled tracks: early rules, one batched solve, solve rules, census.
// Each track index must be below n_points and appear once, each observation index below n_obs.
TriangulatedPoints decide(std::span<const Track> tracks, std::size_t n_points, std::size_t n_obs,
                          const TrackForm& form, const PointRules& rules);

}  // namespace orvane_core::reconstruction::triangulation::points
