/*
 * Assembles the tool groups into one catalog, serves it for listing and lookup by name, and
 * supplies the JSON Schema builders that the groups use. The first call to Catalog::list or
 * Catalog::find reaches the_catalog, which runs build_catalog once and keeps the result in a
 * function-local static; later calls read that same vector. The builders are layered: typed and
 * described make the basic pieces, object and the tuple and enum helpers combine them, and the
 * named schemas attach the text a client reads. Apart from the cached list and its build counter
 * there is no mutable shared state, so the builders can be called in any order.
 */
#include "vyo_explorer/mcp/tools/catalog/catalog.hpp"

#include <atomic>
#include <mutex>

#include "vyo_explorer/dock/tab.hpp"
#include "vyo_explorer/document/scene_node.hpp"
#include "vyo_explorer/mcp/tools/catalog/descriptions.hpp"

namespace vyo_explorer::mcp::tools::catalog {

namespace {

// Counts runs of the initializer in the_catalog, not calls of build_catalog made directly. Relaxed
// ordering is enough because no other data is published through this number. It is
// constant-initialized, so it is ready even if the catalog is first used during static
// initialization.
std::atomic<std::size_t> build_count{0};

// The vector is const once built, so references and entry pointers handed out stay valid until
// static destruction. No group's specs() may call Catalog::list or Catalog::find: re-entering this
// initializer on the same thread is undefined behaviour.
const std::vector<ToolSpec>& the_catalog() {
  // A function-local static: a second first caller waits for the first to finish building.
  static const std::vector<ToolSpec> list = [] {
    // Counted before the build, so a build that throws is counted as well. The static then stays
    // uninitialized, the next caller tries again, and the count reaches 2.
    build_count.fetch_add(1, std::memory_order_relaxed);
    return build_catalog();
  }();
  return list;
}

// The smallest schema, for example {"type": "integer"}. This one-argument form is private to this
// file.
Json typed(std::string_view type) {
  Json s = Json::object();
  s["type"] = std::string(type);
  return s;
}

// Takes the schema by value so that a temporary can be moved through, and replaces a description
// that is already set.
Json described(Json schema, std::string_view description) {
  schema["description"] = std::string(description);
  return schema;
}

}  // namespace

// The order of the groups is the order a client sees in the list, starting with read and ending
// with input.
std::vector<ToolSpec> build_catalog() {
  std::vector<ToolSpec> list = read::specs();
  // All five group vectors are built before the loop starts. Elements of an initializer list are
  // const, so "auto group" makes a copy of each vector, and it is the entries of that copy that
  // can be moved out below.
  for (auto group : {viewer::specs(), edit::specs(), bench::specs(), background::specs(), input::specs()}) {
    for (auto& entry : group) list.push_back(std::move(entry));
  }
  return list;
}

const std::vector<ToolSpec>& Catalog::list() const { return the_catalog(); }

// Matches the whole name, case included, by a linear scan. If two entries shared a name the
// earlier group would win; an unknown name gives nullptr, which the caller must check. The pointer
// refers to the cached list and is not owned by the caller.
const ToolSpec* Catalog::find(std::string_view name) const {
  for (const ToolSpec& entry : the_catalog()) {
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  }
  return nullptr;
}

// Zero until the catalog is first used, then 1 however many calls follow, provided the build did
// not throw.
std::size_t Catalog::builds() const { return build_count.load(std::memory_order_relaxed); }

// Turns two property lists into one object schema. For example, optional {"label"} and required
// {"item"} give properties with both keys and required ["item"]. Required entries are stored
// second, so a name present in both lists ends up with the required schema.
Json object(Properties optional, Properties required) {
  Json properties = Json::object();
  Json::Array names;
  for (auto& [name, schema] : optional) properties[name] = std::move(schema);
  for (auto& [name, schema] : required) {
    names.emplace_back(name);
    properties[name] = std::move(schema);
  }
  Json s = typed("object");
  s["properties"] = std::move(properties);
  // Written even when nothing is required, as an empty array.
  s["required"] = Json(std::move(names));
  // Makes validation reject unlisted keys, so a misspelled optional argument is reported rather
  // than silently ignored.
  s["additionalProperties"] = false;
  return s;
}

Json flag(std::string_view description) { return described(typed("boolean"), description); }

Json string_schema(std::string_view description) { return described(typed("string"), description); }

// Keeps the given order of the values. Each is copied into a string of its own, so the views need
// to live only for the duration of the call.
Json string_enum(const std::vector<std::string_view>& values, std::string_view description) {
  Json s = typed("string");
  Json::Array list;
  for (const auto v : values) list.emplace_back(std::string(v));
  s["enum"] = Json(std::move(list));
  return described(std::move(s), description);
}

// The minimum is inclusive and unsigned: with 3, the value 3 passes and 2 fails.
Json integer_at_least(std::uint64_t minimum, std::string_view description) {
  Json s = typed("integer");
  s["minimum"] = minimum;
  return described(std::move(s), description);
}

// Equal lower and upper item counts fix the length. With n = 2, [10.5, 20] passes while [10.5] and
// [1, 2, 3] fail.
Json number_tuple(std::uint64_t n, std::string_view description) {
  Json s = typed("array");
  s["items"] = typed("number");
  s["minItems"] = n;
  s["maxItems"] = n;
  return described(std::move(s), description);
}

// Accepts a non-negative integer or any string. -1 matches neither branch, while "12" matches as a
// string, so it is a name to the schema and not an index. The description goes on the outer object
// because it covers both branches.
Json index_or_name(std::string_view description) {
  Json index = typed("integer");
  index["minimum"] = std::uint64_t{0};
  Json s = Json::object();
  s["anyOf"] = Json(Json::Array{std::move(index), typed("string")});
  return described(std::move(s), description);
}

// Derived from dock::all_tabs, so a new tab appears in every panel enum without a change here,
// spelled as dock::wire_name gives it.
Json panel_names() {
  Json::Array names;
  for (const dock::Tab tab : dock::all_tabs) names.emplace_back(std::string(dock::wire_name(tab)));
  return Json(std::move(names));
}

// For properties that may be left out: the text promises a fallback to the selected
// reconstruction, so it belongs in an optional list, as in set_view_schema.
Json reconstruction_label_schema() {
  return string_schema(
      "Which reconstruction, by the label get_scene reports. Omit for the selected one. A label is unique "
      "across "
      "the scene and survives every edit, which is why it rather than any internal id is the handle.");
}

// The same shape as reconstruction_label_schema but with no default promised, so it belongs in a
// required list. The schema itself does not mark the property as required; the call to object()
// does.
Json edited_label_schema() {
  return string_schema(
      "Which reconstruction, by the label get_scene reports. Named rather than defaulting to the selected "
      "one: "
      "the selection belongs to the human at the window and can move between calls.");
}

Json camera_image_schema() {
  return index_or_name(
      "Which camera image: its index in the reconstruction, or its name \u2014 the .zuvo relative path, as "
      "in "
      "\"images/IMG_0042.jpg\".");
}

Json point_schema() {
  return index_or_name(
      "Which 3D point: a bare index into the selected reconstruction, or a full pt3d_<hash>_<index> id, "
      "which "
      "names its own reconstruction and so resolves wherever the selection happens to be.");
}

// The items are plain numbers, so fractional pixels are allowed, and the schema sets no limit tied
// to the image size.
Json pixel_schema() {
  return number_tuple(
      2, "A pixel [x, y] in the camera image's own coordinates, as get_point reports an observation's xy.");
}

Json vec3_schema(std::string_view description) { return number_tuple(3, description); }

namespace {
constexpr std::string_view affine_text =
    "The affine shape as [[a11, a12], [a21, a22]]: the detector's canonical keypoint frame mapped onto this "
    "image's pixels, which is the shape of a .sift feature. A shape is a scale, not a size, so it is read "
    "over "
    "the cluster's own radius.";

// Two rows of two numbers: [[1, 0], [0, 1]] passes, and the flat [1, 0, 0, 1] fails because each
// item must itself be an array. The text is a parameter so that seed_properties can word it for a
// seeding pixel.
Json affine_structure(std::string_view description) {
  Json row = number_tuple(2, "");
  // number_tuple always writes a description, here an empty one; removing it leaves the text on
  // the outer array only.
  row.as_object().erase("description");
  Json s = typed("array");
  s["items"] = std::move(row);
  s["minItems"] = std::uint64_t{2};
  s["maxItems"] = std::uint64_t{2};
  return described(std::move(s), description);
}
}  // namespace

Json affine_schema() { return affine_structure(affine_text); }

Json edge_schema() {
  return string_enum(
      {"+u", "-u", "+v", "-v"},
      "Which edge of the patch's square to drag: \"+u\" and \"-u\" are the two edges across the "
      "patch's first axis, \"+v\" and \"-v\" the two across its second. The opposite edge stays "
      "where it is, so the patch grows or shrinks toward the named edge.");
}

// Used for window and monitor rectangles. Sizes pass positive = true and must be at least 1 in
// each direction; positions pass false, because a monitor to the left of the desktop origin has a
// negative x such as -1920.
Json int_pair_schema(std::string_view description, bool positive) {
  Json item = typed("integer");
  if (positive) item["minimum"] = std::uint64_t{1};
  Json s = typed("array");
  s["items"] = std::move(item);
  s["minItems"] = std::uint64_t{2};
  s["maxItems"] = std::uint64_t{2};
  return described(std::move(s), description);
}

// Sets no range, since the bounds that use it have different units and signs; each caller's text
// has to explain its own scale.
Json threshold_schema(std::string_view description) { return described(typed("number"), description); }

Json bench_item_schema() {
  return string_schema(
      "Which bench item, by the label get_bench reports. A label is minted from what the item was made from "
      "(a "
      "point id, or an image and a pixel) unless the creating call or rename_bench_item gave it one.");
}

Json bench_track_schema() {
  return string_schema(
      "Which track on the bench, by its label. Omit it for the focused item: the item Track View is editing, "
      "and "
      "the item a create or focus_bench_item last focused. With no item on that bench focused, a call that "
      "omits "
      "it is refused.");
}

// Positions count from 0, so the first observation is 0.
Json observation_schema() {
  return integer_at_least(0,
                          "Which observation, by its position in the observations list of get_bench_track. "
                          "Observations are appended "
                          "and no bench step renumbers them, so a position is stable across bench steps; "
                          "delete_camera_image does "
                          "renumber them.");
}

Json pixel_view_schema() {
  return index_or_name(
      "The camera image the pixel is in, by index or by relative path, in place of observation: the pixel is "
      "read "
      "against the patch where it stands (the ghost outline Image Detail draws where the track has no "
      "sighting), "
      "not re-anchored on a keypoint. Give this or observation, not both.");
}

Json bench_sigma_px_schema() {
  Json s = typed("number");
  // An exclusive bound: 0 is rejected and any positive value is accepted. A weight based on zero
  // noise would have no finite value.
  s["exclusiveMinimum"] = std::uint64_t{0};
  return described(
      std::move(s),
      "The per-axis pixel noise by which the point-or-bearing test weights the sightings' rays. "
      "Omitted, the reconstruction's measured reprojection noise; a reconstruction without a finite "
      "point measures none, and a fit or upgrade there is refused unless this is given.");
}

// The schema only asks for a string. The rules on blank labels, control characters and suffixes
// are carried by the text, so a client learns them there and not from a validator.
Json new_item_label_schema() {
  return string_schema(
      "The label under which the new item goes on the bench, so that it needs no rename_bench_item. A label "
      "that "
      "another item holds takes the first free \" (2)\", \" (3)\", \u2026 suffix and the reply names the "
      "label "
      "taken. Omitted, a label is minted from what the item was made from. It must hold something other than "
      "white "
      "space and no control character (newline, tab, NUL).");
}

Json panel_name_schema() {
  Json s = typed("string");
  s["enum"] = panel_names();
  return described(std::move(s), "Which panel, by the name get_window_layout and the layout file use.");
}

// Returns a list rather than a finished schema, so each caller can join its own properties to it
// before calling object(). The entries are meant for the optional side: pixel cannot be required,
// because a call that seeds from a feature must leave it out.
Properties seed_properties() {
  Json radius = typed("number");
  radius["exclusiveMinimum"] = std::uint64_t{0};
  Properties list;
  list.emplace_back("pixel", pixel_schema());
  list.emplace_back(
      "radius_px",
      described(std::move(radius),
                "The patch's half-width at that pixel, in this image's own pixels. With "
                "create_bench_cluster, omitted means the median radius that the image's existing "
                "patches project to; with add_bench_track_observation, the scale at which the track "
                "already works."));
  list.emplace_back(
      "affine",
      affine_structure("The affine shape at that pixel, as [[a11, a12], [a21, a22]]: the detector's "
                       "canonical keypoint frame mapped onto this image's pixels, which is the shape of "
                       "a .sift feature. A shape is a scale, not a size, so it is read over the "
                       "cluster's own radius."));
  list.emplace_back("feature",
                    integer_at_least(0,
                                     "Seed from a .sift feature of this camera image instead, by its "
                                     "index in that file. The feature carries its own position and "
                                     "shape, so pixel, radius_px and affine are not accepted with it."));
  return list;
}

// The trailing null makes "no tint" a value of its own, distinct from leaving the key out. A
// schema that uses this enum must not also restrict the type to string, or null would fail.
Json tint_names_with_null() {
  Json::Array names;
  for (const auto& tint : scene::TINT_PALETTE) names.emplace_back(std::string(tint.name));
  names.emplace_back(nullptr);
  return Json(std::move(names));
}

namespace {
// An object schema used as a property value, so it brings its own required list and its own ban on
// unlisted keys.
Json nested(Properties optional, Properties required, std::string_view description) {
  return described(object(std::move(optional), std::move(required)), description);
}
}  // namespace

// Describes the alternative ways of placing the camera as one flat object. Every key is optional
// and there is no "required" entry; which keys go together is told in the property texts, so a
// change to an accepted combination has to be reflected there.
Json set_view_schema() {
  Json props = Json::object();
  Json fit = Json::object();
  // Two types are allowed because null has a meaning: {"fit": null} frames everything, while
  // omitting fit asks for no framing at all.
  fit["type"] = Json(Json::Array{Json("string"), Json("null")});
  props["fit"] = described(
      std::move(fit),
      "Frame the scene: a reconstruction label to frame that one, or null to frame everything drawn.");
  props["look_through"] = nested({{"reconstruction_label", reconstruction_label_schema()}},
                                 {{"camera_image", camera_image_schema()}},
                                 "Look through one camera image, as double-clicking its frustum does.");
  props["exit_camera_view"] = flag("Leave camera view, keeping the camera where it is.");
  props["point"] = index_or_name(
      "Put a 3D point at the middle of the view, as double-clicking a tracked feature in Image Detail does: "
      "the "
      "camera turns first when the point is far from the middle, then moves sideways until the orbit target "
      "is on "
      "it, so the point keeps its size on screen. The call leaves camera view. A point at infinity has no "
      "place to "
      "pan to, so the camera turns toward it instead and stays where it is. The point is a bare index into "
      "the "
      "selected reconstruction or a full pt3d_<hash>_<index> id. No selection moves.");
  // Only the observation is required, so {"observation": 0} is complete and the track falls back
  // to the focused item.
  props["bench_observation"] =
      nested({{"reconstruction_label", reconstruction_label_schema()}, {"track", bench_track_schema()}},
             {{"observation", integer_at_least(0, "Its position in get_bench_track's observations list.")}},
             "Look through the camera image of one observation of a bench track, turned until the "
             "observation is in the "
             "middle of the view, as double-clicking its Track View row does. set_image_detail_view's "
             "bench_observation "
             "is the same request in the Image Detail panel.");
  props["position"] = vec3_schema(
      "Camera position in world coordinates. On its own it moves the camera and carries the target along, "
      "keeping the orientation.");
  props["target"] = vec3_schema(
      "The point the camera looks at. With position, the look-at form; on its own it re-centres the view on "
      "that "
      "point, keeping the orientation and the distance.");
  props["forward"] = vec3_schema(
      "The direction the camera looks, the derived.forward the view block reports. It need not be a unit "
      "vector; "
      "on its own it swings the camera around what it is looking at rather than turning it in place.");
  props["up"] = vec3_schema(
      "The roll, where the orientation is being derived -- with forward, or with position and target. It "
      "defaults to the view's current world_up.");
  props["orientation_wxyz"] = number_tuple(4,
                                           "World-to-camera rotation. Present makes this the exact form, "
                                           "which restores a view read from get_scene verbatim.");
  Json distance = typed("number");
  // Strictly positive, because at distance 0 the camera and its target would coincide and leave no
  // direction between them.
  distance["exclusiveMinimum"] = std::uint64_t{0};
  props["target_distance"] = described(std::move(distance),
                                       "Distance to the orbit target along the camera's forward axis. On its "
                                       "own it dollies (the target stays, the "
                                       "camera moves); it is not accepted alongside position and target, "
                                       "whose separation is already the distance.");
  props["world_up"] =
      vec3_schema("Navigation up, which carries the roll, for the exact form. Elsewhere the roll is up.");
  props["animate"] = flag(
      "True to ease into the view over about 200 ms, as the viewer's own double-clicks and Z do, so a person "
      "watching can follow where the view went. False or omitted, the view jumps. The reply is the view the "
      "call "
      "ends at either way, but a screenshot taken during the ease shows the camera partway there. It applies "
      "to "
      "any form but exit_camera_view, which does not move the camera.");
  Json fov = typed("number");
  // Both ends are inclusive, so 5 and 160 degrees are themselves accepted.
  fov["minimum"] = std::uint64_t{5};
  fov["maximum"] = std::uint64_t{160};
  props["fov_short_axis_deg"] =
      described(std::move(fov),
                "Field of view of the shorter viewport dimension \u2014 vertical in a landscape window, "
                "horizontal in a "
                "portrait one. It may accompany an explicit camera placement or be sent alone.");
  Json s = typed("object");
  s["properties"] = std::move(props);
  s["additionalProperties"] = false;
  return s;
}

// Describes one section to be embedded in a larger request, hence the description on the object
// itself. All keys are optional, so a caller can change the focus, say, without stating a
// rectangle.
Json window_section_schema() {
  Json props = Json::object();
  props["state"] = string_enum({"normal", "maximized", "minimized", "fullscreen"},
                               "What the window should be. \"normal\" restores the window from all three of "
                               "minimized, maximized and fullscreen.");
  props["outer_position"] = int_pair_schema(
      "The top-left corner of the window's normal rectangle, in physical pixels in desktop coordinates.",
      false);
  props["inner_size"] = int_pair_schema(
      "The drawable area of the window's normal rectangle, in physical pixels. The platform has the last "
      "word on "
      "it, so read the reply rather than assume the request.",
      true);
  // Optional as a whole, but once given it needs both position and size, since a share of the
  // monitor cannot be worked out from either one alone.
  props["monitor"] =
      nested({},
             {{"position", int_pair_schema("The monitor's top-left corner, physical pixels.", false)},
              {"size", int_pair_schema("The monitor's size, physical pixels.", true)}},
             "The monitor the rectangle was measured on, as get_window_layout writes it. A rectangle "
             "that lands nowhere visible on the current desktop is mapped onto the current monitor "
             "by the share of it the window occupied; the monitor needs a rectangle to fit.");
  props["focus"] = flag(
      "Bring the window to the front. A platform may decline to let an application take focus, and the "
      "reply's "
      "focused says whether it worked.");
  Json s = typed("object");
  s["additionalProperties"] = false;
  s["description"] =
      "Where the window goes. Every key is optional and what the section does not carry is preserved; omit "
      "the "
      "section to leave the window alone.";
  s["properties"] = std::move(props);
  return s;
}

namespace background {

// Four non-negative integers, so [0, 0, 640, 480] passes and a negative offset fails. The lead
// supplies the tool-specific opening of the sentence and the shared remainder starts with a colon,
// so the lead must not end in punctuation.
Json crop_px_schema(std::string_view lead) {
  Json item = typed("integer");
  item["minimum"] = std::uint64_t{0};
  Json s = typed("array");
  s["items"] = std::move(item);
  s["minItems"] = std::uint64_t{4};
  s["maxItems"] = std::uint64_t{4};
  std::string text(lead);
  text +=
      ": [x, y, width, height] in the target's physical pixels, the space rect_px is in. A rectangle that "
      "reaches "
      "outside the target is refused, and the refusal names the target's size.";
  return described(std::move(s), text);
}

// Only cancel_background_task is marked as changing state; the other three are read-only. The
// entries are filled in directly as name, text, kind and schema, in that order.
std::vector<ToolSpec> specs() {
  std::vector<ToolSpec> list;
  list.push_back({"get_background_task", text::get_background_task, ToolKind::ReadOnly, object({}, {})});
  list.push_back(
      {"cancel_background_task", text::cancel_background_task, ToolKind::ChangesState, object({}, {})});
  Json shot_panel = typed("string");
  shot_panel["enum"] = panel_names();
  // Copied before shot_panel is moved into the screenshot entry below. The two tools share the
  // enum but need different descriptions, so this line has to stay ahead of that move.
  Json list_panel = shot_panel;
  Json max_dimension = typed("integer");
  // Inclusive lower limit, so a request cannot shrink the picture bound below 16 pixels.
  max_dimension["minimum"] = std::uint64_t{16};
  list.push_back(
      {"screenshot", text::screenshot, ToolKind::ReadOnly,
       object(
           {{"panel_name", described(std::move(shot_panel),
                                     "Photograph one panel's body instead of the whole window, by the name "
                                     "get_window_layout and the layout file use.")},
            {"hud",
             flag("Only with panel_name \"viewer_3d\": false returns the 3D render target itself, "
                  "without the overlay, the statistics and the status line painted over it. The default "
                  "is true.")},
            {"max_dimension",
             described(
                 std::move(max_dimension),
                 "Scale the image down so neither side exceeds this many pixels. Omit for the native size "
                 "of whatever was photographed. Rectangles in the widget listing are never scaled with it.")},
            {"crop_px", crop_px_schema("Photograph only this rectangle of the target")},
            {"widgets",
             flag("True adds the get_widgets listing of the same target and crop, taken from the "
                  "frame the picture shows, as a JSON block after the image. It is refused together "
                  "with hud false, since the bare render target has no widgets on it.")}},
           {})});
  // Offers no max_dimension, since a listing has no image to scale; its crop_px selects widgets by
  // overlap instead of cutting their rectangles.
  list.push_back(
      {"get_widgets", text::get_widgets, ToolKind::ReadOnly,
       object({{"panel_name", described(std::move(list_panel),
                                        "List one panel's body instead of the whole window, by the name "
                                        "get_window_layout and the layout file use.")},
               {"crop_px",
                crop_px_schema("List only the widgets that overlap this rectangle of the target, each "
                               "with its whole rectangle")}},
              {})});
  return list;
}

}  // namespace background

}  // namespace vyo_explorer::mcp::tools::catalog
