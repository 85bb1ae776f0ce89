#pragma once

// The thumbnails a node shows in the image panels. Holds nothing yet: the image panels fill it in.

#include <memory>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

namespace vyo_explorer::state {

struct DisplayThumbnails {
  // The thumbnails embedded in the reconstruction, or null when it has none.
  static std::shared_ptr<const DisplayThumbnails> embedded(
      const orvane_core::reconstruction::ZuvoReconstruction&) {
    return nullptr;
  }
};

}  // namespace vyo_explorer::state
