/*
 * Drives the viewer-state tools against a `Viewer` built anew for each scenario and checks the
 * JSON reply or refusal, the resulting state in `m.app`, and the Action Log rows. `m.rows()` hands
 * back what was logged since its previous call, so a test calls it once after its setup to drop
 * those rows and again after the tool under test. An empty result then shows that a repeated or
 * refused call wrote nothing. The fixture starts with two reconstructions, labelled a and b.
 */
#include "vyo_explorer/mcp/write.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/mcp/tools/args.hpp"

namespace vyo_explorer::mcp::write {
namespace {

using testing::Viewer;

// `at` throws on a missing key, so an absent field fails the test instead of reading as null. The
// reference points into `j`, which has to outlive it.
const Json& write_field(const Json& j, const std::string& key) { return j.as_object().at(key); }

// Keeps the array's order, so comparing the result with a vector checks sequence as well as
// content.
std::vector<std::string> strings(const Json& array) {
  std::vector<std::string> out;
  for (const Json& v : array.as_array()) out.push_back(v.as_string());
  return out;
}

// The comparison is lexical. Doubled slashes, an inner "." and a trailing slash drop out, while a
// leading "./", letter case and the root still count. ".." is not resolved: "/data/x/../a.zuvo"
// keeps the components x and "..", so it differs from "/data/a.zuvo" although both may lead to one
// file.
TEST(WriteOpen, AlreadyOpenComparesPathsComponentByComponent) {
  Viewer m;
  m.app.append_node(scene::SceneNode::from_path("rel/dir/c.zuvo", orvane_core::reconstruction::demo(4)));
  struct Case {
    const char* path;
    bool open;
  } cases[] = {
      {"/data/a.zuvo", true},      {"/data//a.zuvo", true},       {"/data/a.zuvo/", true},
      {"/data/./a.zuvo", true},    {"//data/a.zuvo", true},      {"./data/a.zuvo", false},
      {"data/a.zuvo", false},      {"/data/x/../a.zuvo", false},  {"/data/A.zuvo", false},
      {"rel/dir/c.zuvo", true},    {"rel/./dir//c.zuvo", true},   {"./rel/dir/c.zuvo", false},
      {"/rel/dir/c.zuvo", false},  {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(already_open(m.app, c.path), c.open) << c.path;
}

// Two causes share one refusal: the open did not land, or it landed and the node was closed before
// the reply was built.
TEST(WriteOpen, OpenedReplyCarriesTheFlagOrRefuses) {
  Viewer m;
  const auto reply = opened_reply(m.app, true, m.b, true);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(write_field(*reply, "already_open").as_bool());
  EXPECT_EQ(write_field(*reply, "label").as_string(), "b");
  constexpr auto gone = "The open finished, but its reconstruction is no longer loaded.";
  EXPECT_EQ(opened_reply(m.app, false, m.b, false).error().sentence(), gone);
  // From here on `m.b` names a node that is gone. The next call passes landed = true, so a refusal
  // shows that the reply looks the node up again and does not rely on the flag.
  ASSERT_EQ(m.app.close_node(m.b), std::nullopt);
  EXPECT_EQ(opened_reply(m.app, true, m.b, false).error().sentence(), gone);
}

TEST(WriteOpen, StartRefusesAPathThatIsNotAFileAndWhileBusy) {
  Viewer m;
  const auto missing = start_open(m.app, "/nonexistent/nothing.zuvo");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().sentence().empty());
  // A refused start must leave no task behind, or the viewer would look busy with an open that
  // never began.
  EXPECT_FALSE(m.app.background_task.has_value());
}

TEST(WriteClose, OneAllAndDirtyNodes) {
  Viewer m;
  // Deleting a point dirties a and leaves b clean, so the two closes below cover both kinds of
  // reply.
  ASSERT_EQ(m.app.delete_point(m.a, 0), std::nullopt);  // a now has unsaved changes
  m.rows();
  const auto one = close_reconstruction(m.app, close_target::One{"b"});
  ASSERT_TRUE(one);
  EXPECT_EQ(strings(write_field(*one, "closed")), std::vector<std::string>{"b"});
  // For a clean node the key is left out altogether; it is not an empty list.
  EXPECT_FALSE(one->as_object().contains("discarded_changes"));
  EXPECT_EQ(m.rows(), std::vector<std::string>{"file: Closed b"});

  m.app.append_node(scene::SceneNode::from_path("/data/c.zuvo", orvane_core::reconstruction::demo(4)));
  m.rows();
  const auto all = close_reconstruction(m.app, close_target::All{});
  ASSERT_TRUE(all);
  // The closed labels come in load order: a from the fixture, then c, which was appended after b
  // had gone.
  EXPECT_EQ(strings(write_field(*all, "closed")), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(strings(write_field(*all, "discarded_changes")), std::vector<std::string>{"a"});
  // Closing two nodes still makes one row. It counts both but names just the dirty one.
  EXPECT_EQ(m.rows(), std::vector<std::string>{"file: Closed all (2), discarding the unsaved changes of a"});

  // With nothing loaded, closing all succeeds with an empty list and no row, whereas closing by
  // label is refused because the label matches nothing.
  const auto empty = close_reconstruction(m.app, close_target::All{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(write_field(*empty, "closed").as_array().empty());
  EXPECT_TRUE(m.rows().empty());
  EXPECT_FALSE(close_reconstruction(m.app, close_target::One{"a"}));
}

// A single close words its row differently from a close of all: "its unsaved changes" in place of
// "the unsaved changes of b".
TEST(WriteClose, ADirtyNodeClosedAloneIsNamed) {
  Viewer m;
  ASSERT_EQ(m.app.delete_point(m.b, 1), std::nullopt);
  m.rows();
  const auto one = close_reconstruction(m.app, close_target::One{"b"});
  ASSERT_TRUE(one);
  EXPECT_EQ(strings(write_field(*one, "discarded_changes")), std::vector<std::string>{"b"});
  EXPECT_EQ(m.rows(), std::vector<std::string>{"file: Closed b, discarding its unsaved changes"});
}

// Each case starts with an image, its camera and a point selected. Dropping the image keeps the
// camera, but dropping the camera takes the image with it, and the point is independent of both.
TEST(WriteSelection, ClearScopesWriteTheirOneRow) {
  struct Case {
    SelectionScope scope;
    std::vector<std::string> rows;
    bool image, camera, point;
  } cases[] = {
      {SelectionScope::All, {"selection: Cleared selection"}, false, false, false},
      {SelectionScope::CameraImage, {"selection: Deselected image"}, false, true, true},
      {SelectionScope::CameraIntrinsics, {"selection: Deselected camera intrinsics"}, false, false, true},
      {SelectionScope::Point, {"selection: Deselected point"}, true, true, false},
  };
  for (const Case& c : cases) {
    // Clearing changes the state, so each scope needs its own viewer.
    Viewer m;
    ASSERT_TRUE(select_point(m.app, point_query::Index{2}));
    // Selecting the image also selects its camera, which is why `selected_camera` can be expected
    // below without a call of its own. The point chosen just before survives this step.
    ASSERT_TRUE(select_camera_image(m.app, std::nullopt, camera_image_sel::Index{1}));
    m.rows();
    const auto reply = clear_selection(m.app, c.scope);
    ASSERT_TRUE(reply);
    EXPECT_EQ(m.rows(), c.rows) << int(c.scope);
    EXPECT_EQ(m.app.selected_image.has_value(), c.image) << int(c.scope);
    EXPECT_EQ(m.app.selected_camera.has_value(), c.camera) << int(c.scope);
    EXPECT_EQ(m.app.selected_point.has_value(), c.point) << int(c.scope);
    // No scope, not even All, deselects the reconstruction.
    EXPECT_EQ(m.app.selected_recon, m.b);
    EXPECT_TRUE(reply->as_object().contains("selection"));
  }
  // With only a reconstruction selected nothing is written.
  Viewer m;
  m.rows();
  ASSERT_TRUE(clear_selection(m.app, SelectionScope::All));
  EXPECT_TRUE(m.rows().empty());
  EXPECT_TRUE(m.app.selected_recon.has_value());
}

TEST(WriteSelection, SelectToolsReplyWithTheSelection) {
  Viewer m;
  const auto recon = select_reconstruction(m.app, "a");
  ASSERT_TRUE(recon);
  EXPECT_EQ(m.app.selected_recon, m.a);
  EXPECT_EQ(m.rows(), std::vector<std::string>{"selection: Selected reconstruction a"});
  // Selecting what is already selected succeeds and replies, but changes nothing and so writes no
  // row.
  ASSERT_TRUE(select_reconstruction(m.app, "a"));
  EXPECT_TRUE(m.rows().empty());
  ASSERT_TRUE(select_camera_intrinsics(m.app, "b", 0));
  EXPECT_EQ(m.app.selected_camera, (scene::CameraRef{m.b, 0}));
  // An index past the cameras and an image name without a match are both refusals, not empty
  // selections.
  EXPECT_FALSE(select_camera_intrinsics(m.app, "b", 99));
  EXPECT_FALSE(select_camera_image(m.app, "b", camera_image_sel::Name{"nothing.jpg"}));
  EXPECT_EQ(select_reconstruction(m.app, "zz").error().sentence(),
            "No loaded reconstruction is labelled \"zz\" \u2014 loaded: \"a\", \"b\".");
}

TEST(WriteDisplay, TintsIgnoreCaseAndABadOneAppliesNothing) {
  Viewer m;
  DisplayChange change;
  change.visible = false;
  change.tint = tint_change::Named{"sKY bLUE"};
  const auto reply = set_reconstruction_display(m.app, "a", change);
  ASSERT_TRUE(reply);
  // One call that changes two settings writes two rows, and the tint row uses the palette's
  // spelling, not the caller's.
  EXPECT_EQ(m.rows(), (std::vector<std::string>{"scene: a hidden", "scene: Tint of a: Sky Blue"}));
  EXPECT_FALSE(m.app.node(m.a)->visible);
  EXPECT_EQ(m.app.node(m.a)->tint->name, "Sky Blue");

  // Again: nothing differs, nothing is written.
  ASSERT_TRUE(set_reconstruction_display(m.app, "a", change));
  EXPECT_TRUE(m.rows().empty());

  // At this point a is hidden with its points shown, so `visible` and `show_points` would both
  // change something. If either were applied before the tint is resolved, the checks after the
  // refusal would catch it.
  DisplayChange bad;
  bad.visible = true;
  bad.show_points = false;
  // The quote inside the name checks that the refusal escapes it just as `tools::literal` does.
  bad.tint = tint_change::Named{"Teal\"ish"};
  const auto refused = set_reconstruction_display(m.app, "a", bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence(),
            tools::literal("Teal\"ish") +
                " is not a tint \u2014 the palette is \"Orange\", \"Sky Blue\", \"Bluish Green\", \"Yellow\", "
                "\"Blue\", \"Vermillion\", \"Reddish Purple\", or null for the reconstruction's own colors.");
  EXPECT_FALSE(m.app.node(m.a)->visible);
  EXPECT_TRUE(m.app.node(m.a)->show_points);
  EXPECT_TRUE(m.rows().empty());

  DisplayChange rest;
  rest.tint = tint_change::Null{};
  rest.interactive = false;
  rest.show_points_at_infinity = false;
  ASSERT_TRUE(set_reconstruction_display(m.app, "a", rest));
  // The rows follow the tool's own order, not the order in which the fields were set above: tint
  // was assigned first and is logged last.
  EXPECT_EQ(m.rows(), (std::vector<std::string>{"scene: Points at infinity of a hidden",
                                                "scene: a made non-interactive", "scene: Tint of a: None"}));
  EXPECT_EQ(m.app.node(m.a)->tint, nullptr);
}

TEST(WriteSolo, OneRowPerChange) {
  Viewer m;
  const auto first = set_solo(m.app, "a");
  ASSERT_TRUE(first);
  EXPECT_EQ(write_field(*first, "solo").as_string(), "a");
  EXPECT_EQ(write_field(*first, "scene").as_array().size(), 2u);
  // The repeat runs before the log is read, so the single row below covers both calls and shows
  // that the second one wrote none.
  ASSERT_TRUE(set_solo(m.app, "a"));
  EXPECT_EQ(m.rows(), std::vector<std::string>{"scene: Soloed a"});
  const auto off = set_solo(m.app, std::nullopt);
  ASSERT_TRUE(off);
  EXPECT_TRUE(write_field(*off, "solo").is_null());
  ASSERT_TRUE(set_solo(m.app, std::nullopt));
  EXPECT_EQ(m.rows(), std::vector<std::string>{"scene: Ended the solo"});
  EXPECT_FALSE(set_solo(m.app, "nope"));
}

}  // namespace
}  // namespace vyo_explorer::mcp::write
