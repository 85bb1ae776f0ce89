/*
 * Checks the tool parser by feeding it tool names with JSON argument texts and comparing what
 * comes back, as text, with the exact rendering or refusal expected. Most tests are tables:
 * check_rows passes each row to outcome, which parses the fixture, calls parse and turns the
 * command or the refusal into one string. The remaining tests build their input in code: a flood
 * of unknown names, a walk over the tool catalogue, the shared empty object read from several
 * threads, and the key names. Because whole strings are compared, a change to a default, a wording
 * or the order of checks shows up as a failed row.
 */
#include "vyo_explorer/mcp/tools/parse.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "orvane_archive_io/json_reader.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"
#include "vyo_explorer/mcp/tools/catalog/catalog.hpp"

namespace vyo_explorer::mcp::tools {
namespace {

// A row's outcome: the command's debug rendering, or "! " and the refusal sentence.
std::string outcome(std::string_view tool, const char* arguments) {
  // Stays empty when the row has no arguments object, which is what later turns into a null
  // pointer. It is declared before the parse result, so the JSON that parse reads through the
  // pointer outlives the command until the command has been rendered.
  std::optional<Json> value;
  if (arguments != nullptr) {
    // A typo in a fixture must not pass for a refusal by the tool parser. The text returned for it
    // matches no expected string in the tables, so the row fails and the message says that the
    // fixture is at fault.
    auto parsed = orvane_archive_io::parse_json_value(arguments);
    if (!parsed) return "bad fixture JSON";
    value = std::move(*parsed);
  }
  // Keeps two calls apart: a null pointer for a call with no arguments object, and a pointer to an
  // object for one that sent {}. The rows use both spellings, for example get_scene with nullptr
  // and with "{}", and expect the same command from each.
  const auto got = parse(tool, value ? &*value : nullptr);
  // The prefix marks a refusal, since a rendering starts with the command's name. It is needed
  // because not each sentence names the tool: a bad point gives `"seventeen" is not a point index
  // or ID.` with nothing before the quoted value.
  if (!got) return "! " + got.error().sentence();
  // Renders the whole command, so defaults the caller left out are checked too: list_camera_images
  // without arguments must show offset 0 and limit 50. Two things are lost in the text. A
  // whole-valued double prints without a fraction, so a crop sent as 10.0 shows as 10, and typed
  // text shows only its length, as in <2 characters>.
  return fmt::format("{}", *got);
}

// One line of a table. The members are views and raw pointers that own nothing, so whatever they
// point at has to live until check_rows has returned. String literals do so by themselves; text
// built with fmt::format does so only while it is a temporary of the same full expression as the
// call.
struct Row {
  std::string_view tool;
  const char* arguments;  // null: the call carries no arguments object
  // Compared for equality with the full outcome, not searched for in it, so punctuation, dashes
  // and the order of names in a sentence all count.
  std::string_view expected;
};

// Runs the rows in order and independently, each with its own parse call, so a row can be added,
// moved or removed without touching its neighbours.
void check_rows(std::initializer_list<Row> rows) {
  for (const Row& row : rows) {
    // EXPECT lets the loop go on after a mismatch, so one run reports each failing row of a table.
    // All rows fail on this same source line, which is why the tool name and the arguments are
    // added to the message: they are the only way to tell which row it was. A row without
    // arguments is shown as (none).
    EXPECT_EQ(outcome(row.tool, row.arguments), row.expected) << row.tool << " " << (row.arguments ? row.arguments : "(none)");
  }
}

// The press_key refusals splice this sentence into their expected text, so those rows check only
// that the sentence is carried and what stands around it. Its own wording is pinned once, in
// KeyHintNamesEveryKeyOnce, and a new key therefore needs its name added to the literal there and
// not in the rows.
const std::string& keys() { return key_names(); }

// However many unknown names come, the refusal quotes whole names within the 120 characters a value
// gets, then says how many there are.
TEST(ToolParser, ManyUnknownNamesAreClipped) {
  // Builds one object with 20000 names that get_scene does not take: {"k00000": 0, "k00001": 0,
  // ...}. The five-digit padding gives all names the same length and makes alphabetical order
  // equal to numerical order, so the names quoted first are known in advance whichever of the two
  // orders the object is walked in.
  std::string args = "{";
  // The separator goes in front of each entry but the first, which keeps the text valid JSON with
  // no trailing comma.
  for (int i = 0; i < 20000; ++i) args += fmt::format("{}\"k{:05}\": 0", i ? ", " : "", i);
  args += "}";
  std::string names;
  // Twelve is the number of whole names that fit in 120 characters. A quoted name such as "k00000"
  // takes 8 characters and a separator 2, so twelve take 12 * 8 + 11 * 2 = 118. A thirteenth would
  // bring the list to 128, so it is dropped whole instead of being cut in the middle.
  for (int i = 0; i < 12; ++i) names += fmt::format("{}\"k{:05}\"", i ? ", " : "", i);
  // The number in brackets is the total of unknown names, not the number left out, so it reads
  // 20000 although 12 are quoted. The ellipsis and the dash are written as escapes here, while the
  // tables hold the dash as a literal character.
  EXPECT_EQ(outcome("get_scene", args.c_str()),
            fmt::format("! get_scene has no argument {}\u2026 (20000 names) \u2014 it takes none.", names));
  // With a list that fits, neither the ellipsis nor the count appears. The known name
  // reconstruction_label is sent as well, to show that it is kept out of the complaint and is
  // named only as what the tool takes.
  EXPECT_EQ(outcome("get_history", R"({"a": 1, "b": 2, "reconstruction_label": "r"})"),
            "! get_history has no argument \"a\", \"b\" \u2014 it takes reconstruction_label.");
}

// Covers the readers for single arguments, and with them the different meanings of null. For
// optional arguments null reads as absent: a null offset passes and the bad limit after it is what
// gets reported. For a required reconstruction_label null gives the "needs" sentence. For
// camera_image, point and the observations of split_bench_track null is a value of the wrong kind
// and gives "got null". Moving an argument from one reader to another can change which of these a
// caller sees.
TEST(ToolParser, ArgumentReaderRows) {
  // Several limits show only in the numbers. A widget id is judged by length before value:
  // dropping or adding one leading zero leaves the same number but is refused, while upper and
  // lower case both give 14130894054960522. A crop side may be 4294967295, the largest 32-bit
  // unsigned value, and one more is refused. A radius of 0.1 comes back as 0.10000000149011612
  // because it passes through a float. Repeated actors collapse in first-seen order, whereas
  // repeated observations, [1, 1], are kept.
  check_rows({
      // Numbers: whole numbers are the unsigned integer form only.
      {"list_camera_images", nullptr, "ListCameraImages { reconstruction_label: None, offset: 0, limit: 50 }"},
      {"list_camera_images", R"({"offset": 2})", "ListCameraImages { reconstruction_label: None, offset: 2, limit: 50 }"},
      {"list_camera_images", R"({"offset": 2.0})", "! list_camera_images wants offset to be a whole number, zero or more — got a number."},
      {"list_camera_images", R"({"offset": -1})", "! list_camera_images wants offset to be a whole number, zero or more — got a number."},
      {"list_camera_images", R"({"offset": 1e3})", "! list_camera_images wants offset to be a whole number, zero or more — got a number."},
      {"list_camera_images", R"({"offset": null, "limit": "5"})", "! list_camera_images wants limit to be a whole number, zero or more — got a string."},
      // Pairs of numbers.
      {"click", R"({"at_px": [1, 2, 3]})", "! click wants at_px to be an array of 2 numbers — got 3."},
      {"click", R"({"at_px": [1, "2"]})", "! click wants at_px to be an array of 2 numbers — got an array."},
      {"click", R"({"at_px": "1,2"})", "! click wants at_px to be an array of 2 numbers — got a string."},
      {"click", R"({"at_px": [1.5, 2]})", "Input(Click { target: At { at_px: Some([1.5, 2]), panel: None }, button: 0, count: 1, modifiers: ModifierKeys { shift: false, control: false, alt: false, command: false } })"},
      // Camera images.
      {"get_camera_image", R"({"camera_image": null})", "! get_camera_image wants camera_image to be an image index or an image name — got null."},
      {"get_camera_image", R"({"camera_image": ""})", "GetCameraImage { reconstruction_label: None, camera_image: Name(\"\") }"},
      {"get_camera_image", R"({"camera_image": 4})", "GetCameraImage { reconstruction_label: None, camera_image: Index(4) }"},
      {"get_camera_image", R"({"camera_image": -4})", "! get_camera_image wants camera_image to be an image index or an image name — got a number."},
      {"get_camera_image", R"({"camera_image": 1.5})", "! get_camera_image wants camera_image to be an image index or an image name — got a number."},
      {"get_camera_image", "{}", "! get_camera_image needs camera_image — an index, or the image's .zuvo relative path."},
      // Points: the point-query sentences come through without the tool name.
      {"get_point", R"({"point": "pt3d_a1b2c3d4_17"})", "GetPoint { point: Qualified { hash: \"a1b2c3d4\", index: 17 } }"},
      {"get_point", R"({"point": "17"})", "GetPoint { point: Index(17) }"},
      {"get_point", R"({"point": "seventeen"})", "! \"seventeen\" is not a point index or ID. Expected 12345 or pt3d_a1b2c3d4_12345."},
      {"get_point", R"({"point": null})", "! get_point wants point to be a point index or a point id — got null."},
      {"get_point", nullptr, "! get_point needs point — an index, or a pt3d_<hash>_<index> id."},
      // Widget ids.
      {"type_text", R"({"text": "hi", "widget": "003233F928812D8A"})", "Input(TypeText { text: <2 characters>, widget: Some(14130894054960522) })"},
      {"type_text", R"({"text": "hi", "widget": "003233f928812d8a"})", "Input(TypeText { text: <2 characters>, widget: Some(14130894054960522) })"},
      {"type_text", R"({"text": "hi", "widget": "03233f928812d8a"})", "! type_text wants widget to be a widget id as get_widgets reports one: 16 hex digits, like \"003233f928812d8a\"."},
      {"type_text", R"({"text": "hi", "widget": "0003233f928812d8a"})", "! type_text wants widget to be a widget id as get_widgets reports one: 16 hex digits, like \"003233f928812d8a\"."},
      {"type_text", R"({"text": "hi", "widget": 12})", "! type_text wants widget to be a string — got a number."},
      // Crops: judged on the value, so 10.0 is ten.
      {"get_widgets", R"({"crop_px": [0, 0, 0, 10]})", "! get_widgets wants crop_px to be [x, y, width, height] in whole pixels, with a width and a height — a crop with no area has nothing in it."},
      {"get_widgets", R"({"crop_px": [0.5, 0, 10, 10]})", "! get_widgets wants crop_px to be [x, y, width, height] in whole pixels, with a width and a height."},
      {"get_widgets", R"({"crop_px": [-1, 0, 10, 10]})", "! get_widgets wants crop_px to be [x, y, width, height] in whole pixels, with a width and a height."},
      {"get_widgets", R"({"crop_px": [0, 0, 4294967296, 1]})", "! get_widgets wants crop_px to be [x, y, width, height] in whole pixels, with a width and a height."},
      {"get_widgets", R"({"crop_px": [0, 0, 4294967295, 1]})", "GetWidgets { panel: None, crop: Some([0, 0, 4294967295, 1]) }"},
      {"get_widgets", R"({"crop_px": [10.0, 0, 5, 1e1]})", "GetWidgets { panel: None, crop: Some([10, 0, 5, 10]) }"},
      {"get_widgets", R"({"crop_px": [0, 0, 5]})", "! get_widgets wants crop_px to be an array of 4 numbers — got 3."},
      // Radius and noise.
      {"create_bench_cluster", R"({"reconstruction_label": "r", "camera_image": 0, "pixel": [1, 2], "radius_px": 0})", "! create_bench_cluster wants radius_px to be a radius greater than zero, or absent for the median radius the image's own patches project to."},
      {"create_bench_cluster", R"({"reconstruction_label": "r", "camera_image": 0, "pixel": [1, 2], "radius_px": "3"})", "! create_bench_cluster wants radius_px to be a number — got a string."},
      {"create_bench_cluster", R"({"reconstruction_label": "r", "camera_image": 0, "pixel": [1, 2], "radius_px": 0.1})", "CreateBenchCluster { reconstruction_label: \"r\", camera_image: Index(0), seed: Pixel { pixel: [1, 2], radius_px: Some(0.10000000149011612) }, label: None }"},
      {"fit_bench_track", R"({"reconstruction_label": "r", "sigma_px": -1})", "! fit_bench_track wants sigma_px to be a noise level in pixels greater than zero, or absent for the reconstruction's measured reprojection noise."},
      // Actors.
      {"get_action_log", nullptr, "GetActionLog { since_revision: 0, limit: 200, actors: [User, Mcp, Viewer], detail: false }"},
      {"get_action_log", R"({"actors": []})", "! get_action_log was given an empty actors, which can return nothing — omit it for every actor, or name some of user, mcp, viewer."},
      {"get_action_log", R"({"actors": ["mcp", "mcp", "user"]})", "GetActionLog { since_revision: 0, limit: 200, actors: [Mcp, User], detail: false }"},
      {"get_action_log", R"({"actors": ["MCP"]})", "! get_action_log does not know the actor \"MCP\" — the actors are user, mcp, viewer."},
      {"get_action_log", R"({"actors": [1]})", "! get_action_log wants actors to be an array of actor names — got an array."},
      {"get_action_log", R"({"actors": "mcp"})", "! get_action_log wants actors to be an array of actor names — got a string."},
      // Modifiers and mouse buttons.
      {"click", R"({"at_px": [1, 2], "modifiers": ["Shift"]})", "! click does not know the modifier \"Shift\" — the modifiers are shift, control, alt, command."},
      {"click", R"({"at_px": [1, 2], "modifiers": ["shift", "command", "shift"], "mouse_button": "middle"})", "Input(Click { target: At { at_px: Some([1, 2]), panel: None }, button: 2, count: 1, modifiers: ModifierKeys { shift: true, control: false, alt: false, command: true } })"},
      {"click", R"({"at_px": [1, 2], "modifiers": [true]})", "! click wants modifiers to be an array of modifier names — got an array."},
      {"click", R"({"at_px": [1, 2], "mouse_button": "Left"})", "! click does not know the mouse button \"Left\" — the buttons are left, middle and right."},
      // Unknown names, with and without properties, before anything else.
      {"get_scene", R"({"foo": 1})", "! get_scene has no argument \"foo\" — it takes none."},
      {"unfocus_bench_item", R"({"reconstruction_label": "r"})", "! unfocus_bench_item has no argument \"reconstruction_label\" — it takes none."},
      {"get_history", R"({"label": "r"})", "! get_history has no argument \"label\" — it takes reconstruction_label."},
      {"get_bench_track", R"({"b": 1, "a": [], "reconstruction_label": 5})", "! get_bench_track has no argument \"a\", \"b\" — it takes reconstruction_label, track."},
      {"get_history", R"({"reconstruction_label": null})", "! get_history needs reconstruction_label."},
      // Verdict rows.
      {"set_bench_track_verdict", R"({"verdict": "in", "reconstruction_label": "r", "observation": 3, "observations": null})", "SetBenchTrackVerdict { reconstruction_label: \"r\", track: None, rows: One(3), verdict: Set(In) }"},
      {"set_bench_track_verdict", R"({"verdict": "in", "reconstruction_label": "r", "observation": 3, "observations": []})", "! set_bench_track_verdict takes observation or observations, not both."},
      {"set_bench_track_verdict", R"({"verdict": "in", "reconstruction_label": "r", "observations": [1, 2]})", "! set_bench_track_verdict names several observations only to pin or unpin them; set in or out one observation at a time."},
      {"set_bench_track_verdict", R"({"verdict": "in", "reconstruction_label": "r"})", "! set_bench_track_verdict needs observation."},
      {"set_bench_track_verdict", R"({"verdict": "pin", "reconstruction_label": "r"})", "! set_bench_track_verdict needs observation, or observations to name several."},
      {"set_bench_track_verdict", R"({"verdict": "pin", "reconstruction_label": "r", "observations": [1, 1]})", "SetBenchTrackVerdict { reconstruction_label: \"r\", track: None, rows: Listed([1, 1]), verdict: Pin }"},
      {"set_bench_track_verdict", R"({"verdict": "unpin", "reconstruction_label": "r", "observations": "all"})", "SetBenchTrackVerdict { reconstruction_label: \"r\", track: None, rows: All, verdict: Unpin }"},
      {"set_bench_track_verdict", R"({"verdict": "unpin", "reconstruction_label": "r", "observations": "every"})", "! set_bench_track_verdict wants observations to be an array of observation indexes, or \"all\" — got a string."},
      {"set_bench_track_verdict", R"({"verdict": "pin", "reconstruction_label": "r", "observations": [1, -1]})", "! set_bench_track_verdict wants observations to be an array of observation indexes — got a number."},
      {"set_bench_track_verdict", R"({"verdict": "maybe"})", "! set_bench_track_verdict does not know the verdict \"maybe\" — it is one of in, out, pin and unpin."},
      {"set_bench_track_verdict", R"({"reconstruction_label": "r"})", "! set_bench_track_verdict needs verdict — one of in, out, pin and unpin."},
      {"split_bench_track", R"({"reconstruction_label": "r", "observations": null})", "! split_bench_track wants observations to be an array of observation indexes — got null."},
      {"split_bench_track", R"({"reconstruction_label": "r"})", "! split_bench_track needs observations: an array of observation indexes."},
      // New item labels.
      {"create_bench_track", R"({"reconstruction_label": "r", "point": 1, "label": "  "})", "! create_bench_track wants label to be something other than whitespace."},
      {"create_bench_track", R"({"reconstruction_label": "r", "point": 1, "label": "a\tb"})", "! create_bench_track wants label without a control character — got one holding '\\t'."},
      {"create_bench_track", R"({"reconstruction_label": "r", "point": 1, "label": " a "})", "CreateBenchTrack { reconstruction_label: \"r\", point: Index(1), label: Some(\" a \") }"},
      {"rename_bench_item", R"({"reconstruction_label": "r", "item": "x", "label": "  "})", "RenameBenchItem { reconstruction_label: \"r\", item: \"x\", label: \"  \" }"},
      {"rename_bench_item", R"({"reconstruction_label": "r", "item": "x"})", "! rename_bench_item needs label."},
      // Normal-fitting methods.
      {"fit_bench_track_normal", R"({"reconstruction_label": "r", "method": "photometric", "pieces": null})", "FitBenchTrackNormal { reconstruction_label: \"r\", track: None, step: Photometric }"},
      {"fit_bench_track_normal", R"({"reconstruction_label": "r", "method": "photometric", "pieces": 3})", "! fit_bench_track_normal takes pieces and overlap_percent only with method finite_difference or grid_plane."},
      {"fit_bench_track_normal", R"({"reconstruction_label": "r", "method": "grid_plane"})", "FitBenchTrackNormal { reconstruction_label: \"r\", track: None, step: GridPlane(SplitSettings { pieces: 2, overlap_percent: 0 }) }"},
      {"fit_bench_track_normal", R"({"reconstruction_label": "r", "method": "finite_difference", "pieces": 0, "overlap_percent": 150})", "FitBenchTrackNormal { reconstruction_label: \"r\", track: None, step: FiniteDifference(SplitSettings { pieces: 0, overlap_percent: 150 }) }"},
      {"fit_bench_track_normal", R"({"reconstruction_label": "r", "method": "Grid"})", "! fit_bench_track_normal does not know the method \"Grid\" — the methods are photometric, finite_difference and grid_plane."},
      {"fit_bench_track_normal", R"({"reconstruction_label": "r"})", "! fit_bench_track_normal needs method — photometric, finite_difference or grid_plane."},
      // Bundle adjustment's per-camera overrides.
      {"bundle_adjust", R"({"reconstruction_label": "r", "cameras": [{"camera_intrinsics_index": 0, "focal": true}]})", "! bundle_adjust.cameras has no argument \"focal\" — it takes camera_intrinsics_index, release_focal, release_distortion."},
      {"bundle_adjust", R"({"reconstruction_label": "r", "cameras": [{"release_focal": true}]})", "! bundle_adjust.cameras needs camera_intrinsics_index."},
      {"bundle_adjust", R"({"reconstruction_label": "r", "cameras": [3]})", "! bundle_adjust wants cameras to be an array of objects, each with camera_intrinsics_index and optionally release_focal and release_distortion — got a number."},
      {"bundle_adjust", R"({"reconstruction_label": "r", "cameras": [{"camera_intrinsics_index": 1, "release_distortion": true}]})", "BundleAdjust { reconstruction_label: \"r\", release_focal: false, release_distortion: false, cameras: [CameraReleaseOverride { camera_intrinsics_index: 1, release_focal: None, release_distortion: Some(true) }], free_points_cross: true }"},
      // Stages and edges.
      {"set_bench_track_stage", R"({"reconstruction_label": "r", "stage": "Track"})", "! set_bench_track_stage does not know the stage \"Track\" — the stages are cluster and track."},
      {"set_bench_track_stage", R"({"reconstruction_label": "r"})", "! set_bench_track_stage needs stage — cluster or track."},
      {"resize_bench_shape", R"({"reconstruction_label": "r", "observation": 0, "edge": "u", "pixel": [1, 2]})", "! resize_bench_shape \"u\" is not an edge; use +u, -u, +v or -v"},
      {"resize_bench_shape", R"({"reconstruction_label": "r", "observation": 0, "pixel": [1, 2]})", "! resize_bench_shape needs edge."},
      {"resize_bench_shape", R"({"reconstruction_label": "r", "observation": 0, "edge": "-v"})", "! resize_bench_shape needs pixel: a pixel [x, y]."},
      // Keys.
      {"press_key", R"({"key": "Enter"})", "Input(PressKey { key: 7, modifiers: ModifierKeys { shift: false, control: false, alt: false, command: false }, over: None })"},
      {"press_key", R"({"key": "F35", "panel_name": null})", "Input(PressKey { key: 106, modifiers: ModifierKeys { shift: false, control: false, alt: false, command: false }, over: None })"},
  });
  // These rows sit in a call of their own because their expected text is built at run time. Each
  // fmt::format result is a temporary string that Row only views, and it lives until this whole
  // statement ends, so the rows must stay inside the call and not move to a named table. The
  // lower-case "enter" is refused here although "Enter" is accepted above: key names are matched
  // by exact case.
  check_rows({
      {"press_key", R"({"key": "Foo"})", fmt::format("! press_key does not know the key \"Foo\". {} Modifiers go in modifiers, not in key.", keys())},
      {"press_key", R"({"key": "enter"})", fmt::format("! press_key does not know the key \"enter\". {} Modifiers go in modifiers, not in key.", keys())},
      {"press_key", "{}", fmt::format("! press_key needs key: {}", keys())},
  });
}

// Covers arguments that exclude one another, where the groups do not agree on null. In a seed,
// presence is enough: "pixel": null beside a feature is refused, and so is "radius_px": null
// beside affine. In resize_bench_patch null counts as absent: a null edge beside half_length
// passes, and a null camera_image beside observation leaves observation as the one viewpoint. The
// pointer target also ignores a null panel_name next to a widget.
TEST(ToolParser, CompositeRows) {
  // When a call breaks two rules, the rows fix which one is reported. A widget with both
  // panel_name and at_px gets the sentence about widget and at_px, and only without at_px the one
  // about panel_name. A pixel with both observation and camera_image is refused for the two
  // viewpoints although its edge is missing too. The two edge names are not interchangeable: edge
  // goes with a pixel, moved_edge with half_length. A feature index goes up to 4294967295 and is
  // refused one above that.
  check_rows({
      // Seeds: presence counts, so a null pixel still collides with a feature.
      {"create_bench_cluster", R"({"reconstruction_label": "r", "camera_image": 0, "feature": 12, "pixel": null})", "! create_bench_cluster was given pixel with feature — a .sift feature carries its own position and its own shape."},
      {"create_bench_cluster", R"({"reconstruction_label": "r", "camera_image": 0, "feature": 12, "affine": 1, "radius_px": 2})", "! create_bench_cluster was given radius_px and affine with feature — a .sift feature carries its own position and its own shape."},
      {"create_bench_cluster", R"({"reconstruction_label": "r", "camera_image": 0, "feature": 4294967296})", "! create_bench_cluster wants feature to be a feature index — got a number."},
      {"create_bench_cluster", R"({"reconstruction_label": "r", "camera_image": 0, "feature": 4294967295})", "CreateBenchCluster { reconstruction_label: \"r\", camera_image: Index(0), seed: Feature { feature: 4294967295 }, label: None }"},
      {"create_bench_cluster", R"({"reconstruction_label": "r", "camera_image": 0, "pixel": [10, 20], "radius_px": null, "affine": [[1, 0], [0, 1]]})", "! create_bench_cluster was given both radius_px and affine — an affine shape already says how large the patch is."},
      {"create_bench_cluster", R"({"reconstruction_label": "r", "camera_image": 0, "pixel": [10, 20], "affine": [[1, 0.5], [0, 2]]})", "CreateBenchCluster { reconstruction_label: \"r\", camera_image: Index(0), seed: Affine { pixel: [10, 20], shape: [[1, 0.5], [0, 2]] }, label: None }"},
      {"create_bench_cluster", R"({"reconstruction_label": "r", "camera_image": 0, "pixel": [10, 20], "affine": [[1, 0], [0]]})", "! create_bench_cluster wants affine to be a 2x2 array of numbers — got an array."},
      {"create_bench_cluster", R"({"reconstruction_label": "r", "camera_image": 0, "pixel": [10, 20]})", "CreateBenchCluster { reconstruction_label: \"r\", camera_image: Index(0), seed: Pixel { pixel: [10, 20], radius_px: None }, label: None }"},
      {"create_bench_cluster", R"({"reconstruction_label": "r", "camera_image": 0})", "! create_bench_cluster needs somewhere to seed from: a pixel, a pixel with radius_px or affine, or a feature."},
      // Resizing a patch.
      {"resize_bench_patch", R"({"reconstruction_label": "r", "half_length": 0.5, "edge": null})", "ResizeBenchPatch { reconstruction_label: \"r\", track: None, to: HalfLength { half_length: 0.5, moved_edge: None } }"},
      {"resize_bench_patch", R"({"reconstruction_label": "r", "half_length": 0.5, "moved_edge": "-u"})", "ResizeBenchPatch { reconstruction_label: \"r\", track: None, to: HalfLength { half_length: 0.5, moved_edge: Some(MinusU) } }"},
      {"resize_bench_patch", R"({"reconstruction_label": "r", "half_length": 0.5, "edge": "+u"})", "! resize_bench_patch was given edge with half_length. edge names the edge a pixel moves; with half_length, name the edge that moves as moved_edge."},
      {"resize_bench_patch", R"({"reconstruction_label": "r", "half_length": 0.5, "pixel": [1, 1]})", "! resize_bench_patch was given half_length as well as a pixel or the photograph it is in. A world half-length and an edge under a pixel are two ways to say how large the patch is, so give one."},
      {"resize_bench_patch", R"({"reconstruction_label": "r", "observation": 2, "camera_image": null, "pixel": [5, 5]})", "! resize_bench_patch needs edge."},
      {"resize_bench_patch", R"({"reconstruction_label": "r", "observation": 2, "pixel": [5, 5], "edge": "+v"})", "ResizeBenchPatch { reconstruction_label: \"r\", track: None, to: Pixel { viewpoint: Observation(2), edge: PlusV, pixel: [5, 5] } }"},
      {"resize_bench_patch", R"({"reconstruction_label": "r", "observation": 2, "pixel": [5, 5], "moved_edge": "+v"})", "! resize_bench_patch was given moved_edge with a pixel. moved_edge belongs to the half_length form; with a pixel, name the edge it moves as edge."},
      {"resize_bench_patch", R"({"reconstruction_label": "r", "observation": 2, "camera_image": 1, "pixel": [5, 5]})", "! resize_bench_patch was given both observation and camera_image. The first reads the pixel against the patch re-anchored on that sighting and the second against the patch as it stands, so give one."},
      {"resize_bench_patch", R"({"reconstruction_label": "r", "pixel": [5, 5]})", "! resize_bench_patch needs either half_length, a world half-length, or an edge and a pixel with the photograph it is in, as observation or camera_image."},
      // Moving a patch.
      {"translate_bench_patch", R"({"reconstruction_label": "r", "pixel": [5, 5]})", "! translate_bench_patch needs either by, a displacement [u, v, n] on the patch's own axes in world units, or a pixel with the photograph it is in, as observation or camera_image."},
      {"translate_bench_patch", R"({"reconstruction_label": "r", "by": [1, 2, 3], "observation": 0})", "! translate_bench_patch was given by as well as a pixel or the photograph it is in. A displacement on the patch's own axes and a pixel of one photograph are two ways to say where the patch goes, so give one."},
      {"translate_bench_patch", R"({"reconstruction_label": "r", "by": [1, 2, 3]})", "TranslateBenchPatch { reconstruction_label: \"r\", track: None, to: By([1, 2, 3]) }"},
      {"translate_bench_patch", R"({"reconstruction_label": "r", "track": "t", "camera_image": "a/b.jpg", "pixel": [5, 6]})", "TranslateBenchPatch { reconstruction_label: \"r\", track: Some(\"t\"), to: Pixel { viewpoint: CameraImage(Name(\"a/b.jpg\")), pixel: [5, 6] } }"},
      // Pointer targets.
      {"click", R"({"widget": "003233f928812d8a", "panel_name": null})", "Input(Click { target: Widget(14130894054960522), button: 0, count: 1, modifiers: ModifierKeys { shift: false, control: false, alt: false, command: false } })"},
      {"click", R"({"widget": "003233f928812d8a", "panel_name": "scene"})", "! click takes panel_name only with at_px: a widget id already names its place in the window."},
      {"click", R"({"widget": "003233f928812d8a", "panel_name": "scene", "at_px": [1, 2]})", "! click was given both widget and at_px. A widget is aimed at its centre and a point is aimed at itself, so give one."},
      {"hover", R"({"widget": "003233f928812d8a", "at_px": [1, 2]})", "! hover was given both widget and at_px. A widget is aimed at its centre and a point is aimed at itself, so give one."},
      {"hover", R"({"panel_name": "viewer_3d", "at_px": [1, 2]})", "Input(Hover { target: At { at_px: Some([1, 2]), panel: Some(Viewer3D) } })"},
      {"hover", R"({"panel_name": "viewer_3d"})", "! hover needs either at_px, a point [x, y] in the pixels of the window or of panel_name's body, or widget, an id from get_widgets."},
      {"hover", R"({"panel_name": "3D Viewer", "at_px": [1, 2]})", "! hover does not know the panel \"3D Viewer\" — the panels are scene, background_task, viewer_3d, image_browser, image_detail, track_view, camera_intrinsics, action_log, edit_history."},
  });
}

// set_view accepts one form per call, and here a null can be a request: "fit": null asks for a fit
// with no reconstruction named, and it still collides with position. A null fov_short_axis_deg is
// ignored instead, so it may stand beside fit. A null exit_camera_view is answered like false, as
// no request at all. Anyone who makes null uniform across these arguments changes the meaning of
// calls that are accepted today.
TEST(ToolParser, SetViewRows) {
  // The clash between forms is found before the forms are read: point with "bench_observation": {}
  // is refused for the clash and not for the observation missing inside, and the names come in the
  // parser's order, not the caller's. up is no form by itself; it needs a direction being derived,
  // from forward or from position with target. The exact form needs orientation_wxyz,
  // target_distance and position, asks for the distance before the position when both could be
  // missing, and takes its roll from world_up. A field of view goes alone or with an explicit
  // camera.
  check_rows({
      {"set_view", R"({"fit": null})", "SetView { view: Fit { reconstruction_label: None }, animate: false }"},
      {"set_view", R"({"fit": "r", "animate": true})", "SetView { view: Fit { reconstruction_label: Some(\"r\") }, animate: true }"},
      {"set_view", R"({"fit": null, "position": [0, 0, 0]})", "! set_view was given fit and position at once — fit, look_through, exit_camera_view, point, bench_observation and the explicit camera are exclusive, one per call."},
      {"set_view", R"({"point": 1, "bench_observation": {}, "up": [0, 0, 1], "target": [0, 0, 0]})", "! set_view was given point and bench_observation and target at once — fit, look_through, exit_camera_view, point, bench_observation and the explicit camera are exclusive, one per call."},
      {"set_view", R"({"up": [0, 0, 1]})", "! set_view was given up with nothing to roll -- up steers the roll only where the orientation is being derived, from forward or from position with target."},
      {"set_view", R"({"up": [0, 0, 1], "forward": [1, 0, 0]})", "SetView { view: Place(Placement { position: None, target: None, forward: Some([1, 0, 0]), orientation_wxyz: None, target_distance: None, up: Some([0, 0, 1]), world_up: None, fov_short_axis_deg: None }), animate: false }"},
      {"set_view", R"({"position": [0, 0, 5], "target": [0, 0, 0], "fov_short_axis_deg": 30})", "SetView { view: Place(Placement { position: Some([0, 0, 5]), target: Some([0, 0, 0]), forward: None, orientation_wxyz: None, target_distance: None, up: None, world_up: None, fov_short_axis_deg: Some(30) }), animate: false }"},
      {"set_view", R"({"position": [0, 0, 5], "target": [0, 0, 0], "target_distance": 5})", "! set_view was given position, target and target_distance -- the separation of position and target is the distance."},
      {"set_view", R"({"position": [0, 0, 5], "target": [0, 0, 0], "forward": [0, 0, -1]})", "! set_view was given position, target and forward -- the pair already fixes the view direction."},
      {"set_view", R"({"position": [0, 0, 5], "world_up": [0, 0, 1]})", "! set_view was given world_up outside the exact form -- pass up to roll a view whose direction is being derived."},
      {"set_view", R"({"fov_short_axis_deg": 40})", "SetView { view: Fov { fov_short_axis_deg: 40 }, animate: false }"},
      {"set_view", R"({"fov_short_axis_deg": 40, "point": 7})", "! set_view was given fov_short_axis_deg with a form that keeps the field of view — send it in a call of its own."},
      {"set_view", R"({"point": 7})", "SetView { view: Point(Index(7)), animate: false }"},
      {"set_view", R"({"fov_short_axis_deg": 40, "fit": null})", "! set_view was given fov_short_axis_deg with a form that keeps the field of view — send it in a call of its own."},
      {"set_view", R"({"fov_short_axis_deg": 40, "look_through": {"camera_image": 0}})", "! set_view was given fov_short_axis_deg with a form that keeps the field of view — send it in a call of its own."},
      {"set_view", R"({"fov_short_axis_deg": 40, "exit_camera_view": true})", "! set_view was given fov_short_axis_deg with a form that keeps the field of view — send it in a call of its own."},
      {"set_view", R"({"fov_short_axis_deg": null, "fit": null})", "SetView { view: Fit { reconstruction_label: None }, animate: false }"},
      {"set_view", R"({"exit_camera_view": true, "animate": true})", "! set_view was given animate with exit_camera_view, which leaves the camera where it is — there is no move to animate."},
      {"set_view", R"({"exit_camera_view": true})", "SetView { view: ExitCameraView, animate: false }"},
      {"set_view", R"({"exit_camera_view": false})", "! set_view reads exit_camera_view: false as no request at all — omit it, or pass true."},
      {"set_view", R"({"exit_camera_view": null})", "! set_view reads exit_camera_view: false as no request at all — omit it, or pass true."},
      {"set_view", R"({"orientation_wxyz": [1, 0, 0, 0], "position": [0, 0, 5]})", "! set_view needs target_distance."},
      {"set_view", R"({"orientation_wxyz": [1, 0, 0, 0], "target_distance": 5})", "! set_view needs position."},
      {"set_view", R"({"orientation_wxyz": [1, 0, 0, 0], "position": [0, 0, 5], "target_distance": 5, "world_up": [0, 1, 0]})", "SetView { view: Place(Placement { position: Some([0, 0, 5]), target: None, forward: None, orientation_wxyz: Some([1, 0, 0, 0]), target_distance: Some(5), up: None, world_up: Some([0, 1, 0]), fov_short_axis_deg: None }), animate: false }"},
      {"set_view", R"({"orientation_wxyz": [1, 0, 0, 0], "target": [0, 0, 0]})", "! set_view was given both target and orientation_wxyz — the look-at form and the exact form are exclusive."},
      {"set_view", R"({"orientation_wxyz": [1, 0, 0, 0], "forward": [0, 0, 1]})", "! set_view was given both forward and orientation_wxyz -- the exact form states the orientation, so there is no direction to derive one from."},
      {"set_view", R"({"orientation_wxyz": [1, 0, 0, 0], "up": [0, 0, 1]})", "! set_view was given up with orientation_wxyz -- the exact form carries its roll in world_up."},
      {"set_view", "{}", "! set_view was given nothing to do — pass fit, look_through, exit_camera_view, point, bench_observation, a piece of the explicit camera (position, target, forward, target_distance or orientation_wxyz), or fov_short_axis_deg alone."},
      {"set_view", R"({"animate": "yes"})", "! set_view wants animate to be true or false — got a string."},
      {"set_view", R"({"look_through": 3})", "! set_view wants look_through to be an object naming a camera image."},
      {"set_view", R"({"look_through": {}})", "! set_view.look_through needs camera_image — an index, or the image's .zuvo relative path."},
      {"set_view", R"({"look_through": {"camera_image": 2, "zoom": 1, "x": 0}})", "! set_view.look_through has no argument \"x\", \"zoom\" — it takes reconstruction_label, camera_image."},
      {"set_view", R"({"look_through": {"camera_image": 2, "reconstruction_label": "r"}})", "SetView { view: LookThrough { reconstruction_label: Some(\"r\"), camera_image: Index(2) }, animate: false }"},
      {"set_view", R"({"bench_observation": []})", "! set_view wants bench_observation to be an object naming an observation."},
      {"set_view", R"({"bench_observation": {"observation": 1, "image": 0}})", "! set_view.bench_observation has no argument \"image\" — it takes reconstruction_label, track, observation."},
      {"set_view", R"({"bench_observation": {"track": "t"}})", "! set_view.bench_observation needs observation."},
      {"set_view", R"({"bench_observation": {"observation": 1}, "animate": true})", "SetView { view: BenchObservation { reconstruction_label: None, track: None, observation: 1 }, animate: true }"},
  });
}

// Only a quaternion whose four components are all zero is refused, and -0.0 counts as zero. A
// length test on squares would get the tiny one wrong: 1e-300 squared is 1e-600, far below the
// smallest double, so the sum would round to 0 and a valid direction would be refused. The
// components must therefore be looked at one by one or scaled first.
TEST(ToolParser, ZeroQuaternionsAreRefusedAndTinyOnesNormalise) {
  // The accepted rows expect 1e-300 unchanged in the command, which shows that the parser checks
  // the quaternion and does not normalise it. The refusals name the nested object, as in
  // move_camera_image.world_from_camera, so the caller can see which level the field belongs to.
  check_rows({
      {"set_reconstruction_transform", R"({"reconstruction_label": "r", "transform": {"rotation_wxyz": [0, 0, 0, 0], "translation": [0, 0, 0], "scale": 1}})", "! set_reconstruction_transform.transform needs a rotation_wxyz with some length to normalise."},
      {"set_reconstruction_transform", R"({"reconstruction_label": "r", "transform": {"rotation_wxyz": [-0.0, 0, 0, 0], "translation": [0, 0, 0], "scale": 1}})", "! set_reconstruction_transform.transform needs a rotation_wxyz with some length to normalise."},
      {"set_reconstruction_transform", R"({"reconstruction_label": "r", "transform": {"rotation_wxyz": [0, 0, 0, 1e-300], "translation": [0, 0, 0], "scale": 1}})", "SetReconstructionTransform { reconstruction_label: \"r\", rotation_wxyz: [0, 0, 0, 1e-300], translation: [0, 0, 0], scale: 1 }"},
      {"move_camera_image", R"({"reconstruction_label": "r", "camera_image": 0, "world_from_camera": {"quaternion_wxyz": [0, 0, 0, 0], "translation": [1, 2, 3]}})", "! move_camera_image.world_from_camera needs a quaternion_wxyz with some length to normalise."},
      {"move_camera_image", R"({"reconstruction_label": "r", "camera_image": 0, "world_from_camera": {"quaternion_wxyz": [0, 0, 0, 1e-300], "translation": [1, 2, 3]}})", "MoveCameraImage { reconstruction_label: \"r\", camera_image: Index(0), quaternion_wxyz: [0, 0, 0, 1e-300], translation: [1, 2, 3] }"},
  });
  // What the handler then makes of the tiny quaternion: the unit rotation it points along.
  const orvane_core_base::geometry::RotQuaternion q(0, 0, 0, 1e-300);
  // The comparison is exact, without a tolerance, and the array is in w, x, y, z order, so the 1
  // belongs to z. Dividing by the plain root of the squared sum would divide by 0 here, because
  // that sum underflows; the result can be exactly 1 only if the components are scaled up before
  // their length is taken.
  EXPECT_EQ(q.to_wxyz_array(), (std::array<double, 4>{0, 0, 0, 1}));
}

// The tool name is settled before the arguments are looked at: "get_scene " with an extra space
// and an unknown x is refused for the name. Names match exactly, including case, so "Screenshot"
// is not found, and a tab in a name is shown escaped in the sentence. After that the order differs
// by tool, and the rows fix it: set_reconstruction_display without arguments says there is nothing
// to change before it asks for a label.
TEST(ToolParser, DispatchReadAndViewerRows) {
  // Null has two meanings within set_reconstruction_display: for visible it is no change, for tint
  // it is a change of its own, rendered as Null, so tint needs three states and not two. In
  // close_reconstruction "all": false is the same as leaving it out, and all: true tolerates a
  // null label but not a real one. A bad transform is reported before a missing label, down to the
  // length of rotation_wxyz and the sign of scale, so these rows can leave the label out.
  check_rows({
      {"get_scene", nullptr, "GetScene"},
      {"get_scene", "{}", "GetScene"},
      {"Screenshot", nullptr, "! There is no tool named \"Screenshot\". Call tools/list for what this viewer offers."},
      {"get_scene ", R"({"x": 1})", "! There is no tool named \"get_scene \". Call tools/list for what this viewer offers."},
      {"no\ttool", nullptr, "! There is no tool named \"no\\ttool\". Call tools/list for what this viewer offers."},
      {"get_history", nullptr, "! get_history needs reconstruction_label."},
      {"get_action_log", R"({"since_revision": 9, "limit": 3, "detail": true, "actors": ["viewer"]})", "GetActionLog { since_revision: 9, limit: 3, actors: [Viewer], detail: true }"},
      {"close_reconstruction", R"({"all": true, "reconstruction_label": "r"})", "! close_reconstruction takes either reconstruction_label or all: true, not both — \"close this one\" and \"close everything\" are different requests."},
      {"close_reconstruction", R"({"all": true, "reconstruction_label": null})", "CloseReconstruction { target: All }"},
      {"close_reconstruction", R"({"all": false, "reconstruction_label": "r"})", "CloseReconstruction { target: One(\"r\") }"},
      {"close_reconstruction", R"({"all": false})", "! close_reconstruction needs a reconstruction_label, or all: true to clear the scene."},
      {"clear_selection", nullptr, "ClearSelection { scope: All }"},
      {"clear_selection", R"({"scope": "camera_intrinsics"})", "ClearSelection { scope: CameraIntrinsics }"},
      {"clear_selection", R"({"scope": "Point"})", "! clear_selection does not know the scope \"Point\" — expected all, camera_image, camera_intrinsics or point."},
      {"set_reconstruction_display", R"({"reconstruction_label": "r"})", "! set_reconstruction_display was given nothing to change."},
      {"set_reconstruction_display", nullptr, "! set_reconstruction_display was given nothing to change."},
      {"set_reconstruction_display", R"({"tint": 3})", "! set_reconstruction_display wants tint to be a palette name or null."},
      {"set_reconstruction_display", R"({"tint": null})", "! set_reconstruction_display needs reconstruction_label."},
      {"set_reconstruction_display", R"({"reconstruction_label": "r", "tint": null, "show_patches": false, "visible": null})", "SetReconstructionDisplay { reconstruction_label: \"r\", change: DisplayChange { visible: None, interactive: None, show_points: None, show_camera_images: None, show_patches: Some(false), show_points_at_infinity: None, tint: Null } }"},
      {"set_reconstruction_display", R"({"reconstruction_label": "r", "tint": "teal"})", "SetReconstructionDisplay { reconstruction_label: \"r\", change: DisplayChange { visible: None, interactive: None, show_points: None, show_camera_images: None, show_patches: None, show_points_at_infinity: None, tint: Named(\"teal\") } }"},
      {"set_reconstruction_transform", R"({"reconstruction_label": "r", "transform": [1, 0, 0, 0]})", "! set_reconstruction_transform needs transform, an object carrying rotation_wxyz, translation and scale."},
      {"set_reconstruction_transform", R"({"transform": {"rotation_wxyz": [1, 0, 0, 0], "translation": [0, 0, 0], "scale": 1, "shear": 0}})", "! set_reconstruction_transform.transform has no argument \"shear\" — it takes rotation_wxyz, translation, scale."},
      {"set_reconstruction_transform", R"({"transform": {"rotation_wxyz": [1, 0, 0], "translation": [0, 0, 0], "scale": 1}})", "! set_reconstruction_transform.transform wants rotation_wxyz to be an array of 4 numbers — got 3."},
      {"set_reconstruction_transform", R"({"transform": {"rotation_wxyz": [1, 0, 0, 0], "translation": [0, 0, 0], "scale": 0}})", "! set_reconstruction_transform.transform needs a positive, finite scale, not 0."},
      {"set_reconstruction_transform", R"({"transform": {"rotation_wxyz": [1, 0, 0, 0], "translation": [0, 0, 0], "scale": -2}})", "! set_reconstruction_transform.transform needs a positive, finite scale, not -2."},
      {"set_reconstruction_transform", R"({"transform": {"rotation_wxyz": [1, 0, 0, 0], "translation": [0, 0, 0], "scale": 2}})", "! set_reconstruction_transform needs reconstruction_label."},
      {"set_reconstruction_transform_from_patch", R"({"mode": "Set_To_Origin"})", "! set_reconstruction_transform_from_patch does not know the mode \"Set_To_Origin\": expected set_to_origin, align_normal_to_z, translate_to_origin or translate_to_xy_plane."},
      {"set_reconstruction_transform_from_patch", R"({"mode": "translate_to_xy_plane", "reconstruction_label": "r"})", "SetReconstructionTransformFromPatch { reconstruction_label: \"r\", mode: TranslateToXyPlane }"},
      {"set_solo", nullptr, "SetSolo { reconstruction_label: None }"},
      {"set_timing_detail", R"({"enabled": null})", "! set_timing_detail needs enabled."},
      {"set_timing_detail", R"({"enabled": 1})", "! set_timing_detail wants enabled to be true or false — got a number."},
  });
}

// Many numbers pass through unjudged, because the parser settles form only: a ratio of 0, a
// footprint_fraction of -1 and a search radius_px of -3 are all carried into the command. That
// differs from create_bench_cluster, where a radius_px of 0 is refused. Sharing one radius reader
// between the two tools would break one of these rows.
TEST(ToolParser, EditAndBenchRows) {
  // The order of checks in move_camera_image is not that of set_reconstruction_transform. It first
  // wants world_from_camera to be an object, then refuses unknown names in it, then asks for the
  // label, and reads the fields only after that: an empty {} without a label gets "needs
  // reconstruction_label", and a quaternion of three numbers is reported only once label and image
  // are given. Defaults that are true, free_points_cross and commit, are checked both left out and
  // set to false, since a default of false would go unnoticed with only one of them.
  check_rows({
      {"undo", nullptr, "! undo needs reconstruction_label."},
      {"prune_covered_observations", R"({"reconstruction_label": "r"})", "PruneCoveredObservations { reconstruction_label: \"r\", options: PruneCoveredOptions { footprint_fraction: 0.5, ratio: 2, min_fine_radius_px: 1, min_observations: 2 } }"},
      {"prune_covered_observations", R"({"reconstruction_label": "r", "ratio": 0, "footprint_fraction": -1})", "PruneCoveredObservations { reconstruction_label: \"r\", options: PruneCoveredOptions { footprint_fraction: -1, ratio: 0, min_fine_radius_px: 1, min_observations: 2 } }"},
      {"bundle_adjust", R"({"reconstruction_label": "r", "free_points_cross": null})", "BundleAdjust { reconstruction_label: \"r\", release_focal: false, release_distortion: false, cameras: [], free_points_cross: true }"},
      {"bundle_adjust", R"({"reconstruction_label": "r", "free_points_cross": false, "release_focal": true})", "BundleAdjust { reconstruction_label: \"r\", release_focal: true, release_distortion: false, cameras: [], free_points_cross: false }"},
      {"move_camera_image", "{}", "! move_camera_image needs world_from_camera, an object carrying quaternion_wxyz and translation."},
      {"move_camera_image", R"({"world_from_camera": {"quaternion_wxyz": [1, 0, 0, 0], "translation": [0, 0, 0], "scale": 1}})", "! move_camera_image.world_from_camera has no argument \"scale\" — it takes quaternion_wxyz, translation."},
      {"move_camera_image", R"({"world_from_camera": {}})", "! move_camera_image needs reconstruction_label."},
      {"move_camera_image", R"({"world_from_camera": {"quaternion_wxyz": [1, 0, 0], "translation": [0, 0, 0]}, "reconstruction_label": "r", "camera_image": 0})", "! move_camera_image.world_from_camera wants quaternion_wxyz to be an array of 4 numbers — got 3."},
      {"switch_camera_model", R"({"reconstruction_label": "r", "camera_intrinsics_index": 1})", "SwitchCameraModel { reconstruction_label: \"r\", request: SwitchCameraModelRequest { camera: 1, camera_model: None, coeff_count: None, spline_domain_deg: None, theta_fit_deg: None } }"},
      {"save_reconstruction", R"({"reconstruction_label": "r", "minimal": true})", "SaveReconstruction { reconstruction_label: \"r\", path: None, minimal: true, workspace_path: None }"},
      {"create_track_at_pixel", R"({"reconstruction_label": "r", "camera_image": 0})", "! create_track_at_pixel needs pixel."},
      {"create_track_at_pixel", R"({"reconstruction_label": "r", "camera_image": 0, "pixel": null, "label": 5})", "! create_track_at_pixel needs pixel."},
      {"create_track_at_pixel", R"({"reconstruction_label": "r", "camera_image": 0, "pixel": [1, 2, 3]})", "! create_track_at_pixel wants pixel to be an array of 2 numbers — got 3."},
      {"find_nearby_tracks", R"({"reconstruction_label": "r", "camera_image": 0, "pixel": [1, 2]})", "FindNearbyTracks { reconstruction_label: \"r\", camera_image: Index(0), pixel: [1, 2], commit: true, label: None }"},
      {"find_nearby_tracks", R"({"reconstruction_label": "r", "camera_image": 0, "pixel": [1, 2], "commit": false, "label": "n"})", "FindNearbyTracks { reconstruction_label: \"r\", camera_image: Index(0), pixel: [1, 2], commit: false, label: Some(\"n\") }"},
      {"set_bench_track_verdict", R"({"verdict": "sideways"})", "! set_bench_track_verdict does not know the verdict \"sideways\" — it is one of in, out, pin and unpin."},
      {"apply_bench_track_thresholds", R"({"reconstruction_label": "r", "track": "t"})", "ApplyBenchTrackThresholds { reconstruction_label: \"r\", track: Some(\"t\"), thresholds: ThresholdChange { min_zncc: None, min_zncc_middle: None, max_shift_px: None, max_zncc_self_similarity_radius: None, max_projection_error_px: None, geometry_search_min_relative_zncc: None } }"},
      {"apply_bench_track_thresholds", R"({"reconstruction_label": "r", "max_shift_px": 2.5})", "ApplyBenchTrackThresholds { reconstruction_label: \"r\", track: None, thresholds: ThresholdChange { min_zncc: None, min_zncc_middle: None, max_shift_px: Some(2.5), max_zncc_self_similarity_radius: None, max_projection_error_px: None, geometry_search_min_relative_zncc: None } }"},
      {"shape_bench_observation", R"({"reconstruction_label": "r", "observation": 0, "shape": null})", "! shape_bench_observation needs shape: a 2x2 affine."},
      {"duplicate_bench_item", R"({"reconstruction_label": "r"})", "DuplicateBenchItem { reconstruction_label: \"r\", item: None }"},
      {"open_index_files", R"({"reconstruction_label": "r"})", "OpenIndexFiles { reconstruction_label: \"r\", sift_index_path: None, cluster_patches_path: None }"},
      {"search_bench_track_descriptors", R"({"reconstruction_label": "r", "observation": 1, "radius_px": -3})", "SearchBenchTrackDescriptors { reconstruction_label: \"r\", track: None, observation: 1, radius_px: Some(-3), min_inliers: None }"},
  });
}

// Covers the tools that act on the window. A panel alone is enough for press_key, which then
// carries a target with a panel and no point, while hover refuses the same arguments in
// CompositeRows for lack of a point. Without panel, point or widget the key goes out with no
// target at all. Mouse buttons are rendered as numbers, left 0, right 1 and middle 2, so the order
// is not the one in the refusal sentence.
TEST(ToolParser, WindowRows) {
  // Limits are treated in two ways: a max_dimension of 5000000000 is lowered to 4294967295,
  // whereas a crop side above that value is refused. An empty text is refused before the widget id
  // is read, so the bad id "nope" is not mentioned, but two spaces are text to type. For
  // screenshot the panel is checked before widgets when hud is false. set_window_layout refuses
  // only a call with nothing in it, where null and an empty window count as nothing; odd values
  // such as "window": 4 travel on in the document.
  check_rows({
      {"click", R"({"at_px": [1, 2], "count": 3})", "! click wants count to be 1 or 2: a click or a double click. The GUI reads a third click as a triple click, which no widget of this viewer answers."},
      {"click", R"({"at_px": [1, 2], "count": 0})", "! click wants count to be 1 or 2: a click or a double click. The GUI reads a third click as a triple click, which no widget of this viewer answers."},
      {"click", R"({"at_px": [1, 2], "count": 2, "mouse_button": "right"})", "Input(Click { target: At { at_px: Some([1, 2]), panel: None }, button: 1, count: 2, modifiers: ModifierKeys { shift: false, control: false, alt: false, command: false } })"},
      {"press_key", R"({"key": "A", "panel_name": "track_view"})", "Input(PressKey { key: 46, modifiers: ModifierKeys { shift: false, control: false, alt: false, command: false }, over: Some(At { at_px: None, panel: Some(TrackView) }) })"},
      {"press_key", R"({"key": "Space", "at_px": [3, 4], "modifiers": ["control"]})", "Input(PressKey { key: 17, modifiers: ModifierKeys { shift: false, control: true, alt: false, command: false }, over: Some(At { at_px: Some([3, 4]), panel: None }) })"},
      {"type_text", R"({"text": "", "widget": "nope"})", "! type_text has nothing to type: text is empty."},
      {"type_text", R"({"text": "  "})", "Input(TypeText { text: <2 characters>, widget: None })"},
      {"type_text", nullptr, "! type_text needs text."},
      {"screenshot", nullptr, "Screenshot { panel: None, hud: true, max_dimension: None, crop: None, widgets: false }"},
      {"screenshot", R"({"hud": false})", "! screenshot takes hud only with panel_name \"viewer_3d\": hud applies to the 3D Viewer only; the other panels have no picture underneath what is drawn on them."},
      {"screenshot", R"({"hud": false, "widgets": true, "panel_name": "scene"})", "! screenshot takes hud only with panel_name \"viewer_3d\": hud applies to the 3D Viewer only; the other panels have no picture underneath what is drawn on them."},
      {"screenshot", R"({"hud": false, "panel_name": "viewer_3d"})", "Screenshot { panel: Some(Viewer3D), hud: false, max_dimension: None, crop: None, widgets: false }"},
      {"screenshot", R"({"hud": false, "widgets": true, "panel_name": "viewer_3d"})", "! screenshot takes widgets: true only with the HUD: the render target under it has no widgets on it. Leave hud out to list the widgets of the 3D Viewer panel."},
      {"screenshot", R"({"widgets": true, "panel_name": "action_log"})", "Screenshot { panel: Some(ActionLog), hud: true, max_dimension: None, crop: None, widgets: true }"},
      {"screenshot", R"({"max_dimension": 5000000000})", "Screenshot { panel: None, hud: true, max_dimension: Some(4294967295), crop: None, widgets: false }"},
      {"screenshot", R"({"max_dimension": 0, "panel_name": null})", "Screenshot { panel: None, hud: true, max_dimension: Some(0), crop: None, widgets: false }"},
      {"show_panel", nullptr, "! show_panel needs panel_name — one of scene, background_task, viewer_3d, image_browser, image_detail, track_view, camera_intrinsics, action_log, edit_history."},
      {"hide_panel", R"({"panel_name": "edit_history"})", "HidePanel { panel: EditHistory }"},
      {"set_window_layout", nullptr, "! set_window_layout was given nothing to do — pass window, layout, or both."},
      {"set_window_layout", R"({"vyo_explorer_layout": 2})", "! set_window_layout was given nothing to do — pass window, layout, or both."},
      {"set_window_layout", R"({"layout": null, "window": null})", "! set_window_layout was given nothing to do — pass window, layout, or both."},
      {"set_window_layout", R"({"layout": "default"})", "SetWindowLayout { document: {\"layout\":\"default\"} }"},
      {"set_window_layout", R"({"layout": 17})", "SetWindowLayout { document: {\"layout\":17} }"},
      {"set_window_layout", R"({"window": {"focus": true}})", "SetWindowLayout { document: {\"window\":{\"focus\":true}} }"},
      // The reader refuses a false focus, so the call travels and the window thread reports it.
      {"set_window_layout", R"({"window": {"focus": false}})", "SetWindowLayout { document: {\"window\":{\"focus\":false}} }"},
      {"set_window_layout", R"({"window": {}, "layout": null})", "! set_window_layout was given nothing to do — pass window, layout, or both."},
      {"set_window_layout", R"({"window": 4})", "SetWindowLayout { document: {\"window\":4} }"},
      {"get_widgets", R"({"panel_name": "image_detail"})", "GetWidgets { panel: Some(ImageDetail), crop: None }"},
      {"get_widgets", R"({"panel_name": null})", "GetWidgets { panel: None, crop: None }"},
  });
}

// The smallest argument set each tool accepts.
const char* minimal_arguments(std::string_view tool) {
  // Only tools that need something other than a lone reconstruction_label must have a row; the
  // others fall through to the default at the end. Where a tool has several exclusive forms, the
  // row picks one of them, such as feature for create_bench_cluster or by for
  // translate_bench_patch, so this table shows that a branch exists and not that its other forms
  // work. The table is static and its texts are literals, so the returned pointer stays valid.
  static const std::pair<std::string_view, const char*> rows[] = {
      {"get_camera_image", R"({"camera_image": 0})"},
      {"get_camera_intrinsics", R"({"camera_intrinsics_index": 0})"},
      {"get_point", R"({"point": 0})"},
      {"get_history", R"({"reconstruction_label": "r"})"},
      {"get_bench", R"({"reconstruction_label": "r"})"},
      {"get_bench_track", R"({"reconstruction_label": "r"})"},
      {"open_reconstruction", R"({"path": "a.zuvo"})"},
      {"set_image_detail_display", R"({"tracked_only": true})"},
      {"close_reconstruction", R"({"all": true})"},
      {"select_reconstruction", R"({"reconstruction_label": "r"})"},
      {"select_camera_image", R"({"camera_image": 0})"},
      {"select_camera_intrinsics", R"({"camera_intrinsics_index": 0})"},
      {"select_point", R"({"point": 0})"},
      {"set_reconstruction_display", R"({"reconstruction_label": "r", "visible": true})"},
      {"set_reconstruction_transform", R"({"reconstruction_label": "r", "transform": {"rotation_wxyz": [1, 0, 0, 0], "translation": [0, 0, 0], "scale": 1}})"},
      {"set_reconstruction_transform_from_patch", R"({"reconstruction_label": "r", "mode": "set_to_origin"})"},
      {"bake_reconstruction_transform", R"({"reconstruction_label": "r"})"},
      {"set_timing_detail", R"({"enabled": true})"},
      {"set_view", R"({"fit": null})"},
      {"set_image_detail_view", R"({"fit": true})"},
      {"set_window_layout", R"({"layout": "default"})"},
      {"show_panel", R"({"panel_name": "scene"})"},
      {"hide_panel", R"({"panel_name": "scene"})"},
      {"jump_to_version", R"({"reconstruction_label": "r", "serial": "3"})"},
      {"delete_point", R"({"reconstruction_label": "r", "point": 0})"},
      {"retriangulate_point", R"({"reconstruction_label": "r", "point": 0})"},
      {"delete_camera_image", R"({"reconstruction_label": "r", "camera_image": 0})"},
      {"move_camera_image", R"({"reconstruction_label": "r", "camera_image": 0, "world_from_camera": {"quaternion_wxyz": [1, 0, 0, 0], "translation": [0, 0, 0]}})"},
      {"resect_camera_image", R"({"reconstruction_label": "r", "camera_image": 0})"},
      {"add_camera_image_to_tracks", R"({"reconstruction_label": "r", "camera_image": 0})"},
      {"switch_camera_model", R"({"reconstruction_label": "r", "camera_intrinsics_index": 0})"},
      {"create_bench_cluster", R"({"reconstruction_label": "r", "camera_image": 0, "feature": 1})"},
      {"create_bench_track", R"({"reconstruction_label": "r", "point": 0})"},
      {"create_track_at_pixel", R"({"reconstruction_label": "r", "camera_image": 0, "pixel": [1, 1]})"},
      {"find_nearby_tracks", R"({"reconstruction_label": "r", "camera_image": 0, "pixel": [1, 1]})"},
      {"focus_bench_item", R"({"reconstruction_label": "r", "item": "i"})"},
      {"rename_bench_item", R"({"reconstruction_label": "r", "item": "i", "label": "j"})"},
      {"discard_bench_item", R"({"reconstruction_label": "r", "item": "i"})"},
      {"add_bench_track_observation", R"({"reconstruction_label": "r", "camera_image": 0, "pixel": [1, 1]})"},
      {"translate_bench_patch", R"({"reconstruction_label": "r", "by": [0, 0, 1]})"},
      {"sight_bench_observation", R"({"reconstruction_label": "r", "observation": 0, "pixel": [1, 1]})"},
      {"shape_bench_observation", R"({"reconstruction_label": "r", "observation": 0, "shape": [[1, 0], [0, 1]]})"},
      {"resize_bench_patch", R"({"reconstruction_label": "r", "half_length": 1})"},
      {"resize_bench_shape", R"({"reconstruction_label": "r", "observation": 0, "edge": "+u", "pixel": [1, 1]})"},
      {"tilt_bench_patch", R"({"reconstruction_label": "r", "normal": [0, 0, 1]})"},
      {"spin_bench_patch", R"({"reconstruction_label": "r", "degrees": 5})"},
      {"spin_bench_shape", R"({"reconstruction_label": "r", "observation": 0, "degrees": 5})"},
      {"set_bench_track_verdict", R"({"reconstruction_label": "r", "verdict": "out", "observation": 0})"},
      {"split_bench_track", R"({"reconstruction_label": "r", "observations": []})"},
      {"select_bench_observations", R"({"reconstruction_label": "r", "observations": [0]})"},
      {"fit_bench_track_normal", R"({"reconstruction_label": "r", "method": "photometric"})"},
      {"set_bench_track_stage", R"({"reconstruction_label": "r", "stage": "track"})"},
      {"search_bench_track_descriptors", R"({"reconstruction_label": "r", "observation": 0})"},
      {"search_bench_track_geometry", R"({"reconstruction_label": "r", "observation": 0})"},
      {"click", R"({"at_px": [1, 1]})"},
      {"hover", R"({"at_px": [1, 1]})"},
      {"press_key", R"({"key": "Escape"})"},
      {"type_text", R"({"text": "x"})"},
  };
  for (const auto& [name, arguments] : rows) {
    // Compares a string_view with a string_view, so the characters are compared and not the
    // addresses. The first match wins.
    if (name == tool) return arguments;
  }
  // The caller compares its arguments with this very text to find the tools that fell through to
  // it. If the spelling changes here, even by a space, it has to change in
  // EveryToolOfTheCatalogueHasABranch as well, or tools without a label would be sent one and
  // refuse it as an unknown name.
  return R"({"reconstruction_label": "r"})";
}

// Ties the catalogue and the parser together: each tool that is advertised must be parsed, and
// into the command that carries its name. A tool added to the catalogue without a branch in parse
// fails here with its name and the refusal sentence in the message.
TEST(ToolParser, EveryToolOfTheCatalogueHasABranch) {
  const auto& list = catalog::CATALOG.list();
  // Fixes the size of the catalogue, so that adding or removing a tool has to be acknowledged
  // here. The loop below covers whatever the list holds; without this line a list that came out
  // empty or short would pass with little or nothing checked.
  ASSERT_EQ(list.size(), 86u);
  for (const catalog::ToolSpec& entry : list) {
    const char* arguments = minimal_arguments(entry.name);
    auto value = orvane_archive_io::parse_json_value(arguments);
    // ASSERT and not EXPECT, because the value is dereferenced further down and a failed parse
    // would leave nothing to dereference.
    ASSERT_TRUE(value) << arguments;
    // Tools that take no label get none, so the fallback row is only sent where it is declared.
    const Json* props = entry.input_schema.find("properties");
    // The comparison is by content, so it also matches tools whose own row has the same text, such
    // as get_history; those declare the label and keep it. For a tool like get_scene, whose schema
    // does not list the label, the arguments become an empty object. The test relies on the schema
    // having a properties object, since the result of the first lookup is followed without a
    // check.
    if (std::string_view(arguments) == R"({"reconstruction_label": "r"})" && props->find("reconstruction_label") == nullptr) {
      *value = Json::object();
    }
    // parse receives a pointer into value, which stays alive to the end of this pass through the
    // loop, longer than the command that is examined below.
    const auto got = parse(entry.name, &*value);
    // Stops the whole test at the first tool that is refused, because the next step reads the
    // command. Tools later in the list are then not reported until this one is mended.
    ASSERT_TRUE(got) << entry.name << ": " << got.error().sentence();
    // Maps the command back to a tool name. Success alone would not be enough: show_panel and
    // hide_panel take the same arguments, so a branch that built the wrong one of the two would
    // still be accepted above and be caught only here.
    EXPECT_EQ(tool_name(*got), entry.name);
    // A missing arguments object reads exactly as an empty one.
    const Json empty = Json::object();
    // Each tool is called once more with nothing and once with {}, including those that cannot
    // work without arguments. Both calls must end alike: undo is refused in both, get_scene
    // succeeds in both. This keeps a branch from looking at the pointer itself and treating a
    // missing object as a case of its own.
    const auto a = parse(entry.name, nullptr);
    const auto b = parse(entry.name, &empty);
    EXPECT_EQ(a.has_value(), b.has_value()) << entry.name;
    // Needs both results, because the check before it is an EXPECT and lets the test go on when
    // only one of them holds a command. The commands are compared through their rendering, as in
    // the tables.
    if (a && b) {
      EXPECT_EQ(fmt::format("{}", *a), fmt::format("{}", *b)) << entry.name;
    }
    if (!a && !b) {
      // Compares the refusals themselves and not just their sentences, under the same guard:
      // reading the error of a successful result would not be valid.
      EXPECT_EQ(a.error(), b.error()) << entry.name;
    }
  }
}

// The object that stands in for missing arguments has to be one object for the process, whichever
// thread asks first. An instance for each thread or each call would show up here as different
// addresses.
TEST(ToolParser, EmptyArgumentsAreSharedAcrossThreads) {
  // One slot per thread, so each thread writes to its own element and no lock is needed.
  const Json* seen[4] = {};
  std::vector<std::thread> threads;
  // slot is captured by reference, and since it is itself a reference, the lambda is bound to the
  // array element and not to the loop variable. It therefore stays valid after the loop has moved
  // on, while the thread may still be starting.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &empty_arguments(); });
  // All threads must be joined before the slots are read: the join makes their writes visible
  // here, and destroying a thread object that is still joinable would end the program.
  for (auto& t : threads) t.join();
  for (const Json* p : seen) EXPECT_EQ(p, seen[0]);
  // The kind is tested first, and the && keeps as_object from being called on a value that is no
  // object.
  EXPECT_TRUE(seen[0]->is_object() && seen[0]->as_object().empty());
}

// Checks the key names in both directions and the sentence that lists them. The sentence is
// compared as a literal because callers are shown it in full when a key is missing or unknown.
TEST(ToolParser, KeyHintNamesEveryKeyOnce) {
  // The letters, digits and function keys are given as ranges, 26 + 10 + 35 = 71 names, and the
  // other 46 are written out, 117 in all. The ranges mean that a new function key changes a number
  // in the sentence, while a new named key has to be added to the list.
  EXPECT_EQ(keys(),
            "The key names are this viewer's: the letters A to Z, the digits 0 to 9, F1 to F35, and Down, Left, Right, "
            "Up, Escape, Tab, Backspace, Enter, Insert, Delete, Home, End, PageUp, PageDown, Copy, Cut, Paste, Space, "
            "Colon, Comma, Minus, Period, Plus, Equals, Semicolon, OpenBracket, CloseBracket, OpenCurlyBracket, "
            "CloseCurlyBracket, Backtick, Backslash, Slash, Pipe, Questionmark, Exclamationmark, Quote, BrowserBack, "
            "ShiftLeft, ShiftRight, ControlLeft, ControlRight, AltLeft, AltRight, SuperLeft, SuperRight, "
            "IntlBackslash.");
  // Collects the names to find duplicates: two keys with the same name would leave the set smaller
  // than the number of keys. It holds views and not copies, so it depends on the text behind
  // key_name outliving the loop.
  std::set<std::string_view> names;
  // Walks the keys by casting 0 to KEY_COUNT - 1, which works only while the enumerators run from
  // zero without gaps. The press_key rows lean on the same numbering, with Enter as 7, Space as
  // 17, A as 46 and F35 as 106, so putting a new key in the middle shifts the numbers expected
  // there.
  for (std::size_t i = 0; i < KEY_COUNT; ++i) {
    const auto key = static_cast<Key>(i);
    names.insert(key_name(key));
    // The name must lead back to the same key. With two keys sharing a name, at least one of them
    // would come back as the other and fail here.
    EXPECT_EQ(key_from_name(key_name(key)), key);
  }
  EXPECT_EQ(names.size(), KEY_COUNT);
  // Names just outside what is accepted: F0 and F36 lie one step beyond either end of F1 to F35, a
  // and z are letters in the wrong case, and 10 is two digits where a digit key has one. Return
  // and Shift are plausible guesses for Enter and for ShiftLeft or ShiftRight, and the empty
  // string must not match by accident. The name is added to the message because all of them share
  // this line.
  for (std::string_view name : {"F0", "F36", "a", "z", "10", "Return", "Shift", ""}) EXPECT_FALSE(key_from_name(name)) << name;
  // Fixed points that the round trip cannot give: if key_name and its inverse were both shifted by
  // one, each name would still lead back to its key. Tying "0", "Z" and "F1" to named enumerators
  // catches that, with one key each from the digits, the letters and the function keys.
  EXPECT_EQ(key_from_name("0"), Key::Num0);
  EXPECT_EQ(key_from_name("Z"), Key::Z);
  EXPECT_EQ(key_from_name("F1"), Key::F1);
}

}  // namespace
}  // namespace vyo_explorer::mcp::tools
