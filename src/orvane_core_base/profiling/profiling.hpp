#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace orvane_core_base::profiling {

// Whether ORVANE_PROFILE turns profiling on for a value of the variable (absent when unset): off when
// unset, empty, exactly "0" or not valid UTF-8, on otherwise ("00" and " 0" included).
bool profile_switch_on(std::optional<std::string_view> value);

// Reads ORVANE_PROFILE now and applies profile_switch_on.
bool read_profile_switch();

// Whether profiling is on for this process: ORVANE_PROFILE read once, on first use; later changes to the
// environment have no effect. Exactly one thread computes it; a throwing attempt is retried.
inline bool enabled() {
  static const bool on = read_profile_switch();
  return on;
}

// A process-wide accumulator of the time spent in one step of a profiled kernel, summed over all threads.
// A name may begin with two spaces to indent it under the phase printed above it.
class Phase {
public:
  using Clock = std::chrono::steady_clock;

  explicit constexpr Phase(const char* name) : name_(name) {}
  Phase(const Phase&) = delete;
  Phase& operator=(const Phase&) = delete;

  // Runs f once and returns its result; when profiling is on the run is timed and counted.
  template <class F>
  std::invoke_result_t<F&&> time(F&& f) {
    using R = std::invoke_result_t<F&&>;
    if (!enabled()) return std::forward<F>(f)();
    const auto start = Clock::now();
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(f)();
      add(Clock::now() - start);
    } else if constexpr (std::is_reference_v<R>) {
      R result = std::forward<F>(f)();
      add(Clock::now() - start);
      return static_cast<R>(result);
    } else {
      R result = std::forward<F>(f)();
      add(Clock::now() - start);
      return result;
    }
  }

  // When profiling is on, adds the time since `start` and counts one call (for steps that begin and end
  // in different places of the code).
  void record(Clock::time_point start) {
    if (enabled()) add(Clock::now() - start);
  }

  // Stores 0 into both counters, so that a report covers the next run alone.
  void reset() {
    total_ns_.store(0, std::memory_order_relaxed);
    calls_.store(0, std::memory_order_relaxed);
  }

  // Adds one timed call of `elapsed` regardless of the switch (the timing paths above check it).
  void add(Clock::duration elapsed) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    total_ns_.fetch_add(ns > 0 ? static_cast<std::uint64_t>(ns) : 0, std::memory_order_relaxed);
    calls_.fetch_add(1, std::memory_order_relaxed);
  }

  const char* name() const { return name_; }
  std::uint64_t total_ns() const { return total_ns_.load(std::memory_order_relaxed); }
  std::uint64_t calls() const { return calls_.load(std::memory_order_relaxed); }

private:
  const char* name_;
  std::atomic<std::uint64_t> total_ns_{0};
  std::atomic<std::uint64_t> calls_{0};
};

// The column layout of report lines.
struct CallColumns {
  int count_width = 10;
  int per_call_width = 8;
  int per_call_precision = 2;
};

struct ReportStyle {
  int name_width = 16;
  int seconds_precision = 3;
  std::optional<CallColumns> call_columns;  // absent: no call count or time per call
};

// The layouts in use: the patch kernels, the focal-length vote, cluster covisibility.
inline constexpr ReportStyle patch_kernels_style{16, 3, CallColumns{10, 8, 2}};
inline constexpr ReportStyle focal_vote_style{16, 4, CallColumns{11, 9, 3}};
inline constexpr ReportStyle cluster_covisibility_style{20, 4, std::nullopt};

// One report line of `phase` against `total_ns` (at least 1), newline included: name, seconds, percent of
// the total and, with call columns, the call count and microseconds per call.
std::string format_phase_line(const Phase& phase, std::uint64_t total_ns, const ReportStyle& style);

// The "other/overhead" line: the part of `total_ns` that the leaf phases do not cover (0 when they add up
// to more), naming the total phase `label`; never with call columns.
std::string format_overhead_line(std::span<const Phase* const> leaves, std::uint64_t total_ns,
                                 std::string_view label, const ReportStyle& style);

// Writes format_phase_line of every phase, in order, to `out`. Prints unconditionally; the caller checks
// enabled().
void report_phases(std::span<const Phase* const> phases, std::uint64_t total_ns, const ReportStyle& style,
                   std::FILE* out = stderr);

template <std::size_t N>
void report_phases(const std::array<Phase*, N>& phases, std::uint64_t total_ns, const ReportStyle& style,
                   std::FILE* out = stderr) {
  std::array<const Phase*, N> view;
  for (std::size_t i = 0; i < N; ++i) view[i] = phases[i];
  report_phases(std::span<const Phase* const>(view), total_ns, style, out);
}

// Writes format_overhead_line to `out`.
void report_overhead(std::span<const Phase* const> leaves, std::uint64_t total_ns, std::string_view label,
                     const ReportStyle& style, std::FILE* out = stderr);

}  // namespace orvane_core_base::profiling
