/*
 * Lists the tools that report the viewer's state without changing it: the scene, images,
 * intrinsics, points, the action log, display settings, history and the bench. specs() prepares
 * the shared arguments as lambdas, builds the actor filter by nesting with() calls, and then
 * appends ReadOnly entries. The paged tools state their limits twice, as a number in the schema
 * and in words in the description, so the two have to be changed together.
 */
#include "vyo_explorer/mcp/tools/catalog/catalog.hpp"
#include "vyo_explorer/mcp/tools/catalog/descriptions.hpp"
#include "vyo_explorer/mcp/tools/catalog/schema_bits.hpp"

namespace vyo_explorer::mcp::tools::catalog::read {

using bits::with;
using bits::typed;
using bits::bounded_integer;
using bits::make_tool;

std::vector<ToolSpec> specs() {
  constexpr auto K = ToolKind::ReadOnly;
  const auto none = [] { return object({}, {}); };
  // Two forms of the same argument: label() sits in the required list of the history and bench
  // tools, while any_label() is offered as optional by the camera tools.
  const auto label = [] { return Property{"reconstruction_label", edited_label_schema()}; };
  const auto any_label = [] { return Property{"reconstruction_label", reconstruction_label_schema()}; };

  Json actor_names = Json::array();
  for (const auto name : {"user", "mcp", "viewer"}) actor_names.as_array().emplace_back(name);
  Json actor = Json::object();
  actor["type"] = "string";
  actor["enum"] = std::move(actor_names);
  // The inner with() sets the element type and the outer one minItems. Leaving actors out means no
  // filter, so an empty array is refused instead of being read as the same thing.
  Json actors = with(with(typed("array",
                                "Which actors' entries to return. Omit for all of them; an empty array is "
                                "refused, since it can return nothing by construction."),
                          "items", std::move(actor)),
                     "minItems", Json(std::uint64_t{1}));

  std::vector<ToolSpec> list;
  list.push_back(make_tool("get_scene", text::get_scene, K, none()));
  // Reading 120 images at the default limit takes offsets 0, 50 and 100, with 20 images in the
  // last reply.
  list.push_back(make_tool(
      "list_camera_images", text::list_camera_images, K,
      object(
          {any_label(),
           {"offset", integer_at_least(0, "First image index to return. Defaults to 0.")},
           {"limit", bounded_integer(1, 500, "How many images to return. Defaults to 50, capped at 500.")}},
          {})));
  list.push_back(make_tool("get_camera_image", text::get_camera_image, K,
                      object({any_label()}, {{"camera_image", camera_image_schema()}})));
  // The index has a lower bound in the schema and no upper one, since the number of intrinsics
  // records varies by reconstruction.
  list.push_back(
      make_tool("get_camera_intrinsics", text::get_camera_intrinsics, K,
           object({any_label()},
                  {{"camera_intrinsics_index",
                    integer_at_least(0,
                                     "Index of the intrinsics record. An intrinsics record has no name "
                                     "to address it by; get_camera_image reports the index each image "
                                     "uses.")}})));
  // The point argument stands alone: no reconstruction label goes with it, unlike the camera tools
  // above.
  list.push_back(make_tool("get_point", text::get_point, K, object({}, {{"point", point_schema()}})));
  // since_revision is exclusive. To continue a truncated reply whose last entry has revision 240,
  // send 240; to fetch the breakdown of the row at revision 57, send 56 with detail set.
  list.push_back(make_tool(
      "get_action_log", text::get_action_log, K,
      object(
          {{"since_revision", integer_at_least(0,
                                               "Return entries written or changed after this revision. "
                                               "Defaults to 0, the start of the log.")},
           {"limit",
            bounded_integer(1, 1000,
                            "How many entries to return. Defaults to 200, capped at 1000; truncated in "
                            "the reply says there are more, and the last entry's revision is where to "
                            "continue from.")},
           {"actors", std::move(actors)},
           {"detail",
            flag("Carry each entry's breakdown: the stages it spent its time in and what it said, in the "
                 "order "
                 "the Action Log panel draws them, with elsewhere_ms beside took_ms for the time no stage "
                 "claimed. Off by default, because a breakdown is several times the size of its row. The "
                 "read it "
                 "serves is to find a slow row, then ask again with detail set and since_revision just below "
                 "that row's revision. It reports what was recorded, which is what set_timing_detail decided "
                 "at "
                 "the time.")}},
          {})));
  list.push_back(make_tool("get_timing_detail", text::get_timing_detail, K, none()));
  list.push_back(make_tool("get_window_layout", text::get_window_layout, K, none()));
  list.push_back(make_tool("get_image_detail_display", text::get_image_detail_display, K, none()));
  list.push_back(make_tool("get_image_detail_view", text::get_image_detail_view, K, none()));
  list.push_back(make_tool("get_history", text::get_history, K, object({}, {label()})));
  list.push_back(make_tool("get_bench", text::get_bench, K, object({}, {label()})));
  list.push_back(make_tool("get_bench_track", text::get_bench_track, K,
                      object({{"track", bench_track_schema()}}, {label()})));
  return list;
}

}  // namespace vyo_explorer::mcp::tools::catalog::read
