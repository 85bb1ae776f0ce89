#pragma once

// The timing lines of the cluster matcher, on standard error behind ORVANE_CLUSTER_TIMING.

#include <chrono>
#include <string>

namespace orvane_core::features::cluster_match {

// Whether ORVANE_CLUSTER_TIMING is present, whatever its value; read once per process.
bool cluster_timing_enabled();

// Milliseconds since `start`, as (whole seconds + nanoseconds / 1e9) × 1000.
double elapsed_ms(std::chrono::steady_clock::time_point start);

// Writes one finished line (newline included) to standard error in a single call.
void print_timing(const std::string& line);

}  // namespace orvane_core::features::cluster_match
