/*
 * Compares byte descriptors by exact integer squared distance and builds nearest-neighbour
 * matching on top. One raw loop computes the distance for every function here, and thresholds are
 * squared into the same integer scale, so candidates are compared without taking roots. The block
 * search returns a single best row. The candidate matcher first finds the best target per source
 * row in parallel, then resolves rows that chose the same target in a serial pass.
 */
#include "orvane_core/features/feature_match/descriptor.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::feature_match {

namespace {

// Handles four bytes per step, then the 0 to 3 left over; a length of 7 takes one group and three
// single bytes. Both pointers must be readable for len bytes, since nothing is checked here.
std::int64_t squared_distance_raw(const std::uint8_t* a, const std::uint8_t* b, std::size_t len) {
  std::int64_t acc = 0;
  std::size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    const std::int64_t d0 = std::int64_t{a[i]} - std::int64_t{b[i]};
    const std::int64_t d1 = std::int64_t{a[i + 1]} - std::int64_t{b[i + 1]};
    const std::int64_t d2 = std::int64_t{a[i + 2]} - std::int64_t{b[i + 2]};
    const std::int64_t d3 = std::int64_t{a[i + 3]} - std::int64_t{b[i + 3]};
    acc += d0 * d0 + d1 * d1 + d2 * d2 + d3 * d3;
  }
  for (; i < len; ++i) {
    const std::int64_t d = std::int64_t{a[i]} - std::int64_t{b[i]};
    acc += d * d;
  }
  return acc;
}

}  // namespace

std::int64_t descriptor_distance_l2_squared(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return squared_distance_raw(a.data(), b.data(), std::min(a.size(), b.size()));
}

double descriptor_distance_l2(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::sqrt(static_cast<double>(descriptor_distance_l2_squared(a, b)));
}

// Squaring drops the sign, so -3 behaves like 3. Truncation loses nothing against integer
// distances: 2.9999 squares to about 8.9994 and becomes 8, which rejects 9 just as the real value
// would.
std::int64_t squared_threshold(double threshold) {
  const double sq = threshold * threshold;
  // NaN and values from 2^63 up must be caught before the cast, whose result would be undefined
  // for them.
  if (std::isnan(sq)) return 0;
  // 2^63 exactly; anything at or above saturates.
  if (sq >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(sq);
}

std::optional<BestMatch> find_best_match_contiguous(std::span<const std::uint8_t> query,
                                                    std::span<const std::uint8_t> candidates, std::size_t dim,
                                                    std::optional<double> threshold) {
  if (candidates.empty() || dim == 0) return std::nullopt;
  const std::int64_t limit =
      threshold ? squared_threshold(*threshold) : std::numeric_limits<std::int64_t>::max();
  // Integer division ignores a trailing partial row, and a block shorter than one row gives 0
  // rows. The stride stays dim even when a short query reduces the compared length.
  const std::size_t rows = candidates.size() / dim;
  const std::size_t len = std::min(dim, query.size());
  std::size_t best = 0;
  std::int64_t best_value = std::numeric_limits<std::int64_t>::max();
  for (std::size_t r = 0; r < rows; ++r) {
    const std::int64_t v = squared_distance_raw(query.data(), candidates.data() + r * dim, len);
    // Strict comparison keeps the lowest row on a tie.
    if (v < best_value) {
      best_value = v;
      best = r;
    }
  }
  if (rows == 0) return std::nullopt;
  if (best_value > limit) return std::nullopt;
  return BestMatch{best, std::sqrt(static_cast<double>(best_value))};
}

// A row over the threshold drops out before targets are contested, so it cannot block a target for
// another row. A source that loses its target is not given its second choice.
std::vector<std::pair<std::uint32_t, std::uint32_t>> match_candidates_and_deduplicate(
    std::span<const std::uint32_t> candidates, std::span<const std::uint32_t> in_bounds_idx,
    std::span<const std::uint8_t> descriptors1, std::span<const std::uint8_t> descriptors2, std::size_t n,
    std::size_t k, std::size_t dim, double descriptor_threshold) {
  ORVANE_CHECK(in_bounds_idx.size() >= n, "in_bounds_idx holds fewer entries than candidate rows");
  // Dividing by k avoids the product n * k, which could overflow; k = 0 needs no candidates at
  // all.
  ORVANE_CHECK(k == 0 || candidates.size() / k >= n, "candidates hold fewer than n_rows * k entries");
  const std::int64_t limit = squared_threshold(descriptor_threshold);
  // With dim 0 a row occupies no bytes, so there is no row count to derive and the largest limit
  // is used.
  const std::size_t rows1 = dim == 0 ? std::numeric_limits<std::size_t>::max() : descriptors1.size() / dim;
  const std::size_t rows2 = dim == 0 ? std::numeric_limits<std::size_t>::max() : descriptors2.size() / dim;
  // Validate every index before the parallel pass so that a breach is reported on the caller's thread.
  for (std::size_t i = 0; i < n; ++i) {
    ORVANE_CHECK(in_bounds_idx[i] < rows1, "source index outside descriptors1");
    for (std::size_t j = 0; j < k; ++j) {
      const std::uint32_t c = candidates[i * k + j];
      ORVANE_CHECK(c == CANDIDATE_NONE || c < rows2, "candidate index outside descriptors2");
    }
  }

  // Outcome for one source row; target and dist matter only while found is true.
  struct RowBest {
    bool found = false;
    std::uint32_t target = 0;
    std::int64_t dist = 0;
  };
  std::vector<RowBest> best(n);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      const std::uint8_t* query = descriptors1.data() + std::size_t{in_bounds_idx[i]} * dim;
      RowBest row;
      std::int64_t best_value = std::numeric_limits<std::int64_t>::max();
      for (std::size_t j = 0; j < k; ++j) {
        const std::uint32_t c = candidates[i * k + j];
        if (c == CANDIDATE_NONE) continue;
        const std::int64_t v = squared_distance_raw(query, descriptors2.data() + std::size_t{c} * dim, dim);
        // The found test makes the first valid candidate the starting best; after that only a
        // strictly smaller distance replaces it.
        if (!row.found || v < best_value) {
          row.found = true;
          row.target = c;
          best_value = v;
        }
      }
      row.dist = best_value;
      if (row.found && best_value > limit) row.found = false;
      // Each index has its own slot, so tasks never write to the same element.
      best[i] = row;
    }
  });

  struct Winner {
    std::uint32_t source;
    std::int64_t dist;
  };
  // Rows are visited in ascending order and replaced only by a strictly closer one, which gives
  // ties to the earlier row. Running this loop in parallel would lose that rule.
  std::unordered_map<std::uint32_t, Winner> by_target;
  for (std::size_t i = 0; i < n; ++i) {
    if (!best[i].found) continue;
    const auto [it, inserted] = by_target.try_emplace(best[i].target, Winner{in_bounds_idx[i], best[i].dist});
    if (!inserted && best[i].dist < it->second.dist) it->second = Winner{in_bounds_idx[i], best[i].dist};
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  pairs.reserve(by_target.size());
  for (const auto& [target, w] : by_target) pairs.emplace_back(w.source, target);
  // Map iteration order is unspecified, so the sort is what makes the output reproducible. Targets
  // are unique keys, hence no two pairs are equal.
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

}  // namespace orvane_core::features::feature_match
