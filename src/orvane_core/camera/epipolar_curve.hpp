#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core_base/geometry/primitives/rigid_transform.hpp"

namespace orvane_core::camera::epipolar {

using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::RigidTransform;
using intrinsics::CameraIntrinsics;
using intrinsics::Vec2;
using intrinsics::Vec3;

struct EpipolarCurveOptions {
  // Largest distance, pixels, of a chord's midpoint from the curve before the chord is split.
  double curvature_tolerance_px = 0.5;
  // Largest vertex count of one curve (at least 2 are always allowed).
  std::uint32_t max_vertices = 256;
};

// What the search along the ray of one pixel of image 1 needs: the ray (centre c1, unit world
// direction d) and camera 2 with its world-to-camera pose and image size.
struct EpipolarSearch {
  Vec3 c1;
  Vec3 d;
  RigidTransform pose2;
  const CameraIntrinsics* camera2 = nullptr;
  double width2 = 0;
  double height2 = 0;

  // The pixel in image 2 of the ray point at range λ, when it is in front of camera 2 and inside image 2.
  std::optional<Vec2> visible_pixel(double range) const;
};

// A curve vertex: inverse range ι = 1/λ along the ray and its pixel in image 2.
struct CurveVertex {
  double inv_range = 0;
  Vec2 pixel{};
};

// The stretch between two neighbouring vertices: its midpoint (mean inverse range) and the squared
// distance of the midpoint's pixel from the chord. An invalid gap (invisible midpoint) has error 0.
struct GapRecord {
  bool valid = false;
  double inv_range = 0;
  Vec2 pixel{};
  double error = 0;
};

// The polyline in image 2 of the ray of pixel p1 of camera 1, ordered from near to far, every vertex
// inside image 2, refined until each chord is within the curvature tolerance of the curve (or the
// vertex limit). The visible stretch is searched from `anchor_range`. Empty for cameras sharing a
// centre or a ray never visible within 2^±24 of the anchor; one vertex for a very short stretch.
std::vector<Vec2> plot_epipolar_curve(const Vec2& p1, const CameraIntrinsics& camera1,
                                      const RigidTransform& pose1, const CameraIntrinsics& camera2,
                                      const RigidTransform& pose2, double anchor_range,
                                      const EpipolarCurveOptions& options = {});

// One curve per pixel (with its anchor range), in input order, computed in parallel. Lists of
// different lengths are a contract break.
std::vector<std::vector<Vec2>> plot_epipolar_curves_batch(
    std::span<const Vec2> points1, std::span<const double> anchor_ranges, const CameraIntrinsics& camera1,
    const RigidTransform& pose1, const CameraIntrinsics& camera2, const RigidTransform& pose2,
    const EpipolarCurveOptions& options = {});

// From the visible log-range s, the end of the visible stretch in the direction of `step` (24 steps at
// most, then bisection to 0.001).
double bisect_boundary(const EpipolarSearch& search, double s, double step);

// The gap between two vertices.
GapRecord eval_gap(const EpipolarSearch& search, const CurveVertex& a, const CurveVertex& b);

// Inserts the midpoint of the worst gap above the tolerance until none is left or the vertex limit is
// reached; returns the pixels of all vertices in order.
std::vector<Vec2> subdivide_worst_first(const EpipolarSearch& search, const CurveVertex& first,
                                        const CurveVertex& last, const EpipolarCurveOptions& options);

// F = K2⁻ᵀ·[t]ₓ·R·K1⁻¹ with R = R2·R1ᵀ, t = t2 − R·t1, so x2ᵀ·F·x1 = 0 for xᵢ = Kᵢ·(Rᵢ·X + tᵢ). Not
// normalised. Nothing when K2 or K1 has a determinant of exactly 0.
std::optional<Mat3> compute_fundamental_matrix(const Mat3& k1, const Mat3& r1, const Vec3& t1, const Mat3& k2,
                                               const Mat3& r2, const Vec3& t2);

// (epipole in image 1, epipole in image 2) from the null directions of F and Fᵀ; nothing when
// either lies at infinity (|z| < 1e-10).
std::optional<std::pair<Vec2, Vec2>> compute_epipole_pair(const Mat3& f);

}  // namespace orvane_core::camera::epipolar
