#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "orvane_core_base/profiling/profiling.hpp"

// Cluster refinement's process-wide profiling timers and counters. They advance only while profiling is
// on; two profiled calls at the same time mix their figures.
namespace orvane_core::patch::cluster_refine::prof {

using orvane_core_base::profiling::Phase;

inline constinit Phase CLUSTER_TOTAL{"cluster_total"};
inline constinit Phase GATE_SAMPLE{"gate_sample"};
inline constinit Phase GATE_SCORE{"gate_score"};
inline constinit Phase BUILD_TEMPLATE{"build_template"};
inline constinit Phase REFINE_MEMBER{"refine_member"};
inline constinit Phase TILE_BUILD{"tile_build"};
inline constinit Phase EVAL_ZNCC{"eval_zncc"};

inline constexpr std::array<Phase*, 7> PHASES{&CLUSTER_TOTAL, &GATE_SAMPLE, &GATE_SCORE, &BUILD_TEMPLATE,
                                              &REFINE_MEMBER, &TILE_BUILD,  &EVAL_ZNCC};

inline std::atomic<std::uint64_t> N_MEMBERS{0};        // seeds
inline std::atomic<std::uint64_t> N_GATED{0};          // gate readings
inline std::atomic<std::uint64_t> N_GATE_REJECTED{0};  // gate rejections
inline std::atomic<std::uint64_t> N_REFINES{0};        // member fits started
inline std::atomic<std::uint64_t> N_EVALS{0};          // windowed-ZNCC evaluations
inline std::atomic<std::uint64_t> N_TILE_BUILDS{0};
inline std::atomic<std::uint64_t> N_TILE_SAMPLES{0};  // width × height × channels of every build
inline std::atomic<std::uint64_t> N_EVALS_SHIFT{0};   // objective calls per stage
inline std::atomic<std::uint64_t> N_EVALS_SIM{0};
inline std::atomic<std::uint64_t> N_EVALS_AFFINE{0};

// Adds n to a counter when profiling is on.
inline void count(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
  if (orvane_core_base::profiling::enabled()) counter.fetch_add(n, std::memory_order_relaxed);
}

// Zeroes every timer and counter of this module.
void reset();

// The report of a call over `clusters` clusters that took `wall_seconds`, whatever the switch says.
std::string format_report(std::size_t clusters, double wall_seconds);

// Writes format_report to standard error when profiling is on.
void report(std::size_t clusters, double wall_seconds);

}  // namespace orvane_core::patch::cluster_refine::prof
