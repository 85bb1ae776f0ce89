#pragma once

// Small reconstructions with inline keypoints for the synchronous edits' tests.

#include "orvane_core/analysis/test_scene.hpp"

namespace vyo_explorer::testing {

// Four cameras around the origin looking down -Z at a grid of 25 points each camera sees; with
// `lone_point`, a 26th point only the first camera sees.
inline orvane_core::reconstruction::ZuvoReconstruction four_cameras(bool lone_point = false) {
  std::vector<orvane_core::analysis::test_scene::ScenePoint> points;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) points.push_back({{0.4 * i - 0.8, 0.3 * j - 0.6, -5.0 - 0.2 * ((i + j) % 3), 1.0}, {}});
  if (lone_point) points.push_back({{0.1, 0.1, -4.0, 1.0}, {0}});
  auto r = orvane_core::analysis::test_scene::scene({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0.2}}, points, 0.3);
  r.image_table.images[1].name = "shots/day1\\cam_b.jpg";
  r.image_table.images[2].name = "shots/day1/cam_c.jpg";
  return r;
}

}  // namespace vyo_explorer::testing
