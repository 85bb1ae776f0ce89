#pragma once

// The synchronous camera edits of the window thread: moving one image to a new pose, the camera lock's
// view of the application state, and the text helpers that name an image in their sentences.

#include <string>
#include <string_view>

#include "vyo_explorer/viewport_camera/camera_lock.hpp"

namespace vyo_explorer::state {

class AppState;

// The camera lock's host over the application state: the loaded nodes at their current versions,
// `AppState::move_camera` for the commit, and the Action Log for the rows. Holds `app` by reference.
camera_lock::LockHost lock_host(AppState& app);

}  // namespace vyo_explorer::state

namespace vyo_explorer::resect {

// The part of an image name after its last "/" or "\"; the whole name when it holds neither.
std::string basename(std::string_view name);

// "Resect " + base name + " in " + node label + " refused: " + reason.
std::string failure_message(std::string_view base_name, std::string_view label, std::string_view reason);

}  // namespace vyo_explorer::resect
