#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace orvane_core::features::feature_match {

// Exact squared Euclidean distance over the first min(|a|, |b|) bytes: a 64-bit sum of squared byte
// differences; 0 when either sequence is empty.
std::int64_t descriptor_distance_l2_squared(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// The square root of `descriptor_distance_l2_squared`, converted to double at the very end.
double descriptor_distance_l2(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// The squared-threshold rule: t·t in double, truncated toward zero into a saturating i64 (NaN gives 0).
// A candidate passes when its squared distance is ≤ the result.
std::int64_t squared_threshold(double threshold);

struct BestMatch {
  std::size_t index = 0;
  double distance = 0.0;
  bool operator==(const BestMatch&) const = default;
};

// The nearest row of a row-major block of `dim`-byte rows to `query` (compared over min(dim, |query|)
// bytes); ties go to the lowest row. None when the block is empty, dim is 0 or the best row fails the
// optional threshold.
std::optional<BestMatch> find_best_match_contiguous(std::span<const std::uint8_t> query,
                                                    std::span<const std::uint8_t> candidates, std::size_t dim,
                                                    std::optional<double> threshold);

// The empty-slot marker of candidate lists.
inline constexpr std::uint32_t CANDIDATE_NONE = 0xFFFFFFFFu;

// For each of the n rows of `candidates` (k target indexes each, CANDIDATE_NONE skipped), the nearest
// target to source in_bounds_idx[i] within the threshold; then one source per target (closest wins, the
// earlier row on ties). Returns (source, target) pairs sorted ascending. Indexes outside their arrays
// are contract breaks.
std::vector<std::pair<std::uint32_t, std::uint32_t>> match_candidates_and_deduplicate(
    std::span<const std::uint32_t> candidates, std::span<const std::uint32_t> in_bounds_idx,
    std::span<const std::uint8_t> descriptors1, std::span<const std::uint8_t> descriptors2, std::size_t n,
    std::size_t k, std::size_t dim, double descriptor_threshold);

}  // namespace orvane_core::features::feature_match
