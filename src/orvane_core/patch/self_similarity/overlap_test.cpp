/*
 * Checks the ZNCC self-similarity readings in two ways: against a slow double-precision
 * computation written straight from the definition, and against one another across code paths.
 * Seeded synthetic textures are read as whole bitmaps with their parts or as single templates, and
 * the resulting surfaces, tolerances and radii are compared within a bound or bit for bit. Where
 * the vector and scalar paths are compared, the vector result is computed first, because a
 * ForceScalarKernels object acts until its scope ends. Further cases pin the readings of
 * degenerate bitmaps, the order of shifts, the exact contract sentences and the independence from
 * thread count and earlier work.
 */
#include "orvane_core/patch/self_similarity/overlap.hpp"

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/splitmix64.hpp"

namespace orvane_core::patch::self_similarity {
namespace overlap_test {

using orvane_core_base::numeric::ForceScalarKernels;

// Turns a contract break into its sentence so that a test can compare the full text. When f
// returns normally the fixed fallback comes back, so a check that stopped firing shows up as a
// text mismatch. Exceptions of another type are not caught here.
std::string break_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const orvane::ContractViolation& e) {
    return e.what();
  }
  return "no contract break";
}

// Planes of a smooth random texture with a little noise, in grey levels.
std::vector<float> texture(std::size_t w, std::size_t h, std::size_t channels, std::uint64_t seed) {
  orvane_core_base::numeric::SplitMix64 rng(seed);
  // The shift keeps the top 53 bits, which a double holds exactly, and the divisor is 2⁵³, so the
  // result lies in [0, 1) and never reaches 1.
  auto uniform = [&] { return static_cast<double>(rng.next() >> 11) / 9007199254740992.0; };
  std::vector<float> out(channels * w * h);
  for (std::size_t c = 0; c < channels; ++c) {
    double fx[3], fy[3], ph[3];
    for (int k = 0; k < 3; ++k) {
      // Each wave turns by 0.2 to 1.1 radians per pixel along each axis, a period of about 6 to 31
      // pixels, so a shift of a few pixels changes the ZNCC visibly but gradually.
      fx[k] = 0.2 + 0.9 * uniform();
      fy[k] = 0.2 + 0.9 * uniform();
      ph[k] = 6.28 * uniform();
    }
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        // Base 120, up to 10 of noise and three waves of amplitude 30 keep the values between 30
        // and 220. The noise is drawn pixel by pixel from the same generator as the waves, so a
        // change to the order of draws changes every texture after it.
        double v = 120.0 + 10.0 * uniform();
        for (int k = 0; k < 3; ++k) v += 30.0 * std::sin(fx[k] * x + fy[k] * y + ph[k]);
        out[c * w * h + y * w + x] = static_cast<float>(v);  // not whole: no spread sits on a threshold
      }
  }
  return out;
}

// The expected values only. The ellipse is left out because expect_matches fits it from this
// surface.
struct Reference {
  std::vector<double> surface;
  double tolerance;
};

// The reading's surface and tolerance straight from the definition: two-pass means and spreads over the
// compared pairs, in double precision.
Reference reference(const PatchTile& tile, const std::vector<std::uint8_t>* flags, const TemplateRect& t,
                    std::size_t r, const SelfSimilarityOptions& o) {
  // Signed copies, so that a partner left of or above the tile gets a negative coordinate that can
  // be tested; unsigned arithmetic would wrap instead.
  const auto W = static_cast<long>(tile.width), H = static_cast<long>(tile.height), ri = static_cast<long>(r);
  const std::size_t wh = tile.width * tile.height;
  // A null flags pointer means that every sample carries data.
  auto data = [&](long x, long y) { return !flags || (*flags)[y * W + x] != 0; };
  auto value = [&](std::size_t c, long x, long y) {
    return static_cast<double>(tile.planes[c * wh + y * W + x]);
  };
  // For one channel and one shift: the pair count, the template's sum of squared deviations, its
  // partner's, and the sum of their products. None is divided by n, so callers divide where they
  // need a variance.
  struct Stats {
    double n, g, j, cov;
  };
  // Collects the pairs before averaging because both means belong to the overlap of this shift
  // alone. Means taken over the full template would give a different ZNCC as soon as a shift
  // pushes part of it over the edge.
  auto stats = [&](std::size_t c, long dx, long dy) {
    std::vector<std::pair<double, double>> pairs;
    for (long y = static_cast<long>(t.y0); y < static_cast<long>(t.y0 + t.h); ++y)
      for (long x = static_cast<long>(t.x0); x < static_cast<long>(t.x0 + t.w); ++x) {
        const long px = x + dx, py = y + dy;
        // The partner may lie outside the template but not outside the tile. The bounds are tested
        // first, since data() would otherwise index past the flags.
        if (px < 0 || py < 0 || px >= W || py >= H || !data(x, y) || !data(px, py)) continue;
        pairs.emplace_back(value(c, x, y), value(c, px, py));
      }
    Stats s{static_cast<double>(pairs.size()), 0, 0, 0};
    double mt = 0, ms = 0;
    for (auto [a, b] : pairs) mt += a, ms += b;
    // With no pairs the divisor becomes 1, so the means and spreads are 0 rather than NaN and the
    // caller can decide on n alone.
    mt /= std::max(s.n, 1.0);
    ms /= std::max(s.n, 1.0);
    for (auto [a, b] : pairs) {
      s.g += (a - mt) * (a - mt);
      s.j += (b - ms) * (b - ms);
      s.cov += (a - mt) * (b - ms);
    }
    return s;
  };
  const std::size_t count = (2 * r + 1) * (2 * r + 1);
  // Starts as all NaN, which is what both early returns below leave in the surface.
  Reference ref{std::vector<double>(count, std::numeric_limits<double>::quiet_NaN()),
                std::numeric_limits<double>::quiet_NaN()};
  std::vector<std::size_t> textured;
  double noise = 0.0, n0 = 0.0;
  for (std::size_t c = 0; c < tile.channels; ++c) {
    // At the zero shift each sample is its own partner, so this measures the template's own
    // texture.
    const Stats z = stats(c, 0, 0);
    // The flags are shared by all channels, so the count is the same whichever channel sets it
    // last.
    n0 = z.n;
    // A variance of 0.25 is a spread of 0.5 grey levels. The count is tested first to keep an
    // empty template from dividing by zero.
    if (z.n > 0 && z.g / z.n >= 0.25) {
      textured.push_back(c);
      // Adds the noise variance over the texture variance. With noise 2 and a variance of 400 this
      // is 4 / 400 = 0.01, which for a single channel and a relative tolerance of 0.05 gives τ =
      // 0.06.
      noise += o.noise * o.noise * z.n / z.g;
    }
  }
  // Has to come before the texture test: a template without data has no textured channel either,
  // and would otherwise get an infinite tolerance in place of NaN.
  if (n0 == 0) return ref;
  if (textured.empty()) {
    ref.tolerance = std::numeric_limits<double>::infinity();
    return ref;
  }
  ref.tolerance = o.relative_tolerance + noise / static_cast<double>(textured.size());
  std::size_t i = 0;
  for (long dy = -ri; dy <= ri; ++dy)
    for (long dx = -ri; dx <= ri; ++dx, ++i) {
      // Set rather than computed, because cov / sqrt(g·j) may miss 1 by a rounding error.
      if (dx == 0 && dy == 0) {
        ref.surface[i] = 1.0;
        continue;
      }
      double sum = 0.0;
      std::size_t counted = 0;
      for (std::size_t c : textured) {
        const Stats s = stats(c, dx, dy);
        // A channel textured over the whole template can be flat over the smaller overlap of this
        // shift; it then drops out of the mean entirely.
        if (s.n == 0 || s.g / s.n < 0.25) continue;
        // Counted before the partner is examined, so a flat partner contributes a ZNCC of 0
        // instead of being skipped. Two channels, one at 0.8 and one with a flat partner, average
        // to 0.4.
        ++counted;
        if (s.j >= 1e-6) sum += s.cov / std::sqrt(s.g * s.j);
      }
      // A shift for which no channel counts, including one with no overlap, reads 0 and not NaN.
      ref.surface[i] = counted ? sum / static_cast<double>(counted) : 0.0;
    }
  return ref;
}

// Compares one reading with its reference. The caller's tol applies to the surface only; the
// tolerance and radius have bounds of their own. A size mismatch leaves this helper early, which
// keeps the loop inside both surfaces, but the calling test carries on.
void expect_matches(const SelfSimilarity& got, const Reference& want, double tol, const std::string& what) {
  ASSERT_EQ(got.surface.size(), want.surface.size()) << what;
  for (std::size_t i = 0; i < want.surface.size(); ++i)
    EXPECT_NEAR(got.surface[i], want.surface[i], tol) << what << " " << i;
  EXPECT_NEAR(got.tolerance, want.tolerance, 1e-9 * want.tolerance) << what;
  // Recovers r from the number of shifts: 49 values give a side of 7 and r = (7 − 1) / 2 = 3. The
  // ellipse is fitted to the expected surface at level 1 − τ, so the radius is checked
  // independently of the surface under test.
  const SelfSimilarityEllipse e = fit_ellipse(
      want.surface, (static_cast<std::size_t>(std::sqrt(want.surface.size())) - 1) / 2, 1.0 - want.tolerance);
  EXPECT_NEAR(got.radius, e.axes[0], 1e-4) << what;
  // Exact, because the radius is the same number as the major semi-axis, not a second computation.
  EXPECT_EQ(got.radius, got.ellipse.axes[0]);
}

TEST(SelfSimilarityOverlap, PartsMatchAnF64Reference) {
  const SelfSimilarityOptions options;
  for (std::size_t channels : {1u, 3u}) {
    for (std::size_t side : {24u, 7u}) {
      const std::vector<float> planes = texture(side, side, channels, side + channels);
      const PatchTile tile{planes, channels, side, side};
      const SelfSimilarityParts parts = zncc_self_similarity_parts(tile, std::nullopt, options);
      // Side 24 gives cell edges 0, 8, 16, 24 and a middle square 6 in from each side. Side 7 does
      // not divide evenly: edges 0, 2, 5, 7 make cells 2, 3 and 2 wide, with the middle 1 in.
      const std::size_t e[4] = {0, side / 3, side - side / 3, side}, q = side / 4;
      const std::string name = std::to_string(channels) + "ch " + std::to_string(side);
      // The bound of 1e-5 leaves room for the single-precision cross sums of the dense reading,
      // which the double-precision reference does not share.
      expect_matches(parts.middle, reference(tile, nullptr, {q, q, side - 2 * q, side - 2 * q}, 3, options),
                     1e-5, name + " middle");
      expect_matches(parts.whole, reference(tile, nullptr, {0, 0, side, side}, 3, options), 1e-5,
                     name + " whole");
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
          expect_matches(parts.grid[i][j],
                         reference(tile, nullptr, {e[j], e[i], e[j + 1] - e[j], e[i + 1] - e[i]}, 3, options),
                         1e-5, name + " cell " + std::to_string(i) + std::to_string(j));
      // The middle square and the cells read the same as the radius of those templates.
      const SelfSimilarity middle =
          zncc_self_similarity_radius(tile, std::nullopt, {q, q, side - 2 * q, side - 2 * q}, options);
      // Equality without a bound: going through the parts or asking for the one template must give
      // the same values.
      EXPECT_EQ(middle.surface, parts.middle.surface);
      EXPECT_EQ(middle.radius, parts.middle.radius);
    }
  }
}

// A reading after others on the same thread (buffers kept from larger tiles, more channels, holes) gives
// the bits of the same reading on a fresh thread, on the vector and the scalar paths, for tiles whose cells
// have shifts with no overlap.
TEST(SelfSimilarityOverlap, PartsDoNotDependOnEarlierReadings) {
  const SelfSimilarityOptions options;
  // Compares bits, since == would call two NaNs different and 0.0 equal to −0.0. The sizes are
  // compared first so that memcmp stays inside both surfaces.
  auto same = [](const SelfSimilarity& a, const SelfSimilarity& b) {
    return a.surface.size() == b.surface.size() &&
           std::memcmp(a.surface.data(), b.surface.data(), a.surface.size() * sizeof(double)) == 0 &&
           std::memcmp(&a.radius, &b.radius, sizeof(double)) == 0 &&
           std::memcmp(&a.tolerance, &b.tolerance, sizeof(double)) == 0;
  };
  for (const bool scalar : {false, true}) {
    // Optional, so that the scalar setting is made only in the second pass and lasts until that
    // pass ends.
    std::optional<ForceScalarKernels> force;
    if (scalar) force.emplace();
    for (const auto& [channels, side] :
         {std::pair<std::size_t, std::size_t>{1, 7}, {3, 9}, {1, 24}, {2, 5}}) {
      const std::vector<float> planes = texture(side, side, channels, 40 + side);
      const PatchTile tile{planes, channels, side, side};
      SelfSimilarityParts fresh;
      // A new thread has no earlier readings behind it, so whatever is kept per thread starts
      // empty. It is joined at once, before this thread does its own readings.
      std::thread([&] { fresh = zncc_self_similarity_parts(tile, std::nullopt, options); }).join();
      // Earlier readings on this thread: a larger three-channel tile, and a masked one.
      const std::vector<float> big = texture(30, 30, 3, 7);
      zncc_self_similarity_parts(PatchTile{big, 3, 30, 30}, std::nullopt, options);
      std::vector<std::uint8_t> flags(30 * 30, 1);
      // Clears the sample at (1, 1) of the 30-wide tile. One unset flag is enough to take the
      // masked reading instead of the dense one.
      flags[31] = 0;
      zncc_self_similarity_parts(PatchTile{big, 3, 30, 30}, flags, options);
      const SelfSimilarityParts again = zncc_self_similarity_parts(tile, std::nullopt, options);
      const std::string name =
          (scalar ? "scalar " : "") + std::to_string(channels) + "ch " + std::to_string(side);
      EXPECT_TRUE(same(again.whole, fresh.whole)) << name;
      EXPECT_TRUE(same(again.middle, fresh.middle)) << name;
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) EXPECT_TRUE(same(again.grid[i][j], fresh.grid[i][j])) << name;
    }
  }
}

TEST(SelfSimilarityOverlap, MaskedMatchesAnF64Reference) {
  const SelfSimilarityOptions options;
  constexpr std::size_t side = 24;
  const std::vector<float> planes = texture(side, side, 3, 5);
  const PatchTile tile{planes, 3, side, side};
  std::vector<std::uint8_t> flags(side * side, 1);
  orvane_core_base::numeric::SplitMix64 rng(9);
  // Leaves about one sample in seven without data, scattered so that the set of valid pairs
  // differs from shift to shift.
  for (auto& f : flags) f = rng.next() % 7 != 0;
  const SelfSimilarityParts parts = zncc_self_similarity_parts(tile, flags, options);
  const std::size_t q = side / 4;
  // Much tighter than the bound for dense tiles, because the masked sums are taken in double
  // precision throughout.
  expect_matches(parts.whole, reference(tile, &flags, {0, 0, side, side}, 3, options), 1e-9, "whole");
  expect_matches(parts.middle, reference(tile, &flags, {q, q, side - 2 * q, side - 2 * q}, 3, options), 1e-9,
                 "middle");
  // The grid is indexed [row][column] while a template starts with x, so cell [2][1] begins at x =
  // 8, y = 16.
  expect_matches(parts.grid[2][1], reference(tile, &flags, {8, 16, 8, 8}, 3, options), 1e-9, "cell 21");

  // All flags set read exactly as no flags.
  const std::vector<std::uint8_t> all(side * side, 1);
  const SelfSimilarityParts dense = zncc_self_similarity_parts(tile, std::nullopt, options);
  // Flags that are all set lead to the dense reading, hence equality and not a bound.
  const SelfSimilarityParts flagged = zncc_self_similarity_parts(tile, all, options);
  EXPECT_EQ(flagged.whole.surface, dense.whole.surface);
  EXPECT_EQ(flagged.whole.ellipse, dense.whole.ellipse);
  EXPECT_EQ(flagged.grid[1][2].surface, dense.grid[1][2].surface);
}

TEST(SelfSimilarityOverlap, DegenerateBitmaps) {
  const SelfSimilarityOptions options;
  // Constant: no texture anywhere.
  const std::vector<float> flat(3 * 24 * 24, 77.0f);
  const SelfSimilarityParts c = zncc_self_similarity_parts({flat, 3, 24, 24}, std::nullopt, options);
  for (const SelfSimilarity* s : {&c.whole, &c.middle, &c.grid[0][0], &c.grid[2][2]}) {
    // With nothing to tell shifts apart, the radius is the largest searched, r = 3, and both axes
    // are marked as lower bounds.
    EXPECT_EQ(s->radius, 3.0);
    EXPECT_EQ(s->ellipse.axes, (std::array<double, 2>{3.0, 3.0}));
    EXPECT_EQ(s->ellipse.axes_is_at_least, (std::array<bool, 2>{true, true}));
    EXPECT_TRUE(std::isnan(s->ellipse.major_angle));
    // The matrix holds squared semi-axes, 3² = 9 on the diagonal.
    EXPECT_EQ(s->ellipse.matrix, (Mat2{{{9.0, 0.0}, {0.0, 9.0}}}));
    EXPECT_EQ(s->tolerance, std::numeric_limits<double>::infinity());
    ASSERT_EQ(s->surface.size(), 49u);
    // The surface is NaN although the radius is a number, so a caller cannot detect a flat bitmap
    // from the radius alone.
    for (double z : s->surface) EXPECT_TRUE(std::isnan(z));
  }
  // No sample carries data: no reading at all.
  const std::vector<float> rgba = [] {
    std::vector<float> v(24 * 24 * 4);
    // The fourth value of every pixel is 0, which leaves no sample with data, while the other
    // three vary so that the result cannot come from a lack of texture.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = i % 4 == 3 ? 0.0f : static_cast<float>(i % 97);
    return v;
  }();
  const PatchTile::Planes p = PatchTile::planes_from_interleaved(rgba, 24, 24, 4);
  const auto flags = PatchTile::data_from_interleaved(rgba, 24, 24, 4);
  const SelfSimilarityParts none =
      zncc_self_similarity_parts({p.values, p.channels, 24, 24}, *flags, options);
  for (const SelfSimilarity* s : {&none.whole, &none.middle, &none.grid[1][1]}) {
    EXPECT_TRUE(std::isnan(s->radius));
    EXPECT_TRUE(std::isnan(s->tolerance));
    EXPECT_TRUE(std::isnan(s->ellipse.axes[0]) && std::isnan(s->ellipse.axes[1]));
    EXPECT_TRUE(std::isnan(s->ellipse.matrix[0][0]));
    // Unlike the constant bitmap, no axis is claimed as a lower bound here, since nothing was
    // measured.
    EXPECT_EQ(s->ellipse.axes_is_at_least, (std::array<bool, 2>{false, false}));
    for (double z : s->surface) EXPECT_TRUE(std::isnan(z));
  }
  // A 3 × 3 bitmap: single-sample cells have no texture; the whole bitmap's far shifts have no overlap.
  const std::vector<float> nine{10, 80, 30, 200, 50, 120, 0, 90, 255};
  // ⌊3/4⌋ = 0, so the middle square is the entire bitmap. Its surface should then match the
  // whole's, though only to rounding, as the whole is added up from nine cells.
  const SelfSimilarityParts small = zncc_self_similarity_parts({nine, 1, 3, 3}, std::nullopt, options);
  EXPECT_EQ(small.grid[1][1].tolerance, std::numeric_limits<double>::infinity());
  for (std::size_t i = 0; i < 49; ++i)
    EXPECT_NEAR(small.middle.surface[i], small.whole.surface[i], 1e-6) << i;
  for (int dy = -3; dy <= 3; ++dy)
    for (int dx = -3; dx <= 3; ++dx)
      if (std::abs(dx) == 3 || std::abs(dy) == 3) {
        // A shift of 3 along either axis leaves a 3-wide bitmap no pair, and such shifts read 0.
        // The index is (dy + 3)·7 + dx + 3.
        EXPECT_EQ(small.whole.surface[(dy + 3) * 7 + dx + 3], 0.0);
      }
  // Index 24 is 3·7 + 3, the zero shift.
  EXPECT_EQ(small.whole.surface[24], 1.0);
}

TEST(SelfSimilarityOverlap, StripesAlongXAreSelfSimilarAlongX) {
  // Every row constant: sliding along x changes nothing.
  std::vector<float> rows(24 * 24);
  for (std::size_t y = 0; y < 24; ++y)
    for (std::size_t x = 0; x < 24; ++x) rows[y * 24 + x] = static_cast<float>(128 + 80 * std::sin(0.9 * y));
  const SelfSimilarityParts s = zncc_self_similarity_parts({rows, 1, 24, 24}, std::nullopt, {});
  for (int dx = -3; dx <= 3; ++dx) EXPECT_NEAR(s.whole.surface[3 * 7 + dx + 3], 1.0, 1e-6) << dx;
  // Index 4·7 + 3 is the shift by one row. It moves the sine by 0.9 radians, so the ZNCC falls to
  // roughly cos 0.9 ≈ 0.62.
  EXPECT_LT(s.whole.surface[4 * 7 + 3], 0.9);
  // The ZNCC never drops along x, so the major axis is capped at r and marked as a lower bound;
  // its angle of 0 points along x.
  EXPECT_EQ(s.whole.radius, 3.0);
  EXPECT_TRUE(s.whole.ellipse.axes_is_at_least[0]);
  EXPECT_NEAR(s.whole.ellipse.major_angle, 0.0, 1e-9);
}

TEST(SelfSimilarityOverlap, ContractSentences) {
  const SelfSimilarityOptions o;
  // Fifty values fit exactly two channels of 5 × 5. The first two cases are wrong in value count
  // as well, so they also fix that the channel count is reported first.
  const std::vector<float> v(2 * 5 * 5, 1.0f);
  EXPECT_EQ(break_of([&] {
              zncc_self_similarity_parts({v, 4, 5, 5}, std::nullopt, o);
            }),
            "PatchTile: 4 channels, expected 1 to 3 colour channels");
  EXPECT_EQ(break_of([&] {
              zncc_self_similarity_parts({v, 0, 5, 5}, std::nullopt, o);
            }),
            "PatchTile: 0 channels, expected 1 to 3 colour channels");
  EXPECT_EQ(break_of([&] {
              zncc_self_similarity_parts({v, 3, 5, 5}, std::nullopt, o);
            }),
            "PatchTile: a 5×5×3 tile has 75 values, not 50 (left: 50, right: 75)");
  // The span is cut to 5·2·2 = 20 values so that the tile itself is consistent and the call gets
  // as far as the test for a square.
  EXPECT_EQ(break_of([&] {
              zncc_self_similarity_parts({std::span(v).first(20), 2, 5, 2}, std::nullopt, o);
            }),
            "zncc_self_similarity_parts: the bitmap is 5×2, it needs to be square and at least 3×3");
  EXPECT_EQ(break_of([&] {
              zncc_self_similarity_parts({std::span(v).first(8), 2, 2, 2}, std::nullopt, o);
            }),
            "zncc_self_similarity_parts: the bitmap is 2×2, it needs to be square and at least 3×3");
  // One flag short of the 25 needed; both entry points must report it with the same sentence.
  const std::vector<std::uint8_t> flags(24, 1);
  EXPECT_EQ(break_of([&] {
              zncc_self_similarity_parts({v, 2, 5, 5}, flags, o);
            }),
            "zncc_self_similarity overlap: a 5×5 tile needs 25 data flags, not 24 (left: 24, right: 25)");
  EXPECT_EQ(break_of([&] {
              zncc_self_similarity_radius({v, 2, 5, 5}, flags, {0, 0, 2, 2}, o);
            }),
            "zncc_self_similarity overlap: a 5×5 tile needs 25 data flags, not 24 (left: 24, right: 25)");
  EXPECT_EQ(break_of([&] {
              zncc_self_similarity_radius({v, 2, 5, 5}, std::nullopt, {1, 1, 0, 2}, o);
            }),
            "zncc_self_similarity_radius: the template is 0×2, it needs at least one pixel");
  EXPECT_EQ(break_of([&] {
              zncc_self_similarity_radius({v, 2, 5, 5}, std::nullopt, {2, 1, 4, 2}, o);
            }),
            "zncc_self_similarity_radius: the 4×2 template at (2, 1) does not fit in the 5×5 tile");
  // In 64 bits, x0 + w would wrap to 3 and appear to fit in a width of 5. The template must be
  // refused all the same.
  const std::size_t huge = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(break_of([&] {
              zncc_self_similarity_radius({v, 2, 5, 5}, std::nullopt, {huge, 1, 4, 2}, o);
            }),
            "zncc_self_similarity_radius: the 4×2 template at (18446744073709551615, 1) does not fit in the "
            "5×5 tile");
  // (2r + 1)² for the largest radius does not fit in 64 bits: refused, never wrapped.
  SelfSimilarityOptions wide;
  // With r = 2³² − 1 a side is 2³³ − 1 shifts, and its square is close to 2⁶⁶.
  wide.max_radius = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(break_of([&] {
              zncc_self_similarity_parts({v, 2, 5, 5}, std::nullopt, wide);
            }),
            "zncc_self_similarity: r = 4294967295 gives more shifts than a size can count");
  EXPECT_EQ(break_of([&] { (void)shifts(std::numeric_limits<std::uint32_t>::max()); }),
            "zncc_self_similarity: r = 4294967295 gives more shifts than a size can count");
}

TEST(SelfSimilarityOverlap, ShiftOrderAndSums) {
  const auto s = shifts(1);
  ASSERT_EQ(s.size(), 9u);
  EXPECT_EQ(s[0], (std::array<std::int64_t, 2>{-1, -1}));
  EXPECT_EQ(s[1], (std::array<std::int64_t, 2>{0, -1}));
  EXPECT_EQ(s[4], (std::array<std::int64_t, 2>{0, 0}));
  EXPECT_EQ(s[8], (std::array<std::int64_t, 2>{1, 1}));
  // Dense and masked sums of one template agree on every field.
  const std::vector<float> planes = texture(9, 9, 2, 3);
  const PatchTile tile{planes, 2, 9, 9};
  // Columns 2 to 6 and rows 3 to 6 stay inside the 9 × 9 tile for every shift up to 2, so each
  // shift has all 20 pairs.
  const TemplateRect t{2, 3, 5, 4};
  const std::vector<Sums> d = Dense(tile).sums(t, 2);
  const std::vector<Sums> m = Masked(tile, std::nullopt).sums(t, 2);
  ASSERT_EQ(d.size(), 25u);
  for (std::size_t i = 0; i < 25; ++i) {
    EXPECT_EQ(d[i].n, m[i].n);
    for (std::size_t c = 0; c < 2; ++c) {
      EXPECT_NEAR(d[i].channel[c].t, m[i].channel[c].t, 1e-9);
      EXPECT_NEAR(d[i].channel[c].tt, m[i].channel[c].tt, 1e-6);
      // The bound is relative to the cross sum because that is the sum the dense reading takes in
      // single precision; t and tt come from double-precision tables.
      EXPECT_NEAR(d[i].channel[c].ts, m[i].channel[c].ts, 1e-6 * std::abs(m[i].channel[c].ts));
    }
    // The tile has two channels, so the third must stay at zero for sums to be added field by
    // field.
    EXPECT_EQ(d[i].channel[2].tt, 0.0);
  }
  EXPECT_EQ(Dense(tile).rect_sums(1, 0, 0, 9, 9).first, Dense(tile).rect_sums(1, 0, 0, 9, 9).first);
  EXPECT_NEAR(Dense(tile).rect_sums(1, 0, 0, 9, 9).first, 0.0, 1e-9);  // centred over the whole tile
}

TEST(SelfSimilarityOverlap, VectorPathAgreesWithScalarToRounding) {
  if (!orvane_core_base::numeric::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA";
  const std::vector<float> planes = texture(24, 24, 3, 77);
  const PatchTile tile{planes, 3, 24, 24};
  for (std::uint32_t r : {0u, 1u, 2u, 3u}) {
    SelfSimilarityOptions o;
    o.max_radius = r;
    const SelfSimilarityParts vec = zncc_self_similarity_parts(tile, std::nullopt, o);
    // Declared inside the loop and after the vector reading: it ends with each pass, so the next
    // radius starts on the vector path again.
    ForceScalarKernels scalar;
    const SelfSimilarityParts sca = zncc_self_similarity_parts(tile, std::nullopt, o);
    for (std::size_t i = 0; i < vec.whole.surface.size(); ++i) {
      EXPECT_NEAR(vec.whole.surface[i], sca.whole.surface[i], 1e-6) << r;
      EXPECT_NEAR(vec.grid[0][2].surface[i], sca.grid[0][2].surface[i], 1e-6) << r;
    }
    EXPECT_NEAR(vec.whole.radius, sca.whole.radius, 1e-4) << r;
  }
}

// Beyond the cross sums, the vector paths (table lookups, surface, quadrature) take the scalar operations
// lane by lane: on the same sums, judging gives the scalar bits, and with r = 4 (scalar cross sums on
// both paths) the whole reading does.
TEST(SelfSimilarityOverlap, VectorJudgingGivesTheScalarBits) {
  if (!orvane_core_base::numeric::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA";
  auto same = [](const SelfSimilarity& a, const SelfSimilarity& b) {
    return a.surface.size() == b.surface.size() &&
           std::memcmp(a.surface.data(), b.surface.data(), a.surface.size() * sizeof(double)) == 0 &&
           std::memcmp(&a.radius, &b.radius, sizeof(double)) == 0 &&
           std::memcmp(&a.tolerance, &b.tolerance, sizeof(double)) == 0 &&
           std::memcmp(&a.ellipse.matrix, &b.ellipse.matrix, sizeof(Mat2)) == 0 &&
           a.ellipse.axes_is_at_least == b.ellipse.axes_is_at_least;
  };
  // Small sides give cells narrower than r, whose overlaps are empty at some shifts.
  for (const auto& [channels, side] :
       {std::pair<std::size_t, std::size_t>{1, 24}, {3, 24}, {3, 5}, {1, 10}, {2, 12}}) {
    const std::vector<float> planes = texture(side, side, channels, side == 24 ? 40 + channels : side);
    const PatchTile tile{planes, channels, side, side};
    // The sums are taken once, before the scalar setting, and judged twice. Any differing bit then
    // comes from the judging and not from the cross sums, which agree only to rounding.
    const std::vector<Sums> sums = side == 24 ? Dense(tile).sums({2, 5, 17, 13}, 3) : std::vector<Sums>{};
    const SelfSimilarity vec = side == 24 ? judge(sums, channels, 3, 0.05, 2.0) : SelfSimilarity{};
    SelfSimilarityOptions o;
    o.max_radius = 4;
    const SelfSimilarityParts vparts = zncc_self_similarity_parts(tile, std::nullopt, o);
    ForceScalarKernels scalar;
    if (side == 24) {
      // The second judging runs under the scalar setting, on the very same sums as vec.
      EXPECT_TRUE(same(vec, judge(sums, channels, 3, 0.05, 2.0))) << channels;
    }
    const SelfSimilarityParts sparts = zncc_self_similarity_parts(tile, std::nullopt, o);
    EXPECT_TRUE(same(vparts.whole, sparts.whole)) << channels << " " << side;
    EXPECT_TRUE(same(vparts.middle, sparts.middle)) << channels << " " << side;
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j)
        EXPECT_TRUE(same(vparts.grid[i][j], sparts.grid[i][j])) << i << j << " " << side;
  }
}

// The vector tables sum the planes in any order when the values allow it exactly: whole-valued tiles, and
// ones whose sum the order would change (a tiny fraction next to 2²⁴, whole values far above it), all give
// the scalar bits.
TEST(SelfSimilarityOverlap, VectorTablesGiveTheScalarBits) {
  if (!orvane_core_base::numeric::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA";
  struct Case {
    const char* name;
    std::size_t channels, side;
    std::function<float(std::size_t)> value;
  };
  // In the third case 2²⁴ + 2⁻³⁰ would need 55 bits and a double has 53, so the small part is lost
  // or kept depending on what is added first. In the fourth, doubles near 2⁶⁰ are 256 apart, so
  // ones added singly vanish while many added together do not. The last tile has nine values with
  // its only fraction at index 8, past a full group of eight. The signed case includes −0.0, which
  // only a comparison of bits tells from 0.0.
  const std::vector<Case> cases{
      {"bytes", 3, 13, [](std::size_t i) { return static_cast<float>((i * 37 + i / 13) % 256); }},
      {"signed whole", 1, 9,
       [](std::size_t i) { return i == 4 ? -0.0f : i == 7 ? -16777216.0f : static_cast<float>(i % 5) - 2.0f; }},
      {"fraction beside 2^24", 1, 24, [](std::size_t i) { return i == 0 ? 16777216.0f : 0x1p-30f; }},
      {"whole above 2^24", 2, 24, [](std::size_t i) { return i % 576 == 0 ? 0x1p60f : 1.0f; }},
      {"fractions after the last eight", 1, 3,
       [](std::size_t i) { return i == 0 ? 16777216.0f : i == 8 ? 0.5f : 3.0f; }},
  };
  for (const Case& c : cases) {
    std::vector<float> planes(c.channels * c.side * c.side);
    for (std::size_t i = 0; i < planes.size(); ++i) planes[i] = c.value(i);
    const PatchTile tile{planes, c.channels, c.side, c.side};
    // Built before the scalar setting exists; the same tile is then tabulated again under it.
    const Dense vec(tile);
    ForceScalarKernels scalar;
    const Dense sca(tile);
    auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
      return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
    };
    EXPECT_TRUE(same(vec.centred, sca.centred)) << c.name;
    EXPECT_TRUE(same(vec.sum_table, sca.sum_table)) << c.name;
    EXPECT_TRUE(same(vec.square_table, sca.square_table)) << c.name;
    EXPECT_EQ(std::memcmp(vec.floors.data(), sca.floors.data(), sizeof(vec.floors)), 0) << c.name;
  }
}

TEST(SelfSimilarityOverlap, OneAndAllPoolThreadsAgree) {
  constexpr int kBitmaps = 32;
  std::vector<std::vector<float>> bitmaps;
  for (int i = 0; i < kBitmaps; ++i) bitmaps.push_back(texture(24, 24, 3, 100 + i));
  // Reads all bitmaps in an arena limited to the given number of threads. The output is sized
  // beforehand and each index writes its own element, so the tasks need no lock and the results
  // keep the order of the bitmaps.
  auto run = [&](int threads) {
    std::vector<SelfSimilarityParts> out(kBitmaps);
    tbb::task_arena arena(threads);
    arena.execute([&] {
      tbb::parallel_for(0, kBitmaps, [&](int i) {
        out[i] = zncc_self_similarity_parts({bitmaps[i], 3, 24, 24}, std::nullopt, {});
      });
    });
    return out;
  };
  // With one thread the readings follow one another on the same kept buffers; with the automatic
  // count they are spread over the pool. Equal results show that neither the schedule nor the
  // reuse leaks into a reading.
  const auto one = run(1), all = run(tbb::task_arena::automatic);
  for (int i = 0; i < kBitmaps; ++i) {
    EXPECT_EQ(one[i].whole.surface, all[i].whole.surface) << i;
    EXPECT_EQ(one[i].middle.ellipse, all[i].middle.ellipse) << i;
    EXPECT_EQ(std::memcmp(&one[i].grid[2][0].radius, &all[i].grid[2][0].radius, sizeof(double)), 0) << i;
  }
}

}  // namespace overlap_test
}  // namespace orvane_core::patch::self_similarity
