#pragma once

// Photometric RANSAC over a per-tile source stack: per tile, the largest group of rows that agree on
// the gamma-mapped centre of one pyramid level (the primary cluster), then a second such group among
// the rows left over; per-row masks, per-tile counts and luminance spreads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvane_core/spherical/per_tile_source_stack.hpp"
#include "orvane_core_base/numeric/chacha12.hpp"

namespace orvane_core::spherical::photometric_ransac {

using orvane_core_base::numeric::ChaCha12Rng;
using per_tile_source_stack::PerSphericalTileSourceStack;

// The bound on max_subsets_per_tile: the sampler draws up to eight times this many subsets per tile.
inline constexpr std::uint32_t kMaxSubsetsPerTileLimit = 16777216u;

struct RansacPhotometricParams {
  float inlier_threshold = 8.0f;         // largest mean absolute difference (0–255, gamma-mapped) of an inlier
  float gamma = 1.0f;                    // exponent applied to v/255 before scoring
  std::uint32_t target_patch_size = 4;   // side of the scored pyramid level
  std::uint32_t scoring_patch_size = 2;  // side of its compared centre
  std::uint32_t subset_size = 2;
  std::uint32_t max_subsets_per_tile = 64;
  std::uint32_t min_inliers = 2;            // fewest rows searched, and fewest rows with a spread
  std::uint8_t saturation_threshold = 254;  // a pixel whose largest channel reaches this weighs nothing
  std::uint64_t seed = 0;
  std::uint64_t tile_index_offset = 0;  // global index of the stack's first tile, for the per-tile seeds
};

struct RansacPhotometricError {
  enum class Kind { NoMatchingLevel, InvalidScoringPatchSize, InvalidSubsetSize, InvalidParameter };
  Kind kind = Kind::InvalidParameter;
  std::uint32_t a = 0;              // requested side; scoring side; subset size
  std::uint32_t b = 0;              // target side (InvalidScoringPatchSize)
  std::vector<std::uint32_t> sides; // NoMatchingLevel: every level's side, level 0 first
  std::string sentence;             // InvalidParameter

  std::string message() const;
  bool operator==(const RansacPhotometricError&) const = default;
};

struct RansacPhotometricOutput {
  std::vector<std::uint8_t> primary_mask;    // per stack row, 1 for the tile's primary cluster
  std::vector<std::uint8_t> secondary_mask;  // per stack row, never 1 where primary_mask is
  std::vector<std::int32_t> tile_primary_count;
  std::vector<std::int32_t> tile_secondary_count;
  std::vector<float> tile_primary_lum_mad;  // NaN with fewer than min_inliers primary rows
  std::vector<float> tile_secondary_lum_mad;

  bool operator==(const RansacPhotometricOutput&) const = default;
};

// The scored crop of every row: values R × Z × Z × C, weights R × Z × Z, luminance R.
struct ScoringRows {
  std::vector<float> values;
  std::vector<float> weights;
  std::vector<float> luminance;
  std::uint32_t z = 0;
  std::uint32_t c = 0;
};

// The first refusal among subset_size, target_patch_size, scoring_patch_size, min_inliers, gamma,
// inlier_threshold (NaN refused) and max_subsets_per_tile (at most kMaxSubsetsPerTileLimit).
std::expected<void, RansacPhotometricError> validate_params(const RansacPhotometricParams& params);

ScoringRows build_scoring_rows(std::span<const float> patches, std::span<const std::uint8_t> valid, std::size_t rows,
                               std::uint32_t side, std::uint32_t channels, const RansacPhotometricParams& params);

// Every k-subset of 0 … n−1, ascending lists in lexicographic order.
std::vector<std::vector<std::uint32_t>> enumerate_combinations(std::uint32_t n, std::uint32_t k);
// binom(n, k) exactly in 128 bits, saturated at 2^64 − 1.
std::uint64_t binomial_saturated(std::uint64_t n, std::uint64_t k);

// The inlier marking of the best candidate consensus over n rows (exhaustive when every subset fits
// the budget, sampled otherwise; all rows' median when n ≤ subset_size).
std::vector<std::uint8_t> ransac_cluster_for_tile(std::span<const float> values, std::span<const float> weights,
                                                  std::size_t n, float inlier_threshold, std::uint32_t z,
                                                  std::uint32_t c, std::uint32_t subset_size,
                                                  std::uint32_t max_subsets_per_tile, ChaCha12Rng& rng);

// Per tile, in tile order, the primary marking of its rows; tiles in parallel with per-tile seeds.
std::vector<std::vector<std::uint8_t>> run_per_tile_ransac(std::span<const std::uint32_t> tile_offsets,
                                                           const ScoringRows& rows, const RansacPhotometricParams& params,
                                                           std::size_t n_tiles);
// Per tile, (row, flag) for each left-over row of the secondary search.
std::vector<std::vector<std::pair<std::uint32_t, bool>>> run_secondary_ransac(
    std::span<const std::uint32_t> tile_offsets, std::span<const std::uint8_t> primary_mask, const ScoringRows& rows,
    const RansacPhotometricParams& params, std::size_t n_tiles);

// Median absolute deviation of a non-empty list (no scale factor).
float mad(std::vector<float> values);
// Per tile, mad of the luminances of its masked rows; NaN with fewer than min_count of them.
std::vector<float> compute_tile_lum_mad(std::span<const float> luminance, std::span<const std::uint32_t> tile_offsets,
                                        std::span<const std::uint8_t> mask, std::size_t n_tiles,
                                        std::uint32_t min_count);

// Both passes over flat buffers of the scored level (side s, C channels, R rows).
std::expected<RansacPhotometricOutput, RansacPhotometricError> refine_flat(
    std::span<const float> patches, std::span<const std::uint8_t> valid, std::span<const std::uint32_t> tile_offsets,
    std::uint32_t side, std::uint32_t channels, std::size_t n_tiles, std::size_t rows,
    const RansacPhotometricParams& params);

// validate_params, the level whose side is target_patch_size, then refine_flat.
template <per_tile_source_stack::FloatStorage T>
std::expected<RansacPhotometricOutput, RansacPhotometricError> refine_photometric_ransac(
    const PerSphericalTileSourceStack<T>& stack, const RansacPhotometricParams& params);

}  // namespace orvane_core::spherical::photometric_ransac
