// The viewer itself, with its MCP endpoint on a free port and the demo reconstruction loaded, in a
// private X display that goes away with this process.

#include <cstdio>
#include <cstdlib>

#include "vyo_explorer/app/run.hpp"
#include "vyo_explorer/window/test_display.hpp"

int main() {
  vyo_explorer::window::test_display::PrivateDisplay display;
  if (!display.ready()) {
    std::fputs("no private X display could be started\n", stderr);
    return 1;
  }
  ::setenv("DISPLAY", display.name().c_str(), 1);
  return vyo_explorer::run_with_args({"--mcp", "0", "--demo"});
}
