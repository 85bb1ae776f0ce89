#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/camera/distortion/bspline.hpp"
#include "orvane_core/geometry/bundle_adjust/ba_constraints.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"

// Residual measures shared by the rounds, the retriangulation, the storage decision and the solver.
namespace orvane_core::geometry::bundle_adjust {

using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Vec3;
using Pixel = std::array<double, 2>;

// The norm of an observation that cannot be measured; callers treat 1e6 or more as invalid.
inline constexpr double kInvalidNorm = 1e6;

// The pixel of a camera-frame ray through the model's distortion and the focal lengths, or nothing.
std::optional<Pixel> project_ray(const CameraIntrinsics& camera, const Vec3& xc);

struct NormsDepths {
  std::vector<double> norms;   // pixels; 1e6 when not measurable
  std::vector<double> depths;  // −inf when the point is not finite
};

// Every observation's unweighted reprojection norm and depth at the given state; a point flagged in
// `point_at_infinity` is seen without the translation. Observations are measured on the pool.
NormsDepths residual_norms_depths(std::span<const CameraIntrinsics> cameras,
                                  std::span<const std::uint32_t> image_camera,
                                  std::span<const RotQuaternion> quats, std::span<const Vec3> translations,
                                  std::span<const Vec3> points,
                                  std::span<const std::uint8_t> point_at_infinity, std::span<const Pixel> uv,
                                  std::span<const std::uint32_t> obs_img,
                                  std::span<const std::uint32_t> obs_pt);

// 1e-6 times the upper median of the positive finite depths of finite points; 0 when there are none.
double in_front_floor(std::span<const double> depths, std::span<const std::uint32_t> obs_pt,
                      std::span<const std::uint8_t> point_at_infinity);

// The mean of the observing camera centres of every free observed point; NaN for the others.
std::vector<Vec3> free_point_anchors(std::span<const RotQuaternion> quats, std::span<const Vec3> translations,
                                     std::span<const std::uint32_t> obs_img,
                                     std::span<const std::uint32_t> obs_pt, const Constraints& constraints);

// One solve-set entry as the cost sees it.
struct CostEntry {
  std::uint32_t camera = 0;
  std::uint32_t observation = 0;
  std::uint32_t image_slot = 0;
  std::uint32_t point_slot = 0;
  double s2 = 1.0;  // squared soft-L1 scale
};

// How the inner loops take a camera's pixels: the pinhole models inline and a spline pinhole's spans formed
// once, each with the bits of the camera's own calls; every other model through the camera.
enum class LinProjection : std::uint8_t { camera, pinhole, spline_pinhole };
struct InlineLens {
  LinProjection projection = LinProjection::camera;
  camera::intrinsics::FocalPrincipal principal{};
  camera::distortion::bspline::SpanTable spline;
};
// `lens` for `camera`, whose coefficients the spline's table reads in place: it must outlive `lens` unchanged.
void choose_projection(const CameraIntrinsics& camera, InlineLens& lens);

// A state by slot. `anchored`, `anchors` and `inv_depth` may be empty when no point is anchored.
struct CostState {
  std::span<const CameraIntrinsics> cameras;
  std::span<const RotQuaternion> rotations;
  std::span<const Vec3> translations;
  std::span<const Vec3> values;
  std::span<const std::uint8_t> direction;
  std::span<const std::uint8_t> anchored;
  std::span<const Vec3> anchors;
  std::span<const double> inv_depth;
  std::span<const InlineLens> lenses;  // empty, or one per camera from choose_projection
};

// The soft-L1 total Σ s²·Σ_axis 2(√(1 + r²/s²) − 1) over the entries in order; an unmeasurable entry
// costs one axis at 1e6 px. Allocates nothing.
double robust_cost(const CostState& state, std::span<const CostEntry> entries, std::span<const Pixel> uv);

// The terms of robust_cost, one per entry, for a caller that spreads the entries over the pool;
// sum_in_order then gives robust_cost's value bit for bit.
void robust_cost_terms(const CostState& state, std::span<const CostEntry> entries, std::span<const Pixel> uv,
                       std::span<double> terms);

// The terms of entries[o] into terms[o] for each o of `which`, bit for bit those of robust_cost_terms.
void robust_cost_terms_of(const CostState& state, std::span<const CostEntry> entries,
                          std::span<const std::uint32_t> which, std::span<const Pixel> uv, std::span<double> terms);

// Σ terms in order, starting from −0.0.
double sum_in_order(std::span<const double> terms);

}  // namespace orvane_core::geometry::bundle_adjust
