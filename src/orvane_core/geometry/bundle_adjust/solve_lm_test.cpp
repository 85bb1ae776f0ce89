#include "orvane_core/geometry/bundle_adjust/solve_lm.hpp"

#include <atomic>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_core/geometry/test_scene.hpp"

namespace orvane_core::geometry::bundle_adjust {
namespace {

using camera::intrinsics::CameraModel;
using namespace orvane_core_base::geometry::vec_ops;

// Six SIMPLE_PINHOLE views (focal 1000) round a cloud of points, with exact pixels.
struct Problem {
  std::vector<CameraIntrinsics> cams{CameraIntrinsics{CameraModel::SimplePinhole{1000, 500, 400}, 1000, 800}};
  std::vector<std::uint32_t> image_camera;
  std::vector<RotQuaternion> quats;
  std::vector<Vec3> trans;
  std::vector<Vec3> points;
  std::vector<std::uint8_t> inf;
  std::vector<Pixel> uv;
  std::vector<std::uint32_t> obs_img, obs_pt, solve_set;
  Constraints cons;

  explicit Problem(std::size_t n_points = 300) {
    test::Stream s(11);
    for (int i = 0; i < 6; ++i) {
      const double a = 0.15 * (i - 2.5);
      quats.push_back(*RotQuaternion::from_axis_angle({0, 1, 0}, a));
      // Centres on an arc at distance 8 from the cloud at the origin, looking at it along −Z.
      const Vec3 centre{8 * std::sin(-a), 0.1 * i, 8 * std::cos(a)};
      trans.push_back(-quats.back().rotate_vector(centre));
      image_camera.push_back(0);
    }
    for (std::size_t p = 0; p < n_points; ++p) {
      points.push_back({s.uniform(-2, 2), s.uniform(-2, 2), s.uniform(-2, 2)});
      inf.push_back(0);
      for (std::uint32_t i = 0; i < 6; ++i) {
        const Vec3 xc = quats[i].rotate_vector(points[p]) + trans[i];
        const auto px = cams[0].ray_to_pixel(xc);
        if (!px) continue;
        solve_set.push_back(static_cast<std::uint32_t>(uv.size()));
        uv.push_back(*px);
        obs_img.push_back(i);
        obs_pt.push_back(static_cast<std::uint32_t>(p));
      }
    }
    cons = Constraints::all_free(n_points);
  }

  void perturb_points(double amount) {
    test::Stream s(5);
    for (auto& p : points) p = p + Vec3{s.uniform(-amount, amount), s.uniform(-amount, amount), s.uniform(-amount, amount)};
  }

  bool solve(std::vector<Lens>& lenses, std::size_t max_iters, const orvane_progress::Progress& progress) {
    SolveState st{lenses, quats, trans, points, inf};
    SolveProblem pb;
    pb.image_camera = image_camera;
    pb.loss_scale = 1.0;
    pb.uv = uv;
    pb.obs_img = obs_img;
    pb.obs_pt = obs_pt;
    pb.solve_set = solve_set;
    pb.constraints = &cons;
    pb.max_iters = max_iters;
    return solve_lm<8>(st, pb, progress);
  }

  // Independently reprojected pixel error of observation k.
  double error(const CameraIntrinsics& cam, std::size_t k) const {
    const Vec3 xc = quats[obs_img[k]].rotate_vector(points[obs_pt[k]]) + trans[obs_img[k]];
    const auto px = cam.ray_to_pixel(xc);
    return px ? std::hypot((*px)[0] - uv[k][0], (*px)[1] - uv[k][1]) : 1e9;
  }
};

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
