// The viewer with its MCP endpoint on a free port in a private X display, opening the demo scene (never
// saved) and two captures this program writes first, each in a workspace of its own under the directory
// it is given, with photographs and .sift files:
//   small/small.zuvo  two images of a few features, whose index files build in a moment
//   big/big.zuvo      twenty-four images of 2,000 features, whose build outlasts the 200 ms wait
// Usage: mcp_index_fixture <dir>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "orvane_archive_io/workspace.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "vyo_explorer/app/run.hpp"
#include "vyo_explorer/cluster_patches/test_capture.hpp"
#include "vyo_explorer/window/test_display.hpp"

namespace {

namespace fs = std::filesystem;
namespace rc = orvane_core::reconstruction;
namespace capture = vyo_explorer::cluster_patches::testing;

bool write(const fs::path& path, const capture::CaptureShape& shape) {
  fs::create_directories(path.parent_path());
  std::ofstream(path.parent_path() / orvane_archive_io::kWorkspaceMarker) << "";
  auto r = capture::write_capture(path.parent_path(), shape);
  rc::stamp_save(r, path, rc::SaveStamp{"capture", "test", "1", std::nullopt});
  auto saved = rc::save(r, path);
  if (!saved) std::fprintf(stderr, "%s: %s\n", path.c_str(), saved.error().message().c_str());
  return saved.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: mcp_index_fixture <dir>\n", stderr);
    return 2;
  }
  const fs::path dir(argv[1]);
  const fs::path small = dir / "small" / "small.zuvo", big = dir / "big" / "big.zuvo";
  if (!write(small, {.images = 2, .landmarks = 12, .own = 4, .width = 64, .height = 64}) ||
      !write(big, {.images = 24, .landmarks = 400, .own = 1600, .width = 320, .height = 240})) {
    return 1;
  }
  vyo_explorer::window::test_display::PrivateDisplay display;
  if (!display.ready()) {
    std::fputs("no private X display could be started\n", stderr);
    return 1;
  }
  ::setenv("DISPLAY", display.name().c_str(), 1);
  return vyo_explorer::run_with_args({"--mcp", "0", "--demo", small.string(), big.string()});
}
