#pragma once

// The far-field refit's outcomes and its grouping of a reading's views: the queried patch and each view's
// samples at the peak, correlated pair by pair and merged by average linkage.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "orvane_core/bench/nearby/patch_read.hpp"

namespace orvane_core::bench::nearby {

enum class RefitOutcome : std::uint8_t {
  Agrees = 0,
  Grouped = 1,
  Unsplit = 2,
  Stands = 3,
  Moved = 4,
  MovedRejected = 5,
  OffTheImage = 6,
  Failed = 7
};
// "agrees", "grouped", "unsplit", "stands", "moved", "moved, rejected", "off the image", "failed".
std::string_view name_of(RefitOutcome outcome);
// Whether a reading with this outcome is kept.
bool kept(RefitOutcome outcome);

// The (n + 1) × (n + 1) similarities, row-major, of the queried patch (view 0) and views 1 … n: the read's
// samples at `distance` in the given columns of read.images. The middle 25 samples, or all 121 when the
// queried middle is flat; each vector centred and scaled to unit norm, so a dot product is a ZNCC. The
// read must carry its samples.
std::vector<double> view_similarities(const PatchRead& read, std::size_t distance,
                                      std::span<const std::size_t> columns, bool middle_flat);

struct ViewGroups {
  std::vector<std::vector<std::size_t>> groups;  // members as view indexes, in their final order
  std::size_t query_group = 0;                   // the first group holding view 0
  std::vector<double> query_middle;              // view 0's similarity with views 1 … n
  std::size_t left_out = 0;                      // n + 1 minus the size of view 0's group
  std::optional<double> group_middle;            // view 0's mean similarity within its group
};

// Average linkage from one group per view: while two groups or more, merge the pair (a before b) of the
// highest mean similarity (the first pair on ties) when that mean reaches group_cut, b's members after a's.
ViewGroups group_views(std::span<const double> similarities, std::size_t views, double group_cut);

}  // namespace orvane_core::bench::nearby
