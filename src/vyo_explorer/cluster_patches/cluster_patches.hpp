#pragma once

// The cluster-patch file kept beside a saved reconstruction: its name, what the viewer reads back from
// it, the key that ties it to the SIFT index open beside it, and whether it still fits. Nothing here
// touches the model.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "vyo_explorer/cluster_patches/open_file.hpp"
#include "vyo_explorer/document/scene_node.hpp"
#include "vyo_explorer/sift_index/open_index.hpp"

namespace vyo_explorer::cluster_patches {

// dir/<stem>-cluster-patches.matches beside the node's source file; none without a source path or a stem.
std::optional<std::filesystem::path> cluster_patches_path(const scene::SceneNode& node);

// The metadata and image names of the file; "Cannot open <path>: <cause>" when it cannot be read.
std::expected<FileFacts, std::string> read_facts(const std::filesystem::path& path);

// The open index's path, content hash text and whether it is current; none without an open index.
std::optional<IndexKey> index_key(const std::optional<sift_index::SiftIndex>& slot);

// Why the file no longer fits the reconstruction and the SIFT index open now, or none when it does.
std::optional<std::string> staleness(const std::filesystem::path& path, const FileFacts& facts,
                                     const scene::ZuvoReconstruction& reconstruction,
                                     const std::optional<sift_index::SiftIndex>& index);

}  // namespace vyo_explorer::cluster_patches
