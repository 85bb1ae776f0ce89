/*
 * Describes the tools that steer the viewer itself: which reconstructions are open, what is
 * selected, how things are drawn and placed, and how the window is arranged. Helpers in the
 * unnamed namespace build the larger schemas, and specs() places them among the entries with short
 * inline ones. All entries share the kind ChangesState. Where arguments exclude one another, the
 * descriptions say so, because the schemas list them as independent properties.
 */
#include "vyo_explorer/mcp/display/display_schema.hpp"
#include "vyo_explorer/mcp/tools/catalog/catalog.hpp"
#include "vyo_explorer/mcp/tools/catalog/descriptions.hpp"
#include "vyo_explorer/mcp/tools/catalog/schema_bits.hpp"

namespace vyo_explorer::mcp::tools::catalog::viewer {

using bits::typed;
using bits::positive_number;
using bits::type_list;
using bits::make_tool;

namespace {

// Neither property is listed as required, since a valid call names one of the two. The choice
// between them is stated in the description, and additionalProperties false turns away misspelt
// names.
Json close_reconstruction_schema() {
  Json props = Json::object();
  props["reconstruction_label"] = string_schema("The reconstruction to close.");
  props["all"] = flag("Close every loaded reconstruction.");
  Json s = Json::object();
  s["type"] = "object";
  s["description"] = "Name one reconstruction to close, or pass all: true to clear the scene.";
  s["properties"] = std::move(props);
  s["additionalProperties"] = false;
  return s;
}

Json display_schema() {
  Json tint = type_list({"string", "null"},
                        "A comparison tint mixed into everything this reconstruction draws, from a fixed "
                        "colour-blind-safe palette, or null for its own colours.");
  // null has to appear both in the type list and in the enum, because JSON Schema applies the two
  // keywords together and a value must pass both.
  tint["enum"] = tint_names_with_null();
  // The label is the sole required argument, so a call can carry just the switches it wants to
  // set, for instance show_patches false alone.
  return object({{"visible", flag("Master eye. Off draws nothing of it.")},
                 {"interactive", flag("Whether pointer hover and click-pick in the 3D viewport reach this "
                                      "reconstruction. Off is display-only: it still renders and occludes.")},
                 {"show_points", flag("Group eye: the 3D points.")},
                 {"show_camera_images", flag("Group eye: the camera frustums and image quads.")},
                 {"show_patches", flag("Group eye: the patch surfels.")},
                 {"show_points_at_infinity", flag("Sub-toggle of show_points: the w = 0 directions.")},
                 {"tint", std::move(tint)}},
                {{"reconstruction_label", string_schema("The reconstruction to restyle.")}});
}

// Rotation, translation and scale are all required, so a call states the complete transform and
// not a change to the present one. With an identity rotation, scale 2 and translation [1, 0, 0],
// the point [3, 0, 0] lands on [7, 0, 0]: scaling comes before the shift.
Json transform_schema() {
  Json transform =
      object({}, {{"rotation_wxyz", number_tuple(4, "The rotation, WXYZ. Normalised on arrival.")},
                  {"translation", vec3_schema("The translation, in world units.")},
                  {"scale", positive_number("The uniform scale.")}});
  transform["description"] =
      "The similarity p' = scale * (rotation p) + translation, from the reconstruction's own coordinates "
      "into the "
      "world.";
  return object({}, {{"reconstruction_label", edited_label_schema()}, {"transform", std::move(transform)}});
}

Json image_detail_display_schema() {
  Json max_features =
      type_list({"integer", "null"},
                "Show at most this many features per image \u2014 the largest ones, since features "
                "are stored largest first \u2014 or null for all of them. 0 is refused, because no "
                "features is overlay mode \"none\".");
  // In JSON Schema minimum constrains numbers and ignores null, so this refuses 0 and still lets
  // null through for no limit.
  max_features["minimum"] = std::uint64_t{1};
  return object(
      {{"overlay_mode",
        string_enum(
            {"none", "features", "reproj_error", "track_length", "max_track_angle", "depth_reliability",
             "condition_number"},
            "Which feature overlay to draw: \"none\" for the clean photograph, \"features\" for the "
            "keypoints themselves, and the five heatmaps for one metric each over the tracked features.")},
       {"max_features", std::move(max_features)},
       {"feature_size_px", mcp::display::feature_size_schema()},
       {"tracked_only",
        flag("Show only features with a 3D point behind them, which is the CLI's --filter-vyo.")},
       {"intrinsics", mcp::display::intrinsics_schema()}},
      {});
}

// pixel, rect, point, feature, bench_observation and fit are alternative ways to say where to
// look, yet they are listed as independent options with none required. How they combine is told in
// the descriptions; rect and fit work out their own zoom, which is why a zoom beside them is
// refused.
Json image_detail_view_schema() {
  // The upper limit stays out of the schema because a zoom beyond the range is clamped, not
  // refused: 50 passes and is applied as 32, and 0.5 as 1. Zero and negative values fail the
  // schema.
  Json zoom = positive_number(
      "Absolute magnification, 1.0 being the whole photograph fitted to the panel and 32.0 the closest the "
      "panel "
      "goes. The zoom is clamped to that range and the reply reports the zoom applied.");
  return object(
      {{"reconstruction_label", reconstruction_label_schema()},
       {"camera_image",
        type_list(
            {"integer", "string"},
            "The camera image to look at, by index or by its .zuvo relative path. The image is selected "
            "first, "
            "as select_camera_image would. When omitted, the target's own camera image is used where the "
            "target names one (bench_observation), and the selected one otherwise.")},
       {"pixel",
        number_tuple(2, "[x, y] in the photograph's own pixels, brought to the centre of the panel.")},
       {"rect",
        number_tuple(4,
                     "[x0, y0, x1, y1] in the photograph's own pixels: zoom so this rectangle fills the "
                     "panel, centred. rect settles its own zoom, so a zoom beside it is refused.")},
       {"point",
        type_list({"integer", "string"},
                  "A 3D point, by index or by a pt3d_<hash>_<index> id: centre its observation in the "
                  "camera image being looked at. The call is refused when the point's track holds no "
                  "sighting there; the tool never chooses the camera image.")},
       {"feature",
        integer_at_least(0,
                         "A .sift feature of the camera image being looked at, by its index in that "
                         "file: centre it. The feature is read through the same cache the panel draws "
                         "its ellipses from.")},
       {"bench_observation",
        integer_at_least(
            0,
            "One observation of a bench track, by its position in get_bench_track's list: centre "
            "where it sits, and select the camera image it is a sighting in.")},
       {"track", bench_track_schema()},
       {"fit",
        flag("True for the whole photograph: zoom 1.0, centred \u2014 what Z does in the panel. fit settles "
             "its own zoom, so a zoom beside it is refused.")},
       {"zoom", std::move(zoom)}},
      {});
}

// All three members are optional, so the window section or the layout can be sent alone. The names
// follow the document get_window_layout returns, which lets a reply be passed back unedited.
Json window_layout_schema() {
  Json version =
      typed("integer",
            "The document version, 2. Optional: send it when passing a file or a whole get_window_layout "
            "reply back unedited.");
  Json arrangement = Json::object();
  // No properties are listed, so an object of whatever content passes here and the schema gives no
  // check of the arrangement's inside.
  arrangement["type"] = "object";
  Json stock = Json::object();
  stock["type"] = "string";
  stock["enum"] = Json(Json::Array{Json("default")});
  Json layout = Json::object();
  // anyOf lets layout be either an object or the string "default"; another string matches neither
  // branch and fails.
  layout["anyOf"] = Json(Json::Array{std::move(arrangement), std::move(stock)});
  layout["description"] =
      "The panel arrangement, as get_window_layout's document carries one, or \"default\" for the stock "
      "arrangement.";
  return object({{"vyo_explorer_layout", std::move(version)},
                 {"window", window_section_schema()},
                 {"layout", std::move(layout)}},
                {});
}

}  // namespace

std::vector<ToolSpec> specs() {
  constexpr auto K = ToolKind::ChangesState;
  // label() goes into required lists, for the two tools that work on an existing transform or
  // patch, and any_label() into optional ones, for the two camera selection tools.
  const auto label = [] { return Property{"reconstruction_label", edited_label_schema()}; };
  const auto any_label = [] { return Property{"reconstruction_label", reconstruction_label_schema()}; };

  // The longer enums are built ahead of the list and moved into the single entry that uses them,
  // so these locals must not be read afterwards.
  Json reframes =
      string_enum({"set_to_origin", "align_normal_to_z", "translate_to_origin", "translate_to_xy_plane"},
                  "Which of the four, as the menu labels them, snake-cased.");
  Json scope = string_enum({"all", "camera_image", "camera_intrinsics", "point"},
                           "How much to clear. Defaults to all.");

  std::vector<ToolSpec> list;
  list.push_back(make_tool(
      "open_reconstruction", text::open_reconstruction, K,
      object({}, {{"path", string_schema("Path to an .zuvo file, as the viewer's process can see it.")}})));
  list.push_back(make_tool("close_reconstruction", text::close_reconstruction, K, close_reconstruction_schema()));
  list.push_back(
      make_tool("select_reconstruction", text::select_reconstruction, K,
           object({}, {{"reconstruction_label", string_schema("The reconstruction to select.")}})));
  list.push_back(make_tool("select_camera_image", text::select_camera_image, K,
                      object({any_label()}, {{"camera_image", camera_image_schema()}})));
  list.push_back(
      make_tool("select_camera_intrinsics", text::select_camera_intrinsics, K,
           object({any_label()}, {{"camera_intrinsics_index",
                                   integer_at_least(0, "Index of the intrinsics record to select.")}})));
  list.push_back(make_tool("select_point", text::select_point, K, object({}, {{"point", point_schema()}})));
  list.push_back(
      make_tool("clear_selection", text::clear_selection, K, object({{"scope", std::move(scope)}}, {})));
  list.push_back(make_tool("set_reconstruction_display", text::set_reconstruction_display, K, display_schema()));
  list.push_back(
      make_tool("set_reconstruction_transform", text::set_reconstruction_transform, K, transform_schema()));
  list.push_back(make_tool("set_reconstruction_transform_from_patch",
                      text::set_reconstruction_transform_from_patch, K,
                      object({}, {label(), {"mode", std::move(reframes)}})));
  list.push_back(
      make_tool("bake_reconstruction_transform", text::bake_reconstruction_transform, K, object({}, {label()})));
  // null is a value with a meaning of its own here, ending the solo, so the type list has to admit
  // it beside string.
  list.push_back(make_tool(
      "set_solo", text::set_solo, K,
      object({{"reconstruction_label",
               type_list({"string", "null"}, "The reconstruction to draw alone, or null to end the solo.")}},
             {})));
  list.push_back(
      make_tool("set_image_detail_display", text::set_image_detail_display, K, image_detail_display_schema()));
  list.push_back(make_tool("set_image_detail_view", text::set_image_detail_view, K, image_detail_view_schema()));
  // enabled is required, so the call sets a state and does not toggle one; sending it twice asks
  // for the same result.
  list.push_back(make_tool(
      "set_timing_detail", text::set_timing_detail, K,
      object({},
             {{"enabled", flag("True to record the detailed stages, false to record only the overview.")}})));
  // parse_set_view in composite.cpp reads these arguments and refuses a call that mixes several
  // forms of view.
  list.push_back(make_tool("set_view", text::set_view, K, set_view_schema()));
  list.push_back(make_tool("set_window_layout", text::set_window_layout, K, window_layout_schema()));
  // This panel_name_schema() takes no lead. The one in input.cpp lives in its own namespace and
  // words panel_name as the place a pointer is aimed at.
  list.push_back(make_tool("show_panel", text::show_panel, K, object({}, {{"panel_name", panel_name_schema()}})));
  list.push_back(make_tool("hide_panel", text::hide_panel, K, object({}, {{"panel_name", panel_name_schema()}})));
  return list;
}

}  // namespace vyo_explorer::mcp::tools::catalog::viewer
