/*
 * Decides whether an environment value turns profiling on, and turns accumulated phase times into
 * aligned report lines. The format functions build strings from the phases' counters, and the
 * report functions write those strings to a stream. Phase lines and the overhead line share one
 * prefix builder, so their columns match. Counters are read one at a time, so a phase still being
 * timed may show a time and a call count from different moments.
 */
#include "orvane_core_base/profiling/profiling.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace orvane_core_base::profiling {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    int extra = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra, so a sequence cut off by the end of the string
    // is rejected before it is read.
    if (i + static_cast<std::size_t>(extra) >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Three- and four-byte forms need a minimum value to exclude overlong encodings: E0 80 80
    // decodes to 0, below 0x800. Two-byte forms need no such test because lead bytes C0 and C1
    // were refused above.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

// Fixed notation, with the texts "NaN", "inf" and "-inf" for values that have no digits.
std::string fixed(double v, int precision) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{:.{}f}", v, precision);
}

std::string line_start(std::string_view name, double seconds, double percent, const ReportStyle& style) {
  // Widths are minimums: a longer name is printed whole and pushes the later columns right. The
  // numbers arrive as text so that "NaN" and "inf" align too.
  return fmt::format("[orvane-profile]   {:<{}} {:>9}s  {:>5}%", name, style.name_width,
                     fixed(seconds, style.seconds_precision), fixed(percent, 1));
}

}  // namespace

bool profile_switch_on(std::optional<std::string_view> value) {
  if (!value) return false;
  if (value->empty() || *value == "0") return false;
  return valid_utf8(*value);
}

bool read_profile_switch() {
  const char* v = std::getenv("ORVANE_PROFILE");
  return profile_switch_on(v ? std::optional<std::string_view>(v) : std::nullopt);
}

std::string format_phase_line(const Phase& phase, std::uint64_t total_ns, const ReportStyle& style) {
  // A zero total would divide by zero in the percentage.
  if (total_ns == 0) total_ns = 1;
  const std::uint64_t ns = phase.total_ns();
  const double seconds = static_cast<double>(ns) * 1e-9;
  const double percent = static_cast<double>(ns) * 100.0 / static_cast<double>(total_ns);
  std::string line = line_start(phase.name(), seconds, percent, style);
  if (style.call_columns) {
    const CallColumns& c = *style.call_columns;
    const std::uint64_t calls = phase.calls();
    // Nanoseconds become microseconds per call: 412,000,000 ns over 1024 calls gives 402.34. A
    // phase that never ran shows 0 instead of dividing by zero.
    const double per_call = calls == 0 ? 0.0 : static_cast<double>(ns) * 0.001 / static_cast<double>(calls);
    line += fmt::format("  {:>{}} calls  {:>{}}us/call", calls, c.count_width,
                        fixed(per_call, c.per_call_precision), c.per_call_width);
  }
  line += '\n';
  return line;
}

std::string format_overhead_line(std::span<const Phase* const> leaves, std::uint64_t total_ns,
                                 std::string_view label, const ReportStyle& style) {
  if (total_ns == 0) total_ns = 1;
  std::uint64_t covered = 0;
  bool overflow = false;
  for (const Phase* p : leaves) {
    const std::uint64_t t = p->total_ns();
    // Tested before the addition, because the unsigned sum wraps silently and a wrapped value
    // could look smaller than the total.
    if (covered > UINT64_MAX - t) overflow = true;
    covered += t;
  }
  // Leaf times are summed over threads and can exceed the total; the subtraction would then wrap
  // to a huge number, so the result is held at 0.
  const std::uint64_t overhead = (overflow || covered > total_ns) ? 0 : total_ns - covered;
  const double seconds = static_cast<double>(overhead) * 1e-9;
  const double percent = static_cast<double>(overhead) * 100.0 / static_cast<double>(total_ns);
  return fmt::format("{}  ({} minus leaf phases)\n", line_start("other/overhead", seconds, percent, style),
                     label);
}

void report_phases(std::span<const Phase* const> phases, std::uint64_t total_ns, const ReportStyle& style,
                   std::FILE* out) {
  // fputs copies the text as it is, so the percent signs in a line are not taken for format
  // specifiers.
  for (const Phase* p : phases) std::fputs(format_phase_line(*p, total_ns, style).c_str(), out);
}

void report_overhead(std::span<const Phase* const> leaves, std::uint64_t total_ns, std::string_view label,
                     const ReportStyle& style, std::FILE* out) {
  std::fputs(format_overhead_line(leaves, total_ns, label, style).c_str(), out);
}

}  // namespace orvane_core_base::profiling
