/*
 * Resolves a node id, an optional item label and an observation index to an image and a pixel. The
 * checks go from node to item to observation to site, each relying on the one before, and the
 * first that fails gives the refusal. Nothing is changed.
 */
#include "vyo_explorer/mcp/bench/observation_place.hpp"

#include <fmt/format.h>

#include "vyo_explorer/mcp/bench/frame.hpp"

namespace vyo_explorer::mcp::bench {

std::expected<ObservationPlace, ToolError> observation_place(const state::AppState& app, scene::ReconId recon,
                                                             const std::optional<std::string>& label,
                                                             std::size_t observation) {
  const scene::SceneNode* node = app.node(recon);
  if (node == nullptr) return std::unexpected(ToolError("That reconstruction is no longer loaded."));
  std::optional<std::string> item = label ? label : app.focused_item_label(recon);
  if (!item) return std::unexpected(ToolError(no_focused_item(app.nodes, recon)));
  const auto& bench = node->history.current_version().bench;
  // A node may have no bench at all; that is treated like an empty one, so the caller gets the
  // same sentence as for an unknown label.
  const orvane_core::bench::SharedTrack track = bench ? bench->track(*item) : nullptr;
  if (!track) {
    return std::unexpected(ToolError(
        no_such_item(bench ? std::span(bench->entries()) : std::span<const orvane_core::bench::BenchEntry>(), *item)));
  }
  // The index is unsigned, so this one comparison covers the whole range, an empty track included.
  if (observation >= track->observations.size()) {
    return std::unexpected(ToolError(fmt::format("{} has {} observations; there is no observation {}.", *item,
                                                 track->observations.size(), observation)));
  }
  const orvane_core::bench::Observation& o = track->observations[observation];
  const auto site = o.site();
  if (!site) {
    return std::unexpected(ToolError(fmt::format(
        "Observation {} of {} has no place in its image yet -- nothing has measured it and it carries no seed. "
        "sight_bench_observation places it.",
        observation, *item)));
  }
  return ObservationPlace{recon, o.image, {float((*site)[0]), float((*site)[1])}};
}

}  // namespace vyo_explorer::mcp::bench
