/*
 * Pins the numeric contracts of the refinement kernels on synthetic images whose answers can be
 * worked out by hand or follow from comparing an image with itself. The later tests run the
 * kernels as one chain: support tables and a grid map go into build_template, grid_bbox of that
 * map picks the region a TileCache copies, and the ZNCC kernels compare the tile with the
 * template. Map, tile and tables must agree on level and resolution along that chain, so the tile
 * is requested at the map's own level. Inputs without a result are expected to give none, NaN, a
 * null pointer or a contract break, depending on the kernel.
 */
#include "orvane_core/patch/cluster_refine/kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvane_core/patch/cluster_refine/cluster_test_support.hpp"
#include "orvane_core/patch/patch_test_support.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"

namespace orvane_core::patch::cluster_refine {
namespace {

namespace ts = test_support;
using normal_refine::WindowKind;

// The same r goes to the support and to the tables, because a flat cell index splits into column
// and row by it: with r = 25, cell 53 is column 3 of row 2.
SupportTables default_tables(std::uint32_t r = 25) {
  return SupportTables(normal_refine::build_support(WindowKind::GaussianDisk, r, 0.5), r);
}

// Padding lets a kernel step eight samples at a time over the tail: the repeated position is
// readable whenever the last sample is, and its zero weight adds nothing to a weighted sum.
TEST(ClusterSupportTables, PadsToEightByRepeatingTheLastSample) {
  const auto support = normal_refine::build_support(WindowKind::GaussianDisk, 25, 0.5);
  const SupportTables t(support, 25);
  EXPECT_EQ(t.count, support.cells.size());
  EXPECT_EQ(t.padded_count % 8, 0u);
  EXPECT_LT(t.padded_count - t.count, 8u);
  EXPECT_GE(t.padded_count, t.count);
  ASSERT_EQ(t.columns.size(), t.padded_count);
  const std::size_t last = support.cells.back();
  for (std::size_t j = t.count; j < t.padded_count; ++j) {
    EXPECT_EQ(t.columns[j], static_cast<float>(last % 25));
    EXPECT_EQ(t.rows[j], static_cast<float>(last / 25));
    EXPECT_EQ(t.weights[j], 0.0f);
  }
  for (std::size_t j = 0; j < t.count; ++j) {
    EXPECT_EQ(t.columns[j], static_cast<float>(support.cells[j] % 25));
    EXPECT_EQ(t.rows[j], static_cast<float>(support.cells[j] / 25));
  }
  EXPECT_EQ(t.total_weight, support.total);
  // Without a sample there is no last position to repeat, so construction refuses an empty
  // support.
  patch::test_support::expect_contract([] { SupportTables(normal_refine::Support{}, 25); },
                                       "the window support has no sample");
}

// With h = 1 the step matrix equals j, so the levels can be read off the entries. 8.5 gives ⌊log2
// 8.5⌋ = 3, capped at 2 by a three-level pyramid. A mirrored matrix has a negative signed value
// and is judged by its magnitude. diag(8.5, 1.5) stays at level 0 because the smaller value
// decides. The last case is a quarter turn scaled by 4, so it reaches level 2 although its
// diagonal is zero.
TEST(ClusterGridMap, LevelFollowsTheSmallerSingularValueOfTheStep) {
  struct Case {
    std::array<double, 4> j;
    std::size_t levels;
    std::size_t level;
  };
  const Case cases[] = {
      {{1.99, 0, 0, 1.99}, 6, 0}, {{2.0, 0, 0, 2.0}, 6, 1}, {{2.0, 0, 0, 2.0}, 1, 0},
      {{8.5, 0, 0, 8.5}, 6, 3},   {{8.5, 0, 0, 8.5}, 3, 2}, {{-8.5, 0, 0, 8.5}, 6, 3},
      {{8.5, 0, 0, 1.5}, 6, 0},   {{NAN, 0, 0, 8.5}, 6, 0}, {{0, -4.0, 4.0, 0}, 6, 2},
  };
  for (const Case& c : cases) {
    const GridMap m = grid_map(c.j, 100.0, 50.0, 1.0, -12.0, c.levels);
    EXPECT_EQ(m.level, c.level) << c.j[0] << " " << c.j[3] << " levels " << c.levels;
  }
  // Pixel-centre coordinates scale by 2^-level.
  const GridMap m = grid_map({8.5, 0, 0, 8.5}, 100.0, 50.0, 1.0, -1.0, 6);
  EXPECT_EQ(m.level, 3u);
  EXPECT_DOUBLE_EQ(m.a00, 8.5 / 8);
  // The offset is the position of sample (0, 0), here at u0 = −1: x is 100 − 8.5 = 91.5 at full
  // resolution and 11.4375 at level 3.
  EXPECT_DOUBLE_EQ(m.ox, (100.0 - 8.5) / 8);
  EXPECT_DOUBLE_EQ(m.oy, (50.0 - 8.5) / 8);
}

// Over five samples x runs from 10.2 to 14.2 and y, at half a pixel a row, from 20.7 to 22.7.
// Rounding outwards gives 10 to 15 and 20 to 23, and the margin turns that into 8 to 17 and 18 to
// 25.
TEST(ClusterGridBox, CornersWithTwoPixelsOfMargin) {
  GridMap m{1.0, 0.0, 10.2, 0.0, 0.5, 20.7, 0};
  EXPECT_EQ(grid_bbox(m, 5), (SampleBox{8, 18, 17, 25}));
  m.a01 = NAN;
  EXPECT_EQ(grid_bbox(m, 5), (SampleBox{}));
}

// Neighbours differ by 3 along x and by 1 along y. At 64 × 48 the largest value is 63·3 + 47 =
// 236, so the modulo does not wrap and the slope holds everywhere.
camera::image::ImageU8Pyramid gradient_pyramid(std::uint32_t w, std::uint32_t h, std::size_t levels) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(w) * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) bytes[y * w + x] = static_cast<std::uint8_t>((x * 3 + y) % 256);
  return camera::image::ImageU8Pyramid::from_image(camera::image::ImageU8(w, h, 1, std::move(bytes)), levels);
}

TEST(ClusterTileCache, BuildsReusesGrowsAndKeepsOnePerLevel) {
  const auto pyr = gradient_pyramid(64, 48, 3);
  TileCache cache;
  // This box ends left of the image; the next one ends at y = 0, which is exclusive, so it covers
  // no pixel either.
  EXPECT_EQ(cache.get_or_build(pyr, 0, {-20, 5, -1, 10}), nullptr);
  EXPECT_EQ(cache.get_or_build(pyr, 0, {5, -30, 10, 0}), nullptr);
  // Clipping gives [0, 10) × [10, 20); eight more pixels a side, clipped again at x = 0, give [0,
  // 18) × [2, 28).
  const LevelTile* t = cache.get_or_build(pyr, 0, {-5, 10, 10, 20});
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->x0, 0);
  EXPECT_EQ(t->y0, 2);
  EXPECT_EQ(t->width, 18u);
  EXPECT_EQ(t->height, 26u);
  const float* planes = t->planes.data();
  // Inside the tile: the same tile, no new build.
  const LevelTile* again = cache.get_or_build(pyr, 0, {2, 12, 12, 20});
  EXPECT_EQ(again, t);
  EXPECT_EQ(again->planes.data(), planes);
  EXPECT_EQ(again->width, 18u);
  // Partly outside: rebuilt over the union, eight pixels wider where the image allows.
  const LevelTile* grown = cache.get_or_build(pyr, 0, {10, 25, 30, 40});
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(cache.tiles.size(), 1u);
  // The union comes before the widening: the old tile joined with the new box is [0, 30) × [2,
  // 40), and eight more pixels, clipped to 64 × 48, give [0, 38) × [0, 48). Widening first would
  // leave y0 at 2. The earlier pointers t, again and planes are no longer valid here.
  EXPECT_EQ(grown->x0, 0);
  EXPECT_EQ(grown->y0, 0);
  EXPECT_EQ(grown->width, 38u);
  EXPECT_EQ(grown->height, 48u);
  // Another level: a second tile.
  const LevelTile* coarse = cache.get_or_build(pyr, 1, {0, 0, 4, 4});
  ASSERT_NE(coarse, nullptr);
  EXPECT_EQ(cache.tiles.size(), 2u);
  EXPECT_EQ(coarse->level, 1u);
  EXPECT_EQ(coarse->width, 12u);
  patch::test_support::expect_contract(
      [&] {
        cache.get_or_build(pyr, 3, {0, 0, 4, 4});
      },
      "a tile level lies beyond the pyramid");
}

// A constant plane must centre to exact zeros, while the gradient's sum is zero up to float
// rounding. Subtracting one mean per plane keeps pixel differences, so the slope of 3 along x
// survives.
TEST(ClusterLevelTile, MeanCentresEachPlane) {
  camera::image::ImageU8 flat(8, 8, 2, std::vector<std::uint8_t>(128, 77));
  const LevelTile t = LevelTile::build(flat, 0, 1, 2, 5, 4);
  for (float v : t.planes) EXPECT_EQ(v, 0.0f);
  const auto pyr = gradient_pyramid(16, 16, 1);
  const LevelTile g = LevelTile::build(pyr[0], 0, 0, 0, 16, 16);
  double sum = 0;
  for (float v : g.planes) sum += v;
  EXPECT_NEAR(sum, 0.0, 1e-2);
  EXPECT_FLOAT_EQ(g.plane(0)[1] - g.plane(0)[0], 3.0f);
}

TEST(ClusterNelderMead, MinimisesStopsAtTheCapAndBreaksTiesByVertexOrder) {
  const auto bowl = [](std::span<const double> x) {
    return (x[0] - 1.0) * (x[0] - 1.0) + 2.0 * (x[1] + 2.0) * (x[1] + 2.0);
  };
  const std::array<double, 2> start{0, 0}, steps{0.5, 0.5};
  const auto r = nelder_mead(bowl, start, steps, 1e-12, 0.0, 500, 500);
  EXPECT_NEAR(r.x[0], 1.0, 1e-4);
  EXPECT_NEAR(r.x[1], -2.0, 1e-4);
  // No iteration: the best initial vertex.
  const auto r0 = nelder_mead(bowl, start, steps, 1e-12, 0.0, 0, 20);
  // The three initial vertices (0, 0), (0.5, 0) and (0, 0.5) have the values 9, 8.25 and 13.5, so
  // the second is returned.
  EXPECT_EQ(r0.x, (std::vector<double>{0.5, 0.0}));
  const auto flat = [](std::span<const double>) { return 3.0; };
  const auto rf = nelder_mead(flat, start, steps, 1e-4, 1e-4, 100, 20);
  // Equal values have a spread of 0, below ftol, so the search stops with the vertices tied and
  // the start wins as the first of them.
  EXPECT_EQ(rf.x, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(rf.value, 3.0);
  const std::array<double, 1> one_step{0.5};
  patch::test_support::expect_contract([&] { nelder_mead(flat, start, one_step, 1e-4, 1e-4, 1, 1); },
                                       "nelder_mead needs an initial step per parameter");
}

camera::image::ImageU8Pyramid field_pyramid(std::uint32_t channels, std::uint64_t seed = 7) {
  const auto field = ts::BlobField::random(seed, 160.0, 700);
  return camera::image::ImageU8Pyramid::from_image(ts::render(field, {}, 160, 160, channels), 4);
}

TEST(ClusterTemplate, KeepsChannelsWithSpreadAndRefusesBordersAndFlatImages) {
  const SupportTables tables = default_tables();
  // Twenty-five cells of h = 0.48 cover [−6, 6], and u0 = −5.76 is the centre of the first, so
  // sample 12 falls on the keypoint. Steps of about one pixel keep this shape on level 0. With the
  // keypoint moved to x = 8 below, the left end of the middle row maps to 8 − 2·5.76 = −3.52,
  // outside the image.
  const double h = 12.0 / 25, u0 = h / 2 - 6.0;
  const std::array<double, 4> shape{2.0, 0.3, -0.2, 1.8};
  const auto rgb = field_pyramid(3);
  const auto t = build_template(rgb, grid_map(shape, 80, 80, h, u0, rgb.size()), tables);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kept_channels, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(t->weighted_values.size(), 3 * tables.padded_count);
  EXPECT_EQ(t->raw_grid.size(), 3u * 625);
  for (std::size_t k = 0; k < 3; ++k) {
    double norm = 0;
    for (std::size_t j = 0; j < tables.count; ++j) {
      // Dividing out √w_j turns t_j back into z_j, whose squares must sum to one. The loop ends at
      // count because sqrt_weights has no padding.
      const double z = t->weighted_values[k * tables.padded_count + j] / tables.sqrt_weights[j];
      norm += z * z;
    }
    EXPECT_NEAR(norm, 1.0, 1e-4);
    for (std::size_t j = tables.count; j < tables.padded_count; ++j)
      EXPECT_EQ(t->weighted_values[k * tables.padded_count + j], 0.0f);
  }
  // Its footprint leaves the image near the border.
  EXPECT_FALSE(build_template(rgb, grid_map(shape, 8, 80, h, u0, rgb.size()), tables));
  // One flat channel of three is dropped, the others kept in order.
  std::vector<std::uint8_t> bytes(rgb[0].bytes().begin(), rgb[0].bytes().end());
  // Channels are interleaved, so this overwrites channel 1 alone. Block 1 of the resulting
  // template then belongs to channel 2, which is why kept_channels has to be consulted to pair
  // blocks with tile planes.
  for (std::size_t i = 1; i < bytes.size(); i += 3) bytes[i] = 90;
  const auto two = camera::image::ImageU8Pyramid::from_image(camera::image::ImageU8(160, 160, 3, bytes), 4);
  const auto t2 = build_template(two, grid_map(shape, 80, 80, h, u0, two.size()), tables);
  ASSERT_TRUE(t2);
  EXPECT_EQ(t2->kept_channels, (std::vector<std::uint32_t>{0, 2}));
  const auto flat = camera::image::ImageU8Pyramid::from_image(
      camera::image::ImageU8(160, 160, 1, std::vector<std::uint8_t>(160 * 160, 40)), 4);
  EXPECT_FALSE(build_template(flat, grid_map(shape, 80, 80, h, u0, flat.size()), tables));
}

TEST(ClusterEvalZncc, ReadsOneAgainstItselfAndAgreesAcrossKernelsForOneToFourChannels) {
  const SupportTables tables = default_tables();
  const double h = 12.0 / 25, u0 = h / 2 - 6.0;
  const std::array<double, 4> shape{2.0, 0.3, -0.2, 1.8};
  for (std::uint32_t ch = 1; ch <= 4; ++ch) {
    const auto pyr = field_pyramid(ch, 11 + ch);
    const GridMap m = grid_map(shape, 80, 80, h, u0, pyr.size());
    const auto t = build_template(pyr, m, tables);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->kept_count, ch);
    TileCache cache;
    const LevelTile* tile = cache.get_or_build(pyr, m.level, grid_bbox(m, 25));
    ASSERT_NE(tile, nullptr);
    // Template and tile are read through the same map from the same level, so the correlation is
    // one up to rounding, and so are the ten part scores.
    const auto self = eval_zncc_scalar(m, *tile, tables, *t);
    ASSERT_TRUE(self);
    EXPECT_NEAR(*self, 1.0, 1e-4) << ch;
    const auto parts = eval_zncc_parts(m, *tile, tables, *t);
    for (double p : parts) EXPECT_NEAR(p, 1.0, 1e-3) << ch;
    // A moved grid: the kernels agree to rounding.
    GridMap moved = m;
    // The samples move by at most 1.37 + 24·0.05 = 2.57 pixels in x and 2.21 in y, well within the
    // tile's margin of two pixels from grid_bbox plus eight from the cache, so the same tile still
    // serves.
    moved.ox += 1.37;
    moved.oy -= 2.21;
    moved.a01 += 0.05;
    const auto scalar = eval_zncc_scalar(moved, *tile, tables, *t);
    ASSERT_TRUE(scalar);
    EXPECT_LT(*scalar, 0.99);
    if (orvane_core_base::numeric::cpu_has_avx2_fma()) {
      const auto vec = eval_zncc_avx2(moved, *tile, tables, *t);
      ASSERT_TRUE(vec);
      EXPECT_NEAR(*vec, *scalar, 1e-5) << ch;
    }
    // A grid that leaves the tile reads nothing on both kernels.
    GridMap out = m;
    // Sample (0, 0) now starts two pixels before the tile's right edge, and with steps of 0.96
    // pixels the later columns run past it.
    out.ox = tile->x0 + tile->width - 2.0;
    EXPECT_FALSE(eval_zncc_scalar(out, *tile, tables, *t));
    EXPECT_FALSE(eval_zncc(out, *tile, tables, *t));
    out.ox = NAN;
    EXPECT_FALSE(eval_zncc(out, *tile, tables, *t));
    EXPECT_FALSE(eval_zncc_scalar(out, *tile, tables, *t));
    for (double p : eval_zncc_parts(out, *tile, tables, *t)) EXPECT_TRUE(std::isnan(p));
  }
}

TEST(ClusterEvalZncc, AChannelTheMemberLacksScoresZeroInTheMean) {
  const SupportTables tables = default_tables();
  const double h = 12.0 / 25, u0 = h / 2 - 6.0;
  const std::array<double, 4> shape{2.0, 0.0, 0.0, 2.0};
  const auto rgb = field_pyramid(3, 5);
  const GridMap m = grid_map(shape, 80, 80, h, u0, rgb.size());
  const auto t = build_template(rgb, m, tables);
  ASSERT_TRUE(t);
  // The grey member: its channel 0 equals the reference's channel 0.
  std::vector<std::uint8_t> grey(160 * 160);
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = rgb[0].bytes()[i * 3];
  const auto g = camera::image::ImageU8Pyramid::from_image(camera::image::ImageU8(160, 160, 1, grey), 4);
  TileCache cache;
  const LevelTile* tile = cache.get_or_build(g, m.level, grid_bbox(m, 25));
  ASSERT_NE(tile, nullptr);
  const auto z = eval_zncc(m, *tile, tables, *t);
  ASSERT_TRUE(z);
  // The two missing channels count as zeros and stay in the divisor: (1 + 0 + 0) / 3.
  EXPECT_NEAR(*z, 1.0 / 3.0, 1e-4);
  // As a named local this object lives to the end of the test, so the call below runs under it and
  // checks the scalar path against the same mean.
  const orvane_core_base::numeric::ForceScalarKernels scalar;
  EXPECT_NEAR(*eval_zncc(m, *tile, tables, *t), 1.0 / 3.0, 1e-4);
}

}  // namespace
}  // namespace orvane_core::patch::cluster_refine
