/*
 * Checks the parser and the resolver of typed point queries by turning each result into text: a
 * success becomes a short rendering and a refusal stays its exact sentence, so one string
 * comparison covers both. The resolver tests give nodes fixed content hashes, push versions whose
 * point maps say which points were created, removed or renumbered, and then query with the hash of
 * an earlier stage. Node ids and serials in the expectations are read from the nodes themselves,
 * because ids come from a process-wide counter.
 */
#include "vyo_explorer/document/point_query.hpp"

#include <gtest/gtest.h>

#include "orvane_core/reconstruction/edited/row_map.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"

namespace vyo_explorer::goto_point {
namespace {

namespace rc = orvane_core::reconstruction;
using scene::SceneNode;

// The start of HASH_B also occurs inside HASH_A, one byte in. A query for b2c3d4e5 therefore
// reaches the second node only while hashes are matched from their first character.
constexpr const char* HASH_A = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
constexpr const char* HASH_B = "b2c3d4e5f60718293a4b5c6d7e8f9012";

// The hash has to be set before create, which takes the reconstruction over and builds the first
// version from it. The nodes have no path, so refusals can name them only by label.
SceneNode node_with(std::string label, const char* hash, bool lone_point = false) {
  auto r = testing::four_cameras(lone_point);
  r.content_hash.content_xxh128 = hash;
  return SceneNode::create(std::move(label), std::nullopt, std::move(r));
}

// A success reads as node id, colon, point index, for example "4:7".
std::string sentence(const std::expected<std::pair<scene::ReconId, std::uint32_t>, std::string>& r) {
  return r ? fmt::format("{}:{}", r->first.value, r->second) : r.error();
}

// The final std::get cannot throw: the variant has two alternatives and IndexQuery has just been
// ruled out.
std::string parsed(std::string_view text) {
  const auto q = parse_point_query(text);
  if (!q) return q.error();
  if (const auto* i = std::get_if<IndexQuery>(&*q)) return fmt::format("index {}", i->index);
  const auto& id = std::get<IdQuery>(*q);
  return fmt::format("id {} {}", id.hash, id.index);
}

TEST(PointQueryParse, BothFormsAndTheirRefusals) {
  // The rows pin these rules: outer blanks are dropped, including U+00A0 and U+3000; a # may
  // precede a bare index but not an ID; case is ignored and the hash comes out lower case; one
  // plus sign is accepted, two are not. The largest 64-bit value parses and the next one is
  // refused, as too large when bare but as not a number inside an ID. Everything after the second
  // underscore is the index text, hence "5_6".
  const std::pair<std::string_view, std::string> cases[] = {
      {"  #  42 \t", "index 42"},
      {"\u00a0" "7\u3000", "index 7"},
      {"PT3D_A1B2C3D4_5", "id a1b2c3d4 5"},
      {"pt3d_a1b2c3d4_+5", "id a1b2c3d4 5"},
      {"18446744073709551615", "index 18446744073709551615"},
      {"18446744073709551616", "Point index 18446744073709551616 is too large."},
      {"#pt3d_a1b2c3d4_5",
       "\"#pt3d_a1b2c3d4_5\" is not a point index or ID. Expected 12345 or pt3d_a1b2c3d4_12345."},
      {"", "\"\" is not a point index or ID. Expected 12345 or pt3d_a1b2c3d4_12345."},
      {"pt3d_5", "\"pt3d_5\" is not a point index or ID. Expected 12345 or pt3d_a1b2c3d4_12345."},
      {"pt3x_ab_5", "\"pt3x_ab_5\" is not a point index or ID. Expected 12345 or pt3d_a1b2c3d4_12345."},
      {"pt3d__5", "\"\" is not a reconstruction hash — expected hex digits, as in pt3d_a1b2c3d4_12345."},
      {"pt3d_xyz_5", "\"xyz\" is not a reconstruction hash — expected hex digits, as in pt3d_a1b2c3d4_12345."},
      {"pt3d_a1b2c3d4_5_6", "\"5_6\" is not a point index — expected a number, as in pt3d_a1b2c3d4_12345."},
      {"pt3d_a1b2c3d4_++5", "\"++5\" is not a point index — expected a number, as in pt3d_a1b2c3d4_12345."},
      {"pt3d_ab_18446744073709551616",
       "\"18446744073709551616\" is not a point index — expected a number, as in pt3d_a1b2c3d4_12345."},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parsed(text), expected) << text;
}

// Two loaded nodes, told apart by position: a() reads the first and b() the second, so a test that
// shortens the list may no longer call b().
struct Loaded {
  std::vector<SceneNode> nodes;
  Loaded() {
    nodes.push_back(node_with("a", HASH_A));
    nodes.push_back(node_with("b", HASH_B, true));
  }
  scene::ReconId a() const { return nodes[0].id; }
  scene::ReconId b() const { return nodes[1].id; }
  // Takes the whole path from typed text to answer. A parser refusal is returned in the same form
  // as a resolver refusal, so a table row need not say which stage produced it.
  std::string run(std::optional<scene::ReconId> selected, std::string_view text) const {
    const auto q = parse_point_query(text);
    if (!q) return q.error();
    return sentence(resolve_point_query(nodes, selected, *q));
  }
  // Must produce the same format as sentence(), since the two are compared as strings.
  std::string at(scene::ReconId id, std::uint32_t index) const { return fmt::format("{}:{}", id.value, index); }
};

TEST(PointQueryResolve, TheSentencesAsATable) {
  Loaded s;
  // b: the edit "feedbeef..." created points 3 and 7; then point 1 was deleted.
  auto& h = s.nodes[1].history;
  // No new reconstruction is passed, so no point is really added; the map and the CreatedPoints
  // record alone declare 3 and 7 as made here. An ID with this hash counts places in that list:
  // place 0 is point 3 and place 1 is point 7.
  h.push_pair(std::nullopt, h.current_version().bench, std::nullopt, rc::PointMap{rc::PointMap::Created{{3, 7}}},
              "Created two", document::CreatedPoints{"feedbeef00112233", {3, 7}});
  // The deletion is made on a copy and becomes a version only when pushed, so the version before
  // it still holds point 1.
  auto deleted = h.current();
  ASSERT_TRUE(deleted.delete_point(1).has_value());
  h.push_pair(std::move(deleted), h.current_version().bench, std::nullopt, rc::PointMap{rc::PointMap::Removed{{1}}},
              "Deleted point 1", std::nullopt);
  // Taken before any query runs and compared after all of them, to show that resolving leaves the
  // first version's serial alone.
  const std::string before = h.versions[0].serial.text();
  // The content of a has 25 points, so 24 is its last index. 4294967296 is 2 to the 32nd and must
  // be refused, not cut down to index 0. The hash with 33 characters is longer than the stored 32
  // and matches nothing. Point 1 of b vanished in the last version, so the refusal names the
  // version before it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"3", s.at(s.a(), 3)},
      {"pt3d_B2C3D4E5_4", s.at(s.b(), 4)},
      {"pt3d_feedbeef_1", s.at(s.b(), 7)},
      {"pt3d_b2c3d4e5f60718293a4b5c6d7e8f9012_2", s.at(s.b(), 2)},
      {"25", "a has no point 25 — that index names no live point."},
      {"4294967296", "a has no point 4294967296 — that index names no live point."},
      {"pt3d_b2c3d4e5f60718293a4b5c6d7e8f90120_2",
       "No loaded reconstruction has content hash b2c3d4e5f60718293a4b5c6d7e8f90120 — searched 2 reconstructions "
       "(a, b); open the .zuvo file this ID came from."},
      {"pt3d_b2c3_4294967296", "Point index 4294967296 is too large."},
      {"pt3d_feedbeef_2", "The edit with hash feedbeef created 2 points, so index 2 is out of range."},
      {"pt3d_a1b2c3d4_25", "The content with hash a1b2c3d4 has 25 points, so index 25 is out of range."},
      {"pt3d_b2c3d4e5_1",
       fmt::format("b: the point pt3d_b2c3d4e5_1 names is not in Deleted point 1; it was last there at {}.",
                   h.versions[1].serial.text())},
  };
  // Node a stays selected for every row, so the rows that land in b show that a hash outranks the
  // selection.
  for (const auto& [text, expected] : cases) EXPECT_EQ(s.run(s.a(), text), expected) << text;
  EXPECT_EQ(before, h.versions[0].serial.text());
}

TEST(PointQueryResolve, AfterAnUndoAPointIsLastThereWhereItsEditLeftIt) {
  Loaded s;
  // b: the edit "feedbeef..." created points 3 and 7, a second edit deleted point 3; then both undone.
  auto& h = s.nodes[1].history;
  // Kept as a copy because the test comes back to this version after two undos and expects its
  // label in the refusal.
  const std::string opened = h.current_version().label;
  const auto created = h.push_pair(std::nullopt, h.current_version().bench, std::nullopt,
                                   rc::PointMap{rc::PointMap::Created{{3, 7}}}, "Created two",
                                   document::CreatedPoints{"feedbeef00112233", {3, 7}});
  auto deleted = h.current();
  ASSERT_TRUE(deleted.delete_point(3).has_value());
  h.push_pair(std::move(deleted), h.current_version().bench, std::nullopt, rc::PointMap{rc::PointMap::Removed{{3}}},
              "Deleted point 3", std::nullopt);
  // A lambda, because the answers depend on the current version and are asked for again after the
  // undo.
  const auto sentences = [&] {
    return std::vector<std::string>{s.run(s.b(), "pt3d_feedbeef_0"), s.run(s.b(), "pt3d_feedbeef_1")};
  };
  // Deleted on the way down: last in the version before the delete.
  EXPECT_EQ(sentences(), (std::vector<std::string>{
                             fmt::format("b: the point pt3d_feedbeef_0 names is not in Deleted point 3; it was last "
                                         "there at {}.",
                                         created.text()),
                             s.at(s.b(), 7)}));
  // Created on the way up: both points were last in the version that made them, never in the one opened.
  ASSERT_TRUE(h.step_towards(0).has_value());
  // One step only gets back to the version that created the points, where both are live; the
  // second step reaches the opened version, which comes before them.
  ASSERT_TRUE(h.step_towards(0).has_value());
  // Each pair holds its own copy of the string, so it outlives the temporary vector that
  // sentences() returns.
  for (const auto& [got, i] : {std::pair(sentences()[0], 0), std::pair(sentences()[1], 1)}) {
    EXPECT_EQ(got, fmt::format("b: the point pt3d_feedbeef_{} names is not in {}; it was last there at {}.", i,
                               opened, created.text()));
  }
}

TEST(PointQueryResolve, SelectionRefusalsAndTheSearchedList) {
  std::vector<SceneNode> none;
  // With nothing loaded, a bare index is told to open a file, since there is nothing to select. An
  // ID instead gets the hash refusal with an empty search list.
  EXPECT_EQ(sentence(resolve_point_query(none, std::nullopt, IndexQuery{0})),
            "No reconstruction is loaded — use File ▸ Open first.");
  EXPECT_EQ(sentence(resolve_point_query(none, std::nullopt, IdQuery{"ab", 0})),
            "No loaded reconstruction has content hash ab — searched no loaded reconstructions; open the .zuvo file "
            "this ID came from.");
  Loaded s;
  // Loaded but nothing selected, or a selection that has gone: the remedy is selecting one.
  for (const auto selected : {std::optional<scene::ReconId>{}, std::optional(scene::ReconId{999999})}) {
    EXPECT_EQ(sentence(resolve_point_query(s.nodes, selected, IndexQuery{0})),
              "No reconstruction is selected — select one, or give the full ID with its hash.");
  }
  // Leaves one node, which checks the singular "1 reconstruction" against the plural in the table
  // above.
  s.nodes.pop_back();
  EXPECT_EQ(s.run(s.a(), "pt3d_ff_0"),
            "No loaded reconstruction has content hash ff — searched 1 reconstruction (a); open the .zuvo file this "
            "ID came from.");
}

TEST(PointQueryResolve, SharedHashPrefersTheSelection) {
  std::vector<SceneNode> nodes;
  nodes.push_back(node_with("a", HASH_A));
  nodes.push_back(node_with("b", HASH_A));
  const IdQuery q{"a1b2c3d4", 5};
  // Both nodes match the hash: the selected one wins, and without a selection the first in list
  // order does.
  EXPECT_EQ(resolve_point_query(nodes, nodes[1].id, q)->first, nodes[1].id);
  EXPECT_EQ(resolve_point_query(nodes, std::nullopt, q)->first, nodes[0].id);
}

TEST(PointQueryResolve, FollowsAcrossADeleteAndARenumber) {
  std::vector<SceneNode> nodes;
  nodes.push_back(node_with("a", HASH_A));
  auto& h = nodes[0].history;
  auto edited = h.current();
  ASSERT_TRUE(edited.delete_point(3).has_value());
  // Closing the gap renumbers every point after 3.
  auto [compact, rows] = rc::materialize(edited);
  // The compacted base gets a hash of its own, so the old hash has to be followed through the Rows
  // map while the new one names current rows directly.
  compact.content_hash.content_xxh128 = "c0ffee00c0ffee00c0ffee00c0ffee00";
  h.push_pair(rc::EditedReconstruction(std::make_shared<const rc::ZuvoReconstruction>(std::move(compact))),
              h.current_version().bench, std::nullopt, rc::PointMap{rc::PointMap::Rows{rows}}, "Compacted",
              std::nullopt);
  const auto r = [&](std::uint64_t i) { return sentence(resolve_point_query(nodes, nodes[0].id, IdQuery{"a1b2c3d4", i})); };
  // Point 2 lies before the gap and keeps its index, point 10 moves down to 9, and point 3 has no
  // row any more.
  EXPECT_EQ(r(2), fmt::format("{}:2", nodes[0].id.value));
  EXPECT_EQ(r(10), fmt::format("{}:9", nodes[0].id.value));
  EXPECT_EQ(r(3), fmt::format("a: the point pt3d_a1b2c3d4_3 names is not in Compacted; it was last there at {}.",
                              h.versions[0].serial.text()));
  // Index 9 under the new hash is already a current row and must not be shifted a second time.
  EXPECT_EQ(sentence(resolve_point_query(nodes, nodes[0].id, IdQuery{"c0ffee00", 9})),
            fmt::format("{}:9", nodes[0].id.value));
}

TEST(PointQueryResolve, EarlierFilesThroughLineage) {
  auto r = testing::four_cameras();
  r.content_hash.content_xxh128 = HASH_A;
  // The loaded file dropped row 2 of an earlier 26-point file.
  r.metadata.lineage.push_back(
      orvane_zuvo_format::LineageEntry{"0123456789abcdef0123456789abcdef", "delete",
                                       orvane_zuvo_format::LineageMap{orvane_zuvo_format::MonotoneLineage{26, {2}, {}}}});
  std::vector<SceneNode> nodes;
  nodes.push_back(SceneNode::create("a", std::nullopt, std::move(r)));
  const auto id = nodes[0].id;
  const auto q = [&](std::uint64_t i) { return sentence(resolve_point_query(nodes, id, IdQuery{"01234567", i})); };
  // With row 2 dropped, later rows move down by one, so row 5 of the earlier file is row 4 here.
  EXPECT_EQ(q(5), fmt::format("{}:4", id.value));
  EXPECT_EQ(q(2), "a records where the content with hash 01234567 went, and row 2 is not in it.");
  // The wanted hash agrees with the lineage entry in its first four characters only, which is not
  // a match.
  EXPECT_EQ(sentence(resolve_point_query(nodes, id, IdQuery{"0123ff", 0})), "No loaded reconstruction has content hash 0123ff — searched 1 reconstruction (a); open the .zuvo file this ID came from.");
  // A row that reached the file but is deleted in the version the lineage was read from (the older
  // versions having been let go) is not a live point.
  ASSERT_TRUE(nodes[0].history.versions[0].edited->delete_point(4).has_value());
  EXPECT_EQ(q(5), "a has no point 4 — that index names no live point.");
  // Row 6 still maps to 5: deleting point 4 in place leaves a hole and does not renumber what
  // follows.
  EXPECT_EQ(q(6), fmt::format("{}:5", id.value));
}

}  // namespace
}  // namespace vyo_explorer::goto_point
