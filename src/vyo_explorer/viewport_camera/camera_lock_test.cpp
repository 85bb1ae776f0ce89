/*
 * Runs the lock against a small scene built by hand. two_images makes the reconstruction,
 * FakeScene serves it through a LockHost and logs rows and moves, and Viewport owns the state that
 * a LockViewport refers to. The tests play the part of the frame loop: they send keys or call the
 * lock's functions, shift the viewport camera directly, then check the lock, the camera and both
 * logs. The fake host logs a move without changing the reconstruction, so entering again after a
 * commit starts from the same stored pose.
 */
#include "vyo_explorer/viewport_camera/camera_lock.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <numbers>

namespace vyo_explorer::camera_lock {
namespace camera_lock_tests {

using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core::camera::intrinsics::CameraModel;
using orvane_core::reconstruction::EditedReconstruction;
using orvane_core::reconstruction::EmbeddedPatches;
using orvane_core::reconstruction::ZuvoImage;
using orvane_core::reconstruction::ZuvoReconstruction;
using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Vec3;
using viewer_3d::CameraAnimation;
using viewer_3d::CameraView;
using viewer_3d::camera::ViewportCamera;

constexpr double kPi = std::numbers::pi;
// Marks an image as having no pose.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The angle is in radians. The result of from_axis_angle is dereferenced without a test, so the
// axis has to be one it accepts; the callers here pass unit axes.
RotQuaternion turn(const Vec3& axis, double angle) { return *RotQuaternion::from_axis_angle(axis, angle); }

// Images store the world-to-camera pose, so the translation is −(q·centre). With the identity
// rotation and centre (−1, 0, 0) it becomes (1, 0, 0).
ZuvoImage image_at(const std::string& name, const RotQuaternion& q, const Vec3& centre) {
  ZuvoImage im;
  im.name = name;
  im.quaternion_wxyz = {q.w, q.x, q.y, q.z};
  const Vec3 t = q.rotate_vector(centre);
  im.translation_xyz = {-t[0], -t[1], -t[2]};
  return im;
}

// Two images 2 apart (capture extent 1) looking down −Z with a pinhole of focal length 100, and four
// points: 0, 1 and 3 seen by image 0 with exact keypoints, 2 seen only by image 1.
std::shared_ptr<ZuvoReconstruction> two_images(bool second_posed = true) {
  auto r = std::make_shared<ZuvoReconstruction>();
  r->image_table.cameras.push_back(
      CameraIntrinsics{CameraModel{CameraModel::Pinhole{100.0, 100.0, 50.0, 50.0}}, 100, 100});
  r->image_table.images.push_back(image_at("shots\\day/one.jpg", RotQuaternion{}, {-1.0, 0.0, 0.0}));
  ZuvoImage second = image_at("two.jpg", RotQuaternion{}, {1.0, 0.0, 0.0});
  // One NaN coordinate is enough: refusal then rejects the image, and capture_extent leaves its
  // centre out. Point 2 keeps its observation in it.
  if (!second_posed) second.translation_xyz[1] = kNaN;
  r->image_table.images.push_back(second);
  auto& ps = r->point_set;
  const Vec3 pts[] = {{-1.0, 0.0, -5.0}, {0.0, 1.0, -4.0}, {1.0, -1.0, -6.0}, {-2.0, 0.5, -5.0}};
  std::vector<float> xy;
  // Each point gets one observation and one pixel pair in the same pass, so the observations,
  // their counts and the rows of xy stay in step.
  for (std::uint32_t p = 0; p < 4; ++p) {
    r->point_set.points.push_back({{pts[p][0], pts[p][1], pts[p][2], 1.0}});
    const std::uint32_t img = p == 2 ? 1u : 0u;
    ps.observations.push_back({img, p});
    ps.observation_counts.push_back(1);
    const double cx = img == 0 ? -1.0 : 1.0;
    // The cameras look down −Z, so points in front have negative z and the depth is its negation.
    const double depth = -pts[p][2];
    xy.push_back(static_cast<float>(50.0 + 100.0 * (pts[p][0] - cx) / depth));
    // The sign flips because pixel rows grow downwards while Y grows upwards. Point 1 at (0, 1,
    // −4) seen from x = −1 lands at column 50 + 100·1/4 = 75 and row 50 − 100·1/4 = 25.
    xy.push_back(static_cast<float>(50.0 - 100.0 * pts[p][1] / depth));
  }
  // Two digests for the two images, and an array of four rows by two columns that takes the eight
  // floats in xy.
  ps.observation_source =
      EmbeddedPatches{std::vector<orvane_core::reconstruction::DigestBytes>(2),
                      orvane_zuvo_format::NdArray<float>({ps.observations.size(), 2}, xy)};
  // Has to come last, once the images, points and observations it derives from are in place.
  r->rebuild_derived_fields();
  return r;
}

// Turn, offset and scale all differ from the identity, so code that leaves the node's transform
// out gives a different position. The scale of 2 also keeps world lengths apart from
// reconstruction lengths.
Se3Transform display() {
  Se3Transform t;
  t.rotation = turn({0.0, 0.0, 1.0}, 0.6);
  t.translation = {3.0, -1.0, 2.0};
  t.scale = 2.0;
  return t;
}

// Owns what LockNode only points to. Those raw pointers hold while the node stays in the map, so
// tests ask the host again after a load or an erase.
struct Node {
  std::shared_ptr<ZuvoReconstruction> recon;
  std::unique_ptr<EditedReconstruction> edited;
  std::string label;
  Se3Transform transform;
};

// The arguments of one accepted move, kept so that a test can compare the pose with the one it
// expected.
struct MoveCall {
  std::uint32_t node;
  std::uint32_t image;
  Se3Transform pose;
};

// The application state as the lock sees it: loaded nodes, the moves asked for and the rows written.
struct FakeScene {
  std::map<std::uint32_t, Node> nodes;
  // Rows from the lock and refusals from the fake host land in the same list, so a failure
  // recorded by both would show up as one row too many.
  std::vector<LockRow> rows;
  std::vector<MoveCall> moves;
  // While set, every move is refused with this sentence; reset it to accept moves again.
  std::optional<std::string> move_refusal;

  LockHost host() {
    // The callbacks capture this and search the map when called. A host made before load or erase
    // therefore sees the later state, but the scene must stay in place and outlive the host.
    return LockHost{[this](std::uint32_t id) -> std::optional<LockNode> {
                      const auto it = nodes.find(id);
                      if (it == nodes.end()) return std::nullopt;
                      return LockNode{id, it->second.label, it->second.recon.get(), it->second.edited.get(),
                                      it->second.transform};
                    },
                    [this](std::uint32_t node, std::uint32_t image,
                           const Se3Transform& pose) -> std::optional<std::string> {
                      if (move_refusal) {  // the application state writes its own refusal
                        rows.push_back({LockRow::Kind::Edit, true, *move_refusal});
                        return move_refusal;
                      }
                      // An accepted move adds no row and makes no new version. Row counts after a
                      // successful commit therefore include only what the lock itself wrote.
                      moves.push_back({node, image, pose});
                      return std::nullopt;
                    },
                    [this](const LockRow& row) { rows.push_back(row); }};
  }

  void load(std::uint32_t id, std::shared_ptr<ZuvoReconstruction> r, std::string label,
            Se3Transform t = display()) {
    // The edited form is built while r still holds the reconstruction; the next line moves r away.
    // Loading an id that is already in use replaces its node, which serves as a switch to another
    // version.
    auto edited = std::make_unique<EditedReconstruction>(r);
    nodes[id] = Node{std::move(r), std::move(edited), std::move(label), t};
  }
};

struct Viewport {
  ViewportCamera camera;
  std::optional<CameraView> view;
  CameraAnimation animation;
  std::optional<CameraLock> lock;
  // The state refers to the members here, so changes made through it appear in the Viewport, and
  // later calls to look_through are seen by a state taken earlier. The Viewport must outlive it.
  LockViewport state() { return LockViewport{lock, viewer_3d::ViewportMotion{camera, view, animation}}; }
  void look_through(std::uint32_t node, std::uint32_t image) {
    // Sets only the view. The camera stays where it was and the identity reference is a
    // placeholder until snap_to writes the real one.
    view = CameraView{RotQuaternion{}, node, image};
  }
};

void expect_row(const LockRow& row, LockRow::Kind kind, bool failed, const std::string& text) {
  EXPECT_EQ(row.kind, kind);
  EXPECT_EQ(row.failed, failed);
  EXPECT_EQ(row.text, text);
}

constexpr LockKeys kM{.m = true};
constexpr LockKeys kEnter{.enter = true};
constexpr LockKeys kEscape{.escape = true};

// One loaded node, id 1, labelled "scene", with the viewport looking through its image 0.
class CameraLockScene : public ::testing::Test {
 protected:
  CameraLockScene() {
    scene.load(1, two_images(), "scene");
    vp.look_through(1, 0);
  }
  // The declaration order counts: members are initialised from top to bottom, host is made from
  // scene, and st is made from vp. The constructor body loads the node afterwards, which works
  // because the host looks nodes up on each call.
  FakeScene scene;
  const LockHost host = scene.host();
  Viewport vp;
  LockViewport st = vp.state();
};

TEST(CameraLock, RefusalsComeInOrder) {
  FakeScene scene;
  // The second image has no pose, which the last refusal before the successful entry needs.
  scene.load(1, two_images(false), "scene");
  const LockHost host = scene.host();
  Viewport vp;

  auto st = vp.state();
  EXPECT_EQ(refusal(st, host), "Look through a camera first -- select an image and press Z");
  EXPECT_EQ(enter(st, host),
            "Cannot move the camera: Look through a camera first -- select an image and press Z.");
  // Node 9 was never loaded. The following steps each clear the obstacle just reported and run
  // into the next one.
  vp.look_through(9, 0);
  EXPECT_EQ(refusal(st, host), "That reconstruction is no longer loaded");
  // Index 2 equals the image count, the first value out of range.
  vp.look_through(1, 2);
  EXPECT_EQ(refusal(st, host), "That image is no longer in the reconstruction");
  vp.look_through(1, 1);
  EXPECT_EQ(refusal(st, host), "That image carries no pose to move");
  EXPECT_EQ(enter(st, host), "Cannot move the camera: That image carries no pose to move.");
  vp.look_through(1, 0);
  EXPECT_EQ(refusal(st, host), std::nullopt);
  EXPECT_EQ(enter(st, host), std::nullopt);
  // The view is still valid at this point, so the sentence shows that an existing lock is checked
  // before anything else.
  EXPECT_EQ(refusal(st, host), "A camera is already being moved; commit or cancel it first");
  EXPECT_EQ(enter(st, host),
            "Cannot move the camera: A camera is already being moved; commit or cancel it first.");
  // Only the successful entry wrote a row; the failed ones are the caller's to record.
  ASSERT_EQ(scene.rows.size(), 1u);
  expect_row(scene.rows[0], LockRow::Kind::View, false, "Moving the camera of one.jpg (scene)");
}

TEST(CameraLock, EnteringSnapsTheViewportToTheStoredPose) {
  FakeScene scene;
  scene.load(1, two_images(), "scene");
  // Deleted before entry, because the lock collects its samples and called-out points once, when
  // it is entered.
  ASSERT_TRUE(scene.nodes[1].edited->delete_point(3));
  const LockHost host = scene.host();
  Viewport vp;
  vp.look_through(1, 0);
  // An arbitrary value that must survive the snap, since snap_to does not touch the distance.
  vp.camera.camera.distance = 4.5;
  // Gives the camera an animation that entry has to stop; idle() is checked below.
  vp.animation = CameraAnimation::starting_from(vp.camera, 0.0);
  auto st = vp.state();
  ASSERT_EQ(enter(st, host), std::nullopt);

  ASSERT_TRUE(vp.lock);
  EXPECT_TRUE(vp.animation.idle());
  EXPECT_EQ(vp.camera.camera.distance, 4.5);
  // The image sits at (−1, 0, 0) looking down −Z; through the display transform its centre and axes move.
  const Se3Transform t = display();
  const Vec3 centre = t.apply_to_point({-1.0, 0.0, 0.0});
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(vp.camera.camera.position[i], centre[i], 1e-12);
  const Vec3 f = vp.camera.camera.forward();
  // A direction takes the display rotation but not its offset or scale. The 0.6 rad turn is about
  // Z, so this one remains (0, 0, −1).
  const Vec3 want_f = t.rotation.rotate_vector({0.0, 0.0, -1.0});
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(f[i], want_f[i], 1e-12);
  const Vec3 up = vp.camera.camera.up();
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(vp.camera.world_up[i], up[i], 1e-15);
  ASSERT_TRUE(vp.view);
  EXPECT_TRUE(vp.view->reference == vp.camera.camera.orientation.conjugate());

  // The pending pose gives the stored pose back.
  const Se3Transform pending = pending_pose(vp.camera, *host.find_node(1));
  EXPECT_TRUE(pending.rotation == vp.lock->stored_pose.rotation);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(pending.translation[i], vp.lock->stored_pose.translation[i], 1e-12);
  EXPECT_EQ(pending.scale, 1.0);

  // Points 0 and 1 are live and observed by image 0; point 3 is deleted, point 2 belongs to image 1.
  EXPECT_EQ(vp.lock->called_out, (std::unordered_set<std::uint32_t>{0, 1}));
  EXPECT_EQ(vp.lock->samples.size(), 2u);
  ASSERT_TRUE(vp.lock->stored_residual);
  EXPECT_NEAR(vp.lock->stored_residual->first, 0.0, 1e-4);
  // In reconstruction units: the centres lie 1 from their mean, although the display transform
  // draws them 2 away.
  EXPECT_DOUBLE_EQ(vp.lock->capture_extent, 1.0);
  EXPECT_EQ(vp.lock->node, 1u);
  EXPECT_EQ(vp.lock->image, 0u);
}

TEST_F(CameraLockScene, PressingMTwiceWithoutMovingWritesNothing) {
  EXPECT_EQ(handle_keys(st, host, kM), std::nullopt);
  ASSERT_TRUE(vp.lock);
  // The second M takes the commit path. The pending pose differs from the stored one by rounding
  // at most, far below 0.01° and 1e-6, so a View row is written and no move is asked for.
  EXPECT_EQ(handle_keys(st, host, kM), std::nullopt);
  EXPECT_FALSE(vp.lock);
  EXPECT_TRUE(scene.moves.empty());
  ASSERT_EQ(scene.rows.size(), 2u);
  expect_row(scene.rows[0], LockRow::Kind::View, false, "Moving the camera of one.jpg (scene)");
  expect_row(scene.rows[1], LockRow::Kind::View, false, "one.jpg (scene) was not moved");
}

TEST(CameraLock, CommitThresholdOnRotationAndCentre) {
  // One small displacement and whether commit should write it. The cases sit on either side of
  // each limit, with the other quantity left at zero.
  struct Case {
    const char* what;
    double degrees;
    double shift;  // along the reconstruction's X, in reconstruction units
    bool single_posed_image;
    bool committed;
  };
  const Case cases[] = {
      {"0.005 degrees", 0.005, 0.0, false, false},
      {"0.02 degrees", 0.02, 0.0, false, true},
      {"centre within extent × 1e-6", 0.0, 0.5e-6, false, false},
      {"centre beyond extent × 1e-6", 0.0, 2e-6, false, true},
      {"single image: any shift", 0.0, 1e-9, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FakeScene scene;
    // Without a pose for the second image the extent is 0 and so is the tolerance, which is why a
    // shift of 1e-9 is committed in the last case.
    scene.load(4, two_images(!k.single_posed_image), "scene");
    const LockHost host = scene.host();
    Viewport vp;
    vp.look_through(4, 0);
    auto st = vp.state();
    ASSERT_EQ(enter(st, host), std::nullopt);
    // Turn about the camera's own view axis and slide in display units (scale 2).
    vp.camera.camera.orientation =
        turn({0.0, 0.0, 1.0}, k.degrees * kPi / 180.0) * vp.camera.camera.orientation;
    // The world slide is the reconstruction shift times the display scale: 2e-6 becomes 4e-6 here,
    // and pending_pose divides it back to 2e-6, above the tolerance of 1e-6.
    const Vec3 slide = display().rotation.rotate_vector({2.0 * k.shift, 0.0, 0.0});
    for (int i = 0; i < 3; ++i) vp.camera.camera.position[i] += slide[i];
    // Taken before commit from the same camera and node, so the pose that reaches the host can be
    // compared exactly.
    const Se3Transform expected = pending_pose(vp.camera, *host.find_node(4));

    const auto done = commit(st, host);
    // commit has a value in both outcomes. An unmoved camera is no error; it shows as an empty
    // optional inside that value.
    ASSERT_TRUE(done);
    EXPECT_FALSE(vp.lock);
    if (k.committed) {
      EXPECT_EQ(*done, std::optional<std::uint32_t>(4));
      ASSERT_EQ(scene.moves.size(), 1u);
      EXPECT_EQ(scene.moves[0].node, 4u);
      EXPECT_EQ(scene.moves[0].image, 0u);
      EXPECT_TRUE(scene.moves[0].pose.rotation == expected.rotation);
      EXPECT_EQ(scene.moves[0].pose.translation, expected.translation);
      // Just the row from entering, as the fake host adds none for an accepted move.
      EXPECT_EQ(scene.rows.size(), 1u);
    } else {
      EXPECT_EQ(*done, std::nullopt);
      EXPECT_TRUE(scene.moves.empty());
      ASSERT_EQ(scene.rows.size(), 2u);
      expect_row(scene.rows[1], LockRow::Kind::View, false, "one.jpg (scene) was not moved");
    }
  }
}

TEST_F(CameraLockScene, EscapeRestoresTheStoredPose) {
  // Without a lock, Escape and Enter do nothing.
  EXPECT_EQ(handle_keys(st, host, kEscape), std::nullopt);
  EXPECT_EQ(handle_keys(st, host, kEnter), std::nullopt);
  EXPECT_TRUE(scene.rows.empty());
  EXPECT_FALSE(vp.lock);

  handle_keys(st, host, kM);
  // A copy, so the orbit and flight below do not change it.
  const ViewportCamera at_entry = vp.camera;
  vp.camera.orbit(40.0, -25.0);
  vp.camera.fly_move(1.0, 2.0, 3.0);
  EXPECT_EQ(handle_keys(st, host, kEscape), std::nullopt);
  EXPECT_FALSE(vp.lock);
  EXPECT_TRUE(vp.camera.camera.orientation == at_entry.camera.orientation);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(vp.camera.camera.position[i], at_entry.camera.position[i], 1e-12);
  ASSERT_EQ(scene.rows.size(), 2u);
  expect_row(scene.rows[1], LockRow::Kind::View, false, "Cancelled the camera move of one.jpg (scene)");
  EXPECT_TRUE(scene.moves.empty());
}

TEST_F(CameraLockScene, CommitFailuresEndTheLock) {
  // Each failure is written once, as a failed Edit row, by whoever refused.
  EXPECT_EQ(commit(st, host).error(), "No camera is being moved.");
  ASSERT_EQ(scene.rows.size(), 1u);
  expect_row(scene.rows[0], LockRow::Kind::Edit, true, "No camera is being moved.");
  scene.rows.clear();

  // The application state refuses the pose: a failed Edit row, the lock gone, the camera where it was.
  handle_keys(st, host, kM);
  vp.camera.fly_move(1.0, 0.0, 0.0);
  // Kept to show that a refused move leaves the view in place, unlike cancel, which snaps it back.
  const Vec3 moved = vp.camera.camera.position;
  scene.move_refusal = "That image is no longer in the reconstruction.";
  EXPECT_EQ(handle_keys(st, host, kEnter), std::nullopt);
  EXPECT_FALSE(vp.lock);
  EXPECT_EQ(vp.camera.camera.position, moved);
  // The entry and the refusal. If commit recorded the host's refusal as well, there would be
  // three.
  ASSERT_EQ(scene.rows.size(), 2u);
  expect_row(scene.rows[1], LockRow::Kind::Edit, true, "That image is no longer in the reconstruction.");

  // A commit whose node was closed in between.
  scene.move_refusal.reset();
  ASSERT_EQ(enter(st, host), std::nullopt);
  scene.nodes.erase(1);
  // commit is called directly here and reports the missing node. handle_keys looks for the node
  // first and would drop the lock without a row.
  EXPECT_EQ(commit(st, host).error(), "That reconstruction is no longer loaded.");
  EXPECT_FALSE(vp.lock);
  ASSERT_EQ(scene.rows.size(), 4u);
  expect_row(scene.rows[3], LockRow::Kind::Edit, true, "That reconstruction is no longer loaded.");
}

TEST(CameraLock, ClosingTheLockedNodeDropsTheLockAtTheNextKey) {
  FakeScene scene;
  scene.load(1, two_images(), "first");
  // Both nodes hold the same images and differ in id, label and transform, so the rows are told
  // apart by label.
  scene.load(2, two_images(), "second", Se3Transform::identity());
  const LockHost host = scene.host();
  Viewport vp;
  auto st = vp.state();

  // Escape with the locked node gone drops the lock without a record.
  vp.look_through(1, 0);
  handle_keys(st, host, kM);
  scene.nodes.erase(1);
  EXPECT_EQ(handle_keys(st, host, kEscape), std::nullopt);
  EXPECT_FALSE(vp.lock);
  // Only the row from entering is there; dropping the lock added nothing.
  EXPECT_EQ(scene.rows.size(), 1u);

  // M with the locked node gone drops the stale lock and enters on the current camera view.
  scene.load(1, two_images(), "first");
  vp.look_through(2, 0);
  handle_keys(st, host, kM);
  ASSERT_TRUE(vp.lock);
  // The lock belongs to node 2, which is now gone, while the view is about to switch to node 1.
  scene.nodes.erase(2);
  vp.look_through(1, 0);
  // One press does both: the stale lock is cleared and control falls through to the entry check,
  // giving the third row.
  EXPECT_EQ(handle_keys(st, host, kM), std::nullopt);
  ASSERT_TRUE(vp.lock);
  EXPECT_EQ(vp.lock->node, 1u);
  ASSERT_EQ(scene.rows.size(), 3u);
  expect_row(scene.rows[2], LockRow::Kind::View, false, "Moving the camera of one.jpg (first)");
  EXPECT_TRUE(scene.moves.empty());

  // And when the view's node is gone too, the failed entry is a failed View row.
  scene.nodes.erase(1);
  EXPECT_EQ(handle_keys(st, host, kM), std::nullopt);
  EXPECT_FALSE(vp.lock);
  ASSERT_EQ(scene.rows.size(), 4u);
  expect_row(scene.rows[3], LockRow::Kind::View, true,
             "Cannot move the camera: That reconstruction is no longer loaded.");
}

TEST_F(CameraLockScene, ImplicitExitsCommitOnlyWhenTheirConditionHolds) {
  // Needs the lock to be free. The flight of 0.5 is far beyond the centre tolerance, so a commit
  // that follows is written, and each entry first snaps back to the unchanged stored pose.
  auto lock_and_move = [&] {
    ASSERT_EQ(enter(st, host), std::nullopt);
    vp.camera.fly_move(0.5, 0.0, 0.0);
  };

  EXPECT_EQ(exit_implicitly(st, host), std::nullopt);  // no lock: nothing

  lock_and_move();
  // Node 7 is not the locked one, so its exit leaves the lock and the pending move alone.
  EXPECT_EQ(exit_implicitly_for(st, host, 7), std::nullopt);
  EXPECT_TRUE(vp.lock);
  EXPECT_EQ(exit_implicitly_on_image_step(st, host, kM), std::nullopt);
  // Comma steps images, not reconstructions, so the function for the other kind of step must
  // ignore it.
  EXPECT_EQ(exit_implicitly_on_recon_step(st, host, LockKeys{.comma = true}), std::nullopt);
  EXPECT_TRUE(vp.lock);
  EXPECT_EQ(exit_implicitly_on_image_step(st, host, LockKeys{.period = true}),
            std::optional<std::uint32_t>(1));
  EXPECT_FALSE(vp.lock);

  lock_and_move();
  EXPECT_EQ(exit_implicitly_on_recon_step(st, host, LockKeys{.open_bracket = true}),
            std::optional<std::uint32_t>(1));
  lock_and_move();
  EXPECT_EQ(exit_implicitly_for(st, host, 1), std::optional<std::uint32_t>(1));
  lock_and_move();
  EXPECT_EQ(exit_implicitly(st, host), std::optional<std::uint32_t>(1));
  // One move each for the period, the open bracket, the exit for node 1 and the plain exit. The
  // calls whose condition did not hold added none.
  EXPECT_EQ(scene.moves.size(), 4u);

  // A refused commit is a failed Edit row.
  lock_and_move();
  scene.move_refusal = "refused";
  // Counted after the entry row, so the difference is what the exit itself writes.
  const std::size_t rows = scene.rows.size();
  EXPECT_EQ(exit_implicitly(st, host), std::nullopt);
  ASSERT_EQ(scene.rows.size(), rows + 1);
  expect_row(scene.rows.back(), LockRow::Kind::Edit, true, "refused");

  // With the node gone the lock is dropped silently.
  scene.move_refusal.reset();
  lock_and_move();
  scene.nodes.erase(1);
  const std::size_t before = scene.rows.size();
  EXPECT_EQ(exit_implicitly(st, host), std::nullopt);
  EXPECT_FALSE(vp.lock);
  EXPECT_EQ(scene.rows.size(), before);
}

TEST_F(CameraLockScene, ResnapFollowsThePoseOfTheVersionShown) {
  ASSERT_EQ(enter(st, host), std::nullopt);
  vp.camera.fly_move(1.0, 0.0, 0.0);
  const Vec3 held = vp.camera.camera.position;
  resnap_camera_view(st, host);  // a lock exists: nothing
  EXPECT_EQ(vp.camera.camera.position, held);
  // Frees the lock, which would otherwise block the resnaps below.
  cancel(st, host);

  // Another version in which image 0 sits elsewhere.
  auto moved = std::make_shared<ZuvoReconstruction>(*scene.nodes[1].recon);
  moved->image_table.images[0] = image_at("one.jpg", turn({0.0, 1.0, 0.0}, 0.3), {0.0, 4.0, 0.0});
  // Reusing id 1 puts the new reconstruction in place of the old one, as an undo or redo would
  // show it.
  scene.load(1, moved, "scene");
  // Moves the view away from the stored pose, so that the resnap has something to correct.
  vp.camera.fly_move(0.0, 3.0, 0.0);
  resnap_camera_view(st, host);
  const Vec3 want = display().apply_to_point({0.0, 4.0, 0.0});
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(vp.camera.camera.position[i], want[i], 1e-12);
  EXPECT_TRUE(pending_pose(vp.camera, *host.find_node(1)).rotation ==
              orvane_core::edit::move_camera::pose_of(*moved, 0).rotation);

  // Out of range or a gone node: nothing.
  vp.look_through(1, 5);
  const Vec3 here = vp.camera.camera.position;
  resnap_camera_view(st, host);
  vp.look_through(3, 0);
  resnap_camera_view(st, host);
  EXPECT_EQ(vp.camera.camera.position, here);
}

TEST(CameraLock, BackgroundTransformKeepsThePhotographOnScreen) {
  FakeScene scene;
  scene.load(1, two_images(), "scene");
  // Same images under another id: the background transform is given only for the node the lock is
  // on.
  scene.load(2, two_images(), "other");
  const LockHost host = scene.host();
  Viewport vp;
  vp.look_through(1, 0);
  auto st = vp.state();
  EXPECT_FALSE(background_transform(vp.lock, vp.camera, *host.find_node(1)));
  ASSERT_EQ(enter(st, host), std::nullopt);
  EXPECT_FALSE(background_transform(vp.lock, vp.camera, *host.find_node(2)));

  // At entry the photograph is drawn with the node's own display transform.
  auto at_entry = background_transform(vp.lock, vp.camera, *host.find_node(1));
  ASSERT_TRUE(at_entry);
  // With stored rotation S and display rotation D, entry sets the orientation to (D·S)⁻¹, so
  // (S·(D·S)⁻¹)⁻¹ reduces to D.
  EXPECT_TRUE(at_entry->rotation == display().rotation);
  EXPECT_EQ(at_entry->translation, display().translation);
  EXPECT_EQ(at_entry->scale, 2.0);

  // After turning, the photograph's directions (built from the stored camera-to-world rotation) come
  // out as the viewport camera's own camera-to-world rotation.
  vp.camera.orbit(30.0, 10.0);
  auto turned = background_transform(vp.lock, vp.camera, *host.find_node(1));
  ASSERT_TRUE(turned);
  // Translation and scale do not depend on the camera, so the rotation is the part to check after
  // a turn.
  EXPECT_TRUE(turned->rotation * vp.lock->stored_pose.rotation == vp.camera.camera.orientation.conjugate());
}

TEST(CameraLock, BannerLinesAndNames) {
  // Both separators occur in one name and the last of either kind decides: the slash here, the
  // backslash in the second banner.
  const auto lines = banner_lines("shots\\day/one.jpg", "scene", Residual{1.234, 5.678}, std::nullopt);
  EXPECT_EQ(lines[0], "Moving one.jpg (scene)");
  EXPECT_EQ(lines[1], "residual 1.23 / 5.68 px, stored n/a");
  EXPECT_EQ(lines[2], "M or Enter commits, Esc cancels");
  const auto both = banner_lines("a/b\\c.png", "R", std::nullopt, Residual{0.0, 12.005});
  EXPECT_EQ(both[0], "Moving c.png (R)");
  // The double nearest to 12.005 lies slightly above it, so two decimals round up to 12.01. The
  // missing live residual does not affect the stored one.
  EXPECT_EQ(both[1], "residual n/a, stored 0.00 / 12.01 px");

  // The last entry ends in a separator, which leaves an empty name instead of falling back to the
  // whole string.
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{{"plain.jpg", "plain.jpg"},
                                                                                   {"a/b/c.jpg", "c.jpg"},
                                                                                   {"a\\b.jpg", "b.jpg"},
                                                                                   {"x/y\\z/w.jpg", "w.jpg"},
                                                                                   {"dir/", ""}}) {
    EXPECT_EQ(short_name(name), want) << name;
  }
  const auto r = two_images();
  EXPECT_EQ(image_short_name(*r, 0), "one.jpg");
  EXPECT_EQ(image_short_name(*r, 2), "?");
}

TEST(CameraLock, CaptureExtentUsesFiniteCentresOnly) {
  EXPECT_DOUBLE_EQ(capture_extent(*two_images()), 1.0);
  // The image without a pose is skipped, and the one centre that remains is its own mean.
  EXPECT_EQ(capture_extent(*two_images(false)), 0.0);
  auto r = two_images();
  // The first two centres end up √5 ≈ 2.24 from the new centroid, so the far image supplies the
  // maximum.
  r->image_table.images.push_back(image_at("far.jpg", RotQuaternion{}, {0.0, 6.0, 0.0}));
  // Centroid (0, 2, 0): the far image is 4 away.
  EXPECT_DOUBLE_EQ(capture_extent(*r), 4.0);
  // No images means no centres; capture_extent returns before it divides by their number.
  EXPECT_EQ(capture_extent(ZuvoReconstruction{}), 0.0);
}

// Key presses as the GLFW backend reports them: key codes index KeysDown, named keys go through KeyMap.
TEST(CameraLock, ReadsTheFramesKeyPresses) {
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // a test leaves no settings file behind
  // ImGui's NewFrame relies on a valid display size and a positive time step, which a windowing
  // backend would otherwise supply.
  io.DisplaySize = ImVec2(640.0f, 480.0f);
  io.DeltaTime = 1.0f / 60.0f;
  unsigned char* pixels = nullptr;
  int w = 0;
  int h = 0;
  // Called for its side effect: it builds the font atlas, which must exist before the first
  // NewFrame. The pixels belong to the atlas and are not used.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  io.KeyMap[ImGuiKey_Enter] = 257;
  io.KeyMap[ImGuiKey_KeyPadEnter] = 335;
  io.KeyMap[ImGuiKey_Escape] = 256;
  // Plays one frame with exactly these keys down. They are set before NewFrame, which turns them
  // into press durations, and read_keys must run after it to see them. Render closes the frame so
  // that the next one can begin.
  auto frame = [&](std::initializer_list<int> down) {
    for (bool& k : io.KeysDown) k = false;
    for (const int k : down) io.KeysDown[k] = true;
    ImGui::NewFrame();
    const LockKeys keys = read_keys();
    ImGui::Render();
    return keys;
  };
  const LockKeys none = frame({});
  EXPECT_FALSE(none.m || none.enter || none.escape || none.comma || none.period || none.open_bracket ||
               none.close_bracket);
  const LockKeys first = frame({77, 335, 44, 93});  // M, keypad Enter, comma, ]
  EXPECT_TRUE(first.m);
  EXPECT_TRUE(first.enter);
  EXPECT_TRUE(first.comma);
  EXPECT_TRUE(first.close_bracket);
  EXPECT_FALSE(first.escape || first.period || first.open_bracket);
  // Held down, a key is not pressed again.
  EXPECT_FALSE(frame({77, 335, 44, 93}).m);
  // None of these four was down in the frame before, so all of them are fresh presses. This time
  // Enter comes from the main key, not the keypad.
  const LockKeys second = frame({256, 46, 91, 257});
  EXPECT_TRUE(second.escape && second.period && second.open_bracket && second.enter);

  // While a text field takes the keyboard, typing M is text, not a camera-lock key.
  char text[16] = "";
  // Focus is requested in the first frame and takes effect later, and NewFrame is what updates
  // WantTextInput, so a few frames pass before it is checked.
  for (int i = 0; i < 4; ++i) {
    ImGui::NewFrame();
    ImGui::Begin("form");
    if (i == 0) ImGui::SetKeyboardFocusHere();
    ImGui::InputText("name", text, sizeof text);
    ImGui::End();
    ImGui::Render();
  }
  ASSERT_TRUE(io.WantTextInput);
  // Released first, so that M is the only key down and counts as a fresh press in the next frame.
  // Without the text-input test, read_keys would report it.
  for (bool& k : io.KeysDown) k = false;
  io.KeysDown[77] = true;
  ImGui::NewFrame();
  EXPECT_FALSE(read_keys().m);
  ImGui::Begin("form");
  ImGui::InputText("name", text, sizeof text);
  ImGui::End();
  ImGui::Render();
  // The context is created and destroyed within this test, so no key state remains for others.
  ImGui::DestroyContext(ctx);
}

}  // namespace camera_lock_tests
}  // namespace vyo_explorer::camera_lock
