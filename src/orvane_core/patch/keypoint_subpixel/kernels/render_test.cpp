/*
 * Checks the reading of a view's core from a prefiltered tile and its direct rendering. Some tests
 * fill a tile with random samples by hand, so that the prefilter and the cubic reads can be held
 * against known samples and a plainly written filter. Others make the same call twice, with and
 * without a ForceScalarKernels guard in scope, and ask for equal results. The rest render a
 * synthetic plane scene and compare tile reads with direct renders, values-only tiles with full
 * ones, and the cases where rendering is refused.
 */
#include "orvane_core/patch/keypoint_subpixel/kernels/render.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "orvane_core/patch/keypoint_subpixel/keypoint_subpixel_test_support.hpp"
#include "orvane_core/patch/normal_refine/support.hpp"
#include "orvane_core/patch/patch_test_support.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/splitmix64.hpp"

namespace orvane_core::patch::keypoint_subpixel::kernels {
namespace {

// A hand-made tile of random samples, every sample valid, prefiltered like a rendered one.
RefineTile random_tile(std::size_t side, std::size_t halo, std::size_t channels,
                       std::vector<float>& samples) {
  // The fixed seed gives the same whole grey levels, 0 to 255, on each run. `samples` keeps them
  // for the caller, since the prefilter turns the tile's own copy into coefficients.
  orvane_core_base::numeric::SplitMix64 rng(3);
  samples.resize(channels * side * side);
  for (float& s : samples) s = static_cast<float>(rng.next() % 256);
  RefineTile tile;
  tile.side = side;
  tile.halo = halo;
  tile.channels = channels;
  // Off the whole grid on both axes, so a read that forgot to subtract the origin would not land
  // on a sample. Both numbers are exact in binary, so whole-cell shifts from them stay whole.
  tile.origin = {0.25, -0.5};
  tile.values = samples;
  bspline3_prefilter_plane(tile.values, side, channels);
  tile.valid.assign(side * side, 1);
  tile.cubic_safe.assign(side * side, 0);
  // A cubic read anchored at (r, c) takes rows r − 1 to r + 2 and columns likewise, so with side
  // 14 the anchors run from 1 to 11 and the rim keeps its 0.
  for (std::size_t r = 1; r + 3 <= side; ++r)
    for (std::size_t c = 1; c + 3 <= side; ++c) tile.cubic_safe[r * side + c] = 1;
  return tile;
}

// At a whole cell the cubic B-spline weighs neighbouring coefficients by 1/6, 4/6 and 1/6 per
// axis, which undoes the prefilter and must return the original sample. The tolerance leaves room
// for coefficients kept in f32.
TEST(RefineTileTest, PrefilteredReadsAtWholeCellsGiveTheSamplesBack) {
  const std::uint32_t r = 6;
  const std::size_t halo = 4, side = r + 2 * halo, channels = 2;
  std::vector<float> samples;
  const RefineTile tile = random_tile(side, halo, channels, samples);
  const auto support = normal_refine::build_support(normal_refine::WindowKind::Uniform, r, 0.6);
  const std::size_t n = support.cells.size();
  std::vector<float> out(channels * n);
  const std::array<const std::vector<float>*, 1> planes{&tile.values};
  const std::array<std::span<float>, 1> outputs{std::span<float>(out)};
  for (const auto& [da, db] : std::vector<std::pair<int, int>>{{0, 0}, {1, -2}, {-3, 2}}) {
    const GridOffset at{tile.origin[0] + da, tile.origin[1] + db};
    ASSERT_EQ(tile.read_planes(r, support.cells, planes, at, channels, outputs), RefineTile::Read::Done);
    for (std::size_t c = 0; c < channels; ++c)
      for (std::size_t k = 0; k < n; ++k) {
        // The sums are unsigned: a negative shift wraps around and back, so 0 + 4 − 3 still ends
        // at 1. That holds only while the shift is no larger than the halo.
        const std::size_t row = support.cells[k] / r + halo + db, col = support.cells[k] % r + halo + da;
        EXPECT_NEAR(out[c * n + k], samples[c * side * side + row * side + col], 2e-3);
      }
  }
  // A read with less than one cell of margin falls back; a cubic read over an invalid sample is invalid,
  // while the same sample does not matter to a read at whole cells that does not touch it.
  auto read_at = [&](double da) {
    return tile.read_planes(r, support.cells, planes, {tile.origin[0] + da, tile.origin[1]}, channels,
                            outputs);
  };
  // The support spans tile columns 4 + da to 9 + da. At −3.0 it starts at column 1, whose cubic
  // support begins at column 0; at −3.5 it would start at 0.5 and need column −1.
  EXPECT_EQ(read_at(-3.0), RefineTile::Read::Done);
  EXPECT_EQ(read_at(-3.5), RefineTile::Read::FallBack);
  // At 2.5 the last column is 11.5, which reads columns 10 to 13, the tile's last. At 3.0 it is
  // 12, whose support would reach 14, so the read falls back even on whole cells.
  EXPECT_EQ(read_at(2.5), RefineTile::Read::Done);
  EXPECT_EQ(read_at(3.0), RefineTile::Read::FallBack);
  RefineTile holed = tile;
  holed.valid[halo * side + halo] = 0;  // grid sample (0, 0) at the origin
  // Clears each anchor whose 4 × 4 support contains the hole: anchor y covers y − 1 to y + 2, so a
  // hole at 4 spoils anchors 2 to 5.
  for (std::size_t y = halo - 2; y <= halo + 1; ++y)
    for (std::size_t x = halo - 2; x <= halo + 1; ++x) holed.cubic_safe[y * side + x] = 0;
  EXPECT_EQ(holed.read_planes(r, support.cells, planes, tile.origin, channels, outputs),
            RefineTile::Read::Invalid);
  // Half a cell on, the first sample is anchored at the hole's column, and its `cubic_safe` of 0
  // decides.
  EXPECT_EQ(
      holed.read_planes(r, support.cells, planes, {tile.origin[0] + 0.5, tile.origin[1]}, channels, outputs),
      RefineTile::Read::Invalid);
  // One cell on, the support starts at column 5 and misses the hole. Anchor (4, 5) still has a
  // `cubic_safe` of 0, so this also shows that whole-cell reads ignore that mask.
  EXPECT_EQ(
      holed.read_planes(r, support.cells, planes, {tile.origin[0] + 1.0, tile.origin[1]}, channels, outputs),
      RefineTile::Read::Done);
}

// The recursive filter of one line, written out plainly.
void reference_prefilter_line(float* data, std::size_t count, std::size_t stride) {
  // z ≈ −0.268 is the filter's pole, the root of z² + 4z + 1 inside the unit circle.
  const double z = std::sqrt(3.0) - 2.0;
  std::vector<double> c(count);
  double sum = 0.0;
  // Start value of the forward pass. |z|^28 is about 1e-16, so further terms would hardly touch an
  // f64 sum; shorter lines use the samples they have.
  for (std::size_t k = 0; k < std::min<std::size_t>(count, 28); ++k) sum += data[k * stride] * std::pow(z, k);
  c[0] = sum;
  for (std::size_t k = 1; k < count; ++k) c[k] = data[k * stride] + z * c[k - 1];
  // The backward pass starts from the last two forward values, so a line needs at least two
  // samples; with one, count − 2 would wrap.
  c[count - 1] = z / (z * z - 1.0) * (c[count - 1] + z * c[count - 2]);
  for (std::size_t k = count - 1; k-- > 0;) c[k] = z * (c[k + 1] - c[k]);
  // The gain is (1 − z)(1 − 1/z) = (3 − √3)(3 + √3) = 6. Rounding to f32 happens only here, once
  // per pass over a line.
  for (std::size_t k = 0; k < count; ++k) data[k * stride] = static_cast<float>(6.0 * c[k]);
}

TEST(RefineTileTest, PrefilterIsTheSeparableRecursiveFilter) {
  // Side 2 is the shortest line the reference can filter, 5 stays under its 28 start terms, and 32
  // and 40 exceed them.
  for (const std::size_t side : {2u, 5u, 32u, 40u}) {
    orvane_core_base::numeric::SplitMix64 rng(side);
    std::vector<float> planes(2 * side * side);
    for (float& v : planes) v = static_cast<float>(rng.next() % 1000) / 4.0f;
    std::vector<float> expected = planes;
    for (std::size_t p = 0; p < 2; ++p) {
      float* plane = expected.data() + p * side * side;
      for (std::size_t r = 0; r < side; ++r) reference_prefilter_line(plane + r * side, side, 1);
      for (std::size_t c = 0; c < side; ++c) reference_prefilter_line(plane + c, side, side);
    }
    bspline3_prefilter_plane(planes, side, 2);
    for (std::size_t i = 0; i < planes.size(); ++i)
      ASSERT_NEAR(planes[i], expected[i], 1e-3 + 1e-5 * std::abs(expected[i])) << side;
  }
}

// A line of one has no neighbour to filter against and must come back untouched. A constant is its
// own coefficient set, because the B-spline weights sum to 1 at each position.
TEST(RefineTileTest, PrefilterLeavesALineOfOneAndKeepsAConstant) {
  std::vector<float> one{42.0f};
  bspline3_prefilter_plane(one, 1, 1);
  EXPECT_EQ(one[0], 42.0f);
  std::vector<float> flat(9 * 9, 10.0f);
  bspline3_prefilter_plane(flat, 9, 1);
  for (float v : flat) EXPECT_NEAR(v, 10.0f, 1e-3);
}

TEST(RefineTileTest, VectorPathsAreTheScalarOnesBitForBit) {
  // Sides and resolutions that leave remainders in every vector loop or none (sides 16 and 32), sides of
  // whole vectors that take every width of line group (12 = 8 + 4, 28 = 16 + 8 + 4), reads at fractional
  // offsets.
  for (const std::uint32_t r : {5u, 6u, 7u, 10u, 12u, 22u, 24u, 26u}) {
    const std::size_t halo = 3, side = r + 2 * halo, channels = 3;
    std::vector<float> samples;
    RefineTile tile = random_tile(side, halo, channels, samples);
    std::vector<float> raw_grad = samples;
    tile.grad_u = samples;
    {
      const orvane_core_base::numeric::ForceScalarKernels guard;
      bspline3_prefilter_plane(raw_grad, side, channels);
    }
    bspline3_prefilter_plane(tile.grad_u, side, channels);
    ASSERT_EQ(tile.grad_u, raw_grad) << "side " << side;
    // Gives the second plane set values of its own, so that a path mixing up the sets would show
    // in the outputs.
    tile.grad_v = tile.grad_u;
    for (float& v : tile.grad_v) v = -0.5f * v;
    const auto support = normal_refine::build_support(normal_refine::WindowKind::GaussianDisk, r, 0.6);
    const std::size_t n = support.cells.size();
    const std::array<const std::vector<float>*, 2> planes{&tile.values, &tile.grad_v};
    // Offsets that stay within the margin: with halo 3, a shift of 1.9 puts the last grid column
    // at r + 3.9, anchored at side − 3, the last anchor whose support fits. The zero shift covers
    // the whole-cell read.
    for (const GridOffset& d : std::vector<GridOffset>{{0.3, -0.7}, {-1.25, 0.5}, {0.0, 0.0}, {1.9, 1.1}}) {
      const GridOffset at{tile.origin[0] + d[0], tile.origin[1] + d[1]};
      std::vector<float> fast_a(channels * n), fast_b(channels * n), slow_a(channels * n),
          slow_b(channels * n);
      const std::array<std::span<float>, 2> fast{std::span<float>(fast_a), std::span<float>(fast_b)};
      const std::array<std::span<float>, 2> slow{std::span<float>(slow_a), std::span<float>(slow_b)};
      ASSERT_EQ(tile.read_planes(r, support.cells, planes, at, channels, fast), RefineTile::Read::Done);
      {
        const orvane_core_base::numeric::ForceScalarKernels guard;
        ASSERT_EQ(tile.read_planes(r, support.cells, planes, at, channels, slow), RefineTile::Read::Done);
      }
      EXPECT_EQ(fast_a, slow_a) << "R " << r << " at " << d[0] << ", " << d[1];
      EXPECT_EQ(fast_b, slow_b) << "R " << r << " at " << d[0] << ", " << d[1];
    }
  }
}

TEST(RefineTileTest, VectorSplitOfTheRenderedPlanesIsTheScalarOneBitForBit) {
  const test_scene::PlaneScene scene(test_support::subpixel_scene_options());
  const auto views = scene.views();
  // Tile sides 32, 31 and 11: whole vectors and remainders. Tiles far out along u run off the photograph,
  // where the non-finite samples are stored as zeros on both paths.
  bool some_off = false;
  for (const auto& [r, halo] : std::vector<std::pair<std::uint32_t, std::size_t>>{{24, 4}, {23, 4}, {5, 3}}) {
    const auto patch = scene.patch(0.4);
    const CellSize cell{0.8 / r, 0.8 / r};
    std::vector<GridOffset> offsets{{0.3, -0.2}};
    // Steps of whole patch widths, up to 12 · 24 = 288 cells, carry the tile off the photograph.
    for (double k = 1.0; k <= 12.0; k += 1.0) offsets.push_back({k * r, 0.5});
    for (const GridOffset& at : offsets) {
      for (const TilePlanes planes : {TilePlanes::WithGradients, TilePlanes::ValuesOnly}) {
        SCOPED_TRACE(testing::Message() << "R " << r << " at " << at[0] << " planes "
                                        << static_cast<int>(planes));
        // One scratch serves both renders. Each tile owns its planes, so the second run cannot
        // disturb the first result.
        RemapScratch scratch;
        const auto fast =
            try_render_refine_tile(patch, views[1], at, r, halo, cell, Sampler::BilinearMip, scratch, planes);
        std::optional<RefineTile> slow;
        {
          const orvane_core_base::numeric::ForceScalarKernels guard;
          slow = try_render_refine_tile(patch, views[1], at, r, halo, cell, Sampler::BilinearMip, scratch,
                                        planes);
        }
        ASSERT_EQ(fast.has_value(), slow.has_value());
        if (!fast) continue;
        ASSERT_EQ(fast->channels, 3u);
        // Exact equality also works off the photograph because zeros are stored there; a NaN would
        // not equal itself.
        EXPECT_EQ(fast->values, slow->values);
        EXPECT_EQ(fast->grad_u, slow->grad_u);
        EXPECT_EQ(fast->grad_v, slow->grad_v);
        EXPECT_EQ(fast->valid, slow->valid);
        EXPECT_EQ(fast->cubic_safe, slow->cubic_safe);
        some_off |= std::find(fast->valid.begin(), fast->valid.end(), 0) != fast->valid.end();
      }
    }
  }
  // Without one masked sample the loop would have passed without touching the off-photograph case.
  EXPECT_TRUE(some_off);
}

TEST(RefineTileTest, FineViewsGetATileThatAgreesWithDirectRenders) {
  const test_scene::PlaneScene scene(test_support::subpixel_scene_options());
  const auto views = scene.views();
  const std::uint32_t r = 24;
  const auto support = normal_refine::build_support(normal_refine::WindowKind::GaussianDisk, r, 0.6);
  const std::size_t n = support.cells.size(), channels = 3;
  RemapScratch scratch;

  const auto fine = scene.patch(0.4);
  const CellSize cell{0.8 / r, 0.8 / r};
  const auto tile =
      try_render_refine_tile(fine, views[0], {0.3, -0.2}, r, 4, cell, Sampler::BilinearMip, scratch);
  ASSERT_TRUE(tile.has_value());
  EXPECT_EQ(tile->side, r + 8u);
  EXPECT_EQ(tile->channels, channels);
  const auto coarse = scene.patch(2.0);
  // Cells of 4.0/24 are five times as wide as the 0.8/24 above and take in about five times as
  // many source pixels along each axis, which is too coarse for a tile.
  EXPECT_FALSE(try_render_refine_tile(coarse, views[0], {0.0, 0.0}, r, 4, {4.0 / r, 4.0 / r},
                                      Sampler::BilinearMip, scratch)
                   .has_value());

  std::vector<float> from_tile(channels * n), v(channels * n), du(channels * n), dv(channels * n);
  std::vector<float> tdu(channels * n), tdv(channels * n);
  // At whole cells from the tile's origin the tile gives the resampled samples themselves; in between,
  // its cubic reads stay close to a fresh resampling.
  for (const GridOffset at : {GridOffset{0.3, -0.2}, GridOffset{1.3, -2.2}, GridOffset{1.05, 0.6}}) {
    // The first two offsets lie (0, 0) and (1, −2) cells from the tile's origin, the third (0.75,
    // 0.8).
    const bool whole = at[0] != 1.05;
    ASSERT_TRUE(
        core_value(fine, views[0], &*tile, r, Sampler::BilinearMip, support, at, cell, channels, from_tile));
    ASSERT_TRUE(render_core_with_jg(fine, views[0], r, Sampler::BilinearMip, support, at, cell, channels, v,
                                    du, dv, scratch));
    // A tile read leaves v alone, so the loop below still compares from_tile with the directly
    // rendered values.
    ASSERT_TRUE(core_value_with_jg(fine, views[0], &*tile, r, Sampler::BilinearMip, support, at, cell,
                                   channels, v, tdu, tdv, scratch));
    double worst = 0.0, mean = 0.0, gerr = 0.0;
    for (std::size_t i = 0; i < channels * n; ++i) {
      const double e = std::abs(from_tile[i] - v[i]);
      worst = std::max(worst, e);
      mean += e / static_cast<double>(channels * n);
      gerr = std::max(gerr, static_cast<double>(std::abs(tdu[i] - du[i]) + std::abs(tdv[i] - dv[i])));
    }
    if (whole) {
      // A tight bound also tells the routes apart: render_core gives whole grey levels, which can
      // be up to 0.5 away from these unrounded values.
      EXPECT_LT(worst, 0.05) << at[0] << ", " << at[1];
      EXPECT_LT(gerr, 0.2) << at[0] << ", " << at[1];
    } else {
      EXPECT_LT(mean, 1.5) << at[0] << ", " << at[1];
    }
  }
  // Whole grey levels from the direct value render.
  ASSERT_TRUE(render_core(fine, views[0], r, Sampler::Bilinear, support, {0.0, 0.0}, cell, channels, v));
  for (float x : v) EXPECT_EQ(x, std::round(x));
}

TEST(RefineTileTest, ACoreLeavingThePhotographDoesNotRender) {
  const test_scene::PlaneScene scene(test_support::subpixel_scene_options());
  const auto views = scene.views();
  const std::uint32_t r = 8;
  const auto support = normal_refine::build_support(normal_refine::WindowKind::Uniform, r, 0.6);
  std::vector<float> out(3 * support.cells.size());
  // Far along u the patch plane runs out of view of camera 0 (the plane leaves the frame, not the texture).
  const auto patch = scene.patch(0.4);
  // 400 cells of 0.1 move the core 40 units along u.
  EXPECT_FALSE(render_core(patch, views[0], r, Sampler::Bilinear, support, {400.0, 0.0}, {0.1, 0.1}, 3, out));
  // A view with fewer channels than asked cannot give the core.
  const test_scene::PlaneScene grey(test_support::subpixel_scene_options(1));
  // `out` has room for three channels, so the refusal comes from the view's single channel and not
  // from the buffer.
  EXPECT_FALSE(
      render_core(patch, grey.views()[0], r, Sampler::Bilinear, support, {0.0, 0.0}, {0.1, 0.1}, 3, out));
}

// A tile of values alone holds the very values, masks and geometry of a full one, and refuses to be read
// for derivatives.
TEST(RefineTileTest, AValuesOnlyTileMatchesTheFullTileAndHasNoDerivatives) {
  const test_scene::PlaneScene scene(test_support::subpixel_scene_options());
  const auto views = scene.views();
  const std::uint32_t r = 24;
  const auto patch = scene.patch(0.4);
  const CellSize cell{0.8 / r, 0.8 / r};
  RemapScratch scratch;
  const auto full =
      try_render_refine_tile(patch, views[1], {0.3, -0.2}, r, 4, cell, Sampler::BilinearMip, scratch);
  const auto values = try_render_refine_tile(patch, views[1], {0.3, -0.2}, r, 4, cell, Sampler::BilinearMip,
                                             scratch, TilePlanes::ValuesOnly);
  ASSERT_TRUE(full.has_value());
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(values->values, full->values);
  EXPECT_EQ(values->valid, full->valid);
  EXPECT_EQ(values->cubic_safe, full->cubic_safe);
  EXPECT_EQ(values->side, full->side);
  EXPECT_EQ(values->channels, full->channels);
  EXPECT_TRUE(values->grad_u.empty());
  EXPECT_TRUE(values->grad_v.empty());

  const auto support = normal_refine::build_support(normal_refine::WindowKind::GaussianDisk, r, 0.6);
  const std::size_t len = 3 * support.cells.size();
  std::vector<float> v(len), du(len), dv(len);
  // The offset is the tile's own origin, well inside the margin, and the buffers are full size, so
  // the empty gradient planes are the only condition broken.
  patch::test_support::expect_contract(
      [&] {
        (void)core_value_with_jg(patch, views[1], &*values, r, Sampler::BilinearMip, support, {0.3, -0.2},
                                 cell, 3, v, du, dv, scratch);
      },
      "core_value_with_jg: the tile was rendered without its gradient planes");
}

}  // namespace
}  // namespace orvane_core::patch::keypoint_subpixel::kernels
