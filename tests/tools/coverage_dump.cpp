// Linked into the fixtures of the coverage build only: the MCP client ends a fixture with SIGTERM, which
// would otherwise drop every count the run gathered.
#include <unistd.h>

#include <csignal>

extern "C" void __gcov_dump(void);

namespace {

void dump_and_end(int signal) {
  __gcov_dump();
  _exit(128 + signal);
}

const bool installed = [] {
  std::signal(SIGTERM, dump_and_end);
  return true;
}();

}  // namespace
