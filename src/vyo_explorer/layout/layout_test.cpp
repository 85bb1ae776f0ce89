/*
 * Pins the JSON form of a layout document in both directions: what WindowLayout::from_json accepts
 * or refuses, and the exact text to_json writes. Refusals are compared as whole messages, path
 * included, so the wording and the order of the checks are part of what is tested. Written
 * documents are compared with literal text and then read back and compared as values. The last
 * tests cover float_text, which decides how numbers look in the file, and the default path under
 * the home directory.
 */
#include "vyo_explorer/layout/layout.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vyo_explorer::layout {
namespace {

using D = SplitDirection;

// Gives the error message, or the marker "<read>" when the document is accepted. The marker makes
// a wrongly accepted document an ordinary mismatch in the table, and error() is never called on a
// result that holds a value.
std::string doc_error(const std::string& text) {
  auto doc = WindowLayout::from_json(text);
  if (doc) return "<read>";
  return doc.error().message();
}

// A document whose "layout" member is `arrangement`.
std::string with_arrangement(const std::string& arrangement) {
  // Pastes the argument in as it stands, so it must be valid JSON itself. The version is already
  // right, so an error can only come from the arrangement.
  return R"({"vyo_explorer_layout": 2, "layout": )" + arrangement + "}";
}

// The adjacent literals join into one list. Its order is the order in which the unknown-panel
// message names the panels, so a new or moved panel changes this string too.
const std::string all_panels =
    "scene, background_task, viewer_3d, image_browser, image_detail, track_view, camera_intrinsics, "
    "action_log, "
    "edit_history";

// A table of documents with one expected message each. Several hold more than one fault and so fix
// which check comes first; reordering checks in the reader can change a message here even if each
// check still works.
TEST(LayoutDocument, EachFaultIsReportedAtItsPath) {
  struct Case {
    std::string text;
    // The full message: path, colon, blank and text, or the text alone when the fault is at the
    // top of the document.
    std::string error;
  };
  // Some orders the rows fix: version 0 beside "bogus" reports the version, so the version is
  // checked before the keys. Keys "b" and "a" report "a", the first in sorted order. A leaf with
  // "tabs": 3 and "zoom" reports the key, so keys come before value types. An empty tab list is
  // reported before its active panel. Fraction 1.5 is reported at layout.main.second although
  // "scene" is repeated below it, so a split is checked before its children.
  const std::vector<Case> cases = {
      {"[]", "the document must be a JSON object"},
      {R"({"vyo_explorer_layout": 2.0})", "Not a layout file"},
      {R"({"vyo_explorer_layout": -1})", "Not a layout file"},
      {R"({"vyo_explorer_layout": "2"})", "Not a layout file"},
      {R"({"vyo_explorer_layout": 3})", "Layout version 3 is newer than this viewer reads (2)"},
      {R"({"vyo_explorer_layout": 1})", "Layout version 1 is not one this viewer reads (2)"},
      {R"({"vyo_explorer_layout": 0, "bogus": 1})", "Layout version 0 is not one this viewer reads (2)"},
      {R"({"panels": []})", "Not a layout file"},
      {R"({"window": null, "zzz": 1})", "unknown key \"zzz\""},
      {R"({"vyo_explorer_layout": 2, "b": 1, "a": 1})", "unknown key \"a\""},
      {R"({"layout": "stock"})", "layout: the only named layout is \"default\""},
      {R"({"layout": 5})", "layout: must be an arrangement, null, or \"default\""},
      {R"({"layout": []})", "layout: must be an arrangement, null, or \"default\""},
      {with_arrangement(R"({"main": null, "tiles": 1})"), "layout: unknown key \"tiles\""},
      {with_arrangement(R"({"windows": {}})"), "layout: \"windows\" must be an array"},
      {with_arrangement(R"({"windows": [{"tree": {"tabs": ["scene"]}}, 3]})"),
       "layout.windows[1]: a window must be a JSON object"},
      {with_arrangement(R"({"windows": [{"rect": null}]})"), "layout.windows[0]: a window needs a \"tree\""},
      {with_arrangement(R"({"windows": [{"tree": {}, "x": 1}]})"), "layout.windows[0]: unknown key \"x\""},
      {with_arrangement(R"({"windows": [{"tree": 1}]})"),
       "layout.windows[0].tree: a node must be a JSON object"},
      {with_arrangement(R"({"windows": [{"tree": {"tabs": ["scene"]}, "rect": [1]}]})"),
       "layout.windows[0].rect: a rect must be a JSON object"},
      {with_arrangement(R"({"windows": [{"tree": {"tabs": ["scene"]}, "rect": {"x": 1, "y": 2, "w": 3}}]})"),
       "layout.windows[0].rect: unknown key \"w\""},
      {with_arrangement(
           R"({"windows": [{"tree": {"tabs": ["scene"]}, "rect": {"x": 1, "y": 2, "height": 4}}]})"),
       "layout.windows[0].rect: \"width\" must be a number"},
      {with_arrangement(R"({"windows": [{"tree": {"tabs": ["scene"]}, "rect": {"x": 1, "y": "2"}}]})"),
       "layout.windows[0].rect: \"y\" must be a number"},
      // Beyond the float range: refused rather than kept as an infinity that could not be written back.
      {with_arrangement(
           R"({"windows": [{"tree": {"tabs": ["scene"]}, "rect": {"x": 1e39, "y": 0, "width": 1, "height": 1}}]})"),
       "layout.windows[0].rect: \"x\" must be a number"},
      {with_arrangement(R"({"main": 7})"), "layout.main: a node must be a JSON object"},
      {with_arrangement(R"({"main": {}})"),
       "layout.main: a node must have either \"tabs\" (a leaf) or \"split\" (a split)"},
      {with_arrangement(R"({"main": {"tabs": ["scene"], "split": "left_right"}})"),
       "layout.main: unknown key \"split\""},
      {with_arrangement(R"({"main": {"tabs": 3, "active": "scene", "zoom": 1}})"),
       "layout.main: unknown key \"zoom\""},
      {with_arrangement(R"({"main": {"tabs": "scene"}})"),
       "layout.main: \"tabs\" must be an array of panels"},
      {with_arrangement(R"({"main": {"tabs": [1]}})"), "layout.main: a panel name must be a string"},
      {with_arrangement(R"({"main": {"tabs": ["Scene"]}})"),
       "layout.main: unknown panel \"Scene\"; the panels are " + all_panels},
      {with_arrangement(R"({"main": {"tabs": ["scene"], "active": false}})"),
       "layout.main: a panel name must be a string"},
      {with_arrangement(R"({"main": {"tabs": []}})"), "layout.main: a leaf must have at least one tab"},
      {with_arrangement(R"({"main": {"tabs": [], "active": "scene"}})"),
       "layout.main: a leaf must have at least one tab"},
      {with_arrangement(R"({"main": {"tabs": ["scene"], "active": "viewer_3d"}})"),
       "layout.main: active \"viewer_3d\" is not one of this leaf's tabs"},
      {with_arrangement(R"({"main": {"split": "diagonal", "fraction": 0.5}})"),
       "layout.main: \"split\" must be \"left_right\" or \"top_bottom\", not \"diagonal\""},
      {with_arrangement(R"({"main": {"split": [1, null]}})"),
       "layout.main: \"split\" must be \"left_right\" or \"top_bottom\", not [1,null]"},
      {with_arrangement(R"({"main": {"split": "left_right", "fraction": "half"}})"),
       "layout.main: \"fraction\" must be a number"},
      {with_arrangement(R"({"main": {"split": "left_right", "fraction": 0.5, "second": {}}})"),
       "layout.main: a split needs a \"first\" child"},
      {with_arrangement(R"({"main": {"split": "left_right", "fraction": 0.5, "first": {}}})"),
       "layout.main: a split needs a \"second\" child"},
      {with_arrangement(R"({"main": {"split": "left_right", "fraction": 0.5, "first": {"tabs": ["scene"]},
          "second": {"split": "top_bottom", "fraction": 0.5, "first": {"tabs": ["action_log"]}, "second": null}}})"),
       "layout.main.second.second: a node must be a JSON object"},
      {with_arrangement(
           R"({"main": {"split": "left_right", "fraction": 1, "first": {"tabs": ["action_log"]}, "second": {"tabs": ["scene"]}}})"),
       "layout.main: fraction must be strictly between 0 and 1, not 1"},
      {with_arrangement(
           R"({"main": {"split": "top_bottom", "fraction": 0, "first": {"tabs": ["scene"]}, "second": {"tabs": ["edit_history"]}}})"),
       "layout.main: fraction must be strictly between 0 and 1, not 0"},
      {with_arrangement(R"({"main": {"split": "left_right", "fraction": 0.25, "first": {"tabs": ["scene"]},
          "second": {"split": "top_bottom", "fraction": 1.5, "first": {"tabs": ["scene"]}, "second": {"tabs": ["edit_history"]}}}})"),
       "layout.main.second: fraction must be strictly between 0 and 1, not 1.5"},
      {with_arrangement(R"({"main": {"split": "left_right", "fraction": 0.25, "first": {"tabs": ["scene"]},
          "second": {"split": "top_bottom", "fraction": 0.5, "first": {"tabs": ["action_log", "scene"]}, "second": {"tabs": ["edit_history"]}}}})"),
       "layout.main.second.first: panel \"scene\" appears more than once"},
      {with_arrangement(R"({"main": {"tabs": ["scene"]}, "windows": [{"tree": {"tabs": ["action_log"]}},
          {"tree": {"tabs": ["scene"]}}]})"),
       "layout.windows[1].tree: panel \"scene\" appears more than once"},
      {R"({"window": 1})", "window: must be an object or null"},
      {R"({"layout": {"main": {"tabs": ["scene"]}}, "window": {"focus": false}})",
       "window.focus: can only ask for the foreground; omit it to leave focus alone"},
  };
  // EXPECT rather than ASSERT, so one wrong message doesn't hide the rows after it; the document
  // is printed with each mismatch.
  for (const Case& c : cases) EXPECT_EQ(doc_error(c.text), c.error) << c.text;
}

// The text breaks off after a colon, so the JSON parser itself fails. There is no place in a
// document to name, hence the empty path and a message without a path in front.
TEST(LayoutDocument, TextThatIsNotJsonIsRefusedAtTheTopLevel) {
  auto doc = WindowLayout::from_json("{\"layout\": ");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().path, "");
  EXPECT_TRUE(doc.error().message().starts_with("not valid JSON: ")) << doc.error().message();
  // Something must follow the prefix, so the parser's reason is passed on. Its wording isn't
  // pinned.
  EXPECT_GT(doc.error().message().size(), std::string("not valid JSON: ").size());
}

// Separates the three things "layout" can hold: nothing asked, the named default, or an
// arrangement of its own. Leaving the member out and writing null both mean nothing asked.
TEST(LayoutDocument, ArrangementChoices) {
  auto empty = WindowLayout::from_json("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, WindowLayout{});

  // The name is kept as a choice of its own and isn't expanded into the default Layout while
  // reading.
  auto stock = WindowLayout::from_json(R"({"layout": "default"})");
  ASSERT_TRUE(stock);
  EXPECT_TRUE(std::holds_alternative<StockArrangement>(stock->layout));
  EXPECT_FALSE(stock->window);

  // Three ways to ask for nothing: a null layout, no layout at all, and a null window. The last
  // has no version member and is still read.
  for (const char* text : {R"({"vyo_explorer_layout": 2, "layout": null})", R"({"vyo_explorer_layout": 2})",
                           R"({"window": null})"}) {
    auto doc = WindowLayout::from_json(text);
    ASSERT_TRUE(doc) << text;
    EXPECT_TRUE(std::holds_alternative<UnchangedArrangement>(doc->layout)) << text;
    EXPECT_FALSE(doc->window) << text;
  }

  // A null "main" differs from a null "layout": this is a real arrangement with no main tree and
  // no windows, not a request to leave things alone.
  auto no_main = WindowLayout::from_json(R"({"layout": {"main": null}})");
  ASSERT_TRUE(no_main);
  // Checked with ASSERT first because std::get throws when the variant holds another alternative.
  ASSERT_TRUE(std::holds_alternative<Layout>(no_main->layout));
  EXPECT_EQ(std::get<Layout>(no_main->layout), Layout{});
}

// A null "active" counts as left out. The tabs are listed with track_view before scene, so the
// first tab as written is taken, not the first in panel order.
TEST(LayoutDocument, LeafWithoutActiveTakesItsFirstTab) {
  auto doc =
      WindowLayout::from_json(R"({"layout": {"main": {"tabs": ["track_view", "scene"], "active": null}}})");
  ASSERT_TRUE(doc) << doc.error().message();
  const Layout& layout = std::get<Layout>(doc->layout);
  EXPECT_EQ(*layout.main, LayoutNode::leaf({Tab::TrackView, Tab::Scene}, Tab::TrackView));
}

// Validates a Layout built in code, without any JSON. The caller gives the path prefix, and
// validate appends ".main" to it. An empty Layout passes: neither a main tree nor a window is
// required.
TEST(LayoutDocument, ValidateReportsAtTheGivenPath) {
  Layout layout{LayoutNode::leaf({Tab::Scene}, Tab::ActionLog), {}};
  auto ok = layout.validate("layout");
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "layout.main: active \"action_log\" is not one of this leaf's tabs");
  EXPECT_TRUE(Layout{}.validate("layout"));
}

// Pins the default arrangement and the writer's format together, so changing either means changing
// the literal below.
TEST(LayoutDocument, StockArrangementWrittenInFullReadsBackEqual) {
  WindowLayout doc;
  doc.layout = Layout::default_layout();
  const std::string text = doc.to_json();
  // The comparison is byte for byte: member order, two-blank indentation, tabs on one line and the
  // final newline all count. "windows" is written even when empty, and "active" even when it is
  // the first tab.
  const std::string expected = R"({
  "vyo_explorer_layout": 2,
  "layout": {
    "main": {
      "split": "left_right",
      "fraction": 0.18,
      "first": {
        "split": "top_bottom",
        "fraction": 0.72,
        "first": {
          "tabs": ["scene"],
          "active": "scene"
        },
        "second": {
          "tabs": ["background_task"],
          "active": "background_task"
        }
      },
      "second": {
        "split": "top_bottom",
        "fraction": 0.8,
        "first": {
          "split": "left_right",
          "fraction": 0.67,
          "first": {
            "tabs": ["viewer_3d", "image_detail"],
            "active": "viewer_3d"
          },
          "second": {
            "tabs": ["track_view", "camera_intrinsics"],
            "active": "track_view"
          }
        },
        "second": {
          "tabs": ["image_browser", "action_log", "edit_history"],
          "active": "image_browser"
        }
      }
    },
    "windows": []
  }
}
)";
  EXPECT_EQ(text, expected);
  auto back = WindowLayout::from_json(text);
  ASSERT_TRUE(back) << back.error().message();
  // Equality needs each fraction to come back as the same float, so 0.18 in the text must read as
  // exactly the value that was written. The arrangement returns as a full Layout, not as the named
  // default.
  EXPECT_EQ(*back, doc);
}

// Fills the window member and two floating windows, one with a rectangle and one without, to show
// which empty parts are written and which are left out.
TEST(LayoutDocument, WindowsRectanglesAndWindowMemberRoundTrip) {
  WindowLayout doc;
  window::WindowChange change;
  change.state = window::WindowState::Maximized;
  // Signed, since a window can lie left of or above the origin; the sizes next to it are unsigned.
  change.outer_position = std::array<std::int32_t, 2>{-20, 30};
  change.inner_size = std::array<std::uint32_t, 2>{1280, 720};
  change.monitor = window::MonitorRect{{0, 0}, {1920, 1080}};
  doc.window = change;
  Layout layout;  // no main tree
  layout.windows.push_back(
      LayoutWindow{LayoutNode::split(D::LeftRight, 0.3f, LayoutNode::leaf({Tab::Scene}),
                                     LayoutNode::leaf({Tab::ActionLog, Tab::EditHistory}, Tab::EditHistory)),
                   LayoutRect{12.5f, -3.0f, 640.0f, 0.1f}});
  // Without a rectangle the "rect" member is left out of the text, whereas the missing main tree
  // is written as null.
  layout.windows.push_back(LayoutWindow{LayoutNode::leaf({Tab::TrackView}), std::nullopt});
  doc.layout = layout;
  const std::string text = doc.to_json();
  const std::string expected = R"({
  "vyo_explorer_layout": 2,
  "window": {
    "state": "maximized",
    "outer_position": [-20, 30],
    "inner_size": [1280, 720],
    "monitor": { "position": [0, 0], "size": [1920, 1080] }
  },
  "layout": {
    "main": null,
    "windows": [
      {
        "tree": {
          "split": "left_right",
          "fraction": 0.3,
          "first": {
            "tabs": ["scene"],
            "active": "scene"
          },
          "second": {
            "tabs": ["action_log", "edit_history"],
            "active": "edit_history"
          }
        },
        "rect": { "x": 12.5, "y": -3, "width": 640, "height": 0.1 }
      },
      {
        "tree": {
          "tabs": ["track_view"],
          "active": "track_view"
        }
      }
    ]
  }
}
)";
  EXPECT_EQ(text, expected);
  auto back = WindowLayout::from_json(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, doc);
}

// A window change that asks for nothing is still written, as {}, so it reads back as present. A
// document with no window and no layout choice writes its version alone.
TEST(LayoutDocument, StockChoiceAndEmptyWindowMemberAreWritten) {
  WindowLayout doc;
  doc.layout = StockArrangement{};
  doc.window = window::WindowChange{};
  EXPECT_EQ(doc.to_json(),
            "{\n  \"vyo_explorer_layout\": 2,\n  \"window\": {},\n  \"layout\": \"default\"\n}\n");
  EXPECT_EQ(WindowLayout{}.to_json(), "{\n  \"vyo_explorer_layout\": 2\n}\n");
}

// Shortest means the fewest digits that still give the same float: 0.72f is not exactly 0.72, but
// "0.72" reads back to it. Very large and very small values are written out in full, as 1e-7
// becomes 0.0000001.
TEST(LayoutDocument, FloatsAreShortestWithoutExponent) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.72f, "0.72"}, {0.18f, "0.18"},        {1.0f, "1"},          {0.1f, "0.1"},
      {-3.0f, "-3"},   {1e10f, "10000000000"}, {1e-7f, "0.0000001"}, {0.3333333f, "0.3333333"}};
  for (const Case& c : cases) EXPECT_EQ(float_text(c.value), c.text);
  // Every written fraction reads back to the same float.
  for (float f : {0.1f, 0.123456789f, 0.99999994f, 1.17549435e-38f}) {
    EXPECT_EQ(std::strtof(float_text(f).c_str(), nullptr), f) << float_text(f);
  }
}

TEST(LayoutDocument, DefaultLayoutPathIsInTheHomeDirectory) {
  const char* old = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer getenv gave. After that, `old` is only
  // tested for null.
  const std::string saved = old ? old : "";
  setenv("HOME", "/home/someone", 1);
  // EXPECT lets the test carry on after a mismatch, so the code below still puts HOME back for
  // later tests.
  EXPECT_EQ(default_layout_path(), "/home/someone/.vyo-explorer-default-layout.json");
  // A variable that was unset is removed again rather than set to an empty text, which would be a
  // different environment.
  if (old)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
}

}  // namespace
}  // namespace vyo_explorer::layout
