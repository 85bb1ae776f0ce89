#include <gtest/gtest.h>

#include "orvane_sift_format/sift_test_support.hpp"
#include "orvane_sift_format/sift_writer.hpp"
#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/cluster_patches/test_capture.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/edits.hpp"

namespace vyo_explorer::state {
namespace {

namespace fs = std::filesystem;
using vyo_explorer::testing::Rows;
using vyo_explorer::testing::Viewer;

// A saved capture of four images loaded as a third node, with its files written at run time.
struct Capture {
  Viewer m;
  orvane_sift_format::testing::TempDir dir;
  ReconId id;
  Capture() {
    auto r = cluster_patches::testing::write_capture(dir.path(), {.images = 4});
    id = m.app.append_node(SceneNode::from_path(dir.path() / "site.zuvo", std::move(r)));
    m.rows();
  }
  fs::path kdf() const { return dir.path() / "site-sift-index.kdf"; }
  fs::path matches() const { return dir.path() / "site-cluster-patches.matches"; }
  const std::optional<SiftIndex>& sift() { return m.app.sift_indexes.at(id); }
  const std::optional<ClusterPatches>& clusters() { return m.app.cluster_patch_files.at(id); }
  // Builds both files and lands the build; the landing's rows.
  Rows build() {
    EXPECT_EQ(m.app.start_build_index_files(id), std::nullopt);
    m.land();
    return m.rows();
  }
};

TEST(IndexFiles, ABuildLandsBothFilesAndTheNextLoadOpensThemAsTheViewer) {
  Capture c;
  EXPECT_EQ(c.m.app.index_files_build_label(c.id), "Build Index Files");
  const Rows built = c.build();
  ASSERT_EQ(built.size(), 1u);
  EXPECT_TRUE(built[0].starts_with("bench: Built the index files of site: the SIFT index " + c.kdf().string() +
                                   " with 200 descriptors of 4 images, and the cluster patches " + c.matches().string() +
                                   " with "))
      << built[0];
  ASSERT_TRUE(c.sift() && c.clusters());
  EXPECT_EQ(c.sift()->stale_reason, std::nullopt);
  EXPECT_EQ(c.clusters()->stale_reason, std::nullopt);
  EXPECT_EQ(c.m.app.index_files_build_label(c.id), "Rebuild Index Files");

  // The same file loaded again: the first refresh opens both, as the viewer.
  const ReconId again = c.m.app.append_node(SceneNode::from_path(c.dir.path() / "site.zuvo", c.m.node(c.id).recon()));
  c.m.rows();
  c.m.app.refresh_index_files(again);
  const auto& entries = c.m.app.action_log.entries();
  ASSERT_GE(entries.size(), 2u);
  const auto& sift_row = entries[entries.size() - 2];
  const auto& cluster_row = entries.back();
  EXPECT_EQ(sift_row.text, "Opened the SIFT index of site (2): " + c.kdf().string() + " with 200 descriptors");
  EXPECT_TRUE(cluster_row.text.starts_with("Opened the cluster patches of site (2): " + c.matches().string() + " with "))
      << cluster_row.text;
  EXPECT_EQ(sift_row.actor, action_log::Actor::Viewer);
  EXPECT_EQ(cluster_row.actor, action_log::Actor::Viewer);
  EXPECT_EQ(c.m.app.action_log.actor, action_log::Actor::User);
  ASSERT_TRUE(c.m.app.cluster_patch_files.at(again));
  EXPECT_EQ(c.m.app.cluster_patch_files.at(again)->stale_reason, std::nullopt);

  // Closed, both stay none while the tree keeps refreshing.
  EXPECT_EQ(c.m.app.close_index_files(again), std::nullopt);
  EXPECT_EQ(c.m.rows().back(),
            "bench: Closed the index files of site (2): " + c.kdf().string() + ", " + c.matches().string());
  for (int i = 0; i < 3; ++i) c.m.app.refresh_index_files(again);
  EXPECT_FALSE(c.m.app.sift_indexes.at(again));
  EXPECT_FALSE(c.m.app.cluster_patch_files.at(again));
  EXPECT_EQ(c.m.rows(), Rows{});
  EXPECT_EQ(c.m.app.index_files_build_label(again), "Build Index Files");
  EXPECT_EQ(c.m.app.close_index_files(again), "No index file is open beside site (2).");
}

TEST(IndexFiles, ABuildReusesTheOpenIndexOnlyWhileItIsStillCurrent) {
  Capture c;
  c.build();
  // SIFT index current, cluster-patch file let go: only the cluster patches are built again.
  c.m.app.cluster_patch_files[c.id] = std::nullopt;
  const Rows reused = c.build();
  ASSERT_EQ(reused.size(), 1u);
  EXPECT_TRUE(reused[0].ends_with(", from the SIFT index " + c.kdf().string() + " that was already current")) << reused[0];
  // Both current: "Rebuild" rebuilds both.
  const Rows both = c.build();
  ASSERT_EQ(both.size(), 1u);
  EXPECT_TRUE(both[0].starts_with("bench: Built the index files of site: the SIFT index ")) << both[0];

  // Features extracted anew since the index was opened: judged again first, so it is not reused.
  c.m.app.cluster_patch_files[c.id] = std::nullopt;
  const auto sift = *c.m.node(c.id).recon().sift_path_for_image(0);
  auto data = orvane_sift_format::testing::sample_data(50, 9);
  ASSERT_TRUE(orvane_sift_format::write_sift(sift, data, 1));
  ASSERT_EQ(c.sift()->stale_reason, std::nullopt) << "nothing has looked at the files yet";
  const Rows rebuilt = c.build();
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_TRUE(rebuilt[0].starts_with("bench: Built the index files of site: the SIFT index ")) << rebuilt[0];
  EXPECT_EQ(c.sift()->stale_reason, std::nullopt);
}

TEST(IndexFiles, OpeningChosenFilesAndTheDefaultsBesideThem) {
  Capture c;
  c.build();
  const fs::path elsewhere = c.dir.path() / "other" / "copy.kdf";
  fs::create_directories(elsewhere.parent_path());
  fs::copy_file(c.kdf(), elsewhere);
  // A chosen SIFT index re-resolves the cluster-patch file from its default, which is there.
  EXPECT_EQ(c.m.app.open_index_files(c.id, elsewhere, std::nullopt), std::nullopt);
  EXPECT_EQ(c.sift()->path, elsewhere);
  ASSERT_TRUE(c.clusters());
  EXPECT_EQ(c.clusters()->stale_reason, std::nullopt) << "a copied index has the same content";
  // Without a default cluster-patch file the open one is let go.
  fs::rename(c.matches(), c.dir.path() / "kept.matches");
  EXPECT_EQ(c.m.app.open_index_files(c.id, elsewhere, std::nullopt), std::nullopt);
  EXPECT_FALSE(c.clusters());
  // A chosen file that cannot be opened fails the call and leaves the other kind alone.
  EXPECT_EQ(c.m.app.open_index_files(c.id, std::nullopt, c.dir.path() / "kept.matches"), std::nullopt);
  ASSERT_TRUE(c.clusters());
  const auto refused = c.m.app.open_index_files(c.id, c.dir.path() / "none.kdf", std::nullopt);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("Cannot open " + (c.dir.path() / "none.kdf").string() + ": ")) << *refused;
  EXPECT_TRUE(c.clusters());
  EXPECT_EQ(c.clusters()->path, c.dir.path() / "kept.matches");

  // A default SIFT index that cannot be read during the first refresh: none, and one failed row.
  std::ofstream(c.kdf(), std::ios::trunc) << "not an index";
  const ReconId again = c.m.app.append_node(SceneNode::from_path(c.dir.path() / "site.zuvo", c.m.node(c.id).recon()));
  c.m.rows();
  c.m.app.refresh_index_files(again);
  EXPECT_FALSE(c.m.app.sift_indexes.at(again));
  const Rows rows = c.m.rows();
  ASSERT_EQ(rows.size(), 1u) << ::testing::PrintToString(rows);
  EXPECT_TRUE(rows[0].starts_with("failed bench: Cannot open " + c.kdf().string() + ": ")) << rows[0];

  // Nothing to open and nothing given.
  fs::remove(c.kdf());
  EXPECT_EQ(c.m.app.open_index_files(again, std::nullopt, std::nullopt), "No index file of site (2) is there to open.");
  EXPECT_EQ(c.m.app.open_index_files(c.m.a, std::nullopt, std::nullopt), "No index file of a is there to open.");
  EXPECT_EQ(c.m.app.open_index_files(ReconId{999999}, std::nullopt, std::nullopt), "That reconstruction is no longer loaded.");
}

TEST(IndexFiles, ANewVersionIsJudgedAgainOnlyWhenTheImageNamesChange) {
  Capture c;
  c.build();
  const std::uint64_t serial = c.sift()->seen_serial;
  const auto push = [&](orvane_core::reconstruction::ZuvoReconstruction r, std::string label) {
    c.m.node(c.id).history.push_creating(
        orvane_core::reconstruction::EditedReconstruction(
            std::make_shared<const orvane_core::reconstruction::ZuvoReconstruction>(std::move(r))),
        orvane_core::reconstruction::PointMap{orvane_core::reconstruction::PointMap::Removed{}}, std::move(label),
        std::nullopt);
  };
  // An edit that keeps the names only moves the serial the index was last looked at.
  auto moved = c.m.node(c.id).recon();
  moved.image_table.images[1].translation_xyz[0] += 0.5;
  push(std::move(moved), "Moved");
  c.m.app.refresh_index_files(c.id);
  EXPECT_NE(c.sift()->seen_serial, serial);
  EXPECT_EQ(c.sift()->stale_reason, std::nullopt);
  EXPECT_EQ(c.clusters()->stale_reason, std::nullopt);
  // Another image table (as after renaming an image) makes both stale at the next refresh.
  auto renamed = c.m.node(c.id).recon();
  renamed.image_table.images[2].name = "images/renamed.png";
  push(std::move(renamed), "Renamed");
  c.m.app.refresh_index_files(c.id);
  EXPECT_EQ(c.sift()->stale_reason,
            c.kdf().string() + " has \"images/img_2.png\" as image 2 and this reconstruction has "
                               "\"images/renamed.png\"; an index has to be over this reconstruction's own images, in "
                               "its own order.");
  EXPECT_EQ(c.clusters()->stale_reason,
            c.matches().string() + " has \"images/img_2.png\" as image 2 and this reconstruction has "
                                   "\"images/renamed.png\"; the file has to be over this reconstruction's own images, "
                                   "in its own order.");
}

TEST(IndexFiles, BuildRefusalsAreWrittenOnceAndStartNothing) {
  Capture c;
  const std::string unsaved = "Save a first: the index files are written beside the .zuvo file.";
  c.m.node(c.m.a).path.reset();
  EXPECT_EQ(c.m.app.start_build_index_files(c.m.a), unsaved);
  EXPECT_EQ(c.m.rows(), Rows{"failed bench: " + unsaved});
  EXPECT_FALSE(c.m.app.background_task);
  EXPECT_EQ(c.m.app.start_build_index_files(c.m.b),
            "No .sift file of b could be found, so there are no descriptors to index.");
  EXPECT_EQ(c.m.rows().size(), 1u);
  EXPECT_EQ(c.m.app.start_build_index_files(ReconId{999999}), "That reconstruction is no longer loaded.");
  EXPECT_EQ(c.m.rows(), Rows{"failed bench: That reconstruction is no longer loaded."});
  ASSERT_EQ(c.m.app.start_build_index_files(c.id), std::nullopt);
  EXPECT_EQ(c.m.app.start_build_index_files(c.id), "site is busy: Build index files is still running.");
  c.m.land();
}

}  // namespace
}  // namespace vyo_explorer::state
