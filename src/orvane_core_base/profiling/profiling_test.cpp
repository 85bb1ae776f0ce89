/*
 * Covers the profiling switch, the phase counters and the exact text of report lines. The process
 * may start with profiling on or off, so the timing test accepts either state, while the
 * formatting tests fill their phases through add, which ignores the switch. Each phase is static
 * and is reset before use, so running a test again in the same process starts from zero.
 */
#include "orvane_core_base/profiling/profiling.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace orvane_core_base::profiling {
namespace {

using namespace std::chrono_literals;

TEST(Profiling, SwitchValues) {
  struct Case {
    std::optional<std::string_view> value;
    bool on;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {"0", false},
      {"\xff", false},
      {"a\xc3", false},          // truncated sequence
      {"\xed\xa0\x80", false},   // encoded surrogate
      {"\xc0\xb0", false},       // overlong "0"
      {"1", true},
      {"00", true},
      {" 0", true},
      {"0 ", true},
      {"false", true},
      {"\xc3\xa9", true},
      {std::string_view("\0", 1), true},
  };
  // The final table entry is one NUL byte, built with an explicit length since a plain literal
  // would end there and count as empty. It is valid UTF-8, so it switches profiling on.
  for (const auto& c : cases) {
    EXPECT_EQ(profile_switch_on(c.value), c.on) << (c.value ? std::string(*c.value) : "<unset>");
  }
}

TEST(Profiling, SwitchIsReadOnce) {
  const bool first = enabled();
  ::setenv("ORVANE_PROFILE", first ? "0" : "1", 1);
  EXPECT_EQ(enabled(), first);
  ::unsetenv("ORVANE_PROFILE");
  EXPECT_EQ(enabled(), first);
}

TEST(Profiling, TimeAndRecordFollowTheSwitch) {
  static Phase phase("step");
  phase.reset();
  EXPECT_EQ(phase.time([] { return 41 + 1; }), 42);
  int side = 0;
  phase.time([&] { ++side; });
  int target = 0;
  // The reference must come back as a reference: a copy would have another address and fail the
  // next check.
  int& ref = phase.time([&]() -> int& { return target; });
  EXPECT_EQ(&ref, &target);
  // A start placed 5 ms in the past gives a known minimum duration without sleeping.
  phase.record(Phase::Clock::now() - 5ms);
  EXPECT_EQ(side, 1);
  if (enabled()) {
    // Three runs through time and one through record make four calls.
    EXPECT_EQ(phase.calls(), 4u);
    EXPECT_GE(phase.total_ns(), 5'000'000u);
  } else {
    // With profiling off the callables still ran, as the check of side shows, but nothing was
    // counted.
    EXPECT_EQ(phase.calls(), 0u);
    EXPECT_EQ(phase.total_ns(), 0u);
  }
  // add counts even when profiling is off, so this holds in both states.
  phase.add(2ms);
  EXPECT_GE(phase.total_ns(), 2'000'000u);
  phase.reset();
  EXPECT_EQ(phase.calls(), 0u);
  EXPECT_EQ(phase.total_ns(), 0u);
}

TEST(Profiling, PhaseLines) {
  static Phase cache_setup("cache_setup");
  cache_setup.reset();
  cache_setup.add(412ms);
  // The 1023 empty calls raise the count to 1024 and leave the time at 412 ms: 12.5% of 3.296 s,
  // and 402.34 us per call.
  for (int i = 1; i < 1024; ++i) cache_setup.add(0ns);
  EXPECT_EQ(format_phase_line(cache_setup, 3'296'000'000u, patch_kernels_style),
            "[orvane-profile]   cache_setup          0.412s   12.5%        1024 calls    402.34us/call\n");

  // The two leading spaces are part of the name and use up two places of its column.
  static Phase three("  score_F");
  three.reset();
  for (int i = 0; i < 3; ++i) three.add(1ms);
  EXPECT_EQ(format_phase_line(three, 6'000'000u, patch_kernels_style),
            "[orvane-profile]     score_F            0.003s   50.0%           3 calls   1000.00us/call\n");
  EXPECT_EQ(format_phase_line(three, 6'000'000u, focal_vote_style),
            "[orvane-profile]     score_F           0.0030s   50.0%            3 calls   1000.000us/call\n");
  EXPECT_EQ(format_phase_line(three, 6'000'000u, cluster_covisibility_style),
            "[orvane-profile]     score_F               0.0030s   50.0%\n");

  static Phase idle("idle");
  idle.reset();
  // No calls yet: the time per call prints as 0.00.
  EXPECT_EQ(format_phase_line(idle, 1, patch_kernels_style),
            "[orvane-profile]   idle                 0.000s    0.0%           0 calls      0.00us/call\n");

  static Phase long_name("a_rather_long_phase_name");
  long_name.reset();
  long_name.add(2s);
  // The 24-character name overflows its 16 places and shifts the line. Two seconds against a total
  // of one give 200%, as percentages are not capped.
  EXPECT_EQ(format_phase_line(long_name, 1'000'000'000u, patch_kernels_style),
            "[orvane-profile]   a_rather_long_phase_name     2.000s  200.0%           1 calls  2000000.00us/call\n");
}

TEST(Profiling, OverheadLines) {
  static Phase a("a"), b("b");
  a.reset();
  b.reset();
  a.add(1s);
  b.add(500ms);
  const Phase* both[] = {&a, &b};
  // The leaves cover 1.5 s of 2 s, leaving 0.5 s or 25%.
  EXPECT_EQ(format_overhead_line(both, 2'000'000'000u, "refine_total", patch_kernels_style),
            "[orvane-profile]   other/overhead       0.500s   25.0%  (refine_total minus leaf phases)\n");
  // Here the leaves exceed the 1 s total, so the overhead is 0 rather than negative.
  EXPECT_EQ(format_overhead_line(both, 1'000'000'000u, "refine_total", patch_kernels_style),
            "[orvane-profile]   other/overhead       0.000s    0.0%  (refine_total minus leaf phases)\n");
  // With no leaves the whole total counts as overhead.
  EXPECT_EQ(format_overhead_line({}, 2'000'000'000u, "total", cluster_covisibility_style),
            "[orvane-profile]   other/overhead          2.0000s  100.0%  (total minus leaf phases)\n");
}

TEST(Profiling, ReportsWriteLinesInOrder) {
  static Phase total("vote_total"), first("first"), second("second");
  total.reset();
  first.reset();
  second.reset();
  first.add(1ms);
  second.add(3ms);
  total.add(5ms);
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  report_phases(std::array<Phase*, 3>{&total, &first, &second}, total.total_ns(), focal_vote_style, f);
  // The total phase is left out of the leaves; it would otherwise cover itself and hide the
  // overhead, here 5 - (1 + 3) = 1 ms.
  const Phase* leaves[] = {&first, &second};
  report_overhead(leaves, total.total_ns(), total.name(), focal_vote_style, f);
  // Going back to the start is also what allows reading after writing on the same stream.
  std::rewind(f);
  std::string text;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
  std::fclose(f);
  EXPECT_EQ(text,
            "[orvane-profile]   vote_total          0.0050s  100.0%            1 calls   5000.000us/call\n"
            "[orvane-profile]   first               0.0010s   20.0%            1 calls   1000.000us/call\n"
            "[orvane-profile]   second              0.0030s   60.0%            1 calls   3000.000us/call\n"
            "[orvane-profile]   other/overhead      0.0010s   20.0%  (vote_total minus leaf phases)\n");
}

}  // namespace
}  // namespace orvane_core_base::profiling
