#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>
#include <vector>

namespace vyo_explorer {

// A failed run of the viewer: the whole sentence shown to the person and the exit status (1 or 2).
struct RunError {
  std::string message_text;
  std::int32_t status = 1;

  std::string message() const { return message_text; }
};

// Runs the viewer for its command line (without a program name). "--help" prints the usage to `out` and
// succeeds; a command line that does not parse fails with status 2; any other failure has status 1.
std::expected<void, RunError> run_viewer(const std::vector<std::string>& args, std::FILE* out = stdout);

// run_viewer, with a failure's message and a newline written to `err`; returns the exit status (0 on
// success).
int run_with_args(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// run_with_args on standard output and standard error.
int run_with_args(const std::vector<std::string>& args);

}  // namespace vyo_explorer
