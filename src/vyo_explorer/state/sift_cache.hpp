#pragma once

// The viewer's cache of `.sift` keypoints: per image, the positions and affine shapes of the leading
// features, read once on the window thread and kept while the viewer runs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <unordered_map>
#include <vector>

#include "orvane_progress/progress.hpp"
#include "vyo_explorer/document/scene_node.hpp"

namespace vyo_explorer::state {

struct SeededHash;

struct CachedSiftFeatures {
  std::vector<std::array<float, 2>> positions_xy;                   // file order
  std::vector<std::array<std::array<float, 2>, 2>> affine_shapes;  // row-major 2x2
  // How many leading features this entry stands for: at least what was asked when it was filled,
  // even when the file holds fewer.
  std::size_t count = 0;
  // The file as it was read; a file rewritten since is read again.
  std::uintmax_t file_size = 0;
  std::filesystem::file_time_type modified{};
};

using SiftCache = std::unordered_map<scene::ImageRef, CachedSiftFeatures, SeededHash>;

// The entry for (recon, image) holding at least `wanted` leading features, reading the image's `.sift`
// file when the cache lacks them or the file changed; null when the file cannot be read (a warning is
// logged and any older entry stays). Window thread only.
const CachedSiftFeatures* ensure_sift_cached(SiftCache& cache, const scene::ZuvoReconstruction& reconstruction,
                                             scene::ReconId recon, std::uint32_t image, std::size_t wanted,
                                             const orvane_progress::Progress& progress);

// Reads into the cache, image by image, the leading features the track of point `point` of the node's
// current version uses; nothing when its keypoints are held inline. Window thread only.
void warm_track_features(SiftCache& cache, const scene::SceneNode& node, std::uint32_t point,
                         const orvane_progress::Progress& progress);

}  // namespace vyo_explorer::state
