#pragma once

#include <cstddef>
#include <span>
#include <vector>

// The choice of the consensus basis: which views of a patch congeal against each other when a patch has
// more views than the basis cap.
namespace orvane_core::patch::keypoint_localize::basis {

// One flag per view, true for basis members. Views rank by descending score, NaN after every number,
// ties by position. k = 0 or k ≥ the view count marks every view. With force_track the best track views
// take the seats first and non-track views fill the rest; otherwise the whole ranking fills all k seats.
std::vector<bool> select_basis(std::span<const double> scores, const std::vector<bool>& track, std::size_t k,
                               bool force_track, bool strided);

// Marks up to `seats` of the ranked candidate positions in `members`: in rank order, or strided
// (ranks 0, step, 2·step, … with step = ceil(count / seats), then the unmarked ones in rank order).
void fill_seats(std::span<const std::size_t> ranked, std::size_t seats, bool strided,
                std::vector<bool>& members);

}  // namespace orvane_core::patch::keypoint_localize::basis
