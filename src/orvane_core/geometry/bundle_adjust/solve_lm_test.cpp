#include "orvane_core/geometry/bundle_adjust/solve_lm.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "orvane_core/geometry/bundle_adjust/ba_test_scene.hpp"

namespace orvane_core::geometry::bundle_adjust {
namespace {

using test::CameraModel;
using test::Problem;

TEST(SolveLm, PerturbedPointsReturnToTheirRays) {
  Problem pr;
  pr.perturb_points(0.05);
  std::vector<Lens> lenses{Lens::make(pr.cams[0], false, false, false)};
  pr.solve(lenses, 60, orvane_progress::Progress::none());
  double worst = 0.0;
  for (std::size_t k = 0; k < pr.uv.size(); ++k) worst = std::max(worst, pr.error(pr.cams[0], k));
  EXPECT_LT(worst, 1e-6);
}

TEST(SolveLm, ReleasedFocalIsRecoveredAndUnreleasedStays) {
  Problem pr;
  const CameraIntrinsics start{CameraModel::SimplePinhole{900, 500, 400}, 1000, 800};
  pr.perturb_points(0.01);
  for (bool release : {true, false}) {
    Problem p = pr;
    std::vector<Lens> lenses{Lens::make(start, release, false, false)};
    p.solve(lenses, 60, orvane_progress::Progress::none());
    if (release)
      EXPECT_NEAR(lenses[0].focal, 1000.0, 1e-4);
    else
      EXPECT_EQ(lenses[0].focal, 900.0);
  }
}

TEST(SolveLm, IterationBudgetEdges) {
  // No iteration: nothing moves and the solve is not converged.
  {
    Problem pr(40);
    pr.perturb_points(0.05);
    const auto before = pr.points;
    std::vector<Lens> lenses{Lens::make(pr.cams[0], true, false, false)};
    EXPECT_FALSE(pr.solve(lenses, 0, orvane_progress::Progress::none()));
    EXPECT_EQ(pr.points, before);
  }
  // Exact data: no candidate is strictly cheaper, twelve fruitless trials end the solve as converged.
  {
    Problem pr(40);
    const auto before = pr.points;
    std::vector<Lens> lenses{Lens::make(pr.cams[0], false, false, false)};
    EXPECT_TRUE(pr.solve(lenses, 1, orvane_progress::Progress::none()));
    EXPECT_EQ(pr.points, before);
  }
  // One accepted step never converges: the stopping mark needs two small decreases.
  {
    Problem pr(40);
    pr.perturb_points(0.05);
    std::vector<Lens> lenses{Lens::make(pr.cams[0], false, false, false)};
    EXPECT_FALSE(pr.solve(lenses, 1, orvane_progress::Progress::none()));
  }
}

TEST(SolveLm, CancelledBeforeTheFirstIterationWritesBackTheStart) {
  Problem pr(40);
  pr.perturb_points(0.05);
  const auto before = pr.points;
  std::atomic<bool> flag{true};
  std::vector<Lens> lenses{Lens::make(pr.cams[0], false, false, false)};
  EXPECT_FALSE(pr.solve(lenses, 60, orvane_progress::Progress::create(nullptr, &flag)));
  EXPECT_EQ(pr.points, before);
}

TEST(SolveLm, HeldPointComesBackExactly) {
  Problem pr(60);
  pr.perturb_points(0.02);
  pr.cons.kinds[3] = kPointHeld;
  pr.cons.any_held = true;
  const Vec3 held = pr.points[3];
  std::vector<Lens> lenses{Lens::make(pr.cams[0], false, false, false)};
  pr.solve(lenses, 20, orvane_progress::Progress::none());
  EXPECT_EQ(pr.points[3], held);
}

TEST(SolveLm, AnchoredPointsComeBackAsPositions) {
  Problem pr(60);
  pr.perturb_points(0.02);
  std::vector<Vec3> anchors(pr.points.size(), Vec3{0, 0, 8});
  std::vector<Lens> lenses{Lens::make(pr.cams[0], false, false, false)};
  SolveState st{lenses, pr.quats, pr.trans, pr.points, pr.inf};
  SolveProblem pb;
  pb.image_camera = pr.image_camera;
  pb.uv = pr.uv;
  pb.obs_img = pr.obs_img;
  pb.obs_pt = pr.obs_pt;
  pb.solve_set = pr.solve_set;
  pb.constraints = &pr.cons;
  pb.anchors = anchors;
  pb.max_iters = 60;
  solve_lm<8>(st, pb, orvane_progress::Progress::none());
  double worst = 0.0;
  for (std::size_t k = 0; k < pr.uv.size(); ++k) worst = std::max(worst, pr.error(pr.cams[0], k));
  EXPECT_LT(worst, 1e-6);
  for (auto f : pr.inf) EXPECT_EQ(f, 0);
}

// One SIMPLE_PINHOLE view (focal 1000, principal point (500, 400)) of held directions (±a, ±b, −1):
// its translation is frozen, and by the symmetry the focal is the only entry the data pulls on. The
// pixels are those of the focal `target`, so the model is linear in the focal and the Gauss–Newton
// step is target − focal; a damped step is that over (1 + λ). A target far below zero makes every
// trial whose step takes the focal to 1e-6 or below fail, so the trial that first succeeds tells λ.
struct FocalLadder {
  double target;
  std::vector<RotQuaternion> quats{RotQuaternion::identity()};
  std::vector<Vec3> trans{Vec3{0.0, 0.0, 0.0}};
  std::vector<std::uint32_t> image_camera{0};
  std::vector<Vec3> points;
  std::vector<std::uint8_t> inf;
  std::vector<Pixel> uv;
  std::vector<std::uint32_t> obs_img, obs_pt, solve_set;
  Constraints cons;
  CameraIntrinsics camera{CameraModel::SimplePinhole{1000, 500, 400}, 1000, 800};
  std::vector<Lens> lenses;

  explicit FocalLadder(double t) : target(t) {
    // Neither copied nor moved: the lens points at this object's camera.
    for (double a : {0.1, 0.2, 0.3})
      for (double b : {0.15, 0.25})
        for (double sa : {1.0, -1.0})
          for (double sb : {1.0, -1.0}) {
            const double len = std::sqrt(a * a + b * b + 1.0);
            points.push_back(Vec3{sa * a / len, sb * b / len, -1.0 / len});  // in front: the view looks along −Z
            inf.push_back(1);
            // The pinhole pixel is the principal point plus the focal times a focal-free offset.
            const auto px = camera.ray_to_pixel(points.back());
            EXPECT_TRUE(px.has_value());
            const double k = target / 1000.0;
            solve_set.push_back(static_cast<std::uint32_t>(uv.size()));
            uv.push_back(Pixel{500.0 + k * ((*px)[0] - 500.0), 400.0 + k * ((*px)[1] - 400.0)});
            obs_img.push_back(0);
            obs_pt.push_back(static_cast<std::uint32_t>(points.size() - 1));
          }
    cons = Constraints::all_free(points.size());
    for (auto& k : cons.kinds) k = kPointHeld;
    cons.any_held = true;
    lenses = {Lens::make(camera, true, false, false)};  // the lens borrows the camera
  }

  bool solve(std::size_t max_iters) {
    SolveState st{lenses, quats, trans, points, inf};
    SolveProblem pb;
    pb.image_camera = image_camera;
    pb.loss_scale = 1e9;  // residuals of some 1e6 pixels stay in the loss's quadratic part
    pb.uv = uv;
    pb.obs_img = obs_img;
    pb.obs_pt = obs_pt;
    pb.solve_set = solve_set;
    pb.constraints = &cons;
    pb.max_iters = max_iters;
    return solve_lm<8>(st, pb, orvane_progress::Progress::none());
  }
};

TEST(SolveLm, DampingLadderRunsTwelveTrialsFromTheStartingDamping) {
  // The damping of trial t of the first ladder is 0.001·4^t; after twelve, 0.001·4^12 = 16777.216.
  const auto lambda = [](int t) { return 0.001 * std::pow(4.0, t); };
  ASSERT_EQ(lambda(12), 16777.216);
  const auto focal_after = [](double focal, double target, double l) { return focal - (focal - target) / (1.0 + l); };
  // The first trial (λ 0.001) succeeds when its step keeps the focal positive.
  {
    FocalLadder near(900);
    EXPECT_FALSE(near.solve(1));
    EXPECT_NEAR(near.lenses[0].focal, focal_after(1000, 900, lambda(0)), 1e-9);
  }
  // Trials count from 0. Trial 10 (λ 1048.576) would go below zero, trial 11 (λ 4194.304) not:
  // the twelfth and last trial succeeds.
  {
    const double target = -2e6;
    ASSERT_LE(focal_after(1000, target, lambda(10)), 1e-6);
    const double expect = focal_after(1000, target, lambda(11));
    ASSERT_GT(expect, 1e-6);
    FocalLadder one(target);
    EXPECT_FALSE(one.solve(1));  // an accepted step, no stopping test met
    EXPECT_NEAR(one.lenses[0].focal, expect, 1e-5 * expect);
    EXPECT_EQ(one.trans[0], (Vec3{0.0, 0.0, 0.0}));
    // The next ladder starts from half the accepted damping: one failure, then success at 4 times it.
    const double half = lambda(11) * 0.5;
    ASSERT_LE(focal_after(expect, target, half), 1e-6);
    const double second = focal_after(expect, target, 4 * half);
    FocalLadder two(target);
    EXPECT_FALSE(two.solve(2));
    EXPECT_NEAR(two.lenses[0].focal, second, 1e-5 * second);
  }
  // Every one of the twelve trials fails, though a thirteenth (λ 16777.216) would succeed: the
  // ladder ends there, the solve is converged and nothing moves, whatever the iteration budget.
  {
    const double target = -8e6;
    ASSERT_LE(focal_after(1000, target, lambda(11)), 1e-6);
    ASSERT_GT(focal_after(1000, target, lambda(12)), 1e-6);
    for (std::size_t iters : {1u, 5u}) {
      FocalLadder f(target);
      const auto quat = f.quats[0];
      EXPECT_TRUE(f.solve(iters)) << iters;
      EXPECT_EQ(f.lenses[0].focal, 1000.0) << iters;
      EXPECT_EQ(f.quats[0].w, quat.w);
      EXPECT_EQ(f.quats[0].x, quat.x);
      EXPECT_EQ(f.quats[0].y, quat.y);
      EXPECT_EQ(f.quats[0].z, quat.z);
    }
  }
}


}  // namespace
}  // namespace orvane_core::geometry::bundle_adjust
