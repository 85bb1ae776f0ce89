#pragma once

// The synchronous camera edits of the window thread: moving one image to a new pose, and the text
// helpers that name an image in their sentences.

#include <string>
#include <string_view>

namespace vyo_explorer::resect {

// The part of an image name after its last "/" or "\"; the whole name when it holds neither.
std::string basename(std::string_view name);

// "Resect " + base name + " in " + node label + " refused: " + reason.
std::string failure_message(std::string_view base_name, std::string_view label, std::string_view reason);

}  // namespace vyo_explorer::resect
