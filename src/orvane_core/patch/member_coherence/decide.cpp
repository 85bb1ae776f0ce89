/*
 * Decides whether a patch keeps all its members, drops some or is given up, from a table of
 * pairwise agreement. The scored members are first packed into smaller tables, on which a block of
 * mutually supporting members is found, possibly a second time under a stricter bar. The gap
 * between agreement inside the block and agreement across its edge must then exceed a gate before
 * anything is cut. Coarser tables can spare members that only the stricter bar left out. Results
 * are written back through the list of scored indices, since the block uses packed positions and
 * the decision uses the original ones.
 */
#include "orvane_core/patch/member_coherence/decide.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/checked_size.hpp"

namespace orvane_core::patch::member_coherence {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The product is overflow-checked, so a huge s cannot wrap round to a small size and pass. A table
// larger than s × s is accepted.
void check_table(std::span<const double> table, std::size_t s) {
  ORVANE_CHECK(table.size() >= orvane_core_base::numeric::checked_mul(s, s, "member coherence"),
               "member coherence: the table is smaller than s × s");
}

// Picks the rows and columns named by at out of a k × k table. With k = 4 and at = {0, 2, 3},
// out[1 · 3 + 2] is table[2 · 4 + 3], the entry from member 2 to member 3.
std::vector<double> sub_table(std::span<const double> table, std::size_t k, std::span<const std::size_t> at) {
  const std::size_t s = at.size();
  std::vector<double> out(s * s);
  for (std::size_t a = 0; a < s; ++a)
    for (std::size_t b = 0; b < s; ++b) out[a * s + b] = table[at[a] * k + at[b]];
  return out;
}

// Interpolates linearly between neighbouring ranks and needs at least one value, as n − 1 would
// wrap on an empty list. For six values and q = 0.75, p is 3.75, so the result lies three quarters
// of the way from sorted[3] to sorted[4].
double quantile(const std::vector<double>& sorted, double q) {
  const std::size_t n = sorted.size();
  const double p = q * static_cast<double>(n - 1);
  const std::size_t l = static_cast<std::size_t>(std::floor(p));
  if (l + 1 < n) return sorted[l] + (sorted[l + 1] - sorted[l]) * (p - static_cast<double>(l));
  return sorted[n - 1];
}

}  // namespace

std::string_view name_of(Verdict verdict) {
  switch (verdict) {
    case Verdict::KeepAll:
      return "keep_all";
    case Verdict::Split:
      return "split";
    case Verdict::Retire:
      return "retire";
  }
  // Reached only by a value that is none of the enumerators, for instance one cast from an
  // integer.
  return {};
}

std::vector<bool> max_support_block(std::span<const double> table, std::size_t s, double bar) {
  check_table(table, s);
  if (s == 0) return {};
  // A member is its own neighbour whatever the diagonal holds, so the block is never empty for s >
  // 0. Other entries are read along row i and count only when finite, so a missing score is no
  // link.
  auto adjacent = [&](std::size_t i, std::size_t j) {
    const double v = table[i * s + j];
    return i == j || (std::isfinite(v) && v >= bar);
  };
  std::vector<std::size_t> degree(s, 0);
  for (std::size_t i = 0; i < s; ++i)
    for (std::size_t j = 0; j < s; ++j) degree[i] += adjacent(i, j) ? 1 : 0;
  const std::size_t d = *std::max_element(degree.begin(), degree.end());
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < s; ++i)
    if (degree[i] == d) candidates.push_back(i);
  std::size_t pick = candidates.front();
  if (candidates.size() > 1) {
    double best = 0.0;
    bool first = true;
    // With a bar of 0.8 and only the links 0–1 at 0.85 and 2–3 at 0.9, all four members tie at
    // degree 2. Member 2 wins with 0.9 over 0.85; member 3 scores the same but comes later, and
    // the strict comparison keeps the earlier one.
    for (std::size_t c : candidates) {
      std::vector<std::size_t> group;
      for (std::size_t j = 0; j < s; ++j)
        if (adjacent(c, j)) group.push_back(j);
      double sum = 0.0;
      std::size_t count = 0;
      for (std::size_t x = 0; x < group.size(); ++x)
        for (std::size_t y = x + 1; y < group.size(); ++y)
          for (double v : {table[group[x] * s + group[y]], table[group[y] * s + group[x]]})
            if (std::isfinite(v)) {
              sum += v;
              ++count;
            }
      // A group without a finite pair, such as a member standing alone, gets −1. The first flag
      // lets the first candidate in whatever its score.
      const double score = count == 0 ? -1.0 : sum / static_cast<double>(count);
      if (first || score > best) {
        pick = c;
        best = score;
        first = false;
      }
    }
  }
  // The block is the neighbourhood of one member, not a clique: two of its members may agree with
  // each other below the bar.
  std::vector<bool> block(s);
  for (std::size_t j = 0; j < s; ++j) block[j] = adjacent(pick, j);
  return block;
}

std::optional<std::pair<double, double>> core_coherence(std::span<const double> table, std::size_t s,
                                                        const std::vector<bool>& block) {
  check_table(table, s);
  ORVANE_CHECK(block.size() >= s, "core_coherence: the block is shorter than the table");
  std::vector<double> values;
  for (std::size_t i = 0; i < s; ++i)
    for (std::size_t j = i + 1; j < s; ++j)
      if (block[i] && block[j] && std::isfinite(table[i * s + j])) values.push_back(table[i * s + j]);
  // Pairs are taken once, from above the diagonal, so a block needs at least four members to reach
  // six values.
  if (values.size() < 6) return std::nullopt;
  std::sort(values.begin(), values.end());
  const double centre = quantile(values, 0.5);
  // Only the spread above the median is used, so a few poorly agreeing pairs do not widen it. A
  // median of 0.90 and an upper quartile of 0.92 give 1.4826 · 0.02 ≈ 0.030; identical values give
  // the floor of 0.005.
  const double scatter = std::fmax(1.4826 * (quantile(values, 0.75) - centre), 0.005);
  return std::pair{centre, scatter};
}

double core_deficit(std::span<const double> table, std::size_t s, const std::vector<bool>& block,
                    std::size_t a) {
  check_table(table, s);
  ORVANE_CHECK(block.size() >= s && a < s, "core_deficit: the block or the member lies beyond the table");
  // Member a is taken out of the core, so the same measure serves members inside and outside the
  // block. A core averaging 0.9 that a meets at 0.7 gives 0.2; a positive result means a agrees
  // less than the core does with itself.
  std::vector<std::size_t> core;
  for (std::size_t i = 0; i < s; ++i)
    if (block[i] && i != a) core.push_back(i);
  if (core.size() < 2) return kNaN;
  double intra = 0.0, member = 0.0;
  std::size_t n_intra = 0, n_member = 0;
  for (std::size_t x = 0; x < core.size(); ++x) {
    for (std::size_t y = x + 1; y < core.size(); ++y) {
      const double v = table[core[x] * s + core[y]];
      if (std::isfinite(v)) {
        intra += v;
        ++n_intra;
      }
    }
    const double v = table[a * s + core[x]];
    if (std::isfinite(v)) {
      member += v;
      ++n_member;
    }
  }
  if (n_intra == 0 || n_member == 0) return kNaN;
  return intra / static_cast<double>(n_intra) - member / static_cast<double>(n_member);
}

MemberDecision decide_member_coherence(const MemberMatrix& matrix, const MemberCoherenceOptions& options) {
  const std::size_t k = matrix.members.size();
  MemberDecision d;
  d.support = 0;
  // Every field gets its neutral value before the first return, so an early exit is already a
  // complete keep-all decision.
  d.margin = d.min_intra = d.max_cross = d.effective_bar = d.effective_margin_gate = kNaN;
  d.core_center = d.core_scatter = kNaN;
  d.kept.assign(k, true);
  d.block.assign(k, false);
  d.relative_flagged.assign(k, false);
  d.exonerated.assign(k, false);
  d.retained_deficit.assign(k, kNaN);
  d.sharpness_deficit.assign(k, kNaN);
  if (k == 0) return d;
  ORVANE_CHECK(matrix.zncc.size() >= k * k, "member coherence: the table is smaller than k × k");
  for (const auto& coarse : matrix.zncc_coarse)
    ORVANE_CHECK(coarse.size() >= k * k, "member coherence: a coarse table is smaller than k × k");
  const std::vector<bool> scored = scored_mask(k, matrix.zncc);
  // Maps packed positions back to members: block, block0 and the sub-tables are indexed by a < s,
  // the lists in d by at[a] < k.
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < k; ++i)
    if (scored[i]) at.push_back(i);
  const std::size_t s = at.size();
  if (s < 2) return d;

  const std::vector<double> full = sub_table(matrix.zncc, k, at);
  const bool coarse = !matrix.zncc_coarse.empty();
  // The front table is the one exoneration reads, the back one serves the sharpness deficit; with
  // a single coarse table they are the same.
  const std::vector<double> c0 =
      coarse ? sub_table(matrix.zncc_coarse.front(), k, at) : std::vector<double>{};
  const std::vector<double> cl = coarse ? sub_table(matrix.zncc_coarse.back(), k, at) : std::vector<double>{};

  const std::vector<bool> block0 = max_support_block(full, s, options.bar);
  std::vector<bool> block = block0;
  d.effective_bar = options.bar;
  d.effective_margin_gate = options.margin_gate;
  bool tightened = false;
  if (options.self_bar_k > 0.0) {
    if (const auto core = core_coherence(full, s, block0)) {
      const auto [centre, scatter] = *core;
      // The block's own agreement can only raise the bar, up to 0.99, and only lower the gate.
      // With centre 0.90, scatter 0.02, self_bar_k 3 and bar 0.7, the bar becomes 0.84 and the
      // gate at most 0.02.
      d.effective_bar = std::fmax(options.bar, std::fmin(centre - options.self_bar_k * scatter, 0.99));
      d.effective_margin_gate = std::fmin(options.margin_gate, scatter);
      d.core_center = centre;
      d.core_scatter = scatter;
      if (d.effective_bar > options.bar) {
        block = max_support_block(full, s, d.effective_bar);
        tightened = true;
      }
    }
  }
  std::size_t support = 0;
  for (bool b : block) support += b ? 1 : 0;
  d.support = static_cast<std::uint32_t>(support);
  double min_intra = std::numeric_limits<double>::infinity(),
         max_cross = -std::numeric_limits<double>::infinity();
  bool any_intra = false, any_cross = false;
  for (std::size_t u = 0; u < s; ++u) {
    if (!block[u]) continue;
    for (std::size_t v = 0; v < s; ++v) {
      if (v == u) continue;
      // Inside the block both directions of a pair are visited, but agreement across the edge is
      // read only from the block member's row.
      const double z = full[u * s + v];
      if (!std::isfinite(z)) continue;
      if (block[v]) {
        min_intra = std::min(min_intra, z);
        any_intra = true;
      } else {
        max_cross = std::max(max_cross, z);
        any_cross = true;
      }
    }
  }
  d.min_intra = any_intra ? min_intra : kNaN;
  d.max_cross = any_cross ? max_cross : kNaN;
  // A block of one has no inner agreement and a full block has no outsider, so neither has a
  // margin. If either side lacks finite values, the NaN carries through the subtraction.
  d.margin = support >= 2 && support < s ? d.min_intra - d.max_cross : kNaN;
  for (std::size_t a = 0; a < s; ++a) d.block[at[a]] = block[a];
  // Filled in before the keep-all return below, so the sharpness deficits are reported for that
  // verdict too.
  if (coarse)
    for (std::size_t a = 0; a < s; ++a) {
      const double df = core_deficit(full, s, block, a), dc = core_deficit(cl, s, block, a);
      if (std::isfinite(df) && std::isfinite(dc)) d.sharpness_deficit[at[a]] = df - dc;
    }
  // NaN needs its own test, because comparing it with the gate is false and would let a patch
  // without evidence go on to be cut.
  if (support == s || std::isnan(d.margin) || d.margin <= d.effective_margin_gate) return d;

  std::size_t exonerated = 0;
  if (tightened)
    for (std::size_t a = 0; a < s; ++a) {
      // Only members of the first block that the raised bar pushed out can be spared; one that
      // failed the original bar cannot.
      if (!block0[a] || block[a]) continue;
      d.relative_flagged[at[a]] = true;
      if (!coarse) continue;
      const double df = core_deficit(full, s, block, a);
      // The full-scale deficit is the divisor, so a tiny or negative one is passed over and the
      // ratio stays NaN. Deficits of 0.10 at full scale and 0.02 at half scale give 0.2, which is
      // spared under a ratio limit of 0.5.
      if (!(std::isfinite(df) && df > 0.01)) continue;
      const double dc = core_deficit(c0, s, block, a);
      if (!std::isfinite(dc)) continue;
      const double r = dc / df;
      d.retained_deficit[at[a]] = r;
      if (options.exoneration_ratio > 0.0 && r <= options.exoneration_ratio) {
        d.exonerated[at[a]] = true;
        ++exonerated;
      }
    }
  // When every member left out has been spared, nothing is cut and the verdict stays keep-all,
  // although the block is smaller than s.
  if (support + exonerated == s) return d;
  // A strict majority of the scored members is needed to split: 3 of 5 passes with 6 > 5, while 2
  // of 4 fails with 4 > 4 and retires the patch. Unscored members survive a split but not a
  // retirement.
  if (2 * (support + exonerated) > s) {
    d.verdict = Verdict::Split;
    for (std::size_t i = 0; i < k; ++i) d.kept[i] = d.block[i] || d.exonerated[i] || !scored[i];
  } else {
    d.verdict = Verdict::Retire;
    d.kept.assign(k, false);
  }
  return d;
}

}  // namespace orvane_core::patch::member_coherence
