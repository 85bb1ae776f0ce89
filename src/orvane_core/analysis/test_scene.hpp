#pragma once

// Small reconstructions for the scene-analysis tests: identity-rotation 640 × 480 pinhole cameras
// (f = 500) at given centres, each point seen by the listed images at its projection plus a fixed
// alternating offset, with the keypoints held inline.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/recompute.hpp"
#include "orvane_zuvo_format/zuvo_test_data.hpp"

namespace orvane_core::analysis::test_scene {

namespace rec = orvane_core::reconstruction;

struct ScenePoint {
  std::array<double, 4> xyzw{0.0, 0.0, -5.0, 1.0};
  std::vector<std::uint32_t> images;  // empty: every image
};

// `offset_px` alternates in sign from one observation to the next, so the scene's measured noise is
// about offset_px. A point the camera cannot image gets a NaN keypoint.
inline rec::ZuvoReconstruction scene(const std::vector<std::array<double, 3>>& centres,
                                     const std::vector<ScenePoint>& points, double offset_px = 0.5) {
  auto r = *rec::from_zuvo_data(orvane_zuvo_format::testing::small_embedded_data());
  const auto camera = r.image_table.cameras[0];
  r.image_table.cameras = {camera};
  const auto image = r.image_table.images[0];
  r.image_table.images.clear();
  for (std::size_t i = 0; i < centres.size(); ++i) {
    auto im = image;
    im.name = "img_" + std::to_string(i) + ".jpg";
    im.camera_index = 0;
    im.quaternion_wxyz = {1.0, 0.0, 0.0, 0.0};
    im.translation_xyz = {-centres[i][0], -centres[i][1], -centres[i][2]};
    r.image_table.images.push_back(im);
  }
  r.image_table.observed_depth_histogram_counts.assign(centres.size(), {});
  auto& ps = r.point_set;
  ps.points.clear();
  ps.observations.clear();
  ps.observation_counts.clear();
  std::vector<float> kp;
  double sign = 1.0;
  for (std::size_t p = 0; p < points.size(); ++p) {
    rec::Point3D point;
    point.position_xyzw = points[p].xyzw;
    point.color_rgb = {10, 20, 30};
    ps.points.push_back(point);
    std::vector<std::uint32_t> seen = points[p].images;
    if (seen.empty())
      for (std::uint32_t i = 0; i < centres.size(); ++i) seen.push_back(i);
    for (const std::uint32_t i : seen) {
      const auto px = rec::observation_reprojection_residual(r.image_table.images[i], camera, point.position_xyzw,
                                                             {0.0, 0.0});
      const double nan = std::numeric_limits<double>::quiet_NaN();
      kp.push_back(static_cast<float>(px ? (*px)[0] + sign * offset_px : nan));
      kp.push_back(static_cast<float>(px ? (*px)[1] - sign * offset_px : nan));
      sign = -sign;
      ps.observations.push_back({i, static_cast<std::uint32_t>(p)});
    }
    ps.observation_counts.push_back(static_cast<std::uint32_t>(seen.size()));
  }
  auto& e = std::get<rec::EmbeddedPatches>(ps.observation_source);
  e.keypoints_xy = rec::NdArray<float>({kp.size() / 2, 2}, kp);
  e.image_file_hashes.assign(centres.size(), e.image_file_hashes.empty() ? rec::DigestBytes{} : e.image_file_hashes[0]);
  ps.patch_u_halfvec_xyz.reset();
  ps.patch_v_halfvec_xyz.reset();
  ps.patch_bitmaps_y_x_rgba = nullptr;
  ps.normal_confidence.reset();
  ps.constraints.reset();
  ps.observation_confidence.reset();
  r.rebuild_derived_fields();
  return r;
}

}  // namespace orvane_core::analysis::test_scene
