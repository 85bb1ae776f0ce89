/*
 * Checks the sentences with which the app refuses a descriptor or geometry search started from one
 * observation of a bench item, and one geometry search that does start. Each search has a query,
 * which answers with a sentence or nothing, and a start call, which answers the same way and also
 * logs its refusal as a "failed bench:" row. The tests compare the whole result of rows(), which
 * holds only what was logged since the previous read, so each read also clears the way for the
 * next check.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"

namespace vyo_explorer::state {
namespace {

namespace cb = orvane_core::bench;
using testing::four_cameras;
using testing::Rows;
using testing::Viewer;

// Expected both for a node with no entry in sift_indexes and for one whose entry is nullopt.
constexpr std::string_view NO_INDEX =
    "No SIFT index is open. Build the index files from the Index Files row in the Scene tree, or from this menu.";

// A four_cameras node "four" with point 3 on its bench (three observations) and a cluster in image 2.
struct SearchScene {
  Viewer m;
  ReconId id;
  std::string track, cluster;
  // The closing rows() call discards whatever the setup logged, so a test can compare the complete
  // list with its own rows.
  SearchScene() {
    id = m.app.append_node(SceneNode::from_path("/data/four.zuvo", four_cameras()));
    track = *m.app.put_point_on_bench(id, 3);
    cluster = m.app.start_bench_cluster(id, 2, seed::Pixel{{100.0, 50.0}, 6.0}, std::nullopt)->label;
    m.app.set_focused_item(std::nullopt);
    m.rows();
  }
  std::size_t count() { return m.app.bench_track(id, track)->observations.size(); }
  // Fills in the entry directly, so no index file is needed. Without a reason the index counts as
  // current; with one, the descriptor search is refused and the reason ends the sentence.
  void open_index(std::optional<std::string> stale = std::nullopt) {
    SiftIndex index;
    index.path = "/data/four-sift-index.kdf";
    index.stale_reason = std::move(stale);
    m.app.sift_indexes[id] = std::move(index);
  }
};

TEST(BenchSearches, AnIndexEqualToTheCountIsRefusedByBoth) {
  SearchScene s;
  s.open_index();
  // Observations count from zero, so the count is the first index out of range: with three
  // observations, n is 3 and the sentence ends "has no observation 3."
  const std::size_t n = s.count();
  const std::string sentence = s.track + " has no observation " + std::to_string(n) + ".";
  EXPECT_EQ(s.m.app.bench_search_refusal(s.id, s.track, n), std::nullopt) << "left to the start";
  EXPECT_EQ(s.m.app.bench_geometry_search_refusal(s.id, s.track, n), sentence);
  EXPECT_EQ(s.m.app.start_bench_descriptor_search(s.id, s.track, n, std::nullopt, std::nullopt), sentence);
  EXPECT_EQ(s.m.app.start_bench_geometry_search(s.id, s.track, n), sentence);
  // Two rows for four calls: the start calls log their refusal, the queries log nothing.
  EXPECT_EQ(s.m.rows(), (Rows{"failed bench: " + sentence, "failed bench: " + sentence}));
  EXPECT_FALSE(s.m.app.background_task);
}

TEST(BenchSearches, DescriptorRefusalsInOrder) {
  SearchScene s;
  // An empty label stands for the scene's own track, whose label is known only at run time.
  struct Case {
    std::function<void(SearchScene&)> arrange;
    std::string label;
    std::size_t observation;
    std::string sentence;
  };
  const std::string view_only = *view_only_sentence(s.m.node(s.m.a));
  // Each case gets one check further than the one before. The unknown label in the index cases
  // would give a different sentence if the item were looked up first.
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
    // The first case arranges nothing and relies on an empty map, and no case may inherit the
    // index of the one before it.
    s.m.app.sift_indexes.clear();
    c.arrange(s);
    const std::string label = c.label.empty() ? s.track : c.label;
    EXPECT_EQ(s.m.app.start_bench_descriptor_search(s.id, label, c.observation, 10.0, 3), c.sentence);
    EXPECT_EQ(s.m.rows(), Rows{"failed bench: " + c.sentence});
  }
  // The view-only and busy sentences come first of all.
  s.open_index();
  // Only s.id was given an index, so this sentence for another node shows that the view-only check
  // runs before the missing-index check.
  EXPECT_EQ(s.m.app.bench_search_refusal(s.m.a, "x", 0), view_only);
  auto gate = testing::hold_busy(s.m, s.id);
  EXPECT_EQ(s.m.app.bench_search_refusal(s.id, "x", 0), "four is busy: Bundle adjust is still running.");
  // The gate has to open before land(), because the held operation cannot finish until then.
  gate->store(true);
  s.m.land();
}

TEST(BenchSearches, GeometryRefusalsInOrder) {
  SearchScene s;
  EXPECT_EQ(s.m.app.bench_geometry_search_refusal(s.id, s.cluster, 0),
            "Geometry search is available only at the track stage.");
  // four_cameras carries no patch frames, so the put track has none.
  EXPECT_EQ(s.m.app.bench_geometry_search_refusal(s.id, s.track, 0), "This track has no patch yet; fit it first.");
  // The geometry query passes an unknown label, although it does judge the stage, the patch and
  // the observation index of an item it finds.
  EXPECT_EQ(s.m.app.bench_geometry_search_refusal(s.id, "nothing here", 0), std::nullopt) << "left to the start";
  EXPECT_EQ(s.m.app.start_bench_geometry_search(s.id, "nothing here", 0), "Nothing on the bench is called nothing here.");
  // An id no node here has; the node is checked before the label, which is unknown too.
  EXPECT_EQ(s.m.app.start_bench_geometry_search(ReconId{987654}, "x", 0), "That reconstruction is no longer loaded.");
  EXPECT_EQ(s.m.app.start_bench_geometry_search(s.id, s.cluster, 0), "Geometry search is available only at the track stage.");
  EXPECT_EQ(s.m.rows(), (Rows{"failed bench: Nothing on the bench is called nothing here.",
                              "failed bench: That reconstruction is no longer loaded.",
                              "failed bench: Geometry search is available only at the track stage."}));
  // A stale or missing SIFT index does not matter to it; a cluster-stage descriptor search is not refused here.
  s.open_index();
  EXPECT_EQ(s.m.app.bench_search_refusal(s.id, s.cluster, 5), std::nullopt);
}

TEST(BenchSearches, AGeometrySearchStartsOverTheTracksImagesAndThoseThatSeeIt) {
  auto r = four_cameras();
  // The frames go in before the reconstruction is moved into the node, since the put track takes
  // its patch from them and would otherwise be refused as having none.
  testing::add_patch_frames(r);
  Viewer m;
  const ReconId id = m.app.append_node(SceneNode::from_path("/data/four.zuvo", std::move(r)));
  const std::string t = *m.app.put_point_on_bench(id, 3);
  m.rows();
  ASSERT_EQ(m.app.bench_geometry_search_refusal(id, t, 0), std::nullopt);
  ASSERT_EQ(m.app.start_bench_geometry_search(id, t, 0), std::nullopt);
  // Has to be an ASSERT, because the next line dereferences the task.
  ASSERT_TRUE(m.app.background_task);
  EXPECT_EQ(m.app.background_task->operation.name, "Geometry search");
  EXPECT_EQ(m.app.start_bench_geometry_search(id, t, 0), "four is busy: Geometry search is still running.");
  // Counted while the search is still running, so the comparison after land() shows that a failed
  // search adds no version to the history.
  const std::size_t versions = m.node(id).history.versions.size();
  m.land();
  EXPECT_TRUE(m.last_row().failed);
  // rfind with position 0 tests for a prefix; the reason after the colon is left open and printed
  // if the check fails.
  EXPECT_EQ(m.last_row().text.rfind("Cannot find geometry matches for " + t + ": ", 0), 0u) << m.last_row().text;
  EXPECT_EQ(m.node(id).history.versions.size(), versions);
}

}  // namespace
}  // namespace vyo_explorer::state
