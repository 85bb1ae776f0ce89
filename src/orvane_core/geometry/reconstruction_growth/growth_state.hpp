#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/features/cluster_match/covisibility/cluster_covisibility.hpp"
#include "orvane_core/geometry/batch_resection/batch_resection.hpp"
#include "orvane_core/geometry/bundle_adjust/solve_workspace.hpp"

// The mutable state of incremental growth and the operations that change the reconstruction itself:
// bounded bundle adjustment, the adjustment mask, the covisibility table and incremental triangulation.
namespace orvane_core::geometry::reconstruction_growth {

using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core::features::cluster_match::covisibility::ClusterCovisibility;
using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Vec3;
using Pixel = std::array<double, 2>;

// Shared with the single-image resection: the pixel distance to the projection of `point` (a direction,
// rotated only, when `at_infinity`); nothing for a non-finite point or one the camera cannot image.
using batch_resection::residual_norm;

struct GrowOptions {
  std::size_t ba_window = 0;       // most recent cameras per growth adjustment; 0: every posed camera
  std::size_t anchor_every = 0;    // every n-th adjustment over a covisibility-spread subset; 0: never
  std::size_t ba_cluster_cap = 0;  // only the widest-spanning clusters enter adjustments; 0: all
  std::size_t min_obs = 8;         // observations of usable points an image needs to be a candidate
  double accept_gate = 0.35;       // deferred below this × the median accepted inlier fraction
  std::uint64_t seed = 0;          // the seed of every resection
  bool free_points_cross = true;   // adjustments may turn depthless points into directions and back
};

// Read-only tables built once per growth call; the observation arrays are borrowed.
struct GrowInputs {
  GrowInputs(std::span<const std::uint32_t> clusters, std::span<const std::uint32_t> images,
             std::span<const Pixel> positions, const CameraIntrinsics& cam, const GrowOptions& opts)
      : cluster_indexes(clusters),
        image_indexes(images),
        positions_xy(positions),
        camera(cam),
        options(opts) {}

  std::span<const std::uint32_t> cluster_indexes;
  std::span<const std::uint32_t> image_indexes;
  std::span<const Pixel> positions_xy;
  CameraIntrinsics camera;
  GrowOptions options;
  std::size_t n_images = 0;
  std::size_t n_clusters = 0;
  std::vector<std::vector<std::size_t>> obs_by_image;  // ascending observation indexes per image
  std::optional<ClusterCovisibility> covisibility;
  std::vector<Vec3> rays;  // camera-frame ray of every observation's pixel
};

struct GrowState {
  std::vector<RotQuaternion> quaternions;
  std::vector<Vec3> translations;
  std::vector<std::uint8_t> posed;
  std::vector<std::size_t> order;  // seeds ascending, then accepted images in acceptance order
  std::vector<Vec3> points;        // NaN row until triangulated
  std::vector<std::uint8_t> point_at_infinity;
  std::vector<std::uint8_t> ba_mask;  // per observation
  std::vector<double> accepted_fractions;
  std::size_t ba_runs = 0;
  std::size_t since_ba = 0;
  std::set<std::size_t> deferred;  // ordered, so iteration gives the ascending-index tie-breaks
  std::set<std::size_t> force_tried;
  std::size_t accepted = 0;
  bool rearm = true;
  // Storage the adjustments hand on to each other; none: each adjustment's own.
  bundle_adjust::SolveWorkspace* workspace = nullptr;

  // One bounded adjustment in place (window, anchor subset or every posed camera; masked observations
  // of finite points only), then triangulation of the clusters that became observable.
  void run_ba(const GrowInputs& in);
};

// The covisibility of the observation clusters; none when the table refuses (for example more than
// 4096 images) or the observations do not fit its 32-bit offsets.
std::optional<ClusterCovisibility> build_covisibility(std::span<const std::uint32_t> cluster_indexes,
                                                      std::span<const std::uint32_t> image_indexes,
                                                      std::size_t n_images, std::size_t n_clusters);

// One flag per observation: every observation when `ba_cluster_cap` is 0 or not below `n_clusters`,
// otherwise those of the `ba_cluster_cap` clusters seen by the most distinct images (ties: lower index).
std::vector<std::uint8_t> ba_cluster_mask(std::span<const std::uint32_t> cluster_indexes,
                                          std::span<const std::uint32_t> image_indexes,
                                          std::size_t n_clusters, std::size_t ba_cluster_cap);

// The posed images among the covisibility-spread selection `thin_to(target)`, as one flag per image; none
// when it holds fewer than two, which an adjustment could not use: the caller then takes every posed image.
std::optional<std::vector<std::uint8_t>> posed_selection(const ClusterCovisibility& covisibility,
                                                         std::span<const std::uint8_t> posed, std::size_t target);

// The camera-frame ray of every pixel, computed on the pool.
std::vector<Vec3> pixel_rays(const CameraIntrinsics& camera, std::span<const Pixel> positions_xy);

// Triangulates every cluster whose row is still NaN from its observations in posed images, in one batch.
// A cluster gets a point only when its rays come from at least two distinct centres and the
// least-squares point is finite, well-posed (finite condition number) and in front of every ray;
// otherwise its row stays NaN for a later attempt.
void fill_new_points(const CameraIntrinsics& camera, std::span<const std::uint32_t> cluster_indexes,
                     std::span<const std::uint32_t> image_indexes, std::span<const Pixel> positions_xy,
                     std::span<const std::uint8_t> posed, std::span<const RotQuaternion> quaternions,
                     std::span<const Vec3> translations, std::span<Vec3> points,
                     std::span<std::uint8_t> point_at_infinity);
// The same from each observation's camera-frame ray, computed once for the growth camera.
void fill_new_points(std::span<const std::uint32_t> cluster_indexes, std::span<const std::uint32_t> image_indexes,
                     std::span<const Vec3> rays, std::span<const std::uint8_t> posed,
                     std::span<const RotQuaternion> quaternions, std::span<const Vec3> translations,
                     std::span<Vec3> points, std::span<std::uint8_t> point_at_infinity);

}  // namespace orvane_core::geometry::reconstruction_growth
