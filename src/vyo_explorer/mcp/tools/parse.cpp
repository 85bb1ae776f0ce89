/*
 * Turns a tool name and its JSON arguments into one typed command, or into an error sentence for
 * the caller; no command is carried out here. parse checks the argument names against the tool's
 * schema, then offers the call to the group readers in turn until one answers with a command or a
 * real error. Inside a group the tool name picks a branch, Args methods read the values, and the
 * first read that fails returns its error, so the order of reads decides which complaint is heard.
 * Defaults for arguments left out are mostly filled in by the branches, though some travel on as
 * empty optionals. The image detail tools hand their arguments to separate readers in the display
 * namespace, which build a whole change or request before returning it.
 */
#include "vyo_explorer/mcp/tools/parse.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "orvane_core_base/numeric/readable.hpp"
#include "vyo_explorer/layout/layout.hpp"
#include "vyo_explorer/mcp/tools/catalog/catalog.hpp"
#include "vyo_explorer/mcp/tools/try.hpp"

namespace vyo_explorer::mcp::tools {

// A named namespace keeps the using-directive out of neighbouring sources in a unity build.
namespace parse_branches {

using namespace commands;

// An exact test: a tiny but non-zero quaternion still has a direction and passes. Negative zero
// equals zero, so it counts as zero here.
bool all_zero(const Quaternion& q) { return q[0] == 0.0 && q[1] == 0.0 && q[2] == 0.0 && q[3] == 0.0; }

// The nested object under `key`, or the sentence that says what it should carry.
Got<Args> nested_object(const Args& args, std::string_view key, std::string_view full_name, std::string_view needs) {
  // An absent key, a null and a value of another type share the sentence in `needs`, raised under
  // the outer name. Later complaints come from the returned Args and carry full_name instead.
  const Json* value = args.find(key);
  if (value == nullptr || !value->is_object()) return std::unexpected(args.error(needs));
  Args nested(full_name, *value);
  ORVANE_MCP_CHECK(nested.reject_unknown_nested());
  return nested;
}

// Tools that take the same arguments share a branch: the values are read once and the name is
// tested a second time only to choose the command type.
Got<Command> read_group(const Args& a, std::string_view tool) {
  if (tool == "get_scene") return GetScene{};
  if (tool == "list_camera_images") {
    ORVANE_MCP_TRY(label, a.optional_string("reconstruction_label"));
    ORVANE_MCP_TRY(offset, a.optional_usize("offset"));
    ORVANE_MCP_TRY(limit, a.optional_usize("limit"));
    // A bare call asks for the first 50 images. value_or replaces only a missing number, so an
    // explicit limit of 0 stays 0.
    return ListCameraImages{.reconstruction_label = label, .offset = offset.value_or(0), .limit = limit.value_or(50)};
  }
  if (tool == "get_camera_image" || tool == "select_camera_image") {
    ORVANE_MCP_TRY(label, a.optional_string("reconstruction_label"));
    ORVANE_MCP_TRY(image, a.camera_image());
    if (tool == "get_camera_image") return GetCameraImage{.reconstruction_label = label, .camera_image = image};
    return SelectCameraImage{.reconstruction_label = label, .camera_image = image};
  }
  if (tool == "get_camera_intrinsics" || tool == "select_camera_intrinsics") {
    ORVANE_MCP_TRY(label, a.optional_string("reconstruction_label"));
    ORVANE_MCP_TRY(index, a.required_usize("camera_intrinsics_index"));
    if (tool == "get_camera_intrinsics") {
      return GetCameraIntrinsics{.reconstruction_label = label, .camera_intrinsics_index = index};
    }
    return SelectCameraIntrinsics{.reconstruction_label = label, .camera_intrinsics_index = index};
  }
  if (tool == "get_point" || tool == "select_point") {
    ORVANE_MCP_TRY(point, a.point());
    if (tool == "get_point") return GetPoint{.point = point};
    return SelectPoint{.point = point};
  }
  if (tool == "get_action_log") {
    ORVANE_MCP_TRY(since, a.optional_u64("since_revision"));
    ORVANE_MCP_TRY(limit, a.optional_usize("limit"));
    ORVANE_MCP_TRY(actors, a.actors());
    ORVANE_MCP_TRY(detail, a.optional_bool("detail"));
    // Without arguments this asks for entries from revision 0, at most 200 of them, without
    // detail.
    return GetActionLog{
        .since_revision = since.value_or(0), .limit = limit.value_or(200), .actors = actors, .detail = detail.value_or(false)};
  }
  if (tool == "get_timing_detail") return GetTimingDetail{};
  if (tool == "get_image_detail_display") return GetImageDetailDisplay{};
  if (tool == "get_image_detail_view") return GetImageDetailView{};
  // The label is required for these, while the camera image and intrinsics tools above accept a
  // call without one and pass the empty optional on.
  if (tool == "get_history" || tool == "get_bench") {
    ORVANE_MCP_TRY(label, a.required_string("reconstruction_label"));
    if (tool == "get_history") return GetHistory{.reconstruction_label = label};
    return GetBench{.reconstruction_label = label};
  }
  if (tool == "get_bench_track") {
    ORVANE_MCP_TRY(label, a.required_string("reconstruction_label"));
    ORVANE_MCP_TRY(track, a.optional_string("track"));
    return GetBenchTrack{.reconstruction_label = label, .track = track};
  }
  return std::unexpected(ToolError(""));
}

Got<Command> set_display(const Args& a) {
  DisplayChange change;
  // The two arrays are walked in step: the argument names[i] lands in the field behind
  // switches[i]. A new switch needs an entry at the same position in both and a higher loop bound,
  // or values end up in the wrong field or are never read.
  std::optional<bool>* switches[] = {&change.visible,      &change.interactive,  &change.show_points,
                                     &change.show_camera_images, &change.show_patches, &change.show_points_at_infinity};
  constexpr std::string_view names[] = {"visible",            "interactive",  "show_points",
                                        "show_camera_images", "show_patches", "show_points_at_infinity"};
  for (std::size_t i = 0; i < 6; ++i) {
    ORVANE_MCP_TRY(value, a.optional_bool(names[i]));
    *switches[i] = value;
  }
  // No key leaves the tint untouched, while null is a change of its own. A string is taken as it
  // stands: whether the palette has that name is not checked here.
  if (const Json* tint = a.find("tint")) {
    if (tint->is_null()) change.tint = tint_change::Null{};
    else if (tint->is_string()) change.tint = tint_change::Named{tint->as_string()};
    else return std::unexpected(a.error("wants tint to be a palette name or null."));
  }
  // Compared with a fresh DisplayChange, so a switch set to false still counts as a change. This
  // runs before the label is read: a call with neither hears that there is nothing to change.
  if (change == DisplayChange{}) return std::unexpected(a.error("was given nothing to change."));
  ORVANE_MCP_TRY(label, a.required_string("reconstruction_label"));
  return SetReconstructionDisplay{.reconstruction_label = label, .change = change};
}

Got<Command> set_transform(const Args& a) {
  ORVANE_MCP_TRY(t, nested_object(a, "transform", "set_reconstruction_transform.transform",
                                   "needs transform, an object carrying rotation_wxyz, translation and scale."));
  // Read from the nested object, so an error in one of these three is reported under
  // set_reconstruction_transform.transform.
  ORVANE_MCP_TRY(rotation, t.required_vec4("rotation_wxyz"));
  ORVANE_MCP_TRY(translation, t.required_vec3("translation"));
  ORVANE_MCP_TRY(scale, t.required_f64("scale"));
  if (all_zero(rotation)) return std::unexpected(t.error("needs a rotation_wxyz with some length to normalise."));
  // A scale of 0 would collapse the whole reconstruction into one point and a negative one would
  // mirror it. The negated form refuses whatever is not plainly finite and positive, NaN included.
  if (!(std::isfinite(scale) && scale > 0.0)) {
    return std::unexpected(
        t.error(fmt::format("needs a positive, finite scale, not {}.", orvane_core_base::readable::Readable{scale})));
  }
  ORVANE_MCP_TRY(label, a.required_string("reconstruction_label"));
  return SetReconstructionTransform{
      .reconstruction_label = label, .rotation_wxyz = rotation, .translation = translation, .scale = scale};
}

Got<Command> viewer_group(const Args& a, std::string_view tool) {
  if (tool == "open_reconstruction") {
    ORVANE_MCP_TRY(path, a.required_path("path"));
    return OpenReconstruction{.path = path};
  }
  if (tool == "close_reconstruction") {
    // all: false is treated like a missing all. With a label it closes that one reconstruction;
    // without a label it ends in the error below.
    ORVANE_MCP_TRY(all, a.optional_bool("all"));
    ORVANE_MCP_TRY(label, a.optional_string("reconstruction_label"));
    if (all.value_or(false)) {
      if (label) {
        return std::unexpected(a.error(
            "takes either reconstruction_label or all: true, not both \u2014 \"close this one\" and \"close "
            "everything\" are different requests."));
      }
      return CloseReconstruction{.target = close_target::All{}};
    }
    // A call with no arguments is refused here, so clearing the whole scene takes an explicit all:
    // true.
    if (!label) return std::unexpected(a.error("needs a reconstruction_label, or all: true to clear the scene."));
    return CloseReconstruction{.target = close_target::One{*label}};
  }
  if (tool == "select_reconstruction" || tool == "bake_reconstruction_transform") {
    ORVANE_MCP_TRY(label, a.required_string("reconstruction_label"));
    if (tool == "select_reconstruction") return SelectReconstruction{.reconstruction_label = label};
    return BakeReconstructionTransform{.reconstruction_label = label};
  }
  if (tool == "clear_selection") {
    ORVANE_MCP_TRY(scope, a.optional_string("scope"));
    // A bare call clears everything. The comparisons are exact, so a name in another case falls
    // through to the error.
    const std::string s = scope.value_or("all");
    if (s == "all") return ClearSelection{.scope = SelectionScope::All};
    if (s == "camera_image") return ClearSelection{.scope = SelectionScope::CameraImage};
    if (s == "camera_intrinsics") return ClearSelection{.scope = SelectionScope::CameraIntrinsics};
    if (s == "point") return ClearSelection{.scope = SelectionScope::Point};
    return std::unexpected(a.error(fmt::format(
        "does not know the scope {} \u2014 expected all, camera_image, camera_intrinsics or point.", literal(s))));
  }
  if (tool == "set_reconstruction_display") return set_display(a);
  if (tool == "set_reconstruction_transform") return set_transform(a);
  if (tool == "set_reconstruction_transform_from_patch") {
    ORVANE_MCP_TRY(mode, a.required_string("mode"));
    // The lookup yields nothing for a name it does not know, and that is reported before the label
    // is read. Past this check the command carries the decoded value, not the string.
    const auto reframe = display_transform::patch_reframe::from_wire_name(mode);
    if (!reframe) {
      return std::unexpected(a.error(fmt::format(
          "does not know the mode {}: expected set_to_origin, align_normal_to_z, translate_to_origin or "
          "translate_to_xy_plane.",
          literal(mode))));
    }
    ORVANE_MCP_TRY(label, a.required_string("reconstruction_label"));
    return SetReconstructionTransformFromPatch{.reconstruction_label = label, .mode = *reframe};
  }
  if (tool == "set_solo") {
    // A missing label is no error for this tool; the command carries the empty optional on.
    ORVANE_MCP_TRY(label, a.optional_string("reconstruction_label"));
    return SetSolo{.reconstruction_label = label};
  }
  if (tool == "set_image_detail_display") {
    // parse_change and parse_view do all the checking for these two tools, including the refusal
    // of a call that asks for nothing.
    ORVANE_MCP_TRY(change, display::parse_change(a));
    return SetImageDetailDisplay{.change = change};
  }
  if (tool == "set_image_detail_view") {
    ORVANE_MCP_TRY(request, display::parse_view(a));
    return SetImageDetailView{.request = request};
  }
  if (tool == "set_timing_detail") {
    ORVANE_MCP_TRY(enabled, a.required_bool());
    return SetTimingDetail{.enabled = enabled};
  }
  if (tool == "set_view") {
    ORVANE_MCP_TRY(view, parse_set_view(a));
    return view;
  }
  return std::unexpected(ToolError(""));
}

// The tools that name a reconstruction and one thing in it by a single getter.
template <class C, class Get>
Got<Command> labelled(const Args& a, Get get) {
  // `get` is a callable and not a value, so it runs only after the label has been read and a
  // missing label is reported first. C is filled by position: its first member must be the label
  // and its second the value.
  ORVANE_MCP_TRY(label, a.required_string("reconstruction_label"));
  ORVANE_MCP_TRY(value, get());
  return C{label, value};
}

Got<Command> edit_group(const Args& a, std::string_view tool) {
  // C appears in no parameter and cannot be deduced, which is why the calls below spell out
  // operator() with the type. C must have a member named reconstruction_label.
  const auto label_only = [&]<class C>() -> Got<Command> {
    ORVANE_MCP_TRY(label, a.required_string("reconstruction_label"));
    return C{.reconstruction_label = label};
  };
  if (tool == "undo") return label_only.operator()<Undo>();
  if (tool == "redo") return label_only.operator()<Redo>();
  if (tool == "retriangulate_all_points") return label_only.operator()<RetriangulateAllPoints>();
  if (tool == "convert_to_embedded_patches") return label_only.operator()<ConvertToEmbeddedPatches>();
  // The serial is read as a string and passed on without being interpreted here.
  if (tool == "jump_to_version") return labelled<JumpToVersion>(a, [&] { return a.required_string("serial"); });
  if (tool == "save_reconstruction") {
    ORVANE_MCP_TRY(label, a.required_string("reconstruction_label"));
    ORVANE_MCP_TRY(path, a.optional_path("path"));
    ORVANE_MCP_TRY(minimal, a.optional_bool("minimal"));
    ORVANE_MCP_TRY(workspace, a.optional_path("workspace_path"));
    // Only the label is required. A missing path or workspace path stays an empty optional for the
    // command's handler to settle, while minimal falls back to false.
    return SaveReconstruction{
        .reconstruction_label = label, .path = path, .minimal = minimal.value_or(false), .workspace_path = workspace};
  }
  // Both lambdas only wrap a getter so that labelled can delay the read; nothing is read at this
  // point.
  const auto point = [&] { return a.point(); };
  const auto image = [&] { return a.camera_image(); };
  if (tool == "delete_point") return labelled<DeletePoint>(a, point);
  if (tool == "retriangulate_point") return labelled<RetriangulatePoint>(a, point);
  if (tool == "delete_camera_image") return labelled<DeleteCameraImage>(a, image);
  if (tool == "resect_camera_image") return labelled<ResectCameraImage>(a, image);
  if (tool == "add_camera_image_to_tracks") return labelled<AddCameraImageToTracks>(a, image);
  if (tool == "prune_covered_observations") {
    ORVANE_MCP_TRY(label, a.required_string("reconstruction_label"));
    ORVANE_MCP_TRY(footprint, a.optional_f64("footprint_fraction"));
    ORVANE_MCP_TRY(ratio, a.optional_f64("ratio"));
    ORVANE_MCP_TRY(radius, a.optional_f64("min_fine_radius_px"));
    // Without arguments the options are a footprint fraction of 0.5, a ratio of 2.0 and a minimum
    // radius of 1.0. min_observations is fixed at 2: no argument of this tool sets it.
    PruneCoveredOptions options;
    options.footprint_fraction = footprint.value_or(0.5);
    options.ratio = ratio.value_or(2.0);
    options.min_fine_radius_px = radius.value_or(1.0);
    options.min_observations = 2;
    return PruneCoveredObservations{.reconstruction_label = label, .options = options};
  }
  if (tool == "move_camera_image") {
    ORVANE_MCP_TRY(pose, nested_object(a, "world_from_camera", "move_camera_image.world_from_camera",
                                       "needs world_from_camera, an object carrying quaternion_wxyz and translation."));
    ORVANE_MCP_TRY(label, a.required_string("reconstruction_label"));
    ORVANE_MCP_TRY(sel, a.camera_image());
    // These two come from the nested pose, not from the outer arguments, so their errors name
    // move_camera_image.world_from_camera.
    ORVANE_MCP_TRY(quaternion, pose.required_vec4("quaternion_wxyz"));
    ORVANE_MCP_TRY(translation, pose.required_vec3("translation"));
    // A zero quaternion has no direction to normalise to; the pose would be all NaN.
    if (all_zero(quaternion)) return std::unexpected(pose.error("needs a quaternion_wxyz with some length to normalise."));
    return MoveCameraImage{
        .reconstruction_label = label, .camera_image = sel, .quaternion_wxyz = quaternion, .translation = translation};
  }
  if (tool == "bundle_adjust") {
    ORVANE_MCP_TRY(label, a.required_string("reconstruction_label"));
    ORVANE_MCP_TRY(focal, a.optional_bool("release_focal"));
    ORVANE_MCP_TRY(distortion, a.optional_bool("release_distortion"));
    ORVANE_MCP_TRY(cameras, a.camera_releases());
    ORVANE_MCP_TRY(cross, a.optional_bool("free_points_cross"));
    // With only a label, neither focal nor distortion is released, yet free_points_cross is on. It
    // is the one switch here that defaults to true, so turning it off takes an explicit false.
    return BundleAdjust{.reconstruction_label = label,
                        .release_focal = focal.value_or(false),
                        .release_distortion = distortion.value_or(false),
                        .cameras = cameras,
                        .free_points_cross = cross.value_or(true)};
  }
  if (tool == "switch_camera_model") {
    ORVANE_MCP_TRY(label, a.required_string("reconstruction_label"));
    ORVANE_MCP_TRY(camera, a.required_usize("camera_intrinsics_index"));
    ORVANE_MCP_TRY(model, a.optional_string("camera_model"));
    ORVANE_MCP_TRY(coeffs, a.optional_usize("coeff_count"));
    ORVANE_MCP_TRY(domain, a.optional_f64("spline_domain_deg"));
    ORVANE_MCP_TRY(theta, a.optional_f64("theta_fit_deg"));
    // The optional settings are passed on empty when absent. No default is chosen here, so the
    // handler can still tell "not given" from a number.
    return SwitchCameraModel{.reconstruction_label = label,
                             .request = SwitchCameraModelRequest{.camera = camera,
                                                                 .camera_model = model,
                                                                 .coeff_count = coeffs,
                                                                 .spline_domain_deg = domain,
                                                                 .theta_fit_deg = theta}};
  }
  return std::unexpected(ToolError(""));
}

// The pixel is read as optional first, so a malformed one gets the reader's own error and only a
// missing one gets this short sentence.
Got<Point2> needed_pixel(const Args& a) {
  ORVANE_MCP_TRY(pixel, a.optional_numbers<2>("pixel"));
  if (!pixel) return std::unexpected(a.error("needs pixel."));
  return *pixel;
}

// The list is built from the catalogue on the first call and kept, as owned strings, for later
// ones. A bench tool is recognised only through that list: a branch in bench_group whose name is
// not in catalog::bench::specs() is never reached.
bool is_bench_tool(std::string_view tool) {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const catalog::ToolSpec& entry : catalog::bench::specs()) out.emplace_back(entry.name);
    return out;
  }();
  for (const std::string& name : names) {
    if (name == tool) return true;
  }
  return false;
}

Got<Command> bench_group(const Args& a, std::string_view tool) {
  // The label is read before the branch is known, so foreign names must not get this far.
  if (!is_bench_tool(tool)) return std::unexpected(ToolError(""));
  // This tool takes no label, so it has to be answered before the shared label read below.
  if (tool == "unfocus_bench_item") return UnfocusBenchItem{};
  if (tool == "set_bench_track_verdict") {
    // The verdict comes before the rows because its kind decides how they are read: anything but a
    // Set passes several as true to verdict_rows.
    ORVANE_MCP_TRY(verdict, a.verdict());
    ORVANE_MCP_TRY(label, a.required_string("reconstruction_label"));
    ORVANE_MCP_TRY(track, a.optional_string("track"));
    const bool several = !std::holds_alternative<verdict_action::Set>(verdict);
    ORVANE_MCP_TRY(rows, a.verdict_rows(several));
    return SetBenchTrackVerdict{.reconstruction_label = label, .track = track, .rows = rows, .verdict = verdict};
  }
  // Read once for every branch below. A tool that must work without a label has to be answered
  // above this point.
  ORVANE_MCP_TRY(label, a.required_string("reconstruction_label"));
  if (tool == "create_bench_cluster") {
    ORVANE_MCP_TRY(image, a.camera_image());
    ORVANE_MCP_TRY(seed, parse_seed(a));
    // Two labels meet in this command: the local `label` names the reconstruction, while `name`
    // goes into the field called label and belongs to the new item.
    ORVANE_MCP_TRY(name, a.new_item_label());
    return CreateBenchCluster{.reconstruction_label = label, .camera_image = image, .seed = seed, .label = name};
  }
  if (tool == "create_bench_track") {
    ORVANE_MCP_TRY(point, a.point());
    ORVANE_MCP_TRY(name, a.new_item_label());
    return CreateBenchTrack{.reconstruction_label = label, .point = point, .label = name};
  }
  if (tool == "create_track_at_pixel") {
    ORVANE_MCP_TRY(image, a.camera_image());
    ORVANE_MCP_TRY(pixel, needed_pixel(a));
    ORVANE_MCP_TRY(name, a.new_item_label());
    return CreateTrackAtPixel{.reconstruction_label = label, .camera_image = image, .pixel = pixel, .label = name};
  }
  if (tool == "find_nearby_tracks") {
    ORVANE_MCP_TRY(image, a.camera_image());
    ORVANE_MCP_TRY(pixel, needed_pixel(a));
    // commit defaults to true, so a caller who only wants to look has to pass commit: false.
    ORVANE_MCP_TRY(commit, a.optional_bool("commit"));
    ORVANE_MCP_TRY(name, a.new_item_label());
    return FindNearbyTracks{.reconstruction_label = label,
                            .camera_image = image,
                            .pixel = pixel,
                            .commit = commit.value_or(true),
                            .label = name};
  }
  if (tool == "focus_bench_item" || tool == "discard_bench_item") {
    ORVANE_MCP_TRY(item, a.required_string("item"));
    // Both tools require the item by name, unlike duplicate_bench_item, which passes a missing one
    // on as an empty optional.
    if (tool == "focus_bench_item") return FocusBenchItem{.reconstruction_label = label, .item = item};
    return DiscardBenchItem{.reconstruction_label = label, .item = item};
  }
  if (tool == "rename_bench_item") {
    ORVANE_MCP_TRY(item, a.required_string("item"));
    ORVANE_MCP_TRY(name, a.required_string("label"));
    return RenameBenchItem{.reconstruction_label = label, .item = item, .label = name};
  }
  if (tool == "duplicate_bench_item") {
    ORVANE_MCP_TRY(item, a.optional_string("item"));
    return DuplicateBenchItem{.reconstruction_label = label, .item = item};
  }
  if (tool == "open_index_files") {
    // Each path may be left out on its own, and a call with neither still yields a command.
    ORVANE_MCP_TRY(sift, a.optional_path("sift_index_path"));
    ORVANE_MCP_TRY(patches, a.optional_path("cluster_patches_path"));
    return OpenIndexFiles{.reconstruction_label = label, .sift_index_path = sift, .cluster_patches_path = patches};
  }
  if (tool == "build_index_files") return BuildIndexFiles{.reconstruction_label = label};
  if (tool == "close_index_files") return CloseIndexFiles{.reconstruction_label = label};

  // Every remaining bench tool works on a track, the focused one unless named.
  ORVANE_MCP_TRY(track, a.optional_string("track"));
  if (tool == "add_bench_track_observation") {
    ORVANE_MCP_TRY(image, a.camera_image());
    ORVANE_MCP_TRY(seed, parse_seed(a));
    return AddBenchTrackObservation{.reconstruction_label = label, .track = track, .camera_image = image, .seed = seed};
  }
  if (tool == "translate_bench_patch") {
    // translate_target and resize_target turn the arguments into one target value, so the command
    // does not show which form the caller used to state it.
    ORVANE_MCP_TRY(to, translate_target(a));
    return TranslateBenchPatch{.reconstruction_label = label, .track = track, .to = to};
  }
  if (tool == "resize_bench_patch") {
    ORVANE_MCP_TRY(to, resize_target(a));
    return ResizeBenchPatch{.reconstruction_label = label, .track = track, .to = to};
  }
  if (tool == "tilt_bench_patch") {
    ORVANE_MCP_TRY(normal, a.required_vec3("normal"));
    return TiltBenchPatch{.reconstruction_label = label, .track = track, .normal = normal};
  }
  if (tool == "spin_bench_patch") {
    ORVANE_MCP_TRY(degrees, a.required_f64("degrees"));
    return SpinBenchPatch{.reconstruction_label = label, .track = track, .degrees = degrees};
  }
  if (tool == "apply_bench_track_thresholds") {
    // As in set_display, slot i receives the argument called names[i], so both lists must keep the
    // same order and length. Thresholds left out stay empty. There is no test for an empty change:
    // a call that names no threshold still becomes a command.
    ThresholdChange t;
    std::optional<double>* slots[] = {&t.min_zncc, &t.min_zncc_middle, &t.max_shift_px, &t.max_zncc_self_similarity_radius,
                                      &t.max_projection_error_px, &t.geometry_search_min_relative_zncc};
    constexpr std::string_view names[] = {"min_zncc",
                                          "min_zncc_middle",
                                          "max_shift_px",
                                          "max_zncc_self_similarity_radius",
                                          "max_projection_error_px",
                                          "geometry_search_min_relative_zncc"};
    for (std::size_t i = 0; i < 6; ++i) {
      ORVANE_MCP_TRY(value, a.optional_f64(names[i]));
      *slots[i] = value;
    }
    return ApplyBenchTrackThresholds{.reconstruction_label = label, .track = track, .thresholds = t};
  }
  if (tool == "split_bench_track" || tool == "select_bench_observations") {
    // The list is read the same way for both tools; only the command built from it differs.
    ORVANE_MCP_TRY(list, a.observations());
    if (tool == "split_bench_track") return SplitBenchTrack{.reconstruction_label = label, .track = track, .observations = list};
    return SelectBenchObservations{.reconstruction_label = label, .track = track, .observations = list};
  }
  if (tool == "commit_bench_track") return CommitBenchTrack{.reconstruction_label = label, .track = track};
  if (tool == "fit_bench_track") {
    ORVANE_MCP_TRY(sigma, a.sigma_px());
    return FitBenchTrack{.reconstruction_label = label, .track = track, .sigma_px = sigma};
  }
  if (tool == "fit_bench_track_normal") {
    ORVANE_MCP_TRY(step, a.normal_step());
    return FitBenchTrackNormal{.reconstruction_label = label, .track = track, .step = step};
  }
  if (tool == "set_bench_track_stage") {
    ORVANE_MCP_TRY(stage, a.stage());
    // The stage is read before sigma, so a call with both wrong hears about the stage.
    ORVANE_MCP_TRY(sigma, a.sigma_px());
    return SetBenchTrackStage{.reconstruction_label = label, .track = track, .stage = stage, .sigma_px = sigma};
  }
  // The rest name one observation of the track.
  ORVANE_MCP_TRY(observation, a.required_usize("observation"));
  // A bench tool that takes no observation needs its branch above that read; placed below it, a
  // call without one would fail before its name was tested.
  if (tool == "sight_bench_observation") {
    ORVANE_MCP_TRY(pixel, a.required_pixel_f64());
    return SightBenchObservation{.reconstruction_label = label, .track = track, .observation = observation, .pixel = pixel};
  }
  if (tool == "shape_bench_observation") {
    // Read as optional and then refused when empty, so a missing shape gets its own sentence and
    // the dereference in the return is sure to have a value.
    ORVANE_MCP_TRY(shape, a.optional_affine("shape"));
    if (!shape) return std::unexpected(a.error("needs shape: a 2x2 affine."));
    return ShapeBenchObservation{.reconstruction_label = label, .track = track, .observation = observation, .shape = *shape};
  }
  if (tool == "resize_bench_shape") {
    ORVANE_MCP_TRY(edge, a.edge());
    ORVANE_MCP_TRY(pixel, a.required_pixel_f64());
    return ResizeBenchShape{
        .reconstruction_label = label, .track = track, .observation = observation, .edge = edge, .pixel = pixel};
  }
  if (tool == "spin_bench_shape") {
    ORVANE_MCP_TRY(degrees, a.required_f64("degrees"));
    return SpinBenchShape{.reconstruction_label = label, .track = track, .observation = observation, .degrees = degrees};
  }
  if (tool == "search_bench_track_descriptors") {
    ORVANE_MCP_TRY(radius, a.optional_f64("radius_px"));
    ORVANE_MCP_TRY(inliers, a.optional_usize("min_inliers"));
    // The radius and the inlier count stay empty when absent; no default is chosen here.
    return SearchBenchTrackDescriptors{.reconstruction_label = label,
                                       .track = track,
                                       .observation = observation,
                                       .radius_px = radius,
                                       .min_inliers = inliers};
  }
  if (tool == "search_bench_track_geometry") {
    return SearchBenchTrackGeometry{.reconstruction_label = label, .track = track, .observation = observation};
  }
  return std::unexpected(ToolError(""));
}

// The panel of a screenshot or widget listing: absent or null is the whole window.
Got<std::optional<dock::Tab>> optional_panel(const Args& a) {
  // a.panel() on its own is what show_panel and hide_panel use, where a panel must be named. The
  // test in front of it is what makes the panel optional here.
  if (!a.given("panel_name")) return std::nullopt;
  ORVANE_MCP_TRY(tab, a.panel());
  return tab;
}

Got<Command> window_group(const Args& a, std::string_view tool) {
  using input::InputCommand;
  if (tool == "click") {
    ORVANE_MCP_TRY(target, pointer_target(a));
    ORVANE_MCP_TRY(button, a.mouse_button());
    ORVANE_MCP_TRY(count, a.optional_usize("count"));
    const std::size_t n = count.value_or(1);
    // This has to come before the cast to uint8_t below: 257 would narrow to 1 and pass for a
    // single click.
    if (n != 1 && n != 2) {
      return std::unexpected(a.error(
          "wants count to be 1 or 2: a click or a double click. The GUI reads a third click as a triple click, which "
          "no widget of this viewer answers."));
    }
    ORVANE_MCP_TRY(modifiers, a.modifier_keys());
    return Input{.input = input::Click{
                     .target = target, .button = button, .count = static_cast<std::uint8_t>(n), .modifiers = modifiers}};
  }
  if (tool == "hover") {
    ORVANE_MCP_TRY(target, pointer_target(a));
    return Input{.input = input::Hover{.target = target}};
  }
  if (tool == "press_key") {
    ORVANE_MCP_TRY(panel, optional_panel(a));
    ORVANE_MCP_TRY(at_px, a.optional_numbers<2>("at_px"));
    ORVANE_MCP_TRY(key, a.key());
    ORVANE_MCP_TRY(modifiers, a.modifier_keys());
    // Stays empty when the caller gave neither a panel nor a position, so the key press names no
    // pointer target. Either one alone is enough, since At holds both as optionals.
    std::optional<input::PointerTarget> over;
    if (panel || at_px) over = input::pointer_target::At{at_px, panel};
    return Input{.input = input::PressKey{.key = static_cast<int>(key), .modifiers = modifiers, .over = over}};
  }
  if (tool == "type_text") {
    ORVANE_MCP_TRY(text, a.required_string("text"));
    // An empty string would make a command that types nothing, so it is refused before the widget
    // is read.
    if (text.empty()) return std::unexpected(a.error("has nothing to type: text is empty."));
    ORVANE_MCP_TRY(widget, a.widget());
    return Input{.input = input::TypeText{.text = text, .widget = widget}};
  }
  if (tool == "get_background_task") return GetBackgroundTask{};
  if (tool == "cancel_background_task") return CancelBackgroundTask{};
  if (tool == "get_window_layout") return GetWindowLayout{};
  if (tool == "screenshot") {
    ORVANE_MCP_TRY(panel, optional_panel(a));
    ORVANE_MCP_TRY(hud, a.optional_bool("hud"));
    // hud: false is accepted only for the 3D Viewer. An empty optional is unequal to any tab, so a
    // screenshot of the whole window without the HUD is refused as well.
    if (!hud.value_or(true) && panel != dock::Tab::Viewer3D) {
      return std::unexpected(a.error(
          "takes hud only with panel_name \"viewer_3d\": hud applies to the 3D Viewer only; the other panels have no "
          "picture underneath what is drawn on them."));
    }
    ORVANE_MCP_TRY(widgets, a.optional_bool("widgets"));
    // By now hud: false implies the 3D Viewer. Leaving widgets out, or passing false, goes with
    // either HUD setting.
    if (widgets.value_or(false) && !hud.value_or(true)) {
      return std::unexpected(a.error(
          "takes widgets: true only with the HUD: the render target under it has no widgets on it. Leave hud out to "
          "list the widgets of the 3D Viewer panel."));
    }
    ORVANE_MCP_TRY(max_dimension, a.optional_usize("max_dimension"));
    // A number too large for 32 bits is capped, not wrapped: 4294967296 would otherwise become 0,
    // while here it becomes 4294967295. No argument leaves it empty.
    std::optional<std::uint32_t> narrow;
    if (max_dimension) {
      narrow = static_cast<std::uint32_t>(
          std::min<std::size_t>(*max_dimension, std::numeric_limits<std::uint32_t>::max()));
    }
    ORVANE_MCP_TRY(crop, a.crop());
    return Screenshot{.panel = panel,
                      .hud = hud.value_or(true),
                      .max_dimension = narrow,
                      .crop = crop,
                      .widgets = widgets.value_or(false)};
  }
  if (tool == "get_widgets") {
    ORVANE_MCP_TRY(panel, optional_panel(a));
    ORVANE_MCP_TRY(crop, a.crop());
    return GetWidgets{.panel = panel, .crop = crop};
  }
  if (tool == "show_panel" || tool == "hide_panel") {
    // The panel is required here: a show or hide without one has no whole-window meaning to fall
    // back on.
    ORVANE_MCP_TRY(panel, a.panel());
    if (tool == "show_panel") return ShowPanel{.panel = panel};
    return HidePanel{.panel = panel};
  }
  if (tool == "set_window_layout") {
    // A local copy, since the command takes ownership of the document by the move at the end.
    Json document = a.object();
    // A document the reader refuses still travels: the window thread reports the reader's error.
    if (const auto read = vyo_explorer::layout::WindowLayout::from_value(document)) {
      // The call is refused only when both halves are idle. A window object that asks for nothing
      // counts the same as no window, and the short circuit keeps asks_anything from being called
      // on an absent one.
      const bool no_arrangement = std::holds_alternative<vyo_explorer::layout::UnchangedArrangement>(read->layout);
      const bool no_window = !read->window || !read->window->asks_anything();
      if (no_arrangement && no_window) {
        return std::unexpected(a.error("was given nothing to do \u2014 pass window, layout, or both."));
      }
    }
    return SetWindowLayout{.document = std::move(document)};
  }
  return std::unexpected(ToolError(""));
}

}  // namespace parse_branches

// Static because parse keeps a reference to the result; a temporary would be gone before the
// arguments were read.
const Json& empty_arguments() {
  static const Json empty = Json::object();
  return empty;
}

// A null pointer stands for a call without arguments and is read as an empty object, so the checks
// for required arguments still run and report what is missing.
Got<Command> parse(std::string_view tool, const Json* arguments) {
  const Json& object = arguments != nullptr ? *arguments : empty_arguments();
  const Args args(tool, object);
  // A name the catalogue does not know skips the argument check and goes on to the groups, so the
  // caller hears about the tool name and not about its arguments.
  if (const catalog::ToolSpec* entry = catalog::CATALOG.find(tool)) {
    const Json* properties = entry->input_schema.find("properties");
    // No caller input can cause this: it means a catalogue entry itself is malformed, so the
    // process stops instead of returning an error.
    if (properties == nullptr || !properties->is_object()) {
      fmt::print(stderr, "every tool schema has object properties\n");
      std::abort();
    }
    std::vector<std::string_view> names;
    for (const auto& [name, schema] : properties->as_object()) names.push_back(name);
    // This runs before any group, so an argument that a branch reads but the schema does not list
    // would be refused before the branch could see it. Schema and branch have to change together.
    ORVANE_MCP_CHECK(args.reject_unknown(names));
  }
  // Each group answers an empty sentence for a name that is not one of its tools.
  using namespace parse_branches;
  // Order matters little for names, but a group must not return an empty sentence for a real
  // complaint: it would be taken for "not my tool", and the caller would be told that the tool
  // does not exist.
  for (auto group : {read_group, viewer_group, edit_group, bench_group, window_group}) {
    auto got = group(args, tool);
    if (got || !got.error().sentence().empty()) return got;
  }
  // Also the answer for a tool that is in the catalogue but that no group has a branch for.
  return std::unexpected(ToolError(fmt::format(
      "There is no tool named {}. Call tools/list for what this viewer offers.", literal(tool))));
}

namespace display {

// Each kind of target found is added to a list instead of ending the search, so that a call naming
// several can be told which ones. Exactly one must remain before the zoom, the track and the image
// are looked at.
Got<ImageDetailViewRequest> parse_view(const Args& a) {
  namespace t = image_detail_target;
  std::vector<std::pair<std::string_view, ImageDetailTarget>> found;
  if (a.present("pixel")) {
    // The key is there but holds null. Refusing it here also makes the dereference of the optional
    // below sound; rect, feature and bench_observation follow the same pattern.
    if (!a.given("pixel")) return std::unexpected(a.error("needs pixel: a pixel [x, y]."));
    ORVANE_MCP_TRY(p, a.optional_numbers<2>("pixel"));
    found.emplace_back("pixel", t::Pixel{{float((*p)[0]), float((*p)[1])}});
  }
  if (a.present("rect")) {
    if (!a.given("rect")) return std::unexpected(a.error("needs rect: [x0, y0, x1, y1] in image pixels."));
    ORVANE_MCP_TRY(r, a.optional_numbers<4>("rect"));
    const auto& v = *r;
    // Only a zero width or height is refused: [10, 10, 10, 50] has width 0 and fails. The corners
    // may come in either order, so [50, 50, 10, 10] passes and is kept as given.
    if (v[2] - v[0] == 0.0 || v[3] - v[1] == 0.0) {
      return std::unexpected(a.error(fmt::format("was given a rect of no area ({}, {})-({}, {}), which frames nothing.",
                                                 v[0], v[1], v[2], v[3])));
    }
    found.emplace_back("rect", t::Rect{{float(v[0]), float(v[1]), float(v[2]), float(v[3])}});
  }
  if (a.present("point")) {
    // There is no null test of its own here; a.point() reports whatever is wrong with the value.
    ORVANE_MCP_TRY(q, a.point());
    found.emplace_back("point", t::Point{q});
  }
  if (a.present("feature")) {
    if (!a.given("feature")) return std::unexpected(a.error("needs feature."));
    ORVANE_MCP_TRY(f, a.optional_u64("feature"));
    // The largest index accepted is 4294967295. A larger one is refused and not capped as
    // max_dimension is, because a changed index would name a different feature.
    if (*f > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(a.error(fmt::format("was given a feature index of {}.", *f)));
    }
    found.emplace_back("feature", t::Feature{std::uint32_t(*f)});
  }
  if (a.present("bench_observation")) {
    // The track qualifies the observation, so it is stored in the same target. When absent it
    // stays empty.
    ORVANE_MCP_TRY(track, a.optional_string("track"));
    if (!a.given("bench_observation")) return std::unexpected(a.error("needs bench_observation."));
    ORVANE_MCP_TRY(o, a.optional_usize("bench_observation"));
    found.emplace_back("bench_observation", t::BenchObservation{track, *o});
  }
  ORVANE_MCP_TRY(fit, a.optional_bool("fit"));
  // fit: false adds no target, so on its own it ends in the error below, and beside a pixel it
  // does no harm.
  if (fit.value_or(false)) found.emplace_back("fit", t::Fit{});
  if (found.empty()) {
    return std::unexpected(a.error(
        "was given no place to look -- pass one of pixel, rect, point, feature, bench_observation or fit."));
  }
  if (found.size() > 1) {
    std::string names;
    // The names are joined in the order they were tested: pixel with fit: true gives "2 places to
    // look at once (pixel, fit)".
    for (const auto& [name, target] : found) names += (names.empty() ? "" : ", ") + std::string(name);
    return std::unexpected(
        a.error(fmt::format("was given {} places to look at once ({}) -- a call names one.", found.size(), names)));
  }
  ImageDetailViewRequest request;
  // Both the empty list and the longer ones have returned by now, so the front is the sole target.
  request.target = found.front().second;
  ORVANE_MCP_TRY(zoom, a.optional_f64("zoom"));
  if (zoom) {
    // Tested before the number itself, so a zoom of 0 with a rect is reported as out of place and
    // not as out of range.
    if (std::holds_alternative<t::Rect>(request.target) || std::holds_alternative<t::Fit>(request.target)) {
      return std::unexpected(a.error("was given a zoom with a target that settles its own: rect fits what it was "
                                     "given, and fit is the whole photograph."));
    }
    if (!std::isfinite(*zoom) || !(*zoom > 0.0)) {
      return std::unexpected(
          a.error(fmt::format("wants zoom to be a magnification above zero, 1.0 being the fit -- got {}.", *zoom)));
    }
    request.zoom = float(*zoom);
  }
  // This asks present and not given, so even a track of null is refused beside another target.
  if (a.present("track") && !std::holds_alternative<t::BenchObservation>(request.target)) {
    return std::unexpected(a.error("names a track without a bench_observation to find in it."));
  }
  // A null camera_image is treated as absent: the field stays unset, and a.camera_image() is
  // called only for a real value.
  if (a.given("camera_image")) {
    ORVANE_MCP_TRY(image, a.camera_image());
    request.camera_image = image;
  }
  ORVANE_MCP_TRY(label, a.optional_string("reconstruction_label"));
  request.reconstruction_label = label;
  return request;
}

}  // namespace display

}  // namespace vyo_explorer::mcp::tools
