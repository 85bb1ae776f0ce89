/*
 * Zeroes and prints the refiner's process-wide timers and counters. Shares of time are taken
 * against TOTAL, the first entry of PHASES. The resampling counters of camera::remap are reset and
 * reported along with them, so a reset before a run and a report after it cover the same work.
 */
#include "orvane_core/patch/keypoint_subpixel/prof.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "orvane_core/camera/remap.hpp"

namespace orvane_core::patch::keypoint_subpixel::prof {

namespace profiling = orvane_core_base::profiling;

void reset() {
  for (Phase* phase : PHASES) phase->reset();
  for (auto* counter :
       {&N_SWEEPS, &N_GN_STEPS, &N_LINE_SEARCH_EVALS, &N_TILE_FALLBACKS, &N_TILES_SKIPPED_COARSE})
    counter->store(0, std::memory_order_relaxed);
  camera::remap::prof::reset();
}

std::string format_report(std::size_t patches, double wall_seconds) {
  std::string out = fmt::format(
      "[orvane-profile] refine_patch_keypoints: {} patches, wall {:.3f}s (phase times are thread-summed CPU "
      "time; % of subpixel_total)\n",
      patches, wall_seconds);
  // Held at 1 or more, since percentages are taken of it and an idle run records zero nanoseconds.
  const std::uint64_t total = std::max<std::uint64_t>(TOTAL.total_ns(), 1);
  for (const Phase* phase : PHASES)
    out += profiling::format_phase_line(*phase, total, profiling::patch_kernels_style);
  std::array<const Phase*, 11> leaves{};
  // Skips PHASES[0], the enclosing total, which is not one of its own parts. The 11 must stay one
  // less than the size of PHASES.
  for (std::size_t i = 0; i < leaves.size(); ++i) leaves[i] = PHASES[i + 1];
  out += profiling::format_overhead_line(leaves, total, "subpixel_total", profiling::patch_kernels_style);
  out += fmt::format(
      "[orvane-profile]   sweeps {}  gn-steps {}  line-search-evals {}  tile-fallbacks {}  "
      "tiles-skipped-coarse {}\n",
      N_SWEEPS.load(), N_GN_STEPS.load(), N_LINE_SEARCH_EVALS.load(), N_TILE_FALLBACKS.load(),
      N_TILES_SKIPPED_COARSE.load());
  out += camera::remap::prof::format_report();
  return out;
}

void report(std::size_t patches, double wall_seconds) {
  if (!profiling::enabled()) return;
  std::fputs(format_report(patches, wall_seconds).c_str(), stderr);
}

}  // namespace orvane_core::patch::keypoint_subpixel::prof
