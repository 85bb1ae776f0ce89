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
  std::optional<Json> value;
  if (arguments != nullptr) {
    auto parsed = orvane_archive_io::parse_json_value(arguments);
    if (!parsed) return "bad fixture JSON";
    value = std::move(*parsed);
  }
  const auto got = parse(tool, value ? &*value : nullptr);
  if (!got) return "! " + got.error().sentence();
  return fmt::format("{}", *got);
}

struct Row {
  std::string_view tool;
  const char* arguments;  // null: the call carries no arguments object
  std::string_view expected;
};

void check_rows(std::initializer_list<Row> rows) {
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(row.tool, row.arguments), row.expected) << row.tool << " " << (row.arguments ? row.arguments : "(none)");
  }
}

const std::string& keys() { return key_names(); }

TEST(ToolParser, ArgumentReaderRows) {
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
  check_rows({
      {"press_key", R"({"key": "Foo"})", fmt::format("! press_key does not know the key \"Foo\". {} Modifiers go in modifiers, not in key.", keys())},
      {"press_key", R"({"key": "enter"})", fmt::format("! press_key does not know the key \"enter\". {} Modifiers go in modifiers, not in key.", keys())},
      {"press_key", "{}", fmt::format("! press_key needs key: {}", keys())},
  });
}

TEST(ToolParser, KeyHintNamesEveryKeyOnce) {
  EXPECT_EQ(keys(),
            "The key names are this viewer's: the letters A to Z, the digits 0 to 9, F1 to F35, and Down, Left, Right, "
            "Up, Escape, Tab, Backspace, Enter, Insert, Delete, Home, End, PageUp, PageDown, Copy, Cut, Paste, Space, "
            "Colon, Comma, Minus, Period, Plus, Equals, Semicolon, OpenBracket, CloseBracket, OpenCurlyBracket, "
            "CloseCurlyBracket, Backtick, Backslash, Slash, Pipe, Questionmark, Exclamationmark, Quote, BrowserBack, "
            "ShiftLeft, ShiftRight, ControlLeft, ControlRight, AltLeft, AltRight, SuperLeft, SuperRight, "
            "IntlBackslash.");
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < KEY_COUNT; ++i) {
    const auto key = static_cast<Key>(i);
    names.insert(key_name(key));
    EXPECT_EQ(key_from_name(key_name(key)), key);
  }
  EXPECT_EQ(names.size(), KEY_COUNT);
  for (std::string_view name : {"F0", "F36", "a", "z", "10", "Return", "Shift", ""}) EXPECT_FALSE(key_from_name(name)) << name;
  EXPECT_EQ(key_from_name("0"), Key::Num0);
  EXPECT_EQ(key_from_name("Z"), Key::Z);
  EXPECT_EQ(key_from_name("F1"), Key::F1);
}

}  // namespace
}  // namespace vyo_explorer::mcp::tools
