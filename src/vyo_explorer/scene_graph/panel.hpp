#pragma once

// The Scene tree: one collapsible node per loaded reconstruction with its display toggles, counts and
// groups, and the MCP row above them. It changes a node's display flags and tint in place, each with its
// Action Log row; everything else a click asks for comes back as `TreeActions` for the tab viewer.

#include <cstdint>
#include <optional>
#include <utility>

#include "vyo_explorer/scene_graph/tree_rows.hpp"

namespace vyo_explorer::state {
class AppState;
}

namespace vyo_explorer::scene_graph {

class SceneGraphPanel {
 public:
  // Draws one frame inside the current window and gives the frame's requests.
  TreeActions show(state::AppState& app);

  // Every row's rectangle of the last frame, by row id.
  Rects rects;
  CameraCountCache camera_counts;
  CountsLineCache counts_lines;
  // The last double-clicked bench item, until the shell takes it.
  std::optional<std::pair<ReconId, std::uint32_t>> edit_bench_item;
  std::optional<ImageRef> last_selected_image;
  std::uint8_t align_source = 0;
  std::uint8_t align_fit = 1;
};

// One node: its header row and, while open, its groups.
void show_node(state::AppState& app, SceneNode& node, const NodeRowContext& context, TreeOutput& tree);
void show_node_header(state::AppState& app, SceneNode& node, const NodeRowContext& context, TreeOutput& tree);
// "MCP", the endpoint's address and the call count.
void show_mcp_header(std::uint16_t port, std::uint64_t calls);

// One node's Index Files record, from its slots and source path; `building` when the running operation
// builds this node's files.
IndexFilesRows index_files_rows(const state::AppState& app, const SceneNode& node);

}  // namespace vyo_explorer::scene_graph
