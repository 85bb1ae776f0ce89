#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/geometry/focal_vote/column_scan/camera_model.hpp"
#include "orvane_core/geometry/focal_vote/column_scan/scan_core.hpp"
#include "orvane_core/geometry/focal_vote/pair_votes.hpp"
#include "orvane_core/geometry/focal_vote/vote_family.hpp"

// The focal vote: one shared focal length of a single-camera capture from cluster tracks, as the
// consensus of an epipolar and a rotation family of pair votes.
namespace orvane_core::geometry::focal_vote {

struct FamilyConsensus {
  std::optional<double> focal_px;
  std::optional<VoteFamily> family;
  std::optional<double> epipolar_focal_px;
  std::optional<double> rotation_focal_px;
  std::optional<double> family_disagreement;
  double pool_spread = 0.0;
  double epipolar_spread = 0.0;
  double rotation_spread = 0.0;
};

// exp of the median of the logarithms; nothing for no values.
std::optional<double> log_median(std::span<const double> values);
// q(0.75) − q(0.25) of the sorted logarithms, linear interpolation; 0 below two values.
double log_iqr(std::span<const double> values);
FamilyConsensus family_consensus(std::span<const double> epipolar, std::span<const double> rotation);

struct FocalVoteOptions {
  std::uint64_t seed = 0;
  double epipolar_min_disp_frac = 0.02;
  // Evaluated in canonical order without repeats; empty means the pinhole column alone.
  std::vector<column_scan::CameraModel> columns{column_scan::CameraModel::Pinhole};
};

using column_scan::CameraModel;
using column_scan::ScanVote;

// The summary of one camera-model column.
struct ColumnDiagnostics {
  CameraModel camera_model = CameraModel::Pinhole;
  std::optional<double> focal_px;
  std::optional<VoteFamily> family;
  std::optional<double> epipolar_focal_px;
  std::optional<double> rotation_focal_px;
  std::uint64_t n_epipolar = 0;
  std::uint64_t n_rotation = 0;
  std::uint64_t n_pool = 0;
  double pool_spread = 0.0;
  std::optional<double> family_disagreement;
  double epipolar_spread = 0.0;
  double rotation_spread = 0.0;
  double parallax_poverty = 0.0;
  std::uint64_t n_rotation_dominated = 0;
  std::uint64_t n_scanned_epipolar = 0;
  std::uint64_t n_scanned_rotation = 0;
  std::uint64_t n_certified_epipolar = 0;
  std::uint64_t n_certified_rotation = 0;
  std::uint64_t n_informative_epipolar = 0;
  std::uint64_t n_informative_rotation = 0;
  std::uint64_t n_certified = 0;
  std::uint64_t n_informative = 0;
  std::vector<ScanVote> scan_votes;
};


struct FocalVoteResult {
  std::optional<double> focal_px;
  std::optional<VoteFamily> family;
  std::optional<double> epipolar_focal_px;
  std::optional<double> rotation_focal_px;
  std::uint64_t n_epipolar = 0;
  std::uint64_t n_rotation = 0;
  std::uint64_t n_pool = 0;
  double pool_spread = 0.0;
  std::optional<double> family_disagreement;
  double parallax_poverty = 0.0;
  double epipolar_spread = 0.0;
  double rotation_spread = 0.0;
  std::uint64_t n_h_dominated = 0;
  std::uint64_t n_estimator_failed = 0;
  std::uint64_t n_band_rejected = 0;
  std::uint64_t n_degenerate = 0;
  std::uint64_t n_inconsistent_pairs = 0;
  std::optional<CameraModel> camera_model;
  std::vector<EpipolarVote> epipolar_votes;
  std::vector<RotationVote> rotation_votes;
  std::vector<ColumnDiagnostics> columns;
};

// Member lists and pair table of the compressed-row clusters (the caller has checked the contract).
struct PairTables {
  MemberLists members;
  PairTable table;
};
PairTables build_pair_tables(std::span<const std::uint32_t> cluster_starts,
                             std::span<const std::uint32_t> member_images,
                             std::span<const std::array<float, 2>> member_positions);

// At most 18 pairs, each image in at most two, best shared counts first (30 shared clusters, or 16 when
// five or fewer pairs reach 30), mean displacement at least min_disp.
std::vector<PairKey> select_epipolar_pairs(const PairTable& table, double min_disp);

// Never fails: input that breaks the compressed-row contract gives the degenerate result.
FocalVoteResult focal_vote_with_options(std::span<const std::uint32_t> cluster_starts,
                                        std::span<const std::uint32_t> member_images,
                                        std::span<const std::array<float, 2>> member_positions,
                                        std::uint32_t width, std::uint32_t height,
                                        const FocalVoteOptions& options);

}  // namespace orvane_core::geometry::focal_vote
