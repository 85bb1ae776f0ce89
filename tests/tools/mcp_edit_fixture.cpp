// The viewer with its MCP endpoint on a free port in a private X display, opening reconstructions this
// program writes first into the directory it is given:
//   keys.zuvo   eight cameras on a grid over 150 points that every camera sees, keypoints held inline
//   other.zuvo  the same scene again, for a second file another node came from
//   demo.zuvo   the 200-point demo scene, whose observations are .sift feature indexes
//   big.zuvo    the keypoint scene with <big points> points (argument 2), for work that takes a while
// With a third argument "photos", keys names its images .png and finds photographs of a textured plane
// near its points on disk, and other's last image holds a NaN in its pose. With "bent" instead, other's
// camera has a focal length of -1, which the files take and no computation can use.
// Usage: mcp_edit_fixture <dir> <big points> [photos|bent]

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string_view>
#include <string>

#include "orvane_archive_io/workspace.hpp"
#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core/camera/parameter_registry.hpp"
#include "orvane_core/analysis/test_scene.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/app/photographed_scene_test_support.hpp"
#include "vyo_explorer/app/run.hpp"
#include "vyo_explorer/window/test_display.hpp"

namespace {

namespace fs = std::filesystem;
namespace rc = orvane_core::reconstruction;
using vyo_explorer::photographed_scene::keypoint_scene;
using vyo_explorer::photographed_scene::write;
using vyo_explorer::photographed_scene::write_photographs;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fputs("usage: mcp_edit_fixture <dir> <big points> [photos|bent]\n", stderr);
    return 2;
  }
  const fs::path dir(argv[1]);
  const std::size_t big = std::strtoull(argv[2], nullptr, 10);
  std::ofstream(dir / orvane_archive_io::kWorkspaceMarker) << "";
  const fs::path keys = dir / "keys.zuvo", other = dir / "other.zuvo", demo = dir / "demo.zuvo", large = dir / "big.zuvo";
  const bool photos = argc == 4 && std::string_view(argv[3]) == "photos";
  auto keys_scene = keypoint_scene(150), other_scene = keypoint_scene(150);
  if (photos) {
    if (!write_photographs(keys_scene, dir)) return 1;
    other_scene.image_table.images.back().quaternion_wxyz[2] = std::numeric_limits<double>::quiet_NaN();
  }
  if (argc == 4 && std::string_view(argv[3]) == "bent") {
    auto record = orvane_core::camera::intrinsics::registry::zuvo_camera_from(other_scene.image_table.cameras[0]);
    for (auto& [name, value] : record.parameters)
      if (name.starts_with("focal_length")) value = -1.0;
    auto bent = orvane_core::camera::intrinsics::CameraIntrinsics::try_from(record);
    if (!bent) return 1;
    other_scene.image_table.cameras[0] = *bent;
  }
  if (!write(std::move(keys_scene), keys, "keys") || !write(std::move(other_scene), other, "other") ||
      !write(rc::demo(200), demo, "demo") || !write(keypoint_scene(big), large, "big")) {
    return 1;
  }
  vyo_explorer::window::test_display::PrivateDisplay display;
  if (!display.ready()) {
    std::fputs("no private X display could be started\n", stderr);
    return 1;
  }
  ::setenv("DISPLAY", display.name().c_str(), 1);
  return vyo_explorer::run_with_args({"--mcp", "0", keys.string(), other.string(), demo.string(), large.string()});
}
