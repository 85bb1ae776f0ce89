#include "vyo_explorer/intrinsics_detail/extrinsics.hpp"

#include <gtest/gtest.h>

#include "orvane_core_base/geometry/primitives/rigid_transform.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::intrinsics_detail::extrinsics {
namespace {

namespace rc = orvane_core::reconstruction;
namespace zf = orvane_zuvo_format;
namespace ci = orvane_core::camera::intrinsics;

// Two rigs: "front" holds sensors 0–1 (reference "cam0"), "back" holds 2–3 (reference "cam3"); frame 0
// belongs to "front", frame 1 to "back", frame 2 names a rig that does not exist.
rc::ZuvoReconstruction rigged(std::vector<std::uint32_t> sensors, std::vector<std::uint32_t> frames) {
  rc::ZuvoReconstruction r;
  r.image_table.images.resize(sensors.size());
  zf::RigFrameData d;
  d.rigs_metadata.rigs = {zf::RigDefinition{"front", 2, 0, "cam0", {"cam0", "cam1"}},
                          zf::RigDefinition{"back", 2, 2, "cam3", {"cam2", "cam3"}}};
  d.rigs_metadata.rig_count = 2;
  d.rigs_metadata.sensor_count = 4;
  d.sensor_quaternions_wxyz = zf::NdArray<double>({4, 4}, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0});
  d.sensor_translations_xyz = zf::NdArray<double>({4, 3}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3});
  d.rig_indexes = {0, 1, 9};
  d.frames_metadata.frame_count = 3;
  d.image_sensor_indexes = std::move(sensors);
  d.image_frame_indexes = std::move(frames);
  r.image_table.rig_frame_data = std::move(d);
  return r;
}

TEST(RigBlock, FindsRigSensorAndFrameAndNamesOnlySensorsInsideTheRig) {
  // Images: sensor 0 frame 0, sensor 1 frame 0, sensor 3 frame 1, sensor 7 frame 1 (outside every rig),
  // sensor 9 frame 2 (outside, frame's rig missing).
  const rc::ZuvoReconstruction r = rigged({0, 1, 3, 7, 9}, {0, 0, 1, 1, 2});
  struct Case {
    std::uint32_t image;
    std::optional<std::string> rig, sensor;
    bool reference;
    std::string sensor_cell, frame_cell;
  };
  const std::vector<Case> cases = {
      {0, "front", "cam0", true, "cam0  ·  index 0 (reference sensor)", "0  ·  2 images"},
      {1, "front", "cam1", false, "cam1  ·  index 1", "0  ·  2 images"},
      {2, "back", "cam3", true, "cam3  ·  index 3 (reference sensor)", "1  ·  2 images"},
      // Found through its frame, the rig does not hold the sensor: no name, never the reference.
      {3, "back", std::nullopt, false, "  ·  index 7", "1  ·  2 images"},
      {4, std::nullopt, std::nullopt, false, "  ·  index 9", "2  ·  1 image"},
  };
  for (const Case& c : cases) {
    const auto b = rig_block(r, c.image);
    ASSERT_TRUE(b) << c.image;
    EXPECT_EQ(b->rig_name, c.rig) << c.image;
    EXPECT_EQ(b->sensor_name, c.sensor) << c.image;
    EXPECT_EQ(b->reference, c.reference) << c.image;
    EXPECT_EQ(sensor_text(*b), c.sensor_cell) << c.image;
    EXPECT_EQ(frame_text(*b), c.frame_cell) << c.image;
  }
  EXPECT_TRUE(identity_reference(*rig_block(r, 0)));
  EXPECT_FALSE(identity_reference(*rig_block(r, 1)));  // identity, but not the reference: shown as rows
  EXPECT_FALSE(identity_reference(*rig_block(r, 2)));  // the reference, with a turn and a shift
  EXPECT_EQ(rig_block(r, 3)->sensor_quaternion, std::nullopt);  // past the sensor rows: "—"
  EXPECT_EQ(rig_block(r, 5), std::nullopt);
  EXPECT_EQ(rig_block(rc::ZuvoReconstruction{}, 0), std::nullopt);
}

TEST(Pose, ResolvesStoredOrTransformedAndProjectsLikeTheCamera) {
  state::AppState app;
  app.load_demo(50);
  const scene::ReconId id = app.nodes.back().id;
  const ci::CameraIntrinsics pinhole{ci::CameraModel::FullOpenCv{800, 820, 320, 240}, 640, 480};
  const ci::CameraIntrinsics fisheye{ci::CameraModel::EquidistantFisheye{300, 320, 240}, 640, 480};
  {
    const scene::SceneNode& node = *app.node(id);
    const Pose stored = Pose::resolve(node, 1, pinhole, PoseFrame::Transformed);
    EXPECT_FALSE(stored.transformed);  // no transform: the stored pose whatever the frame says
    EXPECT_EQ(stored.image_name, node.recon().image_table.images[1].name);
    ASSERT_TRUE(stored.projection);
    EXPECT_EQ(Pose::resolve(node, 1, fisheye, PoseFrame::Stored).projection, std::nullopt);
    // P · [X; 1] divides out to the camera's own pixel of X.
    const std::array<double, 3> x{0.3, -0.2, 0.1};
    const auto& im = node.recon().image_table.images[1];
    const auto pose = orvane_core_base::geometry::RigidTransform::from_wxyz_translation(im.quaternion_wxyz, im.translation_xyz);
    const auto pixel = pinhole.project_homogeneous(pose, x, 1.0);
    ASSERT_TRUE(pixel);
    const auto& p = *stored.projection;
    double h[3];
    for (int i = 0; i < 3; ++i) h[i] = p[i][0] * x[0] + p[i][1] * x[1] + p[i][2] * x[2] + p[i][3];
    EXPECT_NEAR(h[0] / h[2], (*pixel)[0], 1e-6);
    EXPECT_NEAR(h[1] / h[2], (*pixel)[1], 1e-6);
    // C = −Rᵀ t is the image's own camera centre.
    const auto centre = im.camera_center();
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(stored.centre[i], centre[i], 1e-12);
    const auto rt = stored.pose_matrix();
    ASSERT_EQ(rt.size(), 3u);
    EXPECT_EQ(rt[2][3], stored.translation[2]);
  }
  orvane_core_base::geometry::Se3Transform shift;
  shift.translation = {10, 0, 0};
  ASSERT_EQ(app.set_node_transform(id, shift), std::nullopt);
  const scene::SceneNode& node = *app.node(id);
  const Pose moved = Pose::resolve(node, 1, pinhole, PoseFrame::Transformed);
  const Pose kept = Pose::resolve(node, 1, pinhole, PoseFrame::Stored);
  EXPECT_TRUE(moved.transformed);
  EXPECT_FALSE(kept.transformed);
  EXPECT_NEAR(moved.centre[0], kept.centre[0] + 10, 1e-9);
}

}  // namespace
}  // namespace vyo_explorer::intrinsics_detail::extrinsics
