#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "orvane_core_base/profiling/profiling.hpp"

// The localiser's process-wide profiling timers and event counters. They advance only while profiling is
// on; they are zeroed at the start of each profiled cloud call, so two such calls at once mix their figures.
namespace orvane_core::patch::keypoint_localize::prof {

using orvane_core_base::profiling::Phase;

inline constinit Phase TOTAL{"localize_total"};
inline constinit Phase TAIL_REGISTER{"tail_register"};
inline constinit Phase BASIS_PICK{"basis_pick"};
inline constinit Phase RENDER{"render_context"};
inline constinit Phase RENDER_PROJECT{"render_project"};
inline constinit Phase RENDER_SVD{"render_svd"};
inline constinit Phase RENDER_REMAP{"render_remap"};
inline constinit Phase RENDER_MEAN{"render_mean"};
inline constinit Phase RENDER_CENTER{"render_center"};
inline constinit Phase ZNORM{"znormalize"};
inline constinit Phase TEMPLATE_GRAM{"loo_gram"};
inline constinit Phase TEMPLATE{"loo_template"};
inline constinit Phase SEARCH{"search_shift"};
inline constinit Phase SEARCH_ACC{"search_acc"};
inline constinit Phase SEARCH_COMBINE{"search_combine"};
inline constinit Phase SEARCH_ARGMAX{"search_argmax"};

// Every phase, in report order.
inline constexpr std::array<Phase*, 16> PHASES{
    &TOTAL,        &TAIL_REGISTER, &BASIS_PICK,     &RENDER,       &RENDER_PROJECT, &RENDER_SVD,
    &RENDER_REMAP, &RENDER_MEAN,   &RENDER_CENTER,  &ZNORM,        &TEMPLATE_GRAM,  &TEMPLATE,
    &SEARCH,       &SEARCH_ACC,    &SEARCH_COMBINE, &SEARCH_ARGMAX};

inline std::atomic<std::uint64_t> N_ROUNDS{0};
inline std::atomic<std::uint64_t> N_RENDER{0};
inline std::atomic<std::uint64_t> N_SEARCH{0};
inline std::atomic<std::uint64_t> N_CELLS{0};  // hill-climb cells scored
inline std::atomic<std::uint64_t> N_BASIS{0};
inline std::atomic<std::uint64_t> N_TAIL{0};
inline std::atomic<std::uint64_t> N_TAIL_NO_BASIS{0};
inline std::atomic<std::uint64_t> N_DROP_UNLOCALIZABLE{0};
inline std::atomic<std::uint64_t> N_DROP_ABS_ZNCC{0};

// Adds n to a counter when profiling is on.
inline void count(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
  if (orvane_core_base::profiling::enabled()) counter.fetch_add(n);
}

// The start of a step timed with Phase::record: the clock only while profiling is on.
inline Phase::Clock::time_point start_time() {
  return orvane_core_base::profiling::enabled() ? Phase::Clock::now() : Phase::Clock::time_point{};
}

// Zeroes every phase and counter of this module (not the resampling counters).
void reset();

// The localisation report of a cloud of `patches` patches that took `wall_seconds`, whatever the switch
// says: the heading, the 16 phase lines against localize_total, the overhead of the six leaf phases, the
// counters, then the resampling report.
std::string format_report(std::size_t patches, double wall_seconds);
// Writes format_report to standard error when profiling is on.
void report(std::size_t patches, double wall_seconds);

}  // namespace orvane_core::patch::keypoint_localize::prof
