/*
 * Turns focal votes into a camera estimate. An explicit run votes once over the requested columns;
 * an automatic run votes with the pinhole column alone, tests that result for weakness and votes
 * again with both columns only if a reason fires. Either way the final vote goes through one
 * function that settles the fisheye corroboration, copies the certified votes and picks the
 * camera's focal.
 */
#include "orvane_core/geometry/estimate_intrinsics/estimate_intrinsics.hpp"

#include <algorithm>
#include <utility>

namespace orvane_core::geometry::estimate_intrinsics {

namespace {

using camera::intrinsics::CameraIntrinsics;
using focal_vote::ColumnDiagnostics;
using focal_vote::FocalVoteOptions;
namespace lens = camera::intrinsics;

// The pointer refers into `vote.columns`, so the vote must outlive it and its columns must stay
// unchanged; null when the model has no column.
const ColumnDiagnostics* first_column(const FocalVoteResult& vote, CameraModel model) {
  for (const ColumnDiagnostics& c : vote.columns)
    if (c.camera_model == model) return &c;
  return nullptr;
}

}  // namespace

std::string_view name(EscalationReason reason) {
  switch (reason) {
    case EscalationReason::NoConsensus:
      return "no_consensus";
    case EscalationReason::RotationRailed:
      return "rotation_railed";
    case EscalationReason::FamilyDisagreement:
      return "family_disagreement";
    case EscalationReason::ThinPool:
      return "thin_pool";
  }
  return {};
}

std::vector<EscalationReason> escalation_reasons(const FocalVoteResult& vote, std::uint32_t width,
                                                 std::uint32_t height) {
  std::vector<EscalationReason> out;
  if (!vote.focal_px) out.push_back(EscalationReason::NoConsensus);
  // The rotation grid starts at 0.3·max(width, height); a consensus this close to it is railed.
  const double rail = static_cast<double>(std::max(width, height)) * 0.3169977075051292;
  // With 4000 × 3000 the rail is about 1267.9908, so 1267.99 counts as railed and 1268 does not.
  // The rule applies only when the rotation family carried the consensus.
  if (vote.family == focal_vote::VoteFamily::Rotation && vote.rotation_focal_px &&
      rail >= *vote.rotation_focal_px)
    out.push_back(EscalationReason::RotationRailed);
  if (vote.family_disagreement && *vote.family_disagreement > 0.25)
    out.push_back(EscalationReason::FamilyDisagreement);
  if (vote.n_pool <= 9) out.push_back(EscalationReason::ThinPool);
  return out;
}

IntrinsicsEstimate estimate_from_vote(FocalVoteResult vote, std::optional<FocalVoteResult> screening,
                                      std::optional<std::vector<EscalationReason>> escalation,
                                      std::uint32_t width, std::uint32_t height,
                                      std::size_t min_rotation_mass) {
  IntrinsicsEstimate e;
  e.camera_model = vote.camera_model;
  e.focal_px = vote.focal_px;
  // `confirmed` stays absent for a lone column or another verdict, which is different from false.
  // One certified rotation vote against a minimum of 2 gives false; a minimum of 0 confirms any
  // fisheye verdict that has its column.
  if (vote.columns.size() >= 2 && vote.camera_model == CameraModel::EquidistantFisheye) {
    const ColumnDiagnostics* fisheye = first_column(vote, CameraModel::EquidistantFisheye);
    e.confirmed = fisheye != nullptr && fisheye->n_certified_rotation >= min_rotation_mass;
  }
  if (vote.camera_model)
    if (const ColumnDiagnostics* c = first_column(vote, *vote.camera_model))
      for (const ScanVote& v : c->scan_votes)
        if (v.certified) e.verdict_votes.push_back(v);

  const double cx = 0.5 * width, cy = 0.5 * height;
  if (e.confirmed == true) {
    // A confirmed fisheye without a focal leaves the camera absent; it does not fall back to a
    // pinhole.
    if (vote.focal_px)
      e.camera =
          CameraIntrinsics{lens::CameraModel::EquidistantFisheye{*vote.focal_px, cx, cy}, width, height};
  } else {
    // The raw pinhole focal: a fisheye reading must not size a pinhole camera.
    std::optional<double> pinhole_focal;
    // Screening takes precedence even when it has no focal or the two-column verdict is pinhole,
    // so the camera's focal can differ from `focal_px`. Without it, a pinhole verdict uses the
    // vote's own focal, which needs no column; otherwise the pinhole column is read, say 900 where
    // the fisheye verdict reported 640.
    if (screening) {
      pinhole_focal = screening->focal_px;
    } else if (vote.camera_model == CameraModel::Pinhole) {
      pinhole_focal = vote.focal_px;
    } else if (const ColumnDiagnostics* p = first_column(vote, CameraModel::Pinhole)) {
      pinhole_focal = p->focal_px;
    }
    if (pinhole_focal)
      e.camera = CameraIntrinsics{lens::CameraModel::SimplePinhole{*pinhole_focal, cx, cy}, width, height};
  }
  e.escalation = std::move(escalation);
  e.screening_vote = std::move(screening);
  // Moved last: the column pointers and the copied fields above all read from `vote`.
  e.vote = std::move(vote);
  return e;
}

IntrinsicsEstimate estimate_intrinsics(std::span<const std::uint32_t> cluster_starts,
                                       std::span<const std::uint32_t> member_images,
                                       std::span<const std::array<float, 2>> member_positions,
                                       std::uint32_t width, std::uint32_t height,
                                       const EstimateIntrinsicsOptions& options) {
  // Both votes of an automatic run share the seed and the displacement limit, so they differ only
  // in their columns.
  const auto run = [&](std::vector<CameraModel> columns) {
    FocalVoteOptions o;
    o.seed = options.seed;
    o.epipolar_min_disp_frac = options.epipolar_min_disp_frac;
    o.columns = std::move(columns);
    return focal_vote::focal_vote_with_options(cluster_starts, member_images, member_positions, width, height,
                                               o);
  };
  if (!options.auto_)
    return estimate_from_vote(run(options.columns), std::nullopt, std::nullopt, width, height,
                              options.min_rotation_mass);
  // The pinhole-only vote runs no scan; the two-column vote is paid for only when it is weak.
  FocalVoteResult screening = run({CameraModel::Pinhole});
  // Computed before `screening` is moved. An empty list is still passed on as present, which tells
  // an automatic run that stood from an explicit one, where the list is absent.
  std::vector<EscalationReason> reasons = escalation_reasons(screening, width, height);
  if (reasons.empty())
    return estimate_from_vote(std::move(screening), std::nullopt, std::move(reasons), width, height,
                              options.min_rotation_mass);
  FocalVoteResult full = run({CameraModel::Pinhole, CameraModel::EquidistantFisheye});
  return estimate_from_vote(std::move(full), std::move(screening), std::move(reasons), width, height,
                            options.min_rotation_mass);
}

std::expected<IntrinsicsEstimate, MatchesInputError> estimate_intrinsics_from_matches(
    const orvane_matches_format::MatchesData& data, const EstimateIntrinsicsOptions& options) {
  const auto in = focal_vote::borrow_observations(data);
  if (!in) return std::unexpected(in.error());
  return estimate_intrinsics(in->cluster_starts, in->member_images, in->member_positions, in->width,
                             in->height, options);
}

}  // namespace orvane_core::geometry::estimate_intrinsics
