/*
 * Turns cluster refinement's process-wide timers and counters into the text of the profile report.
 * The counters accumulate until reset clears them, so a caller has to reset before the work it
 * wants measured and ask for the report after that work has ended. format_report reads the figures
 * without changing them, and report sends that text to standard error.
 */
#include "orvane_core/patch/cluster_refine/prof.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace orvane_core::patch::cluster_refine::prof {

namespace profiling = orvane_core_base::profiling;

namespace {
// The list reset walks: a counter missing here would carry its count over into the next profiled
// call.
std::array<std::atomic<std::uint64_t>*, 10> counters() {
  return {&N_MEMBERS,     &N_GATED,        &N_GATE_REJECTED, &N_REFINES,   &N_EVALS,
          &N_TILE_BUILDS, &N_TILE_SAMPLES, &N_EVALS_SHIFT,   &N_EVALS_SIM, &N_EVALS_AFFINE};
}

// A call that started no fits prints 0.0 per refine instead of dividing by zero.
double ratio(std::uint64_t a, std::uint64_t b) {
  return b == 0 ? 0.0 : static_cast<double>(a) / static_cast<double>(b);
}
}  // namespace

void reset() {
  for (Phase* phase : PHASES) phase->reset();
  for (auto* counter : counters()) counter->store(0, std::memory_order_relaxed);
}

std::string format_report(std::size_t clusters, double wall_seconds) {
  std::string out = fmt::format(
      "[orvane-profile] refine_cluster_patches: {} clusters, wall {:.3f}s (phase times are thread-summed "
      "CPU time; % of cluster_total)\n",
      clusters, wall_seconds);
  // At least 1 ns, so the shares stay defined when no cluster was timed.
  const std::uint64_t total = std::max<std::uint64_t>(CLUSTER_TOTAL.total_ns(), 1);
  for (const Phase* phase : PHASES)
    out += profiling::format_phase_line(*phase, total, profiling::patch_kernels_style);
  // refine_cluster times these four one after another inside cluster_total, so they can be summed
  // against it.
  const std::array<const Phase*, 4> leaves{&GATE_SAMPLE, &GATE_SCORE, &BUILD_TEMPLATE, &REFINE_MEMBER};
  out += profiling::format_overhead_line(leaves, total, "cluster_total", profiling::patch_kernels_style);
  const std::uint64_t refines = N_REFINES.load();
  const std::uint64_t builds = N_TILE_BUILDS.load();
  out += fmt::format(
      "[orvane-profile]   members {}  gated {} (rejected {})  refines {}  evals {} ({:.1f}/refine)  tile "
      "builds {} ({:.1f} px/build)\n",
      N_MEMBERS.load(), N_GATED.load(), N_GATE_REJECTED.load(), refines, N_EVALS.load(),
      ratio(N_EVALS.load(), refines), builds, ratio(N_TILE_SAMPLES.load(), builds));
  out += fmt::format(
      "[orvane-profile]   evals by stage: shift {} ({:.1f}/refine)  sim {} ({:.1f}/refine)  affine {} "
      "({:.1f}/refine)\n",
      N_EVALS_SHIFT.load(), ratio(N_EVALS_SHIFT.load(), refines), N_EVALS_SIM.load(),
      ratio(N_EVALS_SIM.load(), refines), N_EVALS_AFFINE.load(), ratio(N_EVALS_AFFINE.load(), refines));
  return out;
}

void report(std::size_t clusters, double wall_seconds) {
  if (!profiling::enabled()) return;
  std::fputs(format_report(clusters, wall_seconds).c_str(), stderr);
}

}  // namespace orvane_core::patch::cluster_refine::prof
