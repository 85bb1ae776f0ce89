#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvane_core/patch/cloud/oriented_patch.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"

namespace orvane_core::reconstruction {
struct ZuvoReconstruction;
}
namespace orvane_progress {
struct Progress;
}

namespace orvane_core::patch::cloud {

// The failure of building patch frames from a point policy.
struct PatchCloudError {
  enum class Kind { Cancelled, MissingFeatureScale };
  Kind kind = Kind::Cancelled;
  std::uint32_t point = 0;
  std::size_t observations = 0;
  std::size_t unreadable = 0;
  std::size_t coincident = 0;

  static PatchCloudError cancelled() { return {}; }
  static PatchCloudError missing_feature_scale(std::uint32_t point, std::size_t observations,
                                               std::size_t unreadable, std::size_t coincident) {
    return {Kind::MissingFeatureScale, point, observations, unreadable, coincident};
  }
  std::string message() const;
  bool operator==(const PatchCloudError&) const = default;
};

enum class NormalPolicyKind { Stored, MeanViewing, Geometric };
struct NormalPolicy {
  NormalPolicyKind kind = NormalPolicyKind::MeanViewing;
  std::size_t k_neighbors = 12;  // Geometric only
};

enum class ExtentKind { Fixed, RelativeSpacing, PixelRadius, FeatureSize };
enum class ViewReduce { Min, Max, Median, Mean };
struct ExtentPolicy {
  ExtentKind kind = ExtentKind::FeatureSize;
  double extent_value = 2.5;
  ViewReduce reduce = ViewReduce::Median;  // PixelRadius and FeatureSize
};

// Public names: "stored", "mean_viewing" (or "mean"), "geometric"; "fixed", "relative_spacing",
// "pixel_radius", "feature_size"; "min", "max", "median", "mean".
std::optional<NormalPolicyKind> normal_policy_from_name(std::string_view name);
std::optional<ExtentKind> extent_kind_from_name(std::string_view name);
std::optional<ViewReduce> view_reduce_from_name(std::string_view name);
std::string_view name_of(NormalPolicyKind kind);
std::string_view name_of(ExtentKind kind);
std::string_view name_of(ViewReduce reduce);

// The borrowed inputs of one build: P points, M observations grouped by point, V images.
struct PatchCloudInputs {
  std::span<const Vec3> positions;                        // P
  std::span<const double> weights;                        // P; exactly 0.0: at infinity
  std::span<const Vec3> normals;                          // ≤ P, read by Stored only
  std::span<const std::size_t> observation_starts;        // P + 1
  std::span<const std::uint32_t> observation_images;      // M, each below V
  std::span<const std::optional<double>> keypoint_scales;  // ≤ M; missing entries are unreadable
  std::span<const camera::intrinsics::CameraIntrinsics> cameras;         // V
  std::span<const orvane_core_base::geometry::RotQuaternion> rotations;  // V, world-to-camera
  std::span<const Vec3> translations;                                    // V
};

// The patches of a set of points with the index of each patch's point, in cloud order.
struct PatchCloud {
  std::vector<OrientedPatch> patches;
  std::vector<std::uint32_t> point_indexes;

  // Rows of u and v half-vectors (flat, three floats a row); a row with a zero u half-vector has no
  // patch. The v array must hold at least as many rows as the u array.
  static PatchCloud from_halfvec_arrays(std::span<const float> u_xyz, std::span<const float> v_xyz,
                                        std::span<const Vec3> centers);
  // n × 3 u and v half-vectors (flat), zero rows where a point has no patch.
  std::pair<std::vector<float>, std::vector<float>> to_halfvec_arrays(std::size_t n) const;
  // The stored frames of a reconstruction, or nothing without both half-vector columns.
  static std::optional<PatchCloud> from_stored_frames(const reconstruction::ZuvoReconstruction& r);

  static std::expected<PatchCloud, PatchCloudError> from_reconstruction(const reconstruction::ZuvoReconstruction& r,
                                                                        const NormalPolicy& normal,
                                                                        const ExtentPolicy& extent,
                                                                        bool exclude_points_at_infinity,
                                                                        const orvane_progress::Progress& progress);
  // keypoint_scales: per observation, NaN where unreadable; empty: all unreadable.
  static std::expected<PatchCloud, PatchCloudError> from_tracks(
      std::span<const Vec3> positions, std::span<const double> weights, std::span<const Vec3> normals,
      std::span<const std::size_t> observation_starts, std::span<const std::uint32_t> observation_images,
      std::optional<std::span<const double>> keypoint_scales,
      std::span<const camera::intrinsics::CameraIntrinsics> cameras,
      std::span<const orvane_core_base::geometry::RotQuaternion> rotations, std::span<const Vec3> translations,
      const NormalPolicy& normal, const ExtentPolicy& extent, bool exclude_points_at_infinity,
      const orvane_progress::Progress& progress);

  bool operator==(const PatchCloud&) const = default;
};

// Finite points first, then points at infinity, each in increasing index order.
std::expected<PatchCloud, PatchCloudError> build_patch_cloud(const PatchCloudInputs& inputs,
                                                             const NormalPolicy& normal, const ExtentPolicy& extent,
                                                             bool exclude_points_at_infinity,
                                                             const orvane_progress::Progress& progress);

// The unit mean of the directions from the point to the centres (centres on the point skipped);
// (0, 0, 1) when they cancel out.
Vec3 mean_viewing_normal(const Vec3& point, std::span<const Vec3> centers);
// The unit normal of the least-squares plane (smallest scatter eigenvector, either sign); (0, 0, 1)
// for fewer than three points.
Vec3 pca_plane_normal(std::span<const Vec3> points);

}  // namespace orvane_core::patch::cloud
