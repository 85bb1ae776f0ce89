#pragma once

// A first reconstruction of images sharing one pinhole camera of known focal: relative rotations from
// far-field conjugate homographies, averaged over the largest image graph; a linear seed baseline from the
// parallax-bearing correspondences, rotation-locked translation growth, and one staged bundle adjustment
// at the fixed focal, with far-field clusters as directions. The seed baseline is the unit of length.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/geometry/rotation_init/rotation_edges.hpp"
#include "orvane_core/reconstruction/triangulation/bundle_triangulation.hpp"

namespace orvane_core::geometry::rotation_init {

using orvane_core::reconstruction::triangulation::Triangulation;

// Dense per-image and per-cluster tables are indexed by id; an id table longer than
// 4 · n_obs + 65536 rows is refused (no result) before anything is allocated.
inline constexpr std::uint64_t kIdTableSlack = 65536;
std::uint64_t id_table_bound(std::size_t n_obs);

struct RotationInit {
  std::vector<std::uint32_t> image_indexes;             // posed images, increasing
  std::vector<std::array<double, 4>> quaternions_wxyz;  // world to camera
  std::vector<Vec3> translations;                       // world to camera
  std::vector<Vec3> points;                             // per cluster id: position, unit direction, or NaN
  std::vector<std::uint8_t> point_at_infinity;          // per cluster id
  std::vector<double> inlier_fractions;                 // per posed image, final residual below 4 px
};

// The reconstruction, or nothing: unequal or empty lists, `f0` not finite and positive, `max_images`
// below 2, ids beyond id_table_bound, no rotation edge, a rotation component below max(min_images, 2)
// images, or a failed seed pair. `cluster_indexes` must be nondecreasing (the caller's contract).
std::optional<RotationInit> rotation_init(std::span<const std::uint32_t> cluster_indexes,
                                          std::span<const std::uint32_t> image_indexes,
                                          std::span<const Pixel> positions_xy, std::uint32_t width,
                                          std::uint32_t height, double f0, std::uint64_t seed = 0,
                                          std::size_t min_images = 8, std::size_t max_images = 14);

struct TwoViewTriangulation {
  std::vector<Triangulation> triangulations;
  std::size_t in_front = 0;
};

// Camera A at the origin with the identity, camera B at world-to-camera (R, t): one two-ray bundle per
// k (A's ray from the origin, Rᵀ·B's ray from −Rᵀ·t). `rays_b` shorter than `rays_a` is a contract break.
TwoViewTriangulation triangulate_two_view(std::span<const Vec3> rays_a, std::span<const Vec3> rays_b,
                                          const Mat3& r, const Vec3& t);

// Every cluster's least-squares point from the world rays of all posed images (rotations `rot`,
// translations `trans`, per image id); clusters seen by fewer than two posed images become NaN.
void retriangulate_posed(std::span<const std::vector<ImageEntry>> image_lists,
                         std::span<const std::uint8_t> posed, std::span<const Mat3> rot,
                         std::span<const Vec3> trans, const SharedView& view, std::span<Vec3> points);

}  // namespace orvane_core::geometry::rotation_init
