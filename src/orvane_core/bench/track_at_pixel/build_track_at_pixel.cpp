/*
 * Runs the requested members one after another and stops at the first that yields a track, which
 * then has its bitmap fused and is returned with a report. A member that refuses leaves its reason
 * and stage records in a list; that list ends up in the winner's report or, when nobody wins, in
 * the error.
 */
#include "orvane_core/bench/track_at_pixel/build_track_at_pixel.hpp"

#include "orvane_core/bench/fit.hpp"
#include "orvane_core/bench/track_at_pixel/checks.hpp"
#include "orvane_core/bench/track_at_pixel/members/clusters.hpp"
#include "orvane_core/bench/track_at_pixel/members/constellation.hpp"
#include "orvane_core/bench/track_at_pixel/members/sweep.hpp"
#include "orvane_core/bench/track_at_pixel/members/transfer.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::bench::track_at_pixel {

std::expected<EditableTrack, Refusal> run_member(CascadeMember member, const Ctx& ctx, std::uint32_t image,
                                                 const neighbourhood::Vec2& pixel,
                                                 const TrackAtPixelOptions& options,
                                                 std::vector<StageRecord>& stages) {
  switch (member) {
    case CascadeMember::Clusters:
      return members::clusters_member(ctx, image, pixel, options, stages);
    case CascadeMember::Transfer:
      return members::transfer_member(ctx, image, pixel, options, stages);
    case CascadeMember::Sweep:
      return members::sweep_member(ctx, image, pixel, options, stages);
    case CascadeMember::Constellation:
      return members::constellation_member(ctx, image, pixel, options, stages);
  }
  // Reached only by a value outside the enumerators, such as a cast integer. Without a default
  // label, compilers can warn when a new enumerator has no case.
  orvane::contract_violation("a cascade member is one of the four");
}

std::expected<std::pair<EditableTrack, TrackAtPixelReport>, TrackAtPixelError> build_track_at_pixel(
    const reconstruction::EditedReconstruction& edited, std::span<const ProjectedImage> images,
    const TrackAtPixelSources& sources, std::uint32_t image, const neighbourhood::Vec2& pixel,
    const TrackAtPixelOptions& options, const orvane_progress::Progress& progress) {
  using E = TrackAtPixelError;
  // Comes before the context is built, so from here on there is one view per image and `image` is
  // a valid index.
  if (auto bad = check_inputs(edited, images, sources, image, pixel)) return std::unexpected(std::move(*bad));
  const Ctx ctx(edited, images, sources, options.thresholds);
  std::vector<MemberRefusal> refusals;
  for (const CascadeMember member : options.members) {
    if (progress.is_cancelled()) return std::unexpected(E{E::Cancelled{}});
    const auto phase = progress.phase(name_of(member));
    // Fresh for each member, so a refusing member's records leave with its refusal and never mix
    // with the winner's.
    std::vector<StageRecord> stages;
    auto built = run_member(member, ctx, image, pixel, options, stages);
    if (built) {
      // A success is not followed by another poll: a flag raised while the winner ran does not
      // discard its track.
      EditableTrack fused = fuse_bitmap_in_place(*built, edited, images, FitOptions{});
      TrackAtPixelReport report{member, 0, std::move(stages), std::move(refusals)};
      return std::pair{std::move(fused), std::move(report)};
    }
    refusals.push_back(
        MemberRefusal{member, built.error().stage, std::move(built.error().reason), std::move(stages)});
  }
  if (progress.is_cancelled()) return std::unexpected(E{E::Cancelled{}});
  // An empty member list also ends here, with no refusals in the error.
  return std::unexpected(E{E::Refused{std::move(refusals)}});
}

}  // namespace orvane_core::bench::track_at_pixel
