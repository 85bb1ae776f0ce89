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

}  // namespace
}  // namespace orvane_core::geometry::bundle_adjust
