/*
 * Gathers the timings and the single-versus-double residual differences of the focal-length vote
 * and prints them as one text report. The phases and the two audits are globals that accumulate
 * until reset_all clears them, so it has to run before the work to be measured. format_report
 * reads the phases, derives the overhead line from the leaves, and appends an audit's line only if
 * that audit recorded something. Audit counters are relaxed atomics: threads may record
 * concurrently, but a report or reset made meanwhile can see a partial state.
 */
#include "orvane_core/geometry/focal_vote/prof.hpp"

#include <bit>
#include <cmath>

#include <fmt/format.h>

namespace orvane_core::geometry::focal_vote::prof {

namespace pf = orvane_core_base::profiling;

std::array<Phase*, 22> all_phases() {
  return {&TOTAL,    &PAIRTABLE, &CORR,     &EST_F,     &SCORE_F,  &EST_H,    &SCORE_H,  &BOUGNOUX,
          &ORTHO,    &SCAN_CAND, &RAYS,     &EPI_ROWS,  &MINSOLVE, &EPI_RESID, &EPI_MASK, &EPI_REFIT,
          &EPI_SVD,  &KABSCH,    &ROT_RESID, &ROT_MASK, &ROT_TRIM, &H_DLT};
}

// Leaves out TOTAL, SCORE_F, SCORE_H and H_DLT (22 − 4 = 18), because counting nested time beside
// its parent would subtract it twice from the overhead line.
std::array<Phase*, 18> leaf_phases() {
  return {&ROT_MASK, &ROT_TRIM,  &PAIRTABLE, &CORR,      &EST_F,    &EST_H,     &BOUGNOUX, &ORTHO,  &SCAN_CAND,
          &RAYS,     &EPI_ROWS,  &MINSOLVE,  &EPI_RESID, &EPI_MASK, &EPI_REFIT, &EPI_SVD,  &KABSCH, &ROT_RESID};
}

int ResidAudit::bucket_of(double d) {
  // Without this case an exact zero gives −log10 = +∞ and would be counted in bucket 15 with the
  // tiny differences.
  if (d == 0.0) return 16;
  const double b = std::floor(-std::log10(std::fabs(d)));
  if (!(b > 0.0)) return 0;  // NaN differences land with the largest
  if (b > 15.0) return 15;
  return static_cast<int>(b);
}

void ResidAudit::record(double d) {
  counts_[static_cast<std::size_t>(bucket_of(d))].fetch_add(1, std::memory_order_relaxed);
  // Non-negative doubles order like their bit patterns as unsigned integers.
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(std::fabs(d));
  std::uint64_t seen = max_bits_.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends as soon as another thread has stored a
  // value at least as large. NaN bits lie above those of infinity, so one NaN makes the maximum
  // NaN until the next reset.
  while (bits > seen && !max_bits_.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
  }
}

void ResidAudit::reset() {
  for (auto& c : counts_) c.store(0, std::memory_order_relaxed);
  max_bits_.store(0, std::memory_order_relaxed);
}

double ResidAudit::max() const { return std::bit_cast<double>(max_bits_.load(std::memory_order_relaxed)); }

namespace {

// Scientific notation with three decimals and the shortest exponent: 1.234e-7, 0.000e0.
std::string scientific3(double v) {
  std::string s = fmt::format("{:.3e}", v);
  const auto e = s.find('e');
  // "nan" and "inf" contain no 'e' and pass through unchanged.
  if (e == std::string::npos) return s;
  std::string mantissa = s.substr(0, e);
  int exponent = std::stoi(s.substr(e + 1));
  return fmt::format("{}e{}", mantissa, exponent);
}

}  // namespace

std::string ResidAudit::format() const {
  std::array<std::uint64_t, 17> c;
  std::uint64_t n = 0;
  // The counts are copied once, so that n and all three quantiles describe the same snapshot.
  for (std::size_t i = 0; i < 17; ++i) {
    c[i] = counts_[i].load(std::memory_order_relaxed);
    n += c[i];
  }
  if (n == 0) return {};
  auto label = [&](double q) -> std::string {
    // Buckets run from large to small differences, so the quantile is found by skipping the n −
    // ⌈q·n⌉ largest values. With 10 values in bucket 7 and 90 zeros, p99 skips 1 and stops at
    // bucket 7 (10 > 1), while p90 skips 10 and goes on to the zeros.
    const double need = std::ceil(q * static_cast<double>(n));
    const std::uint64_t up = need >= static_cast<double>(n) ? n : static_cast<std::uint64_t>(need);
    const std::uint64_t skip = n - up;
    std::uint64_t running = 0;
    for (std::size_t b = 0; b < 17; ++b) {
      running += c[b];
      if (running > skip) return b == 16 ? std::string("0") : fmt::format("<1e-{}", b);
    }
    return "?";
  };
  return fmt::format("[orvane-profile]   audit {:<16} n {:>10}  p50 {:>7}  p90 {:>7}  p99 {:>7}  max {}\n", name_, n,
                     label(0.5), label(0.9), label(0.99), scientific3(max()));
}

void ResidAudit::report(std::FILE* out) const {
  const std::string line = format();
  if (!line.empty()) std::fputs(line.c_str(), out);
}

void reset_all() {
  for (Phase* p : all_phases()) p->reset();
  AUDIT_EPI.reset();
  AUDIT_ROT.reset();
}

std::string format_report() {
  // At least 1 ns, so that the percentages have a non-zero base even when nothing was timed.
  const std::uint64_t total = std::max<std::uint64_t>(TOTAL.total_ns(), 1);
  std::string out = fmt::format(
      "[orvane-profile] focal_vote: total {:.3f}s (phase times are thread-summed CPU time; % of total)\n",
      static_cast<double>(total) * 1e-9);
  for (Phase* p : all_phases()) out += pf::format_phase_line(*p, total, pf::focal_vote_style);
  const auto leaves = leaf_phases();
  std::array<const Phase*, 18> view;
  for (std::size_t i = 0; i < leaves.size(); ++i) view[i] = leaves[i];
  out += pf::format_overhead_line(view, total, "total", pf::focal_vote_style);
  out += AUDIT_EPI.format();
  out += AUDIT_ROT.format();
  return out;
}

void report(std::FILE* out) { std::fputs(format_report().c_str(), out); }

}  // namespace orvane_core::geometry::focal_vote::prof
