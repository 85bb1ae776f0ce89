#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvane_core/patch/self_similarity/ellipse.hpp"
#include "orvane_core/patch/self_similarity/kernels.hpp"
#include "orvane_core/patch/self_similarity/patch_tile.hpp"

// ZNCC self-similarity of a patch bitmap: the bitmap against itself moved by every whole shift
// |dx|, |dy| ≤ r, over the samples the two windows share (nothing outside the bitmap is read); the shifts
// whose ZNCC a true match between two views could reach form a region summarised by an ellipse, whose
// capped semi-major axis is the self-similarity radius in bitmap pixels.
namespace orvane_core::patch::self_similarity {

struct SelfSimilarityOptions {
  double relative_tolerance = 0.05;  // the ZNCC deficit two views of one surface show, as a fraction
  double noise = 2.0;                // the noise between two views, in grey levels
  std::uint32_t max_radius = 3;      // r, the largest shift searched along each axis, in bitmap pixels
};

// The five overlap sums of one channel over the compared pairs (t the template sample, s its partner).
struct ChannelSums {
  double t = 0.0, s = 0.0, tt = 0.0, ss = 0.0, ts = 0.0;
};

// The overlap sums of one shift: the pair count, then Σt, Σs, Σt², Σs², Σt·s for channels 0 to 2 (zero for
// the channels a tile lacks), of values offset per channel by the same amount for every shift. Sums of
// disjoint templates for one shift add field by field.
struct Sums {
  double n = 0.0;
  std::array<ChannelSums, 3> channel{};
  Sums& operator+=(const Sums& o);
};

// The reading of one template.
struct SelfSimilarity {
  std::vector<double> surface;  // (2r + 1)² ZNCCs in shift order, exactly 1 at the zero shift
  SelfSimilarityEllipse ellipse;
  double radius = 0.0;     // the ellipse's capped semi-major axis
  double tolerance = 0.0;  // the indistinguishability tolerance τ used
};

// The whole bitmap, its middle square and its 3 × 3 cells, [row][column] from the top-left.
struct SelfSimilarityParts {
  SelfSimilarity whole;
  SelfSimilarity middle;
  std::array<std::array<SelfSimilarity, 3>, 3> grid;
};

// The (2r + 1)² shifts (dx, dy), dy outer and dx inner, each from −r to r.
std::vector<std::array<std::int64_t, 2>> shifts(std::size_t r);

// The reading of a tile whose every sample carries data: summed-area tables make every overlap mean and
// variance four lookups, and the cross sums run on the single-precision kernels in bands of 8 rows.
struct Dense {
  std::vector<double> centred;       // channels·W·H: each plane minus its mean over the tile
  std::vector<double> sum_table;     // channels·(W + 1)·(H + 1) summed-area tables of the centred values
  std::vector<double> square_table;  // the same of their squares
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t channels = 0;
  std::array<double, 3> floors{};  // sqrt(W·H)·2⁻⁴⁶·Σ centred², below which a variance sum is rounding noise

  Dense() = default;
  explicit Dense(const PatchTile& tile);
  // Becomes the reading of `tile`, reusing the buffers' memory.
  void assign(const PatchTile& tile);
  // (Σ centred, Σ centred²) of one channel over a rectangle inside the tile.
  std::pair<double, double> rect_sums(std::size_t channel, std::size_t x0, std::size_t y0, std::size_t w,
                                      std::size_t h) const;
  // One Sums per shift, in shift order, of a template inside the tile.
  std::vector<Sums> sums(const TemplateRect& t, std::size_t r) const;

 private:
  // rect_sums without the check, for rectangles known to lie inside the tile.
  std::pair<double, double> table_sums(std::size_t channel, std::size_t x0, std::size_t y0, std::size_t w,
                                       std::size_t h) const;
};

// The reading of a tile where some samples carry no data: pairs count only where both samples do, summed
// directly in double precision.
struct Masked {
  std::vector<double> centred;  // channels·W·H: each plane minus the mean of its data samples
  DataFlags flags;              // W·H, all set when none were given
  std::size_t channels = 0;
  std::size_t width = 0;
  std::size_t height = 0;

  Masked(const PatchTile& tile, std::optional<std::span<const std::uint8_t>> flags);
  Sums sums_at(const TemplateRect& t, std::int64_t dx, std::int64_t dy) const;
  std::vector<Sums> sums(const TemplateRect& t, std::size_t r) const;
};

// The ZNCC surface, tolerance and ellipse from one template's per-shift sums. No data at the zero shift
// gives the all-NaN reading; no channel with a spread of at least 0.5 grey levels gives the no-texture
// reading (radius r, tolerance +∞).
SelfSimilarity judge(std::span<const Sums> sums, std::size_t channels, std::size_t r,
                     double relative_tolerance, double noise);

// The readings of a square bitmap of side at least 3: the whole (the sum of its nine cells' sums), the middle
// square (⌊R/4⌋ in from every side) and the cells split at ⌊R/3⌋ and R − ⌊R/3⌋. Masked when flags are given
// and one is unset, else dense. Shape contract breaks stop with their sentences.
SelfSimilarityParts zncc_self_similarity_parts(const PatchTile& tile,
                                               std::optional<std::span<const std::uint8_t>> flags,
                                               const SelfSimilarityOptions& options);

// The reading of one template rectangle of a tile.
SelfSimilarity zncc_self_similarity_radius(const PatchTile& tile,
                                           std::optional<std::span<const std::uint8_t>> flags,
                                           const TemplateRect& t, const SelfSimilarityOptions& options);

}  // namespace orvane_core::patch::self_similarity
