/*
 * Words a byte count, testing thresholds from largest to smallest so that the first one reached
 * picks unit and precision.
 */
#include "orvane_core/bench/shown_bytes.hpp"

#include <fmt/format.h>

namespace orvane_core::bench {

std::string shown_bytes(std::uint64_t n) {
  constexpr std::uint64_t KB = 1024, MB = KB * 1024, GB = MB * 1024;
  const double d = static_cast<double>(n);
  if (n >= 10 * GB) return fmt::format("{} GB", n / GB);
  if (n >= GB) return fmt::format("{:.1f} GB", d / static_cast<double>(GB));
  if (n >= 10 * MB) return fmt::format("{} MB", n / MB);
  if (n >= MB) return fmt::format("{:.1f} MB", d / static_cast<double>(MB));
  // Integer division drops the remainder: 2047 shows as 1 KB.
  if (n >= KB) return fmt::format("{} KB", n / KB);
  return fmt::format("{} bytes", n);
}

}  // namespace orvane_core::bench
