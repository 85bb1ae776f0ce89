#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_core/bench/track.hpp"

namespace orvane_core::bench {

// Where a tile's ellipses are also shown: through a 2×2 map from patch-grid units (the view's pixels),
// and on a patch in world units.
struct SelfSimilarityMapping {
  std::optional<patch::self_similarity::Mat2> map;
  std::optional<OrientedPatch> patch;
};

// The ZNCC self-similarity of an R·R·channels interleaved tile (max radius 3, relative tolerance 0.05,
// noise 2); every field none for no channel, R ≤ 2 or a tile of another length.
SelfSimilarityReading score_self_similarity(std::span<const float> tile, std::size_t channels, std::size_t resolution,
                                            const SelfSimilarityMapping& mapping);
// The same of a tile of bytes, read as the floats they hold.
SelfSimilarityReading score_self_similarity(std::span<const std::uint8_t> tile, std::size_t channels,
                                            std::size_t resolution, const SelfSimilarityMapping& mapping);

}  // namespace orvane_core::bench
