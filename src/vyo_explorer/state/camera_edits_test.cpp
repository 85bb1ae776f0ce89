/*
 * Exercises camera moves at two levels: `AppState::move_camera` called directly, and the camera
 * lock driving it through `lock_host` with key presses. Each test compares three effects, namely
 * the history's versions, the Action Log rows and the pose stored in the current version.
 * `m.rows()` hands back the rows logged since it was last called, so tests call it after setup to
 * discard what came before. Refusals are checked for exactly one row each, which matters because
 * the lock passes on errors that the move has already logged.
 */
#include "vyo_explorer/state/camera_edits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "orvane_core/edit/move_camera/move_camera.hpp"
#include "orvane_core/geometry/resect_images/held_out.hpp"
#include "orvane_core_base/numeric/readable.hpp"
#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"

namespace vyo_explorer::state {
namespace {

namespace rc = orvane_core::reconstruction;
using testing::four_cameras;
using testing::top_phases;
using orvane_core_base::geometry::Se3Transform;
using orvane_core_base::readable::Readable;
using testing::Rows;
using testing::Viewer;

// The camera-from-world centre of an image.
std::array<double, 3> camera_centre(const rc::ZuvoReconstruction& r, std::size_t image) {
  const auto t = orvane_core::edit::move_camera::pose_of(r, image).translation;
  return t;
}

TEST(ResectTexts, BasenameTakesTheLastComponentOfEitherSlash) {
  // Whichever slash comes last decides, even when both kinds are mixed. A trailing slash leaves an
  // empty name, as does empty input.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b/c.jpg", "c.jpg"}, {"a\\b\\c.jpg", "c.jpg"}, {"a/b\\c.jpg", "c.jpg"}, {"a\\b/c.jpg", "c.jpg"},
      {"c.jpg", "c.jpg"},     {"dir/", ""},             {"", ""}};
  for (const auto& [name, base] : cases) EXPECT_EQ(resect::basename(name), base) << name;
  EXPECT_EQ(resect::failure_message("c.jpg", "scene (2)", "why."), "Resect c.jpg in scene (2) refused: why.");
}

TEST(MoveCamera, KnownMovePushesOneVersionWithItsLabelAndRow) {
  Viewer m;
  const auto id = m.app.append_node(SceneNode::from_path("/data/four.zuvo", four_cameras()));
  m.rows();
  // A copy, because the scene scale further down has to come from the values before the move.
  const rc::ZuvoReconstruction before = m.node(id).recon();
  auto pose = orvane_core::edit::move_camera::pose_of(before, 1);
  Se3Transform target = pose;
  // The offsets 0.3 and -0.4 give a length of sqrt(0.09 + 0.16) = 0.5, the number the label has to
  // show.
  target.translation[0] += 0.3;
  target.translation[1] -= 0.4;  // 0.5 units away
  const auto serial_before = m.node(id).history.current_version().serial;
  ASSERT_EQ(m.app.move_camera(id, 1, target), std::nullopt);
  const auto& h = m.node(id).history;
  ASSERT_EQ(h.versions.size(), 2u);
  const auto serial_after = h.current_version().serial;

  // Follows the label's two forms: 0.5 divided by the scale when the scene has one, the bare 0.5
  // otherwise.
  const auto scale = orvane_core::geometry::resect_images::scene_scale(before);
  const std::string distance =
      scale ? Readable{0.5 / *scale}.to_string(3) + " scene units" : Readable{0.5}.to_string(4);
  const std::string label_start = "Moved camera cam_b.jpg (four): 0.00 deg, " + distance;
  // Only the start is compared, because the label may go on with a count of re-solved points.
  EXPECT_EQ(h.current_version().label.substr(0, label_start.size()), label_start);
  EXPECT_EQ(h.current_version().label.find("residual"), std::string::npos) << "the residual belongs to the row";
  const auto rows = m.rows();
  ASSERT_EQ(rows.size(), 1u);
  const std::string text = rows[0];
  // The 6 is the length of "edit: ", the prefix that stands before the version label in a listed
  // row.
  EXPECT_EQ(text.substr(0, 6 + h.current_version().label.size()), "edit: " + h.current_version().label);
  EXPECT_NE(text.find(", residual "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" px (" + serial_before.text() + " → " + serial_after.text() + ")")) << text;
  // No "materialise" phase is expected, since this node has no overlay edits.
  EXPECT_EQ(top_phases(m.last_row()), (std::vector<std::string>{"move camera", "row map", "push version"}));

  const auto c = camera_centre(m.node(id).recon(), 1);
  EXPECT_NEAR(c[0], pose.translation[0] + 0.3, 1e-9);
  EXPECT_NEAR(c[1], pose.translation[1] - 0.4, 1e-9);
  EXPECT_NEAR(c[2], pose.translation[2], 1e-9);

  // Undo gives the old pose back and keeps the move's row.
  ASSERT_EQ(m.app.undo(id), std::nullopt);
  const auto back = camera_centre(m.node(id).recon(), 1);
  EXPECT_NEAR(back[1], pose.translation[1], 1e-12);
  // Undo logs a row of its own, so the move's row is now the last but one. Entries hold no kind
  // prefix, hence `substr(6)`.
  EXPECT_EQ(m.app.action_log.entries()[m.app.action_log.entries().size() - 2].text, text.substr(6));
}

TEST(MoveCamera, WithoutInlineKeypointsTheRowHasNoResidualClause) {
  Viewer m;
  auto pose = orvane_core::edit::move_camera::pose_of(m.node(m.a).recon(), 0);
  Se3Transform target = pose;
  target.translation[2] += 1.0;
  ASSERT_EQ(m.app.move_camera(m.a, 0, target), std::nullopt);
  const auto rows = m.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].find("residual"), std::string::npos) << rows[0];
  const auto& label = m.node(m.a).history.current_version().label;
  // The whole row is compared here: label and version step, with nothing between them.
  EXPECT_EQ(rows[0], fmt::format("edit: {} (v{} → v{})", label, m.node(m.a).history.versions[0].serial.value,
                                 m.node(m.a).history.current_version().serial.value));
}

TEST(MoveCamera, RefusalsAreLoggedOnceAndChangeNothing) {
  Viewer m;
  const auto id = m.app.append_node(SceneNode::from_path("/data/four.zuvo", four_cameras()));
  m.rows();
  const auto pose = orvane_core::edit::move_camera::pose_of(m.node(id).recon(), 2);
  const Se3Transform same = pose;
  Se3Transform not_finite = same;
  not_finite.translation[0] = NAN;

  auto unposed = four_cameras();
  // Leaves image 2 without a pose, so a finite target is refused because of the image and not
  // because of the target.
  unposed.image_table.images[2].quaternion_wxyz = {NAN, NAN, NAN, NAN};
  const auto u = m.app.append_node(SceneNode::from_path("/data/unposed.zuvo", std::move(unposed)));
  m.rows();

  struct Case {
    ReconId node;
    std::uint32_t image;
    Se3Transform pose;
    std::string sentence_start;
  };
  // The first two cases are refused before the core move and give a bare sentence; image 4 is one
  // past the last of the four. The other two come from the core, so they start with the image and
  // node names, and only that start is compared.
  const std::vector<Case> cases = {
      {ReconId{999999}, 0, same, "That reconstruction is no longer loaded."},
      {id, 4, same, "That image is no longer in the reconstruction."},
      {id, 2, not_finite, "Cannot move cam_c.jpg (four): "},
      {u, 2, same, "Cannot move cam_c.jpg (unposed): "},
  };
  for (const auto& c : cases) {
    const auto got = m.app.move_camera(c.node, c.image, c.pose);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->starts_with(c.sentence_start)) << *got;
    // The logged text must equal the returned sentence, and one row means that nobody logged it
    // twice.
    EXPECT_EQ(m.rows(), Rows{"failed edit: " + *got});
    // A refusal is logged directly and not through the timed edit, so its row carries no phases.
    EXPECT_TRUE(m.last_row().details.empty());
  }
  EXPECT_EQ(m.node(id).history.versions.size(), 1u);
  EXPECT_EQ(m.node(u).history.versions.size(), 1u);
}

TEST(MoveCamera, BusyNodeRefusesOnceWhileAnotherNodeMoves) {
  Viewer m;
  // Shared with the task's closure, so the flag lives as long as either side needs it.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  ASSERT_EQ(m.app.start_background_task(background::operations::BUNDLE_ADJUST, m.a,
                                        [gate](const orvane_progress::Progress&) -> background::Finished {
                                          while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                          // Reports no change, so the task itself adds no version
                                          // to the history.
                                          return background::Unchanged{"done"};
                                        }),
            std::nullopt);
  m.rows();
  const auto pose = orvane_core::edit::move_camera::pose_of(m.node(m.a).recon(), 0);
  Se3Transform target = pose;
  target.translation[0] += 1.0;
  EXPECT_EQ(m.app.move_camera(m.a, 0, target), "a is busy: Bundle adjust is still running.");
  EXPECT_EQ(m.rows(), Rows{"failed edit: a is busy: Bundle adjust is still running."});
  // Being busy applies per node: `m.b` can move while `m.a` waits.
  EXPECT_EQ(m.app.move_camera(m.b, 0, target), std::nullopt);
  EXPECT_EQ(m.node(m.b).history.versions.size(), 2u);
  // Must be set before `land`, because the task cannot finish while the flag is false.
  gate->store(true);
  m.land();
}

TEST(MoveCamera, OverlayEditsAreMaterialisedFirstAndTheSelectionFollows) {
  Viewer m;
  // The deletion stays an overlay edit on the version, which is what forces the move to
  // materialise first.
  ASSERT_EQ(m.app.delete_point(m.a, 0), std::nullopt);
  m.app.select_point(m.a, 5);
  m.rows();
  const auto pose = orvane_core::edit::move_camera::pose_of(m.node(m.a).recon(), 3);
  Se3Transform target = pose;
  target.translation[0] += 0.25;
  ASSERT_EQ(m.app.move_camera(m.a, 3, target), std::nullopt);
  EXPECT_EQ(top_phases(m.last_row()),
            (std::vector<std::string>{"materialise", "move camera", "row map", "push version"}));
  const auto& step = m.node(m.a).history.steps.back();
  ASSERT_TRUE(std::holds_alternative<rc::PointMap::Chain>(step.map.value));
  // One map for the materialising and one for the move.
  EXPECT_EQ(std::get<rc::PointMap::Chain>(step.map.value).maps.size(), 2u);
  // Point 0 is gone from the materialised value, so point 5 is now row 4.
  ASSERT_TRUE(m.app.selected_point.has_value());
  EXPECT_EQ(*m.app.selected_point, (PointRef{m.a, 4}));
}

// The viewport the lock works on, looking through one image.
struct LockedViewport {
  viewer_3d::camera::ViewportCamera camera;
  std::optional<viewer_3d::CameraView> view;
  viewer_3d::CameraAnimation animation;
  // A reference to the application's own lock, so tests can watch it through `m.app.camera_lock`.
  std::optional<camera_lock::CameraLock>& lock;
  explicit LockedViewport(AppState& app) : lock(app.camera_lock) {}
  // The returned state refers to this object's members: tests build it once, then change `view`
  // and `camera` and expect the lock to see it. The object must therefore outlive the state.
  camera_lock::LockViewport state() { return {lock, viewer_3d::ViewportMotion{camera, view, animation}}; }
  void look_through(ReconId node, std::uint32_t image) {
    view = viewer_3d::CameraView{orvane_core_base::geometry::RotQuaternion{}, node.value, image};
  }
};

void expect_pose_near(const Se3Transform& a, const Se3Transform& b, double tolerance) {
  // A quaternion and its negative describe the same rotation, so the absolute dot product is
  // compared with 1.
  EXPECT_NEAR(std::abs(a.rotation.w * b.rotation.w + a.rotation.x * b.rotation.x + a.rotation.y * b.rotation.y +
                       a.rotation.z * b.rotation.z),
              1.0, tolerance);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a.translation[i], b.translation[i], tolerance) << i;
}

constexpr camera_lock::LockKeys kM{.m = true};
constexpr camera_lock::LockKeys kEnter{.enter = true};
constexpr camera_lock::LockKeys kEscape{.escape = true};

TEST(CameraLockOnAppState, EnterCommitAndCancelWriteTheirRowsAndVersions) {
  Viewer m;
  const auto id = m.app.append_node(SceneNode::from_path("/data/four.zuvo", four_cameras()));
  // A display transform, so that the pose passes through it on the way in and out.
  Se3Transform display;
  display.rotation = *orvane_core_base::geometry::RotQuaternion::from_axis_angle({0.0, 0.0, 1.0}, 0.7);
  display.translation = {2.0, -1.0, 0.5};
  display.scale = 3.0;
  ASSERT_EQ(m.app.set_node_transform(id, display), std::nullopt);
  m.rows();
  const auto host = lock_host(m.app);
  LockedViewport vp(m.app);
  auto st = vp.state();
  vp.look_through(id, 1);
  // Counted after the display transform was set, so the checks below hold whether or not that step
  // added a version.
  const std::size_t versions = m.node(id).history.versions.size();
  const Se3Transform stored = orvane_core::edit::move_camera::pose_of(m.node(id).recon(), 1);

  // M enters, M again without moving writes nothing new to the history.
  EXPECT_EQ(camera_lock::handle_keys(st, host, kM), std::nullopt);
  ASSERT_TRUE(m.app.camera_lock.has_value());
  EXPECT_EQ(m.app.camera_lock->node, id.value);
  EXPECT_EQ(m.app.camera_lock->called_out.size(), 25u);
  EXPECT_EQ(m.rows(), Rows{"view: Moving the camera of cam_b.jpg (four)"});
  // Nothing has moved yet, so converting the viewport back through the display transform must
  // return the stored pose.
  expect_pose_near(camera_lock::pending_pose(vp.camera, *host.find_node(id.value)), stored, 1e-12);
  // The second M ends the lock without a commit, as the pose is unchanged: a view row and no node
  // id.
  EXPECT_EQ(camera_lock::handle_keys(st, host, kM), std::nullopt);
  EXPECT_FALSE(m.app.camera_lock.has_value());
  EXPECT_EQ(m.rows(), Rows{"view: cam_b.jpg (four) was not moved"});
  EXPECT_EQ(m.node(id).history.versions.size(), versions);

  // A real move: one version and the move's one row, the image at the pose the viewport had.
  camera_lock::handle_keys(st, host, kM);
  m.rows();
  vp.camera.fly_move(0.6, -0.3, 0.2);
  vp.camera.orbit(3.0, 1.0);
  // Read before the commit, as this is the pose the image has to end up with.
  const Se3Transform pending = camera_lock::pending_pose(vp.camera, *host.find_node(id.value));
  const auto parent = m.node(id).history.current_version().serial;
  // A commit that creates a version returns the node's id, unlike the unmoved exit above.
  EXPECT_EQ(camera_lock::handle_keys(st, host, kEnter), std::optional<std::uint32_t>(id.value));
  EXPECT_FALSE(m.app.camera_lock.has_value());
  ASSERT_EQ(m.node(id).history.versions.size(), versions + 1);
  const auto& current = m.node(id).history.current_version();
  const auto rows = m.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with("edit: " + current.label + ", residual ")) << rows[0];
  EXPECT_TRUE(rows[0].ends_with(" px (" + parent.text() + " → " + current.serial.text() + ")")) << rows[0];
  EXPECT_TRUE(current.label.starts_with("Moved camera cam_b.jpg (four): ")) << current.label;
  expect_pose_near(orvane_core::edit::move_camera::pose_of(m.node(id).recon(), 1), pending, 1e-9);
  // The display transform is carried over, so the viewport still sits on the new pose.
  expect_pose_near(camera_lock::pending_pose(vp.camera, *host.find_node(id.value)), pending, 1e-12);

  // Escape puts the viewport back at the pose of the version now shown, writing only its row.
  camera_lock::handle_keys(st, host, kM);
  m.rows();
  vp.camera.fly_move(-2.0, 1.0, 0.0);
  // Cancelling returns the viewport to the committed pose, still held in `pending`, and adds no
  // version.
  EXPECT_EQ(camera_lock::handle_keys(st, host, kEscape), std::nullopt);
  EXPECT_EQ(m.rows(), Rows{"view: Cancelled the camera move of cam_b.jpg (four)"});
  EXPECT_EQ(m.node(id).history.versions.size(), versions + 1);
  expect_pose_near(camera_lock::pending_pose(vp.camera, *host.find_node(id.value)), pending, 1e-12);

  // Undo, then the re-snap: the view follows the image's pose in the version now shown.
  ASSERT_EQ(m.app.undo(id), std::nullopt);
  m.rows();
  // Undo alone changes the stored pose and not the viewport. The re-snap moves the view and must
  // not log anything.
  camera_lock::resnap_camera_view(st, host);
  expect_pose_near(camera_lock::pending_pose(vp.camera, *host.find_node(id.value)), stored, 1e-12);
  EXPECT_TRUE(m.rows().empty());
}

TEST(CameraLockOnAppState, EachRefusedCommitIsOneFailedRow) {
  Viewer m;
  const auto host = lock_host(m.app);
  LockedViewport vp(m.app);
  auto st = vp.state();
  vp.look_through(m.a, 0);

  // The move refused as busy: only the move's own row, no version, the lock gone.
  ASSERT_EQ(camera_lock::enter(st, host), std::nullopt);
  m.rows();
  vp.camera.fly_move(1.0, 0.0, 0.0);
  // Made busy only after the lock was entered and the camera moved, so it is the commit that gets
  // refused.
  auto gate = testing::hold_busy(m, m.a);
  EXPECT_EQ(camera_lock::handle_keys(st, host, kEnter), std::nullopt);
  // A refused commit still ends the lock, and the pending move is given up.
  EXPECT_FALSE(m.app.camera_lock.has_value());
  // `move_camera` has logged the refusal already, so a second row here would mean that the lock
  // logged it again.
  EXPECT_EQ(m.rows(), Rows{"failed edit: a is busy: Bundle adjust is still running."});
  EXPECT_EQ(m.node(m.a).history.versions.size(), 1u);
  gate->store(true);
  m.land();
  m.rows();

  // The same through an implicit exit.
  ASSERT_EQ(camera_lock::enter(st, host), std::nullopt);
  vp.camera.fly_move(1.0, 0.0, 0.0);
  m.rows();
  gate = testing::hold_busy(m, m.a);
  // Leaving implicitly also tries to commit the moved pose, so it meets the same refusal and must
  // leave the same single row.
  EXPECT_EQ(camera_lock::exit_implicitly_for(st, host, m.a.value), std::nullopt);
  EXPECT_EQ(m.rows(), Rows{"failed edit: a is busy: Bundle adjust is still running."});
  gate->store(true);
  m.land();
  m.rows();

  // A commit after the locked node was closed, and one without a lock.
  ASSERT_EQ(camera_lock::enter(st, host), std::nullopt);
  ASSERT_EQ(m.app.close_node(m.a), std::nullopt);
  m.rows();
  // Closing the node left the lock in place. This commit fails on the missing node and clears the
  // lock, which is why the next one reports that no camera is being moved.
  EXPECT_EQ(camera_lock::commit(st, host).error(), "That reconstruction is no longer loaded.");
  EXPECT_EQ(m.rows(), Rows{"failed edit: That reconstruction is no longer loaded."});
  EXPECT_EQ(camera_lock::commit(st, host).error(), "No camera is being moved.");
  EXPECT_EQ(m.rows(), Rows{"failed edit: No camera is being moved."});
}

}  // namespace
}  // namespace vyo_explorer::state
