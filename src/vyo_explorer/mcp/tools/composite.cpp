/*
 * Turns arguments that depend on one another into a single typed value: a patch seed, a resize or
 * translate target, a pointer target or a view command. The functions follow one pattern: refuse
 * combinations that contradict or repeat each other, then build the variant for the form that
 * remains. Failures come back as the error side of Got, which the TRY and CHECK macros pass on to
 * the caller. parse_set_view hands the explicit camera to parse_placement, and resize_target and
 * translate_target share pixel_viewpoint.
 */
#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

#include "vyo_explorer/mcp/tools/parse.hpp"
#include "vyo_explorer/mcp/tools/try.hpp"

namespace vyo_explorer::mcp::tools {

// Three outcomes: a feature, a pixel with an affine shape, or a pixel with an optional radius.
// feature is looked at first and excludes the rest, so a pixel can be demanded once feature is
// ruled out.
Got<Seed> parse_seed(const Args& args) {
  ORVANE_MCP_TRY(feature, args.optional_u64("feature"));
  if (feature) {
    // Checked before the narrowing cast below: 4294967296 would otherwise wrap to feature 0.
    if (*feature > 4294967295ull) {
      return std::unexpected(args.wrong_type("feature", "a feature index", *args.find("feature")));
    }
    // Collected instead of refused one by one, so the message names them together: feature sent
    // with pixel and affine reports "pixel and affine".
    std::vector<std::string_view> extra;
    for (std::string_view key : {"pixel", "radius_px", "affine"}) {
      if (args.present(key)) extra.push_back(key);
    }
    if (!extra.empty()) {
      return std::unexpected(args.error(fmt::format(
          "was given {} with feature \u2014 a .sift feature carries its own position and its own shape.",
          fmt::join(extra, " and "))));
    }
    return seed::Feature{static_cast<std::uint32_t>(*feature)};
  }
  ORVANE_MCP_TRY(pixel, args.optional_numbers<2>("pixel"));
  // radius_px or affine sent without a pixel also ends here, because a size alone does not say
  // where the patch is.
  if (!pixel) {
    return std::unexpected(
        args.error("needs somewhere to seed from: a pixel, a pixel with radius_px or affine, or a feature."));
  }
  if (args.present("radius_px") && args.present("affine")) {
    return std::unexpected(args.error(
        "was given both radius_px and affine \u2014 an affine shape already says how large the patch is."));
  }
  ORVANE_MCP_TRY(shape, args.optional_affine("affine"));
  if (shape) return seed::Affine{*pixel, *shape};
  ORVANE_MCP_TRY(radius, args.radius());
  // Left empty when no radius was sent, so the Pixel seed can tell an unstated size from a given
  // one.
  std::optional<double> wide;
  if (radius) wide = static_cast<double>(*radius);
  return seed::Pixel{*pixel, wide};
}

// An empty optional is a success meaning that neither photograph argument was sent; the callers
// decide whether that is an error. Presence is tested, not value, so observation 0 counts as
// given.
Got<std::optional<ViewpointSel>> pixel_viewpoint(const Args& args) {
  ORVANE_MCP_TRY(observation, args.optional_usize("observation"));
  std::optional<CameraImageSel> image;
  if (args.given("camera_image")) {
    ORVANE_MCP_TRY(sel, args.camera_image());
    image = std::move(sel);
  }
  if (observation && image) {
    return std::unexpected(args.error(
        "was given both observation and camera_image. The first reads the pixel against the patch re-anchored on "
        "that sighting and the second against the patch as it stands, so give one."));
  }
  if (observation) return ViewpointSel{viewpoint_sel::Observation{*observation}};
  if (image) return ViewpointSel{viewpoint_sel::CameraImage{std::move(*image)}};
  return std::nullopt;
}

// Chooses between a world half-length and an edge moved to a pixel. The viewpoint and pixel are
// read before the choice is made, so a malformed one is reported even beside a half_length.
Got<ResizeTarget> resize_target(const Args& args) {
  ORVANE_MCP_TRY(half_length, args.optional_f64("half_length"));
  ORVANE_MCP_TRY(viewpoint, pixel_viewpoint(args));
  ORVANE_MCP_TRY(pixel, args.optional_numbers<2>("pixel"));
  if (half_length) {
    if (viewpoint || pixel) {
      return std::unexpected(args.error(
          "was given half_length as well as a pixel or the photograph it is in. A world half-length and an edge "
          "under a pixel are two ways to say how large the patch is, so give one."));
    }
    // The two forms name their edge differently, edge for the pixel form and moved_edge for the
    // half-length form. The wrong name is refused so that it is not silently dropped.
    if (args.given("edge")) {
      return std::unexpected(args.error(
          "was given edge with half_length. edge names the edge a pixel moves; with half_length, name the edge that "
          "moves as moved_edge."));
    }
    ORVANE_MCP_TRY(moved, args.optional_edge());
    return resize_target::HalfLength{*half_length, moved};
  }
  // Both halves are needed: a pixel without its photograph, or a photograph without a pixel, falls
  // through to the closing error.
  if (viewpoint && pixel) {
    if (args.given("moved_edge")) {
      return std::unexpected(args.error(
          "was given moved_edge with a pixel. moved_edge belongs to the half_length form; with a pixel, name the edge "
          "it moves as edge."));
    }
    ORVANE_MCP_TRY(edge, args.edge());
    return resize_target::Pixel{std::move(*viewpoint), edge, *pixel};
  }
  return std::unexpected(args.error(
      "needs either half_length, a world half-length, or an edge and a pixel with the photograph it is in, as "
      "observation or camera_image."));
}

// Mirrors resize_target without the edge. by is tested for presence, so [0, 0, 0] still selects
// the displacement form, and it cannot be mixed with a pixel or a viewpoint.
Got<TranslateTarget> translate_target(const Args& args) {
  ORVANE_MCP_TRY(by, args.optional_vec3("by"));
  ORVANE_MCP_TRY(viewpoint, pixel_viewpoint(args));
  ORVANE_MCP_TRY(pixel, args.optional_numbers<2>("pixel"));
  if (by) {
    if (viewpoint || pixel) {
      return std::unexpected(args.error(
          "was given by as well as a pixel or the photograph it is in. A displacement on the patch's own axes and a "
          "pixel of one photograph are two ways to say where the patch goes, so give one."));
    }
    return translate_target::By{*by};
  }
  if (viewpoint && pixel) return translate_target::Pixel{std::move(*viewpoint), *pixel};
  return std::unexpected(args.error(
      "needs either by, a displacement [u, v, n] on the patch's own axes in world units, or a pixel with the "
      "photograph it is in, as observation or camera_image."));
}

// A widget id is complete in itself, while at_px may be qualified by a panel and counts in window
// pixels without one. panel_name alone is not a target and reaches the final error.
Got<input::PointerTarget> pointer_target(const Args& args) {
  constexpr std::string_view BOTH =
      "was given both widget and at_px. A widget is aimed at its centre and a point is aimed at itself, so give one.";
  ORVANE_MCP_TRY(widget, args.widget());
  ORVANE_MCP_TRY(at_px, args.optional_numbers<2>("at_px"));
  std::optional<dock::Tab> panel;
  if (args.given("panel_name")) {
    ORVANE_MCP_TRY(tab, args.panel());
    panel = tab;
  }
  if (widget) {
    if (at_px) return std::unexpected(args.error(BOTH));
    if (panel) {
      return std::unexpected(args.error("takes panel_name only with at_px: a widget id already names its place in the window."));
    }
    return input::pointer_target::Widget{*widget};
  }
  if (at_px) return input::pointer_target::At{at_px, panel};
  return std::unexpected(args.error(
      "needs either at_px, a point [x, y] in the pixels of the window or of panel_name's body, or widget, an id from "
      "get_widgets."));
}

namespace {

// The arguments that make up the explicit camera. parse_set_view uses this list to count them as
// one form and, through any_camera_key, to decide whether parse_placement runs, so a new camera
// argument has to be added here too.
constexpr std::array<std::string_view, 7> kCameraKeys{"position", "target", "forward", "orientation_wxyz",
                                                      "target_distance", "up", "world_up"};

bool any_camera_key(const Args& args) {
  for (std::string_view key : kCameraKeys) {
    if (args.present(key)) return true;
  }
  return false;
}

}  // namespace

// Reads one form per call. Exclusivity is settled first, so the branches below need no checks
// against each other and their order does not decide which form wins.
Got<commands::SetView> parse_set_view(const Args& args) {
  ORVANE_MCP_TRY(animate, args.optional_bool("animate"));
  std::vector<std::string_view> forms;
  for (std::string_view key : {"fit", "look_through", "exit_camera_view", "point", "bench_observation"}) {
    if (args.present(key)) forms.push_back(key);
  }
  for (std::string_view key : kCameraKeys) {
    if (args.present(key)) {
      forms.push_back(key);
      // One camera key is enough to count the form: position with target is one form and passes,
      // while fit with position and target is two and is reported as "fit and position".
      break;
    }
  }
  if (forms.size() >= 2) {
    return std::unexpected(args.error(fmt::format(
        "was given {} at once \u2014 fit, look_through, exit_camera_view, point, bench_observation and the explicit "
        "camera are exclusive, one per call.",
        fmt::join(forms, " and "))));
  }
  ORVANE_MCP_TRY(fov, args.optional_f64("fov_short_axis_deg"));
  // A form that keeps the field of view cannot also change it; applying half of the call would be worse.
  const auto keeps_fov = [&]() -> Got<void> {
    if (fov) {
      return std::unexpected(args.error(
          "was given fov_short_axis_deg with a form that keeps the field of view \u2014 send it in a call of its own."));
    }
    return {};
  };
  ViewCommand view;
  if (args.present("fit")) {
    ORVANE_MCP_CHECK(keeps_fov());
    ORVANE_MCP_TRY(label, args.optional_string("fit"));
    view = view_command::Fit{std::move(label)};
  } else if (args.present("look_through")) {
    ORVANE_MCP_CHECK(keeps_fov());
    const Json& value = *args.find("look_through");
    if (!value.is_object()) return std::unexpected(args.error("wants look_through to be an object naming a camera image."));
    const Args nested("set_view.look_through", value);
    ORVANE_MCP_CHECK(nested.reject_unknown_nested());
    ORVANE_MCP_TRY(label, nested.optional_string("reconstruction_label"));
    ORVANE_MCP_TRY(image, nested.camera_image());
    view = view_command::LookThrough{std::move(label), std::move(image)};
  } else if (args.present("point") || args.present("bench_observation")) {
    ORVANE_MCP_CHECK(keeps_fov());
    if (args.present("point")) {
      ORVANE_MCP_TRY(point, args.point());
      view = view_command::Point{std::move(point)};
    } else {
      const Json& value = *args.find("bench_observation");
      if (!value.is_object()) {
        return std::unexpected(args.error("wants bench_observation to be an object naming an observation."));
      }
      const Args nested("set_view.bench_observation", value);
      ORVANE_MCP_CHECK(nested.reject_unknown_nested());
      ORVANE_MCP_TRY(label, nested.optional_string("reconstruction_label"));
      ORVANE_MCP_TRY(track, nested.optional_string("track"));
      ORVANE_MCP_TRY(observation, nested.required_usize("observation"));
      view = view_command::BenchObservation{std::move(label), std::move(track), observation};
    }
  } else if (args.present("exit_camera_view")) {
    ORVANE_MCP_CHECK(keeps_fov());
    ORVANE_MCP_TRY(exit, args.optional_bool("exit_camera_view"));
    if (!exit.value_or(false)) {
      return std::unexpected(
          args.error("reads exit_camera_view: false as no request at all \u2014 omit it, or pass true."));
    }
    if (animate.value_or(false)) {
      return std::unexpected(args.error(
          "was given animate with exit_camera_view, which leaves the camera where it is \u2014 there is no move to "
          "animate."));
    }
    view = view_command::ExitCameraView{};
  } else if (!any_camera_key(args)) {
    // Reached when no form was sent, so a field of view is the one thing left to change; animate
    // by itself is refused.
    if (!fov) {
      return std::unexpected(args.error(
          "was given nothing to do \u2014 pass fit, look_through, exit_camera_view, point, bench_observation, a piece "
          "of the explicit camera (position, target, forward, target_distance or orientation_wxyz), or "
          "fov_short_axis_deg alone."));
    }
    view = view_command::Fov{*fov};
  } else {
    // The explicit camera is the one form that may carry a field of view with it, hence no
    // keeps_fov() check.
    ORVANE_MCP_TRY(placement, parse_placement(args, fov));
    view = view_command::Place{std::move(placement)};
  }
  return commands::SetView{std::move(view), animate.value_or(false)};
}

// orientation_wxyz selects the exact form, in which position and target_distance are required;
// without it the pieces are individually optional. Conflicts are tested by presence ahead of
// parsing, so they are reported before a malformed value is.
Got<Placement> parse_placement(const Args& args, std::optional<double> fov_short_axis_deg) {
  Placement out;
  out.fov_short_axis_deg = fov_short_axis_deg;
  if (args.present("orientation_wxyz")) {
    if (args.present("target")) {
      return std::unexpected(args.error(
          "was given both target and orientation_wxyz \u2014 the look-at form and the exact form are exclusive."));
    }
    if (args.present("forward")) {
      return std::unexpected(args.error(
          "was given both forward and orientation_wxyz -- the exact form states the orientation, so there is no "
          "direction to derive one from."));
    }
    if (args.present("up")) {
      return std::unexpected(args.error("was given up with orientation_wxyz -- the exact form carries its roll in world_up."));
    }
    ORVANE_MCP_TRY(position, args.optional_vec3("position"));
    if (!position) return std::unexpected(args.error("needs position."));
    ORVANE_MCP_TRY(orientation, args.required_vec4("orientation_wxyz"));
    ORVANE_MCP_TRY(distance, args.required_f64("target_distance"));
    ORVANE_MCP_TRY(world_up, args.optional_vec3("world_up"));
    out.position = position;
    out.orientation_wxyz = orientation;
    out.target_distance = distance;
    out.world_up = world_up;
    return out;
  }
  const bool look_at = args.present("position") && args.present("target");
  // From [0, 0, 0] to [0, 0, 5] the distance is already 5, so a separate one could only repeat or
  // contradict it.
  if (look_at && args.present("target_distance")) {
    return std::unexpected(args.error(
        "was given position, target and target_distance -- the separation of position and target is the distance."));
  }
  if (look_at && args.present("forward")) {
    return std::unexpected(
        args.error("was given position, target and forward -- the pair already fixes the view direction."));
  }
  if (args.present("world_up")) {
    return std::unexpected(args.error(
        "was given world_up outside the exact form -- pass up to roll a view whose direction is being derived."));
  }
  // up with position alone is refused, while up with forward, or with position and target, passes.
  if (args.present("up") && !look_at && !args.present("forward")) {
    return std::unexpected(args.error(
        "was given up with nothing to roll -- up steers the roll only where the orientation is being derived, from "
        "forward or from position with target."));
  }
  ORVANE_MCP_TRY(position, args.optional_vec3("position"));
  ORVANE_MCP_TRY(target, args.optional_vec3("target"));
  ORVANE_MCP_TRY(forward, args.optional_vec3("forward"));
  ORVANE_MCP_TRY(distance, args.optional_f64("target_distance"));
  ORVANE_MCP_TRY(up, args.optional_vec3("up"));
  // Arguments not sent stay empty, so target alone yields a Placement holding just the target and
  // whatever field of view was passed in. world_up is not copied because this form refused it
  // above.
  out.position = position;
  out.target = target;
  out.forward = forward;
  out.target_distance = distance;
  out.up = up;
  return out;
}

}  // namespace vyo_explorer::mcp::tools
