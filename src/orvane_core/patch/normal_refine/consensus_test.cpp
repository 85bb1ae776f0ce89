/*
 * Checks the consensus code by running it on small stacks whose weights, Φ and templates can be
 * worked out by hand, then comparing its scalar and vector paths. Rows come from seeded unit
 * vectors, so a dot product between two of them is directly their correlation in the Φ formula. A
 * stack is built by joining rows view by view, with the channels of one view next to each other.
 * Where both paths are compared, a ForceScalarKernels object in scope selects the scalar one, so
 * where it is created and destroyed decides what a call measures.
 */
#include "orvane_core/patch/normal_refine/consensus.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "orvane_core/patch/normal_refine/znorm.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/splitmix64.hpp"

namespace orvane_core::patch::normal_refine {
namespace consensus_test {

using orvane_core_base::numeric::cpu_has_avx2_fma;
using orvane_core_base::numeric::ForceScalarKernels;

// A unit row of n values from a seed.
std::vector<float> unit_row(std::size_t n, std::uint64_t seed) {
  // The top 53 bits of the draw divided by 2^53 give a value in [0, 1), which is then shifted to
  // be centred on 0. The squares are summed after rounding to float, so the norm belongs to the
  // values actually stored.
  orvane_core_base::numeric::SplitMix64 rng(seed);
  std::vector<float> row(n);
  double ss = 0.0;
  for (float& v : row) {
    v = static_cast<float>(static_cast<double>(rng.next() >> 11) / 9007199254740992.0 - 0.5);
    ss += static_cast<double>(v) * v;
  }
  for (float& v : row) v = static_cast<float>(v / std::sqrt(ss));
  return row;
}

// Argument order is the stack layout: with two channels, {a, b, c, d} means view 0 holds a and b
// and view 1 holds c and d.
std::vector<float> concat(std::initializer_list<std::vector<float>> rows) {
  std::vector<float> out;
  for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// Summed in double so that the expected Φ carries less rounding than the float rows. The length
// comes from `a`, so `b` must be at least as long.
double row_dot(const std::vector<float>& a, const std::vector<float>& b) {
  double d = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) d += static_cast<double>(a[i]) * b[i];
  return d;
}

std::vector<float> negated(std::vector<float> r) {
  for (float& v : r) v = -v;
  return r;
}

TEST(Consensus, WeightsAndPhiTable) {
  constexpr std::size_t n = 16;
  const std::vector<float> x = unit_row(n, 1), y = unit_row(n, 2);
  // x and a row orthogonal to it.
  std::vector<float> o(n, 0.0f);
  {
    // One Gram–Schmidt step: x has unit length, so subtracting (y·x)·x leaves the part of y
    // orthogonal to x without dividing by x·x. The result is then scaled back to unit length.
    const double d = row_dot(y, x);
    double ss = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      o[k] = static_cast<float>(y[k] - d * x[k]);
      ss += static_cast<double>(o[k]) * o[k];
    }
    for (float& v : o) v = static_cast<float>(v / std::sqrt(ss));
  }
  struct Case {
    const char* name;
    std::vector<float> stack;
    std::size_t views;
    bool robust;
    std::optional<std::vector<double>> prior;
    std::uint32_t iters;
    std::optional<double> phi;  // none: no Φ
    std::vector<double> weights;
  };
  const double third = 1.0 / 3.0;
  // Worked values: priors (3, 2) give weights 0.6 and 0.4, so q = 0.52 and 1/q ≈ 1.92 falls below
  // 2, hence no Φ, while equal weights give exactly 1/q = 2 and pass. With three x and one o, the
  // first template is 0.75x + 0.25o, with residuals of about 0.354 for x and 1.061 for o; the MAD
  // is 0, the cut-off about 0.828, and o drops out. For x, x, −x the sum is x, so Φ = (3/9 − 1)/2
  // = −1/3.
  const std::vector<Case> cases{
      {"two views, no prior", concat({x, y}), 2, true, std::nullopt, 3, row_dot(x, y), {0.5, 0.5}},
      {"two views, equal prior",
       concat({x, y}),
       2,
       true,
       std::vector<double>{2.0, 2.0},
       3,
       row_dot(x, y),
       {0.5, 0.5}},
      {"two uneven views", concat({x, y}), 2, true, std::vector<double>{3.0, 2.0}, 0, std::nullopt, {}},
      {"two views, prior (1, 0)",
       concat({x, y}),
       2,
       true,
       std::vector<double>{1.0, 0.0},
       3,
       std::nullopt,
       {}},
      {"three alike and an outlier",
       concat({x, x, x, o}),
       4,
       true,
       std::nullopt,
       3,
       1.0,
       {third, third, third, 0.0}},
      {"five alike", concat({x, x, x, x, x}), 5, true, std::nullopt, 3, 1.0, {0.2, 0.2, 0.2, 0.2, 0.2}},
      {"no rounds keep the prior",
       concat({x, x, o}),
       3,
       true,
       std::vector<double>{1.0, 1.0, 2.0},
       0,
       std::nullopt,
       {0.25, 0.25, 0.5}},
      {"zero prior stays uniform",
       concat({x, y, o}),
       3,
       true,
       std::vector<double>{0.0, 0.0, 0.0},
       3,
       std::nullopt,
       {third, third, third}},
      {"mean of x, x, -x",
       concat({x, x, negated(x)}),
       3,
       false,
       std::nullopt,
       3,
       -third,
       {third, third, third}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool scalar : {false, true}) {
      // The optional lets the guard be created conditionally and still live to the end of this
      // pass, covering the calls below; the next pass starts without it.
      std::optional<ForceScalarKernels> force;
      if (scalar) force.emplace();
      ConsensusScratch s;
      const std::optional<std::span<const double>> prior =
          c.prior ? std::optional<std::span<const double>>(*c.prior) : std::nullopt;
      const auto res = consensus_phi_with_weights(c.stack, c.views, 1, n, c.robust, c.iters, prior, s);
      // These two cases compare the weights straight from irls_view_weights, and their `phi` entry
      // is not looked at. The all-zero prior sums to 0, so the start is uniform; the first
      // reweighting then multiplies everything by 0 and stops, which leaves the uniform weights in
      // place.
      if (c.name == std::string("no rounds keep the prior") ||
          c.name == std::string("zero prior stays uniform")) {
        irls_view_weights(c.stack, c.views, 1, n, c.iters, prior, s);
        ASSERT_EQ(s.weights.size(), c.weights.size());
        for (std::size_t v = 0; v < c.views; ++v) EXPECT_NEAR(s.weights[v], c.weights[v], 1e-12) << v;
        continue;
      }
      ASSERT_EQ(res.has_value(), c.phi.has_value());
      if (!res) continue;
      EXPECT_NEAR(res->phi, *c.phi, 1e-6);
      ASSERT_EQ(res->weights.size(), c.weights.size());
      for (std::size_t v = 0; v < c.views; ++v) EXPECT_NEAR(res->weights[v], c.weights[v], 1e-6) << v;
    }
  }
  ConsensusScratch s;
  // A single view forms no pair of distinct views, so there is no Φ even though the row itself is
  // valid.
  EXPECT_FALSE(consensus_phi_with_weights(x, 1, 1, n, true, 3, std::nullopt, s));
}

TEST(Consensus, TukeyRejectsEverythingAndStops) {
  // Residuals all at the cut-off or beyond: with median 0 the cut-off is tiny and every non-zero residual
  // is rejected; an all-zero prior rejects even the zero ones.
  const std::vector<double> residuals{0.0, 0.0, 1.0};
  const std::vector<double> zero_prior{0.0, 0.0, 0.0};
  // The starting weights are uneven on purpose: a stopped step must return them untouched, and
  // uniform ones would not show whether it had rewritten them. Without a prior the raw weights are
  // 1, 1, 0, so the sum is 2 and the normalised weights are 0.5, 0.5, 0.
  std::vector<double> dev, raw, weights{0.2, 0.3, 0.5};
  const ReweightOutcome out = tukey_reweight_from_residuals(residuals, zero_prior, dev, raw, weights);
  EXPECT_TRUE(out.stop);
  EXPECT_EQ(out.raw_sum, 0.0);
  EXPECT_EQ(weights, (std::vector<double>{0.2, 0.3, 0.5}));
  const ReweightOutcome kept = tukey_reweight_from_residuals(residuals, std::nullopt, dev, raw, weights);
  EXPECT_FALSE(kept.stop);
  EXPECT_EQ(kept.raw_sum, 2.0);
  EXPECT_EQ(weights, (std::vector<double>{0.5, 0.5, 0.0}));
  // With no residuals the raw sum is 0, which counts as rejecting everything.
  std::vector<double> none;
  EXPECT_TRUE(tukey_reweight_from_residuals({}, std::nullopt, dev, raw, none).stop);
}

TEST(Consensus, UnitTemplates) {
  constexpr std::size_t n = 12;
  const std::vector<float> x = unit_row(n, 7), y = unit_row(n, 8);
  // Channel 0: x, x; channel 1: y, −y (its weighted sum is zero and stays zero).
  const std::vector<float> stack = concat({x, y, x, negated(y)});
  // A wrong size and non-zero contents show that the call resizes its output and does not add to
  // what was there before.
  std::vector<float> out(3, 5.0f);
  weighted_unit_template_into(stack, std::vector<double>{0.5, 0.5}, 2, 2, n, out);
  ASSERT_EQ(out.size(), 2 * n);
  for (std::size_t k = 0; k < n; ++k) {
    EXPECT_NEAR(out[k], x[k], 1e-6f);
    EXPECT_EQ(out[n + k], 0.0f);
  }
  // Leaving view 0 out, channel 1 is −y scaled to unit length.
  weighted_unit_template_skip_into(stack, std::vector<double>{0.5, 0.5}, 0, 2, 2, n, out);
  for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(out[n + k], -y[k], 1e-6f);
  // Missing weights leave their views out.
  weighted_unit_template_into(stack, std::vector<double>{0.3}, 2, 2, n, out);
  for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(out[n + k], y[k], 1e-6f);
}

// One view starts its template with the same bits on both paths, so the vector squares and scaling must
// match the scalar ones exactly, for every channel grouping and sample tail.
TEST(Consensus, OneViewUnitTemplateMatchesScalarExactly) {
  for (std::size_t channels : {1u, 2u, 3u, 4u, 5u}) {
    // A length of 3 is all tail, 13 is one block of eight plus five, and 576 is whole blocks, so
    // the loop boundaries of an eight-lane kernel are covered.
    for (std::size_t n : {3u, 13u, 576u}) {
      std::vector<float> stack;
      for (std::size_t b = 0; b < 2 * channels; ++b) {
        const std::vector<float> row = unit_row(n, 31 * b + n);
        stack.insert(stack.end(), row.begin(), row.end());
      }
      const std::vector<double> weights{0.7};  // the second view has no weight and is left out
      std::vector<float> fast, slow;
      weighted_unit_template_into(stack, weights, 2, channels, n, fast);
      {
        // The guard sits in its own block so that it is gone before the next pass computes `fast`;
        // otherwise both results would come from the scalar path.
        ForceScalarKernels scalar;
        weighted_unit_template_into(stack, weights, 2, channels, n, slow);
      }
      EXPECT_EQ(fast, slow) << channels << " channels, " << n << " samples";
    }
  }
}

TEST(Consensus, VectorKernelsMatchScalarToRounding) {
  // The kernels below are called directly, without the dispatch that would pick a scalar one, so a
  // processor lacking these instructions could not run them.
  if (!cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA";
  for (std::size_t n : {3u, 8u, 21u, 576u}) {
    const std::vector<float> a = unit_row(n, n), b = unit_row(n, n + 1);
    const float s = sum_sq_diff_scalar(a, b, 0, n), v = sum_sq_diff_avx2(a, b, n);
    // The vector sum fuses its multiplies and adds its lanes in another order, so the two agree to
    // rounding and not bit for bit; the tolerance scales with the sum.
    EXPECT_NEAR(v, s, 1e-6f * s) << n;
    std::vector<float> y1 = b, y2 = b;
    axpy_f32_avx2(y1, a, n, 0.37f);
    for (std::size_t i = 0; i < n; ++i) y2[i] = y2[i] + 0.37f * a[i];
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(y1[i], y2[i], 1e-7f);
  }
  // Φ of a noisy 8 × 3 × 576 stack on both paths.
  constexpr std::size_t n = 576, views = 8, ch = 3;
  // The views share one sine pattern per channel and differ by integer noise from 0 to 19, so they
  // correlate strongly without being identical. Unit cell weights make the total weight n and
  // their square roots 1.
  std::vector<float> raw(views * ch * n);
  orvane_core_base::numeric::SplitMix64 rng(4);
  for (std::size_t v = 0; v < views; ++v)
    for (std::size_t c = 0; c < ch; ++c)
      for (std::size_t k = 0; k < n; ++k)
        raw[(v * ch + c) * n + k] =
            static_cast<float>(100 + 50 * std::sin(0.05 * k * (c + 1)) + (rng.next() % 20));
  const std::vector<double> w(n, 1.0);
  const std::vector<float> sw(n, 1.0f);
  std::vector<float> z;
  ASSERT_TRUE(znormalize_into(raw, views, ch, n, w, static_cast<double>(n), sw, z));
  ConsensusScratch s;
  const auto vec = consensus_phi_with_weights(z, views, ch, n, true, 3, std::nullopt, s);
  // Created after the vector result and kept to the end of the test, so just the second call is
  // forced to scalar. Sharing the scratch is fine because the returned weights are a vector of
  // their own.
  ForceScalarKernels scalar;
  const auto sca = consensus_phi_with_weights(z, views, ch, n, true, 3, std::nullopt, s);
  ASSERT_TRUE(vec && sca);
  EXPECT_NEAR(vec->phi, sca->phi, 1e-6);
  for (std::size_t v = 0; v < views; ++v) EXPECT_NEAR(vec->weights[v], sca->weights[v], 1e-6);
}

TEST(Consensus, ShortPriorIsAContractBreak) {
  // Three rows of four values: the first call has two prior entries for three views, and the
  // second claims four views, needing 16 values where the stack holds 12.
  const std::vector<float> stack = concat({unit_row(4, 1), unit_row(4, 2), unit_row(4, 3)});
  const std::vector<double> prior{1.0, 1.0};
  ConsensusScratch s;
  try {
    consensus_phi_with_weights(stack, 3, 1, 4, true, 3, prior, s);
    FAIL();
  } catch (const orvane::ContractViolation& e) {
    EXPECT_STREQ(e.what(), "consensus: the prior is shorter than the views");
  }
  EXPECT_THROW(consensus_phi_with_weights(stack, 4, 1, 4, true, 3, std::nullopt, s),
               orvane::ContractViolation);
}

}  // namespace consensus_test
}  // namespace orvane_core::patch::normal_refine
