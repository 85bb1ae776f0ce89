#pragma once

// The census's companion: could one similarity per viewpoint group (rotation, translation, log-scale)
// explain the unsatisfied cross-group evidence? The largest group stays put; the others are fitted to
// the reprojection residuals of the bridge clusters by damped Gauss–Newton with a soft-L1 loss, and the
// report says how many unsatisfied high-parallax bridges the corrections satisfy. It never changes the
// candidate.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/analysis/cluster_census/cluster_census.hpp"

namespace orvane_core::analysis::cluster_census {

// The bridges (measurable, eligible, spanning two or more groups) packed for the solve; nothing with
// fewer than two groups or no bridge.
std::optional<GroupConsistency> group_consistency_companion(const CameraIntrinsics& camera, const CandidatePoses& poses,
                                                            const ViewpointGroups& groups,
                                                            const PosedObservations& observations,
                                                            const ClusterMeasures& measures,
                                                            const std::vector<bool>& eligible,
                                                            const CensusOptions& options);

namespace group_consistency {

// Borrowed from the census.
struct ConsistencyInput {
  const CameraIntrinsics* camera = nullptr;
  std::span<const RotQuaternion> rotations;  // per image id
  std::span<const std::int32_t> group_of;
  std::size_t n_groups = 0;
  std::span<const Vec3> posed_centres;  // in posed-image order
  const PosedObservations* observations = nullptr;
  std::vector<std::uint32_t> bridges;  // kept-cluster positions, ascending
  std::vector<bool> hi;                // per bridge: its parallax reaches the high-parallax floor
  double sat_px = 2.0;
};

// Per position of the solver's observation list, and per bridge.
struct Evaluation {
  std::vector<bool> valid;
  std::vector<std::array<double, 2>> residuals;
  std::vector<double> bridge_medians;
};

// The state of one solve. Parameters: 7 per non-anchor group (rotation vector, translation over
// `translation_unit`, log-scale), all 0 at the identity.
struct Solver {
  ConsistencyInput input;
  std::size_t n_groups = 0;
  std::vector<std::optional<std::size_t>> group_blocks;
  std::vector<std::size_t> observation_list;
  std::vector<std::size_t> bridge_starts;
  std::vector<std::size_t> fit_bridges;
  std::vector<std::optional<std::size_t>> fit_slot;
  std::size_t fit_slots = 0;
  std::vector<std::vector<std::size_t>> block_bridges;
  double translation_unit = 1.0;
  std::size_t n_params = 0;

  // Nothing with fewer than two groups or no bridge.
  static std::optional<Solver> make(const ConsistencyInput& input);

  Evaluation blank() const;
  Evaluation evaluate(std::span<const double> p) const;
  void evaluate_into(std::span<const double> p, std::span<const std::size_t> bridges, Evaluation& out) const;
  double cost(const Evaluation& e) const;
  // The last accepted parameter vector of at most 30 iterations of at most 12 damping tries each.
  std::vector<double> solve() const;
};

std::optional<GroupConsistency> group_consistency(const ConsistencyInput& input);

}  // namespace group_consistency
}  // namespace orvane_core::analysis::cluster_census
