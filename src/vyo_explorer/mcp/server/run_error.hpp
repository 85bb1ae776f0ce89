#pragma once

#include <cstdint>
#include <string>

namespace vyo_explorer {

// A failed run of the viewer: the whole sentence shown to the person and the exit status (1 or 2).
struct RunError {
  std::string message_text;
  std::int32_t status = 1;

  std::string message() const { return message_text; }
};

}  // namespace vyo_explorer
