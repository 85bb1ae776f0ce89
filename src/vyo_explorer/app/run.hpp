#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>
#include <vector>

#include "vyo_explorer/mcp/server/run_error.hpp"

namespace vyo_explorer {

// Runs the viewer for its command line (without a program name). "--help" prints the usage to `out` and
// succeeds; a command line that does not parse fails with status 2; any other failure has status 1.
std::expected<void, RunError> run_viewer(const std::vector<std::string>& args, std::FILE* out = stdout);

// run_viewer, with a failure's message and a newline written to `err`; returns the exit status (0 on
// success).
int run_with_args(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// run_with_args on standard output and standard error.
int run_with_args(const std::vector<std::string>& args);

}  // namespace vyo_explorer
