// The photometric RANSAC over a whole stack: level choice, primary and secondary passes, counts and
// luminance spreads.

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <bit>

#include "orvane_core/spherical/photometric_ransac.hpp"

namespace orvane_core::spherical::photometric_ransac {

namespace {

// Added to the global tile index when the secondary search seeds its generator; the unsigned sum
// wraps modulo 2^64.
constexpr std::uint64_t kSecondarySeedOffset = 0xA5A5A5A5A5A5A5A5ull;

// a·b·…, or nothing when it overflows.
std::optional<std::size_t> product(std::initializer_list<std::size_t> factors) {
  // Starting from 1 makes a zero factor give 0, so a stack of zero rows expects an empty buffer:
  // {0, 4, 4, 1} gives 0.
  std::size_t r = 1;
  for (std::size_t f : factors)
    if (__builtin_mul_overflow(r, f, &r)) return std::nullopt;
  return r;
}

std::string length_text(std::optional<std::size_t> v) { return v ? fmt::format("{}", *v) : "overflow"; }

}  // namespace

std::vector<std::vector<std::pair<std::uint32_t, bool>>> run_secondary_ransac(
    std::span<const std::uint32_t> tile_offsets, std::span<const std::uint8_t> primary_mask, const ScoringRows& rows,
    const RansacPhotometricParams& params, std::size_t n_tiles) {
  // Sized before the parallel loop so that each task writes only its own element; no lock is
  // needed and the result does not depend on scheduling.
  std::vector<std::vector<std::pair<std::uint32_t, bool>>> out(n_tiles);
  const std::size_t zz = static_cast<std::size_t>(rows.z) * rows.z, per_row = zz * rows.c;
  tbb::parallel_for(std::size_t{0}, n_tiles, [&](std::size_t t) {
    std::vector<std::uint32_t> left;
    for (std::uint32_t r = tile_offsets[t]; r < tile_offsets[t + 1]; ++r)
      if (!primary_mask[r]) left.push_back(r);
    // The tile's list stays empty here, so its rows keep 0 in the secondary mask. With min_inliers
    // 2, a tile with one row left over stops at this point.
    if (left.size() < params.min_inliers) return;
    // The left-over rows may be scattered through the tile, while ransac_cluster_for_tile takes n
    // rows packed one after another, so they are gathered into buffers of this task's own.
    std::vector<float> values(left.size() * per_row), weights(left.size() * zz);
    for (std::size_t i = 0; i < left.size(); ++i) {
      std::copy_n(rows.values.begin() + static_cast<std::ptrdiff_t>(left[i] * per_row), per_row,
                  values.begin() + static_cast<std::ptrdiff_t>(i * per_row));
      std::copy_n(rows.weights.begin() + static_cast<std::ptrdiff_t>(left[i] * zz), zz,
                  weights.begin() + static_cast<std::ptrdiff_t>(i * zz));
    }
    // The index is global (t plus tile_index_offset), so a tile gets the same stream whether its
    // stack is processed whole or in batches. The rotation by 32 swaps the two halves of the user
    // seed.
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64((t + params.tile_index_offset + kSecondarySeedOffset) ^
                                                 std::rotl(params.seed, 32));
    const auto flags = ransac_cluster_for_tile(values, weights, left.size(), params.inlier_threshold, rows.z, rows.c,
                                               params.subset_size, params.max_subsets_per_tile, rng);
    out[t].reserve(left.size());
    // Position i in the packed buffers stands for stack row left[i], so the flags are translated
    // back here: left {1, 4} with flags {1, 0} gives (1, true) and (4, false).
    for (std::size_t i = 0; i < left.size(); ++i) out[t].emplace_back(left[i], flags[i] != 0);
  });
  return out;
}

std::expected<RansacPhotometricOutput, RansacPhotometricError> refine_flat(
    std::span<const float> patches, std::span<const std::uint8_t> valid, std::span<const std::uint32_t> tile_offsets,
    std::uint32_t side, std::uint32_t channels, std::size_t n_tiles, std::size_t rows,
    const RansacPhotometricParams& params) {
  // The expected length is computed with an overflow check, since a wrapped product could equal
  // the length of a much shorter buffer.
  const auto want_patches = product({rows, side, side, channels});
  if (!want_patches || patches.size() != *want_patches) {
    // The error kind keeps its default, InvalidParameter, so only the sentence has to be filled
    // in.
    RansacPhotometricError e;
    e.sentence = fmt::format("patches buffer length {} != expected R*s*s*C = {}", patches.size(),
                             length_text(want_patches));
    return std::unexpected(e);
  }
  const auto want_valid = product({rows, side, side});
  if (!want_valid || valid.size() != *want_valid) {
    RansacPhotometricError e;
    e.sentence = fmt::format("valid buffer length {} != expected R*s*s = {}", valid.size(), length_text(want_valid));
    return std::unexpected(e);
  }
  // One more offset than tiles, because tile t spans the rows from tile_offsets[t] up to, but not
  // including, tile_offsets[t + 1].
  if (tile_offsets.size() != n_tiles + 1) {
    RansacPhotometricError e;
    e.sentence = fmt::format("tile_offsets length {} != n_tiles + 1 = {}", tile_offsets.size(), n_tiles + 1);
    return std::unexpected(e);
  }

  // Scored once and shared by both passes and both luminance spreads.
  const ScoringRows scoring = build_scoring_rows(patches, valid, rows, side, channels, params);
  RansacPhotometricOutput out;
  // Appending the tiles in order yields a mask indexed by stack row only if the offsets ascend
  // from 0 to rows; callers must supply them that way.
  out.primary_mask.reserve(rows);
  for (const auto& tile : run_per_tile_ransac(tile_offsets, scoring, params, n_tiles))
    out.primary_mask.insert(out.primary_mask.end(), tile.begin(), tile.end());
  // The secondary pass reads the finished primary mask and returns only rows that are 0 in it,
  // which keeps the two masks disjoint.
  out.secondary_mask.assign(rows, 0);
  for (const auto& tile : run_secondary_ransac(tile_offsets, out.primary_mask, scoring, params, n_tiles))
    for (const auto& [row, flag] : tile)
      if (flag) out.secondary_mask[row] = 1;

  out.tile_primary_count.assign(n_tiles, 0);
  out.tile_secondary_count.assign(n_tiles, 0);
  for (std::size_t t = 0; t < n_tiles; ++t)
    for (std::size_t r = tile_offsets[t]; r < tile_offsets[t + 1]; ++r) {
      out.tile_primary_count[t] += out.primary_mask[r];
      out.tile_secondary_count[t] += out.secondary_mask[r];
    }
  out.tile_primary_lum_mad =
      compute_tile_lum_mad(scoring.luminance, tile_offsets, out.primary_mask, n_tiles, params.min_inliers);
  out.tile_secondary_lum_mad =
      compute_tile_lum_mad(scoring.luminance, tile_offsets, out.secondary_mask, n_tiles, params.min_inliers);
  return out;
}

template <per_tile_source_stack::FloatStorage T>
std::expected<RansacPhotometricOutput, RansacPhotometricError> refine_photometric_ransac(
    const PerSphericalTileSourceStack<T>& stack, const RansacPhotometricParams& params) {
  // Parameters are checked before the levels are searched, so a bad parameter is reported even
  // when no level matches either.
  if (auto ok = validate_params(params); !ok) return std::unexpected(ok.error());
  const per_tile_source_stack::PatchLevel<T>* level = nullptr;
  std::vector<std::uint32_t> sides;
  for (std::uint32_t l = 0; l < stack.pyramid_levels; ++l) {
    sides.push_back(stack.levels[l].size);
    // The first matching level wins, but the loop runs on so that the error can list every side.
    if (!level && stack.levels[l].size == params.target_patch_size) level = &stack.levels[l];
  }
  if (!level) {
    RansacPhotometricError e;
    e.kind = RansacPhotometricError::Kind::NoMatchingLevel;
    e.a = params.target_patch_size;
    e.sides = std::move(sides);
    return std::unexpected(e);
  }
  // Widening to float here lets refine_flat stay a single non-template function for both storage
  // types.
  std::vector<float> values(level->patches.size());
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(level->patches[i]);
  return refine_flat(values, level->valid, stack.tile_offsets, level->size, stack.channels,
                     static_cast<std::size_t>(stack.n_tiles), stack.total_contrib_rows(), params);
}

// The template body lives in this source file, so other files can link only against the
// instantiations listed here; a further storage type needs its own line.
template std::expected<RansacPhotometricOutput, RansacPhotometricError> refine_photometric_ransac<float>(
    const PerSphericalTileSourceStack<float>&, const RansacPhotometricParams&);
template std::expected<RansacPhotometricOutput, RansacPhotometricError> refine_photometric_ransac<Imath::half>(
    const PerSphericalTileSourceStack<Imath::half>&, const RansacPhotometricParams&);

}  // namespace orvane_core::spherical::photometric_ransac
