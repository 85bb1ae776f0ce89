#pragma once

// The display bitmaps of a loaded reconstruction whose patches carry none, made on a worker of their own
// after the reconstruction is shown, so that neither the open nor the background slot waits for them.

#include <atomic>
#include <memory>

#include "vyo_explorer/background/slot.hpp"
#include "orvane_core/camera/photograph_cache.hpp"
#include "vyo_explorer/document/scene_node.hpp"

namespace vyo_explorer::state::patch_bitmaps {

inline constexpr background::Operation MAKE{action_log::Kind::File, "Make patch bitmaps", true};

// Whether the reconstruction's patches wait for bitmaps the viewer makes from its photographs.
bool needed(const orvane_core::reconstruction::ZuvoReconstruction& r);

// One node's bitmaps in the making, for the base its versions stood over when they started.
struct Task {
  scene::ReconId node;
  std::shared_ptr<const orvane_core::reconstruction::ZuvoReconstruction> base;
  // The base with its bitmaps, written by the worker before it reports; stays null when none were made.
  std::shared_ptr<std::shared_ptr<const orvane_core::reconstruction::ZuvoReconstruction>> made;
  background::BackgroundTask task;

  Task(scene::ReconId node, std::shared_ptr<const orvane_core::reconstruction::ZuvoReconstruction> base,
       std::shared_ptr<std::shared_ptr<const orvane_core::reconstruction::ZuvoReconstruction>> made,
       background::BackgroundTask task);
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // A task dropped before it landed (its node closed) stops its worker.
  ~Task();
};

// The job that makes the bitmaps of `base` into `made`.
background::Job job(std::shared_ptr<const orvane_core::reconstruction::ZuvoReconstruction> base,
                    std::shared_ptr<orvane_core::camera::photograph_cache::PhotographCache> cache,
                    std::shared_ptr<std::shared_ptr<const orvane_core::reconstruction::ZuvoReconstruction>> made);

}  // namespace vyo_explorer::state::patch_bitmaps
