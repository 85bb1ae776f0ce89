/*
 * Checks how nodes are created and labelled, how they are read in world coordinates, and how their
 * points get IDs. Most tests start from small demo reconstructions and push versions on to a
 * node's history, then read through the same functions the viewer state offers. The ID test is one
 * running story in which each step builds on the version and the saved mark left by the step
 * before, so its blocks cannot be reordered.
 */
#include "vyo_explorer/document/scene_node.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/document/point_ids.hpp"

namespace vyo_explorer::scene {
namespace {

namespace rc = orvane_core::reconstruction;

// EXPECT_TRUE does not stop the test, so the missing hash is still handled on the return line.
std::string prefix_of(const EditedReconstruction& e) {
  const auto hash = point_ids::full_base_hash(e);
  EXPECT_TRUE(hash.has_value());
  return hash ? hash->substr(0, 8) : "";
}

TEST(SceneNode, CreationAndLabels) {
  const SceneNode a = SceneNode::from_path("/data/run/scene.zuvo", rc::demo(4));
  EXPECT_EQ(a.label, "scene");
  EXPECT_EQ(a.history.versions[0].label, "Opened scene");
  EXPECT_EQ(a.file_name(), "scene.zuvo");
  EXPECT_EQ(a.tint, nullptr);
  EXPECT_TRUE(a.visible && a.interactive && a.show_points && a.show_camera_images && a.show_patches &&
              a.show_points_at_infinity);
  const SceneNode d = SceneNode::demo(rc::demo(4));
  EXPECT_EQ(d.label, "demo");
  EXPECT_EQ(d.file_name(), std::nullopt);
  // Holds only while no other node is created between a and d, since the ids come from one shared
  // counter.
  EXPECT_EQ(d.id.value, a.id.value + 1);
  EXPECT_EQ(d.id.debug(), fmt::format("ReconId({})", d.id.value));

  EXPECT_EQ(label_for_path("/a/b/scene.v2.zuvo"), "scene.v2");
  EXPECT_EQ(label_for_path("/"), "/");
  // The byte FF never occurs in valid UTF-8; EF BF BD is the encoding of U+FFFD, the replacement
  // character.
  EXPECT_EQ(label_for_path("bad\xff.zuvo"), "bad\xEF\xBF\xBD");

  std::vector<SceneNode> nodes;
  for (int i = 0; i < 3; ++i) {
    SceneNode n = SceneNode::from_path("/x/scene.zuvo", rc::demo(2));
    // The label is changed after the node exists, which is why its first version still reads
    // "Opened scene" below.
    n.label = unique_label(nodes, n.label);
    nodes.push_back(std::move(n));
  }
  EXPECT_EQ(nodes[1].label, "scene (2)");
  EXPECT_EQ(nodes[2].label, "scene (3)");
  EXPECT_EQ(nodes[1].history.versions[0].label, "Opened scene");
  // Removing the middle node frees "scene (2)", and the lowest free number is handed out before
  // "scene (4)".
  nodes.erase(nodes.begin() + 1);
  EXPECT_EQ(unique_label(nodes, "scene"), "scene (2)");
  EXPECT_EQ(unique_label(nodes, "Scene"), "Scene") << "case-sensitive";
}

// Pins positions as well as colours, so reordering the palette fails here too.
TEST(SceneNode, TintPalette) {
  ASSERT_EQ(TINT_PALETTE.size(), 7u);
  EXPECT_EQ(TINT_PALETTE[0].name, "Orange");
  EXPECT_EQ(TINT_PALETTE[0].rgb, (std::array<std::uint8_t, 3>{230, 159, 0}));
  EXPECT_EQ(TINT_PALETTE[2].name, "Bluish Green");
  EXPECT_EQ(TINT_PALETTE[5].name, "Vermillion");
  EXPECT_EQ(TINT_PALETTE[6].name, "Reddish Purple");
  EXPECT_EQ(TINT_PALETTE[6].rgb, (std::array<std::uint8_t, 3>{204, 121, 167}));
}

TEST(SceneNode, TransformAndWorldReaders) {
  std::vector<SceneNode> nodes;
  nodes.push_back(SceneNode::demo(rc::demo(6)));
  SceneNode& n = nodes[0];
  EXPECT_FALSE(n.has_transform());
  // Copied out, because the point it is read from is a temporary. It is the untransformed value
  // the check below starts from.
  const auto raw = n.edited().point(2)->point().position_xyzw;

  auto t = document::Se3Transform::identity();
  t.translation = {1.0, 0.0, 0.0};
  t.scale = 2.0;
  // Only the transform changes: no reconstruction is passed, and the empty Removed map says that
  // no point went away.
  n.history.push_pair(std::nullopt, n.history.current_version().bench, t,
                      rc::PointMap{rc::PointMap::Removed{}}, "move", std::nullopt);
  EXPECT_TRUE(n.has_transform());
  const auto w = world_point(nodes, n.id, 2);
  ASSERT_TRUE(std::holds_alternative<WorldPosition>(w));
  // Scale is applied before translation: x = 3 gives 2·3 + 1 = 7, where the other order would give
  // 8.
  EXPECT_DOUBLE_EQ(std::get<WorldPosition>(w).xyz[0], 2.0 * raw[0] / raw[3] + 1.0);
  // Index 600 is far past the six points, and the next line asks for a node that is not in the
  // list; both give the empty alternative.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(world_point(nodes, n.id, 600)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(world_point(nodes, ReconId{n.id.value + 99}, 0)));
  const auto fit = FitPoints::of(n);
  EXPECT_EQ(fit.points.size() + fit.directions.size(), 6u);

  auto nan_rotation = document::Se3Transform::identity();
  nan_rotation.rotation.x = std::nan("");
  auto tiny_scale = document::Se3Transform::identity();
  tiny_scale.scale = 1.0 + 1e-15;
  // NaN differs from 0.0, and 1 + 1e-15 is still distinct from 1 in a double, so the first two
  // expect a transform and the identity, coming last, expects none.
  for (const auto& u : {nan_rotation, tiny_scale, document::Se3Transform::identity()}) {
    n.history.push_pair(std::nullopt, n.history.current_version().bench, u,
                        rc::PointMap{rc::PointMap::Removed{}}, "t", std::nullopt);
    EXPECT_EQ(n.has_transform(), u.scale != 1.0 || u.rotation.x != 0.0);
  }

  // A camera every image uses singles nothing out; one used by a subset lists exactly it.
  auto r = rc::demo(4);
  ASSERT_GE(r.image_table.images.size(), 3u);
  // Image 1 is pointed at camera 1 below, so a second camera has to exist.
  if (r.image_table.cameras.size() < 2) r.image_table.cameras.push_back(r.image_table.cameras[0]);
  for (auto& im : r.image_table.images) im.camera_index = 0;
  // Passed as a copy, because r is changed and used again for the second node.
  SceneNode shared = SceneNode::demo(r);
  EXPECT_TRUE(camera_sibling_images(shared, CameraRef{shared.id, 0}).empty());
  r.image_table.images[1].camera_index = 1;
  SceneNode subset = SceneNode::demo(r);
  EXPECT_EQ(camera_sibling_images(subset, CameraRef{subset.id, 1}), std::vector<std::uint32_t>{1});
  EXPECT_EQ(camera_sibling_images(subset, CameraRef{subset.id, 0}).size(), r.image_table.images.size() - 1);
  // Camera 1 is used in subset, but the reference carries the other node's id, so nothing is
  // listed.
  EXPECT_TRUE(camera_sibling_images(subset, CameraRef{shared.id, 1}).empty());
  EXPECT_TRUE(camera_sibling_images(subset, std::nullopt).empty());
  EXPECT_EQ(camera_world_centres(subset, 1).size(), 1u);
}

TEST(SceneNode, VisibleStatsAndFitPoints) {
  std::vector<SceneNode> nodes;
  nodes.push_back(SceneNode::demo(rc::demo(6)));
  nodes.push_back(SceneNode::demo(rc::demo(4)));
  nodes.push_back(SceneNode::demo(rc::demo(3)));
  nodes[2].visible = false;
  // Edits a copy; the node sees the changes only once they are pushed.
  auto edited = nodes[0].edited();
  ASSERT_TRUE(edited.delete_point(0).has_value());
  ASSERT_TRUE(edited.add_point(edited.point(1)->to_record()).has_value());
  ASSERT_TRUE(edited.add_point(edited.point(2)->to_record()).has_value());
  nodes[0].history.push_creating(edited, rc::PointMap{rc::PointMap::Removed{{0}}}, "edit", std::nullopt);

  const auto all = visible_stats(nodes, std::nullopt);
  EXPECT_EQ(all.nodes, 2u);
  // The first node has 6 - 1 + 2 = 7 points and the second 4, which makes 11. The hidden third
  // node adds none of its 3.
  EXPECT_EQ(all.points, 6u - 1u + 2u + 4u);
  EXPECT_EQ(all.images, 16u);
  EXPECT_EQ(all.points_at_infinity, 0u);
  const auto solo = visible_stats(nodes, nodes[1].id);
  EXPECT_EQ(solo.nodes, 1u);
  EXPECT_EQ(solo.points, 4u);
  EXPECT_EQ(visible_stats(nodes, nodes[2].id).nodes, 0u) << "a hidden soloed node draws nothing";

  auto fit = FitPoints::of(nodes[0]);
  EXPECT_EQ(fit.points.size(), 7u) << "deleted points are skipped, added ones framed";
  fit.extend(FitPoints::of(nodes[1]));
  // extend appends, so the 7 points of the first node are joined by the 4 of the second.
  EXPECT_EQ(fit.points.size(), 11u);
  EXPECT_TRUE(fit.directions.empty());
}

TEST(PointIds, UneditedDeletedFoldedAndCreated) {
  SceneNode n = SceneNode::demo(rc::demo(8));
  auto& h = n.history;
  const std::string file = prefix_of(h.current());
  EXPECT_EQ(point_id(n, 5), "pt3d_" + file + "_5");
  EXPECT_EQ(version_hash_prefix(n), file);

  // A deletion materialised into a new base renumbers the rows; identifiers keep the saved indexes.
  EditedReconstruction del = h.current();
  ASSERT_TRUE(del.delete_point(1).has_value());
  auto [plain, rows] = rc::materialize(del);
  const auto renumbered_serial =
      h.push_creating(EditedReconstruction(std::make_shared<const rc::ZuvoReconstruction>(std::move(plain))),
                      rc::PointMap{rc::PointMap::Rows{rows}}, "Deleted point", std::nullopt);
  // With row 1 gone, current row 4 was saved row 5, while row 0 lies before the gap and keeps its
  // number.
  EXPECT_EQ(point_id(n, 4), "pt3d_" + file + "_5");
  EXPECT_EQ(point_id(n, 0), "pt3d_" + file + "_0");

  // Saving with the edits folded: the saved version moves, the new file's hash and rows name the points.
  h.saved = renumbered_serial;
  const std::string folded = prefix_of(h.current());
  EXPECT_NE(folded, file);
  EXPECT_EQ(point_id(n, 4), "pt3d_" + folded + "_4");

  // A created point is named by its edit's hash and its place among the created points.
  EditedReconstruction add = h.current();
  const std::uint32_t made = *add.add_point(add.point(0)->to_record());
  const std::string hash = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
  // The same new index goes into the map and into the record with the hash. The ID ends in 0
  // because it gives the place in that list, not the point's index.
  h.push_creating(add, rc::PointMap{rc::PointMap::Created{{made}}}, "Committed",
                  document::CreatedPoints{hash, {made}});
  EXPECT_EQ(point_id(n, made), "pt3d_a1b2c3d4_0");
  EXPECT_EQ(version_hash_prefix(n), "a1b2c3d4");
  // Points that this edit did not create keep the name from the saved base.
  EXPECT_EQ(point_id(n, 2), "pt3d_" + folded + "_2");
  // A prefix in any case matches, and so does the full hash. One character beyond it, or a
  // different eighth character, does not.
  EXPECT_TRUE(point_ids::holds_hash(h, "A1B2c3d4"));
  EXPECT_TRUE(point_ids::holds_hash(h, hash));
  EXPECT_FALSE(point_ids::holds_hash(h, hash + "0"));
  EXPECT_FALSE(point_ids::holds_hash(h, "a1b2c3d5"));

  // Indexes past 32 bits take the fallback form with the raw index.
  EXPECT_EQ(point_id(n, std::uint64_t{1} << 32), "pt3d_" + folded + "_4294967296");
}

TEST(PointIds, NoHashGivesZeros) {
  // A stored hash of another length than 32 counts as none.
  auto r = rc::demo(3);
  r.content_hash.content_xxh128 = "short";
  SceneNode n = SceneNode::demo(r);
  EXPECT_EQ(point_ids::full_base_hash(n.edited()), std::nullopt);
  // Without a usable hash the ID still has its usual form, with eight zeros in place of the
  // prefix.
  EXPECT_EQ(point_id(n, 1), "pt3d_00000000_1");
  EXPECT_EQ(version_hash_prefix(n), "00000000");
}

}  // namespace
}  // namespace vyo_explorer::scene
