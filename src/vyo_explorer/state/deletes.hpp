#pragma once

// Helpers of the deletes that other edits share.

#include <cstddef>
#include <optional>
#include <vector>

#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"

namespace vyo_explorer::state {

// Whether the overlay holds any edit: a deletion, an addition or a replacement.
bool has_overlay_edits(const orvane_core::reconstruction::EditedReconstruction& edited);

// The selected bench rows carried through an item's old-to-new observation map; deleted rows drop out.
std::vector<std::size_t> follow_bench_rows(const std::vector<std::size_t>& rows,
                                           const std::vector<std::optional<std::size_t>>& map);

}  // namespace vyo_explorer::state
