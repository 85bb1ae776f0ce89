/*
 * Retriangulates single points in small scenes built in memory, and checks the returned sentence,
 * the log rows, the history and the selection together. Viewer::rows hands over what was logged
 * since it was last called, so a call whose result is dropped clears the log before the step under
 * test. The cases cover refusals, a point that moves to a new index, a point that stays where it
 * was, and a node held busy by a background task.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"

namespace vyo_explorer::state {
namespace {

namespace rc = orvane_core::reconstruction;
using testing::four_cameras;
using testing::step_text;
using testing::top_phases;
using testing::Rows;
using testing::Viewer;

TEST(RetriangulatePoint, RefusalsAreLoggedOnceInOrder) {
  Viewer m;
  const auto id = m.app.append_node(SceneNode::from_path("/data/four.zuvo", four_cameras()));
  auto unposed = four_cameras();
  // A quaternion of NaNs stands for an image without a pose, so no camera of this scene can take
  // part in a solve.
  for (auto& im : unposed.image_table.images) im.quaternion_wxyz = {NAN, NAN, NAN, NAN};
  const auto u = m.app.append_node(SceneNode::from_path("/data/unposed.zuvo", std::move(unposed)));
  // Sift indexes without keypoints, and no pose either: the observation check comes first.
  auto sift = rc::demo(24);
  for (auto& im : sift.image_table.images) im.quaternion_wxyz = {NAN, NAN, NAN, NAN};
  const auto s = m.app.append_node(SceneNode::from_path("/data/sift.zuvo", std::move(sift)));
  // Leaves index 3 dead for the last case below. It also pushes a version, which is why this node
  // ends with two versions and the other two with one.
  ASSERT_EQ(m.app.delete_point(id, 3), std::nullopt);
  m.rows();

  const std::vector<std::tuple<ReconId, std::uint32_t, std::string>> cases = {
      {ReconId{999999}, 0, "That reconstruction is no longer loaded."},
      {s, 1,
       "Cannot retriangulate point 1: This reconstruction's observations are .sift feature indexes with no inline "
       "keypoints, and retriangulation needs a pixel per observation."},
      {u, 2, "Cannot retriangulate point 2: No image of this reconstruction carries a pose."},
      {id, 3, "Cannot retriangulate point 3: no live point at index 3"},
  };
  for (const auto& [node, point, sentence] : cases) {
    EXPECT_EQ(m.app.retriangulate_point(node, point), sentence);
    EXPECT_EQ(m.rows(), Rows{"failed edit: " + sentence});
    // Holds for the dead point too, although its refusal comes from inside the "retriangulate"
    // phase: a failed edit's row carries no phases.
    EXPECT_TRUE(m.last_row().details.empty());
  }
  EXPECT_EQ(m.node(id).history.versions.size(), 2u);
  EXPECT_EQ(m.node(u).history.versions.size(), 1u);
  EXPECT_EQ(m.node(s).history.versions.size(), 1u);
}

TEST(RetriangulatePoint, SolvesOnePointAndPushesEvenWhenItStays) {
  Viewer m;
  const auto id = m.app.append_node(SceneNode::from_path("/data/four.zuvo", four_cameras(true)));
  m.rows();

  // A point seen four times is solved again close to where the pixels put it, as a new point after the
  // 26 the file holds; the selection follows it there.
  const auto old_position = m.node(id).recon().point_set.points[7].position_xyzw;
  m.app.select_point(id, 7);
  m.rows();
  ASSERT_EQ(m.app.retriangulate_point(id, 7), std::nullopt);
  auto rows = m.rows();
  ASSERT_EQ(rows.size(), 1u);
  const std::string label = "Retriangulated point 7 in four";
  EXPECT_EQ(m.node(id).history.current_version().label, label);
  // Only the two ends of the row are compared, since the text between them is the solver's own
  // account of the outcome.
  EXPECT_TRUE(rows[0].starts_with("edit: " + label + ": ")) << rows[0];
  EXPECT_TRUE(rows[0].ends_with(", now point 26 " + step_text(m.node(id)))) << rows[0];
  EXPECT_EQ(m.app.selected_point, (PointRef{id, 26}));
  EXPECT_EQ(top_phases(m.last_row()), (std::vector<std::string>{"retriangulate", "push version"}));
  const auto view = m.node(id).edited().point(26);
  ASSERT_TRUE(view.has_value());
  const auto now = view->point().position_xyzw;
  // The new position is divided by its w while the old one is used as it stands, so the comparison
  // takes the old w to be 1. Each axis may differ by 0.05.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(now[k] / now[3], old_position[k], 0.05);

  // A point only one image sees is left where it was, and the edit still makes a version.
  m.app.select_point(id, 25);
  m.rows();
  // Counted after the first edit, so that the check below sees just the version this edit adds.
  const auto versions = m.node(id).history.versions.size();
  ASSERT_EQ(m.app.retriangulate_point(id, 25), std::nullopt);
  EXPECT_EQ(m.node(id).history.versions.size(), versions + 1);
  EXPECT_EQ(m.rows(), Rows{"edit: Retriangulated point 25 in four: too few observations to place, so left where it "
                           "was " + step_text(m.node(id))});
  // The point kept its index, so the selection stays at 25 and the row above has no "now point"
  // part.
  EXPECT_EQ(m.app.selected_point, (PointRef{id, 25}));
}

TEST(RetriangulatePoint, BusyNodeRefusesWithTheBusySentence) {
  Viewer m;
  const auto id = m.app.append_node(SceneNode::from_path("/data/four.zuvo", four_cameras()));
  // Shared with the task, which may outlive this scope's own use of it. While it is false the task
  // keeps looping, so the node is certain to be busy when the edit is tried.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  ASSERT_EQ(m.app.start_background_task(background::operations::BUNDLE_ADJUST, id,
                                        [gate](const orvane_progress::Progress&) -> background::Finished {
                                          while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                          return background::Unchanged{"done"};
                                        }),
            std::nullopt);
  m.rows();
  // Comes without the "Cannot retriangulate point 0" opening, because the lookup of the node
  // refuses before the point is considered.
  EXPECT_EQ(m.app.retriangulate_point(id, 0), "four is busy: Bundle adjust is still running.");
  EXPECT_EQ(m.rows(), Rows{"failed edit: four is busy: Bundle adjust is still running."});
  // Opened before landing the task, which cannot finish while the gate is shut.
  gate->store(true);
  m.land();
}

}  // namespace
}  // namespace vyo_explorer::state
