/*
 * Builds the tool entries of the bench group, each pairing a tool name and its description text
 * with an input schema. Nearly every schema comes from object(optional, required), so which of the
 * two braces a property sits in decides whether a caller may leave it out. Property fragments come
 * from this file's small helpers, from the shared builders in the enclosing catalog namespace and
 * from the bits helpers, whose typed takes a description as well as a type. specs() holds no state
 * and returns a fresh vector on each call; build_catalog places its entries after those of the
 * edit group, in the order they are pushed here.
 */
#include "vyo_explorer/mcp/tools/catalog/catalog.hpp"
#include "vyo_explorer/mcp/tools/catalog/descriptions.hpp"
#include "vyo_explorer/mcp/tools/catalog/schema_bits.hpp"

namespace vyo_explorer::mcp::tools::catalog::bench {

using bits::typed;
using bits::positive_number;
using bits::bounded_integer;
using bits::index_list;
using bits::make_tool;
namespace a = text::arg;

namespace {

// Yields the key "reconstruction_label", not "label". The plain "label" key in some schemas below
// is a separate property that names a bench item, so the two can stand side by side in one call.
// It is placed among the required properties wherever it is used here, matching a schema text that
// offers no default.
Property label() { return {"reconstruction_label", edited_label_schema()}; }
// Goes in the optional list at each use here, since leaving it out has a meaning of its own: the
// focused item.
Property track() { return {"track", bench_track_schema()}; }
// Optional in some tools and required in others. Where a camera_image with pixel_view_schema can
// stand in for it, it has to be optional.
Property observation() { return {"observation", observation_schema()}; }

// Appends second to first and keeps the order of both. Both lists are taken by value, so the
// schemas are moved rather than copied, and a caller's named list stays intact unless it is moved
// in. Repeated names are not merged here; object() later stores by name, so the last one would
// win.
Properties join(Properties first, Properties second) {
  for (auto& p : second) first.push_back(std::move(p));
  return first;
}

}  // namespace

std::vector<ToolSpec> specs() {
  // One kind serves the whole group, so find_nearby_tracks and the search tools are registered as
  // state-changing too, even though find_nearby_tracks takes its commit flag as an option.
  constexpr auto K = ToolKind::ChangesState;
  std::vector<ToolSpec> list;

  // The seed properties are all optional because there are two ways to seed: a pixel with its
  // radius and shape, or a feature index that replaces them. Only the reconstruction and the image
  // are needed in either case.
  list.push_back(make_tool("create_bench_cluster", text::create_bench_cluster, K,
                      object(join(seed_properties(), {{"label", new_item_label_schema()}}),
                             {label(), {"camera_image", camera_image_schema()}})));
  list.push_back(make_tool("create_bench_track", text::create_bench_track, K,
                      object({{"label", new_item_label_schema()}}, {label(), {"point", point_schema()}})));
  list.push_back(make_tool("create_track_at_pixel", text::create_track_at_pixel, K,
                      object({{"label", new_item_label_schema()}},
                             {label(), {"camera_image", camera_image_schema()}, {"pixel", pixel_schema()}})));
  // Here "label" has its own text instead of new_item_label_schema, unlike in the create tools
  // around it.
  list.push_back(make_tool("find_nearby_tracks", text::find_nearby_tracks, K,
                      object({{"commit", flag(a::find_nearby_tracks_commit)},
                              {"label", string_schema(a::find_nearby_tracks_label)}},
                             {label(), {"camera_image", camera_image_schema()}, {"pixel", pixel_schema()}})));
  list.push_back(make_tool("focus_bench_item", text::focus_bench_item, K,
                      object({}, {label(), {"item", bench_item_schema()}})));
  // The one tool in this group without reconstruction_label: its schema accepts just an empty
  // object, because object() forbids unlisted keys.
  list.push_back(make_tool("unfocus_bench_item", text::unfocus_bench_item, K, object({}, {})));
  // Both labels are required: label() says which reconstruction, and the literal "label" carries
  // the new name for the item.
  list.push_back(make_tool("rename_bench_item", text::rename_bench_item, K,
                      object({}, {label(),
                                  {"item", bench_item_schema()},
                                  {"label", string_schema(a::rename_bench_item_label)}})));
  list.push_back(make_tool("discard_bench_item", text::discard_bench_item, K,
                      object({}, {label(), {"item", bench_item_schema()}})));
  // Reuses the seed properties of create_bench_cluster and adds the track to the optional side, so
  // a call with only reconstruction_label and camera_image passes the schema.
  list.push_back(
      make_tool("add_bench_track_observation", text::add_bench_track_observation, K,
           object(join(seed_properties(), {track()}), {label(), {"camera_image", camera_image_schema()}})));
  // The item is optional here, whereas focus, rename and discard require it.
  list.push_back(make_tool("duplicate_bench_item", text::duplicate_bench_item, K,
                      object({{"item", bench_item_schema()}}, {label()})));
  // Two ways of stating the move share this schema: the three-number "by", or a pixel together
  // with an observation or a camera_image. All of them are therefore optional, and the choice
  // between them is explained in the property texts rather than encoded in the schema.
  list.push_back(make_tool("translate_bench_patch", text::translate_bench_patch, K,
                      object({track(),
                              {"by", number_tuple(3, a::translate_bench_patch_by)},
                              observation(),
                              {"camera_image", pixel_view_schema()},
                              {"pixel", pixel_schema()}},
                             {label()})));
  list.push_back(make_tool("sight_bench_observation", text::sight_bench_observation, K,
                      object({track()}, {label(), observation(), {"pixel", pixel_schema()}})));
  list.push_back(make_tool("shape_bench_observation", text::shape_bench_observation, K,
                      object({track()}, {label(), observation(), {"shape", affine_schema()}})));
  // Follows the pattern of translate_bench_patch: a direct value or a pixel to drag to, both
  // optional. moved_edge and edge share one schema, so both take the same four edge names.
  list.push_back(make_tool("resize_bench_patch", text::resize_bench_patch, K,
                      object({track(),
                              {"half_length", positive_number(a::resize_bench_patch_half_length)},
                              {"moved_edge", edge_schema()},
                              observation(),
                              {"camera_image", pixel_view_schema()},
                              {"edge", edge_schema()},
                              {"pixel", pixel_schema()}},
                             {label()})));
  list.push_back(
      make_tool("resize_bench_shape", text::resize_bench_shape, K,
           object({track()}, {label(), observation(), {"edge", edge_schema()}, {"pixel", pixel_schema()}})));
  list.push_back(make_tool("tilt_bench_patch", text::tilt_bench_patch, K,
                      object({track()}, {label(), {"normal", number_tuple(3, a::tilt_bench_patch_normal)}})));
  list.push_back(
      make_tool("spin_bench_patch", text::spin_bench_patch, K,
           object({track()}, {label(), {"degrees", typed("number", a::spin_bench_patch_degrees)}})));
  list.push_back(
      make_tool("spin_bench_shape", text::spin_bench_shape, K,
           object({track()},
                  {label(), observation(), {"degrees", typed("number", a::spin_bench_shape_degrees)}})));

  // The string branch of the verdict's "observations" value: an enum with a single member, so
  // "all" passes and any other string fails.
  Json all = Json::object();
  all["type"] = "string";
  all["enum"] = Json(Json::Array{Json("all")});
  Json rows = index_list("");
  // The list branch drops its own description so that the text appears once, on the outer anyOf
  // object that a client reads for the whole property.
  rows.as_object().erase("description");
  Json verdict_rows = Json::object();
  // The result accepts either a list of observation positions or the word "all". Both branches are
  // moved from here and must not be used afterwards.
  verdict_rows["anyOf"] = Json(Json::Array{std::move(rows), std::move(all)});
  verdict_rows["description"] = std::string(a::set_bench_track_verdict_observations);
  // observation and observations are separate optional keys, one for a single row and one for
  // several; verdict is the only required key besides the reconstruction.
  list.push_back(make_tool(
      "set_bench_track_verdict", text::set_bench_track_verdict, K,
      object({track(), observation(), {"observations", std::move(verdict_rows)}},
             {label(),
              {"verdict", string_enum({"in", "out", "pin", "unpin"}, a::set_bench_track_verdict_verdict)}})));
  // Each bound is optional on its own, so a caller can send one threshold without restating the
  // others.
  list.push_back(
      make_tool("apply_bench_track_thresholds", text::apply_bench_track_thresholds, K,
           object({track(),
                   {"min_zncc", threshold_schema(a::apply_bench_track_thresholds_min_zncc)},
                   {"min_zncc_middle", threshold_schema(a::apply_bench_track_thresholds_min_zncc_middle)},
                   {"max_shift_px", threshold_schema(a::apply_bench_track_thresholds_max_shift_px)},
                   {"max_zncc_self_similarity_radius",
                    threshold_schema(a::apply_bench_track_thresholds_max_zncc_self_similarity_radius)},
                   {"max_projection_error_px",
                    threshold_schema(a::apply_bench_track_thresholds_max_projection_error_px)},
                   {"geometry_search_min_relative_zncc",
                    threshold_schema(a::apply_bench_track_thresholds_geometry_search_min_relative_zncc)}},
                  {label()})));
  list.push_back(
      make_tool("split_bench_track", text::split_bench_track, K,
           object({track()}, {label(), {"observations", index_list(a::split_bench_track_observations)}})));
  list.push_back(make_tool(
      "select_bench_observations", text::select_bench_observations, K,
      object({track()}, {label(), {"observations", index_list(a::select_bench_observations_observations)}})));
  list.push_back(make_tool("commit_bench_track", text::commit_bench_track, K, object({track()}, {label()})));
  list.push_back(make_tool("fit_bench_track", text::fit_bench_track, K,
                      object({track(), {"sigma_px", bench_sigma_px_schema()}}, {label()})));
  Json overlap = typed("number", a::fit_bench_track_normal_overlap_percent);
  // Both limits are inclusive: 0 and 90 pass, 90.5 does not. The property is built ahead of the
  // call because typed alone sets no limits.
  overlap["minimum"] = std::uint64_t{0};
  overlap["maximum"] = 90.0;  // written as a floating-point number
  list.push_back(make_tool("fit_bench_track_normal", text::fit_bench_track_normal, K,
                      object({track(),
                              {"pieces", bounded_integer(2, 8, a::fit_bench_track_normal_pieces)},
                              {"overlap_percent", std::move(overlap)}},
                             {label(),
                              {"method", string_enum({"photometric", "finite_difference", "grid_plane"},
                                                     a::fit_bench_track_normal_method)}})));
  // sigma_px is accepted with either stage, as the schema does not tie it to the value of stage.
  list.push_back(
      make_tool("set_bench_track_stage", text::set_bench_track_stage, K,
           object({track(), {"sigma_px", bench_sigma_px_schema()}},
                  {label(), {"stage", string_enum({"cluster", "track"}, a::set_bench_track_stage_stage)}})));
  // The observation is required for both descriptor and geometry searches, while the track may
  // still fall back to the focused item.
  list.push_back(
      make_tool("search_bench_track_descriptors", text::search_bench_track_descriptors, K,
           object({track(),
                   {"radius_px", positive_number(a::search_bench_track_descriptors_radius_px)},
                   {"min_inliers", integer_at_least(3, a::search_bench_track_descriptors_min_inliers)}},
                  {label(), observation()})));
  list.push_back(make_tool("search_bench_track_geometry", text::search_bench_track_geometry, K,
                      object({track()}, {label(), observation()})));
  // The two paths are independent options, so a call may give both, one or neither and still match
  // the schema.
  list.push_back(
      make_tool("open_index_files", text::open_index_files, K,
           object({{"sift_index_path", string_schema(a::open_index_files_sift_index_path)},
                   {"cluster_patches_path", string_schema(a::open_index_files_cluster_patches_path)}},
                  {label()})));
  list.push_back(make_tool("build_index_files", text::build_index_files, K, object({}, {label()})));
  list.push_back(make_tool("close_index_files", text::close_index_files, K, object({}, {label()})));
  return list;
}

}  // namespace vyo_explorer::mcp::tools::catalog::bench
