// The viewer itself, with its MCP endpoint on a free port and the demo reconstruction loaded, in a
// private X display that goes away with this process. Arguments, when given, take the demo's place:
// the files to open (and any other options of the viewer).

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vyo_explorer/app/run.hpp"
#include "vyo_explorer/window/test_display.hpp"

int main(int argc, char** argv) {
  vyo_explorer::window::test_display::PrivateDisplay display;
  if (!display.ready()) {
    std::fputs("no private X display could be started\n", stderr);
    return 1;
  }
  ::setenv("DISPLAY", display.name().c_str(), 1);
  std::vector<std::string> args{"--mcp", "0"};
  if (argc > 1) args.insert(args.end(), argv + 1, argv + argc);
  else args.push_back("--demo");
  return vyo_explorer::run_with_args(args);
}
