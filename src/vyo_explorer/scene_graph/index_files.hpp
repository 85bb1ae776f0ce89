#pragma once

// The Index Files group: the SIFT index and the cluster-patch file beside the node's .zuvo, each with
// its state, where it lies or would be written, and menus to build, open and close them.

#include <functional>
#include <string_view>

#include "vyo_explorer/scene_graph/tree_rows.hpp"

namespace vyo_explorer::scene_graph {

void show_index_files_group(const SceneNode& node, TreeOutput& tree);
// One file's row: a strip with the text `hover` makes and the menu `menu` fills, then the title and the status.
void index_files_row(RowId id, std::string_view title, std::string_view status, IndexFileState level,
                     const std::function<std::string()>& hover, TreeOutput& tree,
                     const std::function<void()>& menu);

// "<stem>-sift-index.kdf" and "<stem>-cluster-patches.matches" beside the node's file; nothing without one.
std::optional<std::string> default_sift_index_path(const SceneNode& node);
std::optional<std::string> default_cluster_patches_path(const SceneNode& node);

}  // namespace vyo_explorer::scene_graph
