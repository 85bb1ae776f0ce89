#pragma once

// Holding the background slot busy in the jobs' tests.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::testing {

// Starts "Fit track" (or `operation`) on the node; it runs until the returned gate is opened, then ends
// cancelled.
inline std::shared_ptr<std::atomic<bool>> occupy_slot(
    state::AppState& app, state::ReconId id,
    const background::Operation& operation = background::operations::FIT_TRACK) {
  auto gate = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(app.start_background_task(operation, id,
                                      [gate](const orvane_progress::Progress&) -> background::Finished {
                                        while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                        return background::Cancelled{};
                                      }),
            std::nullopt);
  return gate;
}

// Gives every point the same small square patch frame, facing the cameras.
inline void add_patch_frames(orvane_core::reconstruction::ZuvoReconstruction& r) {
  const std::size_t p = r.point_count();
  std::vector<float> u, v;
  for (std::size_t i = 0; i < p; ++i) {
    u.insert(u.end(), {0.05f, 0.0f, 0.0f});
    v.insert(v.end(), {0.0f, 0.05f, 0.0f});
  }
  r.point_set.patch_u_halfvec_xyz = orvane_core::reconstruction::NdArray<float>({p, 3}, u);
  r.point_set.patch_v_halfvec_xyz = orvane_core::reconstruction::NdArray<float>({p, 3}, v);
}

}  // namespace vyo_explorer::testing
