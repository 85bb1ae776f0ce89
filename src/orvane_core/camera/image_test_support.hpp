#pragma once

// The opencv-doc photographs that scripts/test_photographs unpacks, for the image tests.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace orvane_core::camera::image::testing {

inline std::filesystem::path photographs_dir() {
  if (const char* dir = std::getenv("ORVANE_TEST_PHOTOGRAPHS"); dir && *dir) return dir;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/root") / ".cache/orvane/photographs";
}

// The photograph's path, or empty when it is not there.
inline std::filesystem::path photograph(const std::string& name) {
  const std::filesystem::path p = photographs_dir() / name;
  return std::filesystem::is_regular_file(p) ? p : std::filesystem::path();
}

}  // namespace orvane_core::camera::image::testing
