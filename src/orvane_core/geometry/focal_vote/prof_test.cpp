/*
 * Pins the bucketing of the audits and the exact text of the report. The audit test uses its own
 * local objects, while the report test writes to the global phases and therefore resets them
 * before and after, so that time left by other code in the process cannot change the expected
 * lines.
 */
#include "orvane_core/geometry/focal_vote/prof.hpp"

#include <chrono>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace orvane_core::geometry::focal_vote::prof {
namespace {

std::size_t count_lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST(ResidAudit, BucketsQuantileLabelsAndMax) {
  EXPECT_EQ(ResidAudit::bucket_of(0.0), 16);
  EXPECT_EQ(ResidAudit::bucket_of(3.0), 0);
  EXPECT_EQ(ResidAudit::bucket_of(0.05), 1);
  // The sign is ignored: −log10(2e-8) is about 7.7, and its floor is 7.
  EXPECT_EQ(ResidAudit::bucket_of(-2e-8), 7);
  EXPECT_EQ(ResidAudit::bucket_of(1e-30), 15);
  ResidAudit audit("epipolar_resid");
  EXPECT_EQ(audit.format(), "");
  for (int i = 0; i < 90; ++i) audit.record(0.0);
  // The ten non-zero values are exactly a tenth of the samples, the edge at which p90 still reads
  // 0 but p99 does not.
  for (int i = 0; i < 10; ++i) audit.record(3e-8);
  EXPECT_EQ(audit.format(),
            "[orvane-profile]   audit epipolar_resid   n        100  p50       0  p90       0  p99   <1e-7  max 3.000e-8\n");
  ResidAudit zeros("rotation_resid");
  zeros.record(0.0);
  EXPECT_EQ(zeros.format(),
            "[orvane-profile]   audit rotation_resid   n          1  p50       0  p90       0  p99       0  max 0.000e0\n");
}

TEST(ProfileReport, HeaderPhasesOverheadAndNoAuditsWhenEmpty) {
  reset_all();
  TOTAL.add(std::chrono::nanoseconds(2'000'000));
  EST_F.add(std::chrono::nanoseconds(500'000));
  SCORE_F.add(std::chrono::nanoseconds(250'000));
  const std::string report = format_report();
  EXPECT_EQ(report.substr(0, report.find('\n') + 1),
            "[orvane-profile] focal_vote: total 0.002s (phase times are thread-summed CPU time; % of total)\n");
  EXPECT_NE(report.find("[orvane-profile]   estimate_F          0.0005s   25.0%            1 calls    500.000us/call\n"),
            std::string::npos)
      << report;
  // 0.25 ms of 2 ms is 12.5%; the two extra spaces before the name come from the phase's own label
  // and show the nesting.
  EXPECT_NE(report.find("[orvane-profile]     score_F           0.0003s   12.5%"), std::string::npos) << report;
  EXPECT_NE(report.find("[orvane-profile]   rotation_trim       0.0000s    0.0%            0 calls      0.000us/call\n"),
            std::string::npos);
  // Leaves cover 0.5 ms of 2 ms; the nested score_F does not count.
  EXPECT_NE(report.find("[orvane-profile]   other/overhead      0.0015s   75.0%  (total minus leaf phases)\n"),
            std::string::npos)
      << report;
  // One header, 22 phases and one overhead line; the audits were reset and add no line.
  EXPECT_EQ(count_lines(report), 1u + 22u + 1u);
  reset_all();
  EXPECT_EQ(TOTAL.calls(), 0u);
}

}  // namespace
}  // namespace orvane_core::geometry::focal_vote::prof
