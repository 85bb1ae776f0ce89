/*
 * Builds the catalogue entries for the tools that work on a loaded reconstruction, from undo and
 * redo through point and image edits to bundle adjustment and saving. specs() first assembles the
 * nested schemas that are too large to write inline, then appends one ToolSpec per tool and
 * returns the list. Nothing is executed here: an entry pairs a name and its text with a kind and
 * an argument schema. In the calls to object() the first list holds arguments a caller may leave
 * out, the second those it must send.
 */
#include "vyo_explorer/mcp/tools/catalog/catalog.hpp"
#include "vyo_explorer/mcp/tools/catalog/descriptions.hpp"
#include "vyo_explorer/mcp/tools/catalog/schema_bits.hpp"

namespace vyo_explorer::mcp::tools::catalog::edit {

using bits::with;
using bits::typed;
using bits::positive_number;
using bits::bounded_integer;
using bits::make_tool;
namespace a = text::arg;

// Each entry here requires reconstruction_label, so a call has to say which reconstruction it
// works on.
std::vector<ToolSpec> specs() {
  constexpr auto K = ToolKind::ChangesState;
  // A lambda instead of one shared value, so that each tool's schema gets a Property of its own
  // and no entry is left with a moved-from one.
  const auto label = [] { return Property{"reconstruction_label", edited_label_schema()}; };
  const auto just_label = [&] { return object({}, {label()}); };

  Json world_from_camera = object(
      {}, {{"quaternion_wxyz",
            number_tuple(4, "The camera-to-world rotation in W, X, Y, Z order, normalised on arrival.")},
           {"translation", vec3_schema("The camera centre in world coordinates.")}});
  // object() is given no description, so it is set afterwards. This must happen before the schema
  // is moved into move_camera_image below.
  world_from_camera["description"] = std::string(a::move_camera_image_world_from_camera);

  // One per-camera override for bundle_adjust. With release_focal true on the call and false in
  // the entry for index 2, camera 2 keeps its focal fixed while the cameras not listed follow the
  // call.
  Json camera_entry =
      object({{"release_focal", flag("Solve this camera's focal length; omitted, the call's release_focal.")},
              {"release_distortion",
               flag("Solve this camera's lens distortion together with its focal; omitted, the "
                    "call's release_distortion.")}},
             {{"camera_intrinsics_index",
               integer_at_least(0, "The camera's index in the reconstruction's camera table.")}});
  // The ban on naming an index twice is put in words because uniqueItems would not express it:
  // index 1 with release_focal true and index 1 with release_focal false are different items to
  // JSON Schema.
  Json cameras =
      with(typed("array", std::string(a::bundle_adjust_cameras) +
                              " Refused for an index at which the reconstruction has no camera, and for "
                              "an index named twice."),
           "items", std::move(camera_entry));

  std::vector<ToolSpec> list;
  list.push_back(make_tool("undo", text::undo, K, just_label()));
  list.push_back(make_tool("redo", text::redo, K, just_label()));
  list.push_back(make_tool("jump_to_version", text::jump_to_version, K,
                      object({}, {label(), {"serial", string_schema(a::jump_to_version_serial)}})));
  // The one entry here that is not K: it writes a file, so it needs the kind whose advertised
  // hints say so.
  list.push_back(make_tool("save_reconstruction", text::save_reconstruction, ToolKind::WritesFile,
                      object({{"path", string_schema(a::save_reconstruction_path)},
                              {"minimal", flag(a::save_reconstruction_minimal)},
                              {"workspace_path", string_schema(a::save_reconstruction_workspace_path)}},
                             {label()})));
  list.push_back(
      make_tool("delete_point", text::delete_point, K, object({}, {label(), {"point", point_schema()}})));
  list.push_back(make_tool("retriangulate_point", text::retriangulate_point, K,
                      object({}, {label(), {"point", point_schema()}})));
  list.push_back(make_tool("retriangulate_all_points", text::retriangulate_all_points, K, just_label()));
  list.push_back(
      make_tool("prune_covered_observations", text::prune_covered_observations, K,
           object({{"footprint_fraction", typed("number", a::prune_covered_observations_footprint_fraction)},
                   {"ratio", typed("number", a::prune_covered_observations_ratio)},
                   {"min_fine_radius_px", typed("number", a::prune_covered_observations_min_fine_radius_px)}},
                  {label()})));
  list.push_back(make_tool("delete_camera_image", text::delete_camera_image, K,
                      object({}, {label(), {"camera_image", camera_image_schema()}})));
  list.push_back(make_tool("move_camera_image", text::move_camera_image, K,
                      object({}, {label(),
                                  {"camera_image", camera_image_schema()},
                                  {"world_from_camera", std::move(world_from_camera)}})));
  list.push_back(make_tool("resect_camera_image", text::resect_camera_image, K,
                      object({}, {label(), {"camera_image", camera_image_schema()}})));
  list.push_back(make_tool("add_camera_image_to_tracks", text::add_camera_image_to_tracks, K,
                      object({}, {label(), {"camera_image", camera_image_schema()}})));
  // The call's own flags set the default and cameras the exceptions. The refusals are appended as
  // text because they depend on the camera models in the reconstruction, which a schema cannot
  // check.
  list.push_back(
      make_tool("bundle_adjust", text::bundle_adjust, K,
           object({{"release_focal",
                    flag(std::string(a::bundle_adjust_release_focal) +
                         " Refused, naming the camera, for a camera the posed images use whose model's "
                         "focal the adjustment cannot solve.")},
                   {"release_distortion",
                    flag(std::string(a::bundle_adjust_release_distortion) +
                         " Refused, naming the camera, for a camera that takes it without its focal (neither "
                         "k1 nor the "
                         "spline can change the scale at the centre of the image), and for a camera the "
                         "posed images use "
                         "whose model has no such distortion; hold such a camera through cameras.")},
                   {"free_points_cross", flag(a::bundle_adjust_free_points_cross)},
                   {"cameras", std::move(cameras)}},
                  {label()})));
  // Both angles accept values above 0 up to and including 180: positive_number() sets the
  // exclusive lower bound and with() adds the maximum. coeff_count takes 0 to 32 inclusive, so 0
  // passes and 33 does not.
  list.push_back(
      make_tool("switch_camera_model", text::switch_camera_model, K,
           object({{"camera_model", string_schema(a::switch_camera_model_camera_model)},
                   {"coeff_count", bounded_integer(0, 32, a::switch_camera_model_coeff_count)},
                   {"spline_domain_deg", with(positive_number(a::switch_camera_model_spline_domain_deg),
                                              "maximum", Json(std::uint64_t{180}))},
                   {"theta_fit_deg", with(positive_number(a::switch_camera_model_theta_fit_deg), "maximum",
                                          Json(std::uint64_t{180}))}},
                  {label(),
                   {"camera_intrinsics_index",
                    integer_at_least(0, a::switch_camera_model_camera_intrinsics_index)}})));
  list.push_back(make_tool("convert_to_embedded_patches", text::convert_to_embedded_patches, K, just_label()));
  return list;
}

}  // namespace vyo_explorer::mcp::tools::catalog::edit
