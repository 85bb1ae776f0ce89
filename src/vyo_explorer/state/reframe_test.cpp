/*
 * Checks the patch reframes twice, first as plain geometry on hand-made frames and then through
 * the application with its history and action log, and checks aligning one node to another. The
 * geometric tests apply each transform to known points and compare where they land. The
 * application tests put a bench with one item for each patch state into a node's history, set the
 * focus, and compare the returned sentence, the logged rows and the pushed version. Log rows are
 * taken with rows(), so a call to it before a step leaves just that step's rows for the next
 * comparison.
 */
#include "vyo_explorer/state/reframe.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "orvane_core/reconstruction/similarity_transform.hpp"
#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"

namespace vyo_explorer::state {
namespace {

namespace dt = display_transform;
namespace pr = display_transform::patch_reframe;
namespace g = orvane_core_base::geometry;
namespace rc = orvane_core::reconstruction;
namespace bn = orvane_core::bench;
namespace al = orvane_core::analysis::alignment::reconstructions;
using orvane_core::camera::oriented_patch::OrientedPatch;
using testing::Rows;
using testing::step_text;
using testing::Viewer;

// The component index is printed on failure, so a wrong axis can be told from a wrong length.
void near3(const g::Vec3& a, const g::Vec3& b, double tol = 1e-9) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], tol) << k;
}
g::Vec3 plus(const g::Vec3& a, const g::Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

// A patch at (1, 2, 3) facing +X: u = +Y, v = +Z.
OrientedPatch facing_x() {
  OrientedPatch p;
  p.center = {1, 2, 3};
  p.u_axis = {0, 1, 0};
  p.v_axis = {0, 0, 1};
  p.half_extent = {0.1, 0.1};
  return p;
}

// The refused names differ from a valid one by case, by separator or by a leading space, so any
// trimming or folding added to the parser would fail here. The sentences are checked too because
// they become log text.
TEST(PatchReframe, WireNamesAreExact) {
  const std::vector<std::pair<std::string, std::optional<dt::PatchReframe>>> cases = {
      {"set_to_origin", dt::PatchReframe::SetToOrigin},
      {"align_normal_to_z", dt::PatchReframe::AlignNormalToZ},
      {"translate_to_origin", dt::PatchReframe::TranslateToOrigin},
      {"translate_to_xy_plane", dt::PatchReframe::TranslateToXyPlane},
      {"Set_To_Origin", std::nullopt},
      {"set-to-origin", std::nullopt},
      {" set_to_origin", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, mode] : cases) EXPECT_EQ(pr::from_wire_name(name), mode) << name;
  EXPECT_EQ(pr::sentence(dt::PatchReframe::SetToOrigin, "a", "P"), "Set a to the frame of patch P");
  EXPECT_EQ(pr::sentence(dt::PatchReframe::AlignNormalToZ, "a", "P"), "Aligned a's patch P normal to +Z");
  EXPECT_EQ(pr::sentence(dt::PatchReframe::TranslateToOrigin, "a", "P"), "Translated a's patch P to the origin");
  EXPECT_EQ(pr::sentence(dt::PatchReframe::TranslateToXyPlane, "a", "P"), "Translated a's patch P to the XY plane");
}

// With the patch at (1, 2, 3) and no display transform, the drawn frame equals the stored one: u ×
// v = (0, 1, 0) × (0, 0, 1) = (1, 0, 0).
TEST(PatchReframe, FramesAndDeltas) {
  const auto frame = dt::PatchFrame::of(facing_x(), g::Se3Transform::identity());
  near3(frame.normal, {1, 0, 0});
  near3(frame.v, {0, 0, 1});
  const g::Vec3 c = frame.centre;

  // The centre and the tips of the three axes together fix translation, rotation, scale and
  // handedness; checking the centre alone would let a wrong rotation pass.
  const auto origin = pr::map(dt::PatchReframe::SetToOrigin, frame);
  near3(origin.apply_to_point(c), {0, 0, 0});
  near3(origin.apply_to_point(plus(c, frame.u)), {1, 0, 0});
  near3(origin.apply_to_point(plus(c, frame.v)), {0, 1, 0});
  near3(origin.apply_to_point(plus(c, frame.normal)), {0, 0, 1});

  // A 90° turn about the centre puts the +X normal on +Z.
  const auto up = pr::map(dt::PatchReframe::AlignNormalToZ, frame);
  near3(up.apply_to_point(c), c);
  near3(up.rotation.rotate_vector(frame.normal), {0, 0, 1});
  // Many rotations take the normal to +Z, differing by a spin about Z. An angle of exactly a
  // quarter turn shows that the shortest one was chosen.
  EXPECT_NEAR(up.rotation.angle(), std::numbers::pi / 2, 1e-12);

  near3(pr::map(dt::PatchReframe::TranslateToOrigin, frame).apply_to_point(c), {0, 0, 0});
  // x and y are kept and z alone drops to 0.
  near3(pr::map(dt::PatchReframe::TranslateToXyPlane, frame).apply_to_point(c), {1, 2, 0});

  // Facing straight down turns 180° about u; straight up leaves the rotation alone.
  dt::PatchFrame down{{1, 2, 3}, {1, 0, 0}, {0, -1, 0}, {0, 0, -1}};
  const auto flip = pr::map(dt::PatchReframe::AlignNormalToZ, down);
  near3(flip.rotation.rotate_vector({0, 0, -1}), {0, 0, 1});
  // u stays fixed, which tells a half turn about u from one about some other horizontal axis.
  near3(flip.rotation.rotate_vector({1, 0, 0}), {1, 0, 0});
  near3(flip.apply_to_point(down.centre), down.centre);
  dt::PatchFrame level{{1, 2, 3}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // Exact equality holds because this case returns the identity itself and computes no angle.
  EXPECT_TRUE(pr::map(dt::PatchReframe::AlignNormalToZ, level).rotation == g::RotQuaternion::identity());
}

// A viewer whose node a has four bench items: P with a finite patch frame, Q with none, R with its
// centre at infinity, and C, which is left as a cluster. Between them they reach the refusals that
// depend on the item's stage.
struct BenchScene {
  Viewer m;
  BenchScene() {
    bn::EditableTrack framed, unframed, far, cluster;
    bn::TrackStage s;
    s.position = g::Vec3{1, 2, 3};
    s.frame = facing_x();
    framed.stage = s;
    // Assigning s to a stage copies it, so changing s afterwards leaves the earlier items alone.
    s.frame.reset();
    unframed.stage = s;
    s.frame = facing_x();
    s.frame->w = 0.0;
    far.stage = s;
    bn::Bench bench;
    // put returns the changed bench as the first of a pair, so each call has to build on the last
    // result or the earlier items would be lost.
    bench = bench.put("P", framed).first;
    bench = bench.put("Q", unframed).first;
    bench = bench.put("R", far).first;
    bench = bench.put("C", cluster).first;
    auto shared = std::make_shared<const bn::Bench>(bench);
    m.node(m.a).history.push_pair(std::nullopt, shared, std::nullopt, rc::PointMap{rc::PointMap::Removed{}},
                                  "bench", std::nullopt);
    m.rows();
  }
  // The item id is looked up in node a's bench whatever node the focus is set on, which lets a
  // test pair a real item with the wrong reconstruction. The label must exist there, since the
  // lookup is dereferenced unchecked.
  void focus(std::string_view label, ReconId on) {
    m.app.focused_item = FocusedItem{on, *m.node(m.a).history.current_version().bench->id(label)};
  }
};

TEST(PatchReframe, ReframesOnTheFocusedPatchAndComposes) {
  BenchScene s;
  auto& m = s.m;
  s.focus("P", m.a);
  ASSERT_EQ(m.app.reframe_on_patch(m.a, dt::PatchReframe::AlignNormalToZ), std::nullopt);
  EXPECT_EQ(m.rows(), Rows{"scene: Aligned a's patch P normal to +Z " + step_text(m.node(m.a))});
  // The second reframe starts from the drawn result of the first. After the first, u is still +Y,
  // v is −X and the normal is +Z; the second then takes these to the world axes and the centre to
  // the origin.
  ASSERT_EQ(m.app.reframe_on_patch(m.a, dt::PatchReframe::SetToOrigin), std::nullopt);
  const auto drawn = m.node(m.a).history.current_version().transform;
  // The stored centre is used here, not the drawn one, so this fails if the two changes are
  // composed in the wrong order.
  near3(drawn.apply_to_point({1, 2, 3}), {0, 0, 0});
  near3(drawn.rotation.rotate_vector({1, 0, 0}), {0, 0, 1});
  // Already at the origin in world axes: an identity delta, pushed all the same.
  const auto versions = m.node(m.a).history.versions.size();
  ASSERT_EQ(m.app.reframe_on_patch(m.a, dt::PatchReframe::SetToOrigin), std::nullopt);
  EXPECT_EQ(m.node(m.a).history.versions.size(), versions + 1);
  near3(m.node(m.a).history.current_version().transform.apply_to_point({1, 2, 3}), {0, 0, 0});
  m.rows();
  // The centre already has z = 0, so this changes nothing visible and is still logged.
  ASSERT_EQ(m.app.reframe_on_patch(m.a, dt::PatchReframe::TranslateToXyPlane), std::nullopt);
  EXPECT_EQ(m.rows(), Rows{"scene: Translated a's patch P to the XY plane " + step_text(m.node(m.a))});
}

TEST(PatchReframe, RefusalsAreLoggedAsSceneRows) {
  BenchScene s;
  auto& m = s.m;
  const std::string start = "Cannot reframe a on the focused item's patch: ";
  EXPECT_EQ(m.app.reframe_on_patch(m.a, dt::PatchReframe::SetToOrigin),
            start + "no item on its bench is being edited.");
  // P exists on node a, but the focus names node b, so the answer is the same as with no focus at
  // all.
  s.focus("P", m.b);
  EXPECT_EQ(m.app.reframe_on_patch(m.a, dt::PatchReframe::SetToOrigin),
            start + "no item on its bench is being edited.");
  s.focus("C", m.a);
  EXPECT_EQ(m.app.reframe_on_patch(m.a, dt::PatchReframe::SetToOrigin),
            start + "C is a cluster, which has no patch in the world until it is a track.");
  s.focus("Q", m.a);
  EXPECT_EQ(m.app.reframe_on_patch(m.a, dt::PatchReframe::SetToOrigin), start + "Q has no patch frame yet.");
  s.focus("R", m.a);
  EXPECT_EQ(m.app.reframe_on_patch(m.a, dt::PatchReframe::SetToOrigin),
            start + "R is at infinity, a bearing with no place, so its patch has no centre to move.");
  // No node means no label, so this sentence comes without the common start.
  EXPECT_EQ(m.app.reframe_on_patch(ReconId{999999}, dt::PatchReframe::SetToOrigin),
            "That reconstruction is no longer loaded.");
  // Six refused calls give six rows, so none was dropped or logged twice.
  const auto rows = m.rows();
  ASSERT_EQ(rows.size(), 6u);
  for (const auto& r : rows) EXPECT_TRUE(r.starts_with("failed scene: ")) << r;
}

// The source is the same four cameras turned, shifted and scaled by 3, so the fit can match only
// if it estimates scale.
TEST(AlignNode, DrawsAMovedCopyOverTheTargetAsDrawn) {
  Viewer m;
  const auto target = m.app.append_node(SceneNode::from_path("/data/four.zuvo", testing::four_cameras()));
  auto moved = g::Se3Transform::from_axis_angle({0, 1, 0}, 0.7);
  moved->translation = {2, -1, 5};
  moved->scale = 3.0;
  auto copy = rc::apply_se3_transform(testing::four_cameras(), *moved);
  ASSERT_TRUE(copy);
  const auto source = m.app.append_node(SceneNode::from_path("/data/copy.zuvo", std::move(*copy)));
  m.rows();

  // A self-alignment and an unknown target must both leave the log empty.
  m.app.align_node(source, source, al::AlignSource::Cameras, true);
  EXPECT_EQ(m.rows(), Rows{}) << "aligning a node to itself does nothing";
  m.app.align_node(source, ReconId{999999}, al::AlignSource::Cameras, true);
  EXPECT_EQ(m.rows(), Rows{});

  // The target is drawn turned; the source lands on it as drawn (the fit's final trim keeps three cameras).
  ASSERT_EQ(m.app.set_node_transform(target, *g::Se3Transform::from_axis_angle({0, 0, 1}, 1.0)), std::nullopt);
  m.rows();
  m.app.align_node(source, target, al::AlignSource::Cameras, true);
  EXPECT_EQ(m.rows(), Rows{"scene: Aligned copy → four: 3/4 cameras, RMS 0.000 " + step_text(m.node(source))});
  // Centres are compared after both display transforms. All four are checked, including the one
  // the fit left out, and the match would fail if the target's own turn were ignored.
  const auto& drawn_source = m.node(source).history.current_version().transform;
  const auto& drawn_target = m.node(target).history.current_version().transform;
  for (std::size_t i = 0; i < 4; ++i)
    near3(drawn_source.apply_to_point(m.node(source).recon().image_table.images[i].camera_center()),
          drawn_target.apply_to_point(m.node(target).recon().image_table.images[i].camera_center()), 1e-6);

  // A failed fit gives one row that names both nodes.
  m.app.align_node(m.a, target, al::AlignSource::Cameras, false);
  const auto rows = m.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with("failed scene: Align a → four failed: ")) << rows[0];
}

}  // namespace
}  // namespace vyo_explorer::state
