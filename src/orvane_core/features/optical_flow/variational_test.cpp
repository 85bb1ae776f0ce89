/*
 * Checks the variational flow refinement both on small inputs with hand-computed answers and
 * against a plain rebuild of the same algorithm. Images come from a smooth analytic pattern whose
 * shift is known, or from a flat value that leaves only the smoothness term at work. The rebuild
 * chains the public steps (warp, coefficients, Jacobi sweeps, adding the increments), and its
 * output must match variational_refine in every bit under several thread limits, with and without
 * scalar kernels forced. Those comparisons use memcmp, so even a changed order of floating-point
 * operations can fail them.
 */
#include "orvane_core/features/optical_flow/variational.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::optical_flow {
namespace {

// Values stay within 0.15 to 0.85, since the two waves add at most 0.35 to either side of 0.5. The
// waves run in different directions, so the pattern varies along both axes.
float texture(float x, float y) {
  return 0.5f + 0.2f * std::sin(0.7f * x + 0.3f * y) + 0.15f * std::cos(0.45f * x - 0.8f * y);
}

// A positive dx moves the pattern right: pixel x shows what the unshifted image has at x - dx.
// With A unshifted and B shifted by 1, the content of A at x lies at x + 1 in B, so the true A → B
// flow is u = 1, v = 0.
GrayImage textured(std::uint32_t w, std::uint32_t h, float dx = 0.0f) {
  std::vector<float> d(static_cast<std::size_t>(w) * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) d[y * w + x] = texture(static_cast<float>(x) - dx, static_cast<float>(y));
  return GrayImage::from_data(w, h, std::move(d));
}

// A flat image has zero derivatives, and two of them have zero difference, so the data terms
// vanish and only smoothness can change a flow.
GrayImage constant(std::uint32_t w, std::uint32_t h) {
  return GrayImage::from_data(w, h, std::vector<float>(static_cast<std::size_t>(w) * h, 0.3f));
}

// u repeats 0, 0.1 ... 0.6 along the row-major index and v stays 0. The jump from 0.6 back to 0
// gives the smoothness term something to change, so an unchanged flow shows that no update took
// place.
FlowField spiky(std::uint32_t w, std::uint32_t h) {
  FlowField f = FlowField::zeros(w, h);
  for (std::size_t i = 0; i < f.u.size(); ++i) f.u[i] = 0.1f * static_cast<float>(i % 7);
  return f;
}

// Initialisation is by position: the third value weighs smoothness, the fourth is the number of
// sweeps and the fifth the number of outer iterations. The cases below rely on this order.
const VariationalParams kDefault{5.0f, 10.0f, 10.0f, 7, 2};

TEST(ImageGradients, CentralInsideHalfOneSidedAtBorders) {
  const GrayImage img = GrayImage::from_data(3, 2, {0, 2, 8, 1, 1, 1});
  const auto [gx, gy] = compute_image_gradients(img);
  // Top row 0, 2, 8: (2 - 0) / 2 = 1, (8 - 0) / 2 = 4, (8 - 2) / 2 = 3. The border differences are
  // still halved, although they span just one pixel.
  EXPECT_EQ(gx.data, (std::vector<float>{1, 4, 3, 0, 0, 0}));
  // With two rows, each one has a replicated neighbour, so both give the same halved difference;
  // the last column is (1 - 8) / 2 = -3.5.
  EXPECT_EQ(gy.data, (std::vector<float>{0.5f, -0.5f, -3.5f, 0.5f, -0.5f, -3.5f}));
}

TEST(VariationalRefine, LeavesTheFlowAloneWhenThereIsNothingToDo) {
  struct Case {
    const char* what;
    std::uint32_t w, h;
    VariationalParams params;
  };
  const Case cases[] = {
      {"too narrow", 2, 10, kDefault},
      {"too low", 10, 2, kDefault},
      {"no outer iterations", 12, 12, {5.0f, 10.0f, 10.0f, 7, 0}},
      {"no sweeps", 12, 12, {5.0f, 10.0f, 10.0f, 0, 3}},
  };
  for (const Case& c : cases) {
    const GrayImage a = textured(c.w, c.h), b = textured(c.w, c.h, 1.0f);
    FlowField flow = spiky(c.w, c.h);
    const FlowField before = flow;
    variational_refine(a, b, flow, c.params);
    EXPECT_EQ(flow, before) << c.what;
  }
  // Constant images with no smoothness: every denominator is 0.
  FlowField flow = spiky(9, 9);
  const FlowField before = flow;
  // Plain division would give 0 / 0, a NaN that spreads to neighbours in the next sweep; a pixel
  // with a zero denominator has to get a zero increment instead.
  variational_refine(constant(9, 9), constant(9, 9), flow, {5.0f, 10.0f, 0.0f, 7, 2});
  EXPECT_EQ(flow, before);
}

TEST(VariationalRefine, IdenticalImagesKeepZeroFlowAndConstantImagesDiffuse) {
  FlowField zero = FlowField::zeros(16, 12);
  // At zero flow the warp has to return B's pixels exactly, or the intensity difference would be
  // nonzero and the flow would drift from 0.
  variational_refine(textured(16, 12), textured(16, 12), zero, kDefault);
  EXPECT_EQ(zero, FlowField::zeros(16, 12));

  FlowField uniform = FlowField::zeros(9, 9);
  uniform.u.assign(81, 1.5f);
  const FlowField kept = uniform;
  variational_refine(constant(9, 9), constant(9, 9), uniform, kDefault);
  EXPECT_EQ(uniform, kept);

  // One sweep on constant images: du = mean over the neighbours of (u[q] − u[p]).
  FlowField spike = FlowField::zeros(9, 9);
  // The weight cancels out of alpha · sum / (alpha · 4). The centre gets the mean of four values 0
  // - 4, so 4 - 4 = 0; each direct neighbour gets (4 + 0 + 0 + 0) / 4 = 1. One sweep reaches no
  // further, so the corner stays 0.
  spike.u[4 * 9 + 4] = 4.0f;
  variational_refine(constant(9, 9), constant(9, 9), spike, {5.0f, 10.0f, 10.0f, 1, 1});
  EXPECT_FLOAT_EQ(spike.u[4 * 9 + 4], 0.0f);
  EXPECT_FLOAT_EQ(spike.u[4 * 9 + 3], 1.0f);
  EXPECT_FLOAT_EQ(spike.u[3 * 9 + 4], 1.0f);
  EXPECT_EQ(spike.u[0], 0.0f);
}

TEST(JacobiIteration, BorderPixelsHaveFewerNeighbours) {
  // Constant images: diag = alpha·n, so du = lap / n.
  const std::uint32_t w = 4, h = 3;
  // With a zero flow the neighbour sums come from du_old alone.
  FlowField flow = FlowField::zeros(w, h);
  VariationalCoefficients k;
  for (auto* a : {&k.a11, &k.a12, &k.a22, &k.b1, &k.b2}) a->assign(w * h, 0.0f);
  std::vector<float> du_old(w * h, 0.0f), dv_old(w * h, 0.0f), du(w * h), dv(w * h);
  du_old.assign(w * h, 1.0f);
  du_old[0] = 0.0f;
  jacobi_iteration(k, flow, 2.0f, du_old, dv_old, du, dv);
  // A pixel's own old increment does not enter its result: the corner held 0 but becomes (1 + 1) /
  // 2 = 1.
  EXPECT_FLOAT_EQ(du[0], 1.0f);       // corner: two neighbours
  EXPECT_FLOAT_EQ(du[1], 2.0f / 3.0f);  // edge: three, one of them the zero corner
  EXPECT_FLOAT_EQ(du[4], 2.0f / 3.0f);  // left edge, below the zero corner
  EXPECT_FLOAT_EQ(du[5], 1.0f);         // inside: four
  EXPECT_EQ(dv, std::vector<float>(w * h, 0.0f));
}

// The eight-pixel interior path against the scalar one, bit for bit, on random coefficients with
// zero, tiny and NaN diagonals and a width whose interior is not a multiple of eight.
TEST(JacobiIteration, EightPixelPathGivesTheBitsOfTheScalarOne) {
  // The interior is 27 pixels wide, three groups of eight and three left over, so the handling of
  // the remainder is compared as well.
  const std::uint32_t w = 29, h = 7;
  const std::size_t n = std::size_t{w} * h;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-2.0f, 2.0f);
  FlowField flow = FlowField::zeros(w, h);
  VariationalCoefficients k;
  for (auto* a : {&k.a11, &k.a12, &k.a22, &k.b1, &k.b2}) {
    a->resize(n);
    for (float& x : *a) x = d(rng);
  }
  for (float& x : flow.u) x = d(rng);
  for (float& x : flow.v) x = d(rng);
  std::vector<float> du_old(n), dv_old(n);
  for (float& x : du_old) x = d(rng);
  for (float& x : dv_old) x = d(rng);
  // Row 1, column 3 has four neighbours, so the diagonal is a11 + 0.5 · 4 = -2 + 2 = 0.
  k.a11[w + 3] = -4.0f * 0.5f;  // diag exactly 0 with alpha 0.5
  k.a22[2 * w + 9] = -2.0f + 1e-11f;
  k.a11[3 * w + 12] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> out[2][2];
  for (int m = 0; m < 2; ++m) {
    // Declared inside the loop so that the guard lives for the second pass only.
    std::optional<orvane_core_base::numeric::ForceScalarKernels> scalar;
    if (m == 1) scalar.emplace();
    out[m][0].assign(n, 0.0f);
    out[m][1].assign(n, 0.0f);
    jacobi_iteration(k, flow, 0.5f, du_old, dv_old, out[m][0], out[m][1]);
  }
  // NaN never equals itself, so comparing the vectors with == would fail even on identical
  // results; memcmp also tells -0 from +0.
  for (int j = 0; j < 2; ++j)
    EXPECT_EQ(std::memcmp(out[0][j].data(), out[1][j].data(), n * sizeof(float)), 0) << j;
}

// One outer iteration through the public steps, sweep after sweep over the whole level.
FlowField refine_by_steps(const GrayImage& a, const GrayImage& b, FlowField flow, const VariationalParams& p) {
  // Warped and linearised once, at the incoming flow; the coefficients then stay fixed for all
  // sweeps.
  const VariationalCoefficients k = compute_variational_coefficients(a, warp_by_flow(b, flow), p);
  std::vector<float> du(flow.u.size(), 0.0f), dv(du), du_next(du), dv_next(du);
  for (std::uint32_t it = 0; it < p.jacobi_iterations; ++it) {
    // The flow is passed unchanged to each sweep, and the increments are kept apart from it until
    // the end. Output goes to separate lists because a sweep must read old values only.
    jacobi_iteration(k, flow, p.alpha, du, dv, du_next, dv_next);
    // After the swap du holds the newest increments, whatever the number of sweeps.
    du.swap(du_next);
    dv.swap(dv_next);
  }
  for (std::size_t i = 0; i < du.size(); ++i) {
    flow.u[i] += du[i];
    flow.v[i] += dv[i];
  }
  return flow;
}

TEST(VariationalRefine, EqualsItsStepsBitForBitOnAnyThreadCount) {
  // Narrow levels run their sweeps band by band, wide ones sweep by sweep; tall narrow ones split
  // into many bands, each recomputing rows of its neighbours.
  struct Case {
    std::uint32_t w, h, sweeps;
  };
  for (const Case c : {Case{16, 1200, 7}, Case{8, 2000, 3}, Case{13, 97, 3}, Case{160, 100, 7}, Case{301, 64, 7},
                       Case{24, 9, 2}, Case{17, 40, 1}}) {
    const GrayImage a = textured(c.w, c.h), b = textured(c.w, c.h, 0.7f);
    FlowField seed = spiky(c.w, c.h);
    for (std::size_t i = 0; i < seed.v.size(); ++i) seed.v[i] = 0.05f * static_cast<float>(i % 5) - 0.1f;
    const VariationalParams p{5.0f, 10.0f, 10.0f, c.sweeps, 1};
    const FlowField want = refine_by_steps(a, b, seed, p);
    for (int threads : {1, 2, 8}) {
      for (bool scalar : {false, true}) {
        // The limit holds while this object lives, so it has to be created before the refinement
        // and ends with each round.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        std::optional<orvane_core_base::numeric::ForceScalarKernels> force;
        if (scalar) force.emplace();
        // Each kernel choice is compared with a reference computed under the same choice; equality
        // between the two choices is not asserted here.
        const FlowField ref = scalar ? refine_by_steps(a, b, seed, p) : want;
        FlowField got = seed;
        variational_refine(a, b, got, p);
        EXPECT_EQ(std::memcmp(got.u.data(), ref.u.data(), ref.u.size() * sizeof(float)), 0)
            << c.w << "x" << c.h << " threads " << threads << " scalar " << scalar;
        EXPECT_EQ(std::memcmp(got.v.data(), ref.v.data(), ref.v.size() * sizeof(float)), 0)
            << c.w << "x" << c.h << " threads " << threads << " scalar " << scalar;
      }
    }
  }
}

TEST(VariationalRefine, OuterIterationsEqualOneAtATimeOnAnyThreadCount) {
  // Each outer iteration re-warps by the flow so far; bands read the rows beside their own as they
  // stood after the previous iteration, whatever order the bands run in.
  struct Case {
    std::uint32_t w, h, outer;
  };
  for (const Case c : {Case{16, 1200, 3}, Case{160, 100, 4}, Case{301, 64, 2}, Case{13, 97, 3}, Case{40, 25, 6}}) {
    const GrayImage a = textured(c.w, c.h), b = textured(c.w, c.h, 0.7f);
    FlowField seed = spiky(c.w, c.h);
    for (std::size_t i = 0; i < seed.v.size(); ++i) seed.v[i] = 0.05f * static_cast<float>(i % 5) - 0.1f;
    // -0 and +0 compare equal but differ in bits, and -0 + 0 gives +0, so memcmp also checks how
    // the sign of zero is carried through the iterations.
    seed.u[0] = -0.0f;
    const VariationalParams one{5.0f, 10.0f, 10.0f, 7, 1};
    VariationalParams all = one;
    all.outer_iterations = c.outer;
    for (int threads : {1, 2, 8}) {
      for (bool scalar : {false, true}) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        std::optional<orvane_core_base::numeric::ForceScalarKernels> force;
        if (scalar) force.emplace();
        FlowField want = seed;
        // The result of one round is the starting flow of the next, so B is warped afresh each
        // time and the increments restart from 0.
        for (std::uint32_t i = 0; i < c.outer; ++i) want = refine_by_steps(a, b, std::move(want), one);
        FlowField got = seed;
        variational_refine(a, b, got, all);
        EXPECT_EQ(std::memcmp(got.u.data(), want.u.data(), want.u.size() * sizeof(float)), 0)
            << c.w << "x" << c.h << " threads " << threads << " scalar " << scalar;
        EXPECT_EQ(std::memcmp(got.v.data(), want.v.data(), want.v.size() * sizeof(float)), 0)
            << c.w << "x" << c.h << " threads " << threads << " scalar " << scalar;
      }
    }
  }
}

TEST(VariationalRefine, PullsTowardsAOneRightShiftAndSamplesOutsideSafely) {
  const GrayImage a = textured(32, 24), b = textured(32, 24, 1.0f);
  FlowField flow = FlowField::zeros(32, 24);
  variational_refine(a, b, flow, {5.0f, 10.0f, 10.0f, 7, 1});
  double su = 0, sv = 0;
  int n = 0;
  // A margin of four pixels is left out, as samples near the border can fall outside B.
  for (std::uint32_t y = 4; y < 20; ++y)
    for (std::uint32_t x = 4; x < 28; ++x) {
      su += flow.u[y * 32 + x];
      sv += flow.v[y * 32 + x];
      ++n;
    }
  // The true shift is 1, but a single outer iteration of seven sweeps covers only part of the way,
  // hence the wide range.
  EXPECT_GT(su / n, 0.2);
  EXPECT_LT(su / n, 1.2);
  EXPECT_LT(std::fabs(sv / n), 0.15);

  FlowField far = FlowField::zeros(8, 8);
  // Moves every sample far beyond the right edge of an image eight pixels wide.
  far.u.assign(64, 1e4f);
  variational_refine(textured(8, 8), textured(8, 8), far, kDefault);
  for (float u : far.u) EXPECT_TRUE(std::isfinite(u));
}

TEST(VariationalRefine, GivenDerivativesOfAGiveTheSameBitsAndComeBackUnchanged) {
  for (const auto& [w, h] : {std::pair{160u, 100u}, std::pair{13u, 97u}, std::pair{2u, 9u}}) {
    const GrayImage a = textured(w, h), b = textured(w, h, 0.7f);
    FlowField seed = spiky(w, h);
    const VariationalParams p{5.0f, 10.0f, 10.0f, 7, 2};
    FlowField want = seed;
    variational_refine(a, b, want, p);
    auto [ax, ay] = compute_image_gradients(a);
    // std::pair copies both images, so kx and ky keep the derivatives as they were before the
    // call.
    const auto [kx, ky] = std::pair{ax, ay};
    FlowField got = seed;
    variational_refine(a, b, got, p, ax, ay);
    EXPECT_EQ(std::memcmp(got.u.data(), want.u.data(), want.u.size() * sizeof(float)), 0) << w << "x" << h;
    EXPECT_EQ(std::memcmp(got.v.data(), want.v.data(), want.v.size() * sizeof(float)), 0) << w << "x" << h;
    EXPECT_EQ(ax, kx);
    EXPECT_EQ(ay, ky);
  }
  const GrayImage a = textured(20, 10);
  FlowField flow = FlowField::zeros(20, 10);
  // The image and the flow agree at 20 x 10; only the derivatives, one row short, break the
  // contract.
  auto [ax, ay] = compute_image_gradients(textured(20, 9));
  EXPECT_THROW(variational_refine(a, a, flow, kDefault, ax, ay), orvane::ContractViolation);
}

}  // namespace
}  // namespace orvane_core::features::optical_flow
