/*
 * Tests the drawn similarity in two ways: the pure display_transform functions on hand-built
 * transforms and benches, and the app's set, undo and bake calls through a Viewer. The pure tests
 * pin exact sentences, overflow limits and coordinates. The Viewer tests compare the returned
 * refusal, the logged rows and the node's history after each call. Reading rows() also clears
 * them, so each comparison sees just what was logged since the previous read.
 */
#include "vyo_explorer/state/display_transform.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"

namespace vyo_explorer::state {
namespace {

namespace dt = display_transform;
namespace g = orvane_core_base::geometry;
namespace rc = orvane_core::reconstruction;
namespace bn = orvane_core::bench;
using testing::Rows;
using testing::step_text;
using testing::top_phases;
using testing::Viewer;

// Maps p to scale·R·p + t, where R takes (x, y, z) to (-y, x, z). With t = (3, 4, 0) and scale 2,
// the point (1, 0, 0) lands on (3, 6, 0). The result of from_axis_angle is dereferenced unchecked
// because the axis is a constant unit vector.
g::Se3Transform quarter_turn(g::Vec3 t, double scale = 1.0) {
  auto r = g::Se3Transform::from_axis_angle({0, 0, 1}, std::numbers::pi / 2);
  r->translation = t;
  r->scale = scale;
  return *r;
}

void expect_near(const g::Vec3& a, const g::Vec3& b, double tol) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], tol) << k;
}

TEST(DisplayTransform, IdentityAndMagnitude) {
  EXPECT_TRUE(dt::is_identity(g::Se3Transform::identity()));
  auto t = g::Se3Transform::identity();
  // A NaN scale must count as a change: the transform is not the identity, and its scale clause is
  // printed instead of dropped.
  t.scale = NAN;
  EXPECT_FALSE(dt::is_identity(t));
  EXPECT_EQ(dt::magnitude_text(t), "0.0 deg, 0.000 scene units, xNaN");
  t = g::Se3Transform::identity();
  // Negative zero equals zero in floating point, so the identity test has to compare values, not
  // bits.
  t.translation[2] = -0.0;
  EXPECT_TRUE(dt::is_identity(t));
  // The offset (3, 4, 0) has length 5. The scale clause appears only when the scale differs from
  // 1, and a huge scale switches to exponent form.
  const std::vector<std::pair<g::Se3Transform, std::string>> cases = {
      {quarter_turn({3, 4, 0}), "90.0 deg, 5.000 scene units"},
      {quarter_turn({3, 4, 0}, 2.0), "90.0 deg, 5.000 scene units, x2.000"},
      {quarter_turn({0, 0, 0}, 1e20), "90.0 deg, 0.000 scene units, x1.000e20"},
  };
  for (const auto& [transform, text] : cases) {
    EXPECT_FALSE(dt::is_identity(transform));
    EXPECT_EQ(dt::magnitude_text(transform), text);
  }
}

TEST(DisplayTransform, RangeRefusalCountsFiniteGeometryAndTheOrigin) {
  const auto node = scene::SceneNode::demo(rc::demo(24));
  // Measuring a distance squares coordinates. 1e10 squared is far inside the range of a double,
  // while 1e300 squared overflows.
  EXPECT_EQ(dt::out_of_range_refusal(node, quarter_turn({0, 0, 0}, 1e10)), std::nullopt);
  const auto far = dt::out_of_range_refusal(node, quarter_turn({0, 0, 0}, 1e300));
  ASSERT_TRUE(far);
  EXPECT_TRUE(far->starts_with("Cannot set the transform of demo: it moves the reconstruction out to ")) << *far;
  EXPECT_TRUE(far->ends_with("e300 scene units, too far for its distances to be measured.")) << *far;

  // A translation alone overflows even with nothing to draw.
  const auto empty = scene::SceneNode::demo(rc::demo(0));
  g::Se3Transform shift = g::Se3Transform::identity();
  // The square of 2e154 is 4e308, above the largest double of about 1.8e308. The square of 1e153
  // is 1e306 and still fits, so the two shifts bracket the limit.
  shift.translation = {0, 2e154, 0};
  EXPECT_TRUE(dt::out_of_range_refusal(empty, shift));
  shift.translation = {0, 1e153, 0};
  EXPECT_FALSE(dt::out_of_range_refusal(empty, shift));

  // Unposed images and points at infinity stay out of the box.
  auto r = testing::four_cameras();
  // The NaN quaternion makes image 0 unposed, and w = 0 makes point 0 a direction. If either 1e200
  // were counted, the 1e150 scale would carry it to infinity and cause a refusal. The remaining
  // points reach about 5.4e150, whose square still fits.
  r.image_table.images[0].translation_xyz = {1e200, 0, 0};
  r.image_table.images[0].quaternion_wxyz[0] = NAN;
  r.point_set.points[0].position_xyzw = {1e200, 0, 0, 0};
  EXPECT_FALSE(dt::out_of_range_refusal(scene::SceneNode::demo(r), quarter_turn({0, 0, 0}, 1e150)));
}

TEST(DisplayTransform, SetResetAndTheirRefusals) {
  Viewer m;
  // A refused call returns its sentence, logs the same sentence as a failed row and pushes no
  // version, which the rows and the version count below confirm.
  EXPECT_EQ(m.app.set_node_transform(m.a, g::Se3Transform::identity()), "a is already in its own frame.");
  EXPECT_EQ(m.app.set_node_transform(ReconId{999999}, quarter_turn({3, 4, 0})),
            "That reconstruction is no longer loaded.");
  const auto too_far = m.app.set_node_transform(m.a, quarter_turn({0, 0, 0}, 1e300));
  ASSERT_TRUE(too_far);
  EXPECT_EQ(m.rows(), (Rows{"failed scene: a is already in its own frame.",
                            "failed scene: That reconstruction is no longer loaded.", "failed scene: " + *too_far}));
  EXPECT_EQ(m.node(m.a).history.versions.size(), 1u);

  // The selection is made first so that the check after the edit can show it survives a new
  // version.
  m.app.select_point(m.a, 3);
  // Discards the rows logged so far, so that the next comparison sees the transform's row alone.
  m.rows();
  // The address, not a copy, is kept: an equal address after the edit proves that the new version
  // points at the same reconstruction.
  const auto* base = &m.node(m.a).recon();
  ASSERT_EQ(m.app.set_node_transform(m.a, quarter_turn({3, 4, 0})), std::nullopt);
  EXPECT_EQ(m.rows(), Rows{"scene: Set transform of a: 90.0 deg, 5.000 scene units " + step_text(m.node(m.a))});
  EXPECT_TRUE(m.last_row().details.empty());
  EXPECT_TRUE(m.node(m.a).has_transform());
  EXPECT_EQ(&m.node(m.a).recon(), base) << "the data is shared";
  EXPECT_EQ(m.app.selected_point, (PointRef{m.a, 3}));
  // Setting a transform pushes a version but does not mark the node as having unsaved changes.
  EXPECT_FALSE(m.app.is_dirty(m.node(m.a)));

  // The same transform again is a second version; the identity then resets.
  ASSERT_EQ(m.app.set_node_transform(m.a, quarter_turn({3, 4, 0})), std::nullopt);
  // The identity was refused at the start of the test because the node had no transform. Now there
  // is one to remove, so the same argument is accepted and logged as a reset.
  ASSERT_EQ(m.app.set_node_transform(m.a, g::Se3Transform::identity()), std::nullopt);
  const auto rows = m.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], "scene: Reset transform of a " + step_text(m.node(m.a)));
  EXPECT_FALSE(m.node(m.a).has_transform());
  // One undo steps back over the reset to the second of the two equal transforms.
  ASSERT_EQ(m.app.undo(m.a), std::nullopt);
  EXPECT_TRUE(m.node(m.a).has_transform());
}

TEST(DisplayTransform, BakeBenchMovesTrackGeometryOnly) {
  const auto t = quarter_turn({1, 2, 3}, 2.0);
  bn::EditableTrack finite;
  bn::TrackStage s;
  s.position = g::Vec3{1, 0, 0};
  orvane_core::camera::oriented_patch::OrientedPatch frame;
  frame.center = {1, 0, 0};
  frame.half_extent = {0.5, 0.25};
  s.frame = frame;
  finite.stage = s;
  bn::EditableTrack far;
  bn::TrackStage d;
  // At infinity the position is a direction. The turn takes (0, 2, 0) to (-2, 0, 0), and
  // normalising gives (-1, 0, 0); neither the translation nor the scale has a part in it.
  d.position = g::Vec3{0, 2, 0};
  d.at_infinity = true;
  frame.center = {2, 0, 0};
  frame.w = 0.0;
  d.frame = frame;
  far.stage = d;
  bn::EditableTrack cluster;  // cluster stage
  // put hands back a pair whose first member is the bench holding the new item, so the result has
  // to be assigned back each time.
  bn::Bench bench;
  bench = bench.put("finite", finite).first;
  bench = bench.put("far", far).first;
  bench = bench.put("cluster", cluster).first;

  const auto baked = dt::bake_bench(bench, t);
  // Baking must keep labels, their order and the item ids, so that whatever refers to an item by
  // id still finds it.
  ASSERT_EQ(baked.labels(), bench.labels());
  EXPECT_EQ(baked.id("far"), bench.id("far"));
  const auto* fs = baked.get("finite")->track_stage();
  expect_near(*fs->position, {1, 4, 3}, 1e-12);  // 2·R·(1,0,0) + t
  expect_near(fs->frame->center, {1, 4, 3}, 1e-12);
  // The axes turn but stay unit vectors. The scale goes into the half extents instead, from 0.5
  // and 0.25 to 1.0 and 0.5.
  expect_near(fs->frame->u_axis, {0, 1, 0}, 1e-12);
  expect_near(fs->frame->v_axis, {-1, 0, 0}, 1e-12);
  EXPECT_DOUBLE_EQ(fs->frame->half_extent[0], 1.0);
  EXPECT_DOUBLE_EQ(fs->frame->half_extent[1], 0.5);
  const auto* ds = baked.get("far")->track_stage();
  expect_near(*ds->position, {-1, 0, 0}, 1e-12);  // rotated and normalised, not moved or scaled
  expect_near(ds->frame->center, {0, 1, 0}, 1e-12);
  EXPECT_DOUBLE_EQ(ds->frame->half_extent[0], 0.5) << "a patch at infinity keeps its extents";
  EXPECT_EQ(*baked.get("cluster"), cluster);
}

TEST(DisplayTransform, BakeWritesTheTransformIntoTheDataAndUndoBringsItBack) {
  Viewer m;
  EXPECT_EQ(m.app.bake_node_transform(m.a), "Cannot bake the transform of a: it is already in its own frame.");
  EXPECT_EQ(m.rows(), Rows{"failed edit: Cannot bake the transform of a: it is already in its own frame."});

  const auto t = quarter_turn({3, 4, 0}, 2.0);
  // A pending deletion gives the bake something to materialise as well as a transform to apply.
  ASSERT_EQ(m.app.delete_point(m.a, 0), std::nullopt);
  ASSERT_EQ(m.app.set_node_transform(m.a, t), std::nullopt);
  // A copy of the stored data, which still holds the deleted point; that is why the baked count is
  // one lower.
  const rc::ZuvoReconstruction before = m.node(m.a).recon();
  m.rows();
  ASSERT_EQ(m.app.bake_node_transform(m.a), std::nullopt);
  EXPECT_EQ(m.rows(), Rows{"edit: Baked transform of a: 90.0 deg, 5.000 scene units, x2.000 " +
                           step_text(m.node(m.a))});
  EXPECT_EQ(top_phases(m.last_row()), (std::vector<std::string>{"materialise", "transform", "push version"}));
  EXPECT_FALSE(m.node(m.a).has_transform());
  const auto& after = m.node(m.a).recon();
  ASSERT_EQ(after.point_count(), before.point_count() - 1) << "the deleted point was closed up";
  for (std::uint32_t p = 0; p < 5; ++p) {
    // Point 0 is gone from the baked data, so new index p holds what was p + 1. Both sides are
    // divided by w before comparing, since homogeneous coordinates may differ by a common factor.
    const auto& was = before.point_set.points[p + 1].position_xyzw;
    const auto& now = after.point_set.points[p].position_xyzw;
    expect_near({now[0] / now[3], now[1] / now[3], now[2] / now[3]},
                t.apply_to_point({was[0] / was[3], was[1] / was[3], was[2] / was[3]}), 1e-9);
  }
  expect_near(after.image_table.images[2].camera_center(),
              t.apply_to_point(before.image_table.images[2].camera_center()), 1e-9);
  // A single undo has to bring back both halves of the bake: the transform and the data with its
  // original point count.
  ASSERT_EQ(m.app.undo(m.a), std::nullopt);
  EXPECT_TRUE(m.node(m.a).has_transform());
  EXPECT_EQ(m.node(m.a).recon().point_count(), before.point_count());
}

}  // namespace
}  // namespace vyo_explorer::state
