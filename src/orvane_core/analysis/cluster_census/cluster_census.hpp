#pragma once

// The cluster census: how well a candidate solve (one shared camera and the poses of some images)
// agrees with the feature-cluster evidence it did not consume. The posed images are split into
// viewpoint groups; every cluster is triangulated from the candidate's poses and reprojected; clusters
// spanning two or more groups are bridges, and each pair of groups is scored by the Wilson lower bound
// of the unsatisfied share of its eligible high-parallax bridges. A score of 0 with fewer than two
// groups means there was nothing to test, not that the candidate is clean.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orvane_core/analysis/cluster_census/viewpoint_groups.hpp"
#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/camera/camera_usable.hpp"
#include "orvane_core/features/cluster_match/covisibility/covisibility_error.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"

namespace orvane_core::analysis::cluster_census {

using camera::intrinsics::CameraIntrinsics;
using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Vec3;

// The residual, in pixels, of an observation that cannot be reprojected.
inline constexpr double kInvalidResidualPx = 1000000.0;

// Unchecked by the census; its callers keep sat_px finite and positive, hi_parallax_deg and wilson_z
// finite and non-negative, and warp_percentile in [0, 100].
struct CensusOptions {
  double sat_px = 2.0;             // a cluster is satisfied when its median residual is below this
  double hi_parallax_deg = 5.0;    // a bridge with at least this parallax carries constraint
  double warp_percentile = 95.0;   // of the satisfied clusters' warps: the eligibility threshold
  double wilson_z = 1.96;
  bool compute_group_consistency = false;
};

struct CensusError {
  struct Covisibility {
    features::cluster_match::covisibility::CovisibilityError error;
  };
  struct LengthMismatch {
    std::string argument;
    std::size_t length = 0;
    std::size_t expected = 0;
  };
  struct DecreasingClusterIds {
    std::size_t index = 0;
  };
  struct ClusterIdOutOfRange {
    std::uint32_t id = 0;
    std::size_t n_clusters = 0;
  };
  std::variant<Covisibility, LengthMismatch, DecreasingClusterIds, ClusterIdOutOfRange,
               camera::usable::UnusableCameraError>
      value;

  std::string message() const;
};

// Per image id (n_img entries): the candidate's normalised pose, or the identity at the origin.
struct CandidatePoses {
  std::vector<bool> posed;
  std::vector<RotQuaternion> rotations;
  std::vector<Vec3> centres;
  std::vector<std::array<double, 4>> quaternions_wxyz;  // zeros when unposed
  std::vector<Vec3> translations;                        // zeros when unposed

  // A repeated image id keeps its last pose.
  static CandidatePoses make(std::size_t n_img, std::span<const std::uint32_t> posed_indexes,
                             std::span<const std::array<double, 4>> quaternions_wxyz,
                             std::span<const std::array<double, 3>> translations);
};

// The observations in posed images, in input order, grouped by cluster (CSR over kept clusters).
struct PosedObservations {
  std::vector<std::uint32_t> kept_clusters;  // raw ids, ascending
  std::vector<std::size_t> starts;           // kept clusters + 1
  std::vector<std::uint32_t> images;
  std::vector<std::array<double, 2>> pixels;
  std::vector<Vec3> rays;     // world-frame viewing rays
  std::vector<Vec3> centres;  // camera centre of each observation's image

  static PosedObservations gather(std::span<const std::uint32_t> cluster_indexes,
                                  std::span<const std::uint32_t> image_indexes,
                                  std::span<const std::array<double, 2>> positions_xy, const CameraIntrinsics& camera,
                                  const CandidatePoses& poses);
};

// Per kept cluster.
struct ClusterMeasures {
  std::vector<double> median_residual_px;
  std::vector<bool> measurable;
  std::vector<std::vector<std::uint32_t>> groups;  // sorted, distinct
  std::vector<double> parallax_deg;                // NaN unless measurable and spanning two groups
};

struct PairStats {
  double wilson_lb = 0.0;
  std::uint32_t group_a = 0;
  std::uint32_t group_b = 0;
  std::uint32_t n_eligible_hi = 0;
  std::uint32_t n_unsatisfied_hi = 0;
};

struct GroupCorrection {
  std::uint32_t group = 0;
  std::array<double, 4> rotation_wxyz{1.0, 0.0, 0.0, 0.0};
  Vec3 translation{0.0, 0.0, 0.0};
  double log_scale = 0.0;
};

struct GroupConsistency {
  std::vector<GroupCorrection> corrections;  // one per group, ascending
  double explained_pct = 0.0;
  std::size_t n_explained = 0;
  std::size_t n_unsatisfied_before = 0;
  std::size_t net_before = 0;
  std::size_t net_after = 0;
};

struct CensusReport {
  double score = 0.0;
  std::size_t n_groups = 0;
  std::vector<std::int32_t> group_of;  // per image id, -1 when unposed
  std::vector<PairStats> pairs;        // ascending by (group_a, group_b)
  double sat_pct = 0.0;
  std::optional<GroupConsistency> group_consistency;
};

ClusterMeasures measure_clusters(const CameraIntrinsics& camera, const CandidatePoses& poses,
                                 const PosedObservations& observations, std::span<const std::int32_t> group_of);

// One flag per kept cluster: its warp is finite and not above the percentile of the satisfied warps.
std::vector<bool> evidence_eligibility(std::span<const std::uint32_t> kept_clusters,
                                       std::span<const double> cluster_warp_consistency,
                                       const ClusterMeasures& measures, const CensusOptions& options);

struct PairCensus {
  std::vector<PairStats> pairs;
  double score = 0.0;
};
PairCensus pair_census(const ClusterMeasures& measures, const std::vector<bool>& eligible,
                       const CensusOptions& options);

double global_satisfaction(const ClusterMeasures& measures, const std::vector<bool>& eligible, double sat_px);

// The Wilson lower bound of u unsatisfied out of n, floored at 0; 0 for n = 0.
double wilson_lower_bound(std::uint32_t u, std::uint32_t n, double z);

// The census. Refuses, before any measuring, columns of the wrong length, decreasing cluster ids, an id
// at or past the length of `cluster_warp_consistency`, and more than 4096 image ids.
std::expected<CensusReport, CensusError> cluster_census(std::span<const std::uint32_t> cluster_indexes,
                                                        std::span<const std::uint32_t> image_indexes,
                                                        std::span<const std::array<double, 2>> positions_xy,
                                                        std::span<const double> cluster_warp_consistency,
                                                        const CameraIntrinsics& camera,
                                                        std::span<const std::array<double, 4>> quaternions_wxyz,
                                                        std::span<const std::array<double, 3>> translations,
                                                        std::span<const std::uint32_t> posed_indexes,
                                                        const CensusOptions& options);

}  // namespace orvane_core::analysis::cluster_census
