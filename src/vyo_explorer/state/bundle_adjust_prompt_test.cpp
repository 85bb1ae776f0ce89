/*
 * Checks the bundle adjustment dialog from the gates it computes to the releases it hands on,
 * without a real window. `mixed_lenses` supplies a camera table in which gate rows and camera
 * indexes differ, and the interactive tests draw `show` in a headless GUI while a registry records
 * every widget. They find widgets by visible label, click the centre of the recorded rectangle,
 * then look the records up again to see the new state. The sentences are spelled out here instead
 * of being shared with the dialog, so a change of wording there fails these tests.
 */
#include "vyo_explorer/state/bundle_adjust_prompt.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"

namespace vyo_explorer::state {
namespace {

namespace rc = orvane_core::reconstruction;
namespace ci = orvane_core::camera::intrinsics;
using vyo_explorer::widgets::HeadlessGui;
using vyo_explorer::widgets::Record;
using vyo_explorer::widgets::RecordingScope;
using vyo_explorer::widgets::Registry;
using vyo_explorer::widgets::Value;

const std::string kFocalHover =
    "Solve this camera's focal length along with the poses and the points, instead of holding it where it is.";
const std::string kDistortionHover =
    "Solve this camera's lens distortion along with its focal length: k1 on SIMPLE_RADIAL_FISHEYE, the spline on "
    "ORVANE_FISHEYE and ORVANE_PINHOLE.";

// Same wording as the dialog's refusal, filled in for one camera, so that tests can compare whole
// hover texts.
std::string focal_refusal(std::size_t camera, std::string_view model) {
  return fmt::format(
      "The adjustment's focal column is not exact for camera {}, a {} camera, so its focal length cannot be released.",
      camera, model);
}
std::string distortion_refusal(std::size_t camera, std::string_view model) {
  return fmt::format(
      "Camera {}, a {} camera, has no lens distortion the adjustment can release. It releases k1 on "
      "SIMPLE_RADIAL_FISHEYE and the spline on ORVANE_FISHEYE and ORVANE_PINHOLE; switch the camera to one of those "
      "first.",
      camera, model);
}

// Camera 0 SIMPLE_RADIAL_FISHEYE (image 0), 1 ORVANE_PINHOLE with one coefficient (image 1), 2 PINHOLE that
// no posed image uses (image 4, unposed), 3 ORVANE_FISHEYE with a usable spline (images 2 and 3).
document::EditedReconstruction mixed_lenses() {
  auto r = testing::four_cameras();
  auto& t = r.image_table;
  const auto w = t.cameras[0].width, h = t.cameras[0].height;
  // All four cameras take their image size from the scene's first camera, read above because this
  // assignment replaces it.
  t.cameras = {ci::CameraIntrinsics{ci::CameraModel::SimpleRadialFisheye{300, 320, 240, 0.01}, w, h},
               ci::CameraIntrinsics{ci::CameraModel::OrvanePinhole{500, 320, 240, 1.0, {1.0}}, w, h},
               ci::CameraIntrinsics{ci::CameraModel::Pinhole{500, 500, 320, 240}, w, h},
               ci::CameraIntrinsics{ci::CameraModel::OrvaneFisheye{300, 320, 240, 1.5, {1.0, 1.0, 1.0}}, w, h}};
  t.images[0].camera_index = 0;
  t.images[1].camera_index = 1;
  t.images[2].camera_index = 3;
  t.images[3].camera_index = 3;
  // A copy of image 0 with its finite rotation. The single NaN in the translation below is all
  // that makes it unposed, and it is the only user of camera 2.
  auto unposed = t.images[0];
  unposed.name = "unposed.jpg";
  unposed.camera_index = 2;
  unposed.translation_xyz[1] = NAN;
  t.images.push_back(unposed);
  return document::EditedReconstruction(std::make_shared<const rc::ZuvoReconstruction>(std::move(r)));
}

// The records of the dialog's window, by visible label, in drawing order.
std::vector<const Record*> all(const Registry& registry, std::string_view label) {
  std::vector<const Record*> out;
  // Gathers every match, because each camera row repeats the same checkbox labels. Position in the
  // result is therefore the gate row.
  for (const auto& r : registry.records())
    if (r.label == label) out.push_back(&r);
  return out;
}

ImVec2 centre(const Record& r) { return ImVec2(r.rect.x + r.rect.width / 2, r.rect.y + r.rect.height / 2); }

TEST(BundleAdjustGates, PerCameraRefusalsAndCounts) {
  const auto gates = BundleAdjustGates::of(mixed_lenses());
  EXPECT_EQ(gates.camera_count, 4u);
  ASSERT_EQ(gates.cameras.size(), 3u) << "the unused PINHOLE has no gate";
  // `focal` and `distortion` say whether the release is allowed; true means that no refusal is
  // expected.
  struct Expected {
    std::size_t camera;
    std::string_view model;
    std::size_t images;
    bool focal, distortion;
  };
  const std::vector<Expected> expected = {
      {0, "SIMPLE_RADIAL_FISHEYE", 1, true, true},
      {1, "ORVANE_PINHOLE", 1, true, false},
      {3, "ORVANE_FISHEYE", 2, true, true},
  };
  // Compared by gate row: row 2 must report camera 3, since camera 2 was left out.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& g = gates.cameras[i];
    const auto& e = expected[i];
    EXPECT_EQ(g.camera, e.camera);
    EXPECT_EQ(g.model_name, e.model);
    EXPECT_EQ(g.images, e.images);
    EXPECT_EQ(g.focal_refusal, e.focal ? std::nullopt : std::optional(focal_refusal(e.camera, e.model)));
    EXPECT_EQ(g.distortion_refusal,
              e.distortion ? std::nullopt : std::optional(distortion_refusal(e.camera, e.model)));
  }

  // The plain scene has four images that share one PINHOLE camera, hence one gate with a count of
  // 4 and both refusals.
  const auto pinhole = BundleAdjustGates::of(document::EditedReconstruction(
      std::make_shared<const rc::ZuvoReconstruction>(testing::four_cameras())));
  ASSERT_EQ(pinhole.cameras.size(), 1u);
  EXPECT_EQ(pinhole.cameras[0].focal_refusal, focal_refusal(0, "PINHOLE"));
  EXPECT_EQ(pinhole.cameras[0].distortion_refusal, distortion_refusal(0, "PINHOLE"));
  EXPECT_EQ(pinhole.cameras[0].images, 4u);
}

TEST(BundleAdjustPrompt, RefusalsInOrder) {
  auto sift = rc::demo(12);
  // Takes every pose away too, so both refusals apply and the expected sentence shows that the
  // keypoint check comes first.
  for (auto& im : sift.image_table.images) im.quaternion_wxyz[0] = NAN;
  const auto as_edited = [](rc::ZuvoReconstruction r) {
    return document::EditedReconstruction(std::make_shared<const rc::ZuvoReconstruction>(std::move(r)));
  };
  EXPECT_EQ(bundle_adjust_prompt::refusal(as_edited(sift)),
            "This reconstruction's observations are .sift feature indexes with no inline keypoints, and the "
            "adjustment needs a pixel per observation.");
  auto unposed = testing::four_cameras();
  // Infinity has to count as no pose just as NaN does, and one component is enough.
  for (auto& im : unposed.image_table.images) im.translation_xyz[2] = INFINITY;
  EXPECT_EQ(bundle_adjust_prompt::refusal(as_edited(unposed)), "No image of this reconstruction carries a pose.");
  EXPECT_EQ(bundle_adjust_prompt::refusal(mixed_lenses()), std::nullopt);
}

TEST(BundleAdjustPrompt, DrawsGatesAndRunsWithTheTickedReleases) {
  std::optional<BundleAdjustPrompt> dialog;
  BundleAdjustPrompt::ask(dialog, scene::ReconId{7}, "mixed", BundleAdjustGates::of(mixed_lenses()));
  ASSERT_TRUE(dialog);
  // Comes with empty gates, so if it replaced the pending request the rows checked below would
  // vanish too.
  BundleAdjustPrompt::ask(dialog, scene::ReconId{8}, "other", {});
  EXPECT_EQ(dialog->label, "mixed") << "a second request leaves the first in place";
  EXPECT_TRUE(dialog->free_points_cross);

  HeadlessGui gui;
  Registry registry;
  std::optional<BundleAdjustRun> result;
  const auto body = [&] {
    RecordingScope recording(registry);
    // Assigned only when there is a value. `body` may be drawn again after the frame that ran, and
    // those frames return nothing, which would wipe the result.
    if (auto r = BundleAdjustPrompt::show(dialog)) result = std::move(r);
  };
  gui.frame(body);
  gui.frame(body);  // the auto-sized window settles
  ASSERT_TRUE(registry.find("Refine every pose and point of mixed against its observations."));
  for (const auto* text : {"Camera 0  SIMPLE_RADIAL_FISHEYE  1 image", "Camera 1  ORVANE_PINHOLE  1 image",
                           "Camera 3  ORVANE_FISHEYE  2 images"})
    EXPECT_TRUE(registry.find(text)) << text;
  auto focal = all(registry, "Release focal length");
  auto distortion = all(registry, "Release lens distortion");
  ASSERT_EQ(focal.size(), 3u);
  ASSERT_EQ(distortion.size(), 3u);
  // Before any tick, all three focal boxes are open and all three distortion boxes are closed,
  // camera 1's for a reason of its own.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(focal[i]->enabled);
    EXPECT_EQ(focal[i]->hover, kFocalHover);
    EXPECT_FALSE(distortion[i]->enabled) << "the focal length is not released yet";
    EXPECT_GT(focal[i]->rect.width, 0.0f);
  }
  EXPECT_EQ(distortion[0]->hover,
            "The lens distortion of camera 0 is released only together with its focal length.");
  // Camera 1 shows its own refusal even though its focal length is unticked as well, which pins
  // the order of the two reasons.
  EXPECT_EQ(distortion[1]->hover, distortion_refusal(1, "ORVANE_PINHOLE"));

  // Tick camera 0's focal length, then its distortion; tick camera 1's and camera 3's focal length.
  gui.click(centre(*focal[0]), body);
  gui.frame(body);
  // Records hold the state at drawing time, so they are fetched again after the click to see the
  // box enabled.
  distortion = all(registry, "Release lens distortion");
  EXPECT_TRUE(distortion[0]->enabled);
  EXPECT_EQ(distortion[0]->hover, kDistortionHover);
  EXPECT_FALSE(distortion[1]->enabled);
  gui.click(centre(*distortion[0]), body);
  // Row 0 now has both ticks, which the later untick has to clear together.
  EXPECT_EQ(dialog->choices[0], (std::pair{true, true}));
  focal = all(registry, "Release focal length");
  gui.click(centre(*focal[1]), body);
  gui.click(centre(*focal[2]), body);
  gui.frame(body);
  distortion = all(registry, "Release lens distortion");
  EXPECT_FALSE(distortion[1]->enabled) << "a one-coefficient spline has no distortion to release";
  // Row 2 is camera 3, whose three-coefficient spline can be released once its focal length is
  // ticked.
  EXPECT_TRUE(distortion[2]->enabled);

  // Unticking the focal length clears the distortion in the same frame.
  focal = all(registry, "Release focal length");
  // The row was ticked earlier, so the first click unticks it and the second ticks it again,
  // ending at {true, false}.
  gui.click(centre(*focal[2]), body);
  gui.click(centre(*focal[2]), body);
  EXPECT_EQ(dialog->choices[2], (std::pair{true, false}));
  // Row 0 goes from {true, true} to {false, false}. The click after the check ticks only the focal
  // length again, so the distortion tick must not come back and the row ends at {true, false}.
  gui.click(centre(*focal[0]), body);
  EXPECT_EQ(dialog->choices[0], (std::pair{false, false}));
  gui.click(centre(*focal[0]), body);

  const auto* run = registry.find("Run");
  ASSERT_TRUE(run);
  gui.click(centre(*run), body);
  ASSERT_TRUE(result);
  EXPECT_FALSE(dialog) << "Run closes the dialog";
  EXPECT_EQ(result->recon, scene::ReconId{7});
  EXPECT_TRUE(result->free_points_cross);
  ASSERT_EQ(result->releases.size(), 4u) << "one pair per camera of the table";
  // Indexed by camera, not by row: entry 2 is the unused PINHOLE without a gate, and row 2's
  // choice lands in entry 3.
  const std::vector<std::pair<bool, bool>> want = {{true, false}, {true, false}, {false, false}, {true, false}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(result->releases[i].focal, want[i].first) << i;
    EXPECT_EQ(result->releases[i].distortion, want[i].second) << i;
  }
}

TEST(BundleAdjustPrompt, PinholeRunReleasesNothingAndCancelCloses) {
  const auto pinhole = document::EditedReconstruction(
      std::make_shared<const rc::ZuvoReconstruction>(testing::four_cameras()));
  std::optional<BundleAdjustPrompt> dialog;
  BundleAdjustPrompt::ask(dialog, scene::ReconId{3}, "four", BundleAdjustGates::of(pinhole));
  // Choices forced on behind disabled boxes still release nothing.
  dialog->choices[0] = {true, true};
  // Set to the opposite of the value a new dialog starts with, so the check below shows that the
  // choice is carried over.
  dialog->free_points_cross = false;
  // `run` is const and leaves the dialog open, so the same dialog can be drawn and cancelled
  // below.
  const auto run = dialog->run();
  ASSERT_EQ(run.releases.size(), 1u);
  EXPECT_FALSE(run.releases[0].focal);
  EXPECT_FALSE(run.releases[0].distortion);
  EXPECT_FALSE(run.free_points_cross);

  HeadlessGui gui;
  Registry registry;
  std::optional<BundleAdjustRun> result;
  const auto body = [&] {
    RecordingScope recording(registry);
    if (auto r = BundleAdjustPrompt::show(dialog)) result = std::move(r);
  };
  gui.frame(body);
  gui.frame(body);
  const auto* focal = registry.find("Release focal length");
  ASSERT_TRUE(focal);
  EXPECT_FALSE(focal->enabled);
  EXPECT_EQ(focal->hover, focal_refusal(0, "PINHOLE"));
  // The forced ticks are still in place, yet the hover gives the camera's refusal, not the advice
  // to release the focal length.
  EXPECT_EQ(registry.find("Release lens distortion")->hover, distortion_refusal(0, "PINHOLE"));
  EXPECT_EQ(registry.find("Camera 0  PINHOLE  4 images")->role, vyo_explorer::widgets::Role::Label);
  const auto* cancel = registry.find("Cancel");
  ASSERT_TRUE(cancel);
  gui.click(centre(*cancel), body);
  EXPECT_FALSE(dialog);
  // Cancel must close the dialog without ever handing out a run.
  EXPECT_FALSE(result);
}

}  // namespace
}  // namespace vyo_explorer::state
