/*
 * Checks the normalisation through its properties: unit row length, correlation of ±1 under gain
 * and offset, the keep threshold and the packing of kept channels. Most cases build a stack from
 * seeded samples and a bell-shaped window, then run the same checks on the dispatched and the
 * forced scalar path. Exact comparisons are used where both sides go through the same kernel
 * family, tolerances where the scalar and vector results meet.
 */
#include "orvane_core/patch/normal_refine/znorm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/splitmix64.hpp"

namespace orvane_core::patch::normal_refine {
namespace znorm_test {

using orvane_core_base::numeric::cpu_has_avx2_fma;
using orvane_core_base::numeric::ForceScalarKernels;

// Whole numbers from 0 to 255, which a float holds exactly; a given seed reproduces the same
// samples.
std::vector<float> samples(std::size_t n, std::uint64_t seed) {
  orvane_core_base::numeric::SplitMix64 rng(seed);
  std::vector<float> out(n);
  for (float& v : out) v = static_cast<float>(rng.next() % 256);
  return out;
}

// The three belong together: s holds the square roots of w and total is its sum. Rows reach unit
// length only if they match.
struct Window {
  std::vector<double> w;
  std::vector<float> s;
  double total = 0.0;
};

Window window(std::size_t n) {
  Window win;
  for (std::size_t k = 0; k < n; ++k) {
    // Cell centres mapped into (−0.5, 0.5): n = 4 gives −0.375, −0.125, 0.125, 0.375. The weights
    // are therefore symmetric and stay between about 0.25 at the rim and 1 in the middle.
    const double x = (static_cast<double>(k) + 0.5) / static_cast<double>(n) - 0.5;
    win.w.push_back(std::exp(-x * x / 0.18));
    win.s.push_back(static_cast<float>(std::sqrt(win.w.back())));
    win.total += win.w.back();
  }
  return win;
}

double dot_rows(const std::vector<float>& z, std::size_t a, std::size_t b, std::size_t n) {
  double d = 0.0;
  // Summed in double, so that the tolerances measure the rounding of the rows and not of this sum.
  for (std::size_t k = 0; k < n; ++k) d += static_cast<double>(z[a * n + k]) * z[b * n + k];
  return d;
}

// Both paths, the scalar one forced, so that each check covers the kernel the processor would take too.
template <class F>
void on_both_paths(F&& f) {
  {
    SCOPED_TRACE("dispatched path");
    f();
  }
  // Lives to the end of the function, so it covers the second call only.
  ForceScalarKernels scalar;
  SCOPED_TRACE("scalar path");
  f();
}

TEST(Znormalize, AffineCopiesCorrelateToPlusOrMinusOne) {
  // 37 samples exercise blocks and tail in both vector kernels: 36 + 1 for the moments, 32 + 5 for
  // the write.
  constexpr std::size_t n = 37;
  const Window win = window(n);
  const std::vector<float> x = samples(n, 3);
  struct Case {
    float a, b;
    double expected;
  };
  for (const Case c : {Case{2.0f, 5.0f, 1.0}, Case{0.5f, -3.0f, 1.0}, Case{-1.0f, 255.0f, -1.0},
                       Case{-0.25f, 80.0f, -1.0}}) {
    std::vector<float> stack = x;
    // The second view is a·x + b. Centring removes b and scaling removes |a|, so only the sign of
    // a survives in the correlation.
    for (float v : x) stack.push_back(c.a * v + c.b);
    on_both_paths([&] {
      std::vector<float> out;
      const auto k = znormalize_into(stack, 2, 1, n, win.w, win.total, win.s, out);
      ASSERT_EQ(k, std::optional<std::size_t>(1));
      ASSERT_EQ(out.size(), 2 * n);
      EXPECT_NEAR(dot_rows(out, 0, 1, n), c.expected, 1e-5) << c.a << " " << c.b;
      EXPECT_NEAR(dot_rows(out, 0, 0, n), 1.0, 1e-4);
      EXPECT_NEAR(dot_rows(out, 1, 1, n), 1.0, 1e-4);
    });
  }
}

TEST(Znormalize, KeepsAChannelFromExactlyOneMillionth) {
  // D = S2 − S1·(S1/W) with samples (0, 1), weights (1, w1) and a huge W is exactly w1.
  struct Case {
    double w1;
    bool kept;
  };
  // The threshold itself and the largest double below it, which pins the comparison as strictly
  // less than.
  for (const Case c : {Case{1e-6, true}, Case{std::nextafter(1e-6, 0.0), false}}) {
    const std::vector<float> stack{0.0f, 1.0f};
    const std::vector<double> w{1.0, c.w1};
    const std::vector<float> s{1.0f, static_cast<float>(std::sqrt(c.w1))};
    on_both_paths([&] {
      // Starts non-empty so that the emptying on rejection can be seen.
      std::vector<float> out{9.0f};
      // Here S1 = S2 = w1, and the subtracted term, about 1e-12 / 1e300, is far too small to
      // change w1 in double.
      const auto kept = znormalize_into_kept(stack, 1, 1, 2, w, 1e300, s, out);
      EXPECT_EQ(kept.has_value(), c.kept) << c.w1;
      if (!c.kept) {
        EXPECT_TRUE(out.empty());
      }
    });
  }
}

TEST(Znormalize, FlatChannelsDropForEveryView) {
  constexpr std::size_t n = 20, v = 3, ch = 3;
  const Window win = window(n);
  std::vector<float> stack = samples(v * ch * n, 11);
  // Channel 1 flat in view 2 only.
  for (std::size_t k = 0; k < n; ++k) stack[(2 * ch + 1) * n + k] = 42.0f;
  on_both_paths([&] {
    std::vector<float> out;
    const auto kept = znormalize_into_kept(stack, v, ch, n, win.w, win.total, win.s, out);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->count, 2u);
    EXPECT_EQ(kept->mask, (std::vector<bool>{true, false, true}));
    ASSERT_EQ(out.size(), v * 2 * n);
    // Row (view 1, kept channel 1) is input channel 2 of view 1, normalised on its own.
    std::vector<float> alone;
    // Input row 1 · 3 + 2 = 5, which lands in output row 1 · 2 + 1 = 3 once channel 1 is gone.
    const std::span<const float> row(stack.data() + (1 * ch + 2) * n, n);
    ASSERT_TRUE(znormalize_into(row, 1, 1, n, win.w, win.total, win.s, alone));
    // Equality is exact on purpose: on the vector path row 5 is computed in a group of four, while
    // the lone row takes the single-row kernel.
    for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(out[(1 * 2 + 1) * n + k], alone[k]);
    for (std::size_t r = 0; r < v * 2; ++r) EXPECT_NEAR(dot_rows(out, r, r, n), 1.0, 1e-4);
  });
  // One grey channel with a flat row in one view rejects the whole stack.
  std::vector<float> grey = samples(2 * n, 5);
  std::fill(grey.begin() + n, grey.end(), 7.0f);
  std::vector<float> out(5, 1.0f);
  EXPECT_FALSE(znormalize_into(grey, 2, 1, n, win.w, win.total, win.s, out));
  EXPECT_TRUE(out.empty());
}

TEST(Znormalize, ResizesTheCallersOutputInPlace) {
  constexpr std::size_t n = 64;
  const Window win = window(n);
  const std::vector<float> stack = samples(8 * 3 * n, 2);
  std::vector<float> out;
  // Room for the larger stack up front, so neither call may move the buffer; the later shrink to
  // two views changes the size but keeps the storage.
  out.reserve(8 * 3 * n);
  const float* before = out.data();
  ASSERT_EQ(znormalize_into(stack, 8, 3, n, win.w, win.total, win.s, out), std::optional<std::size_t>(3));
  EXPECT_EQ(out.data(), before);
  ASSERT_EQ(
      znormalize_into(std::span<const float>(stack).first(2 * 3 * n), 2, 3, n, win.w, win.total, win.s, out),
      std::optional<std::size_t>(3));
  EXPECT_EQ(out.size(), 2 * 3 * n);
  EXPECT_EQ(out.data(), before);
}

TEST(Znormalize, WriteStopsAtTheShortestSlice) {
  const std::vector<float> x{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110};
  // Nine weights against eleven samples: one block of eight plus one tail sample on the vector
  // path. The −7 entries beyond them must survive, which shows that the write stops there.
  const std::vector<float> s(9, 2.0f);
  on_both_paths([&] {
    std::vector<float> out(11, -7.0f);
    znorm_write(x, s, out, 10.0f, 0.5f);
    for (std::size_t k = 0; k < 9; ++k) EXPECT_FLOAT_EQ(out[k], (x[k] - 10.0f) * 2.0f * 0.5f);
    EXPECT_EQ(out[9], -7.0f);
    EXPECT_EQ(out[10], -7.0f);
  });
}

TEST(Znormalize, VectorMomentsMatchScalarToRounding) {
  // The AVX2 kernel is called directly below, bypassing the dispatch, so the processor has to
  // support it.
  if (!cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA";
  // The lengths cover a tail alone (1), blocks alone (4, 8, 576) and both together (7, 13).
  for (std::size_t n : {1u, 4u, 7u, 8u, 13u, 576u}) {
    const std::vector<float> x = samples(n, n);
    const Window win = window(n);
    const auto [a1, a2] = weighted_moments_scalar(x, win.w, 0, n);
    const auto [b1, b2] = weighted_moments_avx2(x, win.w, n);
    // A relative bound works because no term is negative, so the sums can't cancel; for a sum of 0
    // both sides must be exactly 0.
    EXPECT_NEAR(b1, a1, 1e-12 * std::abs(a1)) << n;
    EXPECT_NEAR(b2, a2, 1e-12 * std::abs(a2)) << n;
    // Independent f64 sums.
    double r1 = 0.0, r2 = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      r1 += win.w[k] * x[k];
      r2 += win.w[k] * x[k] * x[k];
    }
    EXPECT_NEAR(a1, r1, 1e-12 * std::abs(r1));
    EXPECT_NEAR(a2, r2, 1e-12 * std::abs(r2));
  }
  // A stack of 8 views × 3 channels × 576 cells: both paths agree to rounding.
  constexpr std::size_t n = 576;
  const Window win = window(n);
  const std::vector<float> stack = samples(8 * 3 * n, 99);
  std::vector<float> vec, sca;
  ASSERT_TRUE(znormalize_into(stack, 8, 3, n, win.w, win.total, win.s, vec));
  {
    // Scoped to this block, after `vec` has been filled by the dispatched path.
    ForceScalarKernels scalar;
    ASSERT_TRUE(znormalize_into(stack, 8, 3, n, win.w, win.total, win.s, sca));
  }
  ASSERT_EQ(vec.size(), sca.size());
  for (std::size_t i = 0; i < vec.size(); ++i) EXPECT_NEAR(vec[i], sca[i], 1e-6f) << i;
}

TEST(Znormalize, StackRowsMatchTheRowKernelsBitForBit) {
  // The stack's rows are computed several at a time; each must still get the bits of its own row kernels.
  constexpr std::size_t n = 43, v = 5, ch = 3;
  const Window win = window(n);
  const std::vector<float> stack = samples(v * ch * n, 21);
  on_both_paths([&] {
    std::vector<float> out;
    // All channels must be kept, since the loop below compares output row r with input row r.
    ASSERT_EQ(znormalize_into(stack, v, ch, n, win.w, win.total, win.s, out), std::optional<std::size_t>(ch));
    for (std::size_t row = 0; row < v * ch; ++row) {
      const std::span<const float> x(stack.data() + row * n, n);
      const auto [s1, s2] = weighted_moments(x, win.w, n);
      // Must repeat the expression and the float casts of znormalize_into_kept exactly; an
      // algebraically equal form could differ in the last bit and fail the comparison.
      const double d = s2 - s1 * (s1 / win.total);
      std::vector<float> expected(n);
      znorm_write(x, win.s, expected, static_cast<float>(s1 / win.total),
                  static_cast<float>(1.0 / std::sqrt(d)));
      for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(out[row * n + k], expected[k]) << row << " " << k;
    }
  });
}

TEST(Znormalize, ShortSlicesAreContractBreaks) {
  const Window win = window(8);
  // One sample short of the 2 · 1 · 8 = 16 that the call below asks for.
  const std::vector<float> stack(15, 1.0f);
  std::vector<float> out;
  try {
    znormalize_into(stack, 2, 1, 8, win.w, win.total, win.s, out);
    FAIL();
  } catch (const orvane::ContractViolation& e) {
    EXPECT_STREQ(e.what(), "znormalize_into: the sample stack is shorter than views × channels × cells");
  }
  // An end of 9 fits the 15 samples but not the 8 weights; the next call has its start after its
  // end.
  EXPECT_THROW(weighted_moments_scalar(stack, win.w, 0, 9), orvane::ContractViolation);
  EXPECT_THROW(weighted_moments_scalar(stack, win.w, 5, 4), orvane::ContractViolation);
}

}  // namespace znorm_test
}  // namespace orvane_core::patch::normal_refine
