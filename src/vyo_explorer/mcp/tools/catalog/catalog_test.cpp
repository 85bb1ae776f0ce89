/*
 * Pins down the tool catalogue from three sides: the assembled list with its order, kinds and
 * exact lookup, the input schemas as JSON text, and the builders those schemas are made from.
 * Tests that go through CATALOG share one process-wide list, while calls to a group's specs() or
 * to a schema builder give fresh values to compare with it. Schemas are mostly compared as
 * serialized text, so wording, bounds and required order are part of what is fixed here. The
 * two-thread test needs a process where the catalogue has not been used yet, so its check runs in
 * a child process. Adding, renaming or moving a tool means updating the name table, the group
 * sizes and the kind counts together.
 */
#include "vyo_explorer/mcp/tools/catalog/catalog.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>

#include "orvane_archive_io/json_writer.hpp"
#include "vyo_explorer/mcp/display/display_schema.hpp"

namespace vyo_explorer::mcp::tools::catalog {
namespace {

using orvane_archive_io::json_value_text;

// Collects the names in list order, so that comparing two results checks order as well as
// membership. The result holds views and copies no characters, so the text behind the names has to
// outlive it.
std::vector<std::string_view> names_of(const std::vector<ToolSpec>& specs) {
  std::vector<std::string_view> names;
  for (const auto& s : specs) names.push_back(s.name);
  return names;
}

// The expected names, one inner list per group, in catalogue order: read, viewer, edit, bench,
// background, input. The first test both flattens this table and indexes it by group, so the order
// of the inner lists matters as much as the order within them. The views point at string literals,
// which live as long as the program.
const std::vector<std::vector<std::string_view>> groups = {
    {"get_scene", "list_camera_images", "get_camera_image", "get_camera_intrinsics", "get_point",
     "get_action_log", "get_timing_detail", "get_window_layout", "get_image_detail_display",
     "get_image_detail_view", "get_history", "get_bench", "get_bench_track"},
    {"open_reconstruction", "close_reconstruction", "select_reconstruction", "select_camera_image",
     "select_camera_intrinsics", "select_point", "clear_selection", "set_reconstruction_display",
     "set_reconstruction_transform", "set_reconstruction_transform_from_patch",
     "bake_reconstruction_transform", "set_solo", "set_image_detail_display", "set_image_detail_view",
     "set_timing_detail", "set_view", "set_window_layout", "show_panel", "hide_panel"},
    {"undo", "redo", "jump_to_version", "save_reconstruction", "delete_point", "retriangulate_point",
     "retriangulate_all_points", "prune_covered_observations", "delete_camera_image", "move_camera_image",
     "resect_camera_image", "add_camera_image_to_tracks", "bundle_adjust", "switch_camera_model",
     "convert_to_embedded_patches"},
    {"create_bench_cluster",
     "create_bench_track",
     "create_track_at_pixel",
     "find_nearby_tracks",
     "focus_bench_item",
     "unfocus_bench_item",
     "rename_bench_item",
     "discard_bench_item",
     "add_bench_track_observation",
     "duplicate_bench_item",
     "translate_bench_patch",
     "sight_bench_observation",
     "shape_bench_observation",
     "resize_bench_patch",
     "resize_bench_shape",
     "tilt_bench_patch",
     "spin_bench_patch",
     "spin_bench_shape",
     "set_bench_track_verdict",
     "apply_bench_track_thresholds",
     "split_bench_track",
     "select_bench_observations",
     "commit_bench_track",
     "fit_bench_track",
     "fit_bench_track_normal",
     "set_bench_track_stage",
     "search_bench_track_descriptors",
     "search_bench_track_geometry",
     "open_index_files",
     "build_index_files",
     "close_index_files"},
    {"get_background_task", "cancel_background_task", "screenshot", "get_widgets"},
    {"click", "hover", "press_key", "type_text"}};

// Checks the order twice: once over the joined list, and once group by group against what each
// specs() returns by itself. The second pass tells a wrong group apart from groups that were
// joined in the wrong order.
TEST(Catalog, GroupsComeInOrderWithEveryName) {
  const auto& list = CATALOG.list();
  // This has to be an ASSERT, because front() and back() below are undefined on an empty vector
  // and a failed ASSERT leaves the test before reaching them.
  ASSERT_EQ(list.size(), 86u);
  std::vector<std::string_view> expected;
  // Joining the groups end to end gives the expected catalogue: 13 + 19 + 15 + 31 + 4 + 4 = 86
  // names.
  for (const auto& g : groups) expected.insert(expected.end(), g.begin(), g.end());
  EXPECT_EQ(names_of(list), expected);
  EXPECT_EQ(list.front().name, "get_scene");
  EXPECT_EQ(list.back().name, "type_text");

  // These are direct calls to the group functions, so the vectors are separate from the one
  // CATALOG holds and the calls do not go through its build.
  const std::array<std::vector<ToolSpec>, 6> built = {read::specs(),  viewer::specs(),     edit::specs(),
                                                      bench::specs(), background::specs(), input::specs()};
  // The position in this array, in built and in groups means the same group. A seventh group would
  // need an entry in all three, and both array lengths changed.
  const std::array<std::size_t, 6> sizes = {13, 19, 15, 31, 4, 4};
  // The size is compared before the names, so a tool that was added or dropped shows up as a plain
  // number next to the longer name mismatch.
  for (std::size_t g = 0; g < built.size(); ++g) {
    EXPECT_EQ(built[g].size(), sizes[g]);
    EXPECT_EQ(names_of(built[g]), groups[g]);
  }
}

// Checks the five seams between the six groups by position. With 13 read tools, get_bench_track
// sits at index 12 and open_reconstruction at 13; the later seams are 31 to 32, 46 to 47, 77 to 78
// and 81 to 82.
TEST(Catalog, NeighboursAcrossGroupBoundaries) {
  const auto& list = CATALOG.list();
  // Gives the index of a name, or list.size() when it is absent. Both return statements must have
  // the same type for the lambda's return type to be deduced, which is why the index is a
  // std::size_t.
  const auto at = [&](std::string_view name) {
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i].name == name) return i;
    // A missing name cannot pass unnoticed in the checks below. If the left-hand neighbour is
    // missing, the sum is 87 in a list of 86, which no position equals; if the right-hand one is
    // missing, its 86 would match only a neighbour in the very last place.
    return list.size();
  };
  EXPECT_EQ(at("get_background_task"), at("close_index_files") + 1);
  EXPECT_EQ(at("click"), at("get_widgets") + 1);
  EXPECT_EQ(at("open_reconstruction"), at("get_bench_track") + 1);
  EXPECT_EQ(at("undo"), at("hide_panel") + 1);
  EXPECT_EQ(at("create_bench_cluster"), at("convert_to_embedded_patches") + 1);
}

// Checks the totals per kind first, then the tools whose kind is easiest to get wrong, then the
// groups that have a single kind throughout.
TEST(Catalog, KindCounts) {
  // Indexed by the numeric value of ToolKind, so the expected totals below depend on the order of
  // the enumerators: read-only, changes state, writes file, synthetic input. Reordering the
  // enumeration would move the numbers even if no tool changed its kind.
  std::array<int, 4> counts{};
  // at() throws for a kind whose value is 4 or more instead of writing past the array, so a fifth
  // kind makes this test fail until the array grows.
  for (const auto& entry : CATALOG.list()) counts.at(static_cast<std::size_t>(entry.kind))++;
  // Only saving writes a file of the agent's choosing; the index builder, like every bench tool, changes state.
  EXPECT_EQ(counts, (std::array<int, 4>{16, 65, 1, 4}));
  // The totals add up by group. Read-only is the 13 read tools plus 3 background ones, 16 in all.
  // Changes-state is 19 viewer, 14 edit, 31 bench and cancel_background_task, 65 in all. The edit
  // group's fifteenth tool is this one, the single file writer, and the 4 input tools complete the
  // 86.
  EXPECT_EQ(CATALOG.find("save_reconstruction")->kind, ToolKind::WritesFile);
  EXPECT_EQ(CATALOG.find("build_index_files")->kind, ToolKind::ChangesState);
  EXPECT_EQ(CATALOG.find("open_index_files")->kind, ToolKind::ChangesState);
  EXPECT_EQ(CATALOG.find("cancel_background_task")->kind, ToolKind::ChangesState);
  // The background group mixes kinds, so its tools are checked by name: these three only report,
  // while cancel_background_task above changes state.
  for (const auto name : {"get_background_task", "screenshot", "get_widgets"})
    EXPECT_EQ(CATALOG.find(name)->kind, ToolKind::ReadOnly) << name;
  // The read, viewer and input groups have one kind each and can be checked in a loop. The vector
  // specs() returns is a temporary, which the range-based for keeps alive until the loop ends.
  for (const auto& entry : read::specs()) EXPECT_EQ(entry.kind, ToolKind::ReadOnly) << entry.name;
  for (const auto& entry : viewer::specs()) EXPECT_EQ(entry.kind, ToolKind::ChangesState) << entry.name;
  for (const auto& entry : input::specs()) EXPECT_EQ(entry.kind, ToolKind::SyntheticInput) << entry.name;
}

// Checks lookup in both directions: names from the list lead back to their own entry, and near
// misses of a real name lead nowhere.
TEST(Catalog, LookupIsExact) {
  std::set<std::string_view> names;
  for (const auto& entry : CATALOG.list()) {
    // insert reports false in second when the name is already in the set, so a duplicate fails
    // here with its name. Names have to be unique because find can return just one entry for a
    // name.
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    // Compares addresses and not contents: find must return a pointer into the very list that
    // list() exposes. Callers can therefore hold on to the pointer without copying the entry, as
    // long as the list is not rebuilt or moved.
    EXPECT_EQ(CATALOG.find(entry.name), &entry);
  }
  // Variations on one real name: changed case, a blank before or after, a trailing newline, one
  // letter short and one letter long. A lookup that trims, folds case or matches prefixes would
  // accept at least one of them. A miss is reported as a null pointer.
  for (const auto name :
       {"Screenshot", " screenshot", "screenshot ", "screenshot\n", "screensho", "", "screenshots"})
    EXPECT_EQ(CATALOG.find(name), nullptr) << "[" << name << "]";
  // The unaltered spelling is looked up last, to show that the misses above come from the
  // variations and not from a tool that is absent.
  const ToolSpec* shot = CATALOG.find("screenshot");
  ASSERT_NE(shot, nullptr);
  EXPECT_EQ(shot->name, "screenshot");
}

// Checks the outer shape shared by the tool schemas: an object that lists its properties and
// refuses others. The ASSERT lines guard the dereferences that follow them, and a failing one ends
// the whole test, so later tools are then not examined.
TEST(Catalog, EverySchemaIsAClosedObject) {
  std::size_t with_required = 0;
  for (const auto& entry : CATALOG.list()) {
    // Adds the tool name to failures reported inside this pass of the loop, since the checks
    // themselves do not mention it.
    SCOPED_TRACE(entry.name);
    const auto& s = entry.input_schema;
    ASSERT_TRUE(s.is_object());
    ASSERT_NE(s.find("type"), nullptr);
    EXPECT_EQ(*s.find("type"), Json("object"));
    ASSERT_NE(s.find("properties"), nullptr);
    EXPECT_TRUE(s.find("properties")->is_object());
    ASSERT_NE(s.find("additionalProperties"), nullptr);
    // With additionalProperties false, a validator rejects an argument name the tool does not
    // declare, so a misspelt optional argument is an error and is not silently ignored.
    EXPECT_EQ(*s.find("additionalProperties"), Json(false));
    // These two tools have no "required" key at all, unlike tools without mandatory arguments that
    // go through object(), which still carry an empty array. The comparison below works both ways:
    // the key must be absent for these two and present for the others.
    const bool hand_built = entry.name == "set_view" || entry.name == "close_reconstruction";
    EXPECT_EQ(s.find("required") == nullptr, hand_built);
    if (const Json* required = s.find("required")) {
      ++with_required;
      // A required name without a matching property would make the schema impossible to satisfy,
      // because additionalProperties false rejects the very argument that "required" demands. For
      // an empty list the loop does nothing, but the tool has already been counted.
      for (const auto& name : required->as_array())
        EXPECT_NE(s.find("properties")->find(name.as_string()), nullptr) << name.as_string();
    }
    EXPECT_FALSE(entry.description.empty());
    // Descriptions are plain text for the agent, so a backtick from code-style quoting counts as a
    // failure.
    EXPECT_EQ(entry.description.find('`'), std::string_view::npos);
  }
  // 86 tools less the two without a "required" key leaves 84. The total also shows that the loop
  // really visited the list, since the checks inside it would pass on an empty one.
  EXPECT_EQ(with_required, 84u);
}

// The check on the outer object says nothing about arguments that are objects themselves, so a
// sample of those is tested here for the same closed shape and for the exact list of required
// members.
TEST(Catalog, NestedObjectsTheReaderChecksCarryPropertiesAndRequired) {
  // Returns a pointer into the catalogue's own schema, or null when the tool has no such argument.
  // The pointer stays usable after the lambda returns because the catalogue outlives the test. The
  // tool name itself must exist, as the result of the first find is dereferenced directly.
  const auto nested = [](std::string_view tool, std::string_view arg) {
    return CATALOG.find(tool)->input_schema.find("properties")->find(arg);
  };
  const std::vector<std::tuple<std::string_view, std::string_view, std::string>> cases = {
      {"set_reconstruction_transform", "transform", R"(["rotation_wxyz","translation","scale"])"},
      {"move_camera_image", "world_from_camera", R"(["quaternion_wxyz","translation"])"},
      {"set_view", "look_through", R"(["camera_image"])"},
      {"set_view", "bench_observation", R"(["observation"])"},
  };
  for (const auto& [tool, arg, required] : cases) {
    const Json* s = nested(tool, arg);
    ASSERT_NE(s, nullptr) << tool << "." << arg;
    ASSERT_NE(s->find("properties"), nullptr);
    ASSERT_NE(s->find("required"), nullptr);
    // Compared as text, so the order of the members counts too: rotation, translation and scale in
    // another order would fail although they mean the same to a validator.
    EXPECT_EQ(json_value_text(*s->find("required")), required) << tool << "." << arg;
    EXPECT_EQ(*s->find("additionalProperties"), Json(false));
  }
}

// JSON Schema gives the order of "required" no meaning, but it is part of the advertised text, so
// it is fixed here. In move_camera_image the list runs from reconstruction_label to
// world_from_camera, whereas its properties are written alphabetically with camera_image first.
// The "[]" rows show that a tool without mandatory arguments still carries the key.
TEST(Catalog, RequiredListsKeepBuilderOrder) {
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"move_camera_image", R"(["reconstruction_label","camera_image","world_from_camera"])"},
      {"set_bench_track_verdict", R"(["reconstruction_label","verdict"])"},
      {"switch_camera_model", R"(["reconstruction_label","camera_intrinsics_index"])"},
      {"resize_bench_shape", R"(["reconstruction_label","observation","edge","pixel"])"},
      {"translate_bench_patch", R"(["reconstruction_label"])"},
      {"get_bench_track", R"(["reconstruction_label"])"},
      {"unfocus_bench_item", "[]"},
      {"click", "[]"},
      {"press_key", R"(["key"])"},
      {"type_text", R"(["text"])"},
      {"set_window_layout", "[]"},
      {"set_reconstruction_transform_from_patch", R"(["reconstruction_label","mode"])"},
  };
  for (const auto& [tool, required] : cases)
    EXPECT_EQ(json_value_text(*CATALOG.find(tool)->input_schema.find("required")), required) << tool;
}

// Shows the two orderings side by side. Object keys come out sorted, so the properties read a, b,
// c, while "required" is an array and keeps b before a as they were passed.
TEST(SchemaBuilders, ObjectKeepsRequiredInBuilderOrderAndSortsProperties) {
  // The optional properties come first and the required ones second. Both parameters have the same
  // type, so swapped arguments would compile and merely turn optional into required; c missing
  // from "required" below is what shows the order is right.
  const Json s = object({{"c", flag("C.")}}, {{"b", flag("B.")}, {"a", flag("A.")}});
  EXPECT_EQ(json_value_text(s),
            R"({"additionalProperties":false,"properties":{"a":{"description":"A.","type":"boolean"},)"
            R"("b":{"description":"B.","type":"boolean"},"c":{"description":"C.","type":"boolean"}},)"
            R"("required":["b","a"],"type":"object"})");
  // With nothing to declare, both keys are still written, as {} and []. Tools without arguments,
  // such as get_background_task, depend on this form.
  EXPECT_EQ(json_value_text(object({}, {})),
            R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
}

// Covers the shared pieces one at a time, so that a wrong piece fails here with a short text and
// not just inside the long tool schemas.
TEST(SchemaBuilders, SmallPieces) {
  // The second argument decides whether the items get a lower bound. With false, as for a window
  // position, negative numbers are allowed; with true, as for a size, the minimum is 1 and so 0 is
  // refused. The length is fixed at two either way.
  EXPECT_EQ(json_value_text(int_pair_schema("P.", false)),
            R"({"description":"P.","items":{"type":"integer"},"maxItems":2,"minItems":2,"type":"array"})");
  EXPECT_EQ(
      json_value_text(int_pair_schema("S.", true)),
      R"({"description":"S.","items":{"minimum":1,"type":"integer"},"maxItems":2,"minItems":2,"type":"array"})");
  // The null at the end has to be in the enum itself: a type of ["string","null"] does not help if
  // the enum lacks null, because a value must satisfy both keywords.
  EXPECT_EQ(json_value_text(tint_names_with_null()),
            R"(["Orange","Sky Blue","Bluish Green","Yellow","Blue","Vermillion","Reddish Purple",null])");
  // The ladder is written with decimals, 1.0 and not 1, because the values are floating point,
  // while the grid columns below are written as integers. The writer keeps that difference, so
  // changing the number type changes the text.
  EXPECT_EQ(json_value_text(mcp::display::scale_ladder_with_null()),
            "[1.0,2.0,3.0,5.0,10.0,20.0,50.0,null]");
  EXPECT_EQ(json_value_text(mcp::display::grid_cols_ladder()), "[8,12,16,24,32]");
  // The lead must come without closing punctuation, because the fixed tail continues it with a
  // colon and the [x, y, width, height] explanation. The schema is a temporary and find points
  // into it, which works here because the text is produced within the same full expression; the
  // pointer must not be kept for a later statement.
  EXPECT_EQ(
      json_value_text(*background::crop_px_schema("List only the widgets that overlap this rectangle of the "
                                                  "target, each with its whole rectangle")
                           .find("description")),
      "\"List only the widgets that overlap this rectangle of the target, each with its whole rectangle: [x, "
      "y, width, height] in the target's physical pixels, the space rect_px is in. A rectangle that reaches "
      "outside the target is refused, and the refusal names the target's size.\"");
  // Anchored at both ends, the pattern takes exactly sixteen lower-case hexadecimal digits:
  // 0123456789abcdef matches, while the same digits in upper case or with one left out do not.
  EXPECT_EQ(json_value_text(*input::widget_schema().find("pattern")), R"("^[0-9a-f]{16}$")");
  // Without a namespace prefix this is the catalogue's own panel_name_schema, which takes no
  // argument, and not the one in input that takes a lead sentence.
  EXPECT_EQ(json_value_text(*panel_name_schema().find("enum")),
            R"(["scene","background_task","viewer_3d","image_browser","image_detail","track_view",)"
            R"("camera_intrinsics","action_log","edit_history"])");
  EXPECT_EQ(json_value_text(flag("On.")), R"({"description":"On.","type":"boolean"})");
}

// The panel argument is described differently by the viewer, background and input groups, but the
// permitted names must agree. A panel added in one place and missed in another is caught here.
TEST(SchemaBuilders, PanelEnumerationsAgreeAcrossGroups) {
  // Copies the enum out of the temporary schema, which is destroyed at the end of this statement;
  // a reference or pointer kept instead would dangle in the loop below.
  const Json expected = *panel_name_schema().find("enum");
  const std::vector<std::pair<std::string_view, std::string_view>> uses = {
      {"show_panel", "panel_name"},  {"hide_panel", "panel_name"}, {"screenshot", "panel_name"},
      {"get_widgets", "panel_name"}, {"click", "panel_name"},      {"hover", "panel_name"},
      {"press_key", "panel_name"}};
  // Compares just the "enum" member, because the descriptions differ on purpose: screenshot
  // photographs a panel's body, get_widgets lists it, and press_key moves the pointer over it
  // first.
  for (const auto& [tool, arg] : uses)
    EXPECT_EQ(*CATALOG.find(tool)->input_schema.find("properties")->find(arg)->find("enum"), expected)
        << tool;
}

// Fixes complete schemas for a selection of tools, descriptions included, so a single changed word
// in one of them fails. The selection covers schemas without arguments, nested objects, nullable
// enums, anyOf alternatives and the two schemas without a "required" key.
TEST(Catalog, SchemasOnTheWire) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases =
      {
          {"get_background_task",
           R"json({"additionalProperties":false,"properties":{},"required":[],"type":"object"})json"},
          {"screenshot",
           R"json({"additionalProperties":false,"properties":{"crop_px":{"description":"Photograph only this rectangle of the target: [x, y, width, height] in the target's physical pixels, the space rect_px is in. A rectangle that reaches outside the target is refused, and the refusal names the target's size.","items":{"minimum":0,"type":"integer"},"maxItems":4,"minItems":4,"type":"array"},"hud":{"description":"Only with panel_name \"viewer_3d\": false returns the 3D render target itself, without the overlay, the statistics and the status line painted over it. The default is true.","type":"boolean"},"max_dimension":{"description":"Scale the image down so neither side exceeds this many pixels. Omit for the native size of whatever was photographed. Rectangles in the widget listing are never scaled with it.","minimum":16,"type":"integer"},"panel_name":{"description":"Photograph one panel's body instead of the whole window, by the name get_window_layout and the layout file use.","enum":["scene","background_task","viewer_3d","image_browser","image_detail","track_view","camera_intrinsics","action_log","edit_history"],"type":"string"},"widgets":{"description":"True adds the get_widgets listing of the same target and crop, taken from the frame the picture shows, as a JSON block after the image. It is refused together with hud false, since the bare render target has no widgets on it.","type":"boolean"}},"required":[],"type":"object"})json"},
          {"set_view",
           R"json({"additionalProperties":false,"properties":{"animate":{"description":"True to ease into the view over about 200 ms, as the viewer's own double-clicks and Z do, so a person watching can follow where the view went. False or omitted, the view jumps. The reply is the view the call ends at either way, but a screenshot taken during the ease shows the camera partway there. It applies to any form but exit_camera_view, which does not move the camera.","type":"boolean"},"bench_observation":{"additionalProperties":false,"description":"Look through the camera image of one observation of a bench track, turned until the observation is in the middle of the view, as double-clicking its Track View row does. set_image_detail_view's bench_observation is the same request in the Image Detail panel.","properties":{"observation":{"description":"Its position in get_bench_track's observations list.","minimum":0,"type":"integer"},"reconstruction_label":{"description":"Which reconstruction, by the label get_scene reports. Omit for the selected one. A label is unique across the scene and survives every edit, which is why it rather than any internal id is the handle.","type":"string"},"track":{"description":"Which track on the bench, by its label. Omit it for the focused item: the item Track View is editing, and the item a create or focus_bench_item last focused. With no item on that bench focused, a call that omits it is refused.","type":"string"}},"required":["observation"],"type":"object"},"exit_camera_view":{"description":"Leave camera view, keeping the camera where it is.","type":"boolean"},"fit":{"description":"Frame the scene: a reconstruction label to frame that one, or null to frame everything drawn.","type":["string","null"]},"forward":{"description":"The direction the camera looks, the derived.forward the view block reports. It need not be a unit vector; on its own it swings the camera around what it is looking at rather than turning it in place.","items":{"type":"number"},"maxItems":3,"minItems":3,"type":"array"},"fov_short_axis_deg":{"description":"Field of view of the shorter viewport dimension — vertical in a landscape window, horizontal in a portrait one. It may accompany an explicit camera placement or be sent alone.","maximum":160,"minimum":5,"type":"number"},"look_through":{"additionalProperties":false,"description":"Look through one camera image, as double-clicking its frustum does.","properties":{"camera_image":{"anyOf":[{"minimum":0,"type":"integer"},{"type":"string"}],"description":"Which camera image: its index in the reconstruction, or its name — the .zuvo relative path, as in \"images/IMG_0042.jpg\"."},"reconstruction_label":{"description":"Which reconstruction, by the label get_scene reports. Omit for the selected one. A label is unique across the scene and survives every edit, which is why it rather than any internal id is the handle.","type":"string"}},"required":["camera_image"],"type":"object"},"orientation_wxyz":{"description":"World-to-camera rotation. Present makes this the exact form, which restores a view read from get_scene verbatim.","items":{"type":"number"},"maxItems":4,"minItems":4,"type":"array"},"point":{"anyOf":[{"minimum":0,"type":"integer"},{"type":"string"}],"description":"Put a 3D point at the middle of the view, as double-clicking a tracked feature in Image Detail does: the camera turns first when the point is far from the middle, then moves sideways until the orbit target is on it, so the point keeps its size on screen. The call leaves camera view. A point at infinity has no place to pan to, so the camera turns toward it instead and stays where it is. The point is a bare index into the selected reconstruction or a full pt3d_<hash>_<index> id. No selection moves."},"position":{"description":"Camera position in world coordinates. On its own it moves the camera and carries the target along, keeping the orientation.","items":{"type":"number"},"maxItems":3,"minItems":3,"type":"array"},"target":{"description":"The point the camera looks at. With position, the look-at form; on its own it re-centres the view on that point, keeping the orientation and the distance.","items":{"type":"number"},"maxItems":3,"minItems":3,"type":"array"},"target_distance":{"description":"Distance to the orbit target along the camera's forward axis. On its own it dollies (the target stays, the camera moves); it is not accepted alongside position and target, whose separation is already the distance.","exclusiveMinimum":0,"type":"number"},"up":{"description":"The roll, where the orientation is being derived -- with forward, or with position and target. It defaults to the view's current world_up.","items":{"type":"number"},"maxItems":3,"minItems":3,"type":"array"},"world_up":{"description":"Navigation up, which carries the roll, for the exact form. Elsewhere the roll is up.","items":{"type":"number"},"maxItems":3,"minItems":3,"type":"array"}},"type":"object"})json"},
          {"close_reconstruction",
           R"json({"additionalProperties":false,"description":"Name one reconstruction to close, or pass all: true to clear the scene.","properties":{"all":{"description":"Close every loaded reconstruction.","type":"boolean"},"reconstruction_label":{"description":"The reconstruction to close.","type":"string"}},"type":"object"})json"},
          {"set_window_layout",
           R"json({"additionalProperties":false,"properties":{"layout":{"anyOf":[{"type":"object"},{"enum":["default"],"type":"string"}],"description":"The panel arrangement, as get_window_layout's document carries one, or \"default\" for the stock arrangement."},"vyo_explorer_layout":{"description":"The document version, 2. Optional: send it when passing a file or a whole get_window_layout reply back unedited.","type":"integer"},"window":{"additionalProperties":false,"description":"Where the window goes. Every key is optional and what the section does not carry is preserved; omit the section to leave the window alone.","properties":{"focus":{"description":"Bring the window to the front. A platform may decline to let an application take focus, and the reply's focused says whether it worked.","type":"boolean"},"inner_size":{"description":"The drawable area of the window's normal rectangle, in physical pixels. The platform has the last word on it, so read the reply rather than assume the request.","items":{"minimum":1,"type":"integer"},"maxItems":2,"minItems":2,"type":"array"},"monitor":{"additionalProperties":false,"description":"The monitor the rectangle was measured on, as get_window_layout writes it. A rectangle that lands nowhere visible on the current desktop is mapped onto the current monitor by the share of it the window occupied; the monitor needs a rectangle to fit.","properties":{"position":{"description":"The monitor's top-left corner, physical pixels.","items":{"type":"integer"},"maxItems":2,"minItems":2,"type":"array"},"size":{"description":"The monitor's size, physical pixels.","items":{"minimum":1,"type":"integer"},"maxItems":2,"minItems":2,"type":"array"}},"required":["position","size"],"type":"object"},"outer_position":{"description":"The top-left corner of the window's normal rectangle, in physical pixels in desktop coordinates.","items":{"type":"integer"},"maxItems":2,"minItems":2,"type":"array"},"state":{"description":"What the window should be. \"normal\" restores the window from all three of minimized, maximized and fullscreen.","enum":["normal","maximized","minimized","fullscreen"],"type":"string"}},"type":"object"}},"required":[],"type":"object"})json"},
          {"set_image_detail_display",
           R"json({"additionalProperties":false,"properties":{"feature_size_px":{"additionalProperties":false,"description":"Show only features whose size falls between these two, in pixels, or null to turn the filter off. Both bounds together, because the toolbar's one checkbox derives both from its two persisted values every frame.","properties":{"max":{"minimum":0,"type":"number"},"min":{"minimum":0,"type":"number"}},"required":["min","max"],"type":["object","null"]},"intrinsics":{"additionalProperties":false,"description":"The intrinsics overlay layer, which composes with whichever feature overlay_mode is active — including \"none\", for the camera model alone. Every key is optional.","properties":{"axes":{"description":"The angular axes through the principal point, with their ticks.","type":"boolean"},"distortion":{"description":"The displacement field. Ignored where the camera model has no distortion.","type":"boolean"},"distortion_scale":{"description":"How far the displacement arrows are exaggerated, from the ladder the gear popup offers, or null to fit the scale to the lens automatically.","enum":[1.0,2.0,3.0,5.0,10.0,20.0,50.0,null],"type":["number","null"]},"enabled":{"description":"Draw the layer at all: the principal point always, and whatever of axes, rings and distortion is on. On by default.","type":"boolean"},"grid_cols":{"description":"Arrows across the image width, from the popup's own ladder.","enum":[8,12,16,24,32],"type":"integer"},"rings":{"description":"Iso-angle rings, at the same angular ladder as the axis ticks.","type":"boolean"}},"type":"object"},"max_features":{"description":"Show at most this many features per image — the largest ones, since features are stored largest first — or null for all of them. 0 is refused, because no features is overlay mode \"none\".","minimum":1,"type":["integer","null"]},"overlay_mode":{"description":"Which feature overlay to draw: \"none\" for the clean photograph, \"features\" for the keypoints themselves, and the five heatmaps for one metric each over the tracked features.","enum":["none","features","reproj_error","track_length","max_track_angle","depth_reliability","condition_number"],"type":"string"},"tracked_only":{"description":"Show only features with a 3D point behind them, which is the CLI's --filter-vyo.","type":"boolean"}},"required":[],"type":"object"})json"},
          {"list_camera_images",
           R"json({"additionalProperties":false,"properties":{"limit":{"description":"How many images to return. Defaults to 50, capped at 500.","maximum":500,"minimum":1,"type":"integer"},"offset":{"description":"First image index to return. Defaults to 0.","minimum":0,"type":"integer"},"reconstruction_label":{"description":"Which reconstruction, by the label get_scene reports. Omit for the selected one. A label is unique across the scene and survives every edit, which is why it rather than any internal id is the handle.","type":"string"}},"required":[],"type":"object"})json"},
          {"move_camera_image",
           R"json({"additionalProperties":false,"properties":{"camera_image":{"anyOf":[{"minimum":0,"type":"integer"},{"type":"string"}],"description":"Which camera image: its index in the reconstruction, or its name — the .zuvo relative path, as in \"images/IMG_0042.jpg\"."},"reconstruction_label":{"description":"Which reconstruction, by the label get_scene reports. Named rather than defaulting to the selected one: the selection belongs to the human at the window and can move between calls.","type":"string"},"world_from_camera":{"additionalProperties":false,"description":"Where to put the camera, in the reconstruction's own frame; quaternion_wxyz is the camera-to-world rotation in W, X, Y, Z order, normalised on arrival; translation is the camera centre in world coordinates.","properties":{"quaternion_wxyz":{"description":"The camera-to-world rotation in W, X, Y, Z order, normalised on arrival.","items":{"type":"number"},"maxItems":4,"minItems":4,"type":"array"},"translation":{"description":"The camera centre in world coordinates.","items":{"type":"number"},"maxItems":3,"minItems":3,"type":"array"}},"required":["quaternion_wxyz","translation"],"type":"object"}},"required":["reconstruction_label","camera_image","world_from_camera"],"type":"object"})json"},
          {"fit_bench_track_normal",
           R"json({"additionalProperties":false,"properties":{"method":{"description":"How the normal is estimated.","enum":["photometric","finite_difference","grid_plane"],"type":"string"},"overlap_percent":{"description":"finite_difference and grid_plane only: how much neighbouring pieces overlap, in percent of a piece's side; default 0.","maximum":90.0,"minimum":0,"type":"number"},"pieces":{"description":"finite_difference and grid_plane only: how many pieces along each axis; default 2.","maximum":8,"minimum":2,"type":"integer"},"reconstruction_label":{"description":"Which reconstruction, by the label get_scene reports. Named rather than defaulting to the selected one: the selection belongs to the human at the window and can move between calls.","type":"string"},"track":{"description":"Which track on the bench, by its label. Omit it for the focused item: the item Track View is editing, and the item a create or focus_bench_item last focused. With no item on that bench focused, a call that omits it is refused.","type":"string"}},"required":["reconstruction_label","method"],"type":"object"})json"},
          {"press_key",
           R"json({"additionalProperties":false,"properties":{"at_px":{"description":"A point [x, y] in the physical pixels of the target, the space rect_px is in: the window, or panel_name's body. A point outside the target is refused naming its size.","items":{"type":"number"},"maxItems":2,"minItems":2,"type":"array"},"key":{"description":"The GUI toolkit's name for the key: a letter (\"M\"), a digit (\"0\"), \"Enter\", \"Escape\", \"Tab\", \"Backspace\", \"Delete\", \"Space\", the arrows (\"ArrowUp\"), \"F1\" to \"F35\", or a punctuation name (\"Comma\", \"Period\", \"OpenBracket\"). A name outside that list is refused with the whole list of names.","type":"string"},"modifiers":{"description":"Keys held while the key is down. command is Control on Windows and Linux and the Command key on macOS, which is how the viewer's shortcuts are declared.","items":{"enum":["shift","control","alt","command"],"type":"string"},"type":"array","uniqueItems":true},"panel_name":{"description":"Move the pointer over this panel's body first, to its centre unless at_px says where; at_px is a point of this panel's body instead of the window, by the name get_window_layout and the layout file use. A panel that is closed or behind another tab is refused naming show_panel.","enum":["scene","background_task","viewer_3d","image_browser","image_detail","track_view","camera_intrinsics","action_log","edit_history"],"type":"string"}},"required":["key"],"type":"object"})json"},
          {"get_widgets",
           R"json({"additionalProperties":false,"properties":{"crop_px":{"description":"List only the widgets that overlap this rectangle of the target, each with its whole rectangle: [x, y, width, height] in the target's physical pixels, the space rect_px is in. A rectangle that reaches outside the target is refused, and the refusal names the target's size.","items":{"minimum":0,"type":"integer"},"maxItems":4,"minItems":4,"type":"array"},"panel_name":{"description":"List one panel's body instead of the whole window, by the name get_window_layout and the layout file use.","enum":["scene","background_task","viewer_3d","image_browser","image_detail","track_view","camera_intrinsics","action_log","edit_history"],"type":"string"}},"required":[],"type":"object"})json"},
          {"get_action_log",
           R"json({"additionalProperties":false,"properties":{"actors":{"description":"Which actors' entries to return. Omit for all of them; an empty array is refused, since it can return nothing by construction.","items":{"enum":["user","mcp","viewer"],"type":"string"},"minItems":1,"type":"array"},"detail":{"description":"Carry each entry's breakdown: the stages it spent its time in and what it said, in the order the Action Log panel draws them, with elsewhere_ms beside took_ms for the time no stage claimed. Off by default, because a breakdown is several times the size of its row. The read it serves is to find a slow row, then ask again with detail set and since_revision just below that row's revision. It reports what was recorded, which is what set_timing_detail decided at the time.","type":"boolean"},"limit":{"description":"How many entries to return. Defaults to 200, capped at 1000; truncated in the reply says there are more, and the last entry's revision is where to continue from.","maximum":1000,"minimum":1,"type":"integer"},"since_revision":{"description":"Return entries written or changed after this revision. Defaults to 0, the start of the log.","minimum":0,"type":"integer"}},"required":[],"type":"object"})json"},
          {"set_reconstruction_display",
           R"json({"additionalProperties":false,"properties":{"interactive":{"description":"Whether pointer hover and click-pick in the 3D viewport reach this reconstruction. Off is display-only: it still renders and occludes.","type":"boolean"},"reconstruction_label":{"description":"The reconstruction to restyle.","type":"string"},"show_camera_images":{"description":"Group eye: the camera frustums and image quads.","type":"boolean"},"show_patches":{"description":"Group eye: the patch surfels.","type":"boolean"},"show_points":{"description":"Group eye: the 3D points.","type":"boolean"},"show_points_at_infinity":{"description":"Sub-toggle of show_points: the w = 0 directions.","type":"boolean"},"tint":{"description":"A comparison tint mixed into everything this reconstruction draws, from a fixed colour-blind-safe palette, or null for its own colours.","enum":["Orange","Sky Blue","Bluish Green","Yellow","Blue","Vermillion","Reddish Purple",null],"type":["string","null"]},"visible":{"description":"Master eye. Off draws nothing of it.","type":"boolean"}},"required":["reconstruction_label"],"type":"object"})json"},
      };
  for (const auto& [tool, text] : cases) {
    const ToolSpec* entry = CATALOG.find(tool);
    // Stops on a misspelt tool name before the schema is read through a null pointer.
    ASSERT_NE(entry, nullptr) << tool;
    // Compares text and not parsed values, so a difference in key order, number format or escaping
    // is a failure even where the JSON means the same.
    EXPECT_EQ(json_value_text(entry->input_schema), text) << tool;
  }
}

// Fixes just how these descriptions begin, which leaves the sentences after the opening free to
// change. The opening matters most, as it tells the agent what the tool is for.
TEST(Catalog, QuotedDescriptionsOpenTheirTools) {
  // The dash is written as an escape here and as the character itself in the schema texts above.
  // With UTF-8 as the execution character set both give the same bytes, which is what starts_with
  // compares.
  const std::vector<std::pair<std::string_view, std::string_view>> openings = {
      {"get_scene",
       "The whole scene graph: every loaded reconstruction with its counts and display state, the "
       "current selection, which reconstruction is soloed, the 3D viewport camera, and the window title."},
      {"list_camera_images",
       "One reconstruction's camera images \u2014 index, name, the intrinsics record each was "
       "shot through, camera centre, and observation count \u2014 a page at a time."},
      {"set_view", "Move the 3D viewport camera \u2014 the tool to call immediately before screenshot."},
      {"close_reconstruction", "Unload one reconstruction, or all of them."},
      {"hide_panel", "Close a panel."},
      {"set_timing_detail", "Record the finer stages inside each operation, or stop recording them."},
  };
  for (const auto& [tool, opening] : openings)
    EXPECT_TRUE(CATALOG.find(tool)->description.starts_with(opening)) << tool;
  // For this one tool the opening is the whole description, so equality is required and nothing
  // may follow it. The index 1 refers to the second row of the table above, so a row inserted
  // before it would have to move the index along.
  EXPECT_EQ(CATALOG.find("list_camera_images")->description, openings[1].second);
}

// Two threads reach for the catalogue at the same moment; both must see one list from one build.
int first_use_from_two_threads() {
  // Each thread writes an element of its own and the elements are read after both joins, so the
  // array needs no lock.
  std::array<const std::vector<ToolSpec>*, 2> seen{};
  // A starting gate. Creating a thread takes long enough that the first could finish its call
  // before the second begins, and the two uses would then never overlap. It is atomic because the
  // main thread writes it while the others read it.
  std::atomic<bool> go{false};
  std::thread a([&] {
    // Spins without sleeping, so that the thread reacts as soon as the gate opens and both calls
    // to list() fall as close together as possible.
    while (!go) {
    }
    seen[0] = &CATALOG.list();
  });
  std::thread b([&] {
    while (!go) {
    }
    seen[1] = &CATALOG.list();
  });
  // Opens the gate after both threads have been created. Set any earlier, the first thread could
  // run through while the second did not exist yet.
  go = true;
  // join makes the thread's write to seen visible here, and both threads must be joined before
  // their std::thread objects are destroyed, or the program would terminate.
  a.join();
  b.join();
  // The result is a process exit status, so 0 means success. The conditional applies to the whole
  // && chain: same list address, full size and a single build must all hold. The build count is
  // meaningful for this purpose only in a process that had not used the catalogue before.
  return seen[0] == seen[1] && seen[0]->size() == 86 && CATALOG.builds() == 1 ? 0 : 1;
}

// Other tests in this program may already have built the catalogue, so the race is run in a child
// process and reported back through its exit status.
TEST(Catalog, FirstUseFromTwoThreadsBuildsOnce) {
  // The threadsafe style starts the test program again for the child, where a plain fork would
  // inherit a catalogue that is already built. The child runs this test body from the top until it
  // reaches EXPECT_EXIT, so the style must be set before that line, and nothing above it may touch
  // CATALOG.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, so that this is the catalogue's first use.
  EXPECT_EXIT(std::exit(first_use_from_two_threads()), ::testing::ExitedWithCode(0), "");
  // Back in the parent process, repeated calls must return the same list. This line also
  // guarantees that the catalogue is in use before the count below is read, even when this test is
  // run by itself.
  EXPECT_EQ(&CATALOG.list(), &CATALOG.list());
  // The child's build happened in another process and does not count here. Neither do the direct
  // calls to specs() in other tests, which produce separate vectors.
  EXPECT_EQ(CATALOG.builds(), 1u);
}

}  // namespace
}  // namespace vyo_explorer::mcp::tools::catalog

namespace vyo_explorer::mcp::tools::catalog {
namespace {

// The schema of one argument with every description taken out, so that the bounds stand alone.
Json bare(Json schema) {
  // Works on its own copy, passed by value and moved through the recursion, so a caller's schema
  // stays as it was. For example {"description":"D.","minimum":0,"type":"integer"} becomes
  // {"minimum":0,"type":"integer"}.
  if (schema.is_object()) {
    // Removes the key before the loop starts, since erasing during the iteration could invalidate
    // it. The key goes at every object level, including inside "properties", where the keys are
    // argument names, so an argument that itself has a member called description is not suited to
    // this helper.
    schema.as_object().erase("description");
    // Just the values are replaced and the keys stay untouched, so the object can be rewritten
    // while it is being iterated.
    for (auto& [key, value] : schema.as_object()) value = bare(std::move(value));
  } else if (schema.is_array()) {
    // Arrays need the descent as well, because the alternatives of an anyOf are objects inside an
    // array. Enum values and required names pass through unchanged.
    for (auto& item : schema.as_array()) item = bare(std::move(item));
  }
  // Strings, numbers, booleans and null contain nothing to strip and are returned as they came.
  return schema;
}

// Fixes types and limits without the wording, so a rephrased description does not disturb these
// cases and a changed limit is easy to see.
TEST(Catalog, ArgumentBounds) {
  // A "minimum" of 0 accepts 0, while an "exclusiveMinimum" of 0 does not: offset may be 0, but
  // zoom may not, and theta_fit_deg takes 180 but not 0. Some arguments deliberately show no limit
  // in this table, such as ratio. Likewise the point of set_image_detail_view is any integer or
  // string, so -1 fits its schema, whereas a camera_image index of -1 is refused by the minimum
  // inside its anyOf.
  const std::vector<std::tuple<std::string_view, std::string_view, std::string_view>> cases = {
      {"list_camera_images", "limit", R"({"maximum":500,"minimum":1,"type":"integer"})"},
      {"list_camera_images", "offset", R"({"minimum":0,"type":"integer"})"},
      {"get_action_log", "limit", R"({"maximum":1000,"minimum":1,"type":"integer"})"},
      {"get_action_log", "actors",
       R"({"items":{"enum":["user","mcp","viewer"],"type":"string"},"minItems":1,"type":"array"})"},
      {"get_camera_image", "camera_image", R"({"anyOf":[{"minimum":0,"type":"integer"},{"type":"string"}]})"},
      {"set_reconstruction_transform", "transform",
       R"({"additionalProperties":false,"properties":{"rotation_wxyz":{"items":{"type":"number"},"maxItems":4,)"
       R"("minItems":4,"type":"array"},"scale":{"exclusiveMinimum":0,"type":"number"},"translation":{"items":)"
       R"({"type":"number"},"maxItems":3,"minItems":3,"type":"array"}},"required":["rotation_wxyz","translation",)"
       R"("scale"],"type":"object"})"},
      {"set_solo", "reconstruction_label", R"({"type":["string","null"]})"},
      {"clear_selection", "scope",
       R"({"enum":["all","camera_image","camera_intrinsics","point"],"type":"string"})"},
      {"set_reconstruction_transform_from_patch", "mode",
       R"({"enum":["set_to_origin","align_normal_to_z","translate_to_origin","translate_to_xy_plane"],"type":"string"})"},
      {"set_image_detail_view", "zoom", R"({"exclusiveMinimum":0,"type":"number"})"},
      {"set_image_detail_view", "rect",
       R"({"items":{"type":"number"},"maxItems":4,"minItems":4,"type":"array"})"},
      {"set_image_detail_view", "point", R"({"type":["integer","string"]})"},
      {"switch_camera_model", "coeff_count", R"({"maximum":32,"minimum":0,"type":"integer"})"},
      {"switch_camera_model", "spline_domain_deg", R"({"exclusiveMinimum":0,"maximum":180,"type":"number"})"},
      {"switch_camera_model", "theta_fit_deg", R"({"exclusiveMinimum":0,"maximum":180,"type":"number"})"},
      {"bundle_adjust", "cameras",
       R"({"items":{"additionalProperties":false,"properties":{"camera_intrinsics_index":{"minimum":0,"type":)"
       R"("integer"},"release_distortion":{"type":"boolean"},"release_focal":{"type":"boolean"}},"required":)"
       R"(["camera_intrinsics_index"],"type":"object"},"type":"array"})"},
      {"prune_covered_observations", "ratio", R"({"type":"number"})"},
      {"fit_bench_track_normal", "pieces", R"({"maximum":8,"minimum":2,"type":"integer"})"},
      {"fit_bench_track_normal", "overlap_percent", R"({"maximum":90.0,"minimum":0,"type":"number"})"},
      {"search_bench_track_descriptors", "min_inliers", R"({"minimum":3,"type":"integer"})"},
      {"search_bench_track_descriptors", "radius_px", R"({"exclusiveMinimum":0,"type":"number"})"},
      {"fit_bench_track", "sigma_px", R"({"exclusiveMinimum":0,"type":"number"})"},
      {"create_bench_cluster", "radius_px", R"({"exclusiveMinimum":0,"type":"number"})"},
      {"create_bench_cluster", "affine",
       R"({"items":{"items":{"type":"number"},"maxItems":2,"minItems":2,"type":"array"},"maxItems":2,"minItems":2,)"
       R"("type":"array"})"},
      {"add_bench_track_observation", "feature", R"({"minimum":0,"type":"integer"})"},
      {"set_bench_track_verdict", "observations",
       R"({"anyOf":[{"items":{"minimum":0,"type":"integer"},"type":"array"},{"enum":["all"],"type":"string"}]})"},
      {"set_bench_track_verdict", "verdict", R"({"enum":["in","out","pin","unpin"],"type":"string"})"},
      {"split_bench_track", "observations", R"({"items":{"minimum":0,"type":"integer"},"type":"array"})"},
      {"resize_bench_patch", "moved_edge", R"({"enum":["+u","-u","+v","-v"],"type":"string"})"},
      {"apply_bench_track_thresholds", "max_projection_error_px", R"({"type":"number"})"},
      {"set_bench_track_stage", "stage", R"({"enum":["cluster","track"],"type":"string"})"},
      {"tilt_bench_patch", "normal",
       R"({"items":{"type":"number"},"maxItems":3,"minItems":3,"type":"array"})"},
      {"click", "count", R"({"enum":[1,2],"type":"integer"})"},
      {"click", "mouse_button", R"({"enum":["left","middle","right"],"type":"string"})"},
      {"click", "modifiers",
       R"({"items":{"enum":["shift","control","alt","command"],"type":"string"},"type":"array","uniqueItems":true})"},
      {"hover", "widget", R"({"pattern":"^[0-9a-f]{16}$","type":"string"})"},
      {"type_text", "text", R"({"minLength":1,"type":"string"})"},
      {"screenshot", "max_dimension", R"({"minimum":16,"type":"integer"})"},
  };
  for (const auto& [tool, arg, text] : cases) {
    // The tool name has to exist, as the chain dereferences it directly; a missing argument gives
    // null and is caught by the next line.
    const Json* schema = CATALOG.find(tool)->input_schema.find("properties")->find(arg);
    ASSERT_NE(schema, nullptr) << tool << "." << arg;
    // bare takes its parameter by value, so dereferencing here makes a copy and the shared
    // catalogue keeps its descriptions for the tests that follow.
    EXPECT_EQ(json_value_text(bare(*schema)), text) << tool << "." << arg;
  }
}

// Checks which arguments a tool has, whatever their types, so an argument that was added, renamed
// or dropped is noticed even if it has no row in the bounds table.
TEST(Catalog, ArgumentsEachToolDeclares) {
  // Lists the names in the order the object stores them, which is sorted. The expected lists must
  // therefore be alphabetical and not in builder order. Required and optional arguments are not
  // told apart here.
  const auto declared = [](std::string_view tool) {
    std::vector<std::string> names;
    for (const auto& [name, schema] : CATALOG.find(tool)->input_schema.find("properties")->as_object())
      names.push_back(name);
    return names;
  };
  using Names = std::vector<std::string>;
  // A list with one name can stand in the macro as it is. Lists with several names need the extra
  // parentheses used further down, because the preprocessor treats commas inside braces as
  // separators between macro arguments.
  EXPECT_EQ(declared("undo"), Names{"reconstruction_label"});
  EXPECT_EQ(declared("convert_to_embedded_patches"), Names{"reconstruction_label"});
  // A tool without arguments still has a "properties" object, so the result is an empty list and
  // not a failed lookup.
  EXPECT_EQ(declared("unfocus_bench_item"), Names{});
  EXPECT_EQ(declared("press_key"), (Names{"at_px", "key", "modifiers", "panel_name"}));
  EXPECT_EQ(declared("type_text"), (Names{"text", "widget"}));
  // Creating a cluster takes a label where add_bench_track_observation below takes a track; the
  // other six arguments are the same in both tools.
  EXPECT_EQ(declared("create_bench_cluster"), (Names{"affine", "camera_image", "feature", "label", "pixel",
                                                     "radius_px", "reconstruction_label"}));
  EXPECT_EQ(declared("add_bench_track_observation"), (Names{"affine", "camera_image", "feature", "pixel",
                                                            "radius_px", "reconstruction_label", "track"}));
  // Both edge and moved_edge are declared, as separate arguments, so neither name may be dropped
  // as a duplicate of the other.
  EXPECT_EQ(declared("resize_bench_patch"), (Names{"camera_image", "edge", "half_length", "moved_edge",
                                                   "observation", "pixel", "reconstruction_label", "track"}));
  EXPECT_EQ(declared("get_bench_track"), (Names{"reconstruction_label", "track"}));
  // Image choices differ between the gestures and the tools that create or add.
  EXPECT_NE(*CATALOG.find("translate_bench_patch")->input_schema.find("properties")->find("camera_image"),
            *CATALOG.find("create_track_at_pixel")->input_schema.find("properties")->find("camera_image"));
  // Compares the complete schema, description included, with what the shared builder returns. A
  // tool that wrote its own version with slightly different wording would fail, which keeps this
  // gesture tied to pixel_view_schema.
  EXPECT_EQ(*CATALOG.find("translate_bench_patch")->input_schema.find("properties")->find("camera_image"),
            pixel_view_schema());
}

}  // namespace
}  // namespace vyo_explorer::mcp::tools::catalog
