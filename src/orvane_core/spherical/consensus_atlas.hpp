#pragma once

// The consensus atlas of a tile rig over posed sources, built batch by batch of tiles so that only one
// batch's source stack is alive at a time; the same bits for every batch size.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orvane_core/spherical/per_tile_source_stack.hpp"
#include "orvane_core/spherical/photometric_ransac.hpp"

namespace orvane_core::spherical::consensus_atlas {

using per_tile_source_stack::BuildError;
using per_tile_source_stack::ConsensusAtlasError;
using per_tile_source_stack::RotationOnlySource;
using photometric_ransac::RansacPhotometricError;
using photometric_ransac::RansacPhotometricParams;
using tile_rig::SphericalTileRig;

struct ConsensusAtlasOptions {
  std::size_t batch_size = 32;       // tiles per batch, at least 1
  RansacPhotometricParams ransac;    // its tile_index_offset is set per batch
};

struct ConsensusAtlasOutput {
  std::vector<float> atlas;  // atlas_size × channels, NaN where no consensus
  std::vector<std::int32_t> tile_primary_count;
  std::vector<std::int32_t> tile_secondary_count;
  std::vector<float> tile_primary_lum_mad;
  std::vector<float> tile_secondary_lum_mad;
  std::uint32_t channels = 1;

  bool operator==(const ConsensusAtlasOutput&) const = default;
};

struct ConsensusAtlasBatchError {
  enum class Kind { BatchSizeZero, PatchSizeNotPowerOfTwo, AtlasTooLarge, StackBuild, Ransac, Consensus };
  Kind kind = Kind::BatchSizeZero;
  std::uint32_t patch_size = 0;  // PatchSizeNotPowerOfTwo
  std::size_t batch = 0;         // StackBuild, Ransac, Consensus
  std::variant<std::monostate, BuildError, RansacPhotometricError, ConsensusAtlasError> inner;

  std::string message() const;
};

// Per batch: tiles_subset, build_rotation_only, refine_photometric_ransac (tile_index_offset = the
// batch's first tile) and the per-tile medians, copied into the full rig's atlas.
template <per_tile_source_stack::FloatStorage T>
std::expected<ConsensusAtlasOutput, ConsensusAtlasBatchError> render_consensus_atlas(
    const SphericalTileRig& rig, std::span<const RotationOnlySource> sources, const ConsensusAtlasOptions& options);

}  // namespace orvane_core::spherical::consensus_atlas
