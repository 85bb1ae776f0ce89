#pragma once

#include <string>
#include <string_view>

namespace vyo_explorer::background {

// Why nothing else can start while a task holds the one background slot: "{operation} is still running
// on {label}."
inline std::string still_running(std::string_view operation, std::string_view label) {
  return std::string(operation) + " is still running on " + std::string(label) + ".";
}

}  // namespace vyo_explorer::background
