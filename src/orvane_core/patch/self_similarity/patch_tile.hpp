#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvane_core::patch::self_similarity {

// Per-sample data flags, row-major, one per sample: non-zero means the sample carries data.
using DataFlags = std::vector<std::uint8_t>;

// The planar, borrowed view of a W × H bitmap that the self-similarity measure reads: channel c of sample
// (x, y) at c·W·H + y·W + x, 1 to 3 colour planes of grey levels.
struct PatchTile {
  std::span<const float> planes;
  std::size_t channels = 0;
  std::size_t width = 0;   // W, samples per row
  std::size_t height = 0;  // H, rows

  struct Planes {
    std::vector<float> values;  // min(C, 3)·W·H
    std::size_t channels = 0;   // min(C, 3)
  };

  // The colour planes of interleaved values (channel c of sample (x, y) at (y·W + x)·C + c): the first
  // min(C, 3) channels; a fourth is alpha and later ones are ignored. No channel, or a value count other
  // than W·H·C, is a contract break.
  static Planes planes_from_interleaved(std::span<const float> values, std::size_t width, std::size_t height,
                                        std::size_t channels);
  // None below four channels; otherwise one flag per sample: alpha (the fourth value) strictly above 0.
  // Contract breaks as for the planes.
  static std::optional<DataFlags> data_from_interleaved(std::span<const float> values, std::size_t width,
                                                        std::size_t height, std::size_t channels);
};

}  // namespace orvane_core::patch::self_similarity
