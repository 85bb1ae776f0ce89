#pragma once

// What AppState holds of the background-task slot: the running task, the last finished one and the busy
// record the MCP thread reads. Only the facts the model's refusals read live here yet; the slot's own
// code fills in the rest.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vyo_explorer/document/scene_node.hpp"

namespace vyo_explorer::state {

struct BackgroundTask {
  std::string name;                      // the operation's name, as the busy sentence shows it
  std::string recon_label;               // the label of the node it works on
  std::optional<scene::ReconId> target;  // the node it works on, if any

  // label + " is busy: " + name + " is still running."
  std::string busy_sentence() const { return recon_label + " is busy: " + name + " is still running."; }
};

struct FinishedOperation {};

// Shared by reference with the MCP thread, which names the running operation in its timeout message.
struct BusyRecord {
  std::mutex mutex;
  std::optional<std::string> running;
};

using RepaintRequest = std::shared_ptr<const std::function<void()>>;

}  // namespace vyo_explorer::state
