/*
 * Checks the cross-sum kernels in a chain: the scalar one against a double-precision reference,
 * then the vector ones against the scalar one. Both comparisons use seeded random planes, so a
 * failure repeats. The last test pins the exact sentences of check_bounds and the smallest strides
 * it accepts, reading each contract break as a string through break_of.
 */
#include "orvane_core/patch/self_similarity/kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/splitmix64.hpp"

namespace orvane_core::patch::self_similarity {
namespace kernels_test {

// Turns a contract break into its sentence and a normal return into a fixed text, so one string
// comparison can expect either. Exceptions of another type pass through.
std::string break_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const orvane::ContractViolation& e) {
    return e.what();
  }
  return "no contract break";
}

std::vector<float> random_plane(std::size_t n, std::uint64_t seed) {
  orvane_core_base::numeric::SplitMix64 rng(seed);
  std::vector<float> p(n);
  // The shift leaves 53 bits, which a double holds exactly; dividing by 2⁵³ gives [0, 1), then
  // scaled to span −100 to 100.
  for (float& v : p)
    v = static_cast<float>(static_cast<double>(rng.next() >> 11) / 9007199254740992.0 * 200.0 - 100.0);
  return p;
}

// The cross sums in double precision, straight from their definition.
std::vector<double> reference(const std::vector<float>& p, std::size_t stride, const TemplateRect& t,
                              std::size_t r) {
  // dy and dx below run from 0 to 2r, already offset by r, so they index the output directly.
  const std::size_t k = 2 * r + 1;
  std::vector<double> out(k * k, 0.0);
  for (std::size_t dy = 0; dy < k; ++dy)
    for (std::size_t dx = 0; dx < k; ++dx)
      for (std::size_t y = t.y0; y < t.y0 + t.h; ++y)
        for (std::size_t x = t.x0; x < t.x0 + t.w; ++x)
          out[dy * k + dx] += static_cast<double>(p[y * stride + x]) * p[(y + dy - r) * stride + x + dx - r];
  return out;
}

TEST(CrossSums, ScalarMatchesTheDefinition) {
  // r = 5 lies beyond the vector kernels' sizes and is covered for the scalar one only.
  for (std::size_t r : {0u, 1u, 2u, 3u, 5u}) {
    const TemplateRect t{r, r, 11, 8};
    const std::size_t stride = t.x0 + t.w + std::max<std::size_t>(7, 2 * r) + 1;
    // The plane has exactly the rows check_bounds asks for: with r = 2 the stride is 21 and 2 + 8
    // + 2 = 12 rows give 252 values.
    const std::vector<float> p = random_plane(stride * (t.y0 + t.h + r), r + 1);
    std::vector<float> out((2 * r + 1) * (2 * r + 1) + 2, -1.0f);
    cross_sums_scalar(p, stride, t, r, out);
    const std::vector<double> ref = reference(p, stride, t, r);
    // The plane's sum of squares bounds the magnitude of every cross sum, so the tolerance stays
    // meaningful where products of both signs nearly cancel.
    double scale = 0.0;
    for (float v : p) scale += static_cast<double>(v) * v;
    for (std::size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(out[i], ref[i], 1e-6 * scale) << r << " " << i;
    EXPECT_EQ(out[ref.size()], -1.0f);  // nothing past (2r + 1)²
    // With r = 0 the single output is the template's own sum of squares, which cannot cancel, so
    // its tolerance is relative to itself.
    if (r == 0) {
      double sq = 0.0;
      for (std::size_t y = 0; y < 8; ++y)
        for (std::size_t x = 0; x < 11; ++x) sq += static_cast<double>(p[y * stride + x]) * p[y * stride + x];
      EXPECT_NEAR(out[0], sq, 1e-6 * sq);
    }
  }
}

TEST(CrossSums, VectorKernelsMatchScalarToRounding) {
  if (!orvane_core_base::numeric::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA";
  for (std::size_t r : {0u, 1u, 2u, 3u}) {
    const TemplateRect t{r, r, 13, 8};
    const std::size_t stride = t.w + 2 * r + 8;
    const std::vector<float> p = random_plane(stride * (t.h + 2 * r), 17 + r);
    const std::size_t k = 2 * r + 1;
    // The tolerance below is at most 1e-6 · 27 · 14 · 100² = 3.78, so a kernel that added onto the
    // −5 instead of overwriting it would fail.
    std::vector<float> scalar(k * k), vec(k * k, -5.0f);
    cross_sums_scalar(p, stride, t, r, scalar);
    check_bounds(p.size(), stride, t, r, vec.size());
    // K is a template argument, so the runtime k has to be mapped to an instantiation; r ≤ 3
    // leaves only 7 for the default.
    switch (k) {
      case 1:
        cross_sums_avx2<1>(p, stride, t, vec);
        break;
      case 3:
        cross_sums_avx2<3>(p, stride, t, vec);
        break;
      case 5:
        cross_sums_avx2<5>(p, stride, t, vec);
        break;
      default:
        cross_sums_avx2<7>(p, stride, t, vec);
        break;
    }
    double scale = 0.0;
    for (float v : p) scale += static_cast<double>(v) * v;
    for (std::size_t i = 0; i < k * k; ++i) EXPECT_NEAR(vec[i], scalar[i], 1e-6 * scale) << r << " " << i;
  }
}

TEST(CrossSums, BoundsSentences) {
  // Nine outputs suit r = 1. check_bounds takes lengths only, so its cases need no real plane.
  std::vector<float> out(9), plane(1000);
  EXPECT_EQ(break_of([&] { check_bounds(1000, 20, {1, 1, 0, 3}, 1, 9); }), "cross_sums: empty template 0×3");
  EXPECT_EQ(break_of([&] {
              check_bounds(1000, 20, {0, 1, 4, 3}, 1, 9);
            }),
            "cross_sums: the template at (0, 1) has less than 1 px of plane above or left of it");
  EXPECT_EQ(break_of([&] {
              check_bounds(1000, 20, {2, 2, 4, 3}, 3, 49);
            }),
            "cross_sums: the template at (2, 2) has less than 3 px of plane above or left of it");
  EXPECT_EQ(
      break_of([&] {
        // The lanes reach column 10, one past a stride of 10, however many values the plane has.
        check_bounds(1000, 10, {1, 1, 4, 3}, 1, 9);
      }),
      "cross_sums: the template 4×3 at (1, 1) with r = 1 reads past the plane (stride 10, 1000 values)");
  EXPECT_EQ(break_of([&] {
              // Rows 0 to 4 are read, so a stride of 20 needs 100 values.
              check_bounds(50, 20, {1, 1, 4, 3}, 1, 9);
            }),
            "cross_sums: the template 4×3 at (1, 1) with r = 1 reads past the plane (stride 20, 50 values)");
  EXPECT_EQ(break_of([&] {
              check_bounds(1000, 20, {1, 1, 4, 3}, 1, 8);
            }),
            "cross_sums: output shorter than (2r + 1)²");
  EXPECT_EQ(break_of([&] {
              cross_sums_scalar(plane, 20, {1, 1, 4, 3}, 1, std::span(out).first(8));
            }),
            "cross_sums: output shorter than (2r + 1)²");
  // With r = 1 the eight-lane reads need six columns right of the template, for the scalar kernel too.
  const TemplateRect t{1, 1, 4, 3};
  EXPECT_EQ(break_of([&] { check_bounds(1000, 1 + 4 + 6, t, 1, 9); }), "no contract break");
  EXPECT_NE(break_of([&] { check_bounds(1000, 1 + 4 + 5, t, 1, 9); }), "no contract break");
  EXPECT_NE(break_of([&] { cross_sums_scalar(plane, 1 + 4 + 5, t, 1, out); }), "no contract break");
  // r = 3 reads three columns right of the template for the shifts, four for the lanes: max(7 − r, r).
  EXPECT_EQ(break_of([&] { check_bounds(1000, 3 + 4 + 4, {3, 3, 4, 3}, 3, 49); }), "no contract break");
  // The lanes reach column 3 + 4 + 6 − 3 = 10 and the shifts only column 9, so here the lanes
  // alone rule out a stride of 10.
  EXPECT_NE(break_of([&] { check_bounds(1000, 3 + 4 + 3, {3, 3, 4, 3}, 3, 49); }), "no contract break");
  // Sizes that do not fit in 64 bits read past any plane rather than wrapping.
  const std::size_t big = std::numeric_limits<std::size_t>::max() - 2;
  // big + 4 would wrap round to 1, which would look like a small extent; the checked addition
  // reports it instead.
  EXPECT_NE(break_of([&] { check_bounds(1000, 20, {big, 1, 4, 3}, 1, 9); }), "no contract break");
  EXPECT_EQ(
      break_of([&] {
        // The extents fit in 64 bits here, but the shifts run far past the stride. (2r + 1)² would
        // not fit, yet the plane's sentence is the one reported because that check comes first.
        check_bounds(1000, 1u << 20, {1u << 31, 1u << 31, 4, 3}, 1u << 31, 9);
      }),
      "cross_sums: the template 4×3 at (2147483648, 2147483648) with r = 2147483648 reads past the plane "
      "(stride 1048576, 1000 values)");
}

}  // namespace kernels_test
}  // namespace orvane_core::patch::self_similarity
