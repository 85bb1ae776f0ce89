/*
 * Builds a synthetic bundle adjustment problem whose exact solution is known, for tests of the
 * solver. The constructor places the cameras, draws the points and projects them, so the pixels
 * agree with the starting state. A test can then move the points, run the solver and measure what
 * pixel error remains.
 */
#pragma once

#include <cmath>
#include <vector>

#include "orvane_core/geometry/bundle_adjust/solve_lm.hpp"
#include "orvane_core/geometry/test_scene.hpp"

namespace orvane_core::geometry::bundle_adjust::test {

using camera::intrinsics::CameraModel;
using geometry::test::Stream;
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
    Stream s(11);
    for (int i = 0; i < 6; ++i) {
      // The angles run from −0.375 to 0.375 rad in steps of 0.15, symmetric about zero.
      const double a = 0.15 * (i - 2.5);
      quats.push_back(*RotQuaternion::from_axis_angle({0, 1, 0}, a));
      // Centres on an arc at distance 8 from the cloud at the origin, looking at it along −Z.
      const Vec3 centre{8 * std::sin(-a), 0.1 * i, 8 * std::cos(a)};
      // With t = −R · centre, the centre itself maps to the camera-frame origin.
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
        // The index is taken before the push, so it names the observation about to be added. A
        // view without a pixel adds to none of the lists, which keeps them aligned.
        solve_set.push_back(static_cast<std::uint32_t>(uv.size()));
        uv.push_back(*px);
        obs_img.push_back(i);
        obs_pt.push_back(static_cast<std::uint32_t>(p));
      }
    }
    cons = Constraints::all_free(n_points);
  }

  // The pixels stay as they were, so the moved points no longer match them until a solve brings
  // them back.
  void perturb_points(double amount) {
    Stream s(5);
    for (auto& p : points)
      p = p + Vec3{s.uniform(-amount, amount), s.uniform(-amount, amount), s.uniform(-amount, amount)};
  }

  // The cameras come from the caller's `lenses`; `cams` is not read here.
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
    // The translation is added whatever `inf` says, so this fits finite points, which is what the
    // constructor makes.
    const Vec3 xc = quats[obs_img[k]].rotate_vector(points[obs_pt[k]]) + trans[obs_img[k]];
    const auto px = cam.ray_to_pixel(xc);
    // A point without a pixel returns 1e9, so it fails any sensible error bound.
    return px ? std::hypot((*px)[0] - uv[k][0], (*px)[1] - uv[k][1]) : 1e9;
  }
};

}  // namespace orvane_core::geometry::bundle_adjust::test
