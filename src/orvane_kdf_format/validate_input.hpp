#pragma once

#include <cstdint>

#include "orvane_kdf_format/kdf_error.hpp"
#include "orvane_kdf_format/kdf_input.hpp"

namespace orvane_kdf_format {

// Checks the writer's whole input before anything is written: counts, vectors, every tree's
// structure (in parallel; the lowest failing tree is reported), the size targets and the SIFT
// provenance. The first failing rule's error is returned, the same for any thread count.
KdfResult<void> validate_input(const KdfForestData& forest, const KdfSiftSources* sources,
                               std::uint64_t descriptor_block_bytes, std::uint64_t target_chunk_bytes,
                               std::uint64_t origin_block_rows);

// The tree rules alone for tree `index` of a forest of `feature_count` features and `dimension`.
KdfResult<void> validate_tree(const KdfTree& tree, std::size_t index, std::uint64_t feature_count,
                              std::uint64_t dimension);

}  // namespace orvane_kdf_format
