#pragma once

// The node's context menu, each entry enabled from the refusal its operation uses, with the Align-to
// and Tint submenus; and the three index-file entries the Index Files rows reuse.

#include <string_view>

#include "vyo_explorer/scene_graph/tree_rows.hpp"

namespace vyo_explorer::scene_graph {

void node_context_menu(SceneNode& node, TreeOutput& tree);
void show_align_menu(const SceneNode& node, TreeOutput& tree);
void show_tint_menu(SceneNode& node, TreeOutput& tree);
// An "Open..." entry, refused while the node is busy; true when clicked.
bool show_open_entry(ReconId recon, std::string_view role, std::string_view hover, TreeOutput& tree);
void show_build_index_files_entry(ReconId recon, const IndexFilesRows& rows, TreeOutput& tree);
void show_close_index_files_entry(ReconId recon, const IndexFilesRows& rows, TreeOutput& tree);

// Why the display transform cannot be reset or baked: the busy sentence, or "already in its own frame".
std::optional<std::string> transform_refusal(const SceneNode& node, const std::optional<std::string>& busy);

}  // namespace vyo_explorer::scene_graph
