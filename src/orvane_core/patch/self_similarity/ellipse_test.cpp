#include "orvane_core/patch/self_similarity/ellipse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/splitmix64.hpp"

namespace orvane_core::patch::self_similarity {
namespace ellipse_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A surface of (2r + 1)² values from z(dx, dy).
template <class F>
std::vector<double> surface(std::size_t r, F&& z) {
  std::vector<double> s;
  const auto ri = static_cast<int>(r);
  for (int dy = -ri; dy <= ri; ++dy)
    for (int dx = -ri; dx <= ri; ++dx) s.push_back(z(dx, dy));
  return s;
}

TEST(SelfSimilarityEllipse, ConstantSurfaceFillsTheSquare) {
  const std::vector<double> ones = surface(3, [](int, int) { return 1.0; });
  const RegionMoments m = region_moments(ones, 3, 0.95);
  EXPECT_DOUBLE_EQ(m.area, 36.0);
  EXPECT_DOUBLE_EQ(4.0 * m.xx / m.area, 12.0);  // E = diag(12, 12)
  EXPECT_DOUBLE_EQ(4.0 * m.yy / m.area, 12.0);
  EXPECT_DOUBLE_EQ(m.xy, 0.0);
  const SelfSimilarityEllipse e = fit_ellipse(ones, 3, 0.95);
  EXPECT_EQ(e.axes, (std::array<double, 2>{3.0, 3.0}));  // sqrt(12) capped to 3
  EXPECT_EQ(e.axes_is_at_least, (std::array<bool, 2>{true, true}));
  EXPECT_TRUE(std::isnan(e.major_angle));
  EXPECT_EQ(e.matrix, (Mat2{{{9.0, 0.0}, {0.0, 9.0}}}));
}

TEST(SelfSimilarityEllipse, SharpPeakIsSmallAndExact) {
  const std::vector<double> peak = surface(3, [](int dx, int dy) { return dx == 0 && dy == 0 ? 1.0 : 0.0; });
  const SelfSimilarityEllipse e = fit_ellipse(peak, 3, 0.9);
  EXPECT_LT(e.axes[0], 0.2);
  EXPECT_GT(e.axes[1], 0.0);
  EXPECT_NEAR(e.axes[0], e.axes[1], 1e-9);  // symmetric: a circle
  EXPECT_EQ(e.axes_is_at_least, (std::array<bool, 2>{false, false}));
  // Around the peak each cell holds (1 − u)(1 − v) ≥ 0.9: an area of 0.1 − 0.9·ln(10/9) per cell.
  const RegionMoments m = region_moments(peak, 3, 0.9);
  EXPECT_NEAR(m.area, 4.0 * (0.1 - 0.9 * std::log(10.0 / 9.0)), 1e-12);
}

TEST(SelfSimilarityEllipse, RidgeAlongXOpensOnlyX) {
  const std::vector<double> ridge = surface(3, [](int, int dy) { return dy == 0 ? 1.0 : 0.0; });
  const SelfSimilarityEllipse e = fit_ellipse(ridge, 3, 0.9);
  EXPECT_EQ(e.axes[0], 3.0);
  // The band |y| ≤ 0.1: C_yy = 0.1²/3, and the runs through (±3, 0) are exactly as wide, so the minor
  // axis is exact.
  EXPECT_NEAR(e.axes[1], std::sqrt(4.0 * 0.01 / 3.0), 1e-12);
  EXPECT_EQ(e.axes_is_at_least, (std::array<bool, 2>{true, false}));
  EXPECT_EQ(e.major_angle, 0.0);
  EXPECT_NEAR(e.matrix[0][0], 9.0, 1e-12);
  EXPECT_NEAR(e.matrix[1][1], 4.0 * 0.01 / 3.0, 1e-12);
  // Along a column the same ridge turns by π/2.
  const std::vector<double> column = surface(3, [](int dx, int) { return dx == 0 ? 1.0 : 0.0; });
  const SelfSimilarityEllipse c = fit_ellipse(column, 3, 0.9);
  EXPECT_NEAR(c.major_angle, std::numbers::pi / 2, 1e-12);
  EXPECT_EQ(c.axes_is_at_least, (std::array<bool, 2>{true, false}));
}

TEST(SelfSimilarityEllipse, RunsIntoACornerOpenBothAxes) {
  // The ridge along dy = 0 meets a ridge along the edge dx = 3 that runs from corner to corner.
  const std::vector<double> s = surface(3, [](int dx, int dy) { return dy == 0 || dx == 3 ? 1.0 : 0.0; });
  const SelfSimilarityEllipse e = fit_ellipse(s, 3, 0.9);
  EXPECT_EQ(e.axes_is_at_least, (std::array<bool, 2>{true, true}));
  EXPECT_FALSE(run_extent(3, 0, 0.9, s, 3, FixedAxis::X));  // the edge run has no end inside the square
  const auto run = run_extent(0, 0, 0.9, s, 3, FixedAxis::Y);
  EXPECT_FALSE(run);  // it reaches dx = 3 and the square ends there
  const auto through = run_extent(-3, 0, 0.9, s, 3, FixedAxis::X);
  ASSERT_TRUE(through);
  EXPECT_EQ(through->e_lo, 0);
  EXPECT_EQ(through->e_hi, 0);
  EXPECT_NEAR(through->lo, -0.1, 1e-12);
  EXPECT_NEAR(through->hi, 0.1, 1e-12);
}

TEST(SelfSimilarityEllipse, UndefinedShiftsAndRadiusZero) {
  // A NaN beside the peak: the shifts around it count as possibly indistinguishable.
  const std::vector<double> s = surface(3, [](int dx, int dy) {
    if (dx == 1 && dy == 0) return kNaN;
    return dx == 0 && dy == 0 ? 1.0 : 0.0;
  });
  const SelfSimilarityEllipse e = fit_ellipse(s, 3, 0.9);
  EXPECT_TRUE(e.axes_is_at_least[0]);
  EXPECT_TRUE(e.axes_is_at_least[1]);
  // A NaN component touching the edge is a contact.
  const std::vector<double> edge = surface(3, [](int dx, int dy) {
    if (dx >= 1 && dy == 0) return kNaN;
    return dx == 0 && dy == 0 ? 1.0 : 0.0;
  });
  EXPECT_EQ(fit_ellipse(edge, 3, 0.9).axes_is_at_least, (std::array<bool, 2>{true, true}));

  const SelfSimilarityEllipse zero = fit_ellipse(std::vector<double>{1.0}, 0, 0.9);
  EXPECT_EQ(zero.axes, (std::array<double, 2>{0.0, 0.0}));
  EXPECT_EQ(zero.axes_is_at_least, (std::array<bool, 2>{true, true}));
  EXPECT_TRUE(std::isnan(zero.major_angle));
  EXPECT_THROW(fit_ellipse(std::vector<double>(48, 1.0), 3, 0.9), orvane::ContractViolation);
}

// The region's moments by a fine midpoint rule over v, each row's u-interval found by bisection on the
// bilinear form itself: slow, but independent of the breakpoints and the adaptive rule.
RegionMoments brute_moments(const std::vector<double>& z, int r, double tau) {
  RegionMoments m;
  const int side = 2 * r + 1;
  auto at = [&](int x, int y) { return z[(y + r) * side + (x + r)]; };
  constexpr int steps = 4000;
  for (int i = -r; i < r; ++i)
    for (int j = -r; j < r; ++j) {
      const double z00 = at(j, i), z01 = at(j + 1, i), z10 = at(j, i + 1), z11 = at(j + 1, i + 1);
      for (int a = 0; a < steps; ++a) {
        const double v = (a + 0.5) / steps;
        // z is linear in u along the row: its crossing of τ splits [0, 1] into a kept and a dropped part.
        const double lo_z = z00 + (z10 - z00) * v, hi_z = z01 + (z11 - z01) * v;
        double k = 0.0, l = 0.0;
        if (lo_z >= tau && hi_z >= tau) {
          l = 1.0;
        } else if (lo_z >= tau || hi_z >= tau) {
          const double cut = (tau - lo_z) / (hi_z - lo_z);
          if (lo_z >= tau)
            l = cut;
          else {
            k = cut;
            l = 1.0;
          }
        }
        const double w = 1.0 / steps, y = i + v;
        const double len = l - k, ux = (l * l - k * k) / 2.0, uxx = (l * l * l - k * k * k) / 3.0;
        m.area += w * len;
        m.xx += w * (uxx + 2.0 * j * ux + j * j * len);
        m.yy += w * y * y * len;
        m.xy += w * y * (ux + j * len);
      }
    }
  return m;
}

TEST(SelfSimilarityEllipse, QuadratureMatchesABruteForceIntegral) {
  struct Case {
    const char* name;
    std::vector<double> z;
    double tau;
  };
  const std::vector<Case> cases{
      {"saddle", {0.0, 0.3, 0.1, 0.2, 0.2, 1.0, 0.4, 1.0, 0.2}, 0.6},
      {"oblique", {0.1, 0.5, 0.7, 0.2, 1.0, 0.8, 0.0, 0.6, 0.95}, 0.55},
      {"slope", {0.0, 0.2, 0.4, 0.3, 1.0, 0.7, 0.6, 0.8, 1.0}, 0.65},
  };
  for (const Case& c : cases) {
    const RegionMoments got = region_moments(c.z, 1, c.tau), want = brute_moments(c.z, 1, c.tau);
    EXPECT_NEAR(got.area, want.area, 1e-6) << c.name;
    EXPECT_NEAR(got.xx, want.xx, 1e-6) << c.name;
    EXPECT_NEAR(got.yy, want.yy, 1e-6) << c.name;
    EXPECT_NEAR(got.xy, want.xy, 1e-6) << c.name;
  }
}

// The vector quadrature evaluates the same operations as the scalar one, lane by lane, and adds the
// node terms in the same order: the moments and ellipses agree bit for bit, also on cells whose slope
// changes sign inside them (the deep bisection towards v*) and on surfaces with undefined shifts.
TEST(SelfSimilarityEllipse, VectorQuadratureGivesTheScalarBits) {
  if (!orvane_core_base::numeric::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA";
  orvane_core_base::numeric::SplitMix64 rng(91);
  auto uniform = [&] { return static_cast<double>(rng.next() >> 11) / 9007199254740992.0; };
  auto bits = [](const auto& v) {
    std::vector<unsigned char> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
  };
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t r = 1 + trial % 3;
    const double ax = 0.3 + 2.0 * uniform(), ay = 0.3 + 2.0 * uniform(), c = uniform() - 0.5;
    std::vector<double> z = surface(r, [&](int dx, int dy) {
      return 1.0 - (dx * dx / (ax * ax) + dy * dy / (ay * ay) + c * dx * dy) * 0.1 + 0.05 * uniform();
    });
    z[(r) * (2 * r + 1) + r] = 1.0;
    if (trial % 10 == 7) z[0] = kNaN;
    const double tau = 0.7 + 0.25 * uniform();
    const RegionMoments vm = region_moments(z, r, tau);
    const SelfSimilarityEllipse ve = fit_ellipse(z, r, tau);
    const orvane_core_base::numeric::ForceScalarKernels scalar;
    EXPECT_EQ(bits(vm), bits(region_moments(z, r, tau))) << trial;
    const SelfSimilarityEllipse se = fit_ellipse(z, r, tau);
    EXPECT_EQ(bits(ve.axes), bits(se.axes)) << trial;
    EXPECT_EQ(bits(ve.matrix), bits(se.matrix)) << trial;
    EXPECT_EQ(bits(ve.major_angle), bits(se.major_angle)) << trial;
    EXPECT_EQ(ve.axes_is_at_least, se.axes_is_at_least) << trial;
  }
}

TEST(SelfSimilarityEllipse, MappedAndOnPatch) {
  SelfSimilarityEllipse e;
  e.axes = {1.0, 0.5};
  e.axes_is_at_least = {true, false};
  e.major_angle = 0.0;
  e.matrix = {{{1.0, 0.0}, {0.0, 0.25}}};
  const auto same = e.mapped({{{1.0, 0.0}, {0.0, 1.0}}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->axes, e.axes);
  EXPECT_EQ(same->major_angle, 0.0);
  EXPECT_EQ(same->axes_is_at_least, e.axes_is_at_least);
  EXPECT_FALSE(e.mapped({{{1.0, 2.0}, {0.5, 1.0}}}));  // singular
  EXPECT_FALSE(e.mapped({{{kNaN, 0.0}, {0.0, 1.0}}}));
  // A rotation keeps the major direction major; a stretch of the minor one beyond it does not.
  const double c = std::cos(0.5), s = std::sin(0.5);
  const auto turned = e.mapped({{{c, -s}, {s, c}}});
  ASSERT_TRUE(turned);
  EXPECT_NEAR(turned->major_angle, 0.5, 1e-12);
  EXPECT_EQ(turned->axes_is_at_least, (std::array<bool, 2>{true, false}));
  const auto stretched = e.mapped({{{1.0, 0.0}, {0.0, 4.0}}});
  ASSERT_TRUE(stretched);
  EXPECT_NEAR(stretched->axes[0], 2.0, 1e-12);
  EXPECT_EQ(stretched->axes_is_at_least, (std::array<bool, 2>{true, true}));

  // On a patch of half-extent 0.12 with a 24-cell grid one bitmap pixel is 0.01 along u.
  cloud::OrientedPatch patch =
      cloud::OrientedPatch::from_center_normal({0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0.12, 0.12});
  const auto length = e.on_patch(patch, 24);
  ASSERT_TRUE(length);
  EXPECT_EQ(length->kind, PatchEllipseKind::Length);
  EXPECT_NEAR(length->ellipse.axes[0], 0.01, 1e-15);
  EXPECT_NEAR(length->ellipse.axes[1], 0.005, 1e-15);
  patch.w = 0.0;
  const auto angle = e.on_patch(patch, 24);
  ASSERT_TRUE(angle);
  EXPECT_EQ(angle->kind, PatchEllipseKind::Angle);
  EXPECT_NEAR(angle->ellipse.axes[0], std::atan(0.01) * 180.0 / std::numbers::pi, 1e-12);
  EXPECT_NEAR(angle->ellipse.axes[0], 0.573, 1e-3);
  EXPECT_NEAR(angle->ellipse.matrix[0][0], angle->ellipse.axes[0] * angle->ellipse.axes[0], 1e-12);
  EXPECT_FALSE(e.on_patch(patch, 0));
  patch.half_extent = {0.0, 0.1};
  EXPECT_FALSE(e.on_patch(patch, 24));

  const SelfSimilarityEllipseUnits units{e, std::nullopt, length};
  EXPECT_EQ(units, units);
  SelfSimilarityEllipseUnits with_nan = units;
  with_nan.grid_px.major_angle = kNaN;
  EXPECT_NE(with_nan, with_nan);
}

}  // namespace ellipse_test
}  // namespace orvane_core::patch::self_similarity
