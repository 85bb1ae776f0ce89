#pragma once

// Per tile of a spherical tile rig, what each rotation-only source photograph shows of it: one row per
// (tile, source) pair whose tile centre the source sees, as a pyramid of square patches with valid masks,
// rows grouped by tile. Also the per-pixel median of each tile's primary rows, laid out as the atlas.

#include <Imath/half.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "orvane_core/camera/image.hpp"
#include "orvane_core/spherical/tile_rig.hpp"

namespace orvane_core::spherical::per_tile_source_stack {

using camera::image::ImageU8;
using tile_rig::CameraIntrinsics;
using tile_rig::RotQuaternion;
using tile_rig::SphericalTileRig;

// A posed photograph of which only the rotation counts: `rotation` is R_src_from_world.
struct RotationOnlySource {
  CameraIntrinsics camera;
  RotQuaternion rotation;
  ImageU8 image;
};

struct BuildError {
  enum class Kind { PatchSizeNotPowerOfTwo, ChannelMismatch, UnsupportedChannels, TooLarge };
  Kind kind = Kind::PatchSizeNotPowerOfTwo;
  std::uint32_t first = 0;   // the patch size, the first source's channels; TooLarge: the patch size
  std::uint32_t second = 0;  // ChannelMismatch: the differing count; TooLarge: the channels
  std::uint64_t rows = 0;    // TooLarge: the row count

  std::string message() const;
  bool operator==(const BuildError&) const = default;
};

struct ConsensusAtlasError {
  enum class Kind { TileCountMismatch, PatchSizeMismatch, MaskLengthMismatch, AtlasTooLarge };
  Kind kind = Kind::TileCountMismatch;
  std::uint64_t a = 0;  // stack n_tiles, stack base_patch_size, mask length; AtlasTooLarge: tile count
  std::uint64_t b = 0;  // rig len, rig patch_size, total_contrib_rows; AtlasTooLarge: channels

  std::string message() const;
  bool operator==(const ConsensusAtlasError&) const = default;
};

template <class T>
struct PatchLevel {
  std::uint32_t size = 0;
  std::vector<T> patches;             // rows × size × size × channels, row-major, channels interleaved
  std::vector<std::uint8_t> valid;    // rows × size × size
};

template <class T>
concept FloatStorage = std::is_same_v<T, float> || std::is_same_v<T, Imath::half>;

template <class T>
class PerSphericalTileSourceStack {
 public:
  // Warps every source into every tile whose centre it sees (sources one after another, tiles of a
  // source in parallel) and builds the 2×2 pyramids down to 1×1. Refuses, in order, a patch size that
  // is not a power of two, an unsupported first channel count, sources that disagree on channels, and
  // a stack whose rows or buffers do not fit. `max_in_flight_sources` is accepted and has no effect.
  static std::expected<PerSphericalTileSourceStack, BuildError> build_rotation_only(
      const SphericalTileRig& rig, std::span<const RotationOnlySource> sources,
      std::optional<std::size_t> max_in_flight_sources = std::nullopt);

  // Tile `tile`'s rows of `level`, in row order; out-of-range indexes are contract breaks.
  std::span<const T> patches_for_tile(std::size_t tile, std::size_t level) const;
  std::span<const std::uint8_t> valid_for_tile(std::size_t tile, std::size_t level) const;

  // tile_offsets[n_tiles].
  std::size_t total_contrib_rows() const { return tile_offsets.empty() ? 0 : tile_offsets.back(); }

  // The rig's atlas of per-pixel, per-channel medians of each tile's valid primary rows at level 0;
  // NaN where none, and outside the tiles.
  std::expected<std::vector<float>, ConsensusAtlasError> primary_consensus_atlas(
      const SphericalTileRig& rig, std::span<const std::uint8_t> primary_mask) const
    requires FloatStorage<T>;
  // One consensus patch (size × size × channels) per tile; the mask must have one entry per row.
  std::vector<std::vector<float>> consensus_patches_per_tile(std::span<const std::uint8_t> primary_mask) const
    requires FloatStorage<T>;

  std::vector<std::uint32_t> src_id;
  std::vector<std::uint32_t> tile_id;
  std::vector<std::uint32_t> tile_offsets;
  std::vector<PatchLevel<T>> levels;
  std::uint64_t n_tiles = 0;
  std::uint32_t base_patch_size = 0;
  std::uint32_t pyramid_levels = 0;
  std::uint32_t channels = 1;
};

// The median patch of tile `tile` over its rows whose mask entry is true (NaN patch without any).
template <FloatStorage T>
std::vector<float> consensus_patch_for_tile(const PatchLevel<T>& level0, std::span<const std::uint32_t> tile_offsets,
                                            std::uint32_t channels, std::span<const std::uint8_t> primary_mask,
                                            std::size_t tile);

// p XOR (p − 1) > p − 1: true for 1, 2, 4, …; false for 0.
inline bool is_power_of_two(std::uint32_t p) { return (p ^ (p - 1u)) > p - 1u; }

extern template class PerSphericalTileSourceStack<std::uint8_t>;
extern template class PerSphericalTileSourceStack<Imath::half>;
extern template class PerSphericalTileSourceStack<float>;

}  // namespace orvane_core::spherical::per_tile_source_stack
