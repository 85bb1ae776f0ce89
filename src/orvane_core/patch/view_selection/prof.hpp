#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "orvane_core_base/profiling/profiling.hpp"

// View selection's process-wide profiling timers and counters; they advance only while profiling is on.
namespace orvane_core::patch::view_selection::prof {

using orvane_core_base::profiling::Phase;

inline constinit Phase SELECT_TOTAL{"select_total"};
inline constinit Phase REFERENCE_BUILD{"reference_build"};
inline constinit Phase REF_SUPPORT{"ref_support"};
inline constinit Phase REF_RENDER{"ref_render"};
inline constinit Phase REF_CONSENSUS{"ref_consensus"};
inline constinit Phase TRACK_ZNCC{"track_zncc"};
inline constinit Phase CANDIDATE_ZNCC{"candidate_zncc"};
inline constinit Phase ZNCC_RENDER{"zncc_render"};
inline constinit Phase AFFINE_MAP{"affine_map"};
inline constinit Phase ZNCC_AFFINE{"zncc_affine"};
inline constinit Phase ZNCC_DOT{"zncc_dot"};

// Every timer, in report order.
inline constexpr std::array<Phase*, 11> PHASES{
    &SELECT_TOTAL,   &REFERENCE_BUILD, &REF_SUPPORT, &REF_RENDER,  &REF_CONSENSUS, &TRACK_ZNCC,
    &CANDIDATE_ZNCC, &ZNCC_RENDER,     &AFFINE_MAP,  &ZNCC_AFFINE, &ZNCC_DOT};

inline std::atomic<std::uint64_t> VERBATIM{0};  // selections that admitted the track views as they are
inline std::atomic<std::uint64_t> CANDIDATES_SCORED{0};
inline std::atomic<std::uint64_t> CANDIDATES_ADMITTED{0};
inline std::atomic<std::uint64_t> AFFINE_SCORED{0};         // scores through an affine map
inline std::atomic<std::uint64_t> AFFINE_LEVEL_ABOVE_0{0};  // of those, at a pyramid level above 0
inline std::atomic<std::uint64_t> AFFINE_FALLBACKS{0};      // affine maps that could not be made

// Adds 1 to a counter when profiling is on.
inline void count(std::atomic<std::uint64_t>& counter) {
  if (orvane_core_base::profiling::enabled()) counter.fetch_add(1);
}

// Zeroes every timer and counter of this profile (not the resampling counters).
void reset();

// The report of a cloud selection over `patches` patches that took `wall_seconds`, whatever the switch
// says: the heading, the 11 timer lines against select_total, the overhead of reference_build, track_zncc and
// candidate_zncc, the counters, then the resampling report.
std::string format_report(std::size_t patches, double wall_seconds);
// Writes format_report to standard error when profiling is on.
void report(std::size_t patches, double wall_seconds);

}  // namespace orvane_core::patch::view_selection::prof
