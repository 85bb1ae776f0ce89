#pragma once

// The readers take paths: each input is written to one file per process and read back from there.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace orvane_fuzz {

// The folder for one process's files, and their removal when it ends normally, so that the tests' replays
// leave nothing behind.
inline std::filesystem::path scratch_path(const std::string& name) {
  static const std::filesystem::path dir = [] {
    const char* shm = "/dev/shm";
    return std::filesystem::path(std::filesystem::is_directory(shm) ? shm : "/tmp");
  }();
  struct RemoveAtExit {
    std::vector<std::filesystem::path> paths;
    ~RemoveAtExit() {
      std::error_code ec;
      for (const auto& p : paths) std::filesystem::remove_all(p, ec);
    }
  };
  static RemoveAtExit written;
  const std::filesystem::path path = dir / ("orvane_fuzz_" + std::to_string(::getpid()) + name);
  if (std::find(written.paths.begin(), written.paths.end(), path) == written.paths.end()) written.paths.push_back(path);
  return path;
}

inline std::filesystem::path input_file(const char* extension, const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = scratch_path(extension);
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    if (size != 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  return path;
}

}  // namespace orvane_fuzz
