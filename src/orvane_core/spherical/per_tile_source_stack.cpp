/*
 * Turns rotation-only photographs into per-tile pyramids of patches. The build first tests which
 * tile centres fall inside which source, counts those pairs into prefix sums and checks that the
 * buffers fit. It then allocates them and fills one row per pair, with the tiles of a source
 * running in parallel. The lookups afterwards cut a tile's rows out of the flat buffers through
 * the same prefix sums, so `tile_offsets`, `levels` and `channels` must stay consistent with each
 * other.
 */
#include "orvane_core/spherical/per_tile_source_stack.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <bit>
#include <cmath>
#include <limits>

#include "orvane_core/camera/remap.hpp"
#include "orvane_core/camera/warp_map.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/pool_task.hpp"

namespace orvane_core::spherical::per_tile_source_stack {

namespace {

using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::mul;

// Half precision holds whole numbers up to 2048 exactly, so a byte keeps its value in each of the
// three storages.
template <class T>
T from_byte(std::uint8_t b) {
  if constexpr (std::is_same_v<T, Imath::half>)
    return Imath::half(static_cast<float>(b));
  else
    return static_cast<T>(b);
}

// The mean of the four children TL, TR, BL, BR by the storage's own rule.
template <class T>
T average4(T tl, T tr, T bl, T br) {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    // The added 2 rounds halves up: children 0, 0, 1, 1 give (2 + 2) >> 2 = 1. Widening to
    // unsigned first keeps the sum, at most 1022, from wrapping at 256.
    return static_cast<std::uint8_t>((unsigned{tl} + unsigned{tr} + unsigned{bl} + unsigned{br} + 2u) >> 2);
  } else if constexpr (std::is_same_v<T, float>) {
    return (((tl + tr) + bl) + br) * 0.25f;
  } else {
    // The sum is taken in single precision and rounded to half once at the end, so the partial
    // sums lose nothing to the narrower type.
    const float s = (((static_cast<float>(tl) + static_cast<float>(tr)) + static_cast<float>(bl)) +
                     static_cast<float>(br)) *
                    0.25f;
    return Imath::half(s);
  }
}

// True when a * b fits in size_t. On false, `out` holds the wrapped product and must not be used.
bool fits_mul(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_mul_overflow(a, b, &out); }

}  // namespace

// What `first` and `second` mean depends on `kind`, so a new kind needs its own case here; a value
// outside the enumerators gives an empty string.
std::string BuildError::message() const {
  switch (kind) {
    case Kind::PatchSizeNotPowerOfTwo:
      return fmt::format("rig.patch_size = {} is not a power of two; call set_patch_size on the rig first", first);
    case Kind::ChannelMismatch:
      return fmt::format("sources disagree on channel count: first source has {} channels, another has {}", first,
                         second);
    case Kind::UnsupportedChannels:
      return fmt::format("channel count {} not supported (must be 1, 3, or 4)", first);
    case Kind::TooLarge:
      return fmt::format("a source stack of {} rows of {} x {} pixels with {} channels does not fit in memory", rows,
                         first, first, second);
  }
  return {};
}

template <class T>
std::expected<PerSphericalTileSourceStack<T>, BuildError> PerSphericalTileSourceStack<T>::build_rotation_only(
    const SphericalTileRig& rig, std::span<const RotationOnlySource> sources, std::optional<std::size_t>) {
  const std::uint32_t p = rig.patch_size();
  if (!is_power_of_two(p)) return std::unexpected(BuildError{BuildError::Kind::PatchSizeNotPowerOfTwo, p, 0, 0});
  // A power of two has as many trailing zero bits as it has halvings down to 1, so 8 gives 3 + 1 =
  // 4 levels with sides 8, 4, 2, 1.
  const std::uint32_t n_levels = static_cast<std::uint32_t>(std::countr_zero(p)) + 1;

  // Without sources there is nothing to take the count from; the build still succeeds, with one
  // channel and no rows.
  std::uint32_t channels = 1;
  if (!sources.empty()) {
    channels = sources[0].image.channels();
    if (channels != 1 && channels != 3 && channels != 4)
      return std::unexpected(BuildError{BuildError::Kind::UnsupportedChannels, channels, 0, 0});
    // The first source was checked against the supported counts above, so matching it is enough
    // for the others.
    for (const RotationOnlySource& s : sources)
      if (s.image.channels() != channels)
        return std::unexpected(BuildError{BuildError::Kind::ChannelMismatch, channels, s.image.channels(), 0});
  }

  const std::size_t n_tiles = rig.len();
  const std::size_t n_src = sources.size();
  std::size_t pairs = 0;
  // The row count is not known yet at this point, so the error carries the largest 64-bit value in
  // its place.
  if (!fits_mul(n_tiles, n_src, pairs))
    return std::unexpected(BuildError{BuildError::Kind::TooLarge, p, channels, std::numeric_limits<std::uint64_t>::max()});

  std::vector<Mat3> rotations(n_src);
  for (std::size_t s = 0; s < n_src; ++s) rotations[s] = sources[s].rotation.to_rotation_matrix();
  std::vector<std::uint8_t> overlap(pairs, 0);
  for (std::size_t s = 0; s < n_src; ++s) {
    const CameraIntrinsics& cam = sources[s].camera;
    const double w = cam.width, h = cam.height;
    for (std::size_t t = 0; t < n_tiles; ++t) {
      const auto px = cam.ray_to_pixel(mul(rotations[s], rig.direction(t)));
      // The bounds are half-open: x = 0 is inside and x = w is outside. Only the centre ray
      // decides, so a tile that a source covers partly, but not at its centre, gets no row.
      if (px && (*px)[0] >= 0.0 && (*px)[0] < w && (*px)[1] >= 0.0 && (*px)[1] < h) overlap[t * n_src + s] = 1;
    }
  }

  PerSphericalTileSourceStack stack;
  stack.n_tiles = n_tiles;
  stack.base_patch_size = p;
  stack.pyramid_levels = n_levels;
  stack.channels = channels;
  // One entry more than there are tiles, so that tile t owns rows tile_offsets[t] up to but not
  // including tile_offsets[t + 1], the last tile included. Counts of 4, 2, 0 become 0, 4, 6, 6.
  stack.tile_offsets.assign(n_tiles + 1, 0);
  std::uint64_t total = 0;
  for (std::size_t t = 0; t < n_tiles; ++t) {
    for (std::size_t s = 0; s < n_src; ++s) total += overlap[t * n_src + s];
    // The sum runs in 64 bits and is compared before the cast, because an offset cut to 32 bits
    // would point into another tile's rows.
    if (total > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(BuildError{BuildError::Kind::TooLarge, p, channels, total});
    stack.tile_offsets[t + 1] = static_cast<std::uint32_t>(total);
  }
  const std::size_t rows = total;

  // Every level's size first, so that an impossible stack is refused before anything big is allocated.
  std::vector<std::size_t> pixel_counts(n_levels), value_counts(n_levels);
  for (std::uint32_t l = 0; l < n_levels; ++l) {
    const std::size_t side = p >> l;
    std::size_t bytes = 0;
    if (!fits_mul(rows, side * side, pixel_counts[l]) || !fits_mul(pixel_counts[l], channels, value_counts[l]) ||
        !fits_mul(value_counts[l], sizeof(T), bytes))
      return std::unexpected(BuildError{BuildError::Kind::TooLarge, p, channels, total});
  }

  // The rank of a source among its tile's rows. Scanning sources upwards makes `src_id` ascend
  // within a tile, and the parallel loop below finds its row from this table without any shared
  // counter.
  std::vector<std::uint32_t> slot(pairs, 0);
  stack.src_id.resize(rows);
  stack.tile_id.resize(rows);
  for (std::size_t t = 0; t < n_tiles; ++t) {
    std::uint32_t k = 0;
    for (std::size_t s = 0; s < n_src; ++s) {
      if (!overlap[t * n_src + s]) continue;
      const std::size_t r = stack.tile_offsets[t] + k;
      stack.src_id[r] = static_cast<std::uint32_t>(s);
      stack.tile_id[r] = static_cast<std::uint32_t>(t);
      slot[t * n_src + s] = k++;
    }
  }
  // All buffers get their full size before the parallel part, which writes through iterators into
  // them and must not see them reallocate.
  stack.levels.resize(n_levels);
  for (std::uint32_t l = 0; l < n_levels; ++l) {
    stack.levels[l].size = p >> l;
    stack.levels[l].patches.assign(value_counts[l], T{});
    stack.levels[l].valid.assign(pixel_counts[l], 0);
  }

  const CameraIntrinsics tile_cam = rig.tile_camera();
  std::vector<Mat3> tile_rot(n_tiles);
  for (std::size_t t = 0; t < n_tiles; ++t) tile_rot[t] = rig.tile_rotation(t);

  const std::size_t nc = channels;
  for (std::size_t s = 0; s < n_src; ++s) {
    // Each task writes just the row of its own (tile, source) pair, so tasks need no lock and the
    // result does not depend on their schedule.
    tbb::parallel_for(std::size_t{0}, n_tiles, [&](std::size_t t) {
      if (!overlap[t * n_src + s]) return;
      const orvane_core_base::numeric::PoolTaskMark mark;
      const std::size_t row = stack.tile_offsets[t] + slot[t * n_src + s];
      // Source-from-world times world-from-tile gives source-from-tile, the rotation that carries
      // a tile pixel's ray into the source camera.
      const RotQuaternion m = RotQuaternion::from_rotation_matrix(mul(rotations[s], tile_rot[t]));
      const auto map = camera::warp_map::WarpMap::from_cameras_with_rotation(sources[s].camera, tile_cam, m);
      const ImageU8 warped = camera::remap::remap_bilinear(sources[s].image, map);
      const auto coords = map.coordinates();
      const auto bytes = warped.bytes();
      const std::size_t px0 = static_cast<std::size_t>(p) * p;

      std::vector<T> values(px0 * nc);
      std::vector<std::uint8_t> flags(px0);
      for (std::size_t i = 0; i < px0; ++i) {
        // The map stores two coordinates per pixel; a NaN in the first marks a tile pixel that has
        // no place in the source.
        flags[i] = std::isnan(coords[2 * i]) ? 0 : 1;
        for (std::size_t c = 0; c < nc; ++c) values[i * nc + c] = from_byte<T>(bytes[i * nc + c]);
      }
      std::copy(values.begin(), values.end(), stack.levels[0].patches.begin() + static_cast<std::ptrdiff_t>(row * px0 * nc));
      std::copy(flags.begin(), flags.end(), stack.levels[0].valid.begin() + static_cast<std::ptrdiff_t>(row * px0));

      for (std::uint32_t l = 1; l < n_levels; ++l) {
        const std::size_t prev = p >> (l - 1), side = p >> l;
        std::vector<T> next(side * side * nc);
        std::vector<std::uint8_t> next_flags(side * side);
        for (std::size_t y = 0; y < side; ++y)
          for (std::size_t x = 0; x < side; ++x) {
            // Indexes of the 2 × 2 block in the finer level. With prev = 4 and x = y = 1 they are
            // 10, 11, 14 and 15.
            const std::size_t tl = (2 * y) * prev + 2 * x, tr = tl + 1, bl = tl + prev, br = bl + 1;
            for (std::size_t c = 0; c < nc; ++c)
              next[(y * side + x) * nc + c] =
                  average4<T>(values[tl * nc + c], values[tr * nc + c], values[bl * nc + c], values[br * nc + c]);
            // A coarse pixel is valid only if all four children are. Its value is averaged from
            // all four regardless, so values must be read together with their flags.
            next_flags[y * side + x] = flags[tl] & flags[tr] & flags[bl] & flags[br];
          }
        PatchLevel<T>& level = stack.levels[l];
        std::copy(next.begin(), next.end(),
                  level.patches.begin() + static_cast<std::ptrdiff_t>(row * side * side * nc));
        std::copy(next_flags.begin(), next_flags.end(),
                  level.valid.begin() + static_cast<std::ptrdiff_t>(row * side * side));
        // The level just made becomes the input of the next one, so rounding in byte and half
        // storage carries on down the pyramid.
        values = std::move(next);
        flags = std::move(next_flags);
      }
    });
  }
  return stack;
}

// The span points into this stack's own buffer and lasts only as long as that buffer. With offsets
// 0, 4, 6, size 2 and one channel, tile 1 starts at value 16 and is 8 long; a tile without rows
// gives an empty span.
template <class T>
std::span<const T> PerSphericalTileSourceStack<T>::patches_for_tile(std::size_t tile, std::size_t level) const {
  ORVANE_CHECK(level < levels.size(), "level out of range");
  ORVANE_CHECK(tile < n_tiles, "tile out of range");
  const PatchLevel<T>& l = levels[level];
  const std::size_t per_row = static_cast<std::size_t>(l.size) * l.size * channels;
  return std::span<const T>(l.patches)
      .subspan(tile_offsets[tile] * per_row, (tile_offsets[tile + 1] - tile_offsets[tile]) * per_row);
}

template <class T>
std::span<const std::uint8_t> PerSphericalTileSourceStack<T>::valid_for_tile(std::size_t tile, std::size_t level) const {
  ORVANE_CHECK(level < levels.size(), "level out of range");
  ORVANE_CHECK(tile < n_tiles, "tile out of range");
  const PatchLevel<T>& l = levels[level];
  // Flags are per pixel, so unlike the patches the row length has no channel factor.
  const std::size_t per_row = static_cast<std::size_t>(l.size) * l.size;
  return std::span<const std::uint8_t>(l.valid)
      .subspan(tile_offsets[tile] * per_row, (tile_offsets[tile + 1] - tile_offsets[tile]) * per_row);
}

// The member bodies above are visible in this .cpp alone, so a further storage type needs a line
// here and a matching extern declaration in the header.
template class PerSphericalTileSourceStack<std::uint8_t>;
template class PerSphericalTileSourceStack<Imath::half>;
template class PerSphericalTileSourceStack<float>;

}  // namespace orvane_core::spherical::per_tile_source_stack
