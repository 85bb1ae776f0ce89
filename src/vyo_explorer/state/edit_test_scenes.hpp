#pragma once

// Small reconstructions with inline keypoints for the synchronous edits' tests.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "orvane_core/analysis/test_scene.hpp"
#include "vyo_explorer/action_log/action_log.hpp"
#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/document/scene_node.hpp"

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

// Gives every point a small square patch (half side 0.01) in the plane z = const, facing the cameras, so
// that the reconstruction carries the patch frame a bench track reads.
inline void give_small_patches(orvane_core::reconstruction::ZuvoReconstruction& r) {
  const std::size_t n = r.point_set.points.size();
  std::vector<float> u(3 * n, 0.0f), v(3 * n, 0.0f);
  for (std::size_t k = 0; k < n; ++k) {
    u[3 * k] = 0.01f;
    v[3 * k + 1] = 0.01f;
  }
  r.point_set.patch_u_halfvec_xyz = orvane_core::reconstruction::NdArray<float>({n, 3}, u);
  r.point_set.patch_v_halfvec_xyz = orvane_core::reconstruction::NdArray<float>({n, 3}, v);
}

// "(parent → current)" of the node's current version.
inline std::string step_text(const scene::SceneNode& n) {
  const auto& h = n.history;
  return fmt::format("({} → {})", h.versions[h.cursor - 1].serial.text(), h.current_version().serial.text());
}

// The names of a row's outermost phases.
inline std::vector<std::string> top_phases(const action_log::Entry& e) {
  std::vector<std::string> out;
  for (const auto& d : e.details)
    if (const auto* p = std::get_if<progress::Phase>(&d); p && p->depth == 0) out.push_back(p->name);
  return out;
}

// Starts a bundle adjustment (or `operation`) on the node that runs until the returned flag is set.
inline std::shared_ptr<std::atomic<bool>> hold_busy(
    Viewer& m, scene::ReconId id, const background::Operation& operation = background::operations::BUNDLE_ADJUST) {
  auto gate = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(m.app.start_background_task(operation, id,
                                        [gate](const orvane_progress::Progress&) -> background::Finished {
                                          while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                          return background::Unchanged{"done"};
                                        }),
            std::nullopt);
  m.rows();
  return gate;
}

}  // namespace vyo_explorer::testing
