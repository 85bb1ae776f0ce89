// The per-pixel median of each tile's primary rows and its placement in the rig's atlas.

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "orvane_core/spherical/per_tile_source_stack.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::spherical::per_tile_source_stack {

// What a and b mean depends on the kind: for the three mismatches a is the stack's or mask's value
// and b the one it is held against, for AtlasTooLarge they are the tile count and the channels.
std::string ConsensusAtlasError::message() const {
  switch (kind) {
    case Kind::TileCountMismatch:
      return fmt::format("stack n_tiles ({}) does not match rig.len() ({})", a, b);
    case Kind::PatchSizeMismatch:
      return fmt::format("stack base_patch_size ({}) does not match rig.patch_size ({})", a, b);
    case Kind::MaskLengthMismatch:
      return fmt::format("primary_mask length {} does not match total_contrib_rows {}", a, b);
    case Kind::AtlasTooLarge:
      return fmt::format("an atlas of {} tiles with {} channels does not fit in memory", a, b);
  }
  return {};
}

// A tile owns the contribution rows from tile_offsets[tile] up to, not including,
// tile_offsets[tile + 1], so the offsets need one entry more than there are tiles. The result is
// side × side pixels, row-major with the channels interleaved.
template <FloatStorage T>
std::vector<float> consensus_patch_for_tile(const PatchLevel<T>& level0, std::span<const std::uint32_t> tile_offsets,
                                            std::uint32_t channels, std::span<const std::uint8_t> primary_mask,
                                            std::size_t tile) {
  const std::size_t side = level0.size, nc = channels, px = side * side;
  // NaN marks a pixel without a value, and both a tile with no primary row and a pixel with no
  // valid sample rely on this fill. resample_atlas skips a texel whose first channel is NaN,
  // whereas a zero would be blended in as a real value.
  std::vector<float> patch(px * nc, std::numeric_limits<float>::quiet_NaN());
  std::vector<std::size_t> rows;
  // The mask is indexed by the row's number in the whole stack, not within the tile, and a nonzero
  // entry selects the row.
  for (std::size_t r = tile_offsets[tile]; r < tile_offsets[tile + 1]; ++r)
    if (primary_mask[r]) rows.push_back(r);
  if (rows.empty()) return patch;
  std::vector<float> values;
  values.reserve(rows.size());
  for (std::size_t p = 0; p < px; ++p)
    for (std::size_t c = 0; c < nc; ++c) {
      // Each channel gets its own median, so one output pixel can combine channels from different
      // rows. Validity is stored per pixel, so all channels draw on the same set of rows.
      values.clear();
      for (std::size_t r : rows)
        if (level0.valid[r * px + p]) values.push_back(static_cast<float>(level0.patches[(r * px + p) * nc + c]));
      if (values.empty()) continue;
      std::sort(values.begin(), values.end());
      const std::size_t k = values.size();
      // With sorted values 1, 2, 4 the middle index is 3 / 2 = 1, giving 2; with 1, 2, 4, 10 the
      // two middle ones are averaged to (2 + 4) · 0.5 = 3.
      patch[p * nc + c] = k % 2 == 1 ? values[k / 2] : (values[k / 2 - 1] + values[k / 2]) * 0.5f;
    }
  return patch;
}

template <class T>
std::vector<std::vector<float>> PerSphericalTileSourceStack<T>::consensus_patches_per_tile(
    std::span<const std::uint8_t> primary_mask) const
  requires FloatStorage<T>
{
  ORVANE_CHECK(!levels.empty(), "a source stack always has level 0");
  ORVANE_CHECK(primary_mask.size() == total_contrib_rows(), "primary_mask length must match total_contrib_rows");
  // Sized before the loop so that each task assigns only its own element and no lock is needed.
  std::vector<std::vector<float>> patches(n_tiles);
  tbb::parallel_for(std::size_t{0}, static_cast<std::size_t>(n_tiles), [&](std::size_t t) {
    patches[t] = consensus_patch_for_tile<T>(levels[0], tile_offsets, channels, primary_mask, t);
  });
  return patches;
}

template <class T>
std::expected<std::vector<float>, ConsensusAtlasError> PerSphericalTileSourceStack<T>::primary_consensus_atlas(
    const SphericalTileRig& rig, std::span<const std::uint8_t> primary_mask) const
  requires FloatStorage<T>
{
  using K = ConsensusAtlasError::Kind;
  if (n_tiles != rig.len()) return std::unexpected(ConsensusAtlasError{K::TileCountMismatch, n_tiles, rig.len()});
  if (base_patch_size != rig.patch_size())
    return std::unexpected(ConsensusAtlasError{K::PatchSizeMismatch, base_patch_size, rig.patch_size()});
  if (primary_mask.size() != total_contrib_rows())
    return std::unexpected(ConsensusAtlasError{K::MaskLengthMismatch, primary_mask.size(), total_contrib_rows()});
  // Settled before the medians are computed and before atlas_size is called: that one breaks the
  // contract when a side does not fit 32 bits, while here the caller gets an error back.
  const auto count = rig.atlas_value_count(channels);
  if (!count) return std::unexpected(ConsensusAtlasError{K::AtlasTooLarge, rig.len(), channels});

  const std::vector<std::vector<float>> patches = consensus_patches_per_tile(primary_mask);
  const auto [w, h] = rig.atlas_size();
  (void)h;
  // Cells after the last tile keep this NaN: 5 tiles in 3 columns make 6 cells, and the sixth is
  // never written.
  std::vector<float> atlas(*count, std::numeric_limits<float>::quiet_NaN());
  const std::size_t side = base_patch_size, nc = channels, row_len = side * nc;
  for (std::size_t t = 0; t < n_tiles; ++t) {
    // A patch is packed tightly but an atlas row spans every column, so the copy goes row by row.
    // With 4-pixel tiles, 3 columns and 3 channels, tile 4 starts at (4, 4) and its row 1 goes to
    // value ((4 + 1) · 12 + 4) · 3 = 192.
    const auto [x0, y0] = rig.tile_atlas_origin(t);
    for (std::size_t i = 0; i < side; ++i)
      std::memcpy(atlas.data() + ((y0 + i) * static_cast<std::size_t>(w) + x0) * nc, patches[t].data() + i * row_len,
                  row_len * sizeof(float));
  }
  return atlas;
}

// The template bodies live in this source file, so other sources can link only against the storage
// types instantiated here; a further type needs its own line for each of the three functions.
template std::vector<float> consensus_patch_for_tile<float>(const PatchLevel<float>&, std::span<const std::uint32_t>,
                                                            std::uint32_t, std::span<const std::uint8_t>, std::size_t);
template std::vector<float> consensus_patch_for_tile<Imath::half>(const PatchLevel<Imath::half>&,
                                                                  std::span<const std::uint32_t>, std::uint32_t,
                                                                  std::span<const std::uint8_t>, std::size_t);
template std::vector<std::vector<float>> PerSphericalTileSourceStack<float>::consensus_patches_per_tile(
    std::span<const std::uint8_t>) const;
template std::vector<std::vector<float>> PerSphericalTileSourceStack<Imath::half>::consensus_patches_per_tile(
    std::span<const std::uint8_t>) const;
template std::expected<std::vector<float>, ConsensusAtlasError> PerSphericalTileSourceStack<float>::primary_consensus_atlas(
    const SphericalTileRig&, std::span<const std::uint8_t>) const;
template std::expected<std::vector<float>, ConsensusAtlasError>
PerSphericalTileSourceStack<Imath::half>::primary_consensus_atlas(const SphericalTileRig&, std::span<const std::uint8_t>) const;

}  // namespace orvane_core::spherical::per_tile_source_stack
