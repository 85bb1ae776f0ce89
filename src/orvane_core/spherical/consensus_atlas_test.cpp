/*
 * Checks that splitting the rig into batches leaves the consensus atlas and tile statistics
 * unchanged, and that bad settings are refused with the right message. The reference is one stack
 * over the whole rig, passed through the same RANSAC and consensus steps by hand. A small seeded
 * rig and synthetic byte images feed both sides, and float results are compared by their bits
 * because NaN is a regular value in them.
 */
#include "orvane_core/spherical/consensus_atlas.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstring>

namespace orvane_core::spherical::consensus_atlas {
namespace {

using per_tile_source_stack::PerSphericalTileSourceStack;

// The fixed relaxation seed gives each call the same tile layout, and 8 is a power of two, as the
// render requires.
SphericalTileRig atlas_test_rig() {
  tile_rig::SphericalTileRigParams p;
  p.n = 40;
  p.arc_per_pixel = 0.05;
  p.overlap_factor = 1.15;
  tile_rig::SphereRelaxParams relax;
  relax.seed = 9;
  p.relax = relax;
  SphericalTileRig rig = *SphericalTileRig::create(p);
  rig.set_patch_size(8);
  return rig;
}

// Wide pinhole views towards tiles of the rig, with textured images; one of them much brighter so
// that tiles get a primary and a secondary cluster.
std::vector<RotationOnlySource> atlas_test_sources(const SphericalTileRig& rig, std::uint32_t channels) {
  std::vector<RotationOnlySource> out;
  // Seven views share three directions: tile 0 is faced by views 0, 3 and 6, tile 1 by 1 and 4,
  // tile 2 by 2 and 5. Views 5 and 6 are the bright ones, so tiles 0 and 2 are each seen both dim
  // and bright.
  for (std::uint32_t s = 0; s < 7; ++s) {
    const tile_rig::RotQuaternion world_from_tile =
        tile_rig::RotQuaternion::from_rotation_matrix(rig.tile_rotation(s % 3));
    std::vector<std::uint8_t> bytes(64 * 48 * channels);
    // A ramp over the 64 columns, equal in each channel. Dim views add at most 8 and bright ones
    // 150, so the peak is 63 + 150 = 213 and no byte wraps.
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<std::uint8_t>((i / channels) % 64 + (s >= 5 ? 150 : s * 2));
    out.push_back(RotationOnlySource{
        tile_rig::CameraIntrinsics{camera::intrinsics::CameraModel::Pinhole{30.0, 30.0, 32.0, 24.0}, 64, 48},
        world_from_tile.inverse(), per_tile_source_stack::ImageU8(64, 48, channels, std::move(bytes))});
  }
  return out;
}

// Float equality would fail on NaN, which marks empty atlas values, so bytes are compared; the
// size test comes first to keep memcmp within both buffers.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(ConsensusAtlas, EveryBatchSizeGivesTheSinglePass) {
  const SphericalTileRig rig = atlas_test_rig();
  const auto sources = atlas_test_sources(rig, 3);
  ConsensusAtlasOptions options;
  options.ransac.seed = 5;
  // Lies between the offsets within the dim views, at most 8 apart, and the gap of at least 142 to
  // the bright ones.
  options.ransac.inlier_threshold = 20.0f;

  const auto stack = PerSphericalTileSourceStack<Imath::half>::build_rotation_only(rig, sources);
  const auto ransac = photometric_ransac::refine_photometric_ransac(*stack, options.ransac);
  const auto single = stack->primary_consensus_atlas(rig, ransac->primary_mask);
  ASSERT_TRUE(single.has_value());

  std::vector<ConsensusAtlasOutput> outs;
  // One tile per batch, a size that leaves a shorter last batch when the rig has 40 tiles (32,
  // then 8), and the whole rig at once.
  for (std::size_t batch : {std::size_t{1}, std::size_t{32}, rig.len()}) {
    options.batch_size = batch;
    auto out = render_consensus_atlas<Imath::half>(rig, sources, options);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    outs.push_back(std::move(*out));
  }
  for (const auto& out : outs) {
    EXPECT_TRUE(same_bits(out.atlas, *single));
    EXPECT_EQ(out.tile_primary_count, ransac->tile_primary_count);
    EXPECT_EQ(out.tile_secondary_count, ransac->tile_secondary_count);
    EXPECT_TRUE(same_bits(out.tile_primary_lum_mad, ransac->tile_primary_lum_mad));
    EXPECT_TRUE(same_bits(out.tile_secondary_lum_mad, ransac->tile_secondary_lum_mad));
    EXPECT_EQ(out.channels, 3u);
  }
  std::int64_t primaries = 0, secondaries = 0;
  for (std::size_t t = 0; t < rig.len(); ++t) {
    primaries += outs[0].tile_primary_count[t];
    secondaries += outs[0].tile_secondary_count[t];
  }
  // Both clusters must occur, or the count comparisons above would hold for zeros alone.
  EXPECT_GT(primaries, 0);
  EXPECT_GT(secondaries, 0);
  // An atlas of nothing but NaN would also match itself bit for bit, so some values must be
  // finite.
  std::size_t finite = 0;
  for (float v : *single) finite += std::isfinite(v);
  EXPECT_GT(finite, 0u);

  // Single-precision storage gives the same atlas from byte sources; one pool thread agrees.
  options.batch_size = 7;
  const auto f32 = render_consensus_atlas<float>(rig, sources, options);
  EXPECT_TRUE(same_bits(f32->atlas, *single));
  // The limit lasts as long as this object lives, so it covers the render below but not the one
  // above.
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  const auto serial = render_consensus_atlas<Imath::half>(rig, sources, options);
  EXPECT_TRUE(same_bits(serial->atlas, *single));
}

TEST(ConsensusAtlas, RefusalsNameTheirBatch) {
  SphericalTileRig rig = atlas_test_rig();
  ConsensusAtlasOptions options;
  options.batch_size = 0;
  // Both settings are wrong at this point, so the first message also shows that the batch size is
  // checked before the patch size.
  rig.set_patch_size(12);
  EXPECT_EQ(render_consensus_atlas<float>(rig, {}, options).error().message(), "batch_size must be >= 1");
  options.batch_size = 32;
  EXPECT_EQ(render_consensus_atlas<float>(rig, {}, options).error().message(),
            "rig.patch_size = 12 is not a power of two; call set_patch_size on the rig first");
  rig.set_patch_size(8);
  // Two channels pass the checks made before the loop and are refused by the first batch's stack
  // build.
  EXPECT_EQ(render_consensus_atlas<float>(rig, atlas_test_sources(rig, 2), options).error().message(),
            "building source stack for batch 0 failed: channel count 2 not supported (must be 1, 3, or 4)");
  // Even with no sources the stack builds, so the refusal comes from the RANSAC's own parameter
  // check.
  options.ransac.subset_size = 1;
  EXPECT_EQ(render_consensus_atlas<float>(rig, {}, options).error().message(),
            "photometric RANSAC for batch 0 failed: subset_size 1 must be at least 2");
  options.ransac.subset_size = 2;
  // No sources is no error: the atlas falls back to one channel, with zero counts and NaN
  // deviations.
  const auto empty = render_consensus_atlas<float>(rig, {}, options);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->channels, 1u);
  for (float v : empty->atlas) ASSERT_TRUE(std::isnan(v));
  for (std::size_t t = 0; t < rig.len(); ++t) {
    EXPECT_EQ(empty->tile_primary_count[t], 0);
    EXPECT_TRUE(std::isnan(empty->tile_primary_lum_mad[t]));
  }
}

}  // namespace
}  // namespace orvane_core::spherical::consensus_atlas
