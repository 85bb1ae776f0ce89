/*
 * Exercises the patch view stack on a synthetic plane scene with known geometry and on small
 * stacks built by hand. The scene tests render patches into four views and check that the true
 * normal outscores a tilted one, that missed cells are refused and that mixed channel counts work.
 * The hand-built stacks pin the exact bytes of fuse() and compare its vector path with the scalar
 * one. A further test runs the sampling and scoring chain on one thread and on the pool, expecting
 * equal bits, and the last pins default parameters and option names.
 */
#include "orvane_core/patch/normal_refine/view_stack.hpp"

#include <gtest/gtest.h>
#include "orvane_core_base/numeric/check.hpp"
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <vector>

#include "orvane_core/patch/normal_refine/prof.hpp"
#include "orvane_core/patch/normal_refine/znorm.hpp"
#include "orvane_core/patch/synthetic_scene_test_support.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/profiling/profiling.hpp"

namespace orvane_core::patch::normal_refine {
namespace view_stack_test {

using camera::image::ImageU8;

// The two scenes below differ in their channel count alone, which lets MixedChannelCounts pair a
// view of one with a view of the other.
test_scene::PlaneSceneOptions scene_options(std::uint32_t channels) {
  test_scene::PlaneSceneOptions o;
  o.cameras = 4;
  o.width = 128;
  o.height = 96;
  o.focal = 100.0;
  o.channels = channels;
  return o;
}

// Built on the first call and shared by the tests; initialisation of a local static is
// thread-safe, and later calls just read it.
const test_scene::PlaneScene& rgb_scene() {
  static const test_scene::PlaneScene s(scene_options(3));
  return s;
}

const test_scene::PlaneScene& grey_scene() {
  static const test_scene::PlaneScene s(scene_options(1));
  return s;
}

// The 24 must match the resolution the tests render at, because a weight belongs to a cell of that
// grid.
std::vector<double> disk_weights() { return window_weights(WindowKind::GaussianDisk, 24, 0.6); }

// Rotates n towards axis. The result has unit length when both inputs are unit vectors at right
// angles: 35 degrees gives about 0.819 · n + 0.574 · axis.
Vec3 tilted(const Vec3& n, const Vec3& axis, double degrees) {
  using namespace orvane_core_base::geometry::vec_ops;
  const double a = degrees * std::numbers::pi / 180.0;
  return std::cos(a) * n + std::sin(a) * axis;
}

// Runs the same comparison for each sampler, so all branches of the sampling switch are asked for.
TEST(PatchViewStack, ScoresTheTrueNormalAboveATiltedOne) {
  const auto views = rgb_scene().views();
  const OrientedPatch patch = rgb_scene().patch(0.35, 0.1, -0.05);
  const NormalRefineParams params;
  const std::vector<std::size_t> all{0, 1, 2, 3};
  for (Sampler sampler : {Sampler::Bilinear, Sampler::BilinearMip, Sampler::Anisotropic}) {
    SCOPED_TRACE(static_cast<int>(sampler));
    const PatchViewStack stack = PatchViewStack::render(patch, views, all, 24, sampler, std::nullopt);
    ASSERT_EQ(stack.tiles.size(), 4u);
    EXPECT_EQ(stack.channels, 3u);
    const auto ctx =
        build_level_context(patch, rgb_scene().normal(), views, 24, disk_weights(), params, std::nullopt);
    ASSERT_TRUE(ctx);
    const auto truth = stack.score(*ctx, params, std::nullopt);
    ASSERT_TRUE(truth);
    EXPECT_GT(truth->phi, 0.9);
    EXPECT_EQ(truth->weights.size(), 4u);

    // Centre, v axis and half extent are kept, so the tilt is the one thing that can lower the
    // score.
    const OrientedPatch wrong = OrientedPatch::from_center_normal(
        patch.center, tilted(rgb_scene().normal(), rgb_scene().u_axis(), 35.0), patch.v_axis,
        patch.half_extent);
    const PatchViewStack off = PatchViewStack::render(wrong, views, all, 24, sampler, std::nullopt);
    // The context is rebuilt for the tilted patch, since which cells and views are usable depends
    // on the patch.
    const auto wrong_ctx =
        build_level_context(wrong, wrong.normal(), views, 24, disk_weights(), params, std::nullopt);
    ASSERT_TRUE(wrong_ctx);
    const auto worse = off.score(*wrong_ctx, params, std::nullopt);
    ASSERT_TRUE(worse);
    // Asks for a margin of 0.1, so a difference from rounding cannot pass as a better score.
    EXPECT_LT(worse->phi, truth->phi - 0.1);

    // The same samples through normalized_stack, z-normalised and scored, give the same Φ.
    const auto samples = normalized_stack(patch, *ctx, views, 24, sampler, std::nullopt);
    ASSERT_TRUE(samples);
    EXPECT_EQ(samples->second, 3u);
    const std::size_t n = ctx->cells.size();
    // Four views of three channels: this also confirms that the context kept the whole view list.
    ASSERT_EQ(samples->first.size(), 4 * 3 * n);
    for (std::size_t v = 0; v < 4; ++v)
      for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t k = 0; k < n; ++k) {
          const std::size_t cell = ctx->cells[k];
          // The tile is exactly 24 wide, so the cell number is also the pixel number. Tiles are
          // matched by position, which relies on the context listing views 0 to 3 in order.
          ASSERT_EQ(samples->first[(v * 3 + c) * n + k], stack.tiles[v].bytes()[cell * 3 + c]);
        }
  }
}

TEST(PatchViewStack, RefusesStacksThatMissACell) {
  const auto views = rgb_scene().views();
  const OrientedPatch patch = rgb_scene().patch(0.35);
  const NormalRefineParams params;
  const std::vector<std::size_t> all{0, 1, 2, 3};
  const auto ctx =
      build_level_context(patch, rgb_scene().normal(), views, 24, disk_weights(), params, std::nullopt);
  ASSERT_TRUE(ctx);
  PatchViewStack stack = PatchViewStack::render(patch, views, all, 24, Sampler::BilinearMip, std::nullopt);
  // Establishes that the untouched stack scores, so the refusal below can come from the altered
  // mask alone.
  ASSERT_TRUE(stack.score(*ctx, params, std::nullopt));
  // Hides a single context cell in one of the four tiles, which is enough to refuse the stack.
  stack.masks[2][ctx->cells[5]] = false;
  // The counter is shared by the whole process, so the test compares a difference. It moves by one
  // with profiling enabled and stays put otherwise.
  const std::uint64_t rejects = prof::N_REJECT.load();
  EXPECT_FALSE(stack.score(*ctx, params, std::nullopt));
  EXPECT_EQ(prof::N_REJECT.load(), rejects + (orvane_core_base::profiling::enabled() ? 1 : 0));
  // An empty stack returns none before the shape checks, so it neither throws nor needs matching
  // masks.
  EXPECT_FALSE(PatchViewStack{}.score(*ctx, params, std::nullopt));

  // A patch half outside view 1: its samples are refused before any resampling.
  const OrientedPatch wide = rgb_scene().patch(3.0);
  // The copied context keeps the cells and views of the small patch, so the refusal has to come
  // from the visibility test inside normalized_stack.
  LevelContext forced = *ctx;
  EXPECT_FALSE(normalized_stack(wide, forced, views, 24, Sampler::Bilinear, std::nullopt));
  // No views is an ordinary empty answer, unlike the bad index below, which breaks the contract
  // and throws.
  forced.views.clear();
  EXPECT_FALSE(normalized_stack(patch, forced, views, 24, Sampler::Bilinear, std::nullopt));
  // The scene has four views, so index 7 lies beyond the list.
  forced.views = {7};
  EXPECT_THROW(normalized_stack(patch, forced, views, 24, Sampler::Bilinear, std::nullopt),
               orvane::ContractViolation);
}

TEST(PatchViewStack, MixedChannelCounts) {
  const std::vector<ProjectedImage> views{rgb_scene().views()[0], grey_scene().views()[1]};
  const OrientedPatch patch = rgb_scene().patch(0.35);
  const std::vector<std::size_t> both{0, 1};
  const PatchViewStack stack =
      PatchViewStack::render(patch, views, both, 24, Sampler::BilinearMip, std::nullopt);
  // The stack takes the smaller count, while each tile keeps the channels of its own view.
  EXPECT_EQ(stack.channels, 1u);
  ASSERT_EQ(stack.tiles[0].channels(), 3u);
  ASSERT_EQ(stack.tiles[1].channels(), 1u);
  // Row 12, column 12, near the middle of the grid: cell 300, whose bytes start at 900 in the rgb
  // tile, 300 in the grey tile and 1200 in the bitmap.
  const std::size_t cell = 12 * 24 + 12;
  // The zero weight leaves a single tile, so the weighted mean must return that tile's bytes
  // unchanged.
  const std::vector<std::uint8_t> colour = stack.fuse(std::vector<double>{1.0, 0.0}, 24.0);
  const std::vector<std::uint8_t> grey = stack.fuse(std::vector<double>{0.0, 1.0}, 24.0);
  for (int b = 0; b < 3; ++b) {
    EXPECT_EQ(colour[4 * cell + b], stack.tiles[0].bytes()[3 * cell + b]);
    // The one grey byte has to appear in all three colour channels.
    EXPECT_EQ(grey[4 * cell + b], stack.tiles[1].bytes()[cell]);
  }
  EXPECT_EQ(colour[4 * cell + 3], 0);  // one view: alpha 0
  const NormalRefineParams params;
  const auto ctx = build_level_context(
      patch, rgb_scene().normal(), views, 24, disk_weights(),
      [] {
        // The default asks for three views and there are two here, so the minimum is lowered for
        // the context. score() does not read min_views and can use the plain defaults.
        NormalRefineParams p;
        p.min_views = 2;
        return p;
      }(),
      std::nullopt);
  ASSERT_TRUE(ctx);
  const auto scored = stack.score(*ctx, params, std::nullopt);
  ASSERT_TRUE(scored);
  EXPECT_GT(scored->phi, 0.8);  // grey against the rgb tile's red channel still correlates
}

// R = 1 tiles of one colour each.
PatchViewStack one_cell(std::initializer_list<std::array<std::uint8_t, 3>> colours) {
  // Filled by hand without render(), so resolution, channels, tile size and mask length must agree
  // or fuse() throws.
  PatchViewStack s;
  s.resolution = 1;
  s.channels = 3;
  for (const auto& c : colours) {
    s.tiles.emplace_back(1, 1, 3, std::vector<std::uint8_t>{c[0], c[1], c[2]});
    s.masks.push_back({true});
  }
  return s;
}

TEST(PatchViewStack, FuseTable) {
  struct Case {
    const char* name;
    PatchViewStack stack;
    std::vector<double> weights;
    std::array<std::uint8_t, 4> rgba;
  };
  PatchViewStack hidden = one_cell({{10, 20, 30}, {10, 20, 30}});
  // Both tiles keep a positive weight, so this case reaches the zero count through the masks and
  // not through dropped tiles.
  hidden.masks[0][0] = false;
  hidden.masks[1][0] = false;
  // Equal colours have no spread, so alpha is 255 · (1 - 1/n): 127.5 rounds to 128 for two tiles,
  // and three give 170. For 127 against 128 the mean 127.5 rounds to 128, but the spread of 0.5
  // pulls alpha down to about 127.47, hence 127.
  const std::vector<Case> cases{
      {"two agreeing views", one_cell({{10, 20, 30}, {10, 20, 30}}), {1.0, 1.0}, {10, 20, 30, 128}},
      {"three agreeing views", one_cell({{10, 20, 30}, {10, 20, 30}, {10, 20, 30}}), {}, {10, 20, 30, 170}},
      {"missing weights count one",
       one_cell({{10, 20, 30}, {10, 20, 30}, {10, 20, 30}}),
       {1.0},
       {10, 20, 30, 170}},
      {"a zero weight removes its tile",
       one_cell({{10, 20, 30}, {200, 200, 200}, {10, 20, 30}}),
       {1.0, 0.0, 1.0},
       {10, 20, 30, 128}},
      {"halves round away from zero",
       one_cell({{127, 127, 127}, {128, 128, 128}}),
       {1.0, 1.0},
       {128, 128, 128, 127}},
      {"only zero weights", one_cell({{10, 20, 30}, {10, 20, 30}}), {0.0, 0.0}, {0, 0, 0, 0}},
      {"no tile sees the cell", hidden, {1.0, 1.0}, {0, 0, 0, 0}},
      {"one view", one_cell({{250, 5, 99}}), {}, {250, 5, 99, 0}},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> out = c.stack.fuse(c.weights, 24.0);
    ASSERT_EQ(out.size(), 4u) << c.name;
    EXPECT_EQ((std::array<std::uint8_t, 4>{out[0], out[1], out[2], out[3]}), c.rgba) << c.name;
  }
  // Two tiles with one mask left: the pairing check throws.
  PatchViewStack broken = one_cell({{1, 2, 3}, {1, 2, 3}});
  broken.masks.pop_back();
  EXPECT_THROW(broken.fuse({}, 24.0), orvane::ContractViolation);
  // Restoring the mask count leaves the size as the fault: a grid of side 2 needs four cells, and
  // these tiles and masks have one.
  broken.resolution = 2;
  broken.masks.push_back({true});
  EXPECT_THROW(broken.fuse({}, 24.0), orvane::ContractViolation);
  // Disagreeing views lower alpha: a spread s gives 255·exp(−s²/1152)·(1 − 1/n).
  const std::vector<std::uint8_t> spread = one_cell({{100, 100, 100}, {140, 140, 140}}).fuse({}, 24.0);
  // The mean is 120 and each channel's variance (20² + 20²) / 2 = 400, so alpha is about 90.1 and
  // the byte is 90.
  EXPECT_EQ(spread[3], static_cast<std::uint8_t>(std::lround(255.0 * std::exp(-400.0 / 1152.0) * 0.5)));
}

// The four-cell vector fusion against the scalar one: tiles of every channel count it reads, cells that
// some tiles miss, and rows whose length leaves a scalar tail.
TEST(PatchViewStack, FuseVectorMatchesScalar) {
  struct Case {
    const char* name;
    std::uint32_t resolution;
    std::vector<std::size_t> channels;
    std::vector<double> weights;
  };
  // The sides pick the split between blocks and tail: 9 leaves one scalar cell per row, 8 leaves
  // none and 7 leaves three. The second case also lists fewer weights than tiles, so the last two
  // count 1.0.
  const std::vector<Case> cases{
      {"rgb tiles", 9, {3, 3, 3}, {0.7, 1.3, 0.25}},
      {"rgba and grey tiles", 8, {4, 1, 4, 1}, {1.0, 0.5}},
      {"two-channel and rgb tiles with a dropped one", 7, {2, 3, 3, 2}, {1.5, 0.0, 0.9, 2.0}},
  };
  for (const Case& c : cases) {
    PatchViewStack s;
    s.resolution = c.resolution;
    // The shape check asks for at least this many channels per tile, so 1 admits the mixed stacks;
    // the fusion itself reads each tile's own count.
    s.channels = 1;
    const std::size_t n = c.resolution;
    std::uint32_t seed = 12345;
    // A fixed seed and unsigned wrap-around make the bytes the same on every run.
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (std::size_t ch : c.channels) {
      std::vector<std::uint8_t> bytes(n * n * ch);
      // Takes the high bits, because the low bits of a generator modulo a power of two repeat with
      // short periods.
      for (auto& b : bytes) b = static_cast<std::uint8_t>(next() >> 24);
      s.tiles.emplace_back(n, n, ch, std::move(bytes));
      std::vector<bool> mask(n * n);
      // Four random bits are zero about once in sixteen, so blocks with some lanes missing are
      // common.
      for (std::size_t k = 0; k < mask.size(); ++k) mask[k] = (next() >> 28) != 0;
      s.masks.push_back(std::move(mask));
    }
    // Guarantees a block in which the first tile fills two lanes at most, whatever the random
    // masks gave.
    s.masks[0][0] = s.masks[0][1] = false;
    for (auto& m : s.masks) m[n + 2] = false;  // a cell no tile sees
    // Where the CPU test in fuse() fails, this call takes the scalar path too and the comparison
    // holds trivially.
    const std::vector<std::uint8_t> fast = s.fuse(c.weights, 24.0);
    std::vector<std::uint8_t> slow;
    {
      // Lives in its own block, so it covers the second fusion and ends before the next case runs
      // its fast one.
      orvane_core_base::numeric::ForceScalarKernels scalar;
      slow = s.fuse(c.weights, 24.0);
    }
    EXPECT_EQ(fast, slow) << c.name;
  }
}

TEST(PatchViewStack, OneAndAllPoolThreadsAgree) {
  const auto views = rgb_scene().views();
  const NormalRefineParams params;
  const std::vector<double> w = disk_weights();
  const Support support = build_support(WindowKind::GaussianDisk, 24, 0.6);
  constexpr int kPatches = 16;
  auto run = [&](int threads) {
    // Starts below the 0.5 threshold checked at the end, so a patch that returns early fails the
    // test instead of comparing equal in both runs.
    std::vector<double> phi(kPatches, -9.0);
    tbb::task_arena arena(threads);
    arena.execute([&] {
      // A task writes its own phi[i] and nothing else that is shared, so no lock is needed.
      tbb::parallel_for(0, kPatches, [&](int i) {
        // The two offsets run from -0.5 to 0.55 and from 0.3 to -0.3 over the 16 patches, so the
        // tasks work on different samples.
        const OrientedPatch p = rgb_scene().patch(0.25, -0.5 + 0.07 * i, 0.3 - 0.04 * i);
        const auto ctx = build_level_context(p, rgb_scene().normal(), views, 24, w, params, std::nullopt);
        if (!ctx) return;
        const auto samples = normalized_stack(p, *ctx, views, 24, Sampler::Anisotropic, std::nullopt);
        if (!samples) return;
        std::vector<float> z;
        double total = 0.0;
        // Repeats by hand what score() does between gathering and consensus: the weight total, the
        // square roots and the normalisation.
        for (double x : ctx->weights) total += x;
        std::vector<float> sw;
        for (double x : ctx->weights) sw.push_back(static_cast<float>(std::sqrt(x)));
        const auto k = znormalize_into(samples->first, ctx->views.size(), samples->second, ctx->cells.size(),
                                       ctx->weights, total, sw, z);
        if (!k) return;
        // One per task; tasks running at the same time must not share it.
        ConsensusScratch scratch;
        // The values true and 3 match the default objective and iteration count checked in the
        // last test.
        const auto res = consensus_phi_with_weights(z, ctx->views.size(), *k, ctx->cells.size(), true, 3,
                                                    std::nullopt, scratch);
        if (res) phi[i] = res->phi;
      });
    });
    return phi;
  };
  const std::vector<double> one = run(1), all = run(tbb::task_arena::automatic);
  for (int i = 0; i < kPatches; ++i) {
    EXPECT_EQ(one[i], all[i]) << i;  // bit for bit
    EXPECT_GT(one[i], 0.5) << i;
  }
  // The support holds the cells with a non-zero weight, so its size is the full grid less the
  // zeros. Both calls must use the same window, side and sigma.
  EXPECT_EQ(support.cells.size(), w.size() - std::count(w.begin(), w.end(), 0.0));
}

// Pins the defaults, so changing one has to be a deliberate edit here too. The doubles can be
// compared exactly because they are plain constants, not computed values.
TEST(NormalRefineParams, DefaultsAndWords) {
  const NormalRefineParams p;
  EXPECT_EQ(p.angular_range_deg, 25.0);
  EXPECT_EQ(p.init_steps, 7u);
  EXPECT_EQ(p.refine_levels, 3u);
  EXPECT_EQ(p.objective, Objective::Robust);
  EXPECT_EQ(p.robust_iters, 3u);
  EXPECT_EQ(p.window, WindowKind::GaussianDisk);
  EXPECT_EQ(p.window_sigma, 0.6);
  EXPECT_EQ(p.min_valid_fraction, 0.6);
  EXPECT_EQ(p.min_views, 3u);
  EXPECT_EQ(p.sampler, Sampler::BilinearMip);
  EXPECT_EQ(p.cache, CacheMode::Fronto);
  EXPECT_EQ(p.cache_supersample, 2.0);
  EXPECT_FALSE(p.compute_confidence);
  EXPECT_FALSE(p.search_robust_iters);
  EXPECT_EQ(p.obliquity_weight_power, 0.0);
  EXPECT_EQ(p.fronto_prior_weight, 0.0);
  EXPECT_EQ(p.max_refine_views, 0u);
  EXPECT_FALSE(p.render_bitmaps);
  // Goes from name to value and back, so a word missing from either direction or mapped to the
  // wrong value shows up.
  for (const char* w : {"uniform", "gaussian", "gaussian_disk"})
    EXPECT_EQ(name_of(*window_kind_from_name(w)), w);
  for (const char* w : {"bilinear", "bilinear_mip", "anisotropic"})
    EXPECT_EQ(name_of(*sampler_from_name(w)), w);
  for (const char* w : {"robust", "mean"}) EXPECT_EQ(name_of(*objective_from_name(w)), w);
  for (const char* w : {"fronto", "off"}) EXPECT_EQ(name_of(*cache_mode_from_name(w)), w);
  // Pins the numeric code as well as the word, so reordering the enum fails here.
  EXPECT_EQ(static_cast<int>(*sampler_from_name("anisotropic")), 2);
  // Unknown words give none instead of a fallback, and the match is case-sensitive.
  EXPECT_FALSE(sampler_from_name("nearest"));
  EXPECT_FALSE(window_kind_from_name("Gaussian"));
}

}  // namespace view_stack_test
}  // namespace orvane_core::patch::normal_refine
