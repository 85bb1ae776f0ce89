/*
 * Checks the descriptor and geometry searches of a bench through a Viewer's app: which sentence
 * refuses a request, which refusal wins when several apply, and what a landed job leaves behind.
 * The _refusal queries answer without logging, while a refused start is expected to return its
 * sentence and log it as a failed row. A started job sits in background_task until land() brings
 * its result in. rows() is read after each step for the rows logged since the last read, so set-up
 * has to end with a call to it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "orvane_sift_format/sift_test_support.hpp"
#include "orvane_sift_format/sift_writer.hpp"
#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/sift_index/build.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"
#include "vyo_explorer/state/job_test_support.hpp"

namespace vyo_explorer::state {
namespace {

namespace cb = orvane_core::bench;
using testing::four_cameras;
using testing::Rows;
using testing::Viewer;

// Expected both when a node has no entry in sift_indexes and when its entry is an empty slot. It
// is compared word for word, so the app's sentence and this one have to change together.
constexpr std::string_view NO_INDEX =
    "No SIFT index is open. Build the index files from the Index Files row in the Scene tree, or from this menu.";

// A four_cameras node "four" with point 3 on its bench (three observations) and a cluster in image 2.
struct SearchScene {
  Viewer m;
  ReconId id;
  std::string track, cluster;
  SearchScene() {
    id = m.app.append_node(SceneNode::from_path("/data/four.zuvo", four_cameras()));
    track = *m.app.put_point_on_bench(id, 3);
    cluster = m.app.start_bench_cluster(id, 2, seed::Pixel{{100.0, 50.0}, 6.0}, std::nullopt)->label;
    // Leaves no item focused, and the rows() call after it discards what the set-up logged, so a
    // test's first expectation sees only its own rows.
    m.app.set_focused_item(std::nullopt);
    m.rows();
  }
  // Looks the track up in the current version on each call, so the number follows later edits; the
  // label must still be on the bench.
  std::size_t count() { return m.app.bench_track(id, track)->observations.size(); }
  // Puts only a record in place, with no index file behind the path. That is enough for refusals
  // decided before a query runs; passing a reason marks the index as out of date.
  void open_index(std::optional<std::string> stale = std::nullopt) {
    SiftIndex index;
    index.path = "/data/four-sift-index.kdf";
    index.stale_reason = std::move(stale);
    m.app.sift_indexes[id] = std::move(index);
  }
};

// Observations are numbered from 0, so the count itself is the first number past the end.
TEST(BenchSearches, AnIndexEqualToTheCountIsRefusedByBoth) {
  SearchScene s;
  s.open_index();
  const std::size_t n = s.count();
  const std::string sentence = s.track + " has no observation " + std::to_string(n) + ".";
  // The descriptor query does not check the range, unlike the geometry query on the next line;
  // both starts do.
  EXPECT_EQ(s.m.app.bench_search_refusal(s.id, s.track, n), std::nullopt) << "left to the start";
  EXPECT_EQ(s.m.app.bench_geometry_search_refusal(s.id, s.track, n), sentence);
  EXPECT_EQ(s.m.app.start_bench_descriptor_search(s.id, s.track, n, std::nullopt, std::nullopt), sentence);
  EXPECT_EQ(s.m.app.start_bench_geometry_search(s.id, s.track, n), sentence);
  // Two rows for four calls: the two starts log, the two queries do not.
  EXPECT_EQ(s.m.rows(), (Rows{"failed bench: " + sentence, "failed bench: " + sentence}));
  EXPECT_FALSE(s.m.app.background_task);
}

// The early cases use a label that is not on the bench, so they would fail on the label too;
// getting the index sentence instead proves that the index is checked first.
TEST(BenchSearches, DescriptorRefusalsInOrder) {
  SearchScene s;
  struct Case {
    std::function<void(SearchScene&)> arrange;
    std::string label;
    std::size_t observation;
    std::string sentence;
  };
  // Dereferenced unchecked, so this node has to be one whose observations come from .sift files.
  const std::string view_only = *view_only_sentence(s.m.node(s.m.a));
  const std::vector<Case> cases{
      // No index is refused before the item is looked up.
      {[](SearchScene&) {}, "nothing here", 0, std::string(NO_INDEX)},
      {[](SearchScene& x) { x.m.app.sift_indexes[x.id] = std::nullopt; }, "nothing here", 0, std::string(NO_INDEX)},
      {[](SearchScene& x) { x.open_index("It was built for 3 images; four has 4."); }, "nothing here", 0,
       "The SIFT index /data/four-sift-index.kdf is out of date. It was built for 3 images; four has 4."},
      {[](SearchScene& x) { x.open_index(); }, "nothing here", 0, "Nothing on the bench is called nothing here."},
      // No workspace, so no .sift file can be found for any image.
      {[](SearchScene& x) { x.open_index(); }, "", 1,
       "shots/day1\\cam_b.jpg has no readable .sift file, so there are no keypoints to search from."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    // Drops the index the previous case opened, since all cases share one scene.
    s.m.app.sift_indexes.clear();
    c.arrange(s);
    // An empty label in the table stands for the scene's own track.
    const std::string label = c.label.empty() ? s.track : c.label;
    EXPECT_EQ(s.m.app.start_bench_descriptor_search(s.id, label, c.observation, 10.0, 3), c.sentence);
    EXPECT_EQ(s.m.rows(), Rows{"failed bench: " + c.sentence});
  }
  // The view-only and busy sentences come first of all.
  s.open_index();
  // The label x is on no bench here, so this also shows that the view-only check does not wait for
  // a label lookup.
  EXPECT_EQ(s.m.app.bench_search_refusal(s.m.a, "x", 0), view_only);
  auto gate = testing::hold_busy(s.m, s.id);
  EXPECT_EQ(s.m.app.bench_search_refusal(s.id, "x", 0), "four is busy: Bundle adjust is still running.");
  // Releases the held job so that land() can finish it before the scene is destroyed.
  gate->store(true);
  s.m.land();
}

TEST(BenchSearches, GeometryRefusalsInOrder) {
  SearchScene s;
  EXPECT_EQ(s.m.app.bench_geometry_search_refusal(s.id, s.cluster, 0),
            "Geometry search is available only at the track stage.");
  // four_cameras carries no patch frames, so the put track has none.
  EXPECT_EQ(s.m.app.bench_geometry_search_refusal(s.id, s.track, 0), "This track has no patch yet; fit it first.");
  // An unknown label passes the query and is refused only by the start below.
  EXPECT_EQ(s.m.app.bench_geometry_search_refusal(s.id, "nothing here", 0), std::nullopt) << "left to the start";
  EXPECT_EQ(s.m.app.start_bench_geometry_search(s.id, "nothing here", 0), "Nothing on the bench is called nothing here.");
  EXPECT_EQ(s.m.app.start_bench_geometry_search(ReconId{987654}, "x", 0), "That reconstruction is no longer loaded.");
  EXPECT_EQ(s.m.app.start_bench_geometry_search(s.id, s.cluster, 0), "Geometry search is available only at the track stage.");
  // One row per refused start, in call order; the queries above add none.
  EXPECT_EQ(s.m.rows(), (Rows{"failed bench: Nothing on the bench is called nothing here.",
                              "failed bench: That reconstruction is no longer loaded.",
                              "failed bench: Geometry search is available only at the track stage."}));
  // A stale or missing SIFT index does not matter to it; a cluster-stage descriptor search is not refused here.
  s.open_index();
  // Observation 5 is past the end of a cluster begun from a single seed, yet it passes, because
  // the range too is left to the start.
  EXPECT_EQ(s.m.app.bench_search_refusal(s.id, s.cluster, 5), std::nullopt);
}

TEST(BenchSearches, AGeometrySearchStartsOverTheTracksImagesAndThoseThatSeeIt) {
  auto r = four_cameras();
  // The frames have to be there before the point is put on the bench; without them the search is
  // refused for having no patch.
  testing::add_patch_frames(r);
  Viewer m;
  const ReconId id = m.app.append_node(SceneNode::from_path("/data/four.zuvo", std::move(r)));
  const std::string t = *m.app.put_point_on_bench(id, 3);
  m.rows();
  ASSERT_EQ(m.app.bench_geometry_search_refusal(id, t, 0), std::nullopt);
  ASSERT_EQ(m.app.start_bench_geometry_search(id, t, 0), std::nullopt);
  ASSERT_TRUE(m.app.background_task);
  EXPECT_EQ(m.app.background_task->operation.name, "Geometry search");
  EXPECT_EQ(m.app.start_bench_geometry_search(id, t, 0), "four is busy: Geometry search is still running.");
  // Counted after the start and before landing, so the comparison below shows that a failed job
  // adds no version.
  const std::size_t versions = m.node(id).history.versions.size();
  m.land();
  EXPECT_TRUE(m.last_row().failed);
  // A match at position 0 makes this a prefix test; the reason after the colon is left open.
  EXPECT_EQ(m.last_row().text.rfind("Cannot find geometry matches for " + t + ": ", 0), 0u) << m.last_row().text;
  EXPECT_EQ(m.node(id).history.versions.size(), versions);
}

// A saved four_cameras node whose images have .sift files of 0, 5, 6 and 7 keypoints and an open SIFT
// index over them; point 3 on its bench.
TEST(BenchSearches, TheDescriptorJobQueriesTheIndexWithTheDefaultRadius) {
  // Declared before the viewer and so destroyed after it, which keeps the files in place while the
  // index is open.
  orvane_sift_format::testing::TempDir dir;
  auto r = four_cameras();
  // Without a workspace no .sift path can be resolved, and the loop below dereferences that path.
  r.workspace_dir = dir.path();
  r.image_table.images[1].name = "shots/day1/cam_b.jpg";  // the index keeps POSIX names
  for (std::uint32_t i = 0; i < r.image_count(); ++i) {
    const auto path = *r.sift_path_for_image(i);
    std::filesystem::create_directories(path.parent_path());
    // Images 0 to 3 get 0, 5, 6 and 7 keypoints, the numbers the sentences below depend on.
    ASSERT_TRUE(orvane_sift_format::write_sift(path, orvane_sift_format::testing::sample_data(i == 0 ? 0 : 4 + i, i + 1), 1));
  }
  Viewer m;
  const ReconId id = m.app.append_node(SceneNode::from_path(dir.path() / "four.zuvo", std::move(r)));
  const auto plan = sift_index::BuildPlan::of(*m.app.node(id));
  ASSERT_TRUE(plan) << plan.error();
  const auto built = sift_index::build_index(*plan, orvane_progress::Progress::none());
  ASSERT_TRUE(built) << std::get<std::string>(built.error());
  ASSERT_TRUE(m.app.open_sift_index(id, plan->output));
  const std::string t = *m.app.put_point_on_bench(id, 3);
  const auto track = m.app.bench_track(id, t);
  // The searches below name observations by position, so observation 0 has to be the one in the
  // image without keypoints.
  ASSERT_EQ(track->observations[0].image, 0u);
  m.rows();

  // Image 0 has no keypoints: the radius defaults to 0; a radius given is used as it is.
  struct Case {
    std::optional<double> radius;
    std::string sentence;
  };
  for (const Case& c : {Case{std::nullopt, "no indexed keypoint sits within 0 px of the observation, out of 0 in the image"},
                        Case{40.0, "no indexed keypoint sits within 40 px of the observation, out of 0 in the image"}}) {
    ASSERT_EQ(m.app.start_bench_descriptor_search(id, t, 0, c.radius, std::nullopt), std::nullopt);
    EXPECT_EQ(m.app.background_task->operation.name, "Search descriptors");
    const std::size_t versions = m.node(id).history.versions.size();
    m.land();
    EXPECT_EQ(m.rows(), Rows{"failed bench: Cannot search " + t + ": " + c.sentence});
    EXPECT_EQ(m.node(id).history.versions.size(), versions);
  }

  // From image 1 (5 keypoints, a default radius of about 989 px, so all of them) the query runs over the
  // index and lands one version even though it found nothing.
  ASSERT_EQ(m.app.start_bench_descriptor_search(id, t, 1, std::nullopt, 3), std::nullopt);
  const std::size_t versions = m.node(id).history.versions.size();
  m.land();
  EXPECT_EQ(m.node(id).history.versions.size(), versions + 1);
  // Image 1 has 4 + 1 = 5 keypoints.
  EXPECT_EQ(m.rows(), Rows{"bench: " + t + ": Searched from observation 1 of 4: no image matched the 5 keypoints of it " +
                           testing::step_text(m.node(id))});
  EXPECT_EQ(m.node(id).history.current_version().label, "Searched from observation 1 of 4: no image matched the 5 keypoints of it");

  // A cluster-stage track is searched too: the viewer leaves it to the query.
  const auto cluster = m.app.start_bench_cluster(id, 2, seed::Pixel{{4.0, 1.0}, 6.0}, std::nullopt);
  ASSERT_TRUE(cluster) << cluster.error();
  m.rows();
  ASSERT_EQ(m.app.bench_search_refusal(id, cluster->label, 0), std::nullopt);
  // The cluster was seeded in image 2, which has 4 + 2 = 6 keypoints, and its seed is its only
  // observation, hence 0 of 1.
  ASSERT_EQ(m.app.start_bench_descriptor_search(id, cluster->label, 0, std::nullopt, std::nullopt), std::nullopt);
  m.land();
  EXPECT_EQ(m.rows(), Rows{"bench: " + cluster->label +
                           ": Searched from observation 0 of 1: no image matched the 6 keypoints of it " +
                           testing::step_text(m.node(id))});
}

}  // namespace
}  // namespace vyo_explorer::state
