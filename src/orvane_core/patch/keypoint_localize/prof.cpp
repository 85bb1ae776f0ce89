/*
 * Resets and prints the localiser's global timers and counters. format_report builds the whole
 * text from their current values and appends the resampling report, while report adds the
 * profiling switch and the output stream.
 */
#include "orvane_core/patch/keypoint_localize/prof.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "orvane_core/camera/remap.hpp"

namespace orvane_core::patch::keypoint_localize::prof {

namespace profiling = orvane_core_base::profiling;

void reset() {
  for (Phase* phase : PHASES) phase->reset();
  // The counters are listed by hand, so a new one has to be added here or it carries its count
  // into the next run.
  for (auto* counter : {&N_ROUNDS, &N_RENDER, &N_SEARCH, &N_CELLS, &N_BASIS, &N_TAIL, &N_TAIL_NO_BASIS,
                        &N_DROP_UNLOCALIZABLE, &N_DROP_ABS_ZNCC})
    counter->store(0);
}

std::string format_report(std::size_t patches, double wall_seconds) {
  std::string out = fmt::format(
      "[orvane-profile] localize_patch_cloud_keypoints: {} patches, wall {:.3f}s (phase times are "
      "thread-summed CPU time; % of localize_total)\n",
      patches, wall_seconds);
  // At least 1 ns, so the percentages have a nonzero divisor when nothing was timed.
  const std::uint64_t total = std::max<std::uint64_t>(TOTAL.total_ns(), 1);
  for (const Phase* phase : PHASES)
    out += profiling::format_phase_line(*phase, total, profiling::patch_kernels_style);
  // The time of these phases is subtracted from the total to give the overhead line; listing a
  // phase together with one nested in it would subtract the same time twice.
  const std::array<const Phase*, 6> leaves{&BASIS_PICK, &RENDER, &ZNORM, &TEMPLATE_GRAM, &TEMPLATE, &SEARCH};
  out += profiling::format_overhead_line(leaves, total, "localize_total", profiling::patch_kernels_style);
  const std::uint64_t searches = N_SEARCH.load(), cells = N_CELLS.load();
  const double per_search = searches == 0 ? 0.0 : static_cast<double>(cells) / static_cast<double>(searches);
  out += fmt::format(
      "[orvane-profile]   rounds {}  renders {}  searches {}  cells {} ({:.2f}/search)  basis {}  tail {} "
      "(no-basis {})  dropped: unlocalizable {}, abs-zncc {}\n",
      N_ROUNDS.load(), N_RENDER.load(), searches, cells, per_search, N_BASIS.load(), N_TAIL.load(),
      N_TAIL_NO_BASIS.load(), N_DROP_UNLOCALIZABLE.load(), N_DROP_ABS_ZNCC.load());
  out += camera::remap::prof::format_report();
  return out;
}

void report(std::size_t patches, double wall_seconds) {
  if (!profiling::enabled()) return;
  std::fputs(format_report(patches, wall_seconds).c_str(), stderr);
}

}  // namespace orvane_core::patch::keypoint_localize::prof
