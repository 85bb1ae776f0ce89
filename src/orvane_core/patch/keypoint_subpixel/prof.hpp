#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "orvane_core_base/profiling/profiling.hpp"

// The sub-pixel refiner's process-wide profiling timers and counters; they advance only while profiling
// is on, and two profiled calls at the same time mix their figures.
namespace orvane_core::patch::keypoint_subpixel::prof {

using orvane_core_base::profiling::Phase;

inline constinit Phase TOTAL{"subpixel_total"};
inline constinit Phase TILE_PRERENDER{"tile_prerender"};
inline constinit Phase VALUE_READ{"value_read"};
inline constinit Phase GRAD_READ{"gn_grad_read"};
inline constinit Phase VALUE_RENDER{"value_render"};
inline constinit Phase GRAD_RENDER{"gn_grad_render"};
inline constinit Phase ZNORM{"znormalize"};
inline constinit Phase CONSENSUS_BUILD{"consensus_build"};
inline constinit Phase CONSENSUS_UPDATE{"consensus_update"};
inline constinit Phase JACOBIAN{"gn_jacobian"};
inline constinit Phase ECC_SCORE{"ecc_score"};
inline constinit Phase STACK_FUSE{"repr_stack_fuse"};

inline constexpr std::array<Phase*, 12> PHASES{
    &TOTAL, &TILE_PRERENDER,  &VALUE_READ,       &GRAD_READ, &VALUE_RENDER, &GRAD_RENDER,
    &ZNORM, &CONSENSUS_BUILD, &CONSENSUS_UPDATE, &JACOBIAN,  &ECC_SCORE,    &STACK_FUSE};

inline std::atomic<std::uint64_t> N_SWEEPS{0};
inline std::atomic<std::uint64_t> N_GN_STEPS{0};
inline std::atomic<std::uint64_t> N_LINE_SEARCH_EVALS{0};
inline std::atomic<std::uint64_t> N_TILE_FALLBACKS{0};
inline std::atomic<std::uint64_t> N_TILES_SKIPPED_COARSE{0};

// Adds one to a counter when profiling is on.
inline void count(std::atomic<std::uint64_t>& counter) {
  if (orvane_core_base::profiling::enabled()) counter.fetch_add(1, std::memory_order_relaxed);
}

// Zeroes the twelve phases, the five counters and the resampling counters.
void reset();
// The heading, the phase lines against subpixel_total, the overhead of the eleven inner phases, the counters
// and the resampling report, whatever the switch says.
std::string format_report(std::size_t patches, double wall_seconds);
// Writes format_report to standard error when profiling is on.
void report(std::size_t patches, double wall_seconds);

}  // namespace orvane_core::patch::keypoint_subpixel::prof
