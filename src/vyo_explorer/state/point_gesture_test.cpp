#include "vyo_explorer/state/point_gesture.hpp"

#include <gtest/gtest.h>

#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"

namespace vyo_explorer::state {
namespace {

using testing::four_cameras;
using testing::hold_busy;
using testing::Rows;
using testing::step_text;
using testing::Viewer;

// The rows since the last call, without the selection rows every gesture writes first.
Rows edit_rows(Viewer& m) {
  Rows out;
  for (auto& row : m.rows())
    if (!row.starts_with("selection: ")) out.push_back(std::move(row));
  return out;
}

TEST(PointGesture, EachKindSelectsThenActs) {
  Viewer m;
  const auto id = m.app.append_node(SceneNode::from_path("/data/four.zuvo", four_cameras()));
  m.rows();
  const auto& h = m.node(id).history;

  // Select only.
  m.app.apply_point_gesture({0, id, 4}, dock::Tab::Viewer3D);
  EXPECT_EQ(m.app.selected_point, (PointRef{id, 4}));
  EXPECT_TRUE(edit_rows(m).empty());
  EXPECT_EQ(h.versions.size(), 1u);

  // Put on the bench: one bench version, its row, and the new item focused.
  m.app.apply_point_gesture({1, id, 6}, dock::Tab::ImageDetail);
  EXPECT_EQ(m.app.selected_point, (PointRef{id, 6}));
  ASSERT_EQ(h.versions.size(), 2u);
  const auto& bench = *h.current_version().bench;
  ASSERT_EQ(bench.size(), 1u);
  const std::string item = bench.labels().front();
  EXPECT_TRUE(item.ends_with("_6")) << item;
  EXPECT_EQ(h.current_version().label, "Put point 6 on the bench as " + item);
  // Track View comes forward beside the panel the gesture came from.
  EXPECT_EQ(edit_rows(m), (Rows{"bench: Put point 6 on the bench as " + item + " " + step_text(m.node(id)),
                                "layout: Raised Track View panel"}));
  ASSERT_TRUE(m.app.focused_item.has_value());
  EXPECT_EQ(m.app.focused_item->recon, id);
  EXPECT_EQ(m.app.focused_item->item, *bench.id(item));
  // The reconstruction is the same value: a bench step moves no point.
  EXPECT_EQ(&h.versions[0].edited->base(), &h.current_version().edited->base());

  // Retriangulate, for kind 2 and any other kind. Selecting another point leaves the focused item first,
  // and the selection follows a point that the retriangulation gave a new index.
  m.app.apply_point_gesture({2, id, 7}, dock::Tab::Viewer3D);
  auto rows = m.rows();
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0], "selection: Stopped editing " + item);
  EXPECT_TRUE(rows.back().starts_with("edit: Retriangulated point 7 in four: finite, now point 25 (")) << rows.back();
  EXPECT_EQ(m.app.selected_point, (PointRef{id, 25}));
  m.app.apply_point_gesture({9, id, 8}, dock::Tab::Viewer3D);
  rows = edit_rows(m);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with("edit: Retriangulated point 8 in four")) << rows[0];
  EXPECT_EQ(h.versions.size(), 4u);

  // Undo takes the put back off the bench.
  ASSERT_EQ(m.app.undo(id), std::nullopt);
  ASSERT_EQ(m.app.undo(id), std::nullopt);
  ASSERT_EQ(m.app.undo(id), std::nullopt);
  EXPECT_EQ(m.node(id).history.current_version().bench->size(), 0u);
}

TEST(PointGesture, RefusalsAreOneFailedRowOfTheirKindAndLeaveThePointSelected) {
  Viewer m;
  const auto id = m.app.append_node(SceneNode::from_path("/data/four.zuvo", four_cameras()));
  ASSERT_EQ(m.app.delete_point(id, 3), std::nullopt);
  m.rows();
  const std::size_t versions = m.node(id).history.versions.size();

  m.app.apply_point_gesture({1, id, 3}, dock::Tab::Viewer3D);
  EXPECT_EQ(m.app.selected_point, (PointRef{id, 3}));
  EXPECT_EQ(edit_rows(m), Rows{"failed bench: Cannot put that point on the bench: no live point at index 3"});
  m.app.apply_point_gesture({2, id, 3}, dock::Tab::Viewer3D);
  EXPECT_EQ(edit_rows(m), Rows{"failed edit: Cannot retriangulate point 3: no live point at index 3"});
  EXPECT_EQ(m.app.put_point_on_bench(ReconId{999999}, 0).error(), "That reconstruction is no longer loaded.");
  EXPECT_TRUE(m.rows().empty()) << "put_point_on_bench leaves its refusals to the caller";
  EXPECT_EQ(m.node(id).history.versions.size(), versions);
  EXPECT_FALSE(m.app.focused_item.has_value());

  // A busy node: the busy sentence, as a bench row for the bench and an edit row for retriangulation.
  auto gate = hold_busy(m, id);
  m.app.apply_point_gesture({1, id, 5}, dock::Tab::Viewer3D);
  EXPECT_EQ(m.app.selected_point, (PointRef{id, 5}));
  EXPECT_EQ(edit_rows(m), Rows{"failed bench: four is busy: Bundle adjust is still running."});
  m.app.apply_point_gesture({2, id, 5}, dock::Tab::Viewer3D);
  EXPECT_EQ(edit_rows(m), Rows{"failed edit: four is busy: Bundle adjust is still running."});
  EXPECT_EQ(m.node(id).history.versions.size(), versions);
  gate->store(true);
  m.land();
}

}  // namespace
}  // namespace vyo_explorer::state
