/*
 * Converts the consensus refresh setting to and from its option text; an unlisted name gives none,
 * while name_of answers "per_sweep" for every value but PerMove.
 */
#include "orvane_core/patch/keypoint_subpixel/params.hpp"

namespace orvane_core::patch::keypoint_subpixel {

std::optional<ConsensusRefresh> consensus_refresh_from_name(std::string_view name) {
  if (name == "per_sweep") return ConsensusRefresh::PerSweep;
  if (name == "per_move") return ConsensusRefresh::PerMove;
  return std::nullopt;
}

std::string_view name_of(ConsensusRefresh refresh) {
  return refresh == ConsensusRefresh::PerMove ? "per_move" : "per_sweep";
}

}  // namespace orvane_core::patch::keypoint_subpixel
