#pragma once

// A textured plane seen by five pinhole cameras at about one source pixel per grid cell of a 0.4-unit patch,
// and the true keypoints of the patch centre in each view.

#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "orvane_core/patch/keypoint_subpixel/params.hpp"
#include "orvane_core/patch/synthetic_scene_test_support.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_core::patch::keypoint_subpixel::test_support {

inline test_scene::PlaneSceneOptions subpixel_scene_options(std::uint32_t channels = 3) {
  test_scene::PlaneSceneOptions o;
  o.cameras = 5;
  o.width = 160;
  o.height = 120;
  o.focal = 120.0;
  o.tilt_deg = 20.0;
  o.channels = channels;
  o.seed = 7;
  o.frequency = 1.5;
  return o;
}

inline Pixel true_keypoint(const test_scene::PlaneScene& scene, std::size_t view,
                           const cloud::OrientedPatch& patch) {
  const auto px = scene.cameras()[view].project_homogeneous(scene.poses()[view], patch.center, 1.0);
  return {(*px)[0], (*px)[1]};
}

inline double pixel_distance(const Pixel& a, const Pixel& b) { return std::hypot(a[0] - b[0], a[1] - b[1]); }

// A reconstruction of the scene's cameras ("im<i>.png") with `points` points on a diagonal of the plane,
// each with a stored 0.3-unit patch frame and every camera's true keypoint inline.
inline reconstruction::ZuvoReconstruction scene_reconstruction(const test_scene::PlaneScene& scene,
                                                               std::size_t points) {
  using namespace reconstruction;
  ZuvoReconstruction r;
  for (std::size_t i = 0; i < scene.size(); ++i) {
    r.image_table.cameras.push_back(scene.cameras()[i]);
    const auto& pose = scene.poses()[i];
    r.image_table.images.push_back(
        ZuvoImage{"im" + std::to_string(i) + ".png",
                  static_cast<std::uint32_t>(i),
                  {pose.rotation.w, pose.rotation.x, pose.rotation.y, pose.rotation.z},
                  pose.translation});
  }
  PointSet& ps = r.point_set;
  std::vector<float> keypoints, u, v;
  for (std::size_t p = 0; p < points; ++p) {
    const double t = points > 1 ? -0.3 + 0.6 * static_cast<double>(p) / static_cast<double>(points - 1) : 0.0;
    const auto patch = scene.patch(0.3, t, 0.5 * t);
    Point3D point;
    point.position_xyzw = {patch.center[0], patch.center[1], patch.center[2], 1.0};
    ps.points.push_back(point);
    for (int k = 0; k < 3; ++k) u.push_back(static_cast<float>(0.3 * patch.u_axis[k]));
    for (int k = 0; k < 3; ++k) v.push_back(static_cast<float>(0.3 * patch.v_axis[k]));
    for (std::size_t i = 0; i < scene.size(); ++i) {
      ps.observations.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(p)});
      const auto kp = true_keypoint(scene, i, patch);
      keypoints.push_back(static_cast<float>(kp[0]));
      keypoints.push_back(static_cast<float>(kp[1]));
    }
    ps.observation_counts.push_back(static_cast<std::uint32_t>(scene.size()));
  }
  const std::size_t m = ps.observations.size();
  ps.observation_source = EmbeddedPatches{std::vector<orvane_zuvo_format::DigestBytes>(scene.size()),
                                          NdArray<float>({m, 2}, keypoints)};
  ps.patch_u_halfvec_xyz = NdArray<float>({points, 3}, u);
  ps.patch_v_halfvec_xyz = NdArray<float>({points, 3}, v);
  r.rebuild_derived_fields();
  return r;
}

}  // namespace orvane_core::patch::keypoint_subpixel::test_support
