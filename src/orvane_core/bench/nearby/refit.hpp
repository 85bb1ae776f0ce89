#pragma once

// The far-field refit: whether the queried view of a reading agrees with the images that read its peak,
// and when it stands alone, where a track fitted on the largest agreeing group lands in the queried image.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "orvane_core/bench/nearby/far_field.hpp"
#include "orvane_core/bench/nearby/track_builder.hpp"

namespace orvane_core::bench::nearby {

struct Refitter {
  const reconstruction::EditedReconstruction* edited = nullptr;
  std::span<const ProjectedImage> images;
  std::span<const ViewCamera> cameras;  // one per image
  const FarFieldOptions* options = nullptr;
  Vec2 pixel{};
  std::uint32_t image = 0;
  const TrackSteps* steps = nullptr;

  // The reading with its refit block and outcome filled, and whether it is kept. `columns` are the
  // columns of `read` (which carries its samples) that make views 1 … n of the reading, in view order.
  std::pair<FarFieldReading, bool> group(FarFieldReading reading, const PatchRead& read, std::size_t peak,
                                         std::span<const std::size_t> columns) const;
};

}  // namespace orvane_core::bench::nearby
