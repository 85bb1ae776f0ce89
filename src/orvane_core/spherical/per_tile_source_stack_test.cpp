/*
 * Checks the stack build and the consensus atlas on small rigs whose expected numbers can be
 * worked out by hand. Most build cases use a source that coincides with a tile, so that its pixels
 * arrive unchanged and the pyramid arithmetic can be compared exactly. The ordering case uses
 * wider cameras that reach several tiles, and the atlas case fills a stack by hand and skips the
 * build.
 */
#include "orvane_core/spherical/per_tile_source_stack.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::spherical::per_tile_source_stack {
namespace {

using tile_rig::SphericalTileRigParams;

// The fixed seed keeps the tile directions the same from run to run. The patch size is set after
// creation, so a test can also choose one that the build refuses.
SphericalTileRig stack_test_rig(std::size_t n, std::uint32_t patch) {
  SphericalTileRigParams p;
  p.n = n;
  p.arc_per_pixel = 0.05;
  p.overlap_factor = 1.15;
  tile_rig::SphereRelaxParams relax;
  relax.seed = 4;
  p.relax = relax;
  SphericalTileRig rig = *SphericalTileRig::create(p);
  rig.set_patch_size(patch);
  return rig;
}

// A source that is exactly tile t of the rig: the warp into that tile is the identity.
RotationOnlySource tile_source(const SphericalTileRig& rig, std::size_t t, ImageU8 image) {
  // The source wants the rotation from world to source, hence the inverse; the build multiplies it
  // by the same tile rotation and the two cancel.
  const RotQuaternion world_from_tile = RotQuaternion::from_rotation_matrix(rig.tile_rotation(t));
  return {rig.tile_camera(), world_from_tile.inverse(), std::move(image)};
}

// Neighbouring bytes differ by 7 modulo 256 and the salt shifts the start by 31, so salt 1 begins
// 31, 38, 45. Swapped pixels, channels or sources therefore show up as different values.
ImageU8 gradient_image(std::uint32_t w, std::uint32_t h, std::uint32_t c, std::uint32_t salt) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(w) * h * c);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + salt * 31) % 256);
  return ImageU8(w, h, c, std::move(bytes));
}

// Refusals are compared by their full text, which also pins down which number lands in which field
// of the error.
TEST(PerTileSourceStack, PatchSizeAndChannelRefusals) {
  SphericalTileRig rig = stack_test_rig(12, 24);
  EXPECT_EQ(PerSphericalTileSourceStack<float>::build_rotation_only(rig, {}).error().message(),
            "rig.patch_size = 24 is not a power of two; call set_patch_size on the rig first");
  rig.set_patch_size(32);
  const auto empty = PerSphericalTileSourceStack<std::uint8_t>::build_rotation_only(rig, {});
  ASSERT_TRUE(empty.has_value());
  // 32 halves five times to reach 1, which makes six levels.
  EXPECT_EQ(empty->pyramid_levels, 6u);
  ASSERT_EQ(empty->levels.size(), 6u);
  for (std::uint32_t l = 0; l < 6; ++l) {
    EXPECT_EQ(empty->levels[l].size, 32u >> l);
    EXPECT_TRUE(empty->levels[l].patches.empty());
  }
  EXPECT_EQ(empty->channels, 1u);
  // Twelve tiles need thirteen offsets, all zero because no source adds a row.
  EXPECT_EQ(empty->tile_offsets, std::vector<std::uint32_t>(13, 0));
  EXPECT_TRUE(empty->patches_for_tile(3, 2).empty());
  // Tile 12 and level 6 are the first indexes past the end; both must throw and not return an
  // empty span, as tile 3 just did for lack of rows.
  EXPECT_THROW((void)empty->patches_for_tile(12, 0), orvane::ContractViolation);
  EXPECT_THROW((void)empty->valid_for_tile(0, 6), orvane::ContractViolation);

  rig.set_patch_size(8);
  // A single source is enough here: its two channels are refused before any comparison between
  // sources.
  std::vector<RotationOnlySource> two = {tile_source(rig, 0, gradient_image(8, 8, 2, 0))};
  EXPECT_EQ(PerSphericalTileSourceStack<float>::build_rotation_only(rig, two).error().message(),
            "channel count 2 not supported (must be 1, 3, or 4)");
  // The odd one out comes last, so the check has to walk the whole list to find it.
  std::vector<RotationOnlySource> mixed = {tile_source(rig, 0, gradient_image(8, 8, 3, 0)),
                                           tile_source(rig, 1, gradient_image(8, 8, 3, 0)),
                                           tile_source(rig, 2, gradient_image(8, 8, 1, 0))};
  EXPECT_EQ(PerSphericalTileSourceStack<float>::build_rotation_only(rig, mixed).error().message(),
            "sources disagree on channel count: first source has 3 channels, another has 1");
  // A 1 × 1 patch is the smallest power of two; its pyramid is level 0 alone, with no averaging.
  rig.set_patch_size(1);
  EXPECT_EQ(PerSphericalTileSourceStack<float>::build_rotation_only(rig, {})->pyramid_levels, 1u);
}

// The same sixteen bytes go through byte and float storage, so the two averaging rules can be told
// apart.
TEST(PerTileSourceStack, ByteAveragesRoundHalfUp) {
  const SphericalTileRig rig = stack_test_rig(12, 4);
  // Four 2×2 blocks: 0 0 1 1 → 1, 1 1 1 2 → 1, 1 2 2 2 → 2, 2 2 3 3 → 3.
  const std::vector<std::uint8_t> bytes = {0, 0, 1, 1,  //
                                           1, 1, 1, 2,  //
                                           1, 2, 2, 2,  //
                                           2, 2, 3, 3};
  const std::vector<RotationOnlySource> sources = {tile_source(rig, 5, ImageU8(4, 4, 1, bytes))};
  const auto stack = PerSphericalTileSourceStack<std::uint8_t>::build_rotation_only(rig, sources);
  ASSERT_TRUE(stack.has_value());
  const auto level0 = stack->patches_for_tile(5, 0);
  // Sixteen values are one 4 × 4 row, which shows that tile 5 got exactly one contribution.
  ASSERT_EQ(level0.size(), 16u);
  EXPECT_EQ(std::vector<std::uint8_t>(level0.begin(), level0.end()), bytes);
  for (std::uint8_t f : stack->valid_for_tile(5, 0)) EXPECT_EQ(f, 1);
  const auto level1 = stack->patches_for_tile(5, 1);
  EXPECT_EQ(std::vector<std::uint8_t>(level1.begin(), level1.end()), (std::vector<std::uint8_t>{1, 1, 2, 3}));
  const auto level2 = stack->patches_for_tile(5, 2);
  // Computed from the rounded bytes of level 1, not from the sixteen originals.
  EXPECT_EQ(level2[0], 2);  // (1 + 1 + 2 + 3 + 2) >> 2

  const auto floats = PerSphericalTileSourceStack<float>::build_rotation_only(rig, sources);
  const auto f1 = floats->patches_for_tile(5, 1);
  // Float storage keeps the fractions that bytes round away: the blocks sum to 2, 5, 7 and 10, and
  // a quarter of each is exact in binary.
  EXPECT_EQ(std::vector<float>(f1.begin(), f1.end()), (std::vector<float>{0.5f, 1.25f, 1.75f, 2.5f}));
}

TEST(PerTileSourceStack, RowsByTileThenSourceAndStoragesAgree) {
  const SphericalTileRig rig = stack_test_rig(20, 16);
  std::vector<RotationOnlySource> sources;
  for (std::uint32_t s = 0; s < 6; ++s) {
    // The step of 7 modulo 20 puts the six sources on tiles 0, 7, 14, 1, 8 and 15, so no two share
    // a tile and source order differs from tile order.
    RotationOnlySource src = tile_source(rig, (s * 7) % 20, gradient_image(40, 30, 3, s));
    // The tile's camera is replaced by a pinhole that matches the 40 × 30 image, so the warp is no
    // longer the identity.
    src.camera.width = 40;
    src.camera.height = 30;
    src.camera.model = camera::intrinsics::CameraModel::Pinhole{20.0, 20.0, 20.0, 15.0};
    sources.push_back(std::move(src));
  }
  const auto f32 = PerSphericalTileSourceStack<float>::build_rotation_only(rig, sources);
  const auto f16 = PerSphericalTileSourceStack<Imath::half>::build_rotation_only(rig, sources);
  ASSERT_TRUE(f32.has_value() && f16.has_value());
  // Six sources can give more than six rows only if one of them reaches a second tile, without
  // which the ordering checks would have little to compare.
  ASSERT_GT(f32->total_contrib_rows(), 6u);
  EXPECT_EQ(f32->tile_offsets, f16->tile_offsets);
  EXPECT_EQ(f32->src_id, f16->src_id);
  for (std::size_t t = 0; t < 20; ++t)
    for (std::size_t r = f32->tile_offsets[t]; r + 1 < f32->tile_offsets[t + 1]; ++r) {
      // Strictly less, so a source may not appear twice in a tile. The loop tests r + 1 to cope
      // with tiles that have no rows, where end − 1 could wrap.
      EXPECT_LT(f32->src_id[r], f32->src_id[r + 1]);
    }
  for (std::size_t r = 0; r + 1 < f32->tile_id.size(); ++r) EXPECT_LE(f32->tile_id[r], f32->tile_id[r + 1]);
  // Level 0 holds whole bytes in both storages; invalid level-0 pixels hold 0.
  const auto& l32 = f32->levels[0];
  const auto& l16 = f16->levels[0];
  EXPECT_EQ(l32.valid, l16.valid);
  for (std::size_t i = 0; i < l32.patches.size(); ++i) {
    // Exact equality holds because half precision represents every whole number from 0 to 255.
    ASSERT_EQ(l32.patches[i], static_cast<float>(l16.patches[i]));
    // Three interleaved channels share one flag, hence the division by 3.
    if (!l32.valid[i / 3]) {
      ASSERT_EQ(l32.patches[i], 0.0f);
    }
  }
  // A coarser flag is the AND of its children.
  const auto& l1 = f32->levels[1];
  for (std::size_t r = 0; r < f32->total_contrib_rows(); ++r)
    for (std::size_t y = 0; y < 8; ++y)
      for (std::size_t x = 0; x < 8; ++x) {
        // The rows are stacked like one image 16 pixels wide: r = 1, y = 0, x = 1 gives 16 · 16 +
        // 2 = 258, and the block's lower pair lies 16 further on.
        const std::size_t c = (r * 16 + 2 * y) * 16 + 2 * x;
        const std::uint8_t all = l32.valid[c] & l32.valid[c + 1] & l32.valid[c + 16] & l32.valid[c + 17];
        ASSERT_EQ(l1.valid[(r * 8 + y) * 8 + x], all);
      }

  // One pool thread and many give the same buffers.
  const auto again = [&] {
    // The limit holds while this object lives, so it ends with the lambda and the comparison below
    // runs under the normal setting.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    return PerSphericalTileSourceStack<float>::build_rotation_only(rig, sources);
  }();
  for (std::size_t l = 0; l < f32->levels.size(); ++l) {
    EXPECT_EQ(again->levels[l].patches, f32->levels[l].patches);
    EXPECT_EQ(again->levels[l].valid, f32->levels[l].valid);
  }
}

// The stack is filled by hand so that validity, the primary mask and empty tiles can be set
// independently of any camera.
TEST(PrimaryConsensusAtlas, MediansAndRefusals) {
  const SphericalTileRig rig = stack_test_rig(5, 2);
  PerSphericalTileSourceStack<float> stack;
  stack.n_tiles = 5;
  stack.base_patch_size = 2;
  stack.pyramid_levels = 2;
  stack.channels = 1;
  // Tile 0: four rows; tile 1: two rows, none primary; tiles 2 to 4: no rows.
  stack.tile_offsets = {0, 4, 6, 6, 6, 6};
  PatchLevel<float> l0;
  l0.size = 2;
  // Each group of four is one row's 2 × 2 patch, so a pixel's samples are read down the groups: 1,
  // 3, 2, 4 for the first pixel.
  l0.patches = {1, 5, 9, 7,  3, 6, 9, 8,  2, 7, 9, 9,  4, 8, 9, 1,  0, 0, 0, 0,  0, 0, 0, 0};
  // The third pixel is invalid in all of tile 0's rows; its value 9 must not reach the atlas,
  // which has to hold NaN there.
  l0.valid = {1, 1, 0, 1,  1, 1, 0, 1,  1, 1, 0, 0,  1, 0, 0, 0,  1, 1, 1, 1,  1, 1, 1, 1};
  stack.levels = {l0, PatchLevel<float>{1, std::vector<float>(6), std::vector<std::uint8_t>(6)}};
  // One entry per row, not per tile. The last two zeros leave tile 1 with valid pixels but no
  // primary row.
  const std::vector<std::uint8_t> mask = {1, 1, 1, 1, 0, 0};
  const auto atlas = stack.primary_consensus_atlas(rig, mask);
  ASSERT_TRUE(atlas.has_value()) << atlas.error().message();
  const auto [w, h] = rig.atlas_size();
  // Six by four pixels are a 3 × 2 grid of 2-pixel tiles, one place more than the five tiles need.
  ASSERT_EQ(w, 6u);
  ASSERT_EQ(h, 4u);
  const auto at = [&](std::size_t x, std::size_t y) { return (*atlas)[y * w + x]; };
  // An even count takes the mean of the two middle values: sorted 1, 2, 3, 4 gives 2.5.
  EXPECT_EQ(at(0, 0), 2.5f);  // 1 3 2 4
  EXPECT_EQ(at(1, 0), 6.0f);  // 5 6 7
  EXPECT_TRUE(std::isnan(at(0, 1)));
  EXPECT_EQ(at(1, 1), 7.5f);  // 7 8
  // These columns cover tile 1, whose rows are all non-primary, as well as tiles without rows and
  // the unused place.
  for (std::size_t x = 2; x < 6; ++x)
    for (std::size_t y = 0; y < 4; ++y) EXPECT_TRUE(std::isnan(at(x, y)));

  EXPECT_EQ(stack.primary_consensus_atlas(rig, std::vector<std::uint8_t>(5)).error().message(),
            "primary_mask length 5 does not match total_contrib_rows 6");
  // This rig differs in tile count and in patch size; the expected text shows that the tile count
  // is compared first.
  const SphericalTileRig other = stack_test_rig(6, 4);
  EXPECT_EQ(stack.primary_consensus_atlas(other, mask).error().message(),
            "stack n_tiles (5) does not match rig.len() (6)");
  // A copy of the matching rig with just the patch size changed, so that this refusal is reached.
  SphericalTileRig wider = rig;
  wider.set_patch_size(4);
  EXPECT_EQ(stack.primary_consensus_atlas(wider, mask).error().message(),
            "stack base_patch_size (2) does not match rig.patch_size (4)");
}

}  // namespace
}  // namespace orvane_core::spherical::per_tile_source_stack
