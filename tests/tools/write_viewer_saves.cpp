// Saves through the viewer's model for the Python tests: write_viewer_saves <output dir>.
//   original.zuvo  a 40-point demo reconstruction with its workspace beside it
//   edited.zuvo    that reconstruction opened in the viewer, two points deleted, then saved as edited.zuvo
// Prints the content hash of original.zuvo and the one the viewer's saved version carries, one a line.

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "orvane_archive_io/workspace.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace rc = orvane_core::reconstruction;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_viewer_saves <output dir>\n");
    return 2;
  }
  const fs::path dir(argv[1]);
  std::ofstream(dir / orvane_archive_io::kWorkspaceMarker) << "";
  const fs::path original = dir / "original.zuvo";
  auto r = rc::demo(40);
  r.workspace_dir = dir;
  rc::stamp_save(r, original, rc::SaveStamp{"demo", "orvane", "1", std::nullopt});
  if (auto w = rc::save(r, original); !w) {
    std::fprintf(stderr, "%s\n", w.error().message().c_str());
    return 1;
  }
  auto loaded = rc::load(original, orvane_progress::Progress::none());
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().message().c_str());
    return 1;
  }
  vyo_explorer::state::AppState app;
  app.action_log.quiet = 1;
  const auto id = app.append_node(vyo_explorer::state::SceneNode::from_path(original, std::move(*loaded)));
  const auto before = app.node(id)->edited().base_content_hash();
  for (std::uint32_t p : {3u, 7u})
    if (auto refusal = app.delete_point(id, p)) {
      std::fprintf(stderr, "%s\n", refusal->c_str());
      return 1;
    }
  if (auto refusal = app.write_node(id, dir / "edited.zuvo", true, std::nullopt)) {
    std::fprintf(stderr, "%s\n", refusal->c_str());
    return 1;
  }
  const auto after = app.node(id)->edited().base_content_hash();
  if (!before || !after) {
    std::fprintf(stderr, "no content hash\n");
    return 1;
  }
  std::printf("%s\n%s\n", before->content_xxh128.c_str(), after->content_xxh128.c_str());
  return 0;
}
