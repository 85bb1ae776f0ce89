#pragma once

// A node's display thumbnails, shared by reference count: one 128 × 128 RGB square per image.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "orvane_core/camera/photograph_cache.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_progress/progress.hpp"

namespace vyo_explorer::display_thumbnails {

struct DisplayThumbnails {
  std::vector<std::uint8_t> rgb;  // images × 128 × 128 × 3
  std::size_t images = 0;
  std::size_t from_sift = 0;
  std::size_t from_photographs = 0;
  std::size_t placeholders = 0;

  // The thumbnails embedded in the reconstruction, or null when it has none.
  static std::shared_ptr<const DisplayThumbnails> embedded(
      const orvane_core::reconstruction::ZuvoReconstruction&) {
    return nullptr;
  }
  // One thumbnail per image from its `.sift` file, its photograph or a placeholder; stops when cancelled.
  static std::expected<DisplayThumbnails, orvane_progress::Cancelled> build(
      const orvane_core::reconstruction::ZuvoReconstruction& reconstruction,
      orvane_core::camera::photograph_cache::PhotographCache& cache, const orvane_progress::Progress& progress);
};

}  // namespace vyo_explorer::display_thumbnails
