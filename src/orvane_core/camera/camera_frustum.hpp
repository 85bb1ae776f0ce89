#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core_base/geometry/primitives/small_matrix.hpp"
#include "orvane_core_base/numeric/chacha12.hpp"
#include "orvane_progress/progress.hpp"

namespace orvane_core::camera::frustum {

using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::Vec3;

// Eight world points: 0–3 at depth `near`, 4–7 at depth `far`, each group over the pixel corners
// (0, 0), (width, 0), (width, height), (0, height).
using FrustumCorners = std::array<Vec3, 8>;
// (nx, ny, nz, d) with a unit normal; the signed distance n·p + d is positive inside.
using Plane = std::array<double, 4>;
// Near, far, left, right, top, bottom.
using FrustumPlanes = std::array<Plane, 6>;

// Points inside the frustum count as inside up to this far outside a plane.
inline constexpr double kContainmentTolerance = 1e-10;

// The corners of the pinhole view volume of a camera with centre C and world-to-camera rotation R
// (world point = Rᵀ·p + C); pixel edges without a half-pixel offset.
FrustumCorners compute_frustum_corners(const Vec3& center, const Mat3& rotation, std::uint32_t width,
                                       std::uint32_t height, double fx, double fy, double cx, double cy,
                                       double near, double far);

// The six bounding planes, each oriented so that a reference corner of the frustum lies inside.
FrustumPlanes compute_frustum_planes(const FrustumCorners& corners);

// For each of `count` points (three values each in `points`): 1 when it lies within
// kContainmentTolerance of the inside of all six planes, else 0. `points` shorter than 3·count is a
// contract break.
std::vector<std::uint8_t> points_in_frustum(std::span<const double> points, std::size_t count,
                                            const FrustumPlanes& planes);

// False only when some plane of one frustum has all eight corners of the other strictly outside
// (or NaN): false proves the frusta are disjoint, true does not prove they meet.
bool frustums_can_intersect(const FrustumCorners& corners_a, const FrustumPlanes& planes_a,
                            const FrustumCorners& corners_b, const FrustumPlanes& planes_b);

// (n + 1)² world points on the rays of the pixels (c/n·width, r/n·height), rows first: at `distance`
// along the ray for the angle-based models, on the plane of depth `distance` for the others.
struct DistortedFrustumGrid {
  std::vector<double> points;  // three values per point
  std::uint32_t side = 0;      // n + 1
};
DistortedFrustumGrid compute_distorted_frustum_grid(const Vec3& center, const Mat3& rotation,
                                                    const intrinsics::CameraIntrinsics& camera,
                                                    std::uint32_t n, double distance);

// Monte Carlo estimate of the volume A shares with B: 4n uniform candidates in A's bounding box
// (three 64-bit outputs each, always 12n outputs of `rng`), the first n inside A kept, and
// volume_a times the fraction of those inside B. 0 when n is 0 (the generator is then untouched),
// when no candidate lands in A, or when A's corners are not finite. Bit-identical for a generator
// state whatever the thread count. Memory does not grow with n. Polls `progress` between blocks of
// candidates and returns 0 once it is cancelled, the generator moved on all the same; the six-argument
// form cannot be cancelled.
double estimate_frustum_intersection_volume(const FrustumCorners& corners_a, const FrustumPlanes& planes_a,
                                            const FrustumPlanes& planes_b, std::size_t n,
                                            orvane_core_base::numeric::ChaCha12Rng& rng, double volume_a,
                                            const orvane_progress::Progress& progress);
inline double estimate_frustum_intersection_volume(const FrustumCorners& corners_a, const FrustumPlanes& planes_a,
                                                   const FrustumPlanes& planes_b, std::size_t n,
                                                   orvane_core_base::numeric::ChaCha12Rng& rng, double volume_a) {
  return estimate_frustum_intersection_volume(corners_a, planes_a, planes_b, n, rng, volume_a,
                                              orvane_progress::Progress::none());
}

}  // namespace orvane_core::camera::frustum
