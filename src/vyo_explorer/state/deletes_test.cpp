/*
 * Runs the image and point deletes through a Viewer and checks the returned sentence, the log
 * rows, the history and the selections they leave. Each call to rows() hands over the log rows
 * added since the previous call, so the tests call it once after setup to discard earlier rows and
 * again to see what the delete logged. last_row() still gives the latest entry after that, which
 * is how the phase breakdown is read. The final test feeds the row-following helper directly,
 * without a Viewer.
 */
#include "vyo_explorer/state/deletes.hpp"

#include <gtest/gtest.h>

#include <set>

#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"

namespace vyo_explorer::state {
namespace {

namespace rc = orvane_core::reconstruction;
namespace bn = orvane_core::bench;
using testing::Rows;
using testing::Viewer;

// Keeps the phases in recorded order and skips other kinds of detail, so a test can compare the
// exact sequence of stages.
std::vector<std::string> phase_names(const action_log::Entry& e) {
  std::vector<std::string> out;
  for (const auto& d : e.details)
    if (const auto* p = std::get_if<progress::Phase>(&d)) out.push_back(p->name);
  return out;
}

// Points whose observations all lie in `images`.
std::size_t points_only_in(const rc::ZuvoReconstruction& r, std::set<std::uint32_t> images) {
  std::size_t n = 0;
  for (std::uint32_t p = 0; p < r.point_count(); ++p) {
    // Starts true, so a point without observations counts as inside any set of images.
    bool inside = true;
    for (const auto& o : r.observations_for_point(p)) inside = inside && images.contains(o.image_index);
    n += inside;
  }
  return n;
}

// Observations are added in the order given, so an image's position in the list is its bench row:
// {1, 2, 3} puts image 2 at row 1.
bn::EditableTrack track_on(std::vector<std::uint32_t> images) {
  bn::EditableTrack t;
  for (auto i : images) {
    bn::Observation o;
    o.image = i;
    t.observations.push_back(o);
  }
  return t;
}

// Every image of the four-camera scene can go, the last one included: the scene's depth statistics cover
// three of its four images, and once ran out there; out of step with the images, they are left out.
TEST(DeleteImage, EveryImageOfTheFourCameraSceneCanGo) {
  for (std::uint32_t image = 0; image < 4; ++image) {
    SCOPED_TRACE(image);
    // A fresh viewer for each image, so every deletion starts from all four images.
    Viewer m;
    const ReconId id = m.app.append_node(SceneNode::from_path("/data/four.zuvo", testing::four_cameras()));
    m.rows();
    ASSERT_EQ(m.app.delete_image(id, image), std::nullopt);
    const auto& left = m.node(id).edited().base();
    EXPECT_EQ(left.image_count(), 3u);
    EXPECT_TRUE(left.image_table.depth_statistics.images.empty());
  }
}

TEST(DeleteImage, RefusalsChangeNothing) {
  Viewer m;
  // The count is the first index out of range, one past the last image.
  const auto count = static_cast<std::uint32_t>(m.node(m.a).recon().image_count());
  EXPECT_EQ(m.app.delete_image(m.a, count), "That image is no longer in the reconstruction.");
  auto single = rc::demo(24).subset_by_image_indices(std::vector<std::uint32_t>{0}, true);
  ASSERT_TRUE(single);
  const auto c = m.app.append_node(SceneNode::from_path("/data/c.zuvo", std::move(*single)));
  m.rows();
  EXPECT_EQ(m.app.delete_image(c, 0), "c has only one image; deleting it would leave nothing.");
  EXPECT_EQ(m.app.delete_image(ReconId{424242}, 0), "That reconstruction is no longer loaded.");
  // Refused deletes return their sentence without logging a row.
  EXPECT_EQ(m.rows(), Rows{});
  EXPECT_EQ(m.node(c).history.versions.size(), 1u);
}

// Deletes two neighbouring images in turn and then undoes both, following the selected image
// through each renumbering.
TEST(DeleteImage, RenumbersDropsOrphansAndUndoGivesTheOldNumberingBack) {
  Viewer m;
  const rc::ZuvoReconstruction original = m.node(m.a).recon();
  const std::string name2 = original.image_table.images[2].name;
  m.app.select_image(ImageRef{m.a, 5});
  const auto before = m.node(m.a).history.current_version().serial;
  m.rows();
  ASSERT_EQ(m.app.delete_image(m.a, 2), std::nullopt);
  const auto after = m.node(m.a).history.current_version().serial;
  EXPECT_EQ(m.rows(), Rows{fmt::format("edit: Deleted image {} from a ({} → {})", name2, before.text(), after.text())});
  // No materialise phase, because the overlay is empty.
  EXPECT_EQ(phase_names(m.last_row()), (std::vector<std::string>{"subset", "row map", "push version"}));
  // Image 5 moves down to 4 once image 2 is gone.
  EXPECT_EQ(m.app.selected_image, (ImageRef{m.a, 4}));
  const auto& now = m.node(m.a).recon();
  EXPECT_EQ(now.image_count(), original.image_count() - 1);
  // Points seen only by the deleted image go with it, while points that keep another observation
  // stay.
  EXPECT_EQ(now.point_count(), original.point_count() - points_only_in(original, {2}));
  const auto& step = m.node(m.a).history.steps.back();
  ASSERT_TRUE(std::holds_alternative<rc::PointMap::Chain>(step.map.value));
  // The map is a chain even when it has a single stage.
  EXPECT_EQ(std::get<rc::PointMap::Chain>(step.map.value).maps.size(), 1u);

  // The neighbour's deletion leaves the points seen only by the two deleted images without observations.
  const std::size_t gone = points_only_in(original, {2, 3});
  // Without such points the count check below would prove nothing about orphans.
  ASSERT_GT(gone, 0u);
  ASSERT_EQ(m.app.delete_image(m.a, 2), std::nullopt);
  EXPECT_EQ(m.node(m.a).recon().point_count(), original.point_count() - gone);

  ASSERT_EQ(m.app.undo(m.a), std::nullopt);
  ASSERT_EQ(m.app.undo(m.a), std::nullopt);
  EXPECT_EQ(m.node(m.a).recon().image_count(), original.image_count());
  // The selection went from 5 to 4 to 3, and two undos bring it back to 5.
  EXPECT_EQ(m.app.selected_image, (ImageRef{m.a, 5}));
}

// A prior point deletion leaves an overlay edit, which forces the materialise stage and a second
// map in the chain.
TEST(DeleteImage, OverlayEditsAreMaterialisedFirstAndTheMapsChain) {
  Viewer m;
  ASSERT_EQ(m.app.delete_point(m.a, 0), std::nullopt);
  m.app.select_point(m.a, 9);
  m.rows();
  ASSERT_EQ(m.app.delete_image(m.a, 6), std::nullopt);
  EXPECT_EQ(phase_names(m.last_row()), (std::vector<std::string>{"materialise", "subset", "row map", "push version"}));
  const auto& step = m.node(m.a).history.steps.back();
  EXPECT_EQ(std::get<rc::PointMap::Chain>(step.map.value).maps.size(), 2u);
  ASSERT_TRUE(m.app.selected_point);
  EXPECT_EQ(m.app.selected_point->second, step.map.forward(9).value());
  // Materialising removes the gap at 0, so 9 becomes 8, and the image's row map then leaves 8 in
  // place.
  EXPECT_EQ(step.map.forward(9), 8u) << "the deleted point 0 closed up";
  EXPECT_TRUE(m.node(m.a).edited().deleted().empty()) << "a fresh overlay";
}

// Alpha and beta are seen only in image 2 and are discarded with it. Gamma also has images 1 and 3
// and survives with two observations, which makes three dropped in total.
TEST(DeleteImage, BenchClauseFocusAndObservationSelection) {
  Viewer m;
  auto& h = m.node(m.a).history;
  // Each put returns a new bench and leaves the old one unchanged, so the calls build on one
  // another and only the last bench holds all three items.
  auto [b1, l1] = h.current_version().bench->put("alpha", track_on({2}));
  auto [b2, l2] = b1.put("beta", track_on({2}));
  auto [b3, l3] = b2.put("gamma", track_on({1, 2, 3}));
  h.replace_current_bench(std::make_shared<const bn::Bench>(b3));
  const auto alpha = *b3.id("alpha");
  const auto gamma = *b3.id("gamma");
  m.app.focused_item = FocusedItem{m.a, alpha};
  // Selects all three of gamma's rows, one of which lies in the image about to go.
  m.app.bench_observation_selection = BenchObservationSelection{{0, 1, 2}, gamma, m.a};
  const std::string name2 = m.node(m.a).recon().image_table.images[2].name;
  m.rows();
  ASSERT_EQ(m.app.delete_image(m.a, 2), std::nullopt);
  const auto rows = m.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with("edit: Deleted image " + name2 +
                                  " from a; dropped 3 bench observations in it and discarded alpha, beta, which had no "
                                  "other observations ("))
      << rows[0];
  EXPECT_FALSE(m.app.focused_item) << "the focused item was discarded";
  ASSERT_TRUE(m.app.bench_observation_selection);
  // Row 1 was in image 2. Row 0 stays, row 2 becomes 1.
  EXPECT_EQ(m.app.bench_observation_selection->observations, (std::vector<std::size_t>{0, 1}));

  // An image no bench item observes keeps sharing the bench and adds no clause.
  const auto shared = m.node(m.a).history.current_version().bench;
  // Gamma's images are now 1 and 2, so image 5 is outside every bench item.
  ASSERT_EQ(m.app.delete_image(m.a, 5), std::nullopt);
  // Compares pointers: the new version holds the very same bench object, not an equal copy.
  EXPECT_EQ(m.node(m.a).history.current_version().bench, shared);
  EXPECT_EQ(m.last_row().text.find("bench"), std::string::npos);
}

// Deletes point 3 with its neighbour 4 selected, then tries the dead index and the index bound,
// which are refused alike.
TEST(DeletePoint, OverlayDeletionKeepsIndexes) {
  Viewer m;
  m.app.select_point(m.a, 4);
  m.rows();
  const auto v1 = m.node(m.a).history.current_version().serial;
  ASSERT_EQ(m.app.delete_point(m.a, 3), std::nullopt);
  const auto v2 = m.node(m.a).history.current_version().serial;
  EXPECT_EQ(m.rows(), Rows{fmt::format("edit: Deleted point 3 in a ({} → {})", v1.text(), v2.text())});
  // delete_point writes to the log directly instead of through a timed edit.
  EXPECT_TRUE(m.last_row().details.empty()) << "no stage breakdown";
  EXPECT_EQ(m.app.selected_point, (PointRef{m.a, 4}));
  EXPECT_EQ(m.app.delete_point(m.a, 3), "Cannot delete that point: no live point at edited index 3");
  const auto bound = m.node(m.a).edited().index_bound();
  EXPECT_EQ(m.app.delete_point(m.a, bound), fmt::format("Cannot delete that point: no live point at edited index {}", bound));
  EXPECT_EQ(m.rows(), Rows{});
  ASSERT_EQ(m.app.undo(m.a), std::nullopt);
  EXPECT_TRUE(m.node(m.a).edited().is_live(3)) << "undo gives the point back at the same index";
}

TEST(FollowBenchRows, DeletedRowsDropOut) {
  const std::vector<std::optional<std::size_t>> map{0, std::nullopt, 1, 2};
  EXPECT_EQ(follow_bench_rows({0, 1, 3}, map), (std::vector<std::size_t>{0, 2}));
  // Row 1 is deleted and row 9 lies past the four-entry map, so nothing remains.
  EXPECT_EQ(follow_bench_rows({1, 9}, map), (std::vector<std::size_t>{}));
}

}  // namespace
}  // namespace vyo_explorer::state
