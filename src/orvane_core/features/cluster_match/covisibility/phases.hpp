#pragma once

#include <array>

#include "orvane_core_base/profiling/profiling.hpp"

// The profiling accumulators of the covisibility construction, shared with the neighbourhood it builds.
namespace orvane_core::features::cluster_match::covisibility {

using orvane_core_base::profiling::Phase;

inline constinit Phase TOTAL{"total"};
inline constinit Phase CLUSTER_PASS{"cluster_pass"};
inline constinit Phase MEAN_FOLD{"mean_fold"};
inline constinit Phase NBR_ACCUM{"neighborhood_accum"};
inline constinit Phase NBR_SORT{"neighborhood_sort"};

// The five in report order, and the four leaves the overhead line subtracts from the total.
inline std::array<Phase*, 5> all_phases() {
  return {&TOTAL, &CLUSTER_PASS, &MEAN_FOLD, &NBR_ACCUM, &NBR_SORT};
}
inline std::array<const Phase*, 4> leaf_phases() {
  return {&CLUSTER_PASS, &MEAN_FOLD, &NBR_ACCUM, &NBR_SORT};
}

}  // namespace orvane_core::features::cluster_match::covisibility
