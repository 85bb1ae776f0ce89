/*
 * Translates member statuses to and from their names and codes, and builds the blank result of a
 * refinement. One table serves both directions, with a status's numeric value as its index.
 */
#include "orvane_core/patch/cluster_refine/params.hpp"

#include <limits>

namespace orvane_core::patch::cluster_refine {

namespace {
// The order must match the values of MemberStatus; a reordering on one side would silently change
// what a name or a stored code means.
constexpr std::array<std::string_view, 7> NAMES{
    "reference",       "kept",          "rejected_low_zncc",     "rejected_shift",
    "duplicate_image", "not_evaluated", "rejected_unlocalizable"};
}

std::string_view member_status_name(MemberStatus status) { return NAMES[static_cast<std::size_t>(status)]; }

std::optional<MemberStatus> member_status_from_code(std::uint8_t code) {
  // The check comes before the cast because member_status_name indexes the table unchecked: 6 is
  // the last valid code.
  if (code >= NAMES.size()) return std::nullopt;
  return static_cast<MemberStatus>(code);
}

std::optional<MemberStatus> member_status_from_name(std::string_view name) {
  for (std::size_t i = 0; i < NAMES.size(); ++i)
    if (NAMES[i] == name) return static_cast<MemberStatus>(i);
  return std::nullopt;
}

ClusterRefineResult ClusterRefineResult::initial(std::size_t clusters, std::size_t members) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ClusterRefineResult r;
  r.reference_members.assign(clusters, NO_REFERENCE);
  // Positions and shapes start at plain zeros, so the status is what tells an untouched member
  // apart; scores and shifts start as NaN because 0 would pass for a measured value.
  r.member_status.assign(members, MemberStatus::NotEvaluated);
  r.member_positions.assign(members * 2, 0.0);
  r.member_affine_shapes.assign(members * 4, 0.0);
  r.member_zncc.assign(members, nan);
  r.member_zncc_middle.assign(members, nan);
  r.member_zncc_grid.assign(members * 9, nan);
  r.member_shift_px.assign(members, nan);
  return r;
}

}  // namespace orvane_core::patch::cluster_refine
