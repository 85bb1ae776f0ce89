/*
 * Clears and prints the figures that the refinement gathers in the phases and counters of its
 * header. A profiled run resets first, does its work, then reports.
 */
#include "orvane_core/patch/normal_refine/prof.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "orvane_core/camera/remap.hpp"

namespace orvane_core::patch::normal_refine::prof {

namespace profiling = orvane_core_base::profiling;

void reset() {
  for (Phase* phase : PHASES) phase->reset();
  // Relaxed stores suffice because the counters are independent tallies that order no other
  // memory.
  for (auto* counter : {&N_EVAL, &N_RENDER, &N_REJECT, &N_SUBSET, &N_SUBSET_NO_ANCHOR})
    counter->store(0, std::memory_order_relaxed);
}

std::string format_report(std::size_t patches, double wall_seconds) {
  std::string out = fmt::format(
      "[orvane-profile] refine_patch_cloud_normals: {} patches, wall {:.3f}s (phase times are thread-summed "
      "CPU "
      "time; % of refine_total)\n",
      patches, wall_seconds);
  // The floor of 1 ns keeps the percentages from dividing by zero when nothing was timed, as with
  // an empty cloud.
  const std::uint64_t total = std::max<std::uint64_t>(TOTAL.total_ns(), 1);
  for (const Phase* phase : PHASES)
    out += profiling::format_phase_line(*phase, total, profiling::patch_kernels_style);
  // Only these phases are subtracted from the total for the overhead line. The irls_*, cons_final,
  // confidence and cache_prerender phases get their own lines above but stay out of that
  // subtraction.
  const std::array<const Phase*, 13> leaves{
      &WARP,           &SVD,         &REMAP,           &ZNORM,      &CONSENSUS,   &MASK,  &CACHE_MAP,
      &CACHE_RESAMPLE, &CACHE_ZNORM, &CACHE_CONSENSUS, &CACHE_PACK, &CACHE_SETUP, &SUBSET};
  out += profiling::format_overhead_line(leaves, total, "refine_total", profiling::patch_kernels_style);
  out += fmt::format(
      "[orvane-profile]   evals {}  renders {}  support-rejects {}  view-subsets {}  subset-no-anchor {}\n",
      N_EVAL.load(), N_RENDER.load(), N_REJECT.load(), N_SUBSET.load(), N_SUBSET_NO_ANCHOR.load());
  out += camera::remap::prof::format_report();
  return out;
}

void report(std::size_t patches, double wall_seconds) {
  if (!profiling::enabled()) return;
  std::fputs(format_report(patches, wall_seconds).c_str(), stderr);
}

}  // namespace orvane_core::patch::normal_refine::prof
