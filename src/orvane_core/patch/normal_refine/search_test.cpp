/*
 * Tests the search in the order it is built up: the tangent basis and tilts that generate
 * candidates, then the two priors, then coarse_to_fine and eval_phi on a rendered scene. The scene
 * tests share one synthetic plane seen by five cameras, built on first use and never changed
 * afterwards. Each search starts from a seed with a known error, so the result can be measured as
 * an angle to the true or the seed normal. Variants of the options are compared with each other by
 * exact equality, which relies on the search being deterministic.
 */
#include "orvane_core/patch/normal_refine/search.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "orvane_core/patch/normal_refine/obliquity.hpp"
#include "orvane_core/patch/normal_refine/parameterization.hpp"
#include "orvane_core/patch/synthetic_scene_test_support.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::normal_refine {
namespace search_test {

using namespace orvane_core_base::geometry::vec_ops;
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::norm;

void expect_vec_near(const Vec3& a, const Vec3& b, double tol) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], tol) << k;
}

TEST(TangentParameterisation, BasisAndTilts) {
  // The input has length 2, so the basis must not depend on the normal being a unit vector.
  const auto [t1, t2] = tangent_basis({0, 0, 2});
  EXPECT_EQ(t1, (Vec3{1, 0, 0}));
  EXPECT_EQ(t2, (Vec3{0, 1, 0}));
  // Ties prefer x: for (1, 1, 1)/√3, t1 is e_x made orthogonal to n.
  const double r = 1.0 / std::sqrt(3.0);
  const Vec3 n{r, r, r};
  const auto [a1, a2] = tangent_basis(n);
  // e_x minus its part along n is (2/3, −1/3, −1/3), which normalises to (2, −1, −1)/√6.
  expect_vec_near(a1, (1.0 / std::sqrt(6.0)) * Vec3{2, -1, -1}, 1e-15);
  expect_vec_near(a2, orvane_core_base::geometry::cross(n, a1), 1e-15);
  for (const Vec3& m : {Vec3{0.3, -0.9, 0.1}, Vec3{-1, 0, 0}, Vec3{0, 0.5, -0.5}}) {
    const auto [b1, b2] = tangent_basis(m);
    const Vec3 u = (1.0 / norm(m)) * m;
    EXPECT_NEAR(dot(b1, u), 0.0, 1e-15);
    EXPECT_NEAR(dot(b2, u), 0.0, 1e-15);
    EXPECT_NEAR(dot(b1, b2), 0.0, 1e-15);
    EXPECT_NEAR(norm(b1), 1.0, 1e-15);
    EXPECT_NEAR(norm(b2), 1.0, 1e-15);
  }
  // A tilt of (a, b) turns the normal by hypot(a, b) towards a·t1 + b·t2; tiny tilts are the normal itself.
  const Vec3 c{0, 0, 1};
  // hypot(0.3, −0.4) = 0.5 is the turning angle, and since t1 and t2 are the x and y axes,
  // e[0]/e[1] = 0.3/−0.4 = −0.75.
  const Vec3 e = exp_tilt(c, t1, t2, 0.3, -0.4);
  EXPECT_NEAR(norm(e), 1.0, 1e-15);
  EXPECT_NEAR(std::acos(dot(e, c)), 0.5, 1e-12);
  EXPECT_NEAR(e[0] / e[1], -0.75, 1e-12);
  EXPECT_EQ(exp_tilt(c, t1, t2, 1e-13, 0.0), c);
}

TEST(Priors, FrontoAndObliquity) {
  const std::vector<Vec3> dirs{{0, 0, 1}, {0.6, 0, 0.8}};
  // The cosines to the two directions are 1 and 0.8, so the mean of their squares is 0.82 and the
  // prior 2 · 0.82 = 1.64.
  EXPECT_DOUBLE_EQ(fronto_prior({0, 0, 1}, dirs, 2.0), 2.0 * (1.0 + 0.64) / 2.0);
  EXPECT_EQ(fronto_prior({0, 0, 1}, dirs, 0.0), 0.0);
  EXPECT_EQ(fronto_prior({0, 0, 1}, {}, 3.0), 0.0);
  std::vector<double> out;
  // The output follows the kept list and not the view order: view 1 comes first with 0.8² = 0.64,
  // then view 0 with 1.
  fill_kept_obliquity_priors(std::vector<std::size_t>{1, 0}, dirs, {0, 0, 1}, 2.0, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_DOUBLE_EQ(out[0], 0.64);
  EXPECT_DOUBLE_EQ(out[1], 1.0);
  // Floored at 1e-6; a NaN power takes the floor except where |d·n| is 1.
  out.clear();
  // View 1 has a cosine of 0.6, and 0.6^40 is about 1.3e-9, far below the floor.
  fill_kept_obliquity_priors(std::vector<std::size_t>{1, 0}, dirs, {1, 0, 0}, 40.0, out);
  EXPECT_EQ(out[0], 1e-6);
  out.clear();
  fill_kept_obliquity_priors(std::vector<std::size_t>{1, 0}, dirs, {0, 0, 1},
                             std::numeric_limits<double>::quiet_NaN(), out);
  EXPECT_EQ(out, (std::vector<double>{1e-6, 1.0}));
  // NaN differs from 0, so the prior counts as switched on.
  EXPECT_TRUE(obliquity_applies(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(obliquity_applies(0.0));
  // Two directions allow the indices 0 and 1; index 2 must be refused before it is read.
  EXPECT_THROW(fill_kept_obliquity_priors(std::vector<std::size_t>{2}, dirs, {0, 0, 1}, 2.0, out),
               orvane::ContractViolation);
}

// The members initialise in declaration order: `scene` has to come before `views` and `patch`,
// which are made from it. The directions are filled last, in the constructor body, because they
// need both.
struct Scene {
  test_scene::PlaneScene scene{[] {
    test_scene::PlaneSceneOptions o;
    o.cameras = 5;
    o.distance = 12.0;
    o.focal = 336.0;
    o.width = 96;
    o.height = 96;
    o.frequency = 2.0;
    return o;
  }()};
  std::vector<ProjectedImage> views = scene.views();
  OrientedPatch patch = scene.patch(0.5);
  std::vector<Vec3> dirs;
  std::vector<double> window = window_weights(WindowKind::GaussianDisk, 24, 0.6);
  Scene() {
    for (const ProjectedImage& v : views) {
      const Vec3 d = v.cam_from_world.inverse_translation_origin() - patch.center;
      dirs.push_back((1.0 / norm(d)) * d);
    }
  }
  // The result borrows this scene and `p`, so both must outlive it; pass a named parameter object
  // and not a temporary. The resolution 24 has to match the one `window` was built with.
  SearchInputs inputs(const NormalRefineParams& p) const {
    return {patch,         views, dirs, std::nullopt, 24, window, p, p.objective == Objective::Robust,
            p.robust_iters};
  }
};

const Scene& scene() {
  static const Scene s;
  return s;
}

// A seed tilted by 6° from the truth about u.
Vec3 seed() {
  const double t = 6.0 * std::numbers::pi / 180.0;
  return {0.0, -std::sin(t), std::cos(t)};
}

TEST(CoarseToFine, StepsLevelsAndRangeFloors) {
  const Scene& s = scene();
  const NormalRefineParams defaults;
  const auto found = coarse_to_fine(s.inputs(defaults), seed(), nullptr);
  ASSERT_TRUE(found);
  // Rounding can push the dot product of two unit vectors just above 1, where acos gives NaN,
  // hence the min. The seed is off by about 0.105 rad, so 0.02 demands a real improvement.
  EXPECT_LT(std::acos(std::min(dot(*found, s.scene.normal()), 1.0)), 0.02);
  // Fewer than three steps behave as three, no levels as one level.
  NormalRefineParams three = defaults;
  three.init_steps = 3;
  const auto with3 = coarse_to_fine(s.inputs(three), seed(), nullptr);
  for (std::uint32_t steps : {0u, 1u, 2u}) {
    NormalRefineParams p = defaults;
    p.init_steps = steps;
    EXPECT_EQ(coarse_to_fine(s.inputs(p), seed(), nullptr), with3) << steps;
  }
  NormalRefineParams one = defaults, none = defaults;
  one.refine_levels = 1;
  none.refine_levels = 0;
  EXPECT_EQ(coarse_to_fine(s.inputs(none), seed(), nullptr), coarse_to_fine(s.inputs(one), seed(), nullptr));
  // A range of 0 still searches, with a half-range of 1e-4 rad: the result stays next to the seed.
  NormalRefineParams narrow = defaults;
  narrow.angular_range_deg = 0.0;
  const auto near_seed = coarse_to_fine(s.inputs(narrow), seed(), nullptr);
  ASSERT_TRUE(near_seed);
  EXPECT_LT(std::acos(std::min(dot(*near_seed, (1.0 / norm(seed())) * seed()), 1.0)), 3e-4);
  // The lower bound shows that the search left the seed instead of returning it untouched.
  EXPECT_GT(std::acos(std::min(dot(*near_seed, (1.0 / norm(seed())) * seed()), 1.0)), 0.5e-4);
}

TEST(CoarseToFine, NoContextAtTheSeedGivesNothing) {
  const Scene& s = scene();
  const NormalRefineParams p;
  // The seed faces away from the cameras, so not even the first level can be scored and the result
  // is empty, not the seed.
  EXPECT_FALSE(coarse_to_fine(s.inputs(p), -s.scene.normal(), nullptr));
  // Against a context, the uncached objective scores the truth above a 6° tilt, with and without priors.
  const auto ctx = build_level_context(s.patch, s.scene.normal(), s.views, 24, s.window, p, std::nullopt);
  ASSERT_TRUE(ctx);
  NormalRefineParams prior = p;
  prior.obliquity_weight_power = 2.0;
  // Both parameter sets are scored on the one context built above, so the truth and the tilt are
  // compared over the same views and cells.
  for (const NormalRefineParams& q : {p, prior}) {
    const auto at_truth =
        eval_phi(s.patch, s.scene.normal(), *ctx, s.views, s.dirs, 24, q, true, 3, std::nullopt);
    const auto tilted = eval_phi(s.patch, seed(), *ctx, s.views, s.dirs, 24, q, true, 3, std::nullopt);
    ASSERT_TRUE(at_truth && tilted);
    EXPECT_GT(*at_truth, 0.98);
    EXPECT_GT(*at_truth, *tilted);
  }
}

}  // namespace search_test
}  // namespace orvane_core::patch::normal_refine
