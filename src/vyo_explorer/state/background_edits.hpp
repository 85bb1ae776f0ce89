#pragma once

// The whole-reconstruction edits that run on the background slot: what their jobs capture on the window
// thread, and the pieces the job bodies share.

#include <optional>
#include <string>
#include <utility>

#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core/reconstruction/edited/row_map.hpp"
#include "orvane_core/patch/keypoint_subpixel/fuse_patch_bitmaps.hpp"
#include "orvane_progress/progress.hpp"

namespace vyo_explorer::state::background_edits {

// The plain reconstruction a job works on: the materialised value (with its map) when the overlay holds
// edits, else nothing and the base is used as it is.
struct Materialised {
  std::optional<std::pair<orvane_core::reconstruction::ZuvoReconstruction, orvane_core::reconstruction::RowMap>> value;
  const orvane_core::reconstruction::ZuvoReconstruction& reconstruction(
      const orvane_core::reconstruction::EditedReconstruction& edited) const {
    return value ? value->first : edited.base();
  }
};
// Opens the phase "materialise" only when there is something to materialise.
Materialised materialise(const orvane_core::reconstruction::EditedReconstruction& edited,
                         const orvane_progress::Progress& progress);

// The materialisation's map followed by `then` (when given); one identity member when there is neither.
orvane_core::reconstruction::PointMap composed(Materialised& materialised,
                                               std::optional<orvane_core::reconstruction::PointMap> then);

// Stores rendered display bitmaps as the reconstruction's patch-bitmap column.
void set_patch_bitmaps(orvane_core::reconstruction::ZuvoReconstruction& r,
                       orvane_core::patch::keypoint_subpixel::PatchBitmaps bitmaps);

}  // namespace vyo_explorer::state::background_edits
