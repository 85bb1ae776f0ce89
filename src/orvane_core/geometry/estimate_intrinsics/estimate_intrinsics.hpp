#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/geometry/focal_vote/focal_vote.hpp"
#include "orvane_core/geometry/focal_vote/matches_observations.hpp"
#include "orvane_matches_format/matches_types.hpp"

// The camera of a single-camera capture from cluster tracks: the focal vote's model verdict, whether a
// fisheye verdict is corroborated, the consensus focal and the camera they imply, with the raw vote.
namespace orvane_core::geometry::estimate_intrinsics {

using focal_vote::FocalVoteResult;
using focal_vote::MatchesInputError;
using focal_vote::ScanVote;
using focal_vote::column_scan::CameraModel;

// Why a pinhole-only vote counts as weak, in check order.
enum class EscalationReason { NoConsensus, RotationRailed, FamilyDisagreement, ThinPool };

// "no_consensus", "rotation_railed", "family_disagreement", "thin_pool".
std::string_view name(EscalationReason reason);

struct EstimateIntrinsicsOptions {
  // The columns of the vote when not choosing them automatically; the vote puts them in canonical order.
  std::vector<CameraModel> columns{CameraModel::Pinhole, CameraModel::EquidistantFisheye};
  // `auto`: run the pinhole-only vote first and pay for both columns only when it is weak.
  bool auto_ = false;
  std::uint64_t seed = 0;
  double epipolar_min_disp_frac = 0.02;
  // Certified rotation-cell votes of the fisheye column that confirm a fisheye verdict.
  std::size_t min_rotation_mass = 1;
};

struct IntrinsicsEstimate {
  std::optional<CameraModel> camera_model;
  // Present only for a fisheye verdict of a vote with two or more columns.
  std::optional<bool> confirmed;
  std::optional<double> focal_px;
  // The certified scan votes of the verdict's column, in its order.
  std::vector<ScanVote> verdict_votes;
  // Automatic runs only: the reasons that fired; empty when the pinhole-only vote stood.
  std::optional<std::vector<EscalationReason>> escalation;
  // The pinhole-only vote of an automatic run that escalated.
  std::optional<FocalVoteResult> screening_vote;
  FocalVoteResult vote;
  // SIMPLE_PINHOLE or EQUIDISTANT_FISHEYE at the image centre; absent without the focal it needs.
  std::optional<camera::intrinsics::CameraIntrinsics> camera;
};

// Reasons a pinhole-only vote is weak: no focal, a rotation consensus railed at the low end of its grid
// (≤ 0.3169977075051292·max(width, height)), families more than 0.25 apart in log space, 9 values or fewer.
std::vector<EscalationReason> escalation_reasons(const FocalVoteResult& vote, std::uint32_t width,
                                                 std::uint32_t height);

// The answer a final vote implies: the verdict and its corroboration, the verdict's certified votes and
// the camera, at the call's image size. `screening` and `escalation` are an automatic run's.
IntrinsicsEstimate estimate_from_vote(FocalVoteResult vote, std::optional<FocalVoteResult> screening,
                                      std::optional<std::vector<EscalationReason>> escalation,
                                      std::uint32_t width, std::uint32_t height,
                                      std::size_t min_rotation_mass);

// Runs the focal vote once, or twice when automatic and the pinhole-only vote is weak. Never fails:
// degenerate input gives the degenerate vote and no camera.
IntrinsicsEstimate estimate_intrinsics(std::span<const std::uint32_t> cluster_starts,
                                       std::span<const std::uint32_t> member_images,
                                       std::span<const std::array<float, 2>> member_positions,
                                       std::uint32_t width, std::uint32_t height,
                                       const EstimateIntrinsicsOptions& options);

// The same on a parsed .matches file, refused with the file's MatchesInputError. The file's lists are
// read in place: the caller keeps `data` for the call.
std::expected<IntrinsicsEstimate, MatchesInputError> estimate_intrinsics_from_matches(
    const orvane_matches_format::MatchesData& data, const EstimateIntrinsicsOptions& options);

}  // namespace orvane_core::geometry::estimate_intrinsics
