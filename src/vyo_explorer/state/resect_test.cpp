/*
 * Checks the resection summary text, the order and logging of refusals, and one complete
 * resection. The scenes hold one node with four images, of which a chosen number are posed, and a
 * test opens a cluster patches file by placing a record in the application's map. The refusal test
 * changes one condition at a time to reach each check in turn. The complete run writes a real
 * file, resects one image and compares the version label, log row, timed phases and resulting
 * pose.
 */
#include "vyo_explorer/state/resect.hpp"

#include <gtest/gtest.h>

#include "vyo_explorer/sift_index/sift_index.hpp"

#include <atomic>
#include <cmath>

#include "orvane_matches_format/matches_test_support.hpp"
#include "orvane_matches_format/matches_writer.hpp"
#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"

namespace vyo_explorer::state {
namespace {

namespace ri = orvane_core::geometry::resect_images;
using testing::four_cameras;
using testing::Rows;
using testing::step_text;
using testing::TempDir;
using testing::top_phases;
using testing::Viewer;

// The wording for a saved node with no file open. With a stale file open the remedy says Rebuild
// instead.
const std::string kNoneOpen =
    "Resect Image reads this reconstruction's cluster patches file, and none is open. Build Index Files (the Index "
    "Files row in the Scene tree) makes it.";

// The counts are chosen so that the subtraction shows: 30 tracks less 5 bearings gives 25 finite,
// and 26 inliers less 4 gives 22. The parts also add up, 30 + 10 = 40 and 26 + 7 = 33.
TEST(Resect, OutcomeSummary) {
  ri::ResectImageReport r;
  r.correspondences = 40;
  r.track_correspondences = 30;
  r.bearing_correspondences = 5;
  r.cluster_correspondences = 10;
  r.inliers = 33;
  r.track_inliers = 26;
  r.bearing_inliers = 4;
  r.cluster_inliers = 7;
  r.inlier_fraction = 0.825;
  r.rotation_deg = 1.234;
  r.translation = 0.5;
  r.retriangulated = 12;
  r.clusters_considered = 9;
  r.clusters_skipped = 1;
  r.clusters_untracked = 2;
  r.clusters_failed = 3;
  r.clusters_inconsistent = 4;
  const std::string tail =
      ", 12 re-triangulated; clusters 9 considered, 1 skipped, 2 untracked, 3 failed to triangulate, 4 inconsistent";
  const std::string head =
      "40 pts (25 finite tracks, 5 tracks at infinity, 10 clusters), inliers 33/40 (0.82; 22 finite tracks, 4 tracks "
      "at infinity, 7 clusters), rotation 1.23°, translation ";
  EXPECT_EQ(resect::outcome_summary(r), head + "0.500" + tail);
  // Setting the scene-scale value must hide the plain 0.5, not print beside it. 0.0125 becomes
  // 0.013 at three decimals.
  r.translation_scene = 0.0125;
  EXPECT_EQ(resect::outcome_summary(r), head + "0.013 (scene-scale)" + tail);
}

// Images from the given count onwards lose their pose through one NaN in the quaternion, which is
// enough to make them unposed. Scene(3) therefore leaves image 3 unposed.
struct Scene {
  Viewer m;
  ReconId id;
  explicit Scene(std::size_t posed = 4) {
    auto r = four_cameras();
    for (std::size_t i = posed; i < 4; ++i) r.image_table.images[i].quaternion_wxyz[0] = NAN;
    id = m.app.append_node(SceneNode::from_path("/data/four.zuvo", std::move(r)));
    m.rows();
  }
};

// An open cluster-patch file as if judged against the current version, with no SIFT index open.
ClusterPatches judged_now(const SceneNode& n, std::filesystem::path path, std::optional<std::string> stale) {
  ClusterPatches c{.path = std::move(path), .stale_reason = std::move(stale)};
  // The serial and fingerprint match the node's current version, and the stale value given must
  // still stand after resect_image refreshes the index files.
  c.seen_serial = n.history.current_version().serial.value;
  c.seen_fingerprint = sift_index::image_fingerprint(n.recon());
  return c;
}

TEST(Resect, RefusalsInOrderAreLoggedOnce) {
  {
    Scene s;
    auto& m = s.m;
    EXPECT_EQ(m.app.resect_image(ReconId{999999}, 0), "That reconstruction is no longer loaded.");
    // Valid indexes run from 0 to 3, so 4 is the first one out of range.
    EXPECT_EQ(m.app.resect_image(s.id, 4), "That image is no longer in the reconstruction.");
    EXPECT_EQ(m.app.resect_image(s.id, 2), "Resect cam_c.jpg in four refused: " + kNoneOpen);
    m.app.cluster_patch_files[s.id] = judged_now(m.node(s.id), "/data/four.matches", "It was built before image 3 moved.");
    EXPECT_EQ(m.app.resect_image(s.id, 1),
              "Resect cam_b.jpg in four refused: Resect Image reads this reconstruction's cluster patches file, and "
              "the one open is out of date. It was built before image 3 moved. Rebuild Index Files (the Index Files "
              "row in the Scene tree) makes it.");
    // A record that is not stale passes the menu's check, so the failure comes from reading the
    // file. The system's own error text varies, so just the start of the sentence is compared.
    m.app.cluster_patch_files[s.id] = judged_now(m.node(s.id), "/nonexistent/four.matches", std::nullopt);
    const auto unreadable = m.app.resect_image(s.id, 0);
    ASSERT_TRUE(unreadable);
    EXPECT_TRUE(unreadable->starts_with("Resect img_0.jpg in four refused: cannot read /nonexistent/four.matches: "))
        << *unreadable;
    // Five refused calls must give five rows, and the node must still have its one starting
    // version.
    const auto rows = m.rows();
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[2], "failed edit: Resect cam_c.jpg in four refused: " + kNoneOpen);
    for (const auto& r : rows) EXPECT_TRUE(r.starts_with("failed edit: ")) << r;
    EXPECT_EQ(m.node(s.id).history.versions.size(), 1u);
  }
  {
    // Three posed images: every one is refused; an unposed one before the file is looked at.
    Scene s(3);
    const std::string few =
        "Resect img_0.jpg in four refused: Fewer than three other images of this reconstruction are posed. Two "
        "cameras fix structure only up to their own degenerate freedoms, so re-estimating a pose against them would "
        "measure the pair rather than the scene.";
    // Image 0 is posed, so it passes the pose check and is stopped by the count of three.
    EXPECT_EQ(s.m.app.resect_image(s.id, 0), few);
    // Both conditions fail for this image, and the pose one is reported because it is tested
    // first.
    EXPECT_EQ(s.m.app.resect_image(s.id, 3),
              "Resect img_3.jpg in four refused: This image is not posed, so there is no pose to re-estimate against "
              "the rest.");
  }
  {
    Scene s;
    // The task waits on this flag, so the node stays busy until the test releases it. The task
    // holds its own share of the pointer, which keeps the flag alive for as long as it runs.
    auto gate = std::make_shared<std::atomic<bool>>(false);
    ASSERT_EQ(s.m.app.start_background_task(background::operations::BUNDLE_ADJUST, s.id,
                                            [gate](const orvane_progress::Progress&) -> background::Finished {
                                              while (!gate->load())
                                                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                              return background::Unchanged{"done"};
                                            }),
              std::nullopt);
    s.m.rows();
    // The busy sentence comes back without the image prefix, since it is raised before the image
    // is looked up.
    EXPECT_EQ(s.m.app.resect_image(s.id, 0), "four is busy: Bundle adjust is still running.");
    EXPECT_EQ(s.m.rows(), Rows{"failed edit: four is busy: Bundle adjust is still running."});
    // The flag has to be set before land(), or the task would never finish.
    gate->store(true);
    s.m.land();
  }
}

TEST(Resect, FourPosedImagesResectOneOfThem) {
  Scene s;
  auto& m = s.m;
  TempDir dir;
  // A small cluster-patches file over the node's four images.
  auto data = orvane_matches_format::testing::cluster_sample(true);
  // The sample's image fields are replaced together so that they all describe four images. The
  // names are then taken from the node, so that the file and the reconstruction agree on which
  // image is which.
  const auto table = orvane_matches_format::testing::image_table(4);
  data.metadata.image_count = 4;
  data.image_names = table.image_names;
  data.feature_tool_hashes = table.feature_tool_hashes;
  data.sift_content_hashes = table.sift_content_hashes;
  data.feature_counts = table.feature_counts;
  data.image_dims = table.image_dims;
  for (std::size_t i = 0; i < 4; ++i) data.image_names[i] = m.node(s.id).recon().image_table.images[i].name;
  const auto path = dir.path / "four.matches";
  const auto written = orvane_matches_format::write_matches(path, data, 1);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  m.app.cluster_patch_files[s.id] = judged_now(m.node(s.id), path, std::nullopt);
  // A copy, because the node's current reconstruction is a different one after the resection.
  const auto before = m.node(s.id).recon();
  const auto got = m.app.resect_image(s.id, 3);
  ASSERT_EQ(got, std::nullopt) << *got;
  EXPECT_EQ(m.node(s.id).history.current_version().label, "Resected img_3.jpg (four)");
  const auto rows = m.rows();
  ASSERT_EQ(rows.size(), 1u);
  // All 25 correspondences come from finite tracks; the clusters in the sample file add none.
  EXPECT_TRUE(rows[0].starts_with("edit: Resected img_3.jpg (four): 25 pts (25 finite tracks, 0 tracks at infinity, 0 clusters), inliers 25/25 (")) << rows[0];
  EXPECT_TRUE(rows[0].ends_with(" inconsistent " + step_text(m.node(s.id)))) << rows[0];
  // There is no materialise phase because the node has no overlay edits.
  EXPECT_EQ(top_phases(m.last_row()),
            (std::vector<std::string>{"read cluster patches", "resect", "row map", "push version"}));
  // The pose is re-found where the pixels put it.
  const auto& was = before.image_table.images[3];
  const auto& now = m.node(s.id).recon().image_table.images[3];
  // The pose is estimated anew, so it is compared within a tolerance and not for equality.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(now.translation_xyz[k], was.translation_xyz[k], 0.05) << k;
}

}  // namespace
}  // namespace vyo_explorer::state
