/*
 * Reads the timing switch once, turns a steady-clock start into milliseconds and writes finished
 * lines to standard error.
 */
#include "orvane_core/features/cluster_match/cluster_timing.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace orvane_core::features::cluster_match {

bool cluster_timing_enabled() {
  static const bool enabled = std::getenv("ORVANE_CLUSTER_TIMING") != nullptr;
  return enabled;
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  // Whole seconds and the rest each convert to double without rounding: 1,500,000,000 ns splits
  // into 1 and 500,000,000, giving 1500.0.
  const std::int64_t secs = ns / 1'000'000'000;
  const std::int64_t rest = ns % 1'000'000'000;
  return (static_cast<double>(secs) + static_cast<double>(rest) / 1e9) * 1000.0;
}

void print_timing(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace orvane_core::features::cluster_match
