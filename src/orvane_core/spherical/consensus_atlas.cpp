/*
 * Renders a tile rig's consensus atlas in runs of consecutive tiles. Settings and atlas size are
 * checked before the first batch; then each batch builds a source stack, lets the photometric
 * RANSAC choose a primary mask over its rows, and turns that mask into tile patches, which are
 * written to the full atlas by global tile index. The first step that fails ends the render with
 * an error holding its kind, the batch and the cause, and the output filled so far is dropped.
 */
#include "orvane_core/spherical/consensus_atlas.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace orvane_core::spherical::consensus_atlas {

// std::get throws when `inner` holds another alternative, so code that builds an error must pair
// each kind with the type read here.
std::string ConsensusAtlasBatchError::message() const {
  switch (kind) {
    case Kind::BatchSizeZero:
      return "batch_size must be >= 1";
    case Kind::PatchSizeNotPowerOfTwo:
      return fmt::format("rig.patch_size = {} is not a power of two; call set_patch_size on the rig first", patch_size);
    case Kind::AtlasTooLarge:
      return std::get<ConsensusAtlasError>(inner).message();
    case Kind::StackBuild:
      return fmt::format("building source stack for batch {} failed: {}", batch, std::get<BuildError>(inner).message());
    case Kind::Ransac:
      return fmt::format("photometric RANSAC for batch {} failed: {}", batch,
                         std::get<RansacPhotometricError>(inner).message());
    case Kind::Consensus:
      return fmt::format("consensus atlas for batch {} failed: {}", batch,
                         std::get<ConsensusAtlasError>(inner).message());
  }
  return {};
}

template <per_tile_source_stack::FloatStorage T>
std::expected<ConsensusAtlasOutput, ConsensusAtlasBatchError> render_consensus_atlas(
    const SphericalTileRig& rig, std::span<const RotationOnlySource> sources, const ConsensusAtlasOptions& options) {
  using K = ConsensusAtlasBatchError::Kind;
  // Tested first because batch_size is the divisor of the batch count below.
  if (options.batch_size == 0) return std::unexpected(ConsensusAtlasBatchError{K::BatchSizeZero, 0, 0, {}});
  const std::uint32_t p = rig.patch_size();
  if (!per_tile_source_stack::is_power_of_two(p))
    return std::unexpected(ConsensusAtlasBatchError{K::PatchSizeNotPowerOfTwo, p, 0, {}});

  // Without sources the atlas gets one channel and stays NaN throughout, which is a valid result.
  const std::uint32_t channels = sources.empty() ? 1 : sources[0].image.channels();
  const auto count = rig.atlas_value_count(channels);
  if (!count)
    return std::unexpected(ConsensusAtlasBatchError{
        K::AtlasTooLarge, p, 0, ConsensusAtlasError{ConsensusAtlasError::Kind::AtlasTooLarge, rig.len(), channels}});

  const std::size_t n = rig.len();
  const auto [w, h] = rig.atlas_size();
  (void)h;
  ConsensusAtlasOutput out;
  out.channels = channels;
  out.atlas.assign(*count, std::numeric_limits<float>::quiet_NaN());
  out.tile_primary_count.assign(n, 0);
  out.tile_secondary_count.assign(n, 0);
  out.tile_primary_lum_mad.assign(n, std::numeric_limits<float>::quiet_NaN());
  out.tile_secondary_lum_mad.assign(n, std::numeric_limits<float>::quiet_NaN());

  // Rounds up to keep a short last batch: 40 tiles in batches of 7 give 46 / 7 = 6, the last
  // covering tiles 35 to 39. A rig without tiles gives no batches.
  const std::size_t batches = (n + options.batch_size - 1) / options.batch_size;
  for (std::size_t b = 0; b < batches; ++b) {
    const std::size_t start = b * options.batch_size, end = std::min(n, start + options.batch_size);
    const SphericalTileRig sub = rig.tiles_subset(start, end);
    auto stack = per_tile_source_stack::PerSphericalTileSourceStack<T>::build_rotation_only(sub, sources);
    if (!stack) return std::unexpected(ConsensusAtlasBatchError{K::StackBuild, 0, b, stack.error()});
    RansacPhotometricParams params = options.ransac;
    // Tiles of `sub` count from 0, so the offset tells the RANSAC their place in the full rig;
    // without it the result could depend on the batch size.
    params.tile_index_offset = start;
    auto ransac = photometric_ransac::refine_photometric_ransac(*stack, params);
    if (!ransac) return std::unexpected(ConsensusAtlasBatchError{K::Ransac, 0, b, ransac.error()});
    // The mask needs one entry per contribution row before the stack uses it.
    if (ransac->primary_mask.size() != stack->total_contrib_rows())
      return std::unexpected(ConsensusAtlasBatchError{
          K::Consensus, 0, b,
          ConsensusAtlasError{ConsensusAtlasError::Kind::MaskLengthMismatch, ransac->primary_mask.size(),
                              stack->total_contrib_rows()}});
    const auto patches = stack->consensus_patches_per_tile(ransac->primary_mask);
    const std::size_t side = p, nc = channels, row_len = side * nc;
    for (std::size_t i = 0; i < end - start; ++i) {
      // The origin must come from the full rig, whose layout the atlas follows.
      const auto [x0, y0] = rig.tile_atlas_origin(start + i);
      // Atlas rows are w pixels wide, so a patch is copied row by row: side 8 with 3 channels
      // moves 24 floats, and the next row lands w * 3 floats further on.
      for (std::size_t y = 0; y < side; ++y)
        std::memcpy(out.atlas.data() + ((y0 + y) * static_cast<std::size_t>(w) + x0) * nc,
                    patches[i].data() + y * row_len, row_len * sizeof(float));
      out.tile_primary_count[start + i] = ransac->tile_primary_count[i];
      out.tile_secondary_count[start + i] = ransac->tile_secondary_count[i];
      out.tile_primary_lum_mad[start + i] = ransac->tile_primary_lum_mad[i];
      out.tile_secondary_lum_mad[start + i] = ransac->tile_secondary_lum_mad[i];
    }
  }
  return out;
}

// The template body is in this source file, so other files can link only with the storage types
// instantiated here.
template std::expected<ConsensusAtlasOutput, ConsensusAtlasBatchError> render_consensus_atlas<float>(
    const SphericalTileRig&, std::span<const RotationOnlySource>, const ConsensusAtlasOptions&);
template std::expected<ConsensusAtlasOutput, ConsensusAtlasBatchError> render_consensus_atlas<Imath::half>(
    const SphericalTileRig&, std::span<const RotationOnlySource>, const ConsensusAtlasOptions&);

}  // namespace orvane_core::spherical::consensus_atlas
