#pragma once

// The Points group (the live count with its two toggles, the selected and hovered point) and the two
// bench groups, one per stage, with the focus mark and the Discard and Clear the Bench menus.

#include <string_view>

#include "orvane_core/bench/track.hpp"
#include "vyo_explorer/scene_graph/tree_rows.hpp"

namespace vyo_explorer::scene_graph {

void show_points_group(SceneNode& node, const NodeRowContext& context, TreeOutput& tree);
void show_bench_stage_group(const SceneNode& node, TreeOutput& tree, orvane_core::bench::StageKind stage,
                            std::string_view key);

}  // namespace vyo_explorer::scene_graph
