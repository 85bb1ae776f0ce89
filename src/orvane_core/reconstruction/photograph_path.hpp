#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_core::reconstruction {

// The photograph of an image: the workspace directory joined with the image's name. Nothing for an empty
// name, an absolute one or one holding a ".." component, so that no path leads out of the workspace (such
// an image has no photograph). An image index past the images is a contract break.
std::optional<std::filesystem::path> photograph_path_for_image(const ZuvoReconstruction& reconstruction,
                                                               std::uint32_t image_index);

}  // namespace orvane_core::reconstruction
