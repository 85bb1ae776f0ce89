#pragma once

#include <expected>

#include "orvane_core/patch/cloud/patch_cloud.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_progress/progress.hpp"

namespace orvane_core::edit {

using orvane_core::reconstruction::ReconstructionError;
using orvane_core::reconstruction::ZuvoReconstruction;

// A copy of a SiftFiles reconstruction that carries its keypoints, image digests and patch frames
// inline, so that it no longer needs the `.sift` files. The content hash is reset. Reads each `.sift`
// file at most twice (positions, unless already filled in, and metadata).
std::expected<ZuvoReconstruction, ReconstructionError> to_embedded_patches(const ZuvoReconstruction& r,
                                                                           const patch::cloud::NormalPolicy& normal,
                                                                           const patch::cloud::ExtentPolicy& extent,
                                                                           const orvane_progress::Progress& progress);

}  // namespace orvane_core::edit
