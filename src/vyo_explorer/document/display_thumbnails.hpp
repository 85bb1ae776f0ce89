#pragma once

// A node's display thumbnails, shared by reference count. Holds nothing yet: the image panels fill it in.

#include <memory>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

namespace vyo_explorer::display_thumbnails {

struct DisplayThumbnails {
  // The thumbnails embedded in the reconstruction, or null when it has none.
  static std::shared_ptr<const DisplayThumbnails> embedded(
      const orvane_core::reconstruction::ZuvoReconstruction&) {
    return nullptr;
  }
};

}  // namespace vyo_explorer::display_thumbnails
