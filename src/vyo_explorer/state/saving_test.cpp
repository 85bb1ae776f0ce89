/*
 * Saves nodes to real files in temporary folders and reads them back, comparing the file with the
 * node's history, label, path, selection and dirty state. Most tests start from the Saved fixture,
 * whose node "a" holds 40 points, so the counts expected later follow from the number of deletes.
 * They cover plain saves, saves that fold edits into a new version, moves to another file, minimal
 * copies, refusals, and the marker that lets a saved file find a workspace.
 */
#include <gtest/gtest.h>

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "vyo_explorer/background/test_model.hpp"

namespace vyo_explorer::state {
namespace {

namespace rc = orvane_core::reconstruction;
namespace fs = std::filesystem;
using testing::Rows;
using testing::TempDir;
using testing::Viewer;
using testing::write_demo;

// A file that cannot be loaded fails the test with the loader's message and gives an empty
// reconstruction, so the caller can go on without reading a missing value.
rc::ZuvoReconstruction read_back(const fs::path& p) {
  auto r = rc::load(p, orvane_progress::Progress::none());
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? std::move(*r) : rc::ZuvoReconstruction{};
}

// A viewer with node "a" opened from a file in a fresh workspace.
struct Saved : Viewer {
  // Declared before the file path, which is built from it: members are initialised in the order
  // they are declared.
  TempDir dir;
  fs::path file = dir.path / "a.zuvo";
  ReconId id;

  Saved() {
    EXPECT_TRUE(write_demo(file, 40));
    // Closes any nodes the viewer starts with, so that the one from the file is alone and no other
    // label competes with "a".
    app.close_all();
    id = app.append_node(SceneNode::from_path(file, read_back(file)));
    rows();
  }
  SceneNode& n() { return node(id); }
};

TEST(Saving, UnchangedNodeWritesItsBaseWithoutANewVersion) {
  Saved s;
  const auto serial = s.n().history.current_version().serial;
  ASSERT_EQ(s.app.save_node(s.id), std::nullopt);
  // Without edits or a workspace path there is nothing to fold, so no version is pushed and the
  // row below names the serial from before the save.
  EXPECT_EQ(s.n().history.versions.size(), 1u);
  EXPECT_EQ(s.rows(), Rows{"file: Saved a at " + serial.text() + " to " + s.file.string()});
  EXPECT_EQ(read_back(s.file).point_count(), 40u);
}

TEST(Saving, EditsFoldIntoOneVersionAndTheFileReadsBackWithTheNewHash) {
  Saved s;
  ASSERT_EQ(s.app.delete_point(s.id, 0), std::nullopt);
  ASSERT_EQ(s.app.delete_point(s.id, 1), std::nullopt);
  EXPECT_TRUE(s.app.is_dirty(s.n()));
  s.app.select_point(s.id, 5);
  s.rows();
  ASSERT_EQ(s.app.save_node(s.id), std::nullopt);
  // A reference, so the count after the second save is read from the history as it then stands.
  const auto& h = s.n().history;
  EXPECT_EQ(h.current_version().label, "Saved a to a.zuvo");
  EXPECT_EQ(s.rows(), Rows{"file: Saved a at " + h.current_version().serial.text() + " to " + s.file.string()});
  EXPECT_FALSE(s.app.is_dirty(s.n()));
  // The fold drops the rows of points 0 and 1 and closes the gap, so the selected point 5 becomes
  // 5 - 2 = 3, and 40 points become 38.
  EXPECT_EQ(s.app.selected_point, (PointRef{s.id, 3})) << "the selection follows the fold";
  EXPECT_TRUE(s.n().edited().deleted().empty());

  auto back = read_back(s.file);
  EXPECT_EQ(back.point_count(), 38u);
  EXPECT_EQ(back.metadata.operation, "edit");
  EXPECT_EQ(back.metadata.tool, "vyo-explorer");
  EXPECT_EQ(back.metadata.tool_version, "0.3.0");
  const auto reopened = SceneNode::from_path(s.file, std::move(back));
  EXPECT_EQ(scene::point_id(s.n(), 3), scene::point_id(reopened, 3)) << "identifiers use the new file's hash";

  // A second save has nothing to fold.
  const std::size_t count = h.versions.size();
  ASSERT_EQ(s.app.save_node(s.id), std::nullopt);
  EXPECT_EQ(h.versions.size(), count);
}

TEST(Saving, ReplacementsAloneAlsoFold) {
  Saved s;
  auto& h = s.n().history;
  // A copy, so the version in the history stays as it was until the changed one is pushed.
  auto edited = h.current();
  auto record = edited.point(2)->to_record();
  record.point.position_xyzw[0] += 1.0;
  ASSERT_TRUE(edited.replace_point(2, record));
  // The map names no removed point, since a replaced point keeps its index. That is also why the
  // file is read back at index 2.
  h.push_creating(std::move(edited), rc::PointMap{rc::PointMap::Removed{}}, "moved", std::nullopt);
  ASSERT_EQ(s.app.save_node(s.id), std::nullopt);
  EXPECT_EQ(h.current_version().label, "Saved a to a.zuvo");
  const auto back = read_back(s.file);
  // Compared exactly: the coordinate has to pass through the fold and the file without rounding.
  EXPECT_EQ(back.point_set.points[2].position_xyzw[0], record.point.position_xyzw[0]);
}

TEST(Saving, SaveAsRelocatesAndLaterSavesWriteThere) {
  Saved s;
  const fs::path copy = s.dir.path / "copy.zuvo";
  ASSERT_EQ(s.app.write_node(s.id, copy, true, std::nullopt), std::nullopt);
  EXPECT_EQ(s.n().label, "copy");
  EXPECT_EQ(s.n().path, copy);
  // With the copy gone, the file read below can only be the one the later save wrote.
  fs::remove(copy);
  ASSERT_EQ(s.app.delete_point(s.id, 0), std::nullopt);
  ASSERT_EQ(s.app.save_node(s.id), std::nullopt);
  EXPECT_EQ(read_back(copy).point_count(), 39u);
  // Still at 40 while the copy has 39, so the save after the delete went to the new path alone.
  EXPECT_EQ(read_back(s.file).point_count(), 40u);

  // Another node's file is not a target; a label another node holds is made unique.
  const fs::path other_file = s.dir.path / "other.zuvo";
  ASSERT_TRUE(write_demo(other_file, 10));
  const auto other = s.app.append_node(SceneNode::from_path(other_file, read_back(other_file)));
  s.rows();
  // The "." makes this path differ as text from the other node's, so the refusal depends on both
  // being brought to a comparable form first.
  EXPECT_EQ(s.app.write_node(s.id, s.dir.path / "." / "other.zuvo", true, std::nullopt),
            "copy cannot replace the file other came from; choose another path.");
  // write_node hands its refusal to the caller and logs nothing, unlike retriangulate_point, which
  // logs its own.
  EXPECT_EQ(s.rows(), Rows{});
  fs::create_directories(s.dir.path / "sub");
  ASSERT_EQ(s.app.write_node(s.id, s.dir.path / "sub" / "other.zuvo", true, std::nullopt), std::nullopt);
  EXPECT_EQ(s.n().label, "other (2)");
  EXPECT_EQ(s.node(other).label, "other");
}

TEST(Saving, FailedWriteLeavesTheNodeDirtyWithTheFoldedVersion) {
  Saved s;
  ASSERT_EQ(s.app.delete_point(s.id, 0), std::nullopt);
  // A name longer than a folder entry can be: only the write itself finds that out.
  const std::string name = std::string(300, 'n') + ".zuvo";
  // With its extension the name has 305 characters, over the 255 bytes common file systems allow.
  // The folder itself exists, so the check of the target lets it through.
  const fs::path nowhere = s.dir.path / name;
  const auto refusal = s.app.write_node(s.id, nowhere, false, std::nullopt);
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->starts_with("Cannot write " + orvane_archive_io::clipped_text(nowhere.string()) + ": ")) << *refusal;
  // The fold is pushed before the write and stays when the write fails. The saved serial is set
  // only after a successful write, so the node remains dirty.
  EXPECT_EQ(s.n().history.current_version().label, "Saved a to " + name);
  EXPECT_TRUE(s.app.is_dirty(s.n()));
}

TEST(Saving, RefusalsAndMinimalCopies) {
  Saved s;
  const auto demo = s.app.append_node(SceneNode::demo(rc::demo(10)));
  const std::string demo_label = s.node(demo).label;
  EXPECT_EQ(s.app.save_node(demo), demo_label + " came from no file — use Save As to choose one.");
  EXPECT_EQ(s.app.save_node(ReconId{777777}), "That reconstruction is no longer loaded.");

  EXPECT_EQ(s.app.minimal_copy_refusal(s.id, s.dir.path / "." / "a.zuvo"),
            "A minimal copy of a cannot replace the file it came from; choose another path.");
  // The same sentence as above, since save_minimal_copy asks minimal_copy_refusal before it builds
  // anything.
  EXPECT_EQ(s.app.save_minimal_copy(s.id, s.dir.path / "." / "a.zuvo", std::nullopt),
            "A minimal copy of a cannot replace the file it came from; choose another path.");
  ASSERT_EQ(s.app.delete_point(s.id, 0), std::nullopt);
  s.rows();
  const std::size_t count = s.n().history.versions.size();
  const fs::path minimal = s.dir.path / "minimal.zuvo";
  ASSERT_EQ(s.app.save_minimal_copy(s.id, minimal, std::nullopt), std::nullopt);
  EXPECT_EQ(s.rows(), Rows{"file: Saved a minimal copy of a at " + s.n().history.current_version().serial.text() +
                           " to " + minimal.string()});
  EXPECT_EQ(s.n().history.versions.size(), count) << "the node is untouched";
  EXPECT_TRUE(s.app.is_dirty(s.n()));
  const auto back = read_back(minimal);
  // The deleted point is left out, 40 - 1 = 39, although the node was not folded: the copy is made
  // from a materialised reconstruction that the history never receives.
  EXPECT_EQ(back.point_count(), 39u);
  EXPECT_EQ(back.metadata.operation, "minimal");

  // A workspace path folds even an unedited node.
  ASSERT_EQ(s.app.save_node(s.id), std::nullopt);
  // Counted after a save that has already folded the delete, so the one version added next is due
  // to the workspace path alone.
  const std::size_t saved_count = s.n().history.versions.size();
  ASSERT_EQ(s.app.write_node(s.id, s.file, false, std::string(".")), std::nullopt);
  EXPECT_EQ(s.n().history.versions.size(), saved_count + 1);
}

// A reconstruction that came from no workspace, saved into a folder that lies in none, marks the folder
// so that the file opens again; one that lies in a workspace, or finds its own, marks nothing.
TEST(Saving, AFileSavedWhereNoWorkspaceIsFoundOpensAgain) {
  Saved s;
  const auto demo = s.app.append_node(SceneNode::demo(rc::demo(10)));
  struct Case {
    ReconId node;
    fs::path folder;
    bool minimal;
    bool marked;
  };
  TempDir outside;
  // A marker here would be found from each folder below it, and the saves into them would then
  // mark nothing. Removing a file that is not there is no error.
  fs::remove(outside.path / ".vyo-workspace.json");
  fs::create_directories(outside.path / "plain" / "deeper");
  fs::create_directories(outside.path / "other");
  fs::create_directories(s.dir.path / "inside");
  // The second folder lies in the one the first save marked.
  for (const Case& c : {Case{demo, outside.path / "plain", false, true},
                        Case{demo, outside.path / "plain" / "deeper", true, false},
                        Case{demo, outside.path / "other", true, true},
                        Case{demo, s.dir.path / "inside", false, false},
                        Case{s.id, outside.path, true, false}}) {
    SCOPED_TRACE(c.folder.string());
    const fs::path target = c.folder / "saved.zuvo";
    const auto written = c.minimal ? s.app.save_minimal_copy(c.node, target, std::nullopt)
                                   : s.app.write_node(c.node, target, false, std::nullopt);
    ASSERT_EQ(written, std::nullopt);
    // The fourth folder finds the fixture's workspace above it. The last one has no marker above
    // it either, but node "a" carries a record that leads to its own workspace, so none is
    // written.
    EXPECT_EQ(fs::exists(c.folder / ".vyo-workspace.json"), c.marked);
    // Loading is part of the check, since a file whose workspace cannot be found is refused.
    EXPECT_EQ(read_back(target).image_count(), s.app.node(c.node)->recon().image_count());
  }
}

}  // namespace
}  // namespace vyo_explorer::state
