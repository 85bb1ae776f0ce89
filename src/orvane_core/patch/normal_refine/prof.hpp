#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "orvane_core_base/profiling/profiling.hpp"

// The normal refinement's process-wide profiling timers and event counters. They advance only while
// profiling is on; two profiled calls at the same time mix their figures.
namespace orvane_core::patch::normal_refine::prof {

using orvane_core_base::profiling::Phase;

inline constinit Phase TOTAL{"refine_total"};
inline constinit Phase WARP{"warp_from_patch"};
inline constinit Phase SVD{"warp_svd"};
inline constinit Phase REMAP{"remap"};
inline constinit Phase ZNORM{"gather_znorm"};
inline constinit Phase CONSENSUS{"consensus_phi"};
inline constinit Phase MASK{"valid_mask"};
inline constinit Phase CACHE_MAP{"cache_map"};
inline constinit Phase CACHE_RESAMPLE{"cache_resample"};
inline constinit Phase CACHE_ZNORM{"cache_znorm"};
inline constinit Phase CACHE_CONSENSUS{"cache_consensus"};
inline constinit Phase CACHE_PACK{"cache_pack"};
inline constinit Phase CACHE_SETUP{"cache_setup"};
inline constinit Phase SUBSET{"view_subset"};
inline constinit Phase IRLS_XBAR{"irls_xbar"};
inline constinit Phase IRLS_RESID{"irls_resid"};
inline constinit Phase IRLS_REWEIGHT{"irls_reweight"};
inline constinit Phase CONS_FINAL{"cons_final"};
inline constinit Phase CONFIDENCE{"confidence"};
inline constinit Phase PRERENDER{"cache_prerender"};

// Every phase, in report order.
inline constexpr std::array<Phase*, 20> PHASES{
    &TOTAL,     &WARP,           &SVD,           &REMAP,           &ZNORM,      &CONSENSUS,   &MASK,
    &CACHE_MAP, &CACHE_RESAMPLE, &CACHE_ZNORM,   &CACHE_CONSENSUS, &CACHE_PACK, &CACHE_SETUP, &SUBSET,
    &IRLS_XBAR, &IRLS_RESID,     &IRLS_REWEIGHT, &CONS_FINAL,      &CONFIDENCE, &PRERENDER};

inline std::atomic<std::uint64_t> N_EVAL{0};              // objective evaluations
inline std::atomic<std::uint64_t> N_RENDER{0};            // rendered views
inline std::atomic<std::uint64_t> N_REJECT{0};            // stacks refused for a missing support cell
inline std::atomic<std::uint64_t> N_SUBSET{0};            // view subsets taken
inline std::atomic<std::uint64_t> N_SUBSET_NO_ANCHOR{0};  // view subsets without an anchor view

// Adds n to a counter when profiling is on.
inline void count(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
  if (orvane_core_base::profiling::enabled()) counter.fetch_add(n, std::memory_order_relaxed);
}

// Zeroes every phase and counter of this module (not the resampling counters).
void reset();

// The refinement report of a cloud of `patches` patches that took `wall_seconds`, whatever the switch says:
// the heading, the 20 phase lines against refine_total, the overhead of the 13 leaf phases from
// warp_from_patch to view_subset, the counters, then the resampling report.
std::string format_report(std::size_t patches, double wall_seconds);
// Writes format_report to standard error when profiling is on.
void report(std::size_t patches, double wall_seconds);

}  // namespace orvane_core::patch::normal_refine::prof
