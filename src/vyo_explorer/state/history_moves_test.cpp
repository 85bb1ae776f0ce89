/*
 * Drives undo, redo and jumps through a Viewer model holding two nodes, a and b, and checks three
 * results of each move: the sentence returned, the rows logged and what stays selected. A move
 * that succeeds returns nullopt; a refusal returns its sentence. Calling rows() takes the rows
 * gathered so far, so a bare call before a step discards the setup's rows. History is made with
 * delete_point and delete_image, since each adds a version to move across.
 */
#include <gtest/gtest.h>

#include "vyo_explorer/background/test_model.hpp"

namespace vyo_explorer::state {
namespace {

namespace rc = orvane_core::reconstruction;
using document::VersionSerial;
using testing::Viewer;
using testing::Rows;

VersionSerial current(Viewer& m, ReconId id) { return m.node(id).history.current_version().serial; }

TEST(HistoryMoves, UndoAndRedoAtTheEndsRefuseUnlogged) {
  Viewer m;
  EXPECT_EQ(m.app.undo(m.a), "Nothing to undo in a.");
  EXPECT_EQ(m.app.redo(m.a), "Nothing to redo in a.");
  ASSERT_EQ(m.app.delete_point(m.a, 3), std::nullopt);
  ASSERT_EQ(m.app.undo(m.a), std::nullopt);
  // Editing after an undo replaces the version that redo would have reached, so the redo below has
  // nowhere to go.
  ASSERT_EQ(m.app.delete_point(m.a, 4), std::nullopt);
  EXPECT_EQ(m.app.redo(m.a), "Nothing to redo in a.") << "the new edit dropped the redo tail";
  EXPECT_EQ(m.app.undo(ReconId{987654}), "That reconstruction is no longer loaded.");
  // Discards the rows of the two deletions and the undo, leaving the next check to see the refusal
  // alone.
  m.rows();
  EXPECT_EQ(m.app.redo(m.a), "Nothing to redo in a.");
  EXPECT_EQ(m.rows(), Rows{}) << "refusals are the caller's to log";
}

TEST(HistoryMoves, RowsNameTheMoveAndBothSerials) {
  Viewer m;
  const auto v1 = current(m, m.a);
  ASSERT_EQ(m.app.delete_point(m.a, 3), std::nullopt);
  const auto v2 = current(m, m.a);
  m.rows();
  ASSERT_EQ(m.app.undo(m.a), std::nullopt);
  ASSERT_EQ(m.app.redo(m.a), std::nullopt);
  // Both rows carry the label of the deletion: undo names the version it leaves, redo the one it
  // reaches. The serials run from the version left to the one reached, so they swap between the
  // rows.
  EXPECT_EQ(m.rows(), (Rows{fmt::format("edit: Undo: Deleted point 3 in a ({} → {})", v2.text(), v1.text()),
                            fmt::format("edit: Redo: Deleted point 3 in a ({} → {})", v1.text(), v2.text())}));
  // The row also keeps the timed phases of the move, the outermost first.
  const auto& details = m.last_row().details;
  ASSERT_FALSE(details.empty());
  EXPECT_EQ(std::get<progress::Phase>(details.front()).name, "redo");
}

TEST(HistoryMoves, PointSelectionFollowsAcrossMoves) {
  Viewer m;
  m.app.select_point(m.a, 5);
  ASSERT_EQ(m.app.delete_point(m.a, 5), std::nullopt);
  EXPECT_FALSE(m.app.selected_point) << "deleting the selected point clears it";
  ASSERT_EQ(m.app.undo(m.a), std::nullopt);
  EXPECT_FALSE(m.app.selected_point) << "undo does not bring it back";

  // Point 7 is not the one deleted, so the step's map carries it both ways with its index
  // unchanged.
  m.app.select_point(m.a, 7);
  ASSERT_EQ(m.app.redo(m.a), std::nullopt);
  EXPECT_EQ(m.app.selected_point, (PointRef{m.a, 7}));
  ASSERT_EQ(m.app.undo(m.a), std::nullopt);
  EXPECT_EQ(m.app.selected_point, (PointRef{m.a, 7}));
}

TEST(HistoryMoves, JumpsAcrossManyVersions) {
  Viewer m;
  // serials[k] is the version after deleting points 0 to k - 1, so eight deletions give nine
  // entries, with serials[0] the version before them.
  std::vector<VersionSerial> serials{current(m, m.a)};
  for (std::uint32_t p = 0; p < 8; ++p) {
    ASSERT_EQ(m.app.delete_point(m.a, p), std::nullopt);
    serials.push_back(current(m, m.a));
  }
  const auto& h = m.node(m.a).history;
  m.rows();
  ASSERT_EQ(m.app.jump_to_version(m.a, serials[3]), std::nullopt);
  // Five steps back, from 8 to 3, write a single row, named after version 3.
  EXPECT_EQ(m.rows(), Rows{fmt::format("edit: Go to: {} ({} → {})", h.versions[3].label, serials[8].text(),
                                       serials[3].text())});
  EXPECT_EQ(h.cursor, 3u);
  EXPECT_EQ(m.app.jump_to_version(m.a, serials[3]), serials[3].text() + " is already what a shows.");
  EXPECT_EQ(m.app.jump_to_version(m.a, current(m, m.b)), current(m, m.b).text() + " is not a version of a.");

  // A point deleted at one step of the way stays unselected.
  m.app.select_point(m.a, 5);
  // The way from 3 to 8 deletes points 3 to 7. Point 5 goes at the step from serials[5] to
  // serials[6], and the later steps do not select it again.
  ASSERT_EQ(m.app.jump_to_version(m.a, serials[8]), std::nullopt);
  EXPECT_FALSE(m.app.selected_point);

  // Released versions block moves across them.
  m.node(m.a).history.versions[4].edited.reset();
  EXPECT_EQ(m.app.jump_to_version(m.a, serials[2]),
            "Cannot go to " + serials[2].text() +
                ": its value, or one on the way to it, was released to keep a inside the history budget.");
  // From cursor 8 this passes versions 5 to 8, none of them released. Undo from 5 would land on
  // the released version 4, so it is refused as if history ended there.
  ASSERT_EQ(m.app.jump_to_version(m.a, serials[5]), std::nullopt);
  EXPECT_EQ(m.app.undo(m.a), "Nothing to undo in a.");
}

TEST(HistoryMoves, BusyNodeRefusesOthersMove) {
  Viewer m;
  ASSERT_EQ(m.app.delete_point(m.a, 1), std::nullopt);
  ASSERT_EQ(m.app.delete_point(m.b, 1), std::nullopt);
  // Holds the task running until the test has seen the refusals. It is atomic because the task may
  // read it on another thread, and shared so the lambda keeps it alive.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  ASSERT_EQ(m.app.start_background_task(background::operations::BUNDLE_ADJUST, m.a,
                                        [gate](const orvane_progress::Progress&) -> background::Finished {
                                          while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                          return background::Unchanged{"done"};
                                        }),
            std::nullopt);
  EXPECT_EQ(m.app.undo(m.a), "a is busy: Bundle adjust is still running.");
  EXPECT_EQ(m.app.delete_point(m.a, 2), "a is busy: Bundle adjust is still running.");
  EXPECT_EQ(m.app.delete_image(m.a, 2), "a is busy: Bundle adjust is still running.");
  // Busy applies to one node: b can still be undone while a runs its task.
  EXPECT_EQ(m.app.undo(m.b), std::nullopt);
  // The task loops until it reads true, so the gate has to open before the result is landed.
  gate->store(true);
  m.land();
}

TEST(HistoryMoves, ImageSelectionIsFoundAgainByName) {
  Viewer m;
  m.app.select_image(ImageRef{m.a, 5});
  // Removing image 2 shifts the later ones down by one, so image 5 becomes 4.
  ASSERT_EQ(m.app.delete_image(m.a, 2), std::nullopt);
  EXPECT_EQ(m.app.selected_image, (ImageRef{m.a, 4})) << "the same photograph, renumbered";
  ASSERT_EQ(m.app.undo(m.a), std::nullopt);
  EXPECT_EQ(m.app.selected_image, (ImageRef{m.a, 5}));
  EXPECT_EQ(m.app.selected_camera,
            (CameraRef{m.a, m.node(m.a).recon().image_table.images[5].camera_index}));

  // An image that does not exist in the version reached is cleared; a camera beyond the count too.
  ASSERT_EQ(m.app.redo(m.a), std::nullopt);
  m.app.select_image(ImageRef{m.a, 2});
  m.app.selected_camera = CameraRef{m.a, 99};
  // Called directly with a name no image has, to reach the path that clears. Camera 99 is dropped
  // there because it is beyond the camera count.
  m.app.follow_image_selection(m.a, std::string("no such image"));
  EXPECT_FALSE(m.app.selected_image);
  EXPECT_FALSE(m.app.selected_camera);
}

TEST(HistoryMoves, MovesClearTheNodesBenchObservations) {
  Viewer m;
  ASSERT_EQ(m.app.delete_point(m.a, 1), std::nullopt);
  // Both the bench observation and the hovered point belong to a, the node being moved. State of
  // another node would be kept.
  m.app.bench_observation_selection = BenchObservationSelection{{0, 1}, 1, m.a};
  m.app.hovered_point = PointRef{m.a, 3};
  ASSERT_EQ(m.app.undo(m.a), std::nullopt);
  EXPECT_FALSE(m.app.bench_observation_selection);
  EXPECT_FALSE(m.app.hovered_point);
}

}  // namespace
}  // namespace vyo_explorer::state
