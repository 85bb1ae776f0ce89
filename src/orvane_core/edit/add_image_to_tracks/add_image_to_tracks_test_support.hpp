#pragma once

// For the tests and the benchmark of adding an image to tracks: a reconstruction of points lying on the
// synthetic textured plane, every camera of the scene observing every point at its exact projection,
// with patch frames on the plane and observation confidences (test helper only).

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orvane_core/patch/synthetic_scene_test_support.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_core::edit::add_image_to_tracks::testing {

using orvane_core::reconstruction::DigestBytes;
using orvane_core::reconstruction::EmbeddedPatches;
using orvane_core::reconstruction::NdArray;
using orvane_core::reconstruction::Point3D;
using orvane_core::reconstruction::ZuvoImage;
using orvane_core::reconstruction::ZuvoReconstruction;

namespace ts = orvane_core::patch::test_scene;

// The points at plane coordinates (a, b) with square patches of half extent `half`, point p observed by
// the images `observes(p, i)` accepts among those it projects into.
template <class Observes>
ZuvoReconstruction plane_reconstruction_observed(const ts::PlaneScene& scene,
                                                 const std::vector<std::array<double, 2>>& plane_points,
                                                 double half, Observes&& observes) {
  ZuvoReconstruction r;
  const std::size_t n_images = scene.size();
  for (std::size_t i = 0; i < n_images; ++i) {
    r.image_table.cameras.push_back(scene.cameras()[i]);
    ZuvoImage im;
    im.name = "image_" + std::to_string(i) + ".png";
    im.camera_index = static_cast<std::uint32_t>(i);
    im.quaternion_wxyz = scene.poses()[i].rotation.to_wxyz_array();
    im.translation_xyz = scene.poses()[i].translation;
    r.image_table.images.push_back(im);
  }
  auto& ps = r.point_set;
  std::vector<float> keypoints, uh, vh;
  for (std::size_t p = 0; p < plane_points.size(); ++p) {
    const auto x = scene.point(plane_points[p][0], plane_points[p][1]);
    Point3D pt;
    pt.position_xyzw = {x[0], x[1], x[2], 1.0};
    ps.points.push_back(pt);
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < n_images; ++i) {
      const auto px = scene.cameras()[i].project_homogeneous(scene.poses()[i], x, 1.0);
      if (!px || !((*px)[0] >= 0.0 && (*px)[0] < scene.cameras()[i].width && (*px)[1] >= 0.0 &&
                   (*px)[1] < scene.cameras()[i].height))
        continue;
      if (!observes(p, i)) continue;
      ps.observations.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(p)});
      keypoints.push_back(static_cast<float>((*px)[0]));
      keypoints.push_back(static_cast<float>((*px)[1]));
      ++count;
    }
    ps.observation_counts.push_back(count);
    for (int k = 0; k < 3; ++k) {
      uh.push_back(static_cast<float>(half * scene.u_axis()[k]));
      vh.push_back(static_cast<float>(half * scene.v_axis()[k]));
    }
  }
  const std::size_t m = ps.observations.size();
  ps.observation_source =
      EmbeddedPatches{std::vector<DigestBytes>(n_images), NdArray<float>({m, 2}, keypoints)};
  ps.observation_confidence = std::vector<std::uint8_t>(m, 200);
  ps.patch_u_halfvec_xyz = NdArray<float>({plane_points.size(), 3}, uh);
  ps.patch_v_halfvec_xyz = NdArray<float>({plane_points.size(), 3}, vh);
  r.metadata.image_count = static_cast<std::uint32_t>(n_images);
  r.metadata.camera_count = static_cast<std::uint32_t>(n_images);
  r.metadata.point_count = static_cast<std::uint32_t>(plane_points.size());
  r.metadata.observation_count = static_cast<std::uint32_t>(m);
  r.rebuild_derived_fields();
  return r;
}

// Every image but `skip` (none when skip ≥ the image count) observes every point it sees.
inline ZuvoReconstruction plane_reconstruction(const ts::PlaneScene& scene,
                                               const std::vector<std::array<double, 2>>& plane_points,
                                               double half, std::size_t skip = SIZE_MAX) {
  return plane_reconstruction_observed(scene, plane_points, half,
                                       [skip](std::size_t, std::size_t i) { return i != skip; });
}

// A square grid of side × side plane coordinates spanning [−extent, extent]².
inline std::vector<std::array<double, 2>> plane_grid(std::size_t side, double extent) {
  std::vector<std::array<double, 2>> out;
  for (std::size_t j = 0; j < side; ++j)
    for (std::size_t i = 0; i < side; ++i) {
      const double a = side == 1 ? 0.0 : -extent + 2.0 * extent * static_cast<double>(i) / (side - 1.0);
      const double b = side == 1 ? 0.0 : -extent + 2.0 * extent * static_cast<double>(j) / (side - 1.0);
      out.push_back({a, b});
    }
  return out;
}

// The scene's pyramids as the operation takes them.
inline std::vector<const camera::image::ImageU8Pyramid*> photographs_of(const ts::PlaneScene& scene) {
  std::vector<const camera::image::ImageU8Pyramid*> out;
  for (const auto& p : scene.pyramids()) out.push_back(&p);
  return out;
}

}  // namespace orvane_core::edit::add_image_to_tracks::testing
