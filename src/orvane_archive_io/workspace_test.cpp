/*
 * Runs the workspace search on real directory trees, each test in its own temporary directory, to
 * check that a moved tree is still found and which source wins.
 */
#include "orvane_archive_io/workspace.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "orvane_archive_io/test_temp_dir.hpp"

namespace orvane_archive_io {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Leaves an empty file; the parent directory must already exist.
void touch(const fs::path& p) { std::ofstream(p).flush(); }

TEST(Workspace, RelativeDotFollowsAMovedTree) {
  TempDir dir;
  fs::create_directories(dir / "ws");
  touch(dir / "ws" / std::string(kWorkspaceMarker));  // an empty marker counts
  touch(dir / "ws" / "scene.zuvo");
  WorkspaceMetadata rec;
  rec.absolute_path = (dir / "ws").string();
  rec.relative_path = ".";
  EXPECT_EQ(find_workspace(dir / "ws" / "scene.zuvo", rec), fs::canonical(dir / "ws"));
  // The recorded absolute path no longer exists after this, while "." follows the file.
  fs::rename(dir / "ws", dir / "moved");
  EXPECT_EQ(find_workspace(dir / "moved" / "scene.zuvo", rec), fs::canonical(dir / "moved"));
}

TEST(Workspace, OrderOfTheSearch) {
  TempDir dir;
  fs::create_directories(dir / "root" / "a" / "b");
  fs::create_directories(dir / "elsewhere");
  touch(dir / "root" / std::string(kWorkspaceMarker));
  touch(dir / "elsewhere" / std::string(kWorkspaceMarker));
  const fs::path file = dir / "root" / "a" / "b" / "m.matches";

  // With nothing recorded, the walk goes from b through a to root.
  WorkspaceMetadata none;  // both paths ""
  EXPECT_EQ(find_workspace(file, none), fs::canonical(dir / "root"));

  // A relative path without a marker is skipped for the absolute one, kept as recorded.
  WorkspaceMetadata rec;
  // ".." leads to root/a, which has no marker. The walk would reach root, so getting elsewhere
  // shows that the absolute path comes before it.
  rec.relative_path = "..";
  rec.absolute_path = (dir / "elsewhere").string();
  EXPECT_EQ(find_workspace(file, rec), fs::path(rec.absolute_path));
  // Now both recorded paths have a marker, and the relative one wins.
  rec.relative_path = "../..";
  EXPECT_EQ(find_workspace(file, rec), fs::canonical(dir / "root"));

}

}  // namespace
}  // namespace orvane_archive_io
