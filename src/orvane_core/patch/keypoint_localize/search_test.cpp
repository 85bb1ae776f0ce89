/*
 * Exercises the two shift searches, the kernels under them, the grid reservation and the
 * leave-one-out consensus on small synthetic tiles whose answers are known beforehand. Search
 * tests build a tile and a support, cut a template from the tile at a chosen position, put it in
 * scratch.template_ and expect the search to return to that position. Kernel tests run the same
 * input through vector and scalar code, and compare within a tolerance where rounding may differ
 * or bit for bit where the order of additions is fixed. Two tests change state outside themselves,
 * the scalar override and the reservation limit, and rely on destructors to put it back.
 */
#include "orvane_core/patch/keypoint_localize/search.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "orvane_core/patch/keypoint_localize/kernels.hpp"
#include "orvane_core/patch/keypoint_localize/reserve.hpp"
#include "orvane_core/patch/keypoint_localize/tile_test_support.hpp"
#include "orvane_core/patch/normal_refine/znorm.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"

namespace orvane_core::patch::keypoint_localize {
namespace {

using normal_refine::build_support;
using orvane_core_base::numeric::ForceScalarKernels;

using test_tiles::make_tile;

// A broad blob: the ZNCC of a core against the core around the blob falls steadily with the distance.
double blob(std::size_t c, std::size_t r, std::size_t k) {
  // The peak is at row 11, column 9, with value 180 + 10·c. The factor 0.7 makes the fall slower
  // along columns than along rows, so swapped axes would not give the same scores. The channel
  // term is a constant offset, which z-normalisation removes.
  const double dr = static_cast<double>(r) - 11.0, dk = static_cast<double>(k) - 9.0;
  return 60.0 + 120.0 * std::exp(-(dr * dr + 0.7 * dk * dk) / (2.0 * 9.0)) + 10.0 * static_cast<double>(c);
}

// The z-normalised core of channel flags `keep` at (row, col), as a search template.
std::vector<float> template_at(const ContextTile& tile, const Support& support, std::uint32_t rs,
                               std::int64_t row, std::int64_t col) {
  // One block of support samples per channel, in channel order: the layout the searches expect of
  // scratch.template_.
  std::vector<float> core(support.cells.size() * tile.channels);
  EXPECT_TRUE(extract_core(tile, support, rs, row, col, core));
  std::vector<float> out;
  // Normalising with the same support weights as the search is what makes a core score 1 against
  // its own template; the tests on exact matches depend on it. The core is passed as a single view
  // holding all the channels.
  const auto kept =
      normal_refine::znormalize_into_kept(core, 1, tile.channels, support.cells.size(), support.weights,
                                          support.total, support.sqrt_weights, out);
  EXPECT_TRUE(kept.has_value());
  return out;
}

TEST(ShiftSearch, FindsTheShiftOfItsOwnTemplateBothWays) {
  const ContextTile tile = make_tile(20, 2, blob);
  const std::uint32_t rs = 8;
  const Support support = build_support(WindowKind::GaussianDisk, rs, 0.6);
  const std::int64_t g = 3, r0 = 6, c0 = 6;
  SearchScratch scratch;
  // The window side is 2·3 + 1 = 7 shifts, hence 49 cells per grid. Reserving ahead is optional
  // for the searches: the other search tests call them on a fresh scratch.
  ASSERT_TRUE(scratch.try_reserve_grids(2 * g + 1).has_value());
  // Two rows below and one column left of the origin, so the expected peak is dy = 2, dx = −1. The
  // unequal sizes and signs expose a swap of the axes or a flipped sign.
  scratch.template_ = template_at(tile, support, rs, r0 + 2, c0 - 1);
  const std::vector<bool> both{true, true};
  const auto exhaustive = search_shift(tile, scratch, support, both, 2, rs, g, r0, c0);
  ASSERT_TRUE(exhaustive.has_value());
  EXPECT_EQ(exhaustive->cell_dy, 2);
  EXPECT_EQ(exhaustive->cell_dx, -1);
  EXPECT_NEAR(exhaustive->score, 1.0, 1e-5);
  // The score surface is not symmetric about its peak, so the parabola moves a little off the cell.
  EXPECT_NEAR(exhaustive->dy, 2.0, 0.25);
  EXPECT_NEAR(exhaustive->dx, -1.0, 0.25);
  // The climb reads the same scratch.template_, so the exhaustive search must leave it intact.
  // From the zero shift it needs at least three moves, two down and one left, and the blob has no
  // side peak to stop it on the way.
  const auto climb = search_shift_plus_descent(tile, scratch, support, both, 2, rs, g, r0, c0);
  ASSERT_TRUE(climb.has_value());
  EXPECT_EQ(climb->cell_dy, 2);
  EXPECT_EQ(climb->cell_dx, -1);
  EXPECT_NEAR(climb->score, exhaustive->score, 1e-5);
  EXPECT_NEAR(climb->dy, exhaustive->dy, 1e-4);
  EXPECT_NEAR(climb->dx, exhaustive->dx, 1e-4);

  // On the window's border there is no outer neighbour: no sub-cell offset along that axis.
  scratch.template_ = template_at(tile, support, rs, r0 + 3, c0);
  // Here the best dy equals the half-width 3. A parabola needs a score on both sides of the peak
  // and dy = 4 is outside the window, so dy must be exactly 3.0, not merely near it.
  const auto border = search_shift(tile, scratch, support, both, 2, rs, g, r0, c0);
  ASSERT_TRUE(border.has_value());
  EXPECT_EQ(border->cell_dy, 3);
  EXPECT_EQ(border->dy, 3.0);
}

TEST(ShiftSearch, FlatChannelCountsAsZeroButDivides) {
  const ContextTile tile = make_tile(
      20, 2, [](std::size_t c, std::size_t r, std::size_t k) { return c == 1 ? 77.0 : blob(0, r, k); });
  const std::uint32_t rs = 8;
  const Support support = build_support(WindowKind::Gaussian, rs, 0.6);
  // Cut from a one-channel tile with the same blob as channel 0 below, at shift dy = 1, dx = −1
  // from the origin (6, 6).
  std::vector<float> one = template_at(make_tile(20, 1, blob), support, rs, 7, 5);
  SearchScratch scratch;
  // The search takes one template block for each set flag, so the flat channel needs a block as
  // well, even though its content does not affect the score.
  scratch.template_ = one;
  scratch.template_.insert(scratch.template_.end(), one.begin(),
                           one.end());  // any block for the flat channel
  const std::vector<bool> both{true, true};
  for (bool exhaustive : {true, false}) {
    const auto peak = exhaustive ? search_shift(tile, scratch, support, both, 2, rs, 2, 6, 6)
                                 : search_shift_plus_descent(tile, scratch, support, both, 2, rs, 2, 6, 6);
    ASSERT_TRUE(peak.has_value());
    EXPECT_EQ(peak->cell_dy, 1);
    EXPECT_EQ(peak->cell_dx, -1);
    // Channel 0 matches with 1 and the flat channel adds 0, but the mean still divides by both: (1
    // + 0) / 2 = 0.5. Dropping the flat channel from the divisor would give 1.
    EXPECT_NEAR(peak->score, 0.5, 1e-5) << exhaustive;
  }
  // Searching channel 0 alone gives the full score.
  scratch.template_ = one;
  // The template is back to one block, matching the single set flag and the count of 1.
  const auto alone = search_shift(tile, scratch, support, {true, false}, 1, rs, 2, 6, 6);
  ASSERT_TRUE(alone.has_value());
  EXPECT_NEAR(alone->score, 1.0, 1e-5);
}

TEST(ShiftSearch, EqualMaximaGoToTheFirstInRowOrder) {
  // Period 3 along both axes: the shifts on the multiples of 3 read the same values in the same order.
  const ContextTile tile = make_tile(20, 1, [](std::size_t, std::size_t r, std::size_t k) {
    // Rows add 0, 30 or 60 and columns 0, 34 or 17, so within a period no two rows or columns are
    // alike and only shifts by multiples of 3 match fully.
    return 100.0 + 30.0 * static_cast<double>(r % 3) + 17.0 * static_cast<double>((k * 2) % 3);
  });
  const std::uint32_t rs = 6;
  const Support support = build_support(WindowKind::Uniform, rs, 0.0);
  SearchScratch scratch;
  scratch.template_ = template_at(tile, support, rs, 7, 7);
  // With half-width 3, the shifts −3, 0 and 3 on each axis give nine equal maxima. Only a strictly
  // better score replaces the best, so the first in (dy, dx) order, (−3, −3), wins.
  const auto peak = search_shift(tile, scratch, support, {true}, 1, rs, 3, 7, 7);
  ASSERT_TRUE(peak.has_value());
  EXPECT_EQ(peak->cell_dy, -3);
  EXPECT_EQ(peak->cell_dx, -3);
  // The climb starts on a maximum and stays there.
  const auto climb = search_shift_plus_descent(tile, scratch, support, {true}, 1, rs, 3, 7, 7);
  // No neighbour is strictly better than the zero shift, so the climb makes no move. The two
  // searches can therefore return different cells when maxima tie.
  ASSERT_TRUE(climb.has_value());
  EXPECT_EQ(climb->cell_dy, 0);
  EXPECT_EQ(climb->cell_dx, 0);
}

TEST(ShiftSearch, HolesUnderEveryShiftGiveNoPeak) {
  ContextTile tile = make_tile(16, 1, blob);
  const std::uint32_t rs = 8;
  const Support support = build_support(WindowKind::Uniform, rs, 0.0);
  SearchScratch scratch;
  // Taken before the hole is marked, since the core at (4, 4) covers cell (8, 8) itself.
  scratch.template_ = template_at(tile, support, rs, 4, 4);
  // Cell (8, 8) lies under the support of every shift of half-width up to 3 around (4, 4).
  tile.holes[8 * tile.stride + 8] = 1.0f;
  // The hole is recorded in both maps, and they are indexed differently: holes by the tile's
  // stride, valid by its side.
  tile.valid[8 * tile.side + 8] = 0;
  EXPECT_FALSE(search_shift(tile, scratch, support, {true}, 1, rs, 1, 4, 4).has_value());
  EXPECT_FALSE(search_shift_plus_descent(tile, scratch, support, {true}, 1, rs, 1, 4, 4).has_value());
  EXPECT_FALSE(search_shift(tile, scratch, support, {true}, 1, rs, 3, 4, 4).has_value());
  // With half-width 4 the shifts dy = −4 or dx = −4 avoid it.
  const auto peak = search_shift(tile, scratch, support, {true}, 1, rs, 4, 4, 4);
  ASSERT_TRUE(peak.has_value());
  EXPECT_TRUE(peak->cell_dy == -4 || peak->cell_dx == -4);
}

TEST(ShiftSearch, VectorAndScalarKernelsAgree) {
  // The test calls the _avx2 kernels directly, without the run-time choice, so it must not go on
  // where the processor lacks those instructions.
  if (!orvane_core_base::numeric::use_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA";
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-60.0f, 60.0f);
  const ContextTile tile =
      make_tile(40, 1, [&](std::size_t, std::size_t, std::size_t) { return value(rng); });
  const std::uint32_t rs = 12;
  const Support support = build_support(WindowKind::GaussianDisk, rs, 0.6);
  std::vector<float> w(support.cells.size()), wt(support.cells.size());
  for (std::size_t k = 0; k < w.size(); ++k) {
    w[k] = static_cast<float>(support.weights[k]);
    wt[k] = support.sqrt_weights[k] * value(rng) * 0.01f;
  }
  // The kernels take weights in single precision, hence the copy in w; wt stands in for a weighted
  // template and need not be normalised, because only the raw sums are compared.
  const kernels::SupportView view{support.cells, w, wt, rs};
  for (std::int64_t g : {1, 3, 7}) {
    const std::size_t n = static_cast<std::size_t>(2 * g + 1);
    std::vector<float> a(n * n), b(n * n), c(n * n), sa(n * n), sb(n * n), sc(n * n);
    kernels::compute_channel_grids_avx2(tile.planes[0], tile.stride, view, g, 10, 12, a, b, c);
    kernels::compute_channel_grids_scalar(tile.planes[0], tile.stride, view, g, 10, 12, sa, sb, sc);
    for (std::size_t e = 0; e < n * n; ++e) {
      // The tolerance is absolute for sums near 0 and relative for large ones, since float
      // rounding grows with the size of the sum: about 1e-3 at 0, but about 0.1 at 100.
      EXPECT_NEAR(a[e], sa[e], 1e-3f * (1.0f + std::abs(sa[e]))) << g << " " << e;
      EXPECT_NEAR(b[e], sb[e], 1e-3f * (1.0f + std::abs(sb[e]))) << g << " " << e;
      EXPECT_NEAR(c[e], sc[e], 1e-4f * (1.0f + std::abs(sc[e]))) << g << " " << e;
    }
  }
  std::vector<std::int32_t> offsets;
  // A support cell is numbered within the core, so it has to be split by the core side and rebuilt
  // with the tile's stride. With rs = 12, cell 25 is row 2, column 1, and its offset is 2·stride +
  // 1.
  for (std::size_t cell : support.cells)
    offsets.push_back(static_cast<std::int32_t>((cell / rs) * tile.stride + cell % rs));
  const auto v = kernels::score_cell_one_channel_avx2(tile.planes[0], tile.stride, view, offsets, 9, 13);
  const auto s = kernels::score_cell_one_channel_scalar(tile.planes[0], tile.stride, view, 9, 13);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(v[i], s[i], 1e-4f * (1.0f + std::abs(s[i])));

  // Whole searches: the windows below 17 shifts take the vector grids, 17 and more the scalar ones.
  const ContextTile smooth = make_tile(44, 1, [](std::size_t, std::size_t r, std::size_t k) {
    const double dr = static_cast<double>(r) - 22.0, dk = static_cast<double>(k) - 21.0;
    return 60.0 + 120.0 * std::exp(-(dr * dr + 0.7 * dk * dk) / (2.0 * 16.0)) +
           8.0 * std::sin(0.3 * static_cast<double>(r) + 0.2 * static_cast<double>(k));
  });
  SearchScratch scratch;
  scratch.template_ = template_at(smooth, support, rs, 17, 15);
  // Half-width 3 gives 7 shifts per axis and 8 gives 17, one on each side of the switch.
  for (std::int64_t g : {3, 8}) {
    const auto fast = search_shift(smooth, scratch, support, {true}, 1, rs, g, 16, 16);
    const auto climb = search_shift_plus_descent(smooth, scratch, support, {true}, 1, rs, g, 16, 16);
    // Must stay below the fast searches: from here to the end of the loop body the scalar kernels
    // are used. It is destroyed with each iteration, so the next half-width again starts with the
    // normal choice.
    ForceScalarKernels scalar;
    const auto slow = search_shift(smooth, scratch, support, {true}, 1, rs, g, 16, 16);
    const auto slow_climb = search_shift_plus_descent(smooth, scratch, support, {true}, 1, rs, g, 16, 16);
    ASSERT_TRUE(fast && slow && climb && slow_climb);
    EXPECT_EQ(fast->cell_dy, slow->cell_dy);
    EXPECT_EQ(fast->cell_dx, slow->cell_dx);
    EXPECT_NEAR(fast->score, slow->score, 1e-5);
    EXPECT_NEAR(fast->dx, slow->dx, 1e-3);
    EXPECT_NEAR(climb->score, slow_climb->score, 1e-5);
    EXPECT_EQ(climb->cell_dx, slow_climb->cell_dx);
  }
}

// The hole counts add the same values in the same order per shift, in vector lanes or not.
TEST(ShiftSearch, HoleCountsAreTheSameBitsInVectorLanes) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  ContextTile tile = make_tile(40, 1, [](std::size_t, std::size_t r, std::size_t k) { return double(r + k); });
  // Fractions rather than 0 and 1 are used on purpose: small whole numbers add exactly in any
  // order, while fractions round differently when the order changes, which the bit comparison then
  // shows.
  for (float& h : tile.holes) h = value(rng) < 0.8f ? 0.0f : value(rng);
  const std::uint32_t rs = 12;
  const Support support = build_support(WindowKind::GaussianDisk, rs, 0.6);
  std::vector<float> w(support.cells.size(), 1.0f);
  const kernels::SupportView view{support.cells, w, w, rs};
  for (std::int64_t g : {1, 4, 7}) {
    const std::size_t n = static_cast<std::size_t>(2 * g + 1);
    std::vector<float> fast(n * n, 0.0f), slow(n * n, 0.0f);
    kernels::accumulate_count(tile.holes, tile.stride, view, g, 12, 11, fast);
    {
      // The inner scope ends the override before the next half-width computes its fast grid;
      // otherwise both sides would be scalar.
      ForceScalarKernels scalar;
      kernels::accumulate_count(tile.holes, tile.stride, view, g, 12, 11, slow);
    }
    for (std::size_t e = 0; e < n * n; ++e)
      EXPECT_EQ(std::bit_cast<std::uint32_t>(fast[e]), std::bit_cast<std::uint32_t>(slow[e])) << g << " " << e;
  }
}

// The channels side by side give each channel's single-channel sums bit for bit, on supports with and
// without blocks of eight on one row, and over a partial last block.
TEST(ShiftSearch, ChannelsSideBySideMatchOneChannelAtATime) {
  if (!orvane_core_base::numeric::use_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA";
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-90.0f, 90.0f);
  const ContextTile tile = make_tile(44, 5, [&](std::size_t, std::size_t, std::size_t) { return value(rng); });
  for (const auto& [rs, window] : {std::pair{24u, WindowKind::GaussianDisk}, std::pair{7u, WindowKind::GaussianDisk},
                                    std::pair{9u, WindowKind::Uniform}}) {
    // A core of side 7 cannot have eight samples on one row, while side 24 has room for such
    // blocks. A full 9 × 9 square has 81 samples, ten blocks of eight and one left over.
    const Support support = build_support(window, rs, 0.6);
    const std::size_t len = support.cells.size();
    std::vector<float> w(len), templates(5 * len);
    for (std::size_t k = 0; k < len; ++k) w[k] = static_cast<float>(support.weights[k]);
    for (float& t : templates) t = value(rng) * 0.01f;
    std::vector<std::int32_t> offsets;
    for (std::size_t cell : support.cells)
      offsets.push_back(static_cast<std::int32_t>((cell / rs) * tile.stride + cell % rs));
    // The check after the loops shows the codes block_layout gives per eight offsets. 40, 41, 42,
    // 80… breaks before sample 3, giving 3. In 0…4, 6, 7, 8 the second run starts at lane 5, so
    // its load would begin at 6 − 5 = 1, inside the first run, giving 0. The last two offsets fill
    // no block and get no code.
    const kernels::BlockLayout runs(offsets);
    // Each count from 1 to 5 is tried, because a channel's sums must not depend on how many others
    // are computed with it.
    for (std::size_t c = 1; c <= 5; ++c) {
      std::vector<std::span<const float>> planes(tile.planes.begin(), tile.planes.begin() + c);
      std::vector<std::array<float, 3>> together(c);
      const kernels::SupportView view{support.cells, w, std::span<const float>(templates).subspan(0, len), rs};
      kernels::score_cell_channels_avx2(planes, tile.stride, view, templates, runs, 5, 7, together);
      for (std::size_t j = 0; j < c; ++j) {
        // Channel j's template is the block starting at j·len, the same one the joint call takes
        // from templates.
        const kernels::SupportView one{support.cells, w, std::span<const float>(templates).subspan(j * len, len),
                                       rs};
        const auto alone = kernels::score_cell_one_channel_avx2(tile.planes[j], tile.stride, one, offsets, 5, 7);
        for (int i = 0; i < 3; ++i)
          EXPECT_EQ(std::bit_cast<std::uint32_t>(together[j][i]), std::bit_cast<std::uint32_t>(alone[i]))
              << rs << " " << c << " " << j << " " << i;
      }
    }
  }
  // One run, two runs split before sample 3, three runs, and two runs whose second would be read from
  // before the first's end.
  EXPECT_EQ(kernels::block_layout(std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7,            //
                                                            40, 41, 42, 80, 81, 82, 83, 84,     //
                                                            0, 1, 5, 6, 9, 10, 11, 12,          //
                                                            0, 1, 2, 3, 4, 6, 7, 8, 9, 10}),
            (std::vector<std::uint8_t>{8, 3, 0, 0}));
}

TEST(ShiftSearch, ReservationFailuresNameTheirBytes) {
  // The limit outlives this test, and a failed ASSERT returns early, so a destructor lifts it
  // again on either path.
  struct Restore {
    ~Restore() { set_reservation_limit_for_testing(std::numeric_limits<std::uint64_t>::max()); }
  } restore;
  SearchScratch scratch;
  // Five shifts per axis make 25 cells. One byte under 4·25 = 100 stops the first float grid.
  set_reservation_limit_for_testing(4 * 25 - 1);
  auto r = scratch.try_reserve_grids(5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().out_of_memory_bytes(), 100u);
  // 199 bytes let the float grids of 100 through and stop the double grids, which need 8·25 = 200.
  // This also fixes the order, floats before doubles.
  set_reservation_limit_for_testing(8 * 25 - 1);
  r = scratch.try_reserve_grids(5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().out_of_memory_bytes(), 200u);
  set_reservation_limit_for_testing(std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(scratch.try_reserve_grids(5).has_value());
  // The reservation covers the hill climb's score buffer too, not just the exhaustive grids.
  EXPECT_GE(scratch.climb_score.capacity(), 25u);
  // A side whose square overflows saturates rather than wrapping to a small request.
  r = scratch.try_reserve_grids(std::uint64_t{1} << 33);
  // The square of 2^33 is 2^66, which wraps to 0 in 64 bits and would pass as an empty request.
  // Saturated, it fails even with the limit lifted.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().out_of_memory_bytes(), std::numeric_limits<std::uint64_t>::max());
}

TEST(LooConsensus, DotGramAndTemplate) {
  // 21 values are two rounds of the eight running sums and five remaining elements, so both parts
  // of the sum are used.
  std::vector<float> a(21), b(21);
  long double expect = 0.0L;
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = 0.1f * static_cast<float>(i) - 0.7f;
    b[i] = 1.0f / static_cast<float>(i + 1);
    expect += static_cast<long double>(a[i]) * static_cast<long double>(b[i]);
  }
  // The second check has just three elements, fewer than eight, so they are added in order. A
  // product of two floats is exact in double, which is why equality can be demanded there.
  EXPECT_NEAR(dot_f64(a, b), static_cast<double>(expect), 1e-14);
  EXPECT_EQ(
      dot_f64(a, std::span<const float>(b).first(3)),
      static_cast<double>(a[0]) * b[0] + static_cast<double>(a[1]) * b[1] + static_cast<double>(a[2]) * b[2]);
  // The vector lanes are the scalar running sums: the same bits either way.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  // 1357 = 169·8 + 5, so the bit comparison also includes a remainder after the lanes.
  std::vector<float> x(1357), y(1357);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = value(rng);
    y[i] = value(rng);
  }
  const double fast = dot_f64(x, y);
  {
    ForceScalarKernels scalar;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(dot_f64(x, y)), std::bit_cast<std::uint64_t>(fast));
  }

  // Three views of two channel blocks of four values.
  const std::vector<float> stack{1, 0, 0, 0, 0, 1, 0, 0, 0.6f, 0.8f, 0, 0,
                                 0, 0, 1, 0, 0, 0, 3, 4, 0,    1,    0, 0};
  LooScratch loo;
  build_loo_gram(stack, 3, 8, loo.gram);
  ASSERT_EQ(loo.gram.size(), 9u);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(loo.gram[i * 3 + j], loo.gram[j * 3 + i]);
  // Views 0 and 1 overlap only in their first value, 1·0.6; the tolerance allows for 0.6 not being
  // exact in single precision. View 2 with itself is 9 + 16 + 1 = 26.
  EXPECT_NEAR(loo.gram[0 * 3 + 1], 0.6, 1e-7);
  EXPECT_NEAR(loo.gram[2 * 3 + 2], 26.0, 1e-12);

  // Two views: the remaining one with weight 1, each block at unit norm.
  std::vector<float> out;
  const auto two = std::span<const float>(stack).first(16);
  // The Gram matrix is m × m, so it has to be rebuilt whenever the set of views changes, and
  // before the consensus that takes its residuals from it.
  build_loo_gram(two, 2, 8, loo.gram);
  loo_consensus_template(two, 2, 1, 2, 4, 3, loo, out);
  // With one view remaining, the starting weight is 1/(2 − 1) = 1 and three robust passes must
  // leave it there. View 0's blocks already have unit norm, so the output repeats them.
  EXPECT_EQ(loo.weights[0], 1.0);
  EXPECT_EQ(loo.weights[1], 0.0);
  ASSERT_EQ(out.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(out[i], stack[i]);
  build_loo_gram(stack, 3, 8, loo.gram);
  // Zero passes keep the starting weights 1/(3 − 1) = 0.5. Block 0 sums to (0.3, 0.4, 1.5, 2) with
  // norm √6.5, and block 1 to (0, 0.5, 0.5, 0) with norm √0.5, so a single scale for both could
  // not bring each to 1.
  loo_consensus_template(stack, 3, 0, 2, 4, 0, loo, out);
  EXPECT_EQ(loo.weights[1], 0.5);
  EXPECT_EQ(loo.weights[2], 0.5);
  for (std::size_t block = 0; block < 2; ++block) {
    double norm = 0.0;
    for (std::size_t i = 0; i < 4; ++i) norm += out[block * 4 + i] * out[block * 4 + i];
    EXPECT_NEAR(norm, 1.0, 1e-6);
  }
}

}  // namespace
}  // namespace orvane_core::patch::keypoint_localize
