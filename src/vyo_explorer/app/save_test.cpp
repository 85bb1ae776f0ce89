/*
 * Runs the saving functions against a viewer with two reconstructions, real files in a temporary
 * folder and dialogs whose answers are scripted. Each test queues the paths the dialogs will
 * return, calls a function, then checks the returned sentence, the node's state, the log rows and
 * the files read back from disk. A dialog with no answer queued counts as cancelled. The last test
 * checks the command line built for zenity without starting it.
 */
#include "vyo_explorer/app/save.hpp"

#include <gtest/gtest.h>

#include "orvane_core/reconstruction/conversion.hpp"
#include "vyo_explorer/background/test_model.hpp"

namespace vyo_explorer::app::save {
namespace {

namespace rc = orvane_core::reconstruction;
namespace fs = std::filesystem;
using vyo_explorer::testing::Rows;
using vyo_explorer::testing::TempDir;
using vyo_explorer::testing::Viewer;
using vyo_explorer::testing::write_demo;

// A load that fails is recorded as a test failure and gives an empty reconstruction, so the
// caller's later checks can still run.
rc::ZuvoReconstruction read_back(const fs::path& p) {
  auto r = rc::load(p, orvane_progress::Progress::none());
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? std::move(*r) : rc::ZuvoReconstruction{};
}

// A viewer holding "garden", opened from a file in a fresh workspace, and "sketch", which has no file.
struct Saving : Viewer {
  // Declared before `file`, whose initialiser uses its path: members are initialised in the order
  // they are declared.
  TempDir dir;
  fs::path file = dir.path / "garden.zuvo";
  state::ReconId garden, sketch;
  prompts::ScriptedDialogs dialogs;

  Saving() {
    EXPECT_TRUE(write_demo(file, 30));
    // Leaves only the two nodes added below, which the later count of two nodes depends on.
    app.close_all();
    garden = app.append_node(state::SceneNode::from_path(file, read_back(file)));
    sketch = app.append_node(state::SceneNode::create("sketch", std::nullopt, rc::demo(20)));
    // Reads off the rows logged during set-up, so that a test's own call to rows() shows just what
    // it caused.
    rows();
  }
  // The id must belong to a node that is still open, since the result is dereferenced unchecked.
  const scene::SceneNode& node(state::ReconId id) { return *app.node(id); }
};

TEST(SaveDialogs, ProposeTheLabelledNamesUnderTheReconstructionFilter) {
  Saving s;
  const prompts::DialogFilter filter{"VyO Reconstruction", {"zuvo"}};
  (void)save_as_with_dialog(s.app, s.dialogs, s.garden);
  (void)save_minimal_with_dialog(s.app, s.dialogs, s.garden);
  // No node has this id, so the proposed names fall back to "reconstruction" in place of a label.
  const state::ReconId gone{9999};
  (void)save_as_with_dialog(s.app, s.dialogs, gone);
  (void)save_minimal_with_dialog(s.app, s.dialogs, gone);
  const std::vector<prompts::DialogRequest> expected = {
      {prompts::DialogRequest::Mode::Save, filter, "garden.zuvo", std::nullopt},
      {prompts::DialogRequest::Mode::Save, filter, "garden-minimal.zuvo", std::nullopt},
      {prompts::DialogRequest::Mode::Save, filter, "reconstruction.zuvo", std::nullopt},
      {prompts::DialogRequest::Mode::Save, filter, "reconstruction-minimal.zuvo", std::nullopt}};
  EXPECT_EQ(s.dialogs.asked, expected);
  // Every dialog was cancelled: nothing written, nothing logged, no prompt.
  EXPECT_EQ(s.rows(), Rows{});
  EXPECT_FALSE(s.app.save_minimal_prompt.has_value());
}

TEST(SaveDialogs, SaveAsAdoptsTheNewFileAndItsName) {
  Saving s;
  // Makes the garden dirty and takes it from 30 points to 29, so the copy can be told from the
  // original by its count.
  ASSERT_EQ(s.app.delete_point(s.garden, 0), std::nullopt);
  const fs::path copy = s.dir.path / "orchard.zuvo";
  s.dialogs.answers.push_back(copy);
  EXPECT_EQ(save_as_with_dialog(s.app, s.dialogs, s.garden), std::nullopt);
  EXPECT_EQ(s.node(s.garden).path, std::optional<fs::path>(copy));
  EXPECT_EQ(s.node(s.garden).label, "orchard");
  EXPECT_FALSE(s.app.is_dirty(s.node(s.garden)));
  EXPECT_EQ(read_back(copy).point_count(), 29u);
  // A later plain save goes to the adopted file.
  ASSERT_EQ(s.app.delete_point(s.garden, 1), std::nullopt);
  EXPECT_EQ(s.app.save_node(s.garden), std::nullopt);
  EXPECT_EQ(read_back(copy).point_count(), 28u);
  // The first file was never written again: it keeps 30 points while the copy went to 29 and then
  // 28.
  EXPECT_EQ(read_back(s.file).point_count(), 30u);
}

TEST(SaveDialogs, MinimalCopyOverItsOwnFileIsRefusedAndASecondAskKeepsTheOpenPrompt) {
  Saving s;
  s.dialogs.answers.push_back(s.file);
  const std::optional<std::string> refused = save_minimal_with_dialog(s.app, s.dialogs, s.garden);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, "A minimal copy of garden cannot replace the file it came from; choose another path.");
  EXPECT_FALSE(s.app.save_minimal_prompt.has_value());

  // A path other than the source passes the refusal check, so this ask opens the prompt.
  const fs::path first = s.dir.path / "small.zuvo";
  s.dialogs.answers.push_back(first);
  EXPECT_EQ(save_minimal_with_dialog(s.app, s.dialogs, s.garden), std::nullopt);
  ASSERT_TRUE(s.app.save_minimal_prompt.has_value());
  EXPECT_EQ(s.app.save_minimal_prompt->label, "garden");
  EXPECT_EQ(s.app.save_minimal_prompt->path, first);
  EXPECT_EQ(s.app.save_minimal_prompt->workspace_path, "");  // the copy sits in the workspace's root
  EXPECT_EQ(s.app.save_minimal_prompt->recon, s.garden);
  EXPECT_TRUE(s.app.save_minimal_prompt->request_focus);

  s.dialogs.answers.push_back(s.dir.path / "other.zuvo");
  EXPECT_EQ(save_minimal_with_dialog(s.app, s.dialogs, s.sketch), std::nullopt);
  // The second ask returned nothing, as a success does, but the prompt still holds the garden and
  // its first path.
  EXPECT_EQ(s.app.save_minimal_prompt->path, first);
  EXPECT_EQ(s.app.save_minimal_prompt->recon, s.garden);
  // Answering the dialog only fills the prompt; no copy is written at this stage.
  EXPECT_FALSE(fs::exists(first));
}

TEST(SaveDialogs, SavingBeforeCloseAllStopsAtACancelledSaveAs) {
  Saving s;
  // Both are made dirty, so the close has two to save: the garden, which has a file, and the
  // sketch, which needs a dialog.
  ASSERT_EQ(s.app.delete_point(s.garden, 0), std::nullopt);
  ASSERT_EQ(s.app.delete_point(s.sketch, 0), std::nullopt);
  s.rows();
  EXPECT_FALSE(save_dirty_before_closing(s.app, s.dialogs, Closing::All, s.garden));
  // The first was saved to its own file; the Save As dialog opened for the second, which stays unsaved.
  EXPECT_FALSE(s.app.is_dirty(s.node(s.garden)));
  EXPECT_EQ(read_back(s.file).point_count(), 29u);
  // One dialog in all: the garden went to its own file without asking.
  ASSERT_EQ(s.dialogs.asked.size(), 1u);
  EXPECT_EQ(s.dialogs.asked[0].suggested_name, std::optional<std::string>("sketch.zuvo"));
  EXPECT_TRUE(s.app.is_dirty(s.node(s.sketch)));
  // The function only saves; closing the nodes is left to its caller.
  EXPECT_EQ(s.app.nodes.size(), 2u);

  // Nothing left unsaved once the second has a file too.
  s.dialogs.answers.push_back(s.dir.path / "sketch.zuvo");
  EXPECT_TRUE(save_dirty_before_closing(s.app, s.dialogs, Closing::All, s.garden));
  EXPECT_FALSE(s.app.is_dirty(s.node(s.sketch)));
  // With nothing dirty the list is empty, so it succeeds at once and needs no further answer.
  EXPECT_TRUE(save_dirty_before_closing(s.app, s.dialogs, Closing::All, s.garden));
}

TEST(SaveDialogs, AFailedSaveBeforeClosingIsOneFailedFileRow) {
  Saving s;
  ASSERT_EQ(s.app.delete_point(s.sketch, 0), std::nullopt);
  s.rows();
  // A regular file stands where the folder would have to be.
  s.dialogs.answers.push_back(s.file / "sketch.zuvo");
  EXPECT_FALSE(save_dirty_before_closing(s.app, s.dialogs, Closing::One, s.sketch));
  const Rows rows = s.rows();
  // Exactly one row, added by save_dirty_before_closing from the sentence the failed save
  // returned.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with("failed file: ")) << rows[0];
}

// The extension "zuvo" becomes the pattern "*.zuvo" after the filter's name, and the suggested
// name becomes the --filename argument.
TEST(ZenityDialogs, TheChooserIsAskedByItsArgumentsWithTheFilterAndName) {
  const prompts::DialogRequest request{prompts::DialogRequest::Mode::Save, reconstruction_filter(),
                                       "garden.zuvo", std::nullopt};
  EXPECT_EQ(
      prompts::zenity_argv(request),
      (std::vector<std::string>{"zenity", "--file-selection", "--save", "--confirm-overwrite",
                                "--filename=garden.zuvo", "--file-filter=VyO Reconstruction | *.zuvo"}));
  // Opening drops --save and --confirm-overwrite, and with no suggested name there is no
  // --filename either.
  const prompts::DialogRequest open{prompts::DialogRequest::Mode::Open,
                                    prompts::DialogFilter{"SIFT index", {"kdf"}}, std::nullopt, std::nullopt};
  EXPECT_EQ(prompts::zenity_argv(open),
            (std::vector<std::string>{"zenity", "--file-selection", "--file-filter=SIFT index | *.kdf"}));
}

}  // namespace
}  // namespace vyo_explorer::app::save
