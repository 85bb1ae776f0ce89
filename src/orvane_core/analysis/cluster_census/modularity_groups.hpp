#pragma once

// Greedy modularity grouping: start from singletons and always merge the pair that raises modularity
// most (ties to the pair scanned last in (i, j) order, even when the gain is negative) until one
// community is left; the partition of highest modularity seen along the way is kept (the earliest of
// equals). Communities keep the list position of their smallest member, so groups are numbered in
// ascending order of their smallest member.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvane_core::analysis::cluster_census {

struct ModularityGroups {
  std::vector<std::uint32_t> labels;  // one per node
  std::size_t n_groups = 0;
};

// `weights`: the dense, symmetric k × k weight matrix with a zero diagonal, row-major, taken over as
// the working inter-community matrix. Callers pass k ≥ 3 and a non-zero total weight. The best pair of
// each merge comes from per-community best partners that are updated only where a merge changed a
// gain, so a run costs far less than rescanning every pair.
ModularityGroups modularity_groups(std::vector<double> weights, std::size_t k);

// The same grouping from the weights as symmetric adjacency lists: node c's neighbours and weights are
// entries offsets[c] up to offsets[c + 1] (no self pairs, no zero weights, integer weights). Callers pass
// at least three nodes and a non-zero total.
ModularityGroups modularity_groups(std::span<const std::uint32_t> offsets, std::span<const std::uint32_t> neighbours,
                                   std::span<const double> weights);

}  // namespace orvane_core::analysis::cluster_census
