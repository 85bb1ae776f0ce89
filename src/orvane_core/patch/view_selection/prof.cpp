/*
 * Zeroes, formats and prints the profile of view selection. The phases and counters are
 * process-wide and filled by the scoring and reference code, so reset has to come before the run
 * that a report should describe.
 */
#include "orvane_core/patch/view_selection/prof.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "orvane_core/camera/remap.hpp"

namespace orvane_core::patch::view_selection::prof {

namespace profiling = orvane_core_base::profiling;

void reset() {
  for (Phase* phase : PHASES) phase->reset();
  for (auto* counter : {&VERBATIM, &CANDIDATES_SCORED, &CANDIDATES_ADMITTED, &AFFINE_SCORED,
                        &AFFINE_LEVEL_ABOVE_0, &AFFINE_FALLBACKS})
    counter->store(0);
}

std::string format_report(std::size_t patches, double wall_seconds) {
  std::string out = fmt::format(
      "[orvane-profile] select_patch_cloud_views: {} patches, wall {:.3f}s (phase times are thread-summed "
      "CPU "
      "time; % of select_total)\n",
      patches, wall_seconds);
  // At least 1 ns, so that percentages of the total have a nonzero divisor even when nothing was
  // timed.
  const std::uint64_t total = std::max<std::uint64_t>(SELECT_TOTAL.total_ns(), 1);
  for (const Phase* phase : PHASES)
    out += profiling::format_phase_line(*phase, total, profiling::patch_kernels_style);
  // Only these three are set against the total, because other phases nest: zncc_dot, for one, runs
  // inside zncc_render and zncc_affine and would be counted twice.
  const std::array<const Phase*, 3> parts{&REFERENCE_BUILD, &TRACK_ZNCC, &CANDIDATE_ZNCC};
  out += profiling::format_overhead_line(parts, total, "select_total", profiling::patch_kernels_style);
  out += fmt::format(
      "[orvane-profile]   verbatim {}  candidates-scored {}  candidates-admitted {}  affine-scored {} (mip "
      "level>0: "
      "{})  affine-fallbacks {}\n",
      VERBATIM.load(), CANDIDATES_SCORED.load(), CANDIDATES_ADMITTED.load(), AFFINE_SCORED.load(),
      AFFINE_LEVEL_ABOVE_0.load(), AFFINE_FALLBACKS.load());
  out += camera::remap::prof::format_report();
  return out;
}

void report(std::size_t patches, double wall_seconds) {
  if (!profiling::enabled()) return;
  std::fputs(format_report(patches, wall_seconds).c_str(), stderr);
}

}  // namespace orvane_core::patch::view_selection::prof
