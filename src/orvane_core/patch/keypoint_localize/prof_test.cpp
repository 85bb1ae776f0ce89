/*
 * Fills the global timers and counters with known values, formats one report and checks its text
 * piece by piece.
 */
#include "orvane_core/patch/keypoint_localize/prof.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace orvane_core::patch::keypoint_localize::prof {
namespace {

TEST(LocalizeProfile, ReportHasTheHeadingSixteenPhasesOverheadAndCounters) {
  // The phases and counters are process-wide, so they are cleared before use and again once the
  // text is captured, leaving nothing behind for other tests.
  reset();
  TOTAL.add(std::chrono::milliseconds(10));
  SEARCH.add(std::chrono::milliseconds(4));
  // 10 cells over 4 searches must print as 2.50 per search.
  N_SEARCH.store(4);
  N_CELLS.store(10);
  N_ROUNDS.store(3);
  N_TAIL_NO_BASIS.store(1);
  const std::string report = format_report(7, 1.23456);
  reset();
  // Searching backwards from position 0 can match only at the start, so this tests a prefix. The
  // wall time 1.23456 rounds to 1.235.
  EXPECT_EQ(
      report.rfind("[orvane-profile] localize_patch_cloud_keypoints: 7 patches, wall 1.235s (phase times are "
                   "thread-summed CPU time; % of localize_total)\n",
                   0),
      0u);
  for (const Phase* phase : PHASES)
    EXPECT_NE(report.find(std::string("[orvane-profile]   ") + phase->name() + " "), std::string::npos)
        << phase->name();
  EXPECT_NE(report.find("other/overhead"), std::string::npos);
  EXPECT_NE(report.find("(localize_total minus leaf phases)"), std::string::npos);
  EXPECT_NE(
      report.find("[orvane-profile]   rounds 3  renders 0  searches 4  cells 10 (2.50/search)  basis 0  "
                  "tail 0 (no-basis 1)  dropped: unlocalizable 0, abs-zncc 0\n"),
      std::string::npos);
  // The overhead line covers only the leaf phases: 10 ms total minus the 4 ms search.
  EXPECT_NE(report.find("    0.006s   60.0%"), std::string::npos) << report;
}

}  // namespace
}  // namespace orvane_core::patch::keypoint_localize::prof
