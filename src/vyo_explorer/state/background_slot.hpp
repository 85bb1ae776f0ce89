#pragma once

// What AppState holds of the background-task slot: the running task, the last finished one and the busy
// record the MCP thread reads.

#include "vyo_explorer/background/finished.hpp"
#include "vyo_explorer/background/slot.hpp"

namespace vyo_explorer::state {

using background::BackgroundTask;
using background::BusyRecord;
using background::RepaintRequest;
using FinishedOperation = background::FinishedTask;

}  // namespace vyo_explorer::state
