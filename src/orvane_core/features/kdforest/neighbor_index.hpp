#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "orvane_kdf_format/kdf_error.hpp"

namespace orvane_core::features::kdforest {

using orvane_kdf_format::KdfError;
using orvane_kdf_format::KdfResult;

// The ID of an unfilled result slot.
inline constexpr std::uint32_t NO_NEIGHBOR = std::numeric_limits<std::uint32_t>::max();

// k neighbours per query, row-major: found neighbours first by ascending squared distance (ties in
// the order found), then unfilled slots (NO_NEIGHBOR, +inf).
struct NeighborResult {
  std::vector<std::uint32_t> ids;
  std::vector<float> distances;
};

// A read-only byte-descriptor index, safe to search from several threads at once.
class NeighborIndex {
public:
  virtual ~NeighborIndex() = default;
  virtual std::size_t dim() const = 0;
  // k approximate nearest neighbours of each of the m query rows (m·dim bytes); `max_leaf_checks`
  // bounds the distinct points measured per query, `max_dist` (Euclidean) caps what may enter.
  virtual KdfResult<NeighborResult> search_batch_with_distances(std::span<const std::uint8_t> queries,
                                                                std::size_t m, std::size_t k,
                                                                std::size_t max_leaf_checks,
                                                                std::optional<float> max_dist) const = 0;
  // The descriptors of `ids`, concatenated in the order given.
  virtual KdfResult<std::vector<std::uint8_t>> resolve_descriptors(std::span<const std::uint32_t> ids) const = 0;
};

}  // namespace orvane_core::features::kdforest
